/*
 * Checks the console in three settings: keys scripted inside the test process, a child whose input
 * and output are pipes or a socket, and a child on a pseudo-terminal. Scripted tests load keys
 * with console_script, call the console and collect the screen with console_take_output, so they
 * share one script that must be removed afterwards. The other tests fork, since there the console
 * may end the whole process, and judge the child by its exit status, its output bytes and, where
 * needed, a separate report channel. On pipes keys are plain bytes; on a terminal escape sequences
 * become PC key codes.
 */
#include "platform/console.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <array>
#include <string>
#include <vector>

#include "child_test_support.h"
#include "platform/process.h"
#include "test_support.h"

namespace {

using child_test::PtyChild;

// Works from the pointer and the length, so zero bytes inside key codes show up in the dump
// instead of ending it.
std::string hex_of(const std::string& text) {
  return hex(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

class ConsoleScript : public ::testing::Test {
 protected:
  // The script belongs to the process, not to the fixture. Removing it here, which also happens
  // after a failed assertion, keeps one test's leftover keys from the next.
  void TearDown() override { console_unscript(); }
};

// ---- the in-process seam ----

TEST_F(ConsoleScript, DeliversScriptedKeysByteForByte) {
  // The explicit length 8 is needed because of the zero byte: built from the bare literal, the
  // string would stop after "a\r\n".
  const std::string keys("a\r\n\x00\x48\xff\x1b\x7f", 8);
  console_script(keys);
  EXPECT_EQ(console_script_left(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    uint8_t expected = static_cast<uint8_t>(keys[i]);
    uint8_t got = console_read_key();
    EXPECT_EQ(got, expected) << "key " << i << ": expected 0x" << std::hex << int{expected}
                             << ", got 0x" << int{got};
  }
  EXPECT_EQ(console_script_left(), 0u);
}

TEST_F(ConsoleScript, CapturesFormattedOutputUntilTaken) {
  console_script("");
  console_print("Drive %c is physical hard drive %u, cylinder %u, head %u\n\n", 'C', 0u, 5u, 1u);
  EXPECT_EQ(console_take_output(), "Drive C is physical hard drive 0, cylinder 5, head 1\n\n");
  EXPECT_EQ(console_take_output(), "");
  // Longer than the formatting buffer.
  std::string long_text(3000, 'x');
  // The 3000 characters and the two angle brackets must come back whole, so a cut at the buffer's
  // end would show as a missing ">".
  console_print("<%s>", long_text.c_str());
  EXPECT_EQ(console_take_output(), "<" + long_text + ">");
}

TEST_F(ConsoleScript, ClearAndGotoHaveThePlainRendering) {
  struct Case {
    const char* name;
    const char* before;  // printed first
    const char* after;   // printed after the clear and the goto
    const char* expected;
  };
  // A move ends an open line and does nothing else. In mid-line, the clear after "Cylinder 3, Head
  // 1 " gives the one "\n", and both gotos then find the line empty and add nothing.
  const Case cases[] = {
      {"at the start", "", "x", "x"},
      {"after a full line", "line\n", "x", "line\nx"},
      {"in mid-line", "Cylinder 3, Head 1 ", "x", "Cylinder 3, Head 1 \nx"},
      {"after a lone newline", "\n", "x", "\nx"},
  };
  for (const Case& c : cases) {
    console_script("");
    console_print("%s", c.before);
    console_clear_screen();
    console_goto(1, 11);
    console_goto(1, 12);  // a second move adds nothing at the start of a line
    console_print("%s", c.after);
    std::string got = console_take_output();
    EXPECT_EQ(got, c.expected) << c.name << ": got " << hex_of(got);
  }
}

TEST_F(ConsoleScript, ReadLineEndsAtEnterAndEditsWithBackspace) {
  struct Case {
    const char* name;
    std::string keys;
    size_t size;
    const char* expected;
    size_t left;  // keys not read by the line
  };
  // `size` counts the terminator, so 4 keeps "123", and "456" is read but dropped up to Enter,
  // leaving 0 keys. In the last case the pair 00 48 goes as one key, 1b and 03 go as control
  // codes, and the tab stays.
  const std::vector<Case> cases = {
      {"carriage return", "0,5,1\rz", 16, "0,5,1", 1},
      {"line feed", "0,5,1\nz", 16, "0,5,1", 1},
      {"empty line", "\r", 16, "", 0},
      {"backspace", "0,7\b5,1\r", 16, "0,5,1", 0},
      {"backspace on empty line", "\b\b1\r", 16, "1", 0},
      {"too long: the rest is dropped", "123456\r", 4, "123", 0},
      {"extended keys and control codes ignored", std::string("1\x00\x48,\x1b\x03 2\t3\r", 11), 16,
       "1, 2\t3", 0},
  };
  for (const Case& c : cases) {
    console_script(c.keys);
    std::array<char, 32> line;
    // The filler exposes a missing terminator, which a zeroed array would hide.
    line.fill('#');
    console_read_line(std::span(line.data(), c.size));
    EXPECT_STREQ(line.data(), c.expected) << c.name;
    EXPECT_EQ(console_script_left(), c.left) << c.name;
    EXPECT_EQ(console_take_output(), "") << c.name << ": scripted input is not echoed";
  }
}

// A cursor or function key is one answer: its scan code (F10's is 'D')
// never reaches the next question.
TEST_F(ConsoleScript, SingleKeyTakesAnExtendedKeyWhole) {
  // The literal is split because "\x44d" would be read as one hex escape. The six bytes make four
  // keys: 00 44, 'd', 00 00 and 03. Each pair is used up by a single read that returns 0.
  console_script(std::string("\x00\x44" "d\x00\x00" "\x03", 6));
  EXPECT_EQ(console_read_single_key(), 0);
  EXPECT_EQ(console_read_single_key(), 'd');
  EXPECT_EQ(console_read_single_key(), 0);
  EXPECT_EQ(console_read_single_key(), 0x03) << "a scripted Ctrl-C is a key";
  EXPECT_EQ(console_script_left(), 0u);
}

// The statement runs in a child process, so its script never reaches this one and the fixture is
// not needed. The first read takes "a", and the second finds nothing and must abort.
TEST(ConsoleScriptDeathTest, RunningOutOfScriptAbortsTheTest) {
  EXPECT_DEATH(
      {
        console_script("a");
        console_read_key();
        console_read_key();
      },
      "a key was read after the last of the 1 scripted keys");
}

// ---- standard input and output on pipes ----

TEST(ConsolePipes, KeysAreBytesAsTheyStandAndTheEndIsOneLine) {
  // Off a terminal nothing is translated: the line feed stays 0a, DEL stays 7f, and 1b 5b 41
  // arrives as three keys rather than as Up.
  const std::string input("a\n\r\x7f\x1b[A\x00\xff\x03", 10);
  auto run = child_test::run_with_pipes(input, [](int) {
    console_print("Key? ");
    // The loop has no exit of its own. The child ends inside console_read_key when the pipe runs
    // dry, which gives status 1 and the message.
    for (;;) console_print("%02x ", console_read_key());
  });
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "Key? 61 0a 0d 7f 1b 5b 41 00 ff 03 \nInput ended while a key was awaited.\n")
      << hex_of(run.out);
}

TEST(ConsolePipes, InputEndingInsideALineEndsTheProgram) {
  auto run = child_test::run_with_pipes("0,5", [](int report) {
    std::array<char, 16> line{};
    console_read_line(line);
    // Reached only if the line read returns without having seen Enter. The empty report below
    // therefore proves that the read ended the process.
    if (write(report, "returned", 8) < 0) _exit(3);
  });
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "\nInput ended while a key was awaited.\n");
  EXPECT_EQ(run.report, "");
}

// Only the first goto finds an open line, after "abc", and ends it. The clear at the start and the
// goto after "x\n" print nothing.
TEST(ConsolePipes, PlainScreenWithoutATerminal) {
  auto run = child_test::run_with_pipes("", [](int) {
    console_clear_screen();
    console_print("abc");
    console_goto(1, 5);
    console_print("x\n");
    console_goto(1, 6);
    console_print("y");
    dos_exit(0);
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "abc\nx\ny");
}

// Output waits off a terminal, but a signal that ends the program writes
// it out first: a row alone, and a row just after other text (which waits
// for the next write).
TEST(ConsolePipes, ASignalWritesOutWhatWaits) {
  for (const char* before : {"", "Encrypting"}) {
    auto run = child_test::run_with_pipes("", [before](int) {
      console_print("%s", before);
      console_goto(1, 11);
      console_print("Cylinder %u, Head %u ", 0u, 1u);
      raise(SIGTERM);
    });
    EXPECT_EQ(run.status, 1);
    // With "Encrypting" before it, the row's goto adds a newline; with nothing before it, the row
    // stands alone. Status 1 above means that the child exited through its handler and was not
    // killed by the signal.
    EXPECT_EQ(run.out, std::string(before) + (*before ? "\n" : "") + "Cylinder 0, Head 1 ");
  }
}

// Rows like a pass's, to a socket that keeps each write apart: the bytes
// are the same as ever, in far fewer writes than rows.
TEST(ConsolePipes, OutputOffATerminalIsWrittenInBatches) {
  int out[2];
  // A SOCK_SEQPACKET socket keeps message boundaries, so each recv returns exactly one write and
  // the loop below can count them. A pipe would run them together.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, out), 0);
  constexpr unsigned rows = 3000;
  pid_t pid = child_test::clean_fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    close(out[0]);
    console_print("Encrypting");
    for (unsigned t = 0; t < rows; ++t) {
      console_goto(1, 11);
      console_print("Cylinder %u, Head %u ", t / 16, t % 16);
    }
    console_goto(1, 12);
    console_print("\n\nDone.\n");
    dos_exit(0);
  }
  // The child must hold the only copy of this end. Otherwise recv would never report the end of
  // the stream and the loop would hang.
  close(out[1]);
  std::string expected = "Encrypting";
  for (unsigned t = 0; t < rows; ++t)
    expected += "\nCylinder " + std::to_string(t / 16) + ", Head " + std::to_string(t % 16) + " ";
  // Three newlines: one from the goto that ends the last row, two from the text itself.
  expected += "\n\n\nDone.\n";
  std::string got;
  unsigned writes = 0;
  // What does not fit in the buffer is lost from a packet, so it must be at least as large as the
  // largest single write.
  std::array<char, 65536> packet;
  for (ssize_t n; (n = recv(out[0], packet.data(), packet.size(), 0)) > 0; ++writes)
    got.append(packet.data(), static_cast<size_t>(n));
  close(out[0]);
  EXPECT_EQ(child_test::wait_status(pid), 0);
  EXPECT_EQ(got, expected);
  // One write for each row would make 3000; the limit asks for fewer than 300.
  EXPECT_LT(writes, rows / 10);
}

// A prompt is out before its key is awaited: the other side answers only
// what it has seen.
TEST(ConsolePipes, APromptIsWrittenBeforeItsKeyIsAwaited) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = child_test::clean_fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    for (const char* prompt : {"Continue? ", "Sure? "}) {
      console_print("%s", prompt);
      console_print("%c\n", console_read_key());
    }
    dos_exit(0);
  }
  close(in[0]);
  // With this copy left open, the last read would not meet the end of the output when the child
  // exits.
  close(out[1]);
  // The 10 bytes are exactly "Continue? ", and no key has been sent yet. A prompt still held in
  // the buffer would leave both sides waiting for each other.
  EXPECT_EQ(child_test::read_bytes(out[0], 10), "Continue? ");
  ASSERT_EQ(write(in[1], "y", 1), 1);
  EXPECT_EQ(child_test::read_bytes(out[0], 8), "y\nSure? ");
  ASSERT_EQ(write(in[1], "n", 1), 1);
  close(in[1]);
  // Asks for more than can come, so that any output after "n\n" would be noticed.
  EXPECT_EQ(child_test::read_bytes(out[0], 100), "n\n");
  close(out[0]);
  EXPECT_EQ(child_test::wait_status(pid), 0);
}

