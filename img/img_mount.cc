#include "img_mount.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "base/file_io.h"
#include "base/secret_buffer.h"
#include "base/secret_memory.h"
#include "media/mapfile_file.h"
#include "media/media_input.h"
#include "view/view.h"

extern char** environ;

namespace {

// A program started: reaped once, and never signalled once reaped (its
// pid may then be another's).
struct Program {
  pid_t pid = -1;
  bool running = false;
};

// Starts `argv` (found on PATH) with its output, and its error output, in
// `log` (or /dev/null); not running when it could not start. It gets no
// signal blocked: the keeper's blocked ones are its own.
Program start(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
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
  if (posix_spawnp(&pid, args[0], &files, &attributes, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  return {pid, pid > 0};
}

// True once `p` has ended (reaped here), without waiting.
bool ended(Program& p) {
  if (!p.running) return true;
  int status = 0;
  const pid_t r = waitpid(p.pid, &status, WNOHANG);
  if (r == p.pid || (r < 0 && errno == ECHILD)) p.running = false;
  return !p.running;
}

void wait_end(Program& p, int* status = nullptr) {
  int got = 0;
  while (p.running) {
    const pid_t r = waitpid(p.pid, &got, 0);
    if (r == p.pid || (r < 0 && errno != EINTR)) p.running = false;
  }
  if (status) *status = got;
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
  Program p = start(argv, "");
  if (!p.running) return -1;
  int status = 0;
  wait_end(p, &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What the keeper serves, found (and for an archive, read) before it starts.
struct MountSource {
  bool nbd = false;  // the image is an NBD URI
  MediaKind kind = MediaKind::raw;
  SecretBuffer archive;  // an archive's sectors, as they stand (part of an unfinished one plain)
  bool has_unread = false;
  Mapfile unread;  // which sectors the input never read
  std::string unread_line;
};

// Ends a FUSE server whose file system is (or is about to be) at `dir`:
// unmounted, then waited for; told to stop if it does not end of itself.
// A file system a reader still holds (the server above it, still ending)
// does not unmount at once: it is asked again, every 100 ms, until it
// does. One whose server had to be stopped is detached all the same
// (lazily), so that no dead mount is left behind.
void stop_fuse(Program& p, const std::string& dir) {
  if (!p.running) return;
  bool unmounted = false;
  for (int i = 0; i < 1000 && !ended(p); ++i) {
    if (!unmounted && i % 10 == 0) unmounted = run({"fusermount3", "-u", "-q", dir}) == 0;
    nap();
  }
  if (!ended(p)) {
    kill(p.pid, SIGTERM);
    wait_end(p);
  }
  if (!unmounted) run({"fusermount3", "-u", "-z", "-q", dir});
}

// The signals the keeper waits for, read from a signalfd (they stay
// blocked, so nothing is done in a handler): SIGTERM asks it to end the
// mount as an unmount does, SIGCHLD wakes it when a program ends.
struct KeeperSignals {
  int fd = -1;
  bool stop = false;  // SIGTERM came
};

// The signals the keeper blocks: those it reads, and SIGPIPE, so that a
// caller that ended before it was told is an EPIPE, not the keeper's end
// with everything left running.
sigset_t keeper_blocked() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGCHLD, SIGPIPE}) sigaddset(&set, s);
  return set;
}

bool open_signals(KeeperSignals& signals) {
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGCHLD);
  signals.fd = signalfd(-1, &wanted, SFD_NONBLOCK | SFD_CLOEXEC);
  return signals.fd >= 0;
}

// Waits at most `ms` milliseconds (-1: without end) for a signal, and
// takes those that came: true once SIGTERM has come.
bool stop_asked(KeeperSignals& signals, int ms) {
  if (signals.stop) return true;
  pollfd watch{signals.fd, POLLIN, 0};
  if (poll(&watch, 1, ms) <= 0) return false;
  signalfd_siginfo info{};
  while (read(signals.fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
    if (info.ssi_signo == SIGTERM) signals.stop = true;
  return signals.stop;
}

// Waits until `ready()` holds (true) or `p` has ended or SIGTERM came
// (false); at most 30 s.
template <typename Ready>
bool wait_for(Program& p, KeeperSignals& signals, Ready ready) {
  timespec start{}, now{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  do {
    if (ready()) return true;
    if (ended(p) || stop_asked(signals, 10)) return false;
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while (now.tv_sec - start.tv_sec < 30);
  return false;
}

// Writes `data` to a new file `path` of mode 0600: 0 or an errno.
int write_private(const std::string& path, std::span<const uint8_t> data) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int error = 0;
  if (!write_fully(fd, data.data(), data.size(), 0, error) && error == 0) error = EIO;
  if (close(fd) != 0 && error == 0) error = errno;
  return error;
}

// The folder of one mount and what lies in it.
struct MountWork {
  std::string folder;
  std::string view() const { return folder + "/view"; }
  std::string file() const { return view() + "/disk"; }  // the view, as nbdfuse shows it
  std::string log() const { return folder + "/log"; }
  std::string evidence() const { return folder + "/evidence"; }
  std::string evidence_data() const { return evidence() + "/ewf1"; }  // as ewfmount names it
  std::string evidence_log() const { return folder + "/evidence.log"; }
  std::string copy() const { return folder + "/archive.img"; }
  std::string map() const { return folder + "/map"; }
};

// The programs of the composition, as run: pure.
struct Composition {
  std::vector<std::string> evidence;  // empty but for an evidence set
  std::vector<std::string> view, files;
};

Composition compose(const MountRequest& r, const MountSource& source, const MountWork& w) {
  Composition c;
  std::string served = r.image;
  if (source.kind == MediaKind::evidence) {
    c.evidence = {"ewfmount", "-v", r.image, w.evidence()};
    served = w.evidence_data();
  } else if (source.kind == MediaKind::archive) {
    served = w.copy();
  }
  std::vector<std::string>& v = c.view;
  v = {"nbdfuse"};
  if (!r.writable) v.push_back("-r");
  v.insert(v.end(), {w.file(), "[", "nbdkit"});
  if (!r.writable) v.push_back("-r");
  if (source.nbd) v.insert(v.end(), {"nbd", "uri=" + r.image});
  else v.insert(v.end(), {"file", served});
  // The filters in order from the client: the view over the sectors read.
  v.insert(v.end(), {"--filter=" + r.filter, "passphrase=+" + r.key_file});
  if (r.letter) v.push_back(std::string("letter=") + r.letter);
  if (!r.state_dir.empty()) v.push_back("state=" + r.state_dir);
  if (source.has_unread) v.insert(v.end(), {"--filter=ddrescue", "ddrescue-mapfile=" + w.map()});
  v.push_back("]");
  c.files = {"fusefat", "-f", "-o", r.writable ? "rw+" : "ro", w.file(), r.dir};
  return c;
}

// The keeper: starts the composition, tells `ready` ("" or why not), and
// holds it until DIR is unmounted or SIGTERM comes; then, or on any
// failure, undoes it all. A caller that is gone before it is told (ended
// by ^C) gets nothing mounted either.
[[noreturn]] void keep(const MountRequest& r, MountSource& source, int ready) {
  auto tell = [&](const std::string& why) {
    const std::string text = why.empty() ? std::string("ok") : why;
    const bool told = write(ready, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(ready);
    return told;
  };
  // A fork's child holds none of its parent's memory locks.
  lock_secret_memory(source.archive.data, source.archive.size);
  KeeperSignals signals;
  if (!open_signals(signals)) {
    tell(std::string("a signalfd for the mount's keeper: ") + std::strerror(errno));
    _exit(1);
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string work = std::string(runtime && runtime[0] == '/' ? runtime : "/tmp") + "/drellic-mount-XXXXXX";
  if (mkdtemp(work.data()) == nullptr) {
    tell(std::string("a folder for the mount: ") + std::strerror(errno));
    _exit(1);
  }
  const MountWork w{work};
  const Composition c = compose(r, source, w);
  Program evidence_server, view_server;
  auto undo = [&] {
    stop_fuse(view_server, w.view());
    stop_fuse(evidence_server, w.evidence());
    for (const std::string& made : {w.log(), w.evidence_log(), w.copy(), w.map()}) unlink(made.c_str());
    rmdir(w.view().c_str());
    rmdir(w.evidence().c_str());
    rmdir(work.c_str());
  };
  auto fail = [&](const std::string& why) {
    undo();
    tell(signals.stop ? "stopped by SIGTERM before " + r.dir + " was ready; nothing was mounted" : why);
    _exit(1);
  };

  if (!c.evidence.empty()) {
    mkdir(w.evidence().c_str(), 0700);
    evidence_server = start(c.evidence, w.evidence_log());
    struct stat st {};
    if (!wait_for(evidence_server, signals,
                  [&] { return mounted_at(w.evidence()) && stat(w.evidence_data().c_str(), &st) == 0; })) {
      if (evidence_server.pid <= 0) fail("an evidence set is mounted through ewfmount (ewf-tools): none here");
      fail("ewfmount could not show the evidence set's data: " + refusal_of(w.evidence_log()));
    }
  } else if (source.kind == MediaKind::archive) {
    const int e = write_private(w.copy(), source.archive.bytes());
    release_secret_buffer(source.archive);
    if (e != 0) fail("a copy of the archive's sectors in " + work + ": " + std::strerror(e));
  }
  if (source.has_unread) {
    std::string why;
    if (!mapfile_write(w.map(), source.unread, why)) fail(why);
  }

  mkdir(w.view().c_str(), 0700);
  view_server = start(c.view, w.log());
  if (!wait_for(view_server, signals, [&] {
        struct stat st {};
        return stat(w.file().c_str(), &st) == 0 && st.st_size > 0;
      })) {
    const std::string why = refusal_of(w.log());
    fail(why.empty() ? "nbdfuse could not serve the disk" : why);
  }

  Program fat = start(c.files, "");
  // A SIGTERM that came before DIR was seen mounted stops the mount even
  // then: the caller is never told "ok" of a mount being undone.
  if (!wait_for(fat, signals, [&] { return mounted_at(r.dir); }) || stop_asked(signals, 0)) {
    stop_fuse(fat, r.dir);
    fail("fusefat could not show the disk's files at " + r.dir);
  }
  if (tell("")) {
    // Until DIR is unmounted (fusefat ends) or SIGTERM comes; SIGCHLD
    // wakes the wait when fusefat ends.
    while (!ended(fat) && !stop_asked(signals, -1)) {
    }
  }
  // DIR goes (unmounted as fusermount3 -u does, if it is not already),
  // then the view, and every program started.
  stop_fuse(fat, r.dir);
  undo();
  _exit(0);
}

// What `request.image` is, and for an archive its sectors: 0, or 1 (2 for
// a request refused) with `error`.
int find_source(const MountRequest& request, MountSource& source, std::string& error) {
  if (is_nbd_uri(request.image)) {
    source.nbd = true;
    return 0;
  }
  MediaInput input;
  if (media_open(request.image, request.format.empty() ? nullptr : request.format.c_str(), input,
                 error) != 0)
    return 1;
  source.kind = input.kind;
  if (request.writable && input.kind != MediaKind::raw) {
    error = input.kind == MediaKind::evidence
                ? "an evidence set is only ever read: mount it without --rw; nothing was mounted"
                : "a floppy archive is mounted read-only: mount it without --rw; nothing was mounted";
    return 2;
  }
  if (!input.unread.empty()) {
    source.has_unread = true;
    source.unread = media_output_map(input);
    const uint64_t count = runs_sectors(input.unread);
    source.unread_line = std::to_string(count) + (count == 1 ? " sector" : " sectors") +
                         " not read, as " +
                         (input.kind == MediaKind::evidence ? "the evidence set" : "the archive") +
                         " tells, " + (count == 1 ? "fails" : "fail") +
                         " to read through the mount (never deciphered): " +
                         media_unread_text(input);
  }
  if (input.kind != MediaKind::archive) return 0;
  {
    // The filter's own refusal, before anything of a disk it would not
    // open (a plain one above all) is copied.
    View* probe = view_create();
    if (probe == nullptr) {
      error = std::strerror(ENOMEM);
      return 1;
    }
    ViewTarget target;
    if (request.letter) target.letter = request.letter;
    char message[240] = {};
    const ViewRefusal refusal = view_probe(*probe, input.medium, target, message);
    if (refusal != ViewRefusal::none && refusal != ViewRefusal::in_progress)
      error = std::string("drellic: ") + (probe->floppy ? "floppy " : "partition ") + target.letter +
              ": " + message;
    view_destroy(probe);
    if (!error.empty()) return 1;
  }
  source.archive = SecretBuffer(static_cast<size_t>(input.bytes));
  if (source.archive.data == nullptr) {
    error = std::strerror(ENOMEM);
    return 1;
  }
  if (int e = media_read_bytes(input, 0, source.archive.size, source.archive.data)) {
    error = std::string("reading the archive: ") + std::strerror(e);
    return 1;
  }
  return 0;
}

}  // namespace

int mount_image(const MountRequest& request, std::string& error, std::string& unread) {
  // fusefat's mount is told by DIR becoming a mount point.
  if (mounted_at(request.dir)) {
    error = request.dir + " is a mount point already; nothing was mounted";
    return 2;
  }
  MountSource source;
  if (int refused = find_source(request, source, error)) return refused;
  unread = source.unread_line;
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
    // Without a terminal, SIGHUP and SIGINT are not for it; SIGTERM ends
    // the mount (read by the keeper's wait, see keep).
    signal(SIGHUP, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGTERM, SIG_DFL);
    const sigset_t blocked = keeper_blocked();
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    keep(request, source, pipe_fds[1]);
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
