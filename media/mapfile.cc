/*
 * Turns a ddrescue mapfile's text into a list of byte areas and back, and converts between such
 * areas and runs of whole sectors. mapfile_parse checks what the other functions lean on: areas in
 * order, without gaps from byte 0, ending within a signed 64-bit position. On such a map
 * mapfile_unread_sectors rounds the areas not read outward to sectors, and mapfile_by_sectors uses
 * those runs to write the rounding back into a map. mapfile_of_runs goes the other way, from runs
 * to a map. No state is kept between calls.
 */
#include "media/mapfile.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/number.h"

namespace {

constexpr uint64_t largest = INT64_MAX;  // ddrescue's positions are signed

// The words of one line, split at blanks.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) ++at;
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') ++end;
    if (end > at) words.push_back(line.substr(at, end - at));
    at = end;
  }
  return words;
}

// A number in one of C's forms: 0x hex, 0 octal, or decimal.
bool number_of(std::string_view word, uint64_t& value) {
  // A bare "0x" is too short for this branch and is refused by the octal one, where x is no digit.
  // A lone "0" is read as decimal.
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X'))
    return parse_number_text(word.substr(2), largest, value, 16);
  if (word.size() > 1 && word[0] == '0') {
    uint64_t v = 0;
    for (char c : word.substr(1)) {
      // Tested before the multiplication: the largest `v` let through is 2^60 - 1, and 8 times
      // that plus 7 is exactly `largest`. "01000" gives 512.
      if (c < '0' || c > '7' || v > (largest >> 3)) return false;
      v = v * 8 + static_cast<uint64_t>(c - '0');
    }
    value = v;
    return true;
  }
  return parse_number_text(word, largest, value);
}

bool one_of(std::string_view word, const char* statuses) {
  // strchr finds the terminating NUL too.
  return word.size() == 1 && word[0] != '\0' && std::strchr(statuses, word[0]) != nullptr;
}

}  // namespace

bool mapfile_parse(std::string_view text, Mapfile& out, std::string& error) {
  // Filled apart from `out`, which is assigned only once the whole text has passed; a refused text
  // leaves it untouched.
  Mapfile map;
  bool current_seen = false;
  size_t number = 0;
  auto refuse = [&](const std::string& why) {
    error = "line " + std::to_string(number) + ": " + why;
    return false;
  };
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The last line may lack its newline; then the whole rest is taken, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Comment and blank lines are counted as well, so the number in an error is the one an editor
    // shows.
    ++number;
    const std::vector<std::string_view> words = words_of(line);
    if (words.empty() || words[0][0] == '#') continue;
    if (!current_seen) {
      // `pass` stays 0 when the line has only two words.
      uint64_t pos = 0, pass = 0;
      if (words.size() < 2 || words.size() > 3 || !number_of(words[0], pos) ||
          !one_of(words[1], "?*/-FG+") || (words.size() == 3 && !parse_number_text(words[2], 255, pass)))
        return refuse("not the current position and status of a ddrescue mapfile");
      map.current_pos = pos;
      map.current_status = words[1][0];
      map.current_pass = static_cast<int>(pass);
      current_seen = true;
      continue;
    }
    MapArea area;
    if (words.size() != 3 || !number_of(words[0], area.pos) || !number_of(words[1], area.size) ||
        !one_of(words[2], "?*/-+"))
      return refuse("not an area (position, size and one of + - * / ?)");
    // This sum cannot overflow, because the check below kept the end of the area before within
    // `largest`.
    const uint64_t expected = map.areas.empty() ? 0 : map.areas.back().pos + map.areas.back().size;
    if (area.pos != expected)
      return refuse("the area starts at " + std::to_string(area.pos) + ", not at " +
                    std::to_string(expected) + " where the one before it ends");
    area.status = words[2][0];
    if (area.size == 0) return refuse("an area of no bytes");
    // Compared by subtraction, so that a sum too large is never formed.
    if (area.size > largest - area.pos) return refuse("an area past the largest position");
    map.areas.push_back(area);
  }
  if (!current_seen) {
    error = "no current position: not a ddrescue mapfile";
    return false;
  }
  if (map.areas.empty()) {
    error = "no areas";
    return false;
  }
  out = std::move(map);
  return true;
}

bool mapfile_fits(const Mapfile& map, uint64_t image_bytes, std::string& error) {
  const uint64_t end = map.areas.empty() ? 0 : map.areas.back().pos + map.areas.back().size;
  if (end == image_bytes) return true;
  error = "its areas cover " + std::to_string(end) + " bytes, the image has " +
          std::to_string(image_bytes);
  return false;
}

