// Hidden line input and the yes/no question, from the console (the
// buffers' own routines are in keys/key_state.h).
#pragma once

#include <cstdint>
#include <span>

#include "keys/key_state.h"

// Reads one line into `line` (one of the PassphraseBuffers), echoing '*' for
// each stored key and "\b \b" for a Backspace that removes one. Enter
// echoes "\n" and ends the line. Only 0x0D and 0x08 are special: every other
// code, the zero code of an extended key among them, is stored. At 255
// stored characters the line is full: the keys up to the next Enter are
// read and dropped without an echo, the Enter echoes "\n", and the buffer's
// last byte, always zero, ends the string. The caller prints the prompt.
void read_hidden_line(std::span<uint8_t, 256> line);

// Waits for Y or N in either case: echoes "Yes\n\n" and returns 1, or echoes
// "No\n\n" and returns 0. Every other key is ignored without output; a
// cursor or function key is one key (Shift-F6's scan code is 'Y').
int ask_yes_no();

// Waits for one of the upper-case `letters` in either case, echoes it with
// "%c\n" and returns it. Every other key is ignored without output; a
// cursor or function key is one key.
char read_choice(const char* letters);
