// The console of the emulated PC: the keyboard service (read one key without
// echo), text output, clearing the screen, placing the cursor, and the line
// input of the manual drive entry.
//
// On a terminal, keys are read raw and without echo and translated to the
// codes of the PC keyboard service: Enter 0x0D (CR or LF), Backspace 0x08
// (DEL too), Escape 0x1B (an ESC that no sequence follows within 50 ms),
// a cursor or function key is a zero code followed by its scan code (arrows,
// Home, End, Insert, Delete, Page Up/Down, F1-F12; modifiers are ignored).
// An escape sequence of any other key is dropped whole. Ctrl-C typed on the
// terminal ends the run where a key is awaited, as Ctrl-Break ends a DOS
// program: "^C" is shown and the program ends through dos_exit(1). From a
// pipe or a file every byte is one key code as it stands, 0x03 too.
//
// The screen is standard output. On a terminal, clearing and cursor moves
// are ANSI sequences; otherwise they have the plain rendering described at
// console_clear_screen() and console_goto().
//
// On a terminal every call's text is written at once. Off a terminal (a
// pipe or a file) it is written byte for byte the same, but in batches: it
// waits in a buffer of the console's own until the buffer is full, a key is
// read, console_flush() is called, or a call comes a millisecond or more
// after the last write (so a reader of the pipe sees a pass's rows as they
// come, not one write for each). Every end of the program writes it out:
// dos_exit(), a return from main, a signal that ends the program, a
// simulated crash. Output is the main thread's; another thread may only
// flush. Standard output's stdio buffer is not used.
//
// Tests can replace the keyboard with a script and capture the screen, in
// process, with console_script() and console_take_output().
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Waits for one key and returns its code. Output is flushed first (a prompt
// is on the screen before its key is awaited). When the
// input has ended, prints "\nInput ended while a key was awaited.\n" and
// ends the program through dos_exit(1).
uint8_t console_read_key();

// Waits for one key pressed, for a question answered by a single key: an
// ordinary key's code, or 0 for a cursor or function key, whose scan code is
// read along with it, so that it cannot answer the next question (F10's
// scan code is 'D').
uint8_t console_read_single_key();

// The key code upper-cased as the DOS service does it: a to z only.
constexpr uint8_t console_upper(uint8_t code) {
  return code >= 'a' && code <= 'z' ? static_cast<uint8_t>(code - 'a' + 'A') : code;
}

// printf-style output to the screen (at once on a terminal; see above).
void console_print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Clears the screen. Without a terminal this prints nothing.
void console_clear_screen();

// Places the cursor at a column and row, both counted from 1 at the top
// left. Without a terminal it starts a new line unless the output is at the
// start of one already.
void console_goto(int column, int row);

// Reads one line of typed text into `line` as a zero-terminated string (at
// most line.size() - 1 characters; further characters are dropped), echoing
// it on a terminal. Enter (0x0D or 0x0A) ends it; Backspace removes a
// character; cursor and function keys and other control codes but Tab are
// ignored. Input that ends before Enter is handled as console_read_key()
// handles it. An empty `line` reads nothing.
void console_read_line(std::span<char> line);

// Writes out the output that waits off a terminal (any thread).
void console_flush();

// True when the screen is a terminal (and no test script captures it).
bool console_is_terminal();

// ---- test seam (in-process) ----
// From now on keys come from `keys`, byte for byte, and output goes to a
// buffer instead of standard output. When the script runs out the test
// aborts with a message: a test must supply every key it causes to be read.
void console_script(std::string_view keys);
// Returns and clears what was printed since console_script() or the last
// call. Cursor moves appear in their plain rendering.
std::string console_take_output();
// Instead of aborting, a read past the script calls `handler`, which must
// not return (a fuzz harness unwinds from it). Null restores the abort.
void console_script_on_end(void (*handler)());
// Number of scripted keys not yet read.
size_t console_script_left();
// Back to the real keyboard and screen.
void console_unscript();
