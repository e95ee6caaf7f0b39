// The journal of a pass: the durable record that lets a pass that was
// stopped at any instant (a signal, a crash, a power loss, a full file
// system) be finished later with exactly the result of an uninterrupted
// pass.
//
// The pass works in zones of whole tracks. Before a zone's first write the
// journal holds a keyed digest of every sector of the zone as it is, and is
// durable; after the zone's writes are durable its position moves past the
// zone. The span from the position to the end of the zone in flight may
// cover more than one zone (the pass's journal spans the zone it writes
// and the next). After a stop every sector of that span is told apart by
// its digest: as it was, converted, or neither (torn, and never
// overwritten).
//
// Layout of the journal (numbers little-endian):
//     0   8  "DRLJRNL3" (or "DRLJRNL2", the previous form: the same layout
//            with other sector digests, below; "DRLJRNL1": an earlier form)
//     8   8  sequence number, one more at every update
//    16   1  operation: 1 encryption, 2 decryption, 3 passphrase change
//    17   1  old key is V1.0 (1) or V1.1 (0)
//    18   1  new key is V1.0 (1) or V1.1 (0)
//    19   1  reserved, 0
//    20   4  check value of the old key (decryption, change)
//    24   4  check value of the new key (encryption, change)
//    28   2  BIOS drive; 30 2 cylinder and 32 2 head of the boot sector
//    34   2  last cylinder, 36 2 heads, 38 2 sectors per track,
//    40   2  bytes per sector, 42 4 volume serial
//    46   2  reserved, 0
//    48   8  the pass's id, which the in-progress boot sector carries
//    56   8  bytes 3 to 10 of the boot sector once the pass is done
//    64   4  tracks converted and durable, as far as the pass knows (at
//            least the position; more after a stop between two updates)
//    68 236  reserved, 0
//   304   4  tracks of the pass; 308 4 position: tracks before it are
//            converted and durable; 312 4 end of the zone in flight
//   316   4  sectors left as they were (n)
//   320      unless the position is 0: the digests of the track before
//            the position as it was, 16 bytes per sector (the boot
//            sector's slot unused), so that an older copy of the disk,
//            on which that track is not converted, is told from the disk
//     then   digests of the zone in flight, 16 bytes per sector, track by
//            track from the position, the boot sector's slot unused
//     then   n entries of 24 bytes: track (4), sector (1), why (1), 2
//            reserved, the digest of the sector as it was (16)
//  end-32 32  keyed BLAKE2b of everything before it
//
// The previous form "DRLJRNL2" differs only in its sector digests. It is
// read and resumed, and a pass resumed from it goes on writing it, so that
// a pass stopped by the previous release is finished by this one.
//
// The earlier form "DRLJRNL1" has at 46 the length of the image's path
// and at 48 the path (256 bytes, zero-padded), no id, no count of tracks
// converted and no digests of the track before the position. It is read
// so that it can be named; a pass is not resumed from it.
//
// The file holds two slots, at 0 and at journal_slot_size, each a journal
// spread over blocks of 512 bytes: the journal's sequence number (8), then
// 504 bytes of the stream of the journal's length (4) and the journal. A
// run's first update replaces the whole file atomically (slot 0 only);
// every later one rewrites in place the slot that does not hold the newest
// journal, then syncs it once. The slot whose blocks all carry its
// sequence number is whole; the whole slot with the higher number is the
// journal. An update torn by a crash mixes, in the slot it rewrote,
// blocks of the update (one more than the other slot's number) with
// blocks of what the slot held before (one less; or none, where the slot
// was new); it leaves the journal before it, which still describes the
// disk, since no zone is written before its journal is durable. Anything
// else is damage and the file is refused: a slot that is neither whole
// nor torn so, a newest slot that does not decode, or whose content was
// altered (its authentication fails).
// A file that is one journal without slots is read as such.
//
// Authentication (keyed BLAKE2b) and the sector digests use keys derived
// from the pass's key material (the schedules of the keys the pass uses),
// so a journal altered or written by someone else is refused, and without
// the keys the journal tells nothing about the data: the digests are
// keyed, and the check values are those the boot sector shows anyway. A
// sector's digest is HighwayHash-128 (256-bit key) of its bytes followed by
// its place (track 4, sector 2); in "DRLJRNL2" it is SipHash-2-4 with
// 128-bit output of its bytes under one half of the key, masked by that of
// its place under the other half. Either way equal sectors at two places
// show no equal digests.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "cipher/idea.h"
#include "disk/boot_sector.h"

enum class JournalOperation : uint8_t { encryption = 1, decryption = 2, change = 3 };

inline constexpr size_t sector_digest_size = 16;
using SectorDigest = std::array<uint8_t, sector_digest_size>;

// A zone holds at most 64 MiB of 512-byte sectors.
inline constexpr size_t max_zone_sectors = size_t{64} * 1024 * 1024 / 512;
inline constexpr size_t max_left_sectors = 4096;
inline constexpr size_t journal_image_name_size = 256;
inline constexpr size_t most_track_sectors = 64;

