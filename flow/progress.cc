/*
 * Times and places the progress text. The meter's start and its later draws read the same
 * millisecond clock, and a meter that is off returns before any clock read or cursor move.
 */
#include "flow/progress.h"

#include "platform/console.h"
#include "platform/process.h"

namespace {

constexpr int progress_row = 11;

}  // namespace

ProgressMeter start_progress(const DiskGeometry& geometry, uint16_t first_head) {
  return progress_begin(geometry, first_head, console_is_terminal(), clock_milliseconds());
}

void show_progress(ProgressMeter& meter, uint32_t cylinder, uint16_t head) {
  if (!meter.on) return;
  char text[64];
  if (!progress_text(meter, cylinder, head, clock_milliseconds(), text)) return;
  console_goto(progress_column, progress_row);
  console_print("%s", text);
}
