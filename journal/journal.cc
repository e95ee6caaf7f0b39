/*
 * Turns the record of a pass into authenticated bytes and back, and tells from sector digests how
 * far a stopped pass got. Writing goes from derived keys through encoding, which appends a keyed
 * BLAKE2b, to spreading the result over numbered blocks. Reading goes the other way: the slot's
 * head gives sequence and length, gathering restores the bytes, and decoding checks their form.
 * The decoded version then selects the digest kind for which keys are derived, and only with those
 * keys can authenticity be tested. The same keys and the conversion's schedules later sort sectors
 * into unchanged, converted or torn.
 */
#include "journal/journal.h"

#include <highwayhash/highwayhash_target.h>
#include <highwayhash/instruction_sets.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/byte_order.h"
#include "base/wipe.h"
#include "cipher/sector.h"

namespace {

constexpr std::array<uint8_t, 8> magic = {'D', 'R', 'L', 'J', 'R', 'N', 'L', '3'};
constexpr std::array<uint8_t, 8> magic_v2 = {'D', 'R', 'L', 'J', 'R', 'N', 'L', '2'};
constexpr std::array<uint8_t, 8> magic_v1 = {'D', 'R', 'L', 'J', 'R', 'N', 'L', '1'};
constexpr size_t header_size = 320;
constexpr size_t left_entry_size = 24;
constexpr size_t mac_size = 32;

// Indexing a span checks no bounds, so these four helpers rely on the caller having tested the
// length first. Both encoding and decoding do so before they touch the header.
void put16(std::span<uint8_t> out, size_t at, uint16_t v) { store_le16(&out[at], v); }
void put32(std::span<uint8_t> out, size_t at, uint32_t v) { store_le32(&out[at], v); }
uint16_t get16(std::span<const uint8_t> in, size_t at) { return load_le16(&in[at]); }
uint32_t get32(std::span<const uint8_t> in, size_t at) { return load_le32(&in[at]); }

// The subtraction is unsigned and would wrap if zone_end were below position, so callers compare
// the two first. With position 10, zone_end 12 and 18 sectors per track the result is 36.
size_t zone_sectors(const JournalRecord& r) {
  return size_t{r.zone_end - r.position} * r.geometry.sectors_per_track;
}

// The digests of the track before the position that the journal holds.
size_t before_sectors(const JournalRecord& r) {
  // Nothing precedes position 0, and the earliest form stores no such digests. Encoding and
  // decoding both size and walk the journal with this count, so they must go on sharing it.
  return r.version >= 2 && r.position > 0 ? r.geometry.sectors_per_track : 0;
}

// The high half of a byte comes first, so 0x3f gives "3f" and 8 bytes give 16 digits.
std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// BLAKE2b of a label and the given parts, keyed or not.
void blake2b(std::span<uint8_t> out, std::span<const uint8_t> key, const char* label,
             std::initializer_list<std::span<const uint8_t>> parts) {
  crypto_generichash_state state;
  // The output length is a parameter of BLAKE2b, so a 16-byte result is not the start of the
  // 32-byte one for the same input.
  crypto_generichash_init(&state, key.empty() ? nullptr : key.data(), key.size(), out.size());
  // The label's terminating zero is hashed too, which separates label from data. The parts follow
  // without lengths, so a caller may pass at most one part of variable size if different inputs
  // are to stay distinct.
  crypto_generichash_update(&state, reinterpret_cast<const uint8_t*>(label), std::strlen(label) + 1);
  for (std::span<const uint8_t> part : parts) crypto_generichash_update(&state, part.data(), part.size());
  crypto_generichash_final(&state, out.data(), out.size());
  // The state has absorbed the key and the key material, so it must not stay on the stack.
  secure_wipe(&state, sizeof state);
}

}  // namespace

SectorDigestKind journal_digest_kind(const JournalRecord& r) {
  return r.version >= 3 ? SectorDigestKind::highwayhash : SectorDigestKind::siphash;
}

