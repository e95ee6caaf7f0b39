// The console of the emulated PC: the keyboard service (read one key without
// echo), text output, clearing the screen, placing the cursor, and the line
// input of the manual drive entry.
//
// On a terminal, keys are read raw and without echo and translated to the
// codes of the PC keyboard service: Enter 0x0D, Backspace 0x08, Escape 0x1B,
// Ctrl-C 0x03; a cursor or function key is a zero code followed by its scan
// code. From a pipe or a file every byte is one key code as it stands.
//
// Tests can replace the keyboard with a script and capture the screen, in
// process, with console_script() and console_take_output().
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Waits for one key and returns its code. Output is flushed first. When the
// input has ended, says so in one line and ends the program with status 1.
uint8_t console_read_key();

// printf-style output to the screen.
void console_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Clears the screen. Without a terminal this prints nothing.
void console_clear_screen();

// Places the cursor at a column and row, both counted from 1 at the top
// left. Without a terminal it starts a new line unless the output is at the
// start of one already.
void console_goto(int column, int row);

// Reads one line of typed text into `line` as a zero-terminated string (at
// most line.size() - 1 characters; further characters are dropped), echoing
// it on a terminal. Enter ends it; Backspace removes a character. Input that
// ends before Enter is handled as console_read_key() handles it.
void console_read_line(std::span<char> line);

// Flushes pending output.
void console_flush();

// ---- test seam (in-process) ----
// From now on keys come from `keys`, byte for byte, and output goes to a
// buffer instead of standard output. When the script runs out the test
// aborts with a message: a test must supply every key it causes to be read.
void console_script(std::string_view keys);
// Returns and clears what was printed since console_script() or the last
// call. Cursor moves appear in their plain rendering.
std::string console_take_output();
// Number of scripted keys not yet read.
size_t console_script_left();
// Back to the real keyboard and screen.
void console_unscript();
