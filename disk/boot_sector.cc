/*
 * Decodes and edits one 512-byte boot sector that the caller holds in memory; nothing here reads
 * or writes a disk. The queries compare or load bytes at fixed offsets and keep no state. Both
 * marking functions go through put_marker, which also clears a V1.0 marker, so a sector never
 * leaves them with markers in two layouts. Edits land directly in the caller's span, and writing
 * it back is the caller's step.
 */
#include "disk/boot_sector.h"

#include <algorithm>

#include "base/byte_order.h"

namespace {

constexpr size_t bytes_per_sector_at = 11;
constexpr size_t total_sectors_16_at = 19;
constexpr size_t sectors_per_track_at = 24;
constexpr size_t heads_at = 26;
constexpr size_t total_sectors_32_at = 32;
constexpr size_t volume_serial_at = 39;
// The check value follows the four marker bytes: 3 + 4 = 7 for V1.0, 502 + 4 = 506 for the current
// layout.
constexpr size_t check_v10_at = marker_offset_v10 + encryption_marker.size();
constexpr size_t check_at = marker_offset + encryption_marker.size();

bool marker_at(BootSectorView boot, size_t offset) {
  return std::equal(encryption_marker.begin(), encryption_marker.end(), boot.begin() + offset);
}

void fill_unmarked(BootSectorEdit boot, size_t offset) {
  std::copy(unmarked_filler.begin(), unmarked_filler.end(), boot.begin() + offset);
}

void put_marker(BootSectorEdit boot, const std::array<uint8_t, 4>& marker,
                const CheckValue& check) {
  std::copy(marker.begin(), marker.end(), boot.begin() + marker_offset);
  std::copy(check.begin(), check.end(), boot.begin() + check_at);
  // The filler covers bytes 3 to 10, so the old check value goes too; left at 7, it would still
  // satisfy check_matches_disk.
  if (marker_at(boot, marker_offset_v10)) fill_unmarked(boot, marker_offset_v10);
}

}  // namespace

bool has_boot_signature(BootSectorView boot) { return boot[510] == 0x55 && boot[511] == 0xAA; }

uint32_t total_sectors(BootSectorView boot) {
  uint32_t total = load_le32(&boot[total_sectors_32_at]);
  return total != 0 ? total : load_le16(&boot[total_sectors_16_at]);
}

DiskGeometry get_geometry(BootSectorView boot) {
  DiskGeometry g;
  g.bytes_per_sector = load_le16(&boot[bytes_per_sector_at]);
  g.sectors_per_track = load_le16(&boot[sectors_per_track_at]);
  g.heads = load_le16(&boot[heads_at]);
  std::copy_n(boot.begin() + volume_serial_at, g.volume_serial.size(), g.volume_serial.begin());

  // Without heads or sectors there are no cylinders to count; the flow
  // refuses such a disk, and 0 keeps the division defined.
  if (g.sectors_per_track == 0 || g.heads == 0) return g;
  uint32_t total = total_sectors(boot);
  // 2880 sectors at 18 per track and 2 heads give 80, an exact multiple, so the last cylinder is
  // 79. 10081 at 63 and 16 give 10 with one sector over, and that begun cylinder 10 is the last.
  uint32_t cylinders = total / g.sectors_per_track / g.heads;
  // The disk's own rule takes the cylinder size in 16 bits; a size that
  // wraps to 0 divides nothing and is no multiple.
  // (Widened first: the product of two 16-bit fields overflows an int.)
  auto cylinder_size = static_cast<uint16_t>(uint32_t{g.sectors_per_track} * g.heads);
  if (cylinder_size != 0 && total % cylinder_size == 0) --cylinders;
  g.last_cylinder = static_cast<uint16_t>(cylinders);
  return g;
}

bool boot_sector_marked(BootSectorView boot) {
  return marker_at(boot, marker_offset_v10) || marker_at(boot, marker_offset);
}

bool check_matches_disk(BootSectorView boot, const CheckValue& check) {
  return std::equal(check.begin(), check.end(), boot.begin() + check_v10_at) ||
         std::equal(check.begin(), check.end(), boot.begin() + check_at);
}

bool boot_sector_in_progress(BootSectorView boot) {
  return std::equal(in_progress_marker.begin(), in_progress_marker.end(),
                    boot.begin() + marker_offset);
}

void mark_boot_sector(BootSectorEdit boot, const CheckValue& check) {
  put_marker(boot, encryption_marker, check);
}

void mark_in_progress(BootSectorEdit boot, const CheckValue& check) {
  put_marker(boot, in_progress_marker, check);
}

void unmark_boot_sector(BootSectorEdit boot) {
  // Without a V1.0 marker these bytes are the OEM name and must stay.
  if (marker_at(boot, marker_offset_v10)) fill_unmarked(boot, marker_offset_v10);
  fill_unmarked(boot, marker_offset);
}

void mark_pass_id(BootSectorEdit boot, const PassId& id) {
  // The bytes replaced here are not saved; a caller that needs them later must copy them first.
  std::copy(id.begin(), id.end(), boot.begin() + pass_id_offset);
}

// Returns whatever stands there, which is the OEM name on an ordinary sector, so ask
// boot_sector_in_progress first.
PassId boot_sector_pass_id(BootSectorView boot) {
  PassId id{};
  std::copy_n(boot.begin() + pass_id_offset, id.size(), id.begin());
  return id;
}
