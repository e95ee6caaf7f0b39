/*
 * Checks that a journal survives encoding and decoding, that only the right keys authenticate it,
 * and that its digests tell what became of a sector during an interrupted pass. Most tests start
 * from one sample record and derive journal keys from IDEA schedules built from small seeds. The
 * known-answer test instead reads stored digests and whole journals, so a change of format or
 * hashing shows even when encoder and decoder still agree. The last tests work on a boot sector in
 * memory, whose pass id and markers tie a journal to its disk and are taken off when the pass
 * ends.
 */
#include "journal/journal.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "cipher/sector.h"
#include "test_support.h"

namespace {

// Byte i of the key is seed + 13 * i modulo 256 (seed 1 gives 1, 14, 27), so keys of two different
// seeds differ in every byte.
IdeaKey schedule_of(uint8_t seed) {
  Key key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(seed + i * 13);
  IdeaKey schedule;
  idea_expand_key(key, schedule);
  return schedule;
}

// The counts have to agree with each other: the zone runs from track 32 up to but not including
// 40, which at 63 sectors a track needs 8 * 63 = 504 digests. The first left sector lies on track
// 3, outside that zone, and the second on track 33, inside it.
std::unique_ptr<JournalRecord> sample_record() {
  auto r = std::make_unique<JournalRecord>();
  r->operation = JournalOperation::change;
  r->old_check = {1, 2, 3, 4};
  r->new_check = {5, 6, 7, 8};
  r->new_v10 = 1;
  r->drive = 0x80;
  r->cylinder = 300;
  r->head = 1;
  r->geometry = {20, 16, 63, 512, {0x78, 0x56, 0x34, 0x12}};
  r->pass_id = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
  r->final_oem = {'M', 'S', 'W', 'I', 'N', '4', '.', '1'};
  r->tracks_done = 37;
  for (size_t i = 0; i < 63; ++i) r->before[i][0] = static_cast<uint8_t>(200 + i % 50);
  r->total_tracks = 21 * 16 - 1;
  r->position = 32;
  r->zone_end = 40;
  // The value wraps at 256, but its place moves too: digest 503 has 247 in byte 7. The last digest
  // is therefore not zero, and comparing it after decoding proves something.
  for (size_t i = 0; i < 8 * 63; ++i) r->digests[i][i % 16] = static_cast<uint8_t>(i);
  r->left_count = 2;
  r->left[0] = {3, 7, LeftWhy::unread, {}};
  r->left[1] = {33, 63, LeftWhy::unwritten, {9, 9, 9}};
  return r;
}

// The schedules are initialized as members before the constructor body runs, so the derivation can
// take their addresses.
struct Keys {
  IdeaKey old_schedule = schedule_of(1), new_schedule = schedule_of(2);
  JournalKeys journal;
  Keys() { derive_journal_keys(&old_schedule, &new_schedule, journal); }
};

TEST(Journal, EncodesAndDecodesEveryField) {
  Keys k;
  auto r = sample_record();
  std::vector<uint8_t> bytes(journal_max_bytes);
  size_t n = journal_encode(*r, k.journal, bytes);
  // The size follows the record's counts: 63 digests of 16 bytes in `before`, 504 for the zone and
  // 2 left sectors of 24 bytes, with 320 and 32 bytes besides, make 9472. A field added to the
  // format shows here first.
  ASSERT_EQ(n, 320u + 63 * 16 + 8 * 63 * 16 + 2 * 24 + 32);
  bytes.resize(n);
  auto back = std::make_unique<JournalRecord>();
  // Decoding takes no keys and so vouches only for the form; whether the bytes are genuine is the
  // separate question asked next.
  ASSERT_TRUE(journal_decode(bytes, *back));
  EXPECT_TRUE(journal_authentic(bytes, k.journal));
  EXPECT_EQ(back->operation, r->operation);
  EXPECT_EQ(back->old_check, r->old_check);
  EXPECT_EQ(back->new_check, r->new_check);
  EXPECT_EQ(back->new_v10, 1);
  EXPECT_EQ(back->cylinder, 300);
  EXPECT_EQ(back->geometry.volume_serial, r->geometry.volume_serial);
  // The sample never sets a version, so this pins the form a record gets by default.
  EXPECT_EQ(back->version, 3);
  EXPECT_EQ(back->pass_id, r->pass_id);
  EXPECT_EQ(back->final_oem, r->final_oem);
  EXPECT_EQ(back->tracks_done, 37u);
  EXPECT_EQ(back->before[62], r->before[62]);
  EXPECT_EQ(back->position, 32u);
  EXPECT_EQ(back->zone_end, 40u);
  EXPECT_EQ(back->digests[8 * 63 - 1], r->digests[8 * 63 - 1]);
  EXPECT_EQ(back->left[1].sector, 63);
  EXPECT_EQ(back->left[1].why, LeftWhy::unwritten);
  EXPECT_EQ(back->left[1].digest, r->left[1].digest);
}

// One byte altered anywhere, or other keys: refused.
TEST(Journal, AlteredOrForeignJournalsDoNotAuthenticate) {
  Keys k;
  auto r = sample_record();
  std::vector<uint8_t> bytes(journal_max_bytes);
  // The argument is evaluated before the resize, so the encoder still sees the whole buffer of
  // journal_max_bytes.
  bytes.resize(journal_encode(*r, k.journal, bytes));
  for (size_t at : {size_t{0}, size_t{20}, size_t{308}, size_t{400}, bytes.size() - 1}) {
    // A fresh copy each round keeps the journal one bit away from the genuine one.
    std::vector<uint8_t> altered = bytes;
    altered[at] ^= 0x01;
    EXPECT_FALSE(journal_authentic(altered, k.journal)) << "byte " << at;
  }
  IdeaKey other = schedule_of(3);
  JournalKeys foreign;
  // These keys share the old key with the journal's own, so the refusal shows that the old key
  // alone does not authenticate a journal of a change.
  derive_journal_keys(&k.old_schedule, &other, foreign);
  EXPECT_FALSE(journal_authentic(bytes, foreign));
  // A later pass whose old key is this pass's new key reads it.
  JournalKeys later;
  derive_journal_keys(&k.new_schedule, nullptr, later);
  EXPECT_TRUE(journal_authentic(bytes, later));
  // A truncated file is no journal.
  auto back = std::make_unique<JournalRecord>();
  EXPECT_FALSE(journal_decode(std::span<const uint8_t>(bytes).first(bytes.size() - 1), *back));
}

// The journal holds no digest that can be computed without the keys, in
// either form.
TEST(Journal, DigestsAreKeyedAndBoundToTheirPlace) {
  for (SectorDigestKind kind : {SectorDigestKind::siphash, SectorDigestKind::highwayhash}) {
    SCOPED_TRACE(static_cast<int>(kind));
    IdeaKey mine = schedule_of(2), s = schedule_of(9);
    JournalKeys keys, other, other_kind;
    derive_journal_keys(nullptr, &mine, keys, kind);
    derive_journal_keys(nullptr, &s, other, kind);
    derive_journal_keys(nullptr, &mine, other_kind,
                        kind == SectorDigestKind::siphash ? SectorDigestKind::highwayhash
                                                          : SectorDigestKind::siphash);
    // The same IDEA key gives each kind its own digest key, so the two forms never share one.
    EXPECT_NE(keys.digest, other_kind.digest);
    std::vector<uint8_t> sector(512, 0x41);
    // Each comparison below changes one thing against this digest: the key, the kind, the sector
    // or the track. The data stays the same, so equal sectors at different places cannot be
    // swapped unnoticed.
    SectorDigest d = sector_digest(keys, 5, 3, sector);
    EXPECT_NE(d, sector_digest(other, 5, 3, sector));
    EXPECT_NE(d, sector_digest(other_kind, 5, 3, sector));
    EXPECT_NE(d, sector_digest(keys, 5, 4, sector));
    EXPECT_NE(d, sector_digest(keys, 6, 3, sector));
  }
}

TEST(Journal, SectorsAfterAStopAreToldApart) {
  Keys k;
  for (JournalOperation op :
       {JournalOperation::encryption, JournalOperation::decryption, JournalOperation::change}) {
    // Both schedules are given for every operation; `op` alone decides how they are used.
    ConversionKeys c{op, &k.old_schedule, &k.new_schedule, {1, 2, 3, 4}};
    std::vector<uint8_t> was(512);
    for (size_t i = 0; i < was.size(); ++i) was[i] = static_cast<uint8_t>(i * 31 + 7);
    SectorDigest digest = sector_digest(k.journal, 17, 9, was);
    // Track 17 is cylinder 8, head 1 on a disk of two heads (8 * 2 + 1). The digest is bound to
    // the track number, while the conversion takes cylinder and head, so both must name the same
    // place.
    EXPECT_EQ(classify_sector(k.journal, c, digest, 17, 8, 1, 9, was), SectorState::as_it_was);
    std::vector<uint8_t> converted = was;
    convert_sector(c, converted, 8, 1, 9);
    EXPECT_NE(converted, was);
    // The digest is of the old content only, so a converted sector can be recognized only with the
    // help of the keys in `c`.
    EXPECT_EQ(classify_sector(k.journal, c, digest, 17, 8, 1, 9, converted), SectorState::converted);
    std::vector<uint8_t> torn = was;
    // Half new and half old: neither the bytes as they stand nor their conversion undone gives the
    // digest.
    std::copy(converted.begin(), converted.begin() + 256, torn.begin());
    EXPECT_EQ(classify_sector(k.journal, c, digest, 17, 8, 1, 9, torn), SectorState::torn);
    unconvert_sector(c, converted, 8, 1, 9);
    EXPECT_EQ(converted, was);
  }
}

// The bytes a sector of the table holds, as it was.
Bytes table_sector(uint16_t sector, size_t size) {
  Bytes data(size);
  // The stored digests were made over this pattern, so changing the formula invalidates the table.
  // Sector 1 starts 4, 11, 18.
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3 + sector);
  return data;
}

