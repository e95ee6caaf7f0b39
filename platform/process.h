// The process services of the emulated PC: the environment, the exit
// service with its handler list, the DOS disk reset, a clock and signals.
#pragma once

#include <cstddef>
#include <cstdint>

// Value of an environment variable, or null when it is not set.
const char* dos_getenv(const char* name);

// Registers a handler that the exit service runs (last registered first).
void dos_register_exit_handler(void (*handler)());

// Runs the exit handlers, makes every disk write durable, restores the
// terminal and ends the program with `status`. A return from main runs the
// exit handlers and restores the terminal as well, but does not sync.
// At most 32 handlers can be registered.
[[noreturn]] void dos_exit(int status);

// DOS disk reset: makes every write so far durable (the backing files and
// the resident driver's memory are synced). False when a sync failed (a
// host error is then pending).
[[nodiscard]] bool dos_disk_reset();

// Milliseconds of a clock that only moves forward, from an arbitrary start.
uint64_t clock_milliseconds();

// While a critical section is open, SIGINT, SIGTERM and SIGHUP do not end
// the program: they are noted, and interrupt_requested() tells. Outside it
// they restore the terminal and end the program with status 1. Inside a
// section, a Ctrl-C typed on the terminal counts as SIGINT too, unless a key
// is being awaited; everywhere else it arrives as the byte 0x03 (which the
// console acts on where a key is awaited). Sections nest; the outermost begin forgets an earlier
// signal. The end of a section does not act on a noted signal: the code
// that opened it decides, and interrupt_requested() keeps telling until the
// next outermost begin. While the program ends (dos_exit, or after main has
// returned) signals are only noted as well.
void begin_critical_section();
void end_critical_section();
// The signal noted during the critical section, or 0.
int interrupt_requested();
