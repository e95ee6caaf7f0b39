/*
 * Turns a description of a disk into an image file and checks what mkfs.fat made of it. For hard
 * disks, a planning step fixes every address before the file is touched; the partition tables are
 * then written from that plan, and the FAT partitions are formatted inside them. The writer
 * depends on the plan's order, in which an extended partition is followed directly by its logical
 * drives. Sector access goes through one cylinder/head/sector conversion, so the geometry passed
 * in must be the one the image was laid out with. Floppies skip the planning and are formatted
 * whole.
 */
#include "disk_images.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

constexpr size_t sector_bytes = 512;
constexpr uint16_t max_chs_cylinder = 1023;

uint16_t le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
// Each byte is widened before its shift, because a byte of 0x80 or more shifted by 24 would not
// fit a signed int.
uint32_t le32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
void put_le32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Keeps spaces and shell characters in a path from being split or expanded. The path itself must
// hold no single quote.
std::string quoted(const std::string& path) { return "'" + path + "'"; }

std::string describe(Chs chs) {
  return std::to_string(chs.cylinder) + "/" + std::to_string(chs.head) + "/" +
         std::to_string(chs.sector);
}

// Boot-sector fields that a format must have got right.
void check_bpb(const Bytes& boot, uint32_t total, uint16_t heads, uint16_t sectors,
               const std::string& what) {
  // FAT keeps the sector total in 32 bits at offset 32 or in 16 bits at offset 19. A zero in the
  // wide field means that the narrow one counts, as for the 2880 sectors of a 1440 KiB floppy.
  uint32_t bpb_total = le32(boot, 32) != 0 ? le32(boot, 32) : le16(boot, 19);
  if (boot[510] != 0x55 || boot[511] != 0xAA || le16(boot, 11) != sector_bytes ||
      bpb_total != total || le16(boot, 24) != sectors || le16(boot, 26) != heads)
    throw std::runtime_error(what + ": mkfs.fat wrote total " + std::to_string(bpb_total) +
                             ", " + std::to_string(le16(boot, 26)) + " heads, " +
                             std::to_string(le16(boot, 24)) + " sectors; wanted " +
                             std::to_string(total) + ", " + std::to_string(heads) + ", " +
                             std::to_string(sectors));
}

}  // namespace

// Sectors count from 1, cylinders and heads from 0. With 16 heads and 63 sectors, 1/1/1 gives (1 *
// 16 + 1) * 63 + 1 - 1 = 1071. Sector 0 is no valid input: 0/0/0 would wrap to the largest 32-bit
// value.
uint32_t chs_to_lba(Chs chs, ImageGeometry geometry) {
  return (uint32_t{chs.cylinder} * geometry.heads + chs.head) * geometry.sectors + chs.sector - 1;
}

// The inverse of chs_to_lba: 1071 with 16 heads and 63 sectors is track 17, remainder 0, hence
// 1/1/1. Neither geometry field may be 0.
Chs lba_to_chs(uint32_t lba, ImageGeometry geometry) {
  uint32_t track = lba / geometry.sectors;
  return {static_cast<uint16_t>(track / geometry.heads),
          static_cast<uint16_t>(track % geometry.heads),
          static_cast<uint16_t>(lba % geometry.sectors + 1)};
}

Bytes read_sector(const std::string& path, Chs chs, ImageGeometry geometry) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(chs_to_lba(chs, geometry)) * sector_bytes);
  Bytes sector(sector_bytes);
  in.read(reinterpret_cast<char*>(sector.data()), sector_bytes);
  // One test covers a file that did not open, a failed seek and a short read, since each leaves
  // the stream in a failed state.
  if (!in) throw std::runtime_error("cannot read sector " + describe(chs) + " of " + path);
  return sector;
}

