#include "keys_console/console_input.h"

#include <algorithm>
#include <cstring>

#include "base/wipe.h"
#include "platform/console.h"

namespace {

constexpr uint8_t key_enter = 0x0D;
constexpr uint8_t key_backspace = 0x08;
// Index 255 is never written here: it is the terminator of a full line.
constexpr size_t longest_line = 255;

// Each echo is on the screen as soon as its key has been handled.
void echo(const char* text) {
  console_print("%s", text);
  console_flush();
}

// A full line still belongs to the passphrase up to its Enter: the keys
// typed after the 255th must not answer the questions that follow.
void drop_rest_of_line() {
  for (;;) {
    uint8_t code = console_read_key();
    bool enter = code == key_enter;
    secure_wipe(code);
    if (enter) break;
  }
  echo("\n");
}

}  // namespace

void read_hidden_line(std::span<uint8_t, 256> line) {
  size_t n = 0;
  while (n < longest_line) {
    uint8_t code = console_read_key();
    if (code == key_enter) {
      echo("\n");
      line[n] = 0;
      return;
    }
    if (code == key_backspace) {
      if (n > 0) {
        --n;
        echo("\b \b");
      }
      continue;
    }
    echo("*");
    line[n] = code;
    ++n;
  }
  drop_rest_of_line();
}

char read_choice(const char* letters) {
  for (;;) {
    auto c = static_cast<char>(console_upper(console_read_single_key()));
    if (c != 0 && std::strchr(letters, c) != nullptr) {
      console_print("%c\n", c);
      return c;
    }
  }
}

int ask_yes_no() {
  for (;;) {
    switch (console_read_single_key()) {
      case 'y':
      case 'Y':
        echo("Yes\n\n");
        return 1;
      case 'n':
      case 'N':
        echo("No\n\n");
        return 0;
      default:
        break;
    }
  }
}
