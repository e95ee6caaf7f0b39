// The boot-sector checks and the range they give. The input is a boot
// sector (512 bytes), then the address of its track (cylinder word, head
// byte), the drive's parameters (cylinder word, heads byte, sectors byte)
// and, when its flag byte is odd, the partition's end (cylinder word, head
// byte, sector byte).
#include <algorithm>
#include <array>

#include "base/byte_order.h"
#include "disk/range_check.h"
#include "fuzz_support.h"

namespace {

constexpr size_t trailer_size = 12;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < boot_sector_size + trailer_size) return 0;
  std::array<uint8_t, boot_sector_size> sector;
  std::copy_n(data, sector.size(), sector.begin());
  const uint8_t* t = data + boot_sector_size;
  BootSectorView boot(sector);

  const DiskAddress address = {0x80, static_cast<uint16_t>(load_le16(t) % 1024), t[2]};
  DriveParameters drive = {static_cast<uint16_t>(std::clamp<unsigned>(load_le16(t + 3), 1, 1024)),
                           static_cast<uint16_t>(std::max<unsigned>(t[5], 1)),
                           static_cast<uint16_t>(t[6] % 63 + 1)};
  const bool has_partition_end = t[7] & 1;
  const PartitionEnd partition_end = {load_le16(t + 8), t[10],
                                      static_cast<uint16_t>(t[11] & 0x3F)};
  const DiskGeometry g = get_geometry(boot);

  char reason[300];
  if (!range_problem(boot, address, has_partition_end ? &partition_end : nullptr, drive, reason)) {
    // A range that passes stays in reach of the BIOS, on the drive, inside
    // the partition, and covers the whole file system.
    uint32_t last_cylinder = uint32_t{address.cylinder} + g.last_cylinder;
    FUZZ_CHECK(g.heads > 0 && g.sectors_per_track > 0);
    FUZZ_CHECK(last_cylinder <= 1023 && last_cylinder < drive.cylinders);
    uint64_t per_cylinder = uint64_t{g.heads} * g.sectors_per_track;
    uint64_t boot_at = (uint64_t{address.cylinder} * g.heads + address.head) *
                       g.sectors_per_track;
    FUZZ_CHECK(boot_at + total_sectors(boot) - 1 < (uint64_t{last_cylinder} + 1) * per_cylinder);
    if (has_partition_end) {
      const PartitionEnd& e = partition_end;
      FUZZ_CHECK(last_cylinder < e.cylinder ||
                 (last_cylinder == e.cylinder &&
                  (g.heads - 1u < e.head ||
                   (g.heads - 1u == e.head && g.sectors_per_track <= e.sector))));
    }
  }

  // The clip never lengthens a range, and leaves none past the drive.
  DiskGeometry clipped = g;
  char note[100];
  const bool cut = clip_to_drive(address, drive, clipped, note);
  FUZZ_CHECK(cut ? clipped.last_cylinder < g.last_cylinder
                 : clipped.last_cylinder == g.last_cylinder);
  if (address.cylinder < std::min<unsigned>(drive.cylinders, 1024))
    FUZZ_CHECK(uint32_t{address.cylinder} + clipped.last_cylinder <
               std::min<unsigned>(drive.cylinders, 1024));

  // The marker edits touch only their own bytes and say what they did.
  std::array<uint8_t, boot_sector_size> edited = sector;
  const CheckValue check = {t[0], t[1], t[2], t[3]};
  mark_boot_sector(edited, check);
  FUZZ_CHECK(boot_sector_marked(edited) && check_matches_disk(edited, check));
  for (size_t i = 0; i < edited.size(); ++i)
    if ((i < 3 || i > 10) && (i < 502 || i > 509)) FUZZ_CHECK(edited[i] == sector[i]);
  unmark_boot_sector(edited);
  FUZZ_CHECK(!boot_sector_marked(edited) && !boot_sector_in_progress(edited));
  return 0;
}