void write_sector(const std::string& path, Chs chs, ImageGeometry geometry, const Bytes& sector) {
  if (sector.size() != sector_bytes) throw std::invalid_argument("a sector is 512 bytes");
  auto offset = static_cast<uintmax_t>(chs_to_lba(chs, geometry)) * sector_bytes;
  // Writing past the end would silently lengthen the image, so the sector must already lie inside
  // it. The offset is 64 bits wide, which keeps sectors beyond 4 GiB from wrapping.
  if (offset + sector_bytes > std::filesystem::file_size(path))
    throw std::runtime_error("sector " + describe(chs) + " lies beyond the end of " + path);
  // Opening for input as well as output keeps the existing contents; output alone would truncate
  // the image.
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(reinterpret_cast<const char*>(sector.data()), sector_bytes);
  if (!out) throw std::runtime_error("cannot write sector " + describe(chs) + " of " + path);
}

void put_table_entry(Bytes& sector, int index, const TableEntry& entry) {
  if (sector.size() != sector_bytes || index < 0 || index > 3)
    throw std::invalid_argument("put_table_entry: bad sector or index");
  // A cylinder has 10 bits: the low 8 fill the third byte, the top 2 share the second byte with
  // the 6-bit sector. Cylinder 700 (0x2BC), sector 63 becomes 0xBF 0xBC.
  auto put_chs = [](uint8_t* p, Chs chs) {
    uint16_t cylinder = std::min(chs.cylinder, max_chs_cylinder);
    p[0] = static_cast<uint8_t>(chs.head);
    p[1] = static_cast<uint8_t>((chs.sector & 0x3F) | (cylinder >> 2 & 0xC0));
    p[2] = static_cast<uint8_t>(cylinder);
  };
  size_t at = table_entries_at + 16 * static_cast<size_t>(index);
  sector[at] = entry.boot_flag;
  put_chs(&sector[at + 1], entry.start);
  sector[at + 4] = entry.type;
  put_chs(&sector[at + 5], entry.end);
  put_le32(sector, at + 8, entry.lba);
  put_le32(sector, at + 12, entry.sectors);
  sector[510] = 0x55;
  sector[511] = 0xAA;
}

// Undoes the packing of put_table_entry: 0xBF 0xBC gives (0x80 << 2) | 0xBC = 700, sector 63. A
// cylinder that was cut to 1023 stays 1023 here, so for large disks only the lba field tells the
// true place.
TableEntry get_table_entry(const Bytes& sector, int index) {
  auto get_chs = [](const uint8_t* p) {
    return Chs{static_cast<uint16_t>((p[1] & 0xC0) << 2 | p[2]), p[0],
               static_cast<uint16_t>(p[1] & 0x3F)};
  };
  size_t at = table_entries_at + 16 * static_cast<size_t>(index);
  TableEntry entry;
  entry.boot_flag = sector.at(at);
  entry.start = get_chs(&sector.at(at + 1));
  entry.type = sector.at(at + 4);
  entry.end = get_chs(&sector.at(at + 5));
  entry.lba = le32(sector, at + 8);
  entry.sectors = le32(sector, at + 12);
  return entry;
}

// An extended partition shares its entry number with its logical drives; the negative `logical`
// picks the partition itself. The reference points into `partitions` and lasts only as long as
// that vector is unchanged.
const PartitionPlace& HardDiskLayout::primary(int entry) const {
  for (const PartitionPlace& p : partitions)
    if (p.entry == entry && p.logical < 0) return p;
  throw std::out_of_range("no partition in master entry " + std::to_string(entry));
}

const PartitionPlace& HardDiskLayout::logical(int entry, int index) const {
  for (const PartitionPlace& p : partitions)
    if (p.entry == entry && p.logical == index) return p;
  throw std::out_of_range("no logical drive " + std::to_string(index) + " in entry " +
                          std::to_string(entry));
}

// Widening the first factor makes the whole product 64 bits, so disks above 4 GiB get their full
// size.
uint64_t HardDiskLayout::image_bytes() const {
  return uint64_t{cylinders} * geometry.heads * geometry.sectors * sector_bytes;
}