// Each form's digests, and a journal of each form as it was written: it
// loads in its own form, authenticates, encodes back to the same bytes (a
// resumed pass goes on in its form), and its digests tell each sector of
// its zone as it was and converted.
TEST(JournalKnownAnswer, Table) {
  size_t journals = 0;
  for (const VectorLine& line : read_vectors("journal", "digest.vec")) {
    SCOPED_TRACE(line.where);
    const auto& f = line.fields;
    // A digest line has seven fields: its tag, form, key, track, sector, size and the expected
    // digest. A journal line has four: its tag, form, key and the journal's bytes.
    ASSERT_GE(f.size(), 4u);
    const int form = std::stoi(f[1]);
    // The cast below would take any number, so the form is checked first. The digest kinds have
    // the same numbers as the journal versions.
    ASSERT_TRUE(form == 2 || form == 3);
    const auto kind = static_cast<SectorDigestKind>(form);
    const Bytes key_bytes = parse_hex(f[2]);
    // The copy into the fixed-size key has no bound of its own.
    ASSERT_EQ(key_bytes.size(), 16u);
    Key key{};
    std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
    IdeaKey schedule;
    idea_expand_key(key, schedule);
    JournalKeys keys;
    derive_journal_keys(nullptr, &schedule, keys, kind);
    if (f[0] == "digest") {
      ASSERT_EQ(f.size(), 7u);
      const auto sector = static_cast<uint16_t>(std::stoul(f[4]));
      const SectorDigest d = sector_digest(keys, static_cast<uint32_t>(std::stoul(f[3])), sector,
                                           table_sector(sector, std::stoul(f[5])));
      EXPECT_EQ(hex(d), hex(parse_hex(f[6])));
      continue;
    }
    ASSERT_EQ(f[0], "journal");
    ASSERT_EQ(f.size(), 4u);
    ++journals;
    const Bytes bytes = parse_hex(f[3]);
    auto r = std::make_unique<JournalRecord>();
    ASSERT_TRUE(journal_decode(bytes, *r));
    EXPECT_EQ(r->version, form);
    EXPECT_EQ(journal_digest_kind(*r), kind);
    EXPECT_TRUE(journal_authentic(bytes, keys));
    Bytes again(journal_max_bytes);
    again.resize(journal_encode(*r, keys, again));
    EXPECT_TRUE(again == bytes) << "encoded anew: " << hex(again);
    // The other form's keys make no journal of this one.
    JournalKeys other;
    derive_journal_keys(nullptr, &schedule, other,
                        kind == SectorDigestKind::siphash ? SectorDigestKind::highwayhash
                                                          : SectorDigestKind::siphash);
    // The buffer has just held this very record, so the 0 comes from the keys not fitting its
    // version, not from lack of room.
    EXPECT_EQ(journal_encode(*r, other, again), 0u);

    // With a zone of one track, the digest of sector s is simply at s - 1; sectors count from 1.
    ASSERT_EQ(r->zone_end - r->position, 1u);
    ASSERT_EQ(r->left_count, 1u);
    const ConversionKeys c{r->operation, nullptr, &schedule, r->geometry.volume_serial};
    for (uint16_t s = 1; s <= r->geometry.sectors_per_track; ++s) {
      Bytes data = table_sector(s, 512);
      EXPECT_EQ(classify_sector(keys, c, r->digests[s - 1u], 0, 0, 0, s, data), SectorState::as_it_was)
          << "sector " << s;
      convert_sector(c, data, 0, 0, s);
      EXPECT_EQ(classify_sector(keys, c, r->digests[s - 1u], 0, 0, 0, s, data), SectorState::converted)
          << "sector " << s;
      // Torn means that neither state matches the digest, so digest keys of the wrong kind make
      // even a fully converted sector look torn.
      EXPECT_EQ(classify_sector(other, c, r->digests[s - 1u], 0, 0, 0, s, data), SectorState::torn)
          << "sector " << s;
    }
    const LeftSector& left = r->left[0];
    EXPECT_EQ(left.why, LeftWhy::unwritten);
    // A left sector carries its own digest, so it can be judged without the zone's.
    EXPECT_EQ(classify_sector(keys, c, left.digest, left.track, 0, 0, left.sector,
                              table_sector(left.sector, 512)),
              SectorState::as_it_was);
  }
  EXPECT_EQ(journals, 2u);
}

