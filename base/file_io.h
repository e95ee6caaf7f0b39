// Whole reads and writes at an offset, going on after a signal: the one
// loop every file of the program is read and written through.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads up to `length` bytes at `offset`, fewer only where the file ends:
// the count read. `error` is the errno of a failed read, else 0.
size_t read_up_to(int fd, uint8_t* data, size_t length, uint64_t offset, int& error);
// All `length` bytes at `offset`; false with `error` set to the errno, or
// to 0 when the file ended first.
bool read_fully(int fd, uint8_t* data, size_t length, uint64_t offset, int& error);
// All `length` bytes at `offset`; false with `error` set to the errno
// (ENOSPC when the file took no more).
bool write_fully(int fd, const uint8_t* data, size_t length, uint64_t offset, int& error);
