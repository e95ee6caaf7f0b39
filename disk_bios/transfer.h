// Track and boot-sector transfers with the program's retry rules.
//
// Every transfer is tried 3 times. A whole track that still fails falls back
// to single sectors and reports each bad one; the boot sector asks
// "Abort, Retry, Ignore? ". Messages go to the screen at the rows the
// conversion pass expects (13 and 15).
#pragma once

#include <cstdint>
#include <span>

#include "disk/track_transfer.h"

// One whole track (`count` sectors from `sector`, at most 64) into or out
// of `buffer`, which holds count * bytes_per_sector bytes. Bad sectors are
// reported and skipped. A read returns the sectors it could not read, so
// that the caller does not write back what their places hold; a host error
// ends it at once with every sector not yet read counted as unread.
// A write tells the sectors it could not write in `unwritten`.
BadSectors read_with_retry(uint16_t drive, uint16_t head, uint16_t cylinder, uint16_t sector,
                           uint16_t count, uint16_t bytes_per_sector, std::span<uint8_t> buffer);
[[nodiscard]] TransferEnd write_with_retry(uint16_t drive, uint16_t head, uint16_t cylinder,
                                           uint16_t sector, uint16_t count,
                                           uint16_t bytes_per_sector, std::span<uint8_t> buffer,
                                           BadSectors* unwritten = nullptr);

// The whole track written in one request (its 3 tries), without a word:
// `done`; `host_error` when a host error is pending; else `abort`, and
// nothing is said of what failed (write_with_retry, called next, tells).
[[nodiscard]] TransferEnd write_quietly(uint16_t drive, uint16_t head, uint16_t cylinder,
                                        uint16_t sector, uint16_t count,
                                        std::span<uint8_t> buffer);

// read_with_retry without its messages, which `read` keeps. `host_error`
// when this read met one (another thread's does not count).
[[nodiscard]] TransferEnd read_track(uint16_t drive, uint16_t head, uint16_t cylinder, uint16_t sector, uint16_t count,
                uint16_t bytes_per_sector, std::span<uint8_t> buffer, TrackRead& read);
// The messages read_with_retry would have printed for that read.
void report_track_read(const TrackRead& read, uint16_t drive, uint16_t head, uint16_t cylinder,
                       uint16_t sector, uint16_t count);

// The same read without retries' messages: for looking at sectors before
// they are written. Every attempt is still made.
BadSectors read_quietly(uint16_t drive, uint16_t head, uint16_t cylinder, uint16_t sector,
                        uint16_t count, uint16_t bytes_per_sector, std::span<uint8_t> buffer);

// The boot sector (count 1). After 3 failures asks Abort/Retry/Ignore:
// Ignore returns `done` with the buffer as the failed attempts left it,
// Abort returns `abort`, and any other key (a cursor or function key with
// its scan code as one key) makes 3 new attempts.
[[nodiscard]] TransferEnd read_with_prompt(uint16_t drive, uint16_t head, uint16_t cylinder,
                                           uint16_t sector, uint16_t count,
                                           std::span<uint8_t> buffer);
[[nodiscard]] TransferEnd write_with_prompt(uint16_t drive, uint16_t head, uint16_t cylinder,
                                            uint16_t sector, uint16_t count,
                                            std::span<uint8_t> buffer);
