// Key files, the same for every door (drellic-img's --key-file, --key-list
// and --new-key-file, the nbdkit filter's passphrase=): a key file's
// passphrase is its first line, less a trailing LF or CRLF; a key list
// holds one passphrase a line under the same rule. A passphrase that is
// empty, holds a NUL byte or is longer than 255 characters is refused
// (where the dialogue would cut a typed line at 255, a file is never cut).
// Only the lines asked for are read: a key file is read in 4 KiB pieces up
// to its first line end, however large the file. What is read lives in
// locked memory (SecretBuffer), wiped on every path.
//
// check_key_line is the pure rule; read_key_file reads a file through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/secret_buffer.h"

enum class KeyLineProblem : uint8_t { none, empty, nul_byte, too_long };

// The passphrase of one line: `line` is the line's bytes before its LF (or
// the file's end); a CR at its end is no part of the passphrase. `length`
// is set to the passphrase's length, the bytes at the start of `line`.
KeyLineProblem check_key_line(std::span<const uint8_t> line, size_t& length);

// "the passphrase is empty", "... holds a NUL byte", "... is longer than
// 255 characters".
const char* key_line_problem_text(KeyLineProblem problem);

// Passphrases in 256-byte slots of locked memory, each zero-terminated.
inline constexpr size_t key_slot_size = 256;
struct KeyLines {
  SecretBuffer slots;
  size_t count = 0;
};

// The passphrase of line `index` (from 0), without its terminating zero.
std::span<const uint8_t> key_line(const KeyLines& lines, size_t index);

// Reads the first line of `path` ("-" is standard input) into `lines`, or,
// with `every_line`, each of its lines. False with `error` set to one line
// ("pass.txt: the passphrase is empty", "keys.txt: line 3: the passphrase
// holds a NUL byte", "pass.txt: No such file or directory"); a key list
// without a line is refused too.
bool read_key_file(const char* path, bool every_line, KeyLines& lines, std::string& error);
