/*
 * Programs under test run as child processes: one fork-and-exec helper connects the pipes, and its
 * two callers either feed the input and collect both outputs to their end, or hand back the
 * running child for the test to read, wait for or kill. An output counts as ended when a read
 * brings no byte. The drellic, shell, loop device and NBD helpers are built on the collecting
 * form. Failures to set up a file or a pipe are thrown, while a program's own failure comes back
 * as its status.
 */
#include "test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/drellic-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, zero-terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  // With an error_code, remove_all reports a failed removal there instead of throwing, which would
  // end the program from inside a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Opens at the end, so that tellg gives the size, then reads from the start. A short read sets the
// stream's fail state and throws, so a caller does not get a partial file.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path);
  Bytes bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in) throw std::runtime_error("cannot read " + path);
  return bytes;
}

void write_file(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void write_file(const std::string& path, const std::string& text) {
  write_file(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

namespace {

// Makes one read of at most 64 KiB, which blocks while the pipe is empty but open. End of file and
// a read error both leave `into` as it was, and the callers take an unchanged size as the end of
// the output.
void drain(int fd, std::string& into) {
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) into.append(buf, static_cast<size_t>(n));
}

// Forks and runs `argv` with the read end of `in` as its standard input and
// the write ends of `out` (and `err`, when given) as its standard output
// and error. In the parent, closes the child's ends of `in` and `out`.
pid_t start_child(const std::vector<std::string>& argv,
                  const std::map<std::string, std::string>& env, int in[2], int out[2],
                  int err[2]) {
  // Journals of the runs under test go to a folder of the tests, never to
  // the state directory of the user who runs them.
  static TempDir state_home;
  const std::string state_home_path = state_home.path();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    if (err) dup2(err[1], 2);
    // Only the copies on 0, 1 and 2 may stay. If the child kept the write end of its own input, it
    // would not see that input end.
    for (int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    if (err) close(err[0]), close(err[1]);
    // Set before the entries of `env`, so that a test can still give its own XDG_STATE_HOME or
    // unset it.
    setenv("XDG_STATE_HOME", state_home_path.c_str(), 1);
    for (const auto& [name, value] : env) {
      if (value == unset_variable) unsetenv(name.c_str());
      else setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit skips the destructors of static objects: with exit, a failed exec would remove
    // state_home while the parent still uses it. 127 is also the shell's status for a command it
    // cannot find.
    _exit(127);
  }
  close(in[0]);
  // While the parent held this write end, reading the output would not come to an end. The write
  // end of `err` is left open here, and run_process closes it for the same reason.
  close(out[1]);
  return pid;
}

}  // namespace

// One poll loop serves the three pipes. Writing all the input first and reading afterwards could
// deadlock, with the child blocked on a full output pipe and the test on a full input pipe.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          const std::map<std::string, std::string>& env) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe failed");
  pid_t pid = start_child(argv, env, in_pipe, out_pipe, err_pipe);
  close(err_pipe[1]);
  ProcessResult result;
  size_t written = 0;
  int in_fd = in_pipe[1];
  // Writable means only that some room is left. A blocking write of a long input would wait for
  // the child to read it all, and its output would go unread meanwhile.
  fcntl(in_fd, F_SETFL, O_NONBLOCK);
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    int nfds = in_fd >= 0 ? 3 : 2;
    if (poll(fds, static_cast<nfds_t>(nfds), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) {
      size_t before = result.out.size();
      drain(out_pipe[0], result.out);
      if (result.out.size() == before) out_open = false, fds[0].fd = -1;
    }
    if (fds[1].revents) {
      size_t before = result.err.size();
      drain(err_pipe[0], result.err);
      if (result.err.size() == before) err_open = false;
    }
    if (nfds == 3 && fds[2].revents) {
      // The child has closed its input. A write now would raise SIGPIPE, which by default ends the
      // test process, so the rest of the input is dropped.
      if (fds[2].revents & (POLLERR | POLLHUP)) {
        close(in_fd);
        in_fd = -1;
      } else {
        ssize_t n = write(in_fd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        // Any error but a full pipe gives up the rest: counting it as written makes the next test
        // close the pipe.
        if (n < 0 && errno != EAGAIN) written = input.size();
        if (written == input.size()) {
          close(in_fd);
          in_fd = -1;
        }
      }
    }
    if (!out_open && !err_open) break;
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // A child killed by SIGKILL (9) gives 128 + 9 = 137, the status the crash tests expect.
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  return result;
}

Spawned spawn_process(const std::vector<std::string>& argv, const std::string& input,
                      const std::map<std::string, std::string>& env, bool keep_input_open) {
  std::string script = input;
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe)) throw std::runtime_error("pipe failed");
  pid_t pid = start_child(argv, env, in_pipe, out_pipe, nullptr);
  // The keys of a test are few: they fit in the pipe at once.
  if (!script.empty() && write(in_pipe[1], script.data(), script.size()) != static_cast<ssize_t>(script.size()))
    throw std::runtime_error("cannot write the keys");
  if (!keep_input_open) {
    close(in_pipe[1]);
    return Spawned{pid, out_pipe[0], {}};
  }
  // Programs started later would otherwise inherit this write end, and closing it here would no
  // longer end the child's input.
  fcntl(in_pipe[1], F_SETFD, FD_CLOEXEC);
  return Spawned{pid, out_pipe[0], {}, in_pipe[1]};
}

// Each field is set to -1 once dealt with, so a second call does nothing. A child that has ended
// but was not waited for is still reaped here.
void end_process(Spawned& process) {
  if (process.in_fd >= 0) close(process.in_fd);
  process.in_fd = -1;
  if (process.pid > 0) {
    kill(process.pid, SIGKILL);
    waitpid(process.pid, nullptr, 0);
  }
  process.pid = -1;
  if (process.out_fd >= 0) close(process.out_fd);
  process.out_fd = -1;
}

// Tries up to 6000 times with 10 ms between, 60 seconds of sleep besides the time nbdinfo takes.
// The socket file alone proves little, so nbdinfo must also get a size from the server.
bool wait_for_nbd_server(int& pid, const std::string& socket, const std::function<bool()>& refused) {
  const std::string uri = "nbd+unix:///?socket=" + socket;
  for (int i = 0; i < 6000; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      // The child is reaped here and the system may reuse its number, so the caller must not
      // signal or wait for it again.
      pid = -1;
      return false;
    }
    // The server may still run in this case: `pid` keeps its value, and ending it is left to the
    // caller.
    if (refused && refused()) return false;
    if (std::filesystem::exists(socket) && run_process({"nbdinfo", "--size", uri}).status == 0)
      return true;
    usleep(10000);
  }
  return false;
}

bool wait_for_lock_byte(const std::string& path, long byte, int pid) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = false;
  for (int waited = 0; waited < 60000 && !held; waited += 2) {
    struct flock f {};
    f.l_type = F_WRLCK;
    f.l_whence = SEEK_SET;
    f.l_start = byte;
    f.l_len = 1;
    // F_OFD_GETLK takes no lock: it asks whether this write lock could be placed, and sets l_type
    // to F_UNLCK when nothing stands in its way.
    held = fcntl(fd, F_OFD_GETLK, &f) == 0 && f.l_type != F_UNLCK;
    siginfo_t info{};
    // WNOWAIT leaves an ended child to be reaped by the caller. While the child runs, si_pid stays
    // 0 from the initialisation above.
    if (!held && (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                  info.si_pid == pid))
      break;
    if (!held) usleep(2000);
  }
  close(fd);
  return held;
}

