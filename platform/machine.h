// The command line of the emulated PC, in QEMU's words:
//   -fda FILE, -fdb FILE       floppy drives A and B (BIOS 00h, 01h)
//   -hda FILE, -hdb FILE       hard disks (BIOS 80h, 81h)
//   -drive if=floppy|ide,index=N,file=FILE[,readonly=on][,cyls=C,heads=H,secs=S]
//   -hdachs C,H,S, -hdbchs C,H,S   explicit hard-disk geometry
//   --kestor FILE              the resident driver is installed, FILE is its memory
//   --kestor-interface old     the driver answers with the older interface
//   --fault RULE               make matching BIOS requests fail (tests)
//   --trace FILE               log every BIOS request to FILE (tests)
//   --help, --version
// With no drive option, A and B are the host's floppy drives where present.
#pragma once

#include <cstdint>
#include <span>

// Sets up the machine from the command line: on success returns -1, and the
// program runs. Otherwise returns the exit status: 0 after --help or
// --version, 2 after a bad option or a file that cannot be opened (one line
// on standard error, before anything else is shown).
int boot_machine(int argc, char** argv);

// A note for the dialogue, in the words of the command line, when BIOS drive
// `drive` cannot serve what the user asked of it: a floppy drive with no
// disk or image in it, or a hard disk whose geometry is a doubtful guess
// (drive_geometry_doubtful). Writes one or more lines, each ending in "\n",
// into `note` and returns true; returns false when there is nothing to say.
bool drive_note(uint8_t drive, std::span<char> note);