enum class LeftWhy : uint8_t {
  unread = 1,     // never read, never written: as it was
  unwritten = 2,  // its write failed: as it was or converted, its digest tells
  torn = 3,       // neither as it was nor converted after a stop
  kept = 4,       // left by an earlier pass, in a state this pass's keys
                  // cannot convert: never written by this pass, never retried
  done = 5,       // left by an earlier pass already in the state this pass
                  // gives (a never-encrypted sector, decrypted): not written
};

struct LeftSector {
  uint32_t track = 0;  // counted from the pass's first track
  uint8_t sector = 0;
  LeftWhy why = LeftWhy::unread;
  SectorDigest digest{};  // as it was; meaningless for `unread`
};

// How a journal's sector digests are made; its form tells which.
enum class SectorDigestKind : uint8_t {
  siphash = 2,      // "DRLJRNL2"
  highwayhash = 3,  // "DRLJRNL3", what new passes write
};

// The form of the journals new passes write.
inline constexpr uint8_t journal_form_written = 3;

struct JournalRecord {
  // journal_form_written; 2: the previous form, resumed in its own form;
  // 1: the earlier form, read only.
  uint8_t version = journal_form_written;
  uint64_t sequence = 0;
  JournalOperation operation = JournalOperation::encryption;
  uint8_t old_v10 = 0;
  uint8_t new_v10 = 0;
  CheckValue old_check{};
  CheckValue new_check{};
  uint16_t drive = 0;
  uint16_t cylinder = 0;
  uint16_t head = 0;
  DiskGeometry geometry;
  PassId pass_id{};
  std::array<uint8_t, 8> final_oem{};  // bytes 3 to 10 once done
  uint32_t tracks_done = 0;
  std::array<char, journal_image_name_size> image{};  // the earlier form's
  uint32_t total_tracks = 0;
  uint32_t position = 0;
  uint32_t zone_end = 0;
  uint32_t left_count = 0;
  std::array<LeftSector, max_left_sectors> left{};
  // Sector s (1-based) of the track before the position, as it was.
  std::array<SectorDigest, most_track_sectors> before{};
  // Sector s (1-based) of track t of the zone in flight is at
  // (t - position) * sectors_per_track + s - 1.
  std::array<SectorDigest, max_zone_sectors> digests{};
};

// The keys of one pass's journal; secret, wiped by the holder. The digest
// key is for the kind of digest named, and only for it.
struct JournalKeys {
  std::array<uint8_t, 32> mac{};
  std::array<uint8_t, 32> digest{};
  SectorDigestKind digest_kind = SectorDigestKind::highwayhash;
};

// The kind of digest the journal holds (the earlier form's: SipHash).
SectorDigestKind journal_digest_kind(const JournalRecord& record);

// Room for the largest journal file.
inline constexpr size_t journal_max_bytes =
    320 + (most_track_sectors + max_zone_sectors) * sector_digest_size + max_left_sectors * 24 + 32;

inline constexpr size_t journal_block_size = 512;
inline constexpr size_t journal_block_payload = journal_block_size - 8;
// The slot's room before spreading: the journal is encoded at
// slot[journal_slot_journal ...], after the length.
inline constexpr size_t journal_slot_journal = 4;
// The bytes of a slot that holds a journal of `length` bytes.
constexpr size_t journal_slot_bytes(size_t length) {
  return (journal_slot_journal + length + journal_block_payload - 1) / journal_block_payload *
         journal_block_size;
}
// The most bytes a slot takes, rounded up to whole pages.
inline constexpr size_t journal_slot_size = (journal_slot_bytes(journal_max_bytes) + 4095) / 4096 * 4096;
// Spreads the journal of `length` bytes encoded at
// slot[journal_slot_journal ...] over the blocks of the slot, in place;
// returns the bytes of the slot to write.
size_t journal_spread(std::span<uint8_t> slot, size_t length, uint64_t sequence);
// What a slot's first block (journal_block_size bytes) announces: false
// when it is no block of a slot.
bool journal_slot_head(std::span<const uint8_t> first_block, uint64_t& sequence, size_t& length);
// Gathers the journal out of the slot's blocks, in place, to slot[0 ...
// length); false when a block carries another sequence number (a torn
// update).
bool journal_gather(std::span<uint8_t> slot, uint64_t sequence, size_t length);

// Derives the journal's keys from the key the disk is under once the pass
// is done: the new schedule, or for a decryption the old one. So a later
// pass, whose old key that is, can read what this pass left. The digest
// key is made for `kind`: a new pass's by default, or that of the journal
// read (journal_digest_kind).
void derive_journal_keys(const IdeaKey* old_schedule, const IdeaKey* new_schedule,
                         JournalKeys& keys,
                         SectorDigestKind kind = SectorDigestKind::highwayhash);

