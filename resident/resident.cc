/*
 * Asks for the driver through int13 and takes it only when the answer, the reach of its block and
 * the tag all fit. The block is written only after the last of these checks, so a refused driver's
 * block stays as it was.
 */
#include "resident/resident.h"

#include "base/byte_order.h"
#include "disk_bios/bios_disk.h"
#include "platform/bios.h"
#include "platform/kestor.h"

ResidentBlock* check_resident(ResidentStatus& status) {
  DiskRegisters regs;
  regs.ah = 0x08;
  regs.al = 0;
  regs.dl = 0xF0;
  regs.dh = 0;
  int13(regs);
  if (regs.ax() == kestor_answer_old) {
    status.wrong_version = true;
    return nullptr;
  }
  if (regs.ax() != kestor_answer_current) {
    status.missing = true;
    return nullptr;
  }
  // The answer carries the block's address, the segment in CX and the offset in DX.
  std::span<uint8_t> memory = far_memory(regs.cx(), regs.dx(), sizeof(ResidentBlock));
  // A driver whose block cannot be reached is no more usable than one of
  // another version.
  if (memory.size() != sizeof(ResidentBlock)) {
    status.wrong_version = true;
    return nullptr;
  }
  auto* block = reinterpret_cast<ResidentBlock*>(memory.data());
  if (block->version != resident_version_tag) {
    status.wrong_version = true;
    return nullptr;
  }
  set_bypass_vector(&block->bios_entry[0]);
  store_le16(block->marker_offset_v10, marker_offset_v10);
  store_le16(block->marker_offset, marker_offset);
  return block;
}

bool resident_key_absent(const CheckValue& check) {
  // One byte other than FF is enough to count as a key.
  for (uint8_t b : check)
    if (b != 0xFF) return false;
  return true;
}
