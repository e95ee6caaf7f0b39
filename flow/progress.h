// The dialogue's drawing of the pass's progress (pass/progress.h): on a
// terminal, after "Cylinder %u, Head %u " on the progress row.
#pragma once

#include "pass/progress.h"

// The first column of the text: past the longest "Cylinder %u, Head %u "
// that a BIOS address gives ("Cylinder 1023, Head 255 ", 24 columns).
inline constexpr int progress_column = 26;

// The meter of a pass starting now, drawing only when the screen is a
// terminal.
ProgressMeter start_progress(const DiskGeometry& geometry, uint16_t first_head);

// Draws the text on the progress row when it is time, by the host's clock.
void show_progress(ProgressMeter& meter, uint32_t cylinder, uint16_t head);