LoopDevice::LoopDevice(const std::string& file) {
  if (geteuid() != 0) return;
  ProcessResult r = run_process({"losetup", "-f", "--show", file});
  if (r.status == 0 && !r.out.empty()) path_ = r.out.substr(0, r.out.find('\n'));
}

LoopDevice::~LoopDevice() {
  if (!path_.empty()) run_process({"losetup", "-d", path_});
}

// Searches what was read earlier too, so a text already seen returns at once, and nothing is
// removed from `out`.
bool read_until(Spawned& process, const std::string& text) {
  while (process.out.find(text) == std::string::npos) {
    size_t before = process.out.size();
    drain(process.out_fd, process.out);
    if (process.out.size() == before) return false;
  }
  return true;
}

int wait_process(Spawned& process) {
  // The zero byte makes this a text that printed output is not expected to hold, so read_until
  // runs to the end. Reading first matters: a child blocked on a full pipe could not exit.
  while (read_until(process, std::string(1, '\0') + "never")) {
  }
  close(process.out_fd);
  int wstatus = 0;
  waitpid(process.pid, &wstatus, 0);
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

int run_shell(const std::string& command) {
  ProcessResult r = run_process({"/bin/sh", "-c", command});
  if (r.status != 0) std::fprintf(stderr, "command failed (%d): %s\n%s%s", r.status, command.c_str(), r.out.c_str(), r.err.c_str());
  return r.status;
}

std::string drellic_binary() {
  const char* override_path = std::getenv("DRELLIC_BINARY");
  return override_path && *override_path ? override_path : DRELLIC_BINARY;
}

ProcessResult run_drellic(const std::vector<std::string>& args, const std::string& keys,
                          std::map<std::string, std::string> env) {
  // try_emplace keeps an entry the caller gave, so these are only defaults that shut out the
  // values of the host's environment.
  env.try_emplace("PGPPASS", unset_variable);
  env.try_emplace("QV10CMP", unset_variable);
  // Never the host's own floppy drives: a test touches only its images.
  std::vector<std::string> argv = {drellic_binary(), "-nodefaults"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, keys, env);
}

void make_floppy(const std::string& path, int kib, uint32_t volume_id) {
  char id[16];
  std::snprintf(id, sizeof id, "%08X", volume_id);
  std::string cmd = "mkfs.fat -C -i " + std::string(id) + " '" + path + "' " + std::to_string(kib) + " >/dev/null";
  // mkfs.fat -C creates the image itself and refuses a file that exists.
  std::filesystem::remove(path);
  if (run_shell(cmd) != 0) throw std::runtime_error("mkfs.fat failed for " + path);
}

// Runs to the longer size, so a missing tail counts as a difference: images of 512 and 600 bytes
// that agree up to 512 give 512, unless that offset is skipped.
std::optional<size_t> first_difference_outside(const Bytes& a, const Bytes& b, size_t skip_from,
                                               size_t skip_to) {
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (i >= skip_from && i < skip_to) continue;
    if (i >= a.size() || i >= b.size() || a[i] != b[i]) return i;
  }
  return std::nullopt;
}