TEST(ConsolePipes, AClosedOutputPipeDoesNotKillTheProgram) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // Closed before the fork, so that no process holds the reading end and the child's writes fail
  // with EPIPE. By default SIGPIPE would kill it.
  close(out[0]);
  pid_t pid = child_test::clean_fork();
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    console_print("%s\n", std::string(100000, 'x').c_str());
    // Forces the write to be tried before the exit; status 7 then shows that the child went on
    // past the failure.
    console_flush();
    dos_exit(7);
  }
  close(out[1]);
  EXPECT_EQ(child_test::wait_status(pid), 7);
}

// ---- the terminal ----

// A child that reads `count` keys from its terminal and reports each code.
void start_key_reader(PtyChild& child, size_t count) {
  // `count` is in codes, not keystrokes: an extended key such as Up is two, 00 and 48. The child
  // exits by itself after the last one, so a wrong count would leave it waiting or end it early.
  child_test::start_on_pty(child, [count](int report) {
    for (size_t i = 0; i < count; ++i) {
      uint8_t key = console_read_key();
      if (write(report, &key, 1) != 1) _exit(3);
    }
    dos_exit(0);
  });
}

TEST(ConsoleTerminal, TranslatesKeysToTheCodesOfThePcKeyboard) {
  struct Case {
    const char* name;
    std::string typed;
    std::string codes;
  };
  using namespace std::string_literals;
  // The s suffix keeps codes that begin with a zero byte; as plain C strings they would be empty.
  // "c" stands apart in the last case because "\x50c" would be one escape. Dropped sequences are
  // followed by "z", which must be the next code to arrive.
  const std::vector<Case> cases = {
      {"letter", "c", "c"},
      {"byte above 0x7f", "\xe9", "\xe9"},
      {"Enter", "\r", "\r"},
      {"line feed is Enter", "\n", "\r"},
      {"DEL is Backspace", "\x7f", "\b"},
      {"Backspace", "\b", "\b"},
      {"Ctrl-Z is a key", "\x1a", "\x1a"},
      {"Ctrl-\\ is a key", "\x1c", "\x1c"},
      {"Ctrl-S is a key", "\x13", "\x13"},
      {"lone Escape", "\x1b", "\x1b"},
      {"Alt+x", "\x1bx", "\x1bx"},
      {"Escape before Up", "\x1b\x1b[A", "\x1b\x00\x48"s},
      {"Up", "\x1b[A", "\x00\x48"s},
      {"Down", "\x1b[B", "\x00\x50"s},
      {"Right", "\x1b[C", "\x00\x4d"s},
      {"Left", "\x1b[D", "\x00\x4b"s},
      {"Up, application mode", "\x1bOA", "\x00\x48"s},
      {"Home", "\x1b[H", "\x00\x47"s},
      {"End", "\x1b[F", "\x00\x4f"s},
      {"Home, vt", "\x1b[1~", "\x00\x47"s},
      {"Insert", "\x1b[2~", "\x00\x52"s},
      {"Delete", "\x1b[3~", "\x00\x53"s},
      {"End, vt", "\x1b[4~", "\x00\x4f"s},
      {"Page Up", "\x1b[5~", "\x00\x49"s},
      {"Page Down", "\x1b[6~", "\x00\x51"s},
      {"F1", "\x1bOP", "\x00\x3b"s},
      {"F4", "\x1bOS", "\x00\x3e"s},
      {"F1, Linux console", "\x1b[[A", "\x00\x3b"s},
      {"F5", "\x1b[15~", "\x00\x3f"s},
      {"F6", "\x1b[17~", "\x00\x40"s},
      {"F10", "\x1b[21~", "\x00\x44"s},
      {"F11", "\x1b[23~", "\x00\x85"s},
      {"F12", "\x1b[24~", "\x00\x86"s},
      {"Ctrl+Up: the modifier is ignored", "\x1b[1;5A", "\x00\x48"s},
      {"Shift+F5: the modifier is ignored", "\x1b[15;2~", "\x00\x3f"s},
      {"unknown key dropped", "\x1b[99~z", "z"},
      {"mouse report dropped", "\x1b[<0;3;4Mz", "z"},
      {"focus report dropped", "\x1b[Iz", "z"},
      {"keys typed together", "ab\x1b[Bc", "ab\x00\x50"s "c"},
  };
  size_t total = 0;
  for (const Case& c : cases) total += c.codes.size();

  PtyChild child;
  start_key_reader(child, total);
  // Typing has to wait for raw mode: before it, the terminal would still edit lines and turn
  // Ctrl-Z into a signal.
  ASSERT_TRUE(child.wait_raw());
  termios raw = child.modes();
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_NE(raw.c_oflag & OPOST, 0u) << "output processing stays on";

  for (const Case& c : cases) {
    child.type(c.typed);
    // Waiting for each answer before typing the next case keeps them apart. A lone Escape would
    // otherwise join the bytes that follow it and read as another key.
    std::string got = child_test::read_bytes(child.report, c.codes.size());
    EXPECT_EQ(hex_of(got), hex_of(c.codes)) << c.name;
  }
  EXPECT_EQ(child.finish(), 0);
  EXPECT_TRUE(child_test::same_modes(child.modes(), child.found))
      << "the terminal is restored after dos_exit";
}

