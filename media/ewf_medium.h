// An Expert Witness Format evidence set (.E01 and its later segments,
// found from the first by libewf) as a medium that is only read: evidence
// is never written. Its reads take a lock of the record's own: libewf's
// handle keeps a position. The data this code stages (a decrypted disk's
// is plaintext) is in locked memory, wiped; libewf's own cache of chunks
// is not.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/medium.h"
#include "media/sector_runs.h"

struct EwfMedium {
  void* handle = nullptr;  // libewf's
  std::mutex reading;
  uint64_t bytes = 0;
  std::vector<std::string> segments;  // the set's files, first to last
  std::string md5, sha1;  // the acquisition's stored hashes, lowercase hex; empty when none
  SectorRuns acquiry_errors;  // the sectors (of 512 bytes) the acquisition could not read
  Medium medium;

  EwfMedium() = default;
  EwfMedium(const EwfMedium&) = delete;
  EwfMedium& operator=(const EwfMedium&) = delete;
  ~EwfMedium();
};

// True when the file at `path` begins as an EWF segment does.
bool ewf_is_evidence(const std::string& path);

// Opens the set whose first segment is `path`: true, or false with one
// line in `error` (libewf's words).
bool ewf_medium_open(const std::string& path, EwfMedium& out, std::string& error);

// The sectors whose chunks failed libewf's checksum in the reads so far.
SectorRuns ewf_checksum_errors(EwfMedium& ewf);

// Writes the raw image of `bytes` bytes read from `raw_fd` as a new
// evidence set (EnCase 6, uncompressed) whose segments libewf names from
// `base` (base.E01, base.E02, ...), with the MD5 and SHA1 of its data
// stored (`md5`, `sha1`, lowercase hex) and the sectors `unread` recorded
// as acquisition errors; each segment synced, their names in `segments`,
// first to last. True, or false with one line in `error`.
bool ewf_write_image(const std::string& base, int raw_fd, uint64_t bytes, const SectorRuns& unread,
                     std::vector<std::string>& segments, std::string& md5, std::string& sha1,
                     std::string& error);
