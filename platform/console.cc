#include "platform/console.h"

#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/secret_memory.h"
#include "platform/host.h"
#include "platform/process.h"

namespace {

// How long the rest of an escape sequence may take to arrive after ESC
// before the ESC counts as the Escape key, and between the bytes of a
// sequence.
constexpr int escape_wait_ms = 50;

constexpr int byte_timeout = -1;
constexpr int byte_end = -2;

enum class KeyboardKind : uint8_t { unknown, terminal, stream };

// Typed keys pass through here, passphrases among them: every byte is
// zeroed once it is taken, and the record is kept out of swap.
struct Keyboard {
  KeyboardKind kind = KeyboardKind::unknown;
  bool ended = false;
  std::array<uint8_t, 64> bytes{};  // read from standard input, not yet decoded
  size_t head = 0;
  size_t tail = 0;
  std::array<uint8_t, 4> codes{};  // decoded, not yet delivered (a scan code)
  size_t codes_head = 0;
  size_t codes_tail = 0;
};
Keyboard keyboard;

struct Screen {
  bool known = false;
  bool terminal = false;
  bool at_line_start = true;
};
Screen screen;

// Output off a terminal (a pipe, a file) waits here instead of costing a
// write for each call (a row for every track of a pass). It goes out when
// the buffer is full, when a key is read, at every end of the program,
// and whenever 10 ms have passed since the last write, so that a
// reader of the pipe sees a pass's rows as they come.
constexpr size_t screen_buffer_size = 65536;
constexpr uint64_t screen_write_every_ns = 10 * 1000 * 1000;
struct ScreenBuffer {
  std::array<char, screen_buffer_size> bytes{};
  // Bytes below `used` are complete: a signal handler may write them out.
  std::atomic<size_t> used{0};
  // Held while the buffer changes: the main thread prints, but another
  // thread may flush before it ends the process (a simulated crash).
  std::atomic<bool> busy{false};
  // A write is under way, from a thread the ending signals do not reach.
  std::atomic<bool> writing{false};
  uint64_t written_ns = 0;  // when the last write went out
};
ScreenBuffer screen_buffer;

struct Script {
  bool active = false;
  std::string keys;
  size_t next = 0;
  std::string output;
  bool at_line_start = true;
};
Script script;
void (*script_end_handler)() = nullptr;

bool screen_is_terminal() {
  if (!screen.known) {
    screen.known = true;
    screen.terminal = isatty(STDOUT_FILENO) == 1;
  }
  return screen.terminal;
}

bool keyboard_is_terminal() {
  if (keyboard.kind == KeyboardKind::unknown) {
    lock_secret_memory(&keyboard, sizeof keyboard);
    keyboard.kind = terminal_enter_raw() ? KeyboardKind::terminal : KeyboardKind::stream;
  }
  return keyboard.kind == KeyboardKind::terminal;
}

// True when cursor moves are shown as ANSI sequences.
bool ansi_screen() { return !script.active && screen_is_terminal(); }

bool& at_line_start() { return script.active ? script.at_line_start : screen.at_line_start; }

uint64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000000000 + uint64_t(now.tv_nsec);
}

// All of it to standard output, as far as it takes it (a closed pipe
// takes nothing; the output is then lost, as stdio would lose it).
// Async-signal-safe.
void write_out(const char* text, size_t length) {
  while (length > 0) {
    ssize_t n = write(STDOUT_FILENO, text, length);
    if (n > 0) {
      text += n;
      length -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{STDOUT_FILENO, POLLOUT, 0};
      poll(&p, 1, -1);
    } else {
      return;
    }
  }
}

void hold_buffer() {
  while (screen_buffer.busy.exchange(true, std::memory_order_acquire)) {
  }
}
void release_buffer() { screen_buffer.busy.store(false, std::memory_order_release); }