TEST(ConsoleTerminal, SigtermWhileAKeyIsAwaitedRestoresTheTerminal) {
  PtyChild child;
  // Asks for two keys but gets one, so after reporting "a" the child goes on to await the second,
  // and the signal finds it there.
  start_key_reader(child, 2);
  ASSERT_TRUE(child.wait_raw());
  child.type("a");
  ASSERT_EQ(child_test::read_bytes(child.report, 1), "a");
  kill(child.pid, SIGTERM);
  EXPECT_EQ(child.finish(), 1);
  EXPECT_TRUE(child_test::same_modes(child.modes(), child.found));
}

// Ctrl-C where a key is awaited ends the run as Ctrl-Break would: "^C",
// the exit handlers, the terminal restored, status 1. Typed ahead while the
// program is busy, it waits in line behind the keys before it.
void note_exit() {
  static const char text[] = "<handler>";
  std::fwrite(text, 1, sizeof text - 1, stdout);
}

TEST(ConsoleTerminal, CtrlCWhereAKeyIsAwaitedEndsTheRun) {
  PtyChild child;
  child_test::start_on_pty(child, [](int report) {
    dos_register_exit_handler(note_exit);
    for (int k = 0; k < 3; ++k) {
      uint8_t key = console_read_key();
      if (write(report, &key, 1) != 1) _exit(3);
      // The pause lets "b" and Ctrl-C arrive while no key is awaited. The second read must still
      // return "b", and only the third meets the Ctrl-C.
      if (k == 0) usleep(200 * 1000);  // busy, no key awaited
    }
    dos_exit(0);
  });
  ASSERT_TRUE(child.wait_raw());
  child.type("a");
  ASSERT_EQ(child_test::read_bytes(child.report, 1), "a");
  child.type("b\x03");
  // Two bytes are asked for and one comes: Ctrl-C ends the run and is not handed over as key 03.
  EXPECT_EQ(child_test::read_bytes(child.report, 2), "b");
  EXPECT_EQ(child.finish(), 1);
  EXPECT_TRUE(child_test::same_modes(child.modes(), child.found));
  EXPECT_EQ(child_test::read_bytes(child.master, 100, 500), "^C\r\n<handler>");
}