void derive_journal_keys(const IdeaKey* old_schedule, const IdeaKey* new_schedule,
                         JournalKeys& keys, SectorDigestKind kind) {
  // Picks the fastest implementations this processor runs; idempotent.
  if (sodium_init() < 0) std::abort();
  std::array<uint8_t, idea_key_bytes> material{};
  // A passphrase change has both schedules, and the new one wins, because the disk ends up under
  // it.
  const IdeaKey* result = new_schedule != nullptr ? new_schedule : old_schedule;
  if (result != nullptr) idea_key_to_bytes(*result, material);
  // The authentication key does not depend on the digest kind, so both kinds share it for the same
  // schedule. Changing a label would make existing journals fail authentication.
  blake2b(keys.mac, {}, "drellic journal authentication", {material});
  // Each kind its own key: no key serves two functions.
  blake2b(keys.digest, {},
          kind == SectorDigestKind::siphash ? "drellic journal sector digest"
                                            : "drellic journal sector digest, HighwayHash",
          {material});
  // Kept beside the key so that sector_digest picks the matching function and encoding can refuse
  // keys of the wrong kind.
  keys.digest_kind = kind;
  secure_wipe(material);
}

PassId new_pass_id() {
  if (sodium_init() < 0) std::abort();
  PassId id{};
  // Draws again as long as the id starts with either marker. The id is stored in the boot sector,
  // where such a start would be mistaken for the marker itself.
  do randombytes_buf(id.data(), id.size());
  while (std::equal(encryption_marker.begin(), encryption_marker.end(), id.begin()) ||
         std::equal(in_progress_marker.begin(), in_progress_marker.end(), id.begin()));
  return id;
}

// Depends on the id alone, so the id read from an in-progress boot sector is enough to find the
// journal, even if the image was moved or renamed.
std::string journal_file_name(const PassId& id) { return "journal-" + hex(id); }

std::string earlier_journal_file_name(const std::string& image, uint16_t drive,
                                      uint16_t cylinder, uint16_t head) {
  // The place has a fixed size and comes last, so path and place cannot run into each other. The
  // path is hashed as spelled: another spelling of the same path gives another name.
  std::array<uint8_t, 6> place{};
  store_le16(&place[0], drive);
  store_le16(&place[2], cylinder);
  store_le16(&place[4], head);
  std::array<uint8_t, 16> name{};
  blake2b(name, {}, "drellic journal name",
          {std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(image.data()), image.size()),
           place});
  return "journal-" + hex(name);
}

// A decryption has no new key, so the old key's check value identifies the pass. The result refers
// into the record and is valid only as long as the record is.
const CheckValue& journal_in_progress_check(const JournalRecord& r) {
  return r.operation == JournalOperation::decryption ? r.old_check : r.new_check;
}

void journal_final_boot_sector(const JournalRecord& r, BootSectorEdit boot) {
  // While the pass runs these bytes hold its id; this puts the final bytes over it.
  std::copy(r.final_oem.begin(), r.final_oem.end(), boot.begin() + pass_id_offset);
  if (r.operation == JournalOperation::decryption) unmark_boot_sector(boot);
  else mark_boot_sector(boot, r.new_check);
}

// Returns the reason for the first test that fails, as a string literal the caller must not free.
// The order matters for the message: id and key are compared only once the boot sector is known to
// be in progress.
const char* journal_disk_mismatch(const JournalRecord& r, BootSectorView boot,
                                  const DiskGeometry& g, const DiskAddress& address) {
  const DiskGeometry& a = r.geometry;
  if (!boot_sector_in_progress(boot)) return "the disk shows no unfinished pass";
  // The earliest form has no id to compare, so a version 1 journal ends here whatever the boot
  // sector shows.
  if (r.version < 2 || boot_sector_pass_id(boot) != r.pass_id)
    return "the disk shows another pass";
  if (!std::equal(journal_in_progress_check(r).begin(), journal_in_progress_check(r).end(),
                  boot.begin() + marker_offset + 4))
    return "the disk shows another key";
  // Of the drive only the hard disk bit counts: 0x00 and 0x01 agree, 0x00 and 0x80 do not.
  if ((r.drive >= 0x80) != (address.drive >= 0x80) || r.cylinder != address.cylinder ||
      r.head != address.head)
    return "the disk's boot sector stands elsewhere";
  // Track numbers and digest slots follow from the geometry, and the conversion takes the volume
  // serial, so a difference in either would match digests to the wrong sectors or undo them
  // wrongly.
  if (a.last_cylinder != g.last_cylinder || a.heads != g.heads ||
      a.sectors_per_track != g.sectors_per_track || a.bytes_per_sector != g.bytes_per_sector ||
      a.volume_serial != g.volume_serial)
    return "the disk's geometry or volume serial is another";
  return nullptr;
}