// Writes out what waits, and `text` after it, with the ending signals held
// off: a handler that ran amid the write would write the same bytes again.
// The buffer is held.
void flush_buffer(const char* text = nullptr, size_t length = 0) {
  size_t used = screen_buffer.used.load(std::memory_order_relaxed);
  if (used == 0 && length == 0) return;
  sigset_t ending, before;
  sigemptyset(&ending);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, s);
  pthread_sigmask(SIG_BLOCK, &ending, &before);
  screen_buffer.writing.store(true, std::memory_order_relaxed);
  write_out(screen_buffer.bytes.data(), used);
  write_out(text, length);
  screen_buffer.used.store(0, std::memory_order_relaxed);
  screen_buffer.writing.store(false, std::memory_order_relaxed);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  screen_buffer.written_ns = monotonic_ns();
}

void buffer_text(const char* text, size_t length) {
  hold_buffer();
  size_t used = screen_buffer.used.load(std::memory_order_relaxed);
  if (used + length > screen_buffer.bytes.size()) {
    flush_buffer(text, length);
  } else {
    std::memcpy(screen_buffer.bytes.data() + used, text, length);
    // The bytes are in place before a handler can count them.
    std::atomic_signal_fence(std::memory_order_release);
    screen_buffer.used.store(used + length, std::memory_order_relaxed);
    if (monotonic_ns() - screen_buffer.written_ns >= screen_write_every_ns) flush_buffer();
  }
  release_buffer();
}

void emit(const char* text, size_t length) {
  if (length == 0) return;
  if (script.active) {
    script.output.append(text, length);
  } else if (screen_is_terminal()) {
    // On the screen at once, as on the PC: the pass's progress has no
    // line end.
    write_out(text, length);
  } else {
    buffer_text(text, length);
  }
  at_line_start() = text[length - 1] == '\n';
}

void emit(const char* text) { emit(text, std::strlen(text)); }

// ---- the keyboard ----

int take_byte() {
  uint8_t b = keyboard.bytes[keyboard.head];
  keyboard.bytes[keyboard.head] = 0;
  ++keyboard.head;
  return b;
}

// Gives back the byte just taken, to be decoded again.
void untake_byte(int b) { keyboard.bytes[--keyboard.head] = static_cast<uint8_t>(b); }

// The next byte of standard input: waits at most `timeout_ms` (forever when
// negative). Returns byte_timeout or byte_end instead of a byte.
int next_byte(int timeout_ms) {
  if (keyboard.head < keyboard.tail) return take_byte();
  if (keyboard.ended) return byte_end;
  for (;;) {
    if (timeout_ms >= 0) {
      pollfd p{STDIN_FILENO, POLLIN, 0};
      int ready = poll(&p, 1, timeout_ms);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return byte_timeout;
    }
    ssize_t n = read(STDIN_FILENO, keyboard.bytes.data(), keyboard.bytes.size());
    if (n > 0) {
      keyboard.head = 0;
      keyboard.tail = static_cast<size_t>(n);
      return take_byte();
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{STDIN_FILENO, POLLIN, 0};
      poll(&p, 1, timeout_ms);
      continue;
    }
    // End of file, a hung-up terminal or a read error: no more keys.
    keyboard.ended = true;
    return byte_end;
  }
}

// Scan code of a cursor or function key, from the final byte of its escape
// sequence and its first parameter (-1 when there is none), or 0 when the
// sequence names no key of the PC keyboard.
uint8_t scan_code_of(uint8_t final_byte, int parameter) {
  if (final_byte == '~') {
    switch (parameter) {
      case 1: case 7: return 0x47;  // Home
      case 2: return 0x52;          // Insert
      case 3: return 0x53;          // Delete
      case 4: case 8: return 0x4F;  // End
      case 5: return 0x49;          // Page Up
      case 6: return 0x51;          // Page Down
      case 11: case 12: case 13: case 14: case 15:
        return static_cast<uint8_t>(0x3B + parameter - 11);  // F1-F5
      case 17: case 18: case 19: case 20: case 21:
        return static_cast<uint8_t>(0x40 + parameter - 17);  // F6-F10
      case 23: return 0x85;  // F11
      case 24: return 0x86;  // F12
      default: return 0;
    }
  }
  // Letter keys carry no number, or 1 when a modifier follows.
  if (parameter != -1 && parameter != 1) return 0;
  switch (final_byte) {
    case 'A': return 0x48;  // Up
    case 'B': return 0x50;  // Down
    case 'C': return 0x4D;  // Right
    case 'D': return 0x4B;  // Left
    case 'H': return 0x47;  // Home
    case 'F': return 0x4F;  // End
    case 'P': return 0x3B;  // F1
    case 'Q': return 0x3C;  // F2
    case 'R': return 0x3D;  // F3
    case 'S': return 0x3E;  // F4
    default: return 0;
  }
}