TEST(ConsoleTerminal, CtrlCDuringACriticalSectionIsAnInterruptRequest) {
  PtyChild child;
  child_test::start_on_pty(child, [](int report) {
    uint8_t key = console_read_key();
    begin_critical_section();
    // Reported only after the section has begun, so the test cannot type its Ctrl-C too early.
    if (write(report, &key, 1) != 1) _exit(3);
    // Waits at least 5 seconds in all, 5000 steps of 1 ms, so a request that never comes fails the
    // test instead of hanging it.
    for (int i = 0; i < 5000 && interrupt_requested() == 0; ++i) usleep(1000);
    uint8_t noted = static_cast<uint8_t>(interrupt_requested());
    end_critical_section();
    if (write(report, &noted, 1) != 1) _exit(3);
    console_read_key();  // after the section Ctrl-C ends the run again
    dos_exit(0);
  });
  ASSERT_TRUE(child.wait_raw());
  child.type("a");
  ASSERT_EQ(child_test::read_bytes(child.report, 1), "a");
  child.type("\x03");
  std::string noted = child_test::read_bytes(child.report, 1);
  ASSERT_EQ(noted.size(), 1u);
  EXPECT_EQ(noted[0], SIGINT);
  child.type("\x03");
  EXPECT_EQ(child.finish(), 1);
  EXPECT_TRUE(child_test::same_modes(child.modes(), child.found));
}

