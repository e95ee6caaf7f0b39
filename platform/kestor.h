// The emulated resident driver KESTOR: it sits on interrupt 13h, answers the
// install check, and holds its data block in a memory file so that what a
// program writes there is in the file at once.
//
// The install check: AH = 08h, DL = F0h. The driver answers AX =
// kestor_answer_current with its block at CX (segment) : DX (offset), or,
// when it is made to speak the older interface, AX = kestor_answer_old.
// Without the driver the BIOS answers the request as an ordinary drive
// parameter request for a drive that does not exist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/bios.h"

inline constexpr uint16_t kestor_answer_current = 0x4B13;
inline constexpr uint16_t kestor_answer_old = 0x4B12;
inline constexpr uint16_t kestor_block_segment = 0x9F00;
inline constexpr uint16_t kestor_block_offset = 0x0010;
// Bytes of the driver's data block that the program uses.
inline constexpr size_t kestor_block_size = 356;

enum class KestorInterface : uint8_t { current, old };

// Installs the driver with its memory in the file at `path`. A file that
// does not exist is created (mode 0600) as a freshly loaded driver: version
// tag "130D", bios_entry pointing at the BIOS service, no keys (check values
// FF FF FF FF), an empty protection table. A file that others can read, a
// file shorter than the block, or one that another run holds, is refused
// with `error` set.
bool install_kestor(const std::string& path, KestorInterface interface_kind, std::string& error);
// Removes the driver (tests).
void uninstall_kestor();
bool kestor_installed();
// Makes the driver's memory file durable (msync). False, with a host error
// noted, when that failed.
[[nodiscard]] bool sync_kestor();

// The driver's own part of interrupt 13h (hooked there while the driver is
// installed): answers the install check and returns true; any
// other request it leaves alone for the BIOS service and returns false.
bool kestor_answer(DiskRegisters& regs);
