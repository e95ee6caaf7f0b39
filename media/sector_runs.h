// Sets of sectors as ordered runs: the sectors of a medium that could not
// be read, whoever tells them (a rescue's mapfile, an archive's marks).
// Pure.
#pragma once

#include <cstdint>
#include <vector>

struct SectorRun {
  uint64_t first = 0;
  uint64_t count = 0;
  bool operator==(const SectorRun&) const = default;
};

// In order, disjoint, none empty, and no two touching.
using SectorRuns = std::vector<SectorRun>;

// Adds [first, first + count) to `runs`, kept in that form.
void runs_add(SectorRuns& runs, uint64_t first, uint64_t count);

// The part of `runs` in [first, first + count), in order.
SectorRuns runs_within(const SectorRuns& runs, uint64_t first, uint64_t count);

// True when sector `sector` is in `runs`.
bool runs_contain(const SectorRuns& runs, uint64_t sector);

// The sectors counted by `runs`.
uint64_t runs_sectors(const SectorRuns& runs);