TEST(ConsoleTerminal, ScreenMovesAreAnsiAndTheLineIsEchoed) {
  PtyChild child;
  child_test::start_on_pty(child, [](int report) {
    console_clear_screen();
    console_goto(3, 5);
    console_print("drive: ");
    std::array<char, 16> line{};
    console_read_line(line);
    std::string text = std::string(line.data()) + "|";
    if (write(report, text.data(), text.size()) < 0) _exit(3);
    dos_exit(0);
  });
  ASSERT_TRUE(child.wait_raw());
  // DEL removes the "5" and is echoed as "\b \b"; Up is ignored without an echo; Enter shows as
  // "\r\n". The line is then "0,1", and the "|" in the report marks its end.
  child.type("0,5\x7f" "1\x1b[A\r");
  EXPECT_EQ(child_test::read_bytes(child.report, 4), "0,1|");
  EXPECT_EQ(child.finish(), 0);
  // console_goto takes the column first and ANSI the row first, so console_goto(3, 5) becomes
  // "\x1b[5;3H".
  const std::string expected = "\x1b[2J\x1b[H\x1b[5;3Hdrive: 0,5\b \b1\r\n";
  std::string shown = child_test::read_bytes(child.master, expected.size());
  EXPECT_EQ(shown, expected) << hex_of(shown);
}

}  // namespace