// A journal describes only the disk whose in-progress boot sector carries
// its pass's id and check value, at its place, of its geometry.
TEST(Journal, DescribesOnlyTheDiskThatBearsItOut) {
  auto r = sample_record();
  std::array<uint8_t, boot_sector_size> disk{};
  mark_in_progress(disk, r->new_check);
  mark_pass_id(disk, r->pass_id);
  const DiskAddress here{0x81, 300, 1};  // another drive of the same kind is fine
  // A null result means the disk bears the journal out; anything else is a mismatch.
  EXPECT_EQ(journal_disk_mismatch(*r, disk, r->geometry, here), nullptr);

  struct Case {
    const char* name;
    void (*alter)(std::array<uint8_t, boot_sector_size>&, DiskGeometry&, DiskAddress&);
  };
  // The id covers bytes 3 to 10, so byte 5 belongs to it. The "marked" case carries the record's
  // own check value, so it fails for the kind of marker and not for the key.
  const Case cases[] = {
      {"plain again", [](auto& b, DiskGeometry&, DiskAddress&) { unmark_boot_sector(b); }},
      {"marked", [](auto& b, DiskGeometry&, DiskAddress&) { mark_boot_sector(b, {5, 6, 7, 8}); }},
      {"another pass", [](auto& b, DiskGeometry&, DiskAddress&) { b[5] ^= 1; }},
      {"another key", [](auto& b, DiskGeometry&, DiskAddress&) { b[509] ^= 1; }},
      {"a floppy", [](auto&, DiskGeometry&, DiskAddress& a) { a.drive = 0; }},
      {"another place", [](auto&, DiskGeometry&, DiskAddress& a) { a.cylinder = 301; }},
      {"another serial", [](auto&, DiskGeometry& g, DiskAddress&) { g.volume_serial[0] ^= 1; }},
      {"another size", [](auto&, DiskGeometry& g, DiskAddress&) { g.last_cylinder = 19; }},
  };
  for (const Case& c : cases) {
    // Every case starts again from the disk that matched, so its one alteration is what causes the
    // mismatch.
    auto boot = disk;
    DiskGeometry g = r->geometry;
    DiskAddress a = here;
    c.alter(boot, g, a);
    EXPECT_NE(journal_disk_mismatch(*r, boot, g, a), nullptr) << c.name;
  }
  // The earlier form names no pass: never borne out.
  r->version = 1;
  // The same disk matched above, so the version alone decides here.
  EXPECT_NE(journal_disk_mismatch(*r, disk, r->geometry, here), nullptr);
}

