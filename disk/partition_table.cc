/*
 * Decodes a raw 16-byte table entry, unpacking its two CHS triples and loading its LBA start and
 * size as little-endian 32-bit values.
 */
#include "disk/partition_table.h"

#include "base/byte_order.h"

namespace {

// The sector byte carries cylinder bits 8 and 9 in its bits 6 and 7.
uint16_t chs_cylinder(uint8_t sector_byte, uint8_t cylinder_byte) {
  // Bytes 0xC1 and 0xFF give 0x300 | 0xFF = 1023, the highest cylinder.
  return static_cast<uint16_t>((sector_byte & 0xC0) << 2 | cylinder_byte);
}

ChsAddress chs_at(const uint8_t* chs) {
  return {chs_cylinder(chs[1], chs[2]), chs[0], static_cast<uint16_t>(chs[1] & 0x3F)};
}

}  // namespace

TableEntryFields decode_table_entry(std::span<const uint8_t, 16> entry) {
  TableEntryFields f;
  f.start = chs_at(&entry[1]);
  f.type = entry[4];
  f.end = chs_at(&entry[5]);
  f.lba = load_le32(&entry[8]);
  f.sectors = load_le32(&entry[12]);
  return f;
}