std::string hex(std::span<const uint8_t> bytes, size_t limit) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    if (i) s += ' ';
    s += buf;
  }
  // Marks a cut dump: the bytes 00 1f a0 with a limit of 2 give "00 1f ...".
  if (bytes.size() > limit) s += " ...";
  return s;
}

int spawn_to_log(const std::vector<std::string>& argv, const std::string& log,
                 const std::string& preload) {
  std::vector<std::string> copy = argv;
  const int pid = fork();
  if (pid == 0) {
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    if (!preload.empty()) setenv("LD_PRELOAD", preload.c_str(), 1);
    std::vector<char*> args;
    for (std::string& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

std::vector<VectorLine> read_vectors(const std::string& folder, const std::string& name) {
  const std::string path = std::string(DRELLIC_SOURCE_DIR) + "/" + folder + "/testdata/" + name;
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<VectorLine> lines;
  std::string text;
  // Skipped lines are counted too, so `where` names the line as an editor shows it.
  for (int number = 1; std::getline(in, text); ++number) {
    if (text.empty() || text[0] == '#') continue;
    VectorLine line{name + ":" + std::to_string(number), text, {}};
    std::istringstream words(text);
    for (std::string word; words >> word;) line.fields.push_back(word);
    if (!line.fields.empty()) lines.push_back(line);
  }
  // An empty table would let a test that loops over it pass without checking anything.
  if (lines.empty()) throw std::runtime_error("no vectors in " + path);
  return lines;
}

Bytes parse_hex(const std::string& hex_text) {
  if (hex_text.size() % 2 != 0) throw std::runtime_error("odd hex length: " + hex_text);
  Bytes out;
  for (size_t i = 0; i < hex_text.size(); i += 2) {
    const std::string pair = hex_text.substr(i, 2);
    // stoul alone would accept a leading blank or sign, as in " 7" or "+7", so both characters are
    // checked first.
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
        !std::isxdigit(static_cast<unsigned char>(pair[1])))
      throw std::runtime_error("bad hex: " + hex_text);
    out.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
  }
  return out;
}