namespace {

// HighwayHash-128 of the data followed by the place, in one pass over both:
// a keyed pseudorandom function three to four times as fast as SipHash on a
// sector with AVX2 or SSE4.1 (the library picks the widest this processor
// runs), and the pass digests every sector. The data's length is the
// sector size, so data and place never read as another pair.
SectorDigest highwayhash_digest(const JournalKeys& keys, std::span<const uint8_t, 6> place,
                                std::span<const uint8_t> data) {
  static_assert(sizeof(highwayhash::HHKey) == sizeof keys.digest &&
                sizeof(highwayhash::HHResult128) == sector_digest_size);
  alignas(32) highwayhash::HHKey key;
  // Key words are loaded, and the result stored, as little-endian, so a journal gives the same
  // digests on a machine of either byte order.
  for (size_t i = 0; i < 4; ++i) key[i] = load_le64(&keys.digest[8 * i]);
  const highwayhash::StringView parts[2] = {
      {reinterpret_cast<const char*>(data.data()), data.size()},
      {reinterpret_cast<const char*>(place.data()), place.size()}};
  highwayhash::HHResult128 result;
  // Every implementation the library may choose returns the same value, so a pass can be resumed
  // on a processor with other vector instructions.
  highwayhash::InstructionSets::Run<highwayhash::HighwayHashCat>(key, parts, size_t{2}, &result);
  secure_wipe(key);
  SectorDigest digest{};
  store_le64(&digest[0], result[0]);
  store_le64(&digest[8], result[1]);
  return digest;
}

// The previous form's: SipHash-2-4 with 128-bit output (libsodium's
// siphashx24) of the data under one half of the key, masked by that of the
// place under the other half.
SectorDigest siphash_digest(const JournalKeys& keys, std::span<const uint8_t, 6> place,
                            std::span<const uint8_t> data) {
  static_assert(2 * crypto_shorthash_siphashx24_KEYBYTES == sizeof keys.digest &&
                crypto_shorthash_siphashx24_BYTES == sector_digest_size);
  SectorDigest digest{}, mask{};
  // Bytes 0 to 15 of the digest key serve the data and bytes 16 to 31 the place. Swapping the
  // halves would make every digest in an existing journal of this form fail to match.
  crypto_shorthash_siphashx24(digest.data(), data.data(), data.size(), keys.digest.data());
  crypto_shorthash_siphashx24(mask.data(), place.data(), place.size(), keys.digest.data() + 16);
  for (size_t i = 0; i < digest.size(); ++i) digest[i] ^= mask[i];
  return digest;
}

}  // namespace

SectorDigest sector_digest(const JournalKeys& keys, uint32_t track, uint16_t sector,
                           std::span<const uint8_t> data) {
  // Track 258, sector 5 becomes the bytes 02 01 00 00 05 00. This layout is part of the journal's
  // format, because stored digests depend on it.
  std::array<uint8_t, 6> place{};
  store_le32(&place[0], track);
  store_le16(&place[4], sector);
  return keys.digest_kind == SectorDigestKind::siphash ? siphash_digest(keys, place, data)
                                                        : highwayhash_digest(keys, place, data);
}

JournalContent journal_own_content(const JournalRecord& r) {
  // The content returned is a view into the record, not a copy. Limiting the count keeps the view
  // inside the array; a zone that is too large is then refused by journal_encode, which compares
  // the count with the geometry.
  size_t sectors = r.zone_end < r.position ? 0 : std::min(zone_sectors(r), max_zone_sectors);
  return {{std::span<const SectorDigest>(r.digests.data(), sectors), {}}, r.left_count};
}

size_t journal_encode(const JournalRecord& r, const JournalKeys& keys, std::span<uint8_t> out) {
  return journal_encode(r, journal_own_content(r), keys, out);
}