// A new pass's id: random, and never such that bytes 3 to 10 would read as
// a marker.
PassId new_pass_id();

// The name of the journal of the pass with this id: "journal-" and 16 hex
// digits. Tells nothing of the disk but that it has a journal.
std::string journal_file_name(const PassId& id);
// The name the earlier form's journal had: found by the path of the image
// and the place of the boot sector.
std::string earlier_journal_file_name(const std::string& image, uint16_t drive,
                                      uint16_t cylinder, uint16_t head);

// The keyed digest of one sector (512 bytes at most) as it stands, bound
// to its place, of the keys' kind.
SectorDigest sector_digest(const JournalKeys& keys, uint32_t track, uint16_t sector,
                           std::span<const uint8_t> data);

// Encodes the record, in the form its version names, and its
// authentication into `out`; returns the length (0 when `out` is too small,
// the record cannot be encoded, or the keys' digests are not of the kind
// the form holds).
size_t journal_encode(const JournalRecord& record, const JournalKeys& keys,
                      std::span<uint8_t> out);

// What an update holds besides the record's own fields, as a pass keeps
// it: the digests of the zone in flight in two runs (the zones it spans
// lie apart in memory), and how many of the record's left sectors it names
// (the pass names more while the update is written).
struct JournalContent {
  std::array<std::span<const SectorDigest>, 2> digests;
  uint32_t left_count = 0;
};
size_t journal_encode(const JournalRecord& record, const JournalContent& content,
                      const JournalKeys& keys, std::span<uint8_t> out);
// The record's own digests and list.
JournalContent journal_own_content(const JournalRecord& record);

// Decodes a journal into `record` without checking its authentication
// (the keys are not known yet when the disk is looked at); false when it is
// not a journal of a form this program writes. The record's version is the
// form's: 3, 2, or 1 for the earlier form.
bool journal_decode(std::span<const uint8_t> bytes, JournalRecord& record);

// Why the journal does not describe the disk whose boot sector is `boot`,
// of this geometry, at this place; null when it does. The boot sector must
// be in progress, with the journal's id and the check value of the key
// the pass writes (for a decryption, the one it removes); the geometry,
// the volume serial and the boot sector's place must be the journal's.
// The drive may be another (a floppy is a floppy in either drive).
const char* journal_disk_mismatch(const JournalRecord& record, BootSectorView boot,
                                  const DiskGeometry& geometry, const DiskAddress& address);

// The boot sector the journal's pass writes last, made from its in-progress
// boot sector: bytes 3 to 10 as the pass found them, and the marker with
// the new key's check value (none after a decryption).
void journal_final_boot_sector(const JournalRecord& record, BootSectorEdit boot);

// The check value the in-progress boot sector of the journal's pass carries.
const CheckValue& journal_in_progress_check(const JournalRecord& record);

// True when the file's authentication holds under `keys`.
bool journal_authentic(std::span<const uint8_t> bytes, const JournalKeys& keys);

// How a sector of the zone in flight stands after a stop.
enum class SectorState : uint8_t { as_it_was, converted, torn };

// The keys of the conversion, for telling a converted sector.
struct ConversionKeys {
  JournalOperation operation = JournalOperation::encryption;
  const IdeaKey* old_schedule = nullptr;
  const IdeaKey* new_schedule = nullptr;
  VolumeSerial volume_serial{};
};

// The conversion the pass applies to one sector (not the boot sector), in
// place; and its inverse.
void convert_sector(const ConversionKeys& conversion, std::span<uint8_t> data,
                    uint16_t cylinder, uint16_t head, uint16_t sector);
void unconvert_sector(const ConversionKeys& conversion, std::span<uint8_t> data,
                      uint16_t cylinder, uint16_t head, uint16_t sector);

// Compares the sector (512 bytes at most) with the digest of what it was:
// as it was, converted (its inverse conversion gives the digest), or torn.
SectorState classify_sector(const JournalKeys& keys, const ConversionKeys& conversion,
                            const SectorDigest& was, uint32_t track, uint16_t cylinder,
                            uint16_t head, uint16_t sector, std::span<const uint8_t> data);

// Reads sector `sector` (1-based) of track `track` of the pass (counted
// from the boot sector's) into `out`; false when it cannot be read.
struct PassSectorReader {
  bool (*read)(void* context, uint32_t track, uint16_t sector, std::span<uint8_t> out) = nullptr;
  void* context = nullptr;
};

// False when the track before the journal's position reads as not
// converted: the disk is an older copy of the one the journal describes,
// from before that track was written. Sectors without a digest, named as
// left, or that cannot be read tell nothing. The boot sector's track
// starts at `first` (its cylinder and head).
bool journal_track_before_converted(const JournalRecord& record, const JournalKeys& keys,
                                    const ConversionKeys& conversion, const DiskAddress& first,
                                    PassSectorReader reader);