// Reads the rest of a sequence after ESC and its introducer ('[' or 'O'):
// parameters, intermediates, final byte. Returns the scan code, or 0 when
// the sequence is unknown, incomplete or malformed; it is then dropped.
// Modifiers (the parameters after the first) are ignored.
uint8_t read_sequence() {
  int parameter = -1;
  bool first = true;  // still in the first parameter
  bool plain = true;  // digits and ';' only
  int b = next_byte(escape_wait_ms);
  if (b == '[') {
    // The Linux console's F1-F5: ESC [ [ A to ESC [ [ E.
    b = next_byte(escape_wait_ms);
    return b >= 'A' && b <= 'E' ? static_cast<uint8_t>(0x3B + b - 'A') : 0;
  }
  for (;; b = next_byte(escape_wait_ms)) {
    if (b < 0) return 0;
    if (b >= 0x40 && b <= 0x7E) return plain ? scan_code_of(static_cast<uint8_t>(b), parameter) : 0;
    if (b >= '0' && b <= '9') {
      if (first) parameter = (parameter < 0 ? 0 : parameter) * 10 + (b - '0');
      if (parameter > 1000) plain = false;
    } else if (b == ';') {
      first = false;
    } else if (b >= 0x20 && b <= 0x3F) {
      plain = false;  // private markers and intermediates: no key of ours
    } else {
      // Not part of a sequence: the sequence was broken off, and this is
      // a key of its own.
      untake_byte(b);
      return 0;
    }
  }
}

void queue_code(uint8_t code) {
  if (keyboard.codes_head == keyboard.codes_tail) keyboard.codes_head = keyboard.codes_tail = 0;
  if (keyboard.codes_tail == keyboard.codes.size()) return;  // cannot happen: one code at a time
  keyboard.codes[keyboard.codes_tail++] = code;
}

// One key from the terminal, translated, or byte_end.
int read_terminal_key() {
  for (;;) {
    int b = next_byte(-1);
    if (b == byte_end) return byte_end;
    if (b == 0x7F) return 0x08;
    if (b == 0x0A) return 0x0D;
    if (b != 0x1B) return b;
    int next = next_byte(escape_wait_ms);
    if (next == '[' || next == 'O') {
      uint8_t scan = read_sequence();
      if (scan == 0) continue;
      queue_code(scan);
      return 0x00;
    }
    if (next >= 0) untake_byte(next);  // Alt+key, or a second ESC
    return 0x1B;
  }
}

constexpr int key_ctrl_c = 0x03;

// Ctrl-C typed where a key is awaited: the run ends as a DOS program ends at
// Ctrl-Break, through the exit service, so that the exit handlers wipe the
// keys and the terminal is restored. Nothing is being written then: the pass
// awaits no key.
[[noreturn]] void ctrl_break() {
  emit("^C\n");
  dos_exit(1);
}

int read_real_key() {
  if (keyboard.codes_head < keyboard.codes_tail) {
    uint8_t code = keyboard.codes[keyboard.codes_head];
    keyboard.codes[keyboard.codes_head++] = 0;
    return code;
  }
  if (!keyboard_is_terminal()) return next_byte(-1);
  terminal_await_key(true);
  int key = read_terminal_key();
  terminal_await_key(false);
  if (key == key_ctrl_c) ctrl_break();
  return key;
}

