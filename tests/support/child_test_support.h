// Test helpers of the console and process services: running a piece of the
// test in a forked child, with its standard input and output on pipes or on
// a pseudo-terminal. What ends a process (dos_exit, signals, the end of
// input) can only be watched from outside it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/console.h"

namespace child_test {

// Exit status, or 128 + signal, as ProcessResult counts it. A child that
// has not ended after `timeout_ms` is killed: a hanging child fails its
// test instead of stalling the run.
inline int wait_status(pid_t pid, int timeout_ms = 10000) {
  int wstatus = 0;
  for (int waited = 0;; waited += 2) {
    pid_t done = waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) break;
    if (done < 0) return -1;
    if (waited >= timeout_ms) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// Reads from `fd` until `count` bytes have arrived, the other side closes,
// or `timeout_ms` passes.
inline std::string read_bytes(int fd, size_t count, int timeout_ms = 5000) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (got.size() < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[256];
    ssize_t n = read(fd, buffer, std::min(sizeof buffer, count - got.size()));
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

// Forks before anything of this process is pending in its stdio buffers, so
// that the child cannot print it a second time.
inline pid_t clean_fork() {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) console_unscript();
  return pid;
}

struct PipeRun {
  int status = -1;
  std::string out;  // the child's standard output
  std::string report;  // what the child wrote to its report descriptor
};

// Runs `body(report_fd)` in a child whose standard input is `input` (which
// then ends) and whose standard output is captured. The child ends with
// status 0 when `body` returns.
template <typename Body>
PipeRun run_with_pipes(const std::string& input, Body body) {
  int in[2], out[2], report[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(report) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = clean_fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    close(report[0]);
    body(report[1]);
    std::fflush(stdout);
    _exit(0);
  }
  close(in[0]);
  close(out[1]);
  close(report[1]);
  if (!input.empty() && write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size()))
    throw std::runtime_error("short write to the child");
  close(in[1]);
  PipeRun run;
  run.out = read_bytes(out[0], 1 << 20);
  run.report = read_bytes(report[0], 1 << 20);
  close(out[0]);
  close(report[0]);
  run.status = wait_status(pid);
  return run;
}

// A child on a pseudo-terminal: the terminal is its controlling terminal and
// its standard input, output and error. The test keeps the terminal side
// open too, so that it can read the modes the child leaves behind.
struct PtyChild {
  pid_t pid = -1;
  int master = -1;
  int terminal = -1;
  int report = -1;  // read end of the child's report descriptor
  termios found{};  // the terminal's modes before the child ran

  ~PtyChild() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      wait_status(pid, 0);
    }
    for (int fd : {master, terminal, report})
      if (fd >= 0) close(fd);
  }

  // Keys as the terminal would send them.
  void type(const std::string& keys) const {
    if (write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
      throw std::runtime_error("short write to the terminal");
  }

  termios modes() const {
    termios t{};
    tcgetattr(terminal, &t);
    return t;
  }

  // Waits until the child has put the terminal in raw mode.
  bool wait_raw(int timeout_ms = 5000) const {
    for (int waited = 0; waited < timeout_ms; waited += 2) {
      if ((modes().c_lflag & ICANON) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  int finish() {
    int status = wait_status(pid);
    pid = -1;
    return status;
  }
};

template <typename Body>
void start_on_pty(PtyChild& child, Body body) {
  if (openpty(&child.master, &child.terminal, nullptr, nullptr, nullptr) != 0)
    throw std::runtime_error("openpty failed");
  tcgetattr(child.terminal, &child.found);
  int report[2];
  if (pipe(report) != 0) throw std::runtime_error("pipe failed");
  child.pid = clean_fork();
  if (child.pid == 0) {
    setsid();
    ioctl(child.terminal, TIOCSCTTY, 0);
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(child.terminal, fd);
    close(child.terminal);
    close(child.master);
    close(report[0]);
    body(report[1]);
    std::fflush(stdout);
    _exit(0);
  }
  close(report[1]);
  child.report = report[0];
}

// The modes a program must leave behind as it found them.
inline bool same_modes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cflag == b.c_cflag && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME] &&
         a.c_cc[VINTR] == b.c_cc[VINTR] && a.c_cc[VQUIT] == b.c_cc[VQUIT] &&
         a.c_cc[VSUSP] == b.c_cc[VSUSP];
}

}  // namespace child_test