HardDiskLayout plan_hard_disk(const HardDiskSpec& spec) {
  if (spec.partitions.size() > 4) throw std::invalid_argument("a master table has 4 entries");
  // Two heads are the least because partitions start at head 1; 256 heads and 63 sectors are the
  // most that the 8-bit head and 6-bit sector fields can hold.
  if (spec.heads < 2 || spec.heads > 256 || spec.sectors < 1 || spec.sectors > 63)
    throw std::invalid_argument("DOS layout needs 2 to 256 heads and 1 to 63 sectors");
  HardDiskLayout layout;
  layout.geometry = {spec.heads, spec.sectors};
  const uint32_t track = spec.sectors;
  const uint32_t cylinder = uint32_t{spec.heads} * spec.sectors;
  const uint16_t last_head = static_cast<uint16_t>(spec.heads - 1);

  struct Span {
    uint32_t first, end;  // cylinders [first, end)
  };
  std::vector<Span> used;
  // Where a partition without a cylinder of its own starts. It follows the previous entry in table
  // order, even if an earlier entry lies higher on the disk.
  uint32_t next = 0;
  for (int i = 0; i < static_cast<int>(spec.partitions.size()); ++i) {
    const Partition& p = spec.partitions[i];
    // The slot stays unused but keeps its number, so later partitions retain their index in the
    // master table.
    if (p.type == 0 && p.logical.empty()) continue;  // an empty entry
    bool extended = !p.logical.empty();
    uint32_t size = p.cylinders;
    if (extended && size == 0)
      for (const LogicalDrive& d : p.logical) size += d.cylinders;
    uint32_t first = p.first_cylinder >= 0 ? static_cast<uint32_t>(p.first_cylinder) : next;
    // An extended table at cylinder 0, head 0 would be the master table.
    if (extended && first == 0) {
      // Only an explicit request for cylinder 0 is an error; an automatic placement moves up to
      // cylinder 1.
      if (p.first_cylinder >= 0) throw std::invalid_argument("an extended partition at cylinder 0");
      first = 1;
    }
    if (size == 0) throw std::invalid_argument("a partition of 0 cylinders");
    Span span = {first, first + size};
    // The ends are exclusive, so neighbours may touch: [0, 3) and [3, 8) pass, while [0, 3) and
    // [2, 4) are refused.
    for (const Span& u : used)
      if (span.first < u.end && u.first < span.end)
        throw std::invalid_argument("partitions overlap in entry " + std::to_string(i));
    used.push_back(span);
    next = span.end;

    PartitionPlace place;
    place.type = p.type;
    place.entry = i;
    place.table = {0, 0, 1};
    place.end = {static_cast<uint16_t>(span.end - 1), last_head, spec.sectors};
    if (extended) {
      // An extended partition covers whole cylinders from head 0, because its first sector is the
      // first logical drive's table.
      place.boot = {static_cast<uint16_t>(first), 0, 1};
      place.lba = first * cylinder;
      place.sectors = size * cylinder;
    } else {
      // The first track is left out of the partition. With 16 heads and 63 sectors, 3 cylinders at
      // cylinder 0 give first sector 63 and 3 * 1008 - 63 = 2961 sectors.
      place.boot = {static_cast<uint16_t>(first), 1, 1};
      place.lba = first * cylinder + track;
      place.sectors = size * cylinder - track;
      place.hidden = place.lba;
    }
    // Must come before the logical drives are added: write_hard_disk finds a chain by walking on
    // from its extended partition.
    layout.partitions.push_back(place);

    uint32_t c = first;
    for (int j = 0; j < static_cast<int>(p.logical.size()); ++j) {
      const LogicalDrive& d = p.logical[j];
      if (d.cylinders == 0) throw std::invalid_argument("a logical drive of 0 cylinders");
      // Drives are packed from the start of the extended partition. Cylinders may remain free at
      // its end, but no drive may cross it.
      if (c + d.cylinders > span.end)
        throw std::invalid_argument("logical drives overflow their extended partition");
      PartitionPlace drive;
      drive.type = d.type;
      drive.entry = i;
      drive.logical = j;
      drive.table = {static_cast<uint16_t>(c), 0, 1};
      drive.boot = {static_cast<uint16_t>(c), 1, 1};
      drive.end = {static_cast<uint16_t>(c + d.cylinders - 1), last_head, spec.sectors};
      drive.lba = c * cylinder + track;
      drive.sectors = d.cylinders * cylinder - track;
      drive.hidden = track;  // DOS counts a logical drive's hidden sectors from its table
      layout.partitions.push_back(drive);
      c += d.cylinders;
    }
  }

  // Even a disk without partitions needs one cylinder to hold the master table.
  uint32_t needed = 1;
  for (const Span& u : used) needed = std::max(needed, u.end);
  if (spec.cylinders != 0 && spec.cylinders < needed)
    throw std::invalid_argument("partitions leave the disk of " + std::to_string(spec.cylinders) +
                                " cylinders");
  layout.cylinders = spec.cylinders != 0 ? spec.cylinders : static_cast<uint16_t>(needed);
  return layout;
}

