// Start-up and the choice of drive.
#pragma once

#include "flow/run_state.h"

// Sets state.compat_mode from the first character of QV10CMP, upper-cased:
// 'Y' and 'X' print a notice, anything else (or no variable) gives 'N'.
void check_compat_mode(KeyState& state);

// Clears the screen, allocates the first one-sector track buffer, prints the
// banner, reads PGPPASS and QV10CMP and looks for the resident driver.
// Fails on an allocation failure or a driver of the wrong version.
Step start_up(Session& session);

// The drive dialogue: fills drive_letter and address (and the partition's
// end for a letter from the tables). Z cancels.
Step choose_drive(Session& session);

// Parses the manual entry "drive,cylinder,head": three decimal numbers
// separated by commas (blanks around them allowed), within the limits of a
// BIOS request: drive 0 to 127, cylinder 0 to 1023, head 0 to 255.
bool parse_manual_entry(const char* text, unsigned& drive, unsigned& cylinder, unsigned& head);

// Prints, once per run, that secret memory could not be kept out of swap
// (and why); the run goes on. Called before the first key is asked for and
// again after the track buffer is locked.
void warn_if_memory_unlocked();
