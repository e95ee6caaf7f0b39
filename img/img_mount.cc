#include "img_mount.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

// Starts `argv` (found on PATH) with its output, and its error output, in
// `log` (or /dev/null): its pid, or -1.
pid_t start(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, log.empty() ? "/dev/null" : log.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &files, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&files);
  return pid;
}

bool ended(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

void nap() {
  const timespec ten_ms{0, 10 * 1000 * 1000};
  nanosleep(&ten_ms, nullptr);
}

// A folder another file system is mounted on.
bool mounted_at(const std::string& dir) {
  struct stat here {}, parent {};
  return stat(dir.c_str(), &here) == 0 && stat((dir + "/..").c_str(), &parent) == 0 &&
         here.st_dev != parent.st_dev;
}

// The line of the log in which the filter said why it refused the disk,
// without nbdkit's prefix; else the log's last line.
std::string refusal_of(const std::string& log) {
  FILE* f = std::fopen(log.c_str(), "r");
  if (f == nullptr) return {};
  std::string found, last;
  char line[1024];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) continue;
    last = text;
    if (size_t at = text.find("drellic: "); at != std::string::npos) found = text.substr(at);
  }
  std::fclose(f);
  return found.empty() ? last : found;
}

int run(const std::vector<std::string>& argv) {
  const pid_t pid = start(argv, "");
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The keeper: starts the composition, tells `ready` ("" or why not), and
// holds it until DIR is unmounted.
[[noreturn]] void keep(const MountRequest& r, int ready) {
  auto tell = [&](const std::string& why) {
    const std::string text = why.empty() ? std::string("ok") : why;
    ssize_t ignored = write(ready, text.data(), text.size());
    (void)ignored;
    close(ready);
  };
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string work = std::string(runtime && runtime[0] == '/' ? runtime : "/tmp") + "/drellic-mount-XXXXXX";
  if (mkdtemp(work.data()) == nullptr) {
    tell(std::string("a folder for the mount: ") + std::strerror(errno));
    _exit(1);
  }
  const std::string view = work + "/view", file = view + "/disk", log = work + "/log";
  mkdir(view.c_str(), 0700);
  std::vector<std::string> nbdfuse = {"nbdfuse"};
  if (!r.writable) nbdfuse.push_back("-r");
  nbdfuse.insert(nbdfuse.end(), {file, "[", "nbdkit"});
  if (!r.writable) nbdfuse.push_back("-r");
  nbdfuse.insert(nbdfuse.end(), {"file", r.image, "--filter=" + r.filter, "passphrase=+" + r.key_file});
  if (r.letter) nbdfuse.push_back(std::string("letter=") + r.letter);
  if (!r.state_dir.empty()) nbdfuse.push_back("state=" + r.state_dir);
  nbdfuse.push_back("]");
  auto clean = [&] {
    unlink(log.c_str());
    rmdir(view.c_str());
    rmdir(work.c_str());
  };
  const pid_t view_pid = start(nbdfuse, log);
  bool shown = false;
  for (int i = 0; view_pid > 0 && i < 3000 && !shown; ++i) {
    struct stat st {};
    shown = stat(file.c_str(), &st) == 0 && st.st_size > 0;
    if (!shown && ended(view_pid)) break;
    if (!shown) nap();
  }
  if (!shown) {
    std::string why = refusal_of(log);
    if (view_pid > 0 && !ended(view_pid)) {
      run({"fusermount3", "-u", view});
      waitpid(view_pid, nullptr, 0);
    }
    tell(why.empty() ? "nbdfuse could not serve the disk" : why);
    clean();
    _exit(1);
  }
  const pid_t fat_pid =
      start({"fusefat", "-f", "-o", r.writable ? "rw+" : "ro", file, r.dir}, "");
  bool up = false;
  for (int i = 0; fat_pid > 0 && i < 3000 && !up; ++i) {
    up = mounted_at(r.dir);
    if (!up && ended(fat_pid)) break;
    if (!up) nap();
  }
  if (!up) {
    tell("fusefat could not show the disk's files at " + r.dir);
  } else {
    tell("");
    while (waitpid(fat_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // DIR is unmounted: the view goes too, and every program started.
  run({"fusermount3", "-u", view});
  waitpid(view_pid, nullptr, 0);
  clean();
  _exit(0);
}

}  // namespace

int mount_image(const MountRequest& request, std::string& error) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    return 1;
  }
  const pid_t keeper = fork();
  if (keeper < 0) {
    error = std::strerror(errno);
    return 1;
  }
  if (keeper == 0) {
    close(pipe_fds[0]);
    // Nothing of the caller's is held: its output ends when it does.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2 && null >= 0; ++fd) dup2(null, fd);
    setsid();
    signal(SIGHUP, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_DFL);
    keep(request, pipe_fds[1]);
  }
  close(pipe_fds[1]);
  std::string told;
  char buffer[512];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    told.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  if (told == "ok") return 0;
  waitpid(keeper, nullptr, 0);
  error = told.empty() ? "the mount's keeper ended without a word" : told;
  return 1;
}

int unmount_dir(const std::string& dir, std::string& error) {
  if (run({"fusermount3", "-u", dir}) == 0) return 0;
  error = dir + ": not mounted, or busy";
  return 1;
}