HardDiskLayout write_hard_disk(const std::string& path, const HardDiskSpec& spec) {
  // Planning comes first, so an invalid spec throws before an existing image is removed.
  HardDiskLayout layout = plan_hard_disk(spec);
  std::filesystem::remove(path);
  { std::ofstream create(path, std::ios::binary); }
  // Growing the new, empty file makes everything not written below read as zeros; nothing of a
  // replaced image survives.
  std::filesystem::resize_file(path, layout.image_bytes());

  Bytes master(sector_bytes, 0);
  const auto& places = layout.partitions;
  for (size_t k = 0; k < places.size(); ++k) {
    const PartitionPlace& p = places[k];
    if (p.logical >= 0) continue;
    put_table_entry(master, p.entry, {0, p.boot, p.type, p.end, p.lba, p.sectors});

    // The chain of the extended partition's tables, one per logical drive.
    for (size_t j = k + 1; j < places.size() && places[j].logical >= 0; ++j) {
      const PartitionPlace& d = places[j];
      uint32_t table_lba = chs_to_lba(d.table, layout.geometry);
      Bytes table(sector_bytes, 0);
      // Relative to the drive's own table, the first sector is always one track on: 63 with 63
      // sectors per track.
      put_table_entry(table, 0, {0, d.boot, d.type, d.end, d.lba - table_lba, d.sectors});
      // The last drive's table gets no link entry, which ends the chain.
      if (j + 1 < places.size() && places[j + 1].logical >= 0) {
        const PartitionPlace& n = places[j + 1];
        uint32_t next_lba = chs_to_lba(n.table, layout.geometry);
        // The link counts from the extended partition, not from this table. If that starts at
        // sector 3024 and the next table lies at 5040, the entry says 2016; its length runs from
        // the next table to the end of the next drive.
        put_table_entry(table, 1,
                        {0, n.table, 0x05, n.end, next_lba - p.lba, n.lba + n.sectors - next_lba});
      }
      write_sector(path, d.table, layout.geometry, table);
    }
  }
  // An empty master table still carries its signature.
  master[510] = 0x55;
  master[511] = 0xAA;
  write_sector(path, {0, 0, 1}, layout.geometry, master);
  return layout;
}

void format_partition(const std::string& path, const HardDiskLayout& layout,
                      const PartitionPlace& place, uint32_t volume_id) {
  char id[16];
  std::snprintf(id, sizeof id, "%08X", volume_id);
  // mkfs.fat counts in KiB and ends the file system on a track boundary, so
  // a count rounded up gives exactly the partition's odd number of sectors.
  uint32_t kib = (place.sectors + 1) / 2;
  // The offset is in sectors, the size in KiB: 2961 sectors are passed as 1481 KiB, or 2962
  // sectors, which mkfs.fat cuts to 47 tracks of 63, again 2961.
  std::string command = "mkfs.fat --offset=" + std::to_string(place.lba) + " -h " +
                        std::to_string(place.hidden) + " -g " +
                        std::to_string(layout.geometry.heads) + "/" +
                        std::to_string(layout.geometry.sectors) + " -i " + id + " " +
                        quoted(path) + " " + std::to_string(kib) + "";
  if (run_shell(command) != 0) throw std::runtime_error("mkfs.fat failed: " + command);
  // Read back through the CHS address although mkfs.fat was given the LBA, so a disagreement
  // between the two shows up here too.
  check_bpb(read_sector(path, place.boot, layout.geometry), place.sectors, layout.geometry.heads,
            layout.geometry.sectors, "partition at " + describe(place.boot));
}