[[noreturn]] void input_ended() {
  emit("\nInput ended while a key was awaited.\n");
  dos_exit(1);
}

}  // namespace

uint8_t console_read_key() {
  host_prepare();
  if (script.active) {
    if (script.next >= script.keys.size()) {
      if (script_end_handler) script_end_handler();
      std::fprintf(stderr,
                   "console script: a key was read after the last of the %zu scripted keys\n",
                   script.keys.size());
      std::abort();
    }
    return static_cast<uint8_t>(script.keys[script.next++]);
  }
  console_flush();
  int key = read_real_key();
  if (key < 0) input_ended();
  return static_cast<uint8_t>(key);
}

uint8_t console_read_single_key() {
  uint8_t key = console_read_key();
  if (key == 0) console_read_key();  // the scan code
  return key;
}

void console_print(const char* format, ...) {
  host_prepare();
  std::array<char, 512> text;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int length = std::vsnprintf(text.data(), text.size(), format, args);
  va_end(args);
  if (length >= 0 && static_cast<size_t>(length) < text.size()) {
    emit(text.data(), static_cast<size_t>(length));
  } else if (length >= 0) {
    std::string long_text(static_cast<size_t>(length) + 1, '\0');
    std::vsnprintf(long_text.data(), long_text.size(), format, again);
    emit(long_text.data(), static_cast<size_t>(length));
  }
  va_end(again);
}

void console_clear_screen() {
  host_prepare();
  if (!ansi_screen()) return;
  emit("\x1b[2J\x1b[H");
  at_line_start() = true;
}

void console_goto(int column, int row) {
  host_prepare();
  if (!ansi_screen()) {
    if (!at_line_start()) emit("\n", 1);
    return;
  }
  column = column < 1 ? 1 : column;
  row = row < 1 ? 1 : row;
  std::array<char, 32> sequence;
  int length = std::snprintf(sequence.data(), sequence.size(), "\x1b[%d;%dH", row, column);
  emit(sequence.data(), static_cast<size_t>(length));
  at_line_start() = column == 1;
}

void console_read_line(std::span<char> line) {
  if (line.empty()) return;
  bool echo = !script.active && keyboard_is_terminal();
  size_t n = 0;
  for (;;) {
    uint8_t key = console_read_key();
    if (key == 0x0D || key == 0x0A) {
      if (echo) emit("\n");
      break;
    }
    if (key == 0x00) {
      console_read_key();  // the scan code of a cursor or function key
      continue;
    }
    if (key == 0x08) {
      if (n > 0) {
        --n;
        if (echo) emit("\b \b");
      }
      continue;
    }
    if ((key < 0x20 && key != '\t') || key == 0x7F) continue;
    if (n + 1 < line.size()) {
      line[n++] = static_cast<char>(key);
      if (echo) emit(&line[n - 1], 1);
    }
  }
  line[n] = '\0';
}

void console_flush() {
  if (screen_buffer.used.load(std::memory_order_relaxed) == 0) return;
  hold_buffer();
  flush_buffer();
  release_buffer();
}

void screen_flush_at_signal() {
  if (screen_buffer.writing.load(std::memory_order_relaxed)) return;
  size_t used = screen_buffer.used.load(std::memory_order_relaxed);
  std::atomic_signal_fence(std::memory_order_acquire);
  write_out(screen_buffer.bytes.data(), used);
  screen_buffer.used.store(0, std::memory_order_relaxed);
}

bool console_is_terminal() { return ansi_screen(); }

void console_script(std::string_view keys) {
  host_prepare();
  script.active = true;
  script.keys.assign(keys);
  script.next = 0;
  script.output.clear();
  script.at_line_start = true;
}

std::string console_take_output() { return std::exchange(script.output, std::string()); }

size_t console_script_left() {
  return script.active ? script.keys.size() - script.next : 0;
}

void console_script_on_end(void (*handler)()) { script_end_handler = handler; }

void console_unscript() {
  script = Script{};
}
