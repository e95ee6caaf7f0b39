// The progress of a pass, as every door shows it: the percentage done, the
// rate and the time left (" 41%  512 MB/s  0:06 left"). Pure: position,
// totals and a clock reading in, text out; the doors read the clock and
// draw (the dialogue on its progress row, drellic-img beside its bar).
#pragma once

#include <cstdint>
#include <span>

#include "disk/boot_sector.h"

// Nothing is drawn for a pass that ends sooner, then at most this often.
inline constexpr uint64_t progress_first_ms = 500;
inline constexpr uint64_t progress_every_ms = 250;

struct ProgressMeter {
  bool on = false;  // drawing at all (only on a terminal)
  uint16_t first_head = 0;
  uint16_t heads = 0;
  uint64_t total_tracks = 0;
  // Tracks converted before this run began (a resumed pass): they count
  // for the percentage, not for the rate.
  uint64_t tracks_at_start = 0;
  uint32_t bytes_per_track = 0;
  uint64_t started_ms = 0;
  uint64_t drawn_ms = 0;
  bool drawn = false;
};

// A meter for a pass over relative cylinders 0 to geometry.last_cylinder,
// from `first_head` on cylinder 0, started at `now_ms`.
ProgressMeter progress_begin(const DiskGeometry& geometry, uint16_t first_head, bool on,
                             uint64_t now_ms);

// Tracks of the pass before the one at relative `cylinder`, `head`.
uint64_t progress_tracks_before(const ProgressMeter& meter, uint32_t cylinder, uint16_t head);

// When it is time to draw at `now_ms` with the pass at the track `cylinder`,
// `head` (not yet converted), writes the text into `text` (always the same
// width, so that it covers the one before), notes the drawing and returns
// true; otherwise returns false. For example " 41%  512 MB/s  0:06 left".
// The last track is drawn whenever the pass has shown anything, as done:
// "100%  512 MB/s".
bool progress_text(ProgressMeter& meter, uint32_t cylinder, uint16_t head, uint64_t now_ms,
                   std::span<char> text);

// The figures alone, for `done` of `total` bytes, of which `done_here`
// took `elapsed_ms` (the rate's share; a resumed pass's earlier tracks
// count for the percentage only): " 41%  512 MB/s  0:06 left", "100%
// 512 MB/s" once `last`, " 41%" before any rate is known. Not padded.
void progress_figures(uint64_t done, uint64_t total, uint64_t done_here, uint64_t elapsed_ms,
                      bool last, std::span<char> text);