HardDiskLayout make_hard_disk(const std::string& path, const HardDiskSpec& spec,
                              uint32_t volume_id) {
  HardDiskLayout layout = write_hard_disk(path, spec);
  // Advances only for formatted partitions, so an extended entry between two of them uses up no
  // volume id.
  uint32_t n = 0;
  for (const PartitionPlace& p : layout.partitions)
    if (p.type == 0x01 || p.type == 0x04 || p.type == 0x06)
      format_partition(path, layout, p, volume_id + n++);
  return layout;
}

const FloppyFormat& floppy_format(int kib) {
  for (const FloppyFormat& f : floppy_formats)
    if (f.kib == kib) return f;
  throw std::invalid_argument("no standard floppy of " + std::to_string(kib) + " KiB");
}

void make_standard_floppy(const std::string& path, int kib, uint32_t volume_id) {
  const FloppyFormat& f = floppy_format(kib);
  char id[16];
  std::snprintf(id, sizeof id, "%08X", volume_id);
  // The single-density sizes mkfs.fat does not know: their DOS media byte,
  // cluster size and root directory.
  std::string extra;
  if (kib == 160) extra = " -M 0xFE -s 1 -r 64";
  if (kib == 180) extra = " -M 0xFC -s 1 -r 64";
  if (kib == 320) extra = " -M 0xFF -s 2 -r 112";
  // mkfs.fat -C refuses to write over an existing file.
  std::filesystem::remove(path);
  std::string command = "mkfs.fat -C -g " + std::to_string(f.heads) + "/" +
                        std::to_string(f.sectors) + extra + " -i " + id + " " + quoted(path) +
                        " " + std::to_string(kib) + "";
  if (run_shell(command) != 0) throw std::runtime_error("mkfs.fat failed: " + command);
  check_bpb(read_sector(path, {0, 0, 1}, {f.heads, f.sectors}),
            static_cast<uint32_t>(kib) * 2, f.heads, f.sectors, path);
}

// Walks the tracks in file order, stepping over each record by its own length. 0 can stand for
// absent because a header and a track header precede any record.
size_t imd_record(const Bytes& imd, unsigned cylinder, unsigned head, unsigned id) {
  // The text header ends with 0x1A. Without one, `at` lands past the end and the loop does not
  // run.
  size_t at = std::find(imd.begin(), imd.end(), 0x1A) - imd.begin() + 1;
  while (at + 5 <= imd.size()) {
    const unsigned c = imd[at + 1], h = imd[at + 2] & 0x3F, flags = imd[at + 2], count = imd[at + 3];
    const size_t size = size_t{128} << imd[at + 4];
    const size_t ids = at + 5;
    // The sector ids are followed by a cylinder map if bit 7 of the head byte is set and a head
    // map if bit 6 is; each has one byte per sector. The records start after them.
    at = ids + count + (flags & 0x80 ? count : 0) + (flags & 0x40 ? count : 0);
    for (unsigned i = 0; i < count; ++i) {
      if (c == cylinder && h == head && imd[ids + i] == id) return at;
      const uint8_t type = imd[at];
      // Type 0 has no data, an odd type a full sector, and any other even type a single fill byte.
      // With 512-byte sectors, a record thus takes 1, 513 or 2 bytes.
      at += 1 + (type == 0 ? 0 : type % 2 == 1 ? size : 1);
    }
  }
  return 0;
}
