// Crashes and host errors on purpose, for the tests of a pass that must
// survive any stop: which write or sync fails, and how. A rule names its
// target, the disk or the journal's file, and counts that target's writes
// and syncs from 1, from the moment it is set:
//   kill,write=N | kill,sync=N      the process ends at once, as under
//                                   kill -9, before that write or sync
//   power,write=N | power,sync=N[,keep=none|random][,seed=S]
//                                   (the disk only) a volatile write cache:
//                                   writes are held until a sync; at N the
//                                   power fails: what was not synced is
//                                   lost (all of it, or a random part of
//                                   its sectors), then the end as under kill
//   torn,write=N,sectors=K          only the first K sectors (blocks of 512
//                                   bytes) of the N-th write reach the file,
//                                   then the end
//   error,write=N|sync=N,errno=EIO|ENOSPC
//                                   that write or sync fails with the error
// With journal-write=N or journal-sync=N in place of write=N or sync=N,
// the N-th write or sync of the state files (the journal's file and its
// folder) is the one. The disk's side is run by whoever writes the disk
// (the emulated PC's drives, or a file medium); the journal's by the state
// files, here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/medium.h"

struct CrashRule {
  enum class Kind : uint8_t { none, kill, power, torn, error } kind = Kind::none;
  bool on_sync = false;
  bool journal = false;  // the state files' writes and syncs, not the disk's
  long at = 0;
  bool keep_random = false;
  unsigned seed = 1;
  int sectors = 0;
  int host_errno = 0;
};

// False on a malformed rule.
bool parse_crash(const std::string& text, CrashRule& rule);

// Ends the process as kill -9 would, standard output flushed first (and
// whatever the hook writes out: the emulated PC's screen buffer).
[[noreturn]] void crash_process();
void set_crash_hook(void (*before_crash)());

// The rule for the state files (a rule for the disk clears it).
void set_journal_crash(const CrashRule& rule);
// Called by the state files before each write and each sync. 0: go on;
// else the errno the write or sync fails with. A kill or torn write at this
// point ends the process here (a torn one after writing its first sectors
// to `fd` at `offset`).
int journal_crash_before_write(int fd, const uint8_t* data, size_t length, uint64_t offset);
int journal_crash_before_sync();

// A medium with the disk's side of a rule: kill, torn and error (a power
// failure needs the emulated PC's write cache). `crash.medium` is `inner`
// with the crash at the rule's point.
struct CrashMedium {
  Medium inner;
  CrashRule rule;
  std::atomic<long> writes{0}, syncs{0};
  Medium medium;
};
void crash_medium_wrap(CrashMedium& crash, const Medium& inner, const CrashRule& rule);
