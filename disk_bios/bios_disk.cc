/*
 * Packs sector reads, writes and parameter queries into BIOS registers and sends them through one
 * switch, either interrupt 13h or a stored far address. The route is shared state of the whole
 * program: set_bypass_vector changes it for every later request, including those made through the
 * sector source.
 */
#include "disk_bios/bios_disk.h"

#include <array>

#include "base/byte_order.h"
#include "platform/bios.h"

namespace {

// The direct route: the far address the resident driver recorded.
uint8_t bypass_active = 0;
std::array<uint8_t, 4> bypass_vector{};

void issue(DiskRegisters& regs) {
  if (bypass_active == 0) {
    int13(regs);
  } else {
    // Bytes 2 and 3 hold the segment, bytes 0 and 1 the offset.
    far_call_int13(load_le16(&bypass_vector[2]), load_le16(&bypass_vector[0]), regs);
  }
}

uint16_t read_through_bios(void*, uint16_t drive, uint16_t head, uint16_t cylinder,
                           uint16_t sector, uint16_t count, std::span<uint8_t> buffer) {
  return bios_disk(bios_read, drive, head, cylinder, sector, count, buffer);
}

}  // namespace

SectorSource bios_sector_source() { return SectorSource{read_through_bios, nullptr}; }

uint16_t bios_disk(uint16_t command, uint16_t drive, uint16_t head, uint16_t cylinder,
                   uint16_t sector, uint16_t count, std::span<uint8_t> buffer) {
  // Values the register form cannot carry would reach another drive, head
  // or track: refuse them instead.
  if ((command != bios_read && command != bios_write) || drive > 0xFF || head > 0xFF ||
      cylinder > 1023 || sector < 1 || sector > 63 || count > 0xFF)
    return bios_status_bad_command;
  DiskRegisters regs;
  regs.ah = static_cast<uint8_t>(command);
  regs.al = static_cast<uint8_t>(count);
  regs.es_bx = buffer;
  regs.ch = static_cast<uint8_t>(cylinder & 0xFF);
  // The cylinder's upper two bits go above the six sector bits. Cylinder 300, sector 5: ch is
  // 0x2C, cl is 0x40 | 5 = 0x45.
  regs.cl = static_cast<uint8_t>((cylinder >> 8 & 0x03) << 6 | sector);
  regs.dh = static_cast<uint8_t>(head);
  regs.dl = static_cast<uint8_t>(drive);
  issue(regs);
  // The status byte alone tells success from failure, whatever the carry.
  return regs.ah;
}

void set_bypass_vector(const uint8_t* entry) {
  // Copies four bytes, so `entry` need not outlive the call.
  for (size_t i = 0; i < bypass_vector.size(); ++i) bypass_vector[i] = entry[i];
  bypass_active = 1;
}

uint16_t get_drive_parameters(uint16_t drive, DriveParameters& parameters) {
  if (drive > 0xFF) return bios_status_bad_command;
  DiskRegisters regs;
  regs.ah = 0x08;
  regs.dl = static_cast<uint8_t>(drive);
  issue(regs);
  if (regs.ah != 0) return regs.ah;
  // The service gives the highest cylinder and head, counted from 0, so 1 is added; sectors count
  // from 1 and need none. On failure `parameters` stays unchanged.
  parameters.cylinders = static_cast<uint16_t>(((regs.cl & 0xC0u) << 2 | regs.ch) + 1u);
  parameters.heads = static_cast<uint16_t>(regs.dh + 1u);
  parameters.sectors_per_track = static_cast<uint16_t>(regs.cl & 0x3Fu);
  return 0;
}

void reset_bios_route() {
  bypass_active = 0;
  bypass_vector = {};
}