// The last boot sector gets back the bytes the id covered, and the marker
// of the key the pass writes, or none.
TEST(Journal, FinalBootSectorGivesBackWhatTheIdCovered) {
  auto r = sample_record();
  std::array<uint8_t, boot_sector_size> boot{};
  mark_in_progress(boot, r->new_check);
  mark_pass_id(boot, r->pass_id);
  journal_final_boot_sector(*r, boot);
  EXPECT_TRUE(std::equal(r->final_oem.begin(), r->final_oem.end(), boot.begin() + 3));
  EXPECT_TRUE(boot_sector_marked(boot));
  EXPECT_TRUE(check_matches_disk(boot, r->new_check));
  r->operation = JournalOperation::decryption;
  // This call starts from the sector the first one finished, so it shows that decryption also
  // takes off a finished marker.
  journal_final_boot_sector(*r, boot);
  EXPECT_FALSE(boot_sector_marked(boot));
  EXPECT_FALSE(boot_sector_in_progress(boot));
}

// A new pass's id never reads as a marker at 3.
TEST(Journal, PassIdsAreFreshAndNoMarkers) {
  PassId a = new_pass_id(), b = new_pass_id();
  EXPECT_NE(a, b);
  // The rest of the sector is zero, so a marker found here could come only from the id.
  std::array<uint8_t, boot_sector_size> boot{};
  mark_pass_id(boot, a);
  EXPECT_FALSE(boot_sector_marked(boot));
  EXPECT_EQ(journal_file_name(a).size(), 8u + 16u);
}

}  // namespace
