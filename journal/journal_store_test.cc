#include "journal/journal_store.h"

#include <gtest/gtest.h>

#include <memory>

#include "cipher/idea.h"
#include "test_support.h"

namespace {

constexpr const char* name = "journal-test";

// A small journal of a floppy, with a zone of 4 tracks in flight.
std::unique_ptr<JournalRecord> floppy_journal() {
  auto r = std::make_unique<JournalRecord>();
  r->operation = JournalOperation::encryption;
  r->new_check = {5, 6, 7, 8};
  r->geometry = {79, 2, 18, 512, {1, 2, 3, 4}};
  r->total_tracks = 160;
  r->zone_end = 4;
  for (size_t i = 0; i < 4 * 18; ++i) r->digests[i][i % 16] = static_cast<uint8_t>(i + 1);
  return r;
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    set_state_directory(dir.path());
    Key key{};
    key[0] = 7;
    IdeaKey schedule;
    idea_expand_key(key, schedule);
    derive_journal_keys(nullptr, &schedule, keys);
  }
  void TearDown() override {
    std::string error;
    journal_remove(name, error);
    set_state_directory("");
  }

  // Saves n updates, the position one track further each time.
  void save_updates(JournalRecord& r, int n) {
    std::string error;
    for (int i = 0; i < n; ++i) {
      r.position = static_cast<uint32_t>(i);
      r.zone_end = r.position + 4;
      ASSERT_TRUE(journal_save(r, keys, name, error)) << error;
    }
  }

  // The position of the journal the store loads (-1 when it is refused as
  // damaged), and whether it authenticates.
  int loaded_position(bool* authentic = nullptr) {
    auto r = std::make_unique<JournalRecord>();
    std::span<const uint8_t> bytes;
    std::string error;
    JournalLoad load = journal_load(name, *r, bytes, error);
    if (load == JournalLoad::damaged) return -1;
    EXPECT_EQ(load, JournalLoad::ok) << error;
    bool holds = journal_authentic(bytes, keys);
    if (authentic != nullptr) *authentic = holds;
    else EXPECT_TRUE(holds);
    return static_cast<int>(r->position);
  }

  // Block 1 of `slot` carrying the sequence number `by` less than the
  // slot's: 2, as the update before left it (a torn update); any other, a
  // damaged one.
  void tear_slot(int slot, uint8_t by = 2) {
    Bytes file = read_file(dir.file(name));
    size_t at = size_t{journal_slot_size} * static_cast<size_t>(slot) + journal_block_size;
    ASSERT_LT(at, file.size());
    file[at] = static_cast<uint8_t>(file[at] - by);
    write_file(dir.file(name), file);
  }

  // One byte of the journal in `slot` altered, its blocks left as they are.
  void alter_slot(int slot) {
    Bytes file = read_file(dir.file(name));
    size_t at = size_t{journal_slot_size} * static_cast<size_t>(slot) + journal_block_size + 100;
    ASSERT_LT(at, file.size());
    file[at] ^= 0x04;
    write_file(dir.file(name), file);
  }

  TempDir dir;
  JournalKeys keys;
};

// Updates alternate between the two slots: the newest whole one is read;
// a newest one torn while it was written leaves the one before it (which
// still describes the disk), whichever slot it is in; any other damage is
// refused, and an altered slot is not passed over: it fails its
// authentication.
TEST_F(Store, TheNewestWholeSlotIsTheJournal) {
  auto r = floppy_journal();
  save_updates(*r, 4);  // slots 0 1 0 1 hold positions 0 1 2 3
  EXPECT_EQ(loaded_position(), 3);
  tear_slot(1);
  EXPECT_EQ(loaded_position(), 2);
  tear_slot(0);
  EXPECT_EQ(loaded_position(), -1);

  struct Damage {
    int slot;
    uint8_t by;
    int position;  // -1: refused
  };
  for (Damage d : {Damage{1, 2, 2}, Damage{1, 1, -1}, Damage{1, 3, -1}, Damage{0, 2, -1},
                   Damage{0, 1, -1}}) {
    auto fresh = floppy_journal();
    save_updates(*fresh, 4);
    tear_slot(d.slot, d.by);
    EXPECT_EQ(loaded_position(), d.position) << "slot " << d.slot << " less " << int{d.by};
  }
  // After a file's first two updates, a block of the second with its
  // number zeroed is damage, not the first's earlier content (there was
  // none).
  auto two = floppy_journal();
  save_updates(*two, 2);
  tear_slot(1, 2);
  EXPECT_EQ(loaded_position(), -1);

  auto again = floppy_journal();
  save_updates(*again, 3);  // a new journal replaces the file: slots 0 1 0
  EXPECT_EQ(loaded_position(), 2);
  tear_slot(0);
  EXPECT_EQ(loaded_position(), 1);

  auto third = floppy_journal();
  save_updates(*third, 2);
  alter_slot(1);
  bool authentic = true;
  EXPECT_EQ(loaded_position(&authentic), 1);
  EXPECT_FALSE(authentic);
}

// A new journal replaces a file whose slots hold higher sequence numbers,
// and a load makes the next update replace the file too.
TEST_F(Store, ANewJournalOrALoadStartsTheFileAnew) {
  auto r = floppy_journal();
  save_updates(*r, 6);
  auto fresh = floppy_journal();
  fresh->position = 40;
  fresh->zone_end = 44;
  std::string error;
  ASSERT_TRUE(journal_save(*fresh, keys, name, error)) << error;
  EXPECT_EQ(loaded_position(), 40);
  EXPECT_LE(read_file(dir.file(name)).size(), journal_slot_size);
  fresh->position = 41;
  fresh->zone_end = 45;
  ASSERT_TRUE(journal_save(*fresh, keys, name, error)) << error;
  EXPECT_EQ(loaded_position(), 41);
  EXPECT_LE(read_file(dir.file(name)).size(), journal_slot_size);  // written anew after the load
}

// A file that is one journal without slots (as an earlier version wrote
// it) is read as that journal.
TEST_F(Store, AJournalWithoutSlotsIsRead) {
  auto r = floppy_journal();
  r->position = 3;
  r->zone_end = 7;
  r->sequence = 9;
  Bytes file(journal_max_bytes);
  size_t length = journal_encode(*r, keys, file);
  ASSERT_NE(length, 0u);
  file.resize(length);
  write_file(dir.file(name), file);
  EXPECT_EQ(loaded_position(), 3);
}

}  // namespace
