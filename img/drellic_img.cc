// drellic-img: reports on, checks and converts disk images that drellic
// encrypts, without a dialogue and without writing to the image it reads.
// A thin front-end: files, arguments and reports here; the disk, the key
// and the conversion come from view/.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cipher/track.h"
#include "cipher/wipe.h"
#include "keys/console_input.h"
#include "keys/derivation.h"
#include "platform/bios.h"
#include "platform/disk_lock.h"
#include "platform/file_io.h"
#include "platform/secret_memory.h"
#include "view/view.h"

namespace {

// Exit statuses; a call over several images ends with the highest.
constexpr int status_done = 0;
constexpr int status_error = 1;
constexpr int status_usage = 2;
constexpr int status_wrong_key = 3;
constexpr int status_encryption_state = 4;  // not encrypted, or already encrypted
constexpr int status_io = 5;

const char* const help_text =
    "Usage:\n"
    "  drellic-img info [--json] [--key-file FILE | --key-list FILE] [--letter L] IMAGE...\n"
    "  drellic-img check (--key-file FILE | --key-list FILE) [--letter L] IMAGE...\n"
    "  drellic-img convert (--decrypt | --encrypt | --change) (--key-file FILE | --key-list FILE)\n"
    "              [--new-key-file FILE] [--letter L] IN OUT\n"
    "  drellic-img convert ... --output-dir DIR IMAGE...\n"
    "\n"
    "info     for a floppy, or each DOS letter of a hard disk (or the one named):\n"
    "         encrypted or not, where the marker stands, geometry, range, volume\n"
    "         serial, an unfinished pass; with a key, the key's scheme\n"
    "check    tells whether the key opens the disk\n"
    "convert  writes to OUT what a pass makes of a copy of IN. IN is only read;\n"
    "         OUT is written under a temporary name beside it, synced, then renamed\n"
    "\n"
    "Options:\n"
    "  --key-file FILE      the passphrase: the file's first line, without its line end\n"
    "                       (- reads standard input); the new key for --encrypt\n"
    "  --key-list FILE      one passphrase a line: each is tried, and the number of the\n"
    "                       line that opens the disk is reported (never the passphrase)\n"
    "  --new-key-file FILE  the new passphrase for --change\n"
    "  --v10 Y|X            as QV10CMP: Y makes V1.0 keys and tries V1.0, then V1.1;\n"
    "                       X makes and tries V1.0 keys only (default: new keys V1.1)\n"
    "  --letter L           A or B: a floppy; C on: a partition of a hard disk. Without\n"
    "                       it, an image of a standard floppy size is a floppy\n"
    "  --output-dir DIR     convert each IMAGE to DIR/its name\n"
    "  --json               info as JSON\n"
    "  --progress           a progress bar with rate and time left, on a terminal\n"
    "  --progress-json      one JSON line a second on standard output\n"
    "  -q, --quiet          no report lines (errors still go to standard error)\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 done, 1 error, 2 usage, 3 wrong key, 4 not encrypted (decrypt,\n"
    "change, check) or already encrypted (encrypt), 5 input or output error. Over\n"
    "several images each gets its own line, and the status is the highest.\n"
    "drellic-img never asks: there is no passphrase on its command line.\n";

enum class Command : uint8_t { none, info, check, convert };
enum class Direction : uint8_t { none, decrypt, encrypt, change };

struct Options {
  Command command = Command::none;
  Direction direction = Direction::none;
  bool json = false;
  bool progress = false;
  bool progress_json = false;
  bool quiet = false;
  char letter = 0;
  CompatMode mode = 'N';
  const char* key_file = nullptr;
  bool key_is_list = false;
  const char* new_key_file = nullptr;
  const char* output_dir = nullptr;
  std::vector<std::string> images;
};

__attribute__((format(printf, 1, 2))) void complain(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fputs("drellic-img: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
}

int usage(const char* why) {
  complain("%s (see drellic-img --help)", why);
  return status_usage;
}

// ---- key files: their bytes in memory kept out of swap, wiped at the end ----

struct Passphrases {
  std::vector<uint8_t> bytes;
  std::vector<std::pair<size_t, size_t>> lines;  // offset, length
  Passphrases() = default;
  Passphrases(const Passphrases&) = delete;
  Passphrases& operator=(const Passphrases&) = delete;
  ~Passphrases() {
    if (!bytes.empty()) secure_wipe(bytes.data(), bytes.size());
  }
};

// Reads `path` (- is standard input); `only_first` keeps the first line.
// False with a complaint when it cannot be read or a line is too long.
bool read_passphrases(const char* path, bool only_first, Passphrases& out) {
  const bool standard_input = std::strcmp(path, "-") == 0;
  int fd = standard_input ? 0 : open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    complain("%s: %s", path, std::strerror(errno));
    return false;
  }
  // Read into a buffer that never moves, so that no copy of a passphrase
  // is left behind in freed memory.
  constexpr size_t limit = 1 << 20;
  out.bytes.assign(limit, 0);
  lock_secret_memory(out.bytes.data(), out.bytes.size());
  size_t size = 0;
  for (;;) {
    if (size == limit) {
      complain("%s: longer than %zu bytes", path, limit);
      if (!standard_input) close(fd);
      return false;
    }
    ssize_t n = read(fd, out.bytes.data() + size, limit - size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      complain("%s: %s", path, std::strerror(errno));
      if (!standard_input) close(fd);
      return false;
    }
    if (n == 0) break;
    size += static_cast<size_t>(n);
  }
  if (!standard_input) close(fd);
  for (size_t at = 0; at < size;) {
    size_t end = at;
    while (end < size && out.bytes[end] != '\n') ++end;
    size_t length = end - at;
    if (length > 0 && out.bytes[at + length - 1] == '\r') --length;
    if (length > 255) {
      complain("%s: line %zu is longer than 255 characters", path, out.lines.size() + 1);
      return false;
    }
    out.lines.emplace_back(at, length);
    at = end + 1;
    if (only_first) break;
  }
  if (out.lines.empty()) out.lines.emplace_back(0, 0);  // an empty file: the empty passphrase
  return true;
}

void put_passphrase(const Passphrases& list, size_t line, KeyState& keys) {
  auto& buffer = keys.buffers.passphrase;
  buffer.fill(0);
  const auto [at, length] = list.lines[line];
  std::memcpy(buffer.data(), list.bytes.data() + at, length);
}

// ---- the image as the view's medium ----

struct FileMedium {
  int fd = -1;
};

int file_read(void* context, uint64_t first, uint32_t count, uint8_t* buffer) {
  const int fd = static_cast<FileMedium*>(context)->fd;
  size_t done = 0, length = size_t{count} * view_sector_size;
  while (done < length) {
    ssize_t n = pread(fd, buffer + done, length - done,
                      static_cast<off_t>(first * view_sector_size + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

int no_write(void*, uint64_t, uint32_t, const uint8_t*) { return EROFS; }

struct Image {
  std::string path;
  FileMedium file;
  uint64_t bytes = 0;
  dev_t device = 0;
  ino_t inode = 0;
  std::string error;  // why it cannot be opened
  ViewMedium medium;
  DiskLock lock;  // a reader's: no pass or writer beside it
  Image() = default;
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  ~Image() {
    if (file.fd >= 0) close(file.fd);
  }
};

int open_image(const std::string& path, Image& image) {
  image.path = path;
  image.file.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (image.file.fd < 0 || fstat(image.file.fd, &st) != 0) {
    image.error = std::strerror(errno);
    complain("%s: %s", path.c_str(), image.error.c_str());
    return status_io;
  }
  if (lock_disk(path, path, DiskUse::read, image.lock, image.error, &st) !=
      DiskLockResult::locked) {
    complain("%s", image.error.c_str());
    return status_error;
  }
  image.device = st.st_dev;
  image.inode = st.st_ino;
  if (S_ISBLK(st.st_mode)) {
    off_t end = lseek(image.file.fd, 0, SEEK_END);
    image.bytes = end > 0 ? static_cast<uint64_t>(end) : 0;
  } else {
    image.bytes = static_cast<uint64_t>(st.st_size);
  }
  image.medium = {file_read, no_write, &image.file, image.bytes / view_sector_size};
  return status_done;
}

// An output that is a block device is written in place: it takes a
// writer's lock, held as long as `lock`.
int lock_output(const std::string& path, DiskLock& lock) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return status_done;
  std::string message;
  if (lock_disk(path, path, DiskUse::write, lock, message, &st) == DiskLockResult::locked)
    return status_done;
  complain("%s", message.c_str());
  return status_error;
}

// The letters to look at: the one named, a floppy for a standard floppy
// size, else every letter of the hard disk from C on that names a
// partition.
char default_letter(const Options& options, const Image& image) {
  if (options.letter) return options.letter;
  DriveGeometry geometry;
  return standard_floppy_geometry(image.bytes, geometry) ? 'A' : 0;
}

int status_of(ViewRefusal refusal) {
  switch (refusal) {
    case ViewRefusal::none: return status_done;
    case ViewRefusal::unreadable: return status_io;
    case ViewRefusal::not_encrypted: return status_encryption_state;
    case ViewRefusal::wrong_passphrase: return status_wrong_key;
    default: return status_error;
  }
}

const char* state_word(ViewRefusal refusal) {
  switch (refusal) {
    case ViewRefusal::none: return "encrypted";
    case ViewRefusal::not_encrypted: return "plain";
    case ViewRefusal::in_progress: return "unfinished";
    case ViewRefusal::not_boot_sector: return "not a boot sector";
    case ViewRefusal::bad_geometry: return "refused";
    case ViewRefusal::unreadable: return "unreadable";
    default: return "?";
  }
}

// A view in locked memory, destroyed with its scope.
struct ViewHolder {
  View* view = view_create();
  ViewHolder() = default;
  ViewHolder(const ViewHolder&) = delete;
  ViewHolder& operator=(const ViewHolder&) = delete;
  ~ViewHolder() { view_destroy(view); }
};

// Tries each passphrase of `list` on a probed view; returns the number of
// the line that opened it (from 1), or 0.
size_t unlock_with(View& view, const Passphrases& list, CompatMode mode) {
  for (size_t line = 0; line < list.lines.size(); ++line) {
    view.keys.compat_mode = mode;
    put_passphrase(list, line, view.keys);
    char message[200];
    if (view_unlock(view, message) == ViewRefusal::none) return line + 1;
  }
  return 0;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string serial_text(const VolumeSerial& s) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X%02X-%02X%02X", s[3], s[2], s[1], s[0]);
  return text;
}

// The dialogue's warning about a range that is not the disk's own, one
// line of standard error each.
void warn(const std::string& name, char letter, const View& view) {
  for (const char* line = view.warning.data(); *line;) {
    const size_t length = std::strcspn(line, "\n");
    complain("%s %c: %.*s", name.c_str(), letter, static_cast<int>(length), line);
    line += length + (line[length] ? 1 : 0);
  }
}

const char* scheme_text(const View& view) {
  if (view.key_info.release_13_form) return "V1.1, release-1.3 check";
  return view.key_info.key_v10 ? "V1.0" : "V1.1";
}

// ---- info and check ----

int info_or_check_one(const Options& options, const Passphrases* keys, Image& image, char letter,
                      std::string& json, bool& first_json, bool& stop) {
  ViewHolder holder;
  if (!holder.view) {
    complain("out of memory");
    return status_error;
  }
  View& view = *holder.view;
  char message[240];
  ViewTarget target;
  target.letter = letter;
  ViewRefusal state = view_probe(view, image.medium, target, message);
  if (state == ViewRefusal::no_partition || state == ViewRefusal::unreadable) {
    stop = true;  // no further letters
    if (state == ViewRefusal::no_partition && !options.letter) return -1;
  }
  size_t line = 0;
  const bool tried = keys && state == ViewRefusal::none;
  if (tried) line = unlock_with(view, *keys, options.mode);

  int status = status_done;
  if (options.command == Command::check) {
    if (state != ViewRefusal::none) status = status_of(state);
    else if (line == 0) status = status_wrong_key;
  } else if (state == ViewRefusal::unreadable || state == ViewRefusal::no_partition) {
    status = status_of(state);
  }

  const char* name = image.path.c_str();
  const bool described = state == ViewRefusal::none || state == ViewRefusal::not_encrypted ||
                         state == ViewRefusal::in_progress;
  const DiskGeometry& g = view.geometry;
  if (options.command == Command::info && described) warn(image.path, letter, view);
  if (options.command == Command::info && options.json) {
    char text[1024];
    std::snprintf(text, sizeof text,
                  "%s{\"letter\": \"%c\", \"state\": \"%s\", \"unfinished\": %s, \"message\": %s",
                  first_json ? "" : ", ", letter, state_word(state),
                  state == ViewRefusal::in_progress ? "true" : "false",
                  json_string(state == ViewRefusal::none ? "" : message).c_str());
    json += text;
    if (described) {
      std::snprintf(text, sizeof text,
                    ", \"marker_offset\": %s, \"cylinders\": %u, \"heads\": %u, "
                    "\"sectors_per_track\": %u, \"bytes_per_sector\": %u, \"first_sector\": %llu, "
                    "\"sectors\": %llu, \"range_sectors\": %llu, \"volume_serial\": \"%s\"",
                    state == ViewRefusal::not_encrypted ? "null"
                    : view.key_info.v10_layout          ? "3"
                                                        : "502",
                    g.last_cylinder + 1u, g.heads, g.sectors_per_track, g.bytes_per_sector,
                    static_cast<unsigned long long>(view.first_sector),
                    static_cast<unsigned long long>(view.sectors),
                    static_cast<unsigned long long>(view.range_sectors),
                    serial_text(g.volume_serial).c_str());
      json += text;
      json += ", \"doubt\": " + (view.doubt[0] ? json_string(view.doubt.data()) : "null");
      json += ", \"warning\": " + (view.warning[0] ? json_string(view.warning.data()) : "null");
    }
    if (tried) {
      if (line)
        std::snprintf(text, sizeof text, ", \"key\": {\"opens\": true, \"line\": %zu, \"scheme\": \"%s\"}",
                      line, scheme_text(view));
      else
        std::snprintf(text, sizeof text, ", \"key\": {\"opens\": false}");
      json += text;
    }
    json += "}";
    first_json = false;
    return status;
  }
  if (options.quiet) return status;
  if (options.command == Command::check) {
    if (status == status_done && options.key_is_list)
      std::printf("%s %c: line %zu of %s opens it (%s)\n", name, letter, line, options.key_file,
                  scheme_text(view));
    else if (status == status_done)
      std::printf("%s %c: the key opens it (%s)\n", name, letter, scheme_text(view));
    else if (status == status_wrong_key)
      std::printf("%s %c: %s\n", name, letter,
                  options.key_is_list ? "no line of the key list opens it" : "wrong key");
    else
      std::printf("%s %c: %s\n", name, letter, message);
    return status;
  }
  if (!described) {
    std::printf("%s %c: %s: %s\n", name, letter, state_word(state), message);
    return status;
  }
  std::printf("%s %c: %s", name, letter, state_word(state));
  if (state != ViewRefusal::not_encrypted)
    std::printf(", marker at %s", view.key_info.v10_layout ? "3 (V1.0 layout)" : "502");
  std::printf(", %u cylinders, %u heads, %u sectors per track, %u-byte sectors, sectors %llu to "
              "%llu (%llu converted), volume serial %s",
              g.last_cylinder + 1u, g.heads, g.sectors_per_track, g.bytes_per_sector,
              static_cast<unsigned long long>(view.first_sector),
              static_cast<unsigned long long>(view.first_sector + view.sectors - 1),
              static_cast<unsigned long long>(view.range_sectors),
              serial_text(g.volume_serial).c_str());
  if (tried) {
    if (line) std::printf(", key %s (line %zu)", scheme_text(view), line);
    else std::printf(", the key does not open it");
  }
  if (view.doubt[0] && !view.warning[0]) std::printf("; warning: %s", view.doubt.data());
  std::printf("\n");
  return status;
}

int info_or_check(const Options& options, const Passphrases* keys, const std::string& path,
                  std::string& json, bool& first_image) {
  Image image;
  if (int status = open_image(path, image); status != status_done) {
    if (options.json) {
      json += (first_image ? "" : ", ") + std::string("{\"image\": ") + json_string(path) +
              ", \"error\": " + json_string(image.error) + ", \"disks\": []}";
      first_image = false;
    }
    return status;
  }
  if (options.json) {
    json += (first_image ? "" : ", ") + std::string("{\"image\": ") + json_string(path) +
            ", \"disks\": [";
    first_image = false;
  }
  char letter = default_letter(options, image);
  int worst = status_done;
  bool first_json = true, stop = false;
  if (letter) {
    worst = std::max(worst, info_or_check_one(options, keys, image, letter, json, first_json, stop));
  } else {
    int found = 0;
    for (char l = 'C'; l <= 'Z' && !stop; ++l) {
      int status = info_or_check_one(options, keys, image, l, json, first_json, stop);
      if (status < 0) break;
      ++found;
      worst = std::max(worst, status);
    }
    if (found == 0) {
      complain("%s: neither a floppy of a standard size nor a hard disk with a DOS partition",
               path.c_str());
      worst = status_error;
    }
  }
  if (options.json) json += "]}";
  return worst;
}

// ---- convert ----

std::atomic<int> stop_signal{0};

void note_signal(int signal) { stop_signal = signal; }

void catch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);
}

struct Progress {
  const Options* options;
  const std::string* name;
  uint64_t total = 0;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_json{};
  bool terminal = isatty(2) != 0;

  void report(uint64_t done, bool final) {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - start).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    const double left = rate > 0 ? static_cast<double>(total - done) / rate : 0;
    if (options->progress_json && (final || done == 0 || now - last_json >= std::chrono::seconds(1))) {
      last_json = now;
      std::printf("{\"device\":%s,\"bytes\":\"%llu\",\"device_size\":\"%llu\",\"speed\":\"%.0f\","
                  "\"eta_ms\":\"%.0f\",\"time_ms\":\"%.0f\"}\n",
                  json_string(*name).c_str(), static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(total), rate, left * 1000, seconds * 1000);
      std::fflush(stdout);
    }
    if (options->progress && terminal) {
      const int width = 30;
      const int filled = total ? static_cast<int>(width * done / total) : width;
      std::fprintf(stderr, "\r%s [%.*s%*s] %3.0f%% %7.1f MB/s %3.0f s left ", name->c_str(), filled,
                   "##############################", width - filled, "",
                   total ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100.0,
                   rate / 1e6, left);
      if (final) std::fputc('\n', stderr);
    }
  }
};

// The new key, in memory kept out of swap.
struct NewKey {
  Key key{};
  CheckValue check{};
  IdeaKey schedule{};
  TrackKey track_key{};  // the schedule made ready once for the whole image
  KeyState keys;
};

struct NewKeyHolder {
  NewKey* key = new NewKey;
  NewKeyHolder() { lock_secret_memory(key, sizeof *key); }
  NewKeyHolder(const NewKeyHolder&) = delete;
  NewKeyHolder& operator=(const NewKeyHolder&) = delete;
  ~NewKeyHolder() {
    secure_wipe(*key);
    delete key;
  }
};

std::string directory_of(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Converts `count` sectors of the view from `first` in `data`, spread over
// the processor's cores.
void convert_in_parallel(const View& view, uint64_t first, uint32_t count, uint8_t* data,
                         const TrackKey* old_key, const TrackKey* new_key,
                         const CheckValue* check) {
  const unsigned cores = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  const uint32_t share = (count + cores - 1) / cores;
  if (cores == 1 || count < 256) {
    view_convert(view, first, count, data, old_key, new_key, check);
    return;
  }
  std::vector<std::thread> workers;
  for (uint32_t from = 0; from < count; from += share) {
    const uint32_t n = std::min(share, count - from);
    workers.emplace_back([=, &view] {
      view_convert(view, first + from, n, data + size_t{from} * view_sector_size, old_key, new_key,
                   check);
    });
  }
  for (std::thread& w : workers) w.join();
}

int convert_one(const Options& options, const Passphrases& old_keys, const Passphrases* new_keys,
                const std::string& in, const std::string& out) {
  const char* name = in.c_str();
  Image image;
  if (int status = open_image(in, image); status != status_done) return status;
  struct stat existing {};
  if (stat(out.c_str(), &existing) == 0 && existing.st_dev == image.device &&
      existing.st_ino == image.inode) {
    complain("%s: the output would replace the input, which is never written", name);
    return status_usage;
  }
  DiskLock output_lock;
  if (int status = lock_output(out, output_lock); status != status_done) return status;
  ViewHolder holder;
  NewKeyHolder new_key;
  if (!holder.view) {
    complain("out of memory");
    return status_error;
  }
  View& view = *holder.view;
  ViewTarget target;
  target.letter = default_letter(options, image);
  if (!target.letter) {
    complain("%s: a hard disk: name the partition with --letter", name);
    return status_usage;
  }
  char message[240];
  ViewRefusal state = view_probe(view, image.medium, target, message);
  const bool encrypt = options.direction == Direction::encrypt;
  if (encrypt && state == ViewRefusal::none) {
    complain("%s %c: already encrypted", name, target.letter);
    return status_encryption_state;
  }
  if (state != (encrypt ? ViewRefusal::not_encrypted : ViewRefusal::none)) {
    complain("%s %c: %s", name, target.letter, message);
    return status_of(state);
  }
  // As the dialogue: a doubtful range is never encrypted; an encrypted disk
  // is converted over the range its boot sector gives.
  if (view.doubt[0] && encrypt) {
    complain("%s %c: this disk cannot be processed: %s", name, target.letter, view.doubt.data());
    return status_error;
  }
  warn(in, target.letter, view);

  size_t line = 0;
  if (!encrypt) {
    line = unlock_with(view, old_keys, options.mode);
    if (line == 0) {
      complain("%s %c: %s", name, target.letter,
               options.key_is_list ? "no line of the key list opens it" : "wrong key");
      return status_wrong_key;
    }
  }
  const Passphrases* new_source = encrypt ? &old_keys : new_keys;
  if (new_source) {
    new_key.key->keys.compat_mode = options.mode;
    put_passphrase(*new_source, 0, new_key.key->keys);
    derive_key(new_key.key->keys, new_key.key->key, new_key.key->check);
    wipe_passphrases(new_key.key->keys.buffers);
    idea_expand_key(new_key.key->key, new_key.key->schedule);
    if (!encrypt && new_key.key->schedule.z == view.schedule.z) {
      complain("%s %c: the new key is the same as the old one", name, target.letter);
      return status_error;
    }
  }
  if (new_source) prepare_track_key(new_key.key->schedule, new_key.key->track_key);
  const TrackKey* old_schedule = encrypt ? nullptr : &view.track_key;
  const TrackKey* new_schedule = new_source ? &new_key.key->track_key : nullptr;
  const CheckValue* new_check = new_source ? &new_key.key->check : nullptr;

  std::string temporary = directory_of(out) + "/.drellic-img-XXXXXX";
  int fd = mkstemp(temporary.data());
  if (fd < 0) {
    complain("%s: %s", out.c_str(), std::strerror(errno));
    return status_io;
  }
  fchmod(fd, 0600);
  auto fail = [&](int status, const char* what) {
    if (what) complain("%s: %s", what, std::strerror(errno));
    close(fd);
    unlink(temporary.c_str());
    return status;
  };

  Progress progress{&options, &in, image.bytes};
  progress.report(0, false);
  constexpr size_t chunk = 8 << 20;
  std::vector<uint8_t> buffer(chunk);
  const uint64_t view_from = view.first_sector * view_sector_size;
  const uint64_t view_to = view_from + view.sectors * view_sector_size;
  for (uint64_t at = 0; at < image.bytes; at += chunk) {
    if (stop_signal) {
      complain("%s: stopped by signal %d; %s was not written", name, stop_signal.load(),
               out.c_str());
      return fail(status_error, nullptr);
    }
    const size_t length = static_cast<size_t>(std::min<uint64_t>(chunk, image.bytes - at));
    int error = 0;
    if (!read_fully(image.file.fd, buffer.data(), length, at, error)) {
      errno = error != 0 ? error : EIO;  // an image that ended early
      return fail(status_io, name);
    }
    const uint64_t from = std::max(at, view_from), to = std::min(at + length, view_to);
    if (from < to)
      convert_in_parallel(view, (from - view_from) / view_sector_size,
                          static_cast<uint32_t>((to - from) / view_sector_size),
                          buffer.data() + (from - at), old_schedule, new_schedule, new_check);
    if (!write_fully(fd, buffer.data(), length, at, error)) {
      errno = error;
      return fail(status_io, out.c_str());
    }
    progress.report(at + length, false);
  }
  secure_wipe(buffer.data(), buffer.size());  // plaintext
  if (fsync(fd) != 0) return fail(status_io, out.c_str());
  if (stop_signal) {
    complain("%s: stopped by signal %d; %s was not written", name, stop_signal.load(), out.c_str());
    return fail(status_error, nullptr);
  }
  if (rename(temporary.c_str(), out.c_str()) != 0) return fail(status_io, out.c_str());
  close(fd);
  int dir = open(directory_of(out).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  progress.report(image.bytes, true);
  if (!options.quiet) {
    const char* done = options.direction == Direction::decrypt   ? "decrypted"
                       : options.direction == Direction::encrypt ? "encrypted"
                                                                 : "re-keyed";
    if (options.key_is_list && !encrypt)
      std::printf("%s %c: %s into %s (opened by line %zu of %s)\n", name, target.letter, done,
                  out.c_str(), line, options.key_file);
    else
      std::printf("%s %c: %s into %s\n", name, target.letter, done, out.c_str());
  }
  return status_done;
}

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int parse(int argc, char** argv, Options& o) {
  if (argc < 2) return usage("no command");
  std::string command = argv[1];
  if (command == "--help" || command == "-h") {
    std::fputs(help_text, stdout);
    return -1;
  }
  if (command == "--version") {
    std::printf("drellic-img 1.3.4\n");
    return -1;
  }
  if (command == "info") o.command = Command::info;
  else if (command == "check") o.command = Command::check;
  else if (command == "convert") o.command = Command::convert;
  else return usage(("unknown command " + command).c_str());
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char*& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    if (a == "--json") o.json = true;
    else if (a == "--progress") o.progress = true;
    else if (a == "--progress-json") o.progress_json = true;
    else if (a == "-q" || a == "--quiet") o.quiet = true;
    else if (a == "--decrypt" || a == "--encrypt" || a == "--change") {
      if (o.direction != Direction::none) return usage("give one of --decrypt, --encrypt, --change");
      o.direction = a == "--decrypt" ? Direction::decrypt
                    : a == "--encrypt" ? Direction::encrypt
                                       : Direction::change;
    } else if (a == "--key-file" || a == "--key-list") {
      if (o.key_file) return usage("give one of --key-file and --key-list, once");
      if (!value(o.key_file)) return usage((a + " needs a file").c_str());
      o.key_is_list = a == "--key-list";
    } else if (a == "--new-key-file") {
      if (!value(o.new_key_file)) return usage("--new-key-file needs a file");
    } else if (a == "--output-dir") {
      if (!value(o.output_dir)) return usage("--output-dir needs a folder");
    } else if (a == "--letter") {
      const char* l = nullptr;
      if (!value(l) || !l[0] || l[1]) return usage("--letter needs one drive letter");
      char up = static_cast<char>(l[0] >= 'a' && l[0] <= 'z' ? l[0] - 32 : l[0]);
      if (up < 'A' || up > 'Z') return usage("--letter needs one drive letter");
      o.letter = up;
    } else if (a == "--v10") {
      const char* m = nullptr;
      if (!value(m) || !m[0] || m[1] || !std::strchr("YyXx", m[0]))
        return usage("--v10 takes Y or X");
      o.mode = static_cast<char>(m[0] & ~0x20);
    } else if (a == "--passphrase" || a == "-p") {
      return usage("no passphrase on the command line: give --key-file FILE");
    } else if (a.size() > 1 && a[0] == '-' && a != "-") {
      return usage(("unknown option " + a).c_str());
    } else {
      o.images.push_back(a);
    }
  }
  if (o.images.empty()) return usage("no image");
  if (o.command == Command::check && !o.key_file) return usage("check needs --key-file or --key-list");
  if (o.command != Command::convert && (o.direction != Direction::none || o.output_dir))
    return usage("--decrypt, --encrypt, --change and --output-dir belong to convert");
  if (o.command == Command::convert) {
    if (o.direction == Direction::none) return usage("convert needs --decrypt, --encrypt or --change");
    if (!o.key_file) return usage("convert needs --key-file or --key-list");
    if (o.direction == Direction::change && !o.new_key_file)
      return usage("--change needs --new-key-file");
    if (o.direction != Direction::change && o.new_key_file)
      return usage("--new-key-file belongs to --change");
    if (o.direction == Direction::encrypt && o.key_is_list)
      return usage("--encrypt takes its key from --key-file");
    if (!o.output_dir && o.images.size() != 2) return usage("convert takes IN and OUT");
  }
  if (o.key_file && o.new_key_file && std::strcmp(o.key_file, "-") == 0 &&
      std::strcmp(o.new_key_file, "-") == 0)
    return usage("only one key can come from standard input");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  disable_core_dumps();
  Options options;
  if (int r = parse(argc, argv, options); r != 0) return r < 0 ? status_done : r;

  Passphrases keys, new_keys;
  if (options.key_file && !read_passphrases(options.key_file, !options.key_is_list, keys))
    return status_error;
  if (options.new_key_file && !read_passphrases(options.new_key_file, true, new_keys))
    return status_error;

  int worst = status_done;
  if (options.command == Command::convert) {
    catch_stop_signals();
    if (!options.output_dir)
      return convert_one(options, keys, options.new_key_file ? &new_keys : nullptr,
                         options.images[0], options.images[1]);
    for (const std::string& in : options.images) {
      worst = std::max(worst, convert_one(options, keys, options.new_key_file ? &new_keys : nullptr,
                                          in, std::string(options.output_dir) + "/" + base_name(in)));
      if (stop_signal) break;
    }
    return worst;
  }
  std::string json;
  bool first_image = true;
  for (const std::string& path : options.images)
    worst = std::max(worst, info_or_check(options, options.key_file ? &keys : nullptr, path, json,
                                          first_image));
  if (options.json) std::printf("[%s]\n", json.c_str());
  return worst;
}
