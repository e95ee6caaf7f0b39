#include "platform/process.h"
#include "base/secret_memory.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <array>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "child_test_support.h"
#include "platform/console.h"

namespace {

// A runner may start this binary with SIGINT ignored (a background job of a
// script), and the program keeps an ignored signal ignored; these tests are
// about the handled ones.
const bool signals_at_default = [] {
  for (int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, SIG_DFL);
  return true;
}();

// The exit handlers of the children below write their names here.
int handler_report = -1;

void note(const char* text) {
  if (write(handler_report, text, std::strlen(text)) < 0) _exit(3);
}
void first_handler() { note("first "); }
void second_handler() { note("second "); }
void signalled_handler() {
  note("signal ");
  raise(SIGTERM);
}

TEST(ProcessExit, RunsTheHandlersLastRegisteredFirstAndEndsWithTheStatus) {
  auto run = child_test::run_with_pipes("", [](int report) {
    handler_report = report;
    dos_register_exit_handler(first_handler);
    dos_register_exit_handler(second_handler);
    console_print("last words");
    dos_exit(5);
  });
  EXPECT_EQ(run.status, 5);
  EXPECT_EQ(run.report, "second first ");
  EXPECT_EQ(run.out, "last words");
}

TEST(ProcessExit, AReturnFromMainRunsTheHandlersToo) {
  auto run = child_test::run_with_pipes("", [](int report) {
    handler_report = report;
    dos_register_exit_handler(first_handler);
    dos_register_exit_handler(second_handler);
    std::exit(0);  // what a return from main does
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.report, "second first ");
}

TEST(ProcessExit, ASignalDuringTheExitDoesNotCutItShort) {
  auto run = child_test::run_with_pipes("", [](int report) {
    handler_report = report;
    dos_register_exit_handler(first_handler);
    dos_register_exit_handler(signalled_handler);
    dos_exit(4);
  });
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.report, "signal first ");
}

TEST(ProcessSignals, OutsideACriticalSectionTheyEndTheProgramWithStatusOne) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    auto run = child_test::run_with_pipes("", [signal_number](int report) {
      handler_report = report;
      dos_register_exit_handler(first_handler);  // not run: a signal is no exit call
      raise(signal_number);
      note("survived");
    });
    EXPECT_EQ(run.status, 1) << strsignal(signal_number);
    EXPECT_EQ(run.report, "") << strsignal(signal_number);
  }
}

// In process: inside a section a signal ends nothing.
TEST(ProcessSignals, InsideACriticalSectionTheyAreNoted) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    begin_critical_section();
    EXPECT_EQ(interrupt_requested(), 0);
    raise(signal_number);
    raise(SIGHUP);  // a later one does not replace the first
    EXPECT_EQ(interrupt_requested(), signal_number) << strsignal(signal_number);
    end_critical_section();
    EXPECT_EQ(interrupt_requested(), signal_number) << "still told after the section";
  }
  begin_critical_section();
  EXPECT_EQ(interrupt_requested(), 0) << "a new section starts clean";
  end_critical_section();
}

TEST(ProcessSignals, NestedSectionsProtectUntilTheOutermostEnds) {
  begin_critical_section();
  begin_critical_section();
  end_critical_section();
  raise(SIGTERM);
  EXPECT_EQ(interrupt_requested(), SIGTERM);
  begin_critical_section();
  EXPECT_EQ(interrupt_requested(), SIGTERM) << "an inner begin forgets nothing";
  end_critical_section();
  end_critical_section();

  // After the outermost end, a signal ends the program again.
  auto run = child_test::run_with_pipes("", [](int) {
    begin_critical_section();
    begin_critical_section();
    end_critical_section();
    end_critical_section();
    raise(SIGTERM);
    dos_exit(0);
  });
  EXPECT_EQ(run.status, 1);
}

TEST(ProcessProtection, CoreDumpsAreTurnedOff) {
  auto run = child_test::run_with_pipes("", [](int report) {
    disable_core_dumps();
    rlimit limit{};
    getrlimit(RLIMIT_CORE, &limit);
    std::string text = std::to_string(limit.rlim_cur) + " " + std::to_string(limit.rlim_max) +
                       " " + std::to_string(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
    if (write(report, text.data(), text.size()) < 0) _exit(3);
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.report, "0 0 0");
}

// Kilobytes of locked memory, from the kernel's account of the process.
long locked_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmLck:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

TEST(ProcessProtection, SecretMemoryIsLockedWhereTheHostAllows) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer makes mlock a no-op";
#endif
  rlimit limit{};
  getrlimit(RLIMIT_MEMLOCK, &limit);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 64 * 1024)
    GTEST_SKIP() << "this host allows too little locked memory";
  auto run = child_test::run_with_pipes("", [](int report) {
    static std::array<uint8_t, 16 * 1024> secret{};
    long before = locked_kib();
    lock_secret_memory(secret.data(), secret.size());
    lock_secret_memory(nullptr, 0);  // nothing to lock: no harm
    std::string text = std::to_string(locked_kib() - before);
    if (write(report, text.data(), text.size()) < 0) _exit(3);
  });
  EXPECT_EQ(run.status, 0);
  EXPECT_GE(std::stol(run.report), 16) << run.report;
}

}  // namespace
