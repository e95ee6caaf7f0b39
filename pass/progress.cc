/*
 * Turns a pass's position and a clock reading into one row of text. progress_begin fixes the
 * totals and the start; progress_text then decides whether a drawing is due, has
 * progress_tracks_before count the tracks done, and passes bytes to progress_figures for the
 * wording. The meter is the only state: progress_text notes its last drawing there, so each pass
 * needs a meter of its own, and a resumed pass sets tracks_at_start after progress_begin, which
 * leaves it 0.
 */
#include "pass/progress.h"

#include <cstdio>

namespace {

// Wide enough for "100%  999 MB/s  99:59:59 left"; shorter texts are
// padded with blanks, so that a shorter one covers a longer one.
constexpr int text_width = 32;

// "512 MB/s", "5.1 MB/s", "300 kB/s" or "53 B/s" (decimal units, as drives
// are sold).
void format_rate(uint64_t bytes_per_second, std::span<char> out) {
  if (bytes_per_second < 1000) {
    std::snprintf(out.data(), out.size(), "%u B/s", static_cast<unsigned>(bytes_per_second));
  } else if (bytes_per_second < 1000000) {
    std::snprintf(out.data(), out.size(), "%u kB/s", static_cast<unsigned>(bytes_per_second / 1000));
  } else if (bytes_per_second < 10000000) {
    // Cuts rather than rounds: 5376000 B/s gives 53 tenths, shown as 5.3 MB/s.
    auto tenths = static_cast<unsigned>(bytes_per_second / 100000);
    std::snprintf(out.data(), out.size(), "%u.%u MB/s", tenths / 10, tenths % 10);
  } else {
    // The cap at six digits keeps the text within the 16 characters that progress_figures passes.
    uint64_t mb = bytes_per_second / 1000000;
    std::snprintf(out.data(), out.size(), "%u MB/s", static_cast<unsigned>(mb > 999999 ? 999999 : mb));
  }
}

// "0:06" or "1:02:03".
void format_duration(uint64_t seconds, std::span<char> out) {
  // The cap, 359999 s or 99:59:59, keeps the hours to two digits, so that the row stays within
  // text_width.
  if (seconds > 99 * 3600 + 3599) seconds = 99 * 3600 + 3599;
  auto h = static_cast<unsigned>(seconds / 3600);
  auto m = static_cast<unsigned>(seconds / 60 % 60);
  auto s = static_cast<unsigned>(seconds % 60);
  if (h > 0) std::snprintf(out.data(), out.size(), "%u:%02u:%02u", h, m, s);
  else std::snprintf(out.data(), out.size(), "%u:%02u", m, s);
}

}  // namespace

ProgressMeter progress_begin(const DiskGeometry& geometry, uint16_t first_head, bool on,
                             uint64_t now_ms) {
  ProgressMeter meter;
  meter.on = on;
  meter.first_head = first_head;
  meter.heads = geometry.heads;
  // Cylinder 0 counts from first_head only: with 4 heads, first_head 1 and last_cylinder 9 the
  // total is 3 + 9 * 4 = 39.
  uint64_t first_cylinder = geometry.heads > first_head ? geometry.heads - first_head : 0;
  meter.total_tracks = first_cylinder + uint64_t{geometry.last_cylinder} * geometry.heads;
  meter.bytes_per_track = uint32_t{geometry.sectors_per_track} * geometry.bytes_per_sector;
  meter.started_ms = now_ms;
  return meter;
}

uint64_t progress_tracks_before(const ProgressMeter& meter, uint32_t cylinder, uint16_t head) {
  if (cylinder == 0) return head > meter.first_head ? head - meter.first_head : 0;
  uint64_t first_cylinder = meter.heads > meter.first_head ? meter.heads - meter.first_head : 0;
  // On that same meter cylinder 9, head 3 has 3 + 8 * 4 + 3 = 38 tracks before it, one short of
  // the total, which marks it as the last track.
  return first_cylinder + uint64_t{cylinder - 1} * meter.heads + head;
}

bool progress_text(ProgressMeter& meter, uint32_t cylinder, uint16_t head, uint64_t now_ms,
                   std::span<char> text) {
  if (!meter.on || text.empty() || meter.total_tracks == 0) return false;
  uint64_t elapsed = now_ms - meter.started_ms;
  // When the clock reads earlier than the start, elapsed has wrapped to a huge value, so the raw
  // readings are compared too.
  if (now_ms < meter.started_ms || elapsed < progress_first_ms) return false;
  uint64_t done = progress_tracks_before(meter, cylinder, head);
  // The last track is drawn whatever the time, counted as done, so that the
  // row does not keep a stale estimate once the pass has ended.
  bool last = done + 1 >= meter.total_tracks;
  if (meter.drawn && !last && now_ms - meter.drawn_ms < progress_every_ms) return false;
  meter.drawn = true;
  meter.drawn_ms = now_ms;

  done = last ? meter.total_tracks : done;
  uint64_t done_here = done > meter.tracks_at_start ? done - meter.tracks_at_start : 0;
  char line[64];
  progress_figures(done * meter.bytes_per_track, meter.total_tracks * meter.bytes_per_track,
                   done_here * meter.bytes_per_track, elapsed, last, line);
  std::snprintf(text.data(), text.size(), "%-*s", text_width, line);
  return true;
}

void progress_figures(uint64_t done, uint64_t total, uint64_t done_here, uint64_t elapsed_ms,
                      bool last, std::span<char> text) {
  if (text.empty()) return;
  auto percent = static_cast<unsigned>(total == 0 ? 100 : done * 100 / total);
  uint64_t rate = elapsed_ms == 0 ? 0 : done_here * 1000 / elapsed_ms;  // bytes per second
  // Besides the case of no progress yet, this keeps a zero rate out of the division below.
  if (rate == 0) {
    std::snprintf(text.data(), text.size(), "%3u%%", percent);
  } else if (last) {
    char rate_text[16];
    format_rate(rate, rate_text);
    std::snprintf(text.data(), text.size(), "%3u%%  %s", percent, rate_text);
  } else {
    uint64_t left_bytes = total > done ? total - done : 0;
    char rate_text[16];
    char left_text[16];
    format_rate(rate, rate_text);
    // Rounds up, so that bytes still to do never show as 0:00: 19031040 bytes at 13224960 B/s take
    // 1.44 s, shown as 0:02.
    format_duration((left_bytes + rate - 1) / rate, left_text);
    std::snprintf(text.data(), text.size(), "%3u%%  %s  %s left", percent, rate_text, left_text);
  }
}
