// What a transfer of one track's sectors gives back, whichever route
// carried it (the BIOS route with its retries, or a file medium): how it
// ended, and which sectors could not be moved.
#pragma once

#include <array>
#include <cstdint>

// How a transfer ended. `abort` means the run must end with status 1: the
// user chose Abort, or a track write found the disk write-protected.
// `host_error`: the host failed in a way that no retry mends (a full file
// system, a device that went away), so the track routines stop at once
// instead of going sector by sector.
enum class TransferEnd : uint8_t { done, abort, host_error };

// Sectors of one track that could not be transferred even singly: bit k
// stands for sector `sector` + k of the request.
using BadSectors = uint64_t;

inline bool sector_bad(BadSectors bad, uint16_t k) { return (bad >> k) & 1u; }

// What a read of one track met, to be reported later (the pass reads on
// one thread and speaks on another).
struct TrackRead {
  BadSectors bad = 0;
  uint16_t status = 0;  // of the whole-track request; 0: no sector was bad
  std::array<uint8_t, 64> sector_status{};  // of each bad sector's single reads
};
