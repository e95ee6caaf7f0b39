// What the console and the process services share about the host: the
// signal handlers of the run, the mode of the terminal behind the
// keyboard and the screen's waiting output. Only the console and process services use this.
//
// The terminal's mode while the program runs: raw (no line editing, no
// echo, Enter arrives as CR, Ctrl-C, Ctrl-\ and Ctrl-Z are keys like any
// other), output processing kept, so that "\n" still starts a new line.
// Inside a critical section, where no key is awaited (the conversion pass),
// Ctrl-C raises SIGINT instead, so that it is an interrupt request like
// SIGTERM; a key awaited there still gets Ctrl-C as 0x03.
#pragma once

// Installs, once, the handlers of SIGINT, SIGTERM and SIGHUP, ignores
// SIGPIPE, and hooks the end of the program (a return from main or exit())
// so that the exit handlers run and the terminal is restored there too.
// A signal whose disposition was "ignore" when the program started stays
// ignored.
void host_prepare();

// Puts the terminal on standard input in the raw mode above, once; from
// then on every exit and every ending signal restores it as it was found.
// Returns false when standard input is not a terminal.
bool terminal_enter_raw();

// Tells whether a key is being awaited, which makes Ctrl-C a key inside a
// critical section too. Does nothing to a terminal not in raw mode.
void terminal_await_key(bool awaiting);

// Puts the terminal back as the program found it (async-signal-safe).
void terminal_restore();

// Writes out the screen's output that waits off a terminal, for a handler
// that ends the program next (async-signal-safe; a write that another
// thread has under way is left to it).
void screen_flush_at_signal();