size_t journal_encode(const JournalRecord& r, const JournalContent& content,
                      const JournalKeys& keys, std::span<uint8_t> out) {
  uint32_t left_count = content.left_count;
  // The order of position and zone_end is tested first because zone_sectors relies on it. The two
  // runs together must fill the zone exactly, or later digests would land in the wrong sectors'
  // slots.
  if (r.zone_end < r.position || left_count > max_left_sectors ||
      zone_sectors(r) > max_zone_sectors ||
      content.digests[0].size() + content.digests[1].size() != zone_sectors(r))
    return 0;
  if (r.version < 2 || r.version > 3) return 0;  // the earlier form is never written
  if (keys.digest_kind != journal_digest_kind(r)) return 0;  // its digests would not tell
  // With position 10, zone_end 12, 18 sectors per track and 3 left sectors this is 320 + (18 + 36)
  // * 16 + 3 * 24 + 32 = 1288 bytes.
  size_t length = header_size + (before_sectors(r) + zone_sectors(r)) * sector_digest_size +
                  size_t{left_count} * left_entry_size + mac_size;
  // The last refusal comes before the first write, so a result of 0 leaves the output untouched.
  if (length > out.size()) return 0;
  // The reserved bytes are not set below, and decoding refuses a journal in which they are not
  // zero.
  std::fill(out.begin(), out.begin() + static_cast<long>(header_size), uint8_t{0});
  const auto& form = r.version == 2 ? magic_v2 : magic;
  std::copy(form.begin(), form.end(), out.begin());
  store_le64(&out[8], r.sequence);
  out[16] = static_cast<uint8_t>(r.operation);
  out[17] = r.old_v10;
  out[18] = r.new_v10;
  std::copy(r.old_check.begin(), r.old_check.end(), out.begin() + 20);
  std::copy(r.new_check.begin(), r.new_check.end(), out.begin() + 24);
  put16(out, 28, r.drive);
  put16(out, 30, r.cylinder);
  put16(out, 32, r.head);
  put16(out, 34, r.geometry.last_cylinder);
  put16(out, 36, r.geometry.heads);
  put16(out, 38, r.geometry.sectors_per_track);
  put16(out, 40, r.geometry.bytes_per_sector);
  std::copy(r.geometry.volume_serial.begin(), r.geometry.volume_serial.end(), out.begin() + 42);
  std::copy(r.pass_id.begin(), r.pass_id.end(), out.begin() + 48);
  std::copy(r.final_oem.begin(), r.final_oem.end(), out.begin() + 56);
  // Decoding refuses a count below the position, so the position is the least that may be written.
  put32(out, 64, std::max(r.tracks_done, r.position));
  put32(out, 304, r.total_tracks);
  put32(out, 308, r.position);
  put32(out, 312, r.zone_end);
  // The count comes from the content, not the record, whose own count may grow meanwhile. It must
  // be the one that bounds the entry loop below, or the length would not fit.
  put32(out, 316, left_count);
  size_t at = header_size;
  for (size_t i = 0; i < before_sectors(r); ++i, at += sector_digest_size)
    std::copy(r.before[i].begin(), r.before[i].end(), out.begin() + static_cast<long>(at));
  for (std::span<const SectorDigest> run : content.digests)
    for (const SectorDigest& digest : run) {
      std::copy(digest.begin(), digest.end(), out.begin() + static_cast<long>(at));
      at += sector_digest_size;
    }
  for (size_t i = 0; i < left_count; ++i, at += left_entry_size) {
    const LeftSector& left = r.left[i];
    put32(out, at, left.track);
    out[at + 4] = left.sector;
    out[at + 5] = static_cast<uint8_t>(left.why);
    out[at + 6] = out[at + 7] = 0;
    std::copy(left.digest.begin(), left.digest.end(), out.begin() + static_cast<long>(at + 8));
  }
  // Comes last because it covers everything written so far, left entries included.
  blake2b(out.subspan(at, mac_size), keys.mac, "journal", {out.first(at)});
  return at + mac_size;
}