std::string mapfile_text(const Mapfile& map) {
  std::string text = "# Mapfile. Created by drellic-img " DRELLIC_VERSION "\n";
  char line[96];
  text += "# current_pos  current_status  current_pass\n";
  // Eight hex digits are a minimum width; larger positions just take more.
  std::snprintf(line, sizeof line, "0x%08" PRIX64 "     %c               %d\n", map.current_pos,
                map.current_status, map.current_pass);
  text += line;
  text += "#      pos        size  status\n";
  for (const MapArea& a : map.areas) {
    std::snprintf(line, sizeof line, "0x%08" PRIX64 "  0x%08" PRIX64 "  %c\n", a.pos, a.size,
                  a.status);
    text += line;
  }
  return text;
}

SectorRuns mapfile_unread_sectors(const Mapfile& map, uint32_t sector_size) {
  SectorRuns runs;
  for (const MapArea& a : map.areas) {
    if (a.status == '+') continue;
    const uint64_t first = a.pos / sector_size;
    // The start is rounded down and the end up. An area of 4 bytes at 600 with 512-byte sectors
    // has first 1 and end 1115 / 512 = 2, so sector 1 is not read. Neighbouring areas may give the
    // same sector twice; runs_add merges them.
    const uint64_t end = (a.pos + a.size + sector_size - 1) / sector_size;
    runs_add(runs, first, end - first);
  }
  return runs;
}

Mapfile mapfile_by_sectors(const Mapfile& map, uint32_t sector_size) {
  // Copied for the current position, status and pass; the areas are built anew.
  Mapfile out = map;
  out.areas.clear();
  const std::vector<MapArea>& in = map.areas;
  const uint64_t image_end = in.empty() ? 0 : in.back().pos + in.back().size;
  const SectorRuns unread = mapfile_unread_sectors(map, sector_size);
  uint64_t at = 0;  // where the map made so far ends
  // Appends a span after what is already there. What lies before `at` is cut off, so the first
  // area to claim a sector keeps it, and the end is cut to the image, whose last sector may be
  // partial. A span with the status of the last area lengthens that area, so no two neighbours
  // share a status.
  auto emit = [&](uint64_t from, uint64_t to, char status) {
    from = std::max(from, at);
    to = std::min(to, image_end);
    if (to <= from) return;
    if (!out.areas.empty() && out.areas.back().status == status)
      out.areas.back().size = to - out.areas.back().pos;
    else
      out.areas.push_back({from, to - from, status});
    at = to;
  };
  for (const MapArea& a : in) {
    const uint64_t end = a.pos + a.size;
    if (a.status != '+') {
      // Grown to whole sectors; what a sector not read before it reached
      // is already in the map.
      emit(a.pos / sector_size * sector_size, (end + sector_size - 1) / sector_size * sector_size,
           a.status);
      continue;
    }
    // A read area but for the sectors not read at its edges (which the
    // areas beside it cover).
    uint64_t from = std::max(a.pos, at);
    while (from < end) {
      const uint64_t first = from / sector_size, last = (end - 1) / sector_size;
      const SectorRuns holes = runs_within(unread, first, last - first + 1);
      if (holes.empty()) {
        emit(from, end, '+');
        break;
      }
      // Only the part before the hole is written here; the area not read that makes the hole
      // writes the hole itself. For a read area 0 to 600 with sector 1 not read, this writes 0 to
      // 512, then `from` becomes 1024 and the loop ends.
      emit(from, holes.front().first * sector_size, '+');
      from = (holes.front().first + holes.front().count) * sector_size;
    }
  }
  return out;
}

Mapfile mapfile_of_runs(const SectorRuns& unread, uint32_t sector_size, uint64_t image_bytes) {
  Mapfile map;
  map.current_pos = 0;
  map.current_status = '+';
  map.current_pass = 1;
  uint64_t at = 0;
  // Each call covers the bytes from `at` up to `to`. An empty span adds no area, which is what
  // happens to the '+' before a run at sector 0.
  auto add = [&](uint64_t to, char status) {
    to = std::min(to, image_bytes);
    if (to > at) map.areas.push_back({at, to - at, status});
    at = std::max(at, to);
  };
  // The runs must be in ascending order, as `at` never moves back.
  for (const SectorRun& r : unread) {
    add(r.first * sector_size, '+');
    add((r.first + r.count) * sector_size, '-');
  }
  add(image_bytes, '+');
  return map;
}
