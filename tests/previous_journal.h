// A stopped pass's journal made over into the previous form, "DRLJRNL2",
// as the previous release would have written it for the same stop: its
// sector digests made anew with SipHash from the disk as the pass found it.
// For tests that link the journal (and the keys, for the passphrase).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "base/wipe.h"
#include "derived_key.h"
#include "host/state_files.h"
#include "journal/journal.h"
#include "journal/journal_store.h"
#include "test_support.h"

// The newest journal of the file `path`, as a run loads it; null (and a
// failure) when it does not load.
inline std::unique_ptr<JournalRecord> load_journal_file(const std::string& path) {
  set_state_directory(std::filesystem::path(path).parent_path());
  auto record = std::make_unique<JournalRecord>();
  std::span<const uint8_t> bytes;
  std::string error;
  JournalLoad load = journal_load(std::filesystem::path(path).filename(), *record, bytes, error);
  EXPECT_EQ(load, JournalLoad::ok) << path << ": " << error;
  return load == JournalLoad::ok ? std::move(record) : nullptr;
}

// `start` is the image as the pass found it, whose track 0 is the pass's
// first (a floppy); `passphrase` the key the disk is under once the pass is
// done (V1.1).
inline void make_over_in_previous_form(const std::string& path, const Bytes& start,
                                       const std::string& passphrase) {
  auto r = load_journal_file(path);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->version, 3);
  const DerivedKey key = derive_new_key(passphrase);
  JournalKeys keys;
  derive_journal_keys(nullptr, &key.schedule, keys, SectorDigestKind::siphash);
  const uint16_t spt = r->geometry.sectors_per_track;
  auto remake = [&](SectorDigest& digest, uint32_t track, uint16_t s) {
    if (digest == SectorDigest{}) return;  // none taken
    const size_t at = (size_t{track} * spt + s - 1u) * 512;
    digest = sector_digest(keys, track, s, std::span(start).subspan(at, 512));
  };
  for (uint16_t s = 1; r->position > 0 && s <= spt; ++s) remake(r->before[s - 1u], r->position - 1, s);
  for (uint32_t t = r->position; t < r->zone_end; ++t)
    for (uint16_t s = 1; s <= spt; ++s) remake(r->digests[(t - r->position) * spt + s - 1u], t, s);
  for (uint32_t i = 0; i < r->left_count; ++i)
    if (r->left[i].why != LeftWhy::unread) remake(r->left[i].digest, r->left[i].track, r->left[i].sector);
  r->version = 2;
  std::string error;
  EXPECT_TRUE(journal_save(*r, keys, std::filesystem::path(path).filename(), error)) << error;
  secure_wipe(keys);
}