// Fields are filled in as they are checked, so after a false result the record is partly
// overwritten and must not be used.
bool journal_decode(std::span<const uint8_t> in, JournalRecord& r) {
  // Guarantees that the fixed header offsets read below lie within the input.
  if (in.size() < header_size + mac_size) return false;
  if (std::equal(magic.begin(), magic.end(), in.begin())) r.version = 3;
  else if (std::equal(magic_v2.begin(), magic_v2.end(), in.begin())) r.version = 2;
  else if (std::equal(magic_v1.begin(), magic_v1.end(), in.begin())) r.version = 1;
  else return false;
  r.sequence = load_le64(&in[8]);
  uint8_t operation = in[16];
  // The range is tested before the cast, so the enum holds only its named values.
  if (operation < 1 || operation > 3 || in[17] > 1 || in[18] > 1 || in[19] != 0) return false;
  r.operation = static_cast<JournalOperation>(operation);
  r.old_v10 = in[17];
  r.new_v10 = in[18];
  std::copy_n(in.begin() + 20, 4, r.old_check.begin());
  std::copy_n(in.begin() + 24, 4, r.new_check.begin());
  r.drive = get16(in, 28);
  r.cylinder = get16(in, 30);
  r.head = get16(in, 32);
  r.geometry.last_cylinder = get16(in, 34);
  r.geometry.heads = get16(in, 36);
  r.geometry.sectors_per_track = get16(in, 38);
  r.geometry.bytes_per_sector = get16(in, 40);
  std::copy_n(in.begin() + 42, 4, r.geometry.volume_serial.begin());
  // Tests the half-open range from `from` up to but not including `to`.
  auto zero = [&](size_t from, size_t to) {
    return std::all_of(in.begin() + static_cast<long>(from), in.begin() + static_cast<long>(to),
                       [](uint8_t b) { return b == 0; });
  };
  // Each form lacks some of these fields. Clearing them keeps values from an earlier decode into
  // the same record from showing through.
  r.image.fill(0);
  r.pass_id = {};
  r.final_oem = {};
  r.tracks_done = 0;
  if (r.version >= 2) {
    if (!zero(46, 48) || !zero(68, 304)) return false;
    std::copy_n(in.begin() + 48, r.pass_id.size(), r.pass_id.begin());
    std::copy_n(in.begin() + 56, r.final_oem.size(), r.final_oem.begin());
    r.tracks_done = get32(in, 64);
  } else {
    size_t name_length = get16(in, 46);
    // A name of at most 255 bytes leaves at least one zero at the end of the image array.
    if (name_length >= journal_image_name_size) return false;
    std::copy_n(in.begin() + 48, name_length, r.image.begin());
    // Only the form that was written: the name without zeros, zero padding.
    if (std::find(r.image.begin(), r.image.begin() + static_cast<long>(name_length), 0) !=
            r.image.begin() + static_cast<long>(name_length) ||
        !zero(48 + name_length, 304))
      return false;
  }
  r.total_tracks = get32(in, 304);
  r.position = get32(in, 308);
  r.zone_end = get32(in, 312);
  r.left_count = get32(in, 316);
  // That form stores no count of its own; taking the position lets it pass the range checks below.
  if (r.version == 1) r.tracks_done = r.position;
  // These counts come from input not yet authenticated and control the loops below, so they are
  // bounded before use. The position is compared with zone_end ahead of zone_sectors, which would
  // otherwise wrap.
  if (r.geometry.sectors_per_track == 0 || r.geometry.sectors_per_track > 63 ||
      r.position > r.zone_end || r.zone_end > r.total_tracks || r.left_count > max_left_sectors ||
      zone_sectors(r) > max_zone_sectors || r.tracks_done < r.position ||
      r.tracks_done > r.total_tracks)
    return false;
  size_t length = header_size + (before_sectors(r) + zone_sectors(r)) * sector_digest_size +
                  size_t{r.left_count} * left_entry_size + mac_size;
  // The length must match exactly: extra bytes at the end are refused just as missing ones are.
  if (in.size() != length) return false;
  size_t at = header_size;
  r.before.fill(SectorDigest{});
  for (size_t i = 0; i < before_sectors(r); ++i, at += sector_digest_size)
    std::copy_n(in.begin() + static_cast<long>(at), sector_digest_size, r.before[i].begin());
  // Only the zone's own slots are written. Entries of digests and left beyond the current counts
  // may be stale from an earlier decode, so readers must go by the counts.
  for (size_t i = 0; i < zone_sectors(r); ++i, at += sector_digest_size)
    std::copy_n(in.begin() + static_cast<long>(at), sector_digest_size, r.digests[i].begin());
  for (size_t i = 0; i < r.left_count; ++i, at += left_entry_size) {
    LeftSector& left = r.left[i];
    left.track = get32(in, at);
    left.sector = in[at + 4];
    uint8_t why = in[at + 5];
    // Sectors count from 1, tracks from 0 at the start of the pass, hence the different bounds.
    if (why < 1 || why > 5 || in[at + 6] != 0 || in[at + 7] != 0 ||
        left.track >= r.total_tracks || left.sector < 1 ||
        left.sector > r.geometry.sectors_per_track)
      return false;
    left.why = static_cast<LeftWhy>(why);
    std::copy_n(in.begin() + static_cast<long>(at + 8), sector_digest_size, left.digest.begin());
  }
  return true;
}

