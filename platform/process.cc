#include "platform/process.h"

#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/bios.h"
#include "platform/console.h"
#include "platform/host.h"
#include "platform/kestor.h"

namespace {

// Comfortably more than the program registers; the runtime of the original
// platform guaranteed 32 as well.
constexpr size_t max_exit_handlers = 32;
std::array<void (*)(), max_exit_handlers> exit_handlers{};
size_t exit_handler_count = 0;

bool prepared = false;

// Read by the signal handlers.
volatile sig_atomic_t critical_depth = 0;
volatile sig_atomic_t noted_signal = 0;
// Set once the program has started to end: from then on a signal is only
// noted, so that the exit handlers and the syncs are not cut short.
volatile sig_atomic_t finishing = 0;
volatile sig_atomic_t terminal_changed = 0;
bool terminal_awaiting = false;
bool terminal_signals_on = false;  // the mode in force has ISIG
struct termios terminal_found;     // as the program found it
struct termios terminal_raw;       // Ctrl-C is a key
struct termios terminal_signals;   // Ctrl-C raises SIGINT

void on_ending_signal(int signal_number) {
  if (critical_depth > 0 || finishing) {
    if (noted_signal == 0) noted_signal = signal_number;
    return;
  }
  // Nothing is half done outside a critical section: the disk writes made
  // so far are in the host's cache and reach the medium without us.
  screen_flush_at_signal();
  terminal_restore();
  _exit(1);
}

// Ctrl-C raises SIGINT only where no key is awaited inside a critical
// section: everywhere else it is the key 0x03, in order with the keys
// around it, as the PC keyboard service delivers it.
void apply_terminal_mode() {
  if (!terminal_changed || finishing) return;
  bool signals_on = critical_depth > 0 && !terminal_awaiting;
  if (signals_on == terminal_signals_on) return;
  terminal_signals_on = signals_on;
  tcsetattr(STDIN_FILENO, TCSANOW, signals_on ? &terminal_signals : &terminal_raw);
}

void run_exit_handlers() {
  while (exit_handler_count > 0) {
    void (*handler)() = exit_handlers[--exit_handler_count];
    handler();
  }
}

// The end of the program by a return from main or by exit(): dos_exit() has
// not run. The drives are not synced here, because their records may
// already be gone at this point; the pass makes its writes durable itself.
void on_program_end() {
  if (finishing) return;
  finishing = 1;
  run_exit_handlers();
  console_flush();
  std::fflush(stdout);
  terminal_restore();
}

}  // namespace

void host_prepare() {
  if (prepared) return;
  prepared = true;
  std::signal(SIGPIPE, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = on_ending_signal;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, s);
  // Restarted calls: a noted signal must not make a disk transfer fail.
  action.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction found {};
    if (sigaction(s, nullptr, &found) == 0 && found.sa_handler == SIG_IGN) continue;
    sigaction(s, &action, nullptr);
  }
  std::atexit(on_program_end);
}

bool terminal_enter_raw() {
  if (terminal_changed) return true;
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &terminal_found) != 0) return false;
  host_prepare();
  terminal_raw = terminal_found;
  terminal_raw.c_iflag &= ~tcflag_t{IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON};
  terminal_raw.c_lflag &= ~tcflag_t{ICANON | ECHO | ECHONL | IEXTEN | ISIG};
  terminal_raw.c_cc[VMIN] = 1;
  terminal_raw.c_cc[VTIME] = 0;
  // With ISIG only Ctrl-C may raise a signal: Ctrl-\ and Ctrl-Z stay keys.
  terminal_signals = terminal_raw;
  terminal_signals.c_lflag |= ISIG;
  terminal_signals.c_cc[VQUIT] = _POSIX_VDISABLE;
  terminal_signals.c_cc[VSUSP] = _POSIX_VDISABLE;
  // Marked first: a signal from here on puts back the mode that was found,
  // which is harmless before the change.
  terminal_changed = 1;
  terminal_signals_on = critical_depth > 0 && !terminal_awaiting;
  // TCSANOW keeps what was typed ahead.
  tcsetattr(STDIN_FILENO, TCSANOW, terminal_signals_on ? &terminal_signals : &terminal_raw);
  return true;
}

void terminal_await_key(bool awaiting) {
  terminal_awaiting = awaiting;
  apply_terminal_mode();
}

void terminal_restore() {
  if (terminal_changed) tcsetattr(STDIN_FILENO, TCSANOW, &terminal_found);
}

const char* dos_getenv(const char* name) { return std::getenv(name); }

void dos_register_exit_handler(void (*handler)()) {
  host_prepare();
  if (exit_handler_count == exit_handlers.size()) {
    std::fprintf(stderr, "drellic: more than %zu exit handlers registered\n", exit_handlers.size());
    std::abort();
  }
  exit_handlers[exit_handler_count++] = handler;
}

void dos_exit(int status) {
  if (finishing) {
    // Called again from an exit handler: the first call finishes the work.
    console_flush();
    std::fflush(stdout);
    terminal_restore();
    _exit(status);
  }
  finishing = 1;
  console_flush();  // shown before the syncs, which may take long
  run_exit_handlers();
  // Whatever the pass needed durable it has synced and checked itself.
  (void)sync_drives();
  (void)sync_kestor();
  // Unmapped here, by this thread: a mapping left to the exit of a process
  // that has run helper threads can hold the memory's lock for a moment
  // after the process is gone, and the next run would find it in use.
  uninstall_kestor();
  console_flush();
  std::fflush(stdout);
  terminal_restore();
  std::exit(status);
}

bool dos_disk_reset() {
  bool drives_synced = sync_drives();
  return sync_kestor() && drives_synced;
}

uint64_t clock_milliseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
}

void begin_critical_section() {
  host_prepare();
  if (critical_depth == 0) noted_signal = 0;
  critical_depth = critical_depth + 1;
  apply_terminal_mode();
}

void end_critical_section() {
  if (critical_depth > 0) critical_depth = critical_depth - 1;
  apply_terminal_mode();
}

int interrupt_requested() { return noted_signal; }
