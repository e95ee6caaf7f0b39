#include "media/sector_runs.h"

#include <algorithm>

void runs_add(SectorRuns& runs, uint64_t first, uint64_t count) {
  if (count == 0) return;
  uint64_t end = first + count;
  // The first run that ends at or after `first`: it and those after it
  // that start at or before `end` merge with the new one.
  auto at = std::lower_bound(runs.begin(), runs.end(), first,
                             [](const SectorRun& r, uint64_t f) { return r.first + r.count < f; });
  auto last = at;
  while (last != runs.end() && last->first <= end) {
    first = std::min(first, last->first);
    end = std::max(end, last->first + last->count);
    ++last;
  }
  at = runs.erase(at, last);
  runs.insert(at, SectorRun{first, end - first});
}

SectorRuns runs_within(const SectorRuns& runs, uint64_t first, uint64_t count) {
  SectorRuns out;
  const uint64_t end = first + count;
  auto at = std::upper_bound(runs.begin(), runs.end(), first,
                             [](uint64_t f, const SectorRun& r) { return f < r.first + r.count; });
  for (; at != runs.end() && at->first < end; ++at) {
    const uint64_t from = std::max(first, at->first);
    const uint64_t to = std::min(end, at->first + at->count);
    if (from < to) out.push_back({from, to - from});
  }
  return out;
}

bool runs_contain(const SectorRuns& runs, uint64_t sector) {
  return !runs_within(runs, sector, 1).empty();
}

uint64_t runs_sectors(const SectorRuns& runs) {
  uint64_t total = 0;
  for (const SectorRun& r : runs) total += r.count;
  return total;
}