size_t journal_spread(std::span<uint8_t> slot, size_t length, uint64_t sequence) {
  // A journal of 1288 bytes makes a stream of 1292 with its length, which needs three payloads of
  // 504 and so 1536 bytes. The slot must have at least that room.
  size_t bytes = journal_slot_bytes(length);
  store_le32(slot.data(), static_cast<uint32_t>(length));
  size_t stream = journal_slot_journal + length;
  // From the last block down: each block's place lies at or after its
  // bytes in the stream, so nothing is overwritten before it is moved.
  for (size_t block = bytes / journal_block_size; block-- > 0;) {
    size_t from = block * journal_block_payload;
    // Only the last block can be short: in that example it starts at 1008 and carries 284 bytes,
    // and the remaining 220 are zeroed.
    size_t count = std::min(journal_block_payload, stream - from);
    uint8_t* at = slot.data() + block * journal_block_size;
    // Source and target overlap, in block 0 by all but 8 bytes, so memcpy would not do.
    std::memmove(at + 8, slot.data() + from, count);
    std::fill(at + 8 + count, at + journal_block_size, uint8_t{0});
    store_le64(at, sequence);
  }
  return bytes;
}

bool journal_slot_head(std::span<const uint8_t> first_block, uint64_t& sequence, size_t& length) {
  // Needs the 8-byte sequence number and the 4-byte length; with fewer bytes the outputs stay
  // unset.
  if (first_block.size() < 12) return false;
  sequence = load_le64(first_block.data());
  length = load_le32(first_block.data() + 8);
  // Sequence 0 is refused, so a zero-filled block does not pass for a slot. The limit on the
  // length bounds what a caller reads or allocates from it.
  return sequence != 0 && length <= journal_max_bytes;
}

bool journal_gather(std::span<uint8_t> slot, uint64_t sequence, size_t length) {
  size_t bytes = journal_slot_bytes(length);
  if (slot.size() < bytes) return false;
  size_t stream = journal_slot_journal + length;
  // Runs upwards, the reverse of journal_spread. Block b is moved to end at or before (b + 1) *
  // 504, which is below the next block's start, so the next sequence number is still intact when
  // it is compared.
  for (size_t block = 0; block * journal_block_size < bytes; ++block) {
    const uint8_t* at = slot.data() + block * journal_block_size;
    // A mismatch may come after earlier blocks were moved, so the slot's content is then spoiled
    // and must be read again before another try.
    if (load_le64(at) != sequence) return false;
    size_t to = block * journal_block_payload;
    std::memmove(slot.data() + to, at + 8, std::min(journal_block_payload, stream - to));
  }
  // Drops the length from the front; the journal then starts at slot[0].
  std::memmove(slot.data(), slot.data() + journal_slot_journal, length);
  return true;
}

bool journal_authentic(std::span<const uint8_t> bytes, const JournalKeys& keys) {
  if (bytes.size() < header_size + mac_size) return false;
  // The last 32 bytes are taken as the authentication, so the span must end exactly where the
  // journal does, without block padding. The label must be the one journal_encode uses.
  size_t at = bytes.size() - mac_size;
  std::array<uint8_t, mac_size> expected{};
  blake2b(expected, keys.mac, "journal", {bytes.first(at)});
  // Compares in constant time, so the duration does not show how many bytes agree.
  return sodium_memcmp(expected.data(), bytes.data() + at, mac_size) == 0;
}

void convert_sector(const ConversionKeys& c, std::span<uint8_t> data, uint16_t cylinder,
                    uint16_t head, uint16_t sector) {
  // A passphrase change takes both steps: off with the old key, then on with the new. The schedule
  // of each step taken must not be null.
  if (c.operation != JournalOperation::encryption)
    decrypt_sector(data, cylinder, head, sector, c.volume_serial, *c.old_schedule);
  if (c.operation != JournalOperation::decryption)
    encrypt_sector(data, cylinder, head, sector, c.volume_serial, *c.new_schedule);
}

void unconvert_sector(const ConversionKeys& c, std::span<uint8_t> data, uint16_t cylinder,
                      uint16_t head, uint16_t sector) {
  // Undoes the steps of convert_sector in reverse order; for a change the new key has to come off
  // before the old one goes back on.
  if (c.operation != JournalOperation::decryption)
    decrypt_sector(data, cylinder, head, sector, c.volume_serial, *c.new_schedule);
  if (c.operation != JournalOperation::encryption)
    encrypt_sector(data, cylinder, head, sector, c.volume_serial, *c.old_schedule);
}

SectorState classify_sector(const JournalKeys& keys, const ConversionKeys& conversion,
                            const SectorDigest& was, uint32_t track, uint16_t cylinder,
                            uint16_t head, uint16_t sector, std::span<const uint8_t> data) {
  // The cheap case first: no cipher work is needed if the sector still has its old digest. The
  // keys must be of the kind the digest was made with.
  if (sector_digest(keys, track, sector, data) == was) return SectorState::as_it_was;
  // Works on a copy so the caller's data stays as read. The copy may hold plaintext once an
  // encryption is undone, so it is wiped below.
  std::array<uint8_t, 512> copy{};
  size_t n = std::min(data.size(), copy.size());
  std::copy_n(data.begin(), n, copy.begin());
  unconvert_sector(conversion, std::span<uint8_t>(copy.data(), n), cylinder, head, sector);
  // The digest is bound to the track counted from the pass's start, while the cipher takes
  // cylinder and head; both must name the same place.
  bool converted = sector_digest(keys, track, sector, std::span<const uint8_t>(copy.data(), n)) == was;
  secure_wipe(copy);
  return converted ? SectorState::converted : SectorState::torn;
}

bool journal_track_before_converted(const JournalRecord& r, const JournalKeys& keys,
                                    const ConversionKeys& conversion, const DiskAddress& first,
                                    PassSectorReader reader) {
  if (r.position == 0) return true;
  const uint32_t track = r.position - 1;
  // Turns the pass's track into a disk address. Starting at cylinder 0, head 1 with 2 heads,
  // position 6 gives track 5, linear 6, and so cylinder 3, head 0.
  const uint32_t linear = first.head + track;
  const auto cylinder = static_cast<uint16_t>(first.cylinder + linear / r.geometry.heads);
  const auto head = static_cast<uint16_t>(linear % r.geometry.heads);
  std::array<uint8_t, 512> sector{};
  bool converted = true;
  for (uint16_t s = 1; converted && s <= r.geometry.sectors_per_track; ++s) {
    const SectorDigest& was = r.before[s - 1u];
    // An all-zero digest marks a slot without one. The read stands last so that sectors skipped
    // for other reasons are not read at all.
    if (was == SectorDigest{} ||
        std::any_of(r.left.begin(), r.left.begin() + r.left_count,
                    [&](const LeftSector& l) { return l.track == track && l.sector == s; }) ||
        !reader.read(reader.context, track, s, sector))
      continue;
    // A torn sector counts against the disk just as an unchanged one does, and the first such
    // sector ends the loop.
    converted = classify_sector(keys, conversion, was, track, cylinder, head, s, sector) ==
                SectorState::converted;
  }
  secure_wipe(sector);
  return converted;
}
