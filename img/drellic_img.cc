// drellic-img: reports on, checks and converts disk images that drellic
// encrypts, without a dialogue and without writing to the image it reads.
// A thin front-end: files, arguments and reports here; the disk, the key
// and the conversion come from view/.
#include <fcntl.h>
#include <getopt.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/file_io.h"
#include "base/number.h"
#include "base/replace_file.h"
#include "base/secret_buffer.h"
#include "base/secret_memory.h"
#include "base/wipe.h"
#include "cipher/track.h"
#include "disk/bios_status.h"
#include "disk/geometry.h"
#include "host/crash_point.h"
#include "disk/partition.h"
#include "host/disk_lock.h"
#include "host/file_medium.h"
#include "host/host_errors.h"
#include "host/state_files.h"
#include "keys/derivation.h"
#include "keys/key_file.h"
#include "img_mount.h"
#include "keys/key_state.h"
#include "pass/pass.h"
#include "pass/progress.h"
#include "media/dsk_medium.h"
#include "media/file_system.h"
#include "media/mapfile_file.h"
#include "media/media_input.h"
#include "view/view.h"
#include "view/view_journal.h"
#include "workers/workers.h"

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
    "  drellic-img check (--key-file FILE | --key-list FILE | --verify) [--letter L] IMAGE...\n"
    "  drellic-img convert (--decrypt | --encrypt | --change) (--key-file FILE | --key-list FILE)\n"
    "              [--new-key-file FILE] [--letter L] [--mapfile FILE] [--output-mapfile FILE]\n"
    "              [--hash LIST] [--json] [--output-format NAME] IN OUT\n"
    "  drellic-img convert ... --output-dir DIR IMAGE...\n"
    "  drellic-img convert --in-place (--decrypt | --encrypt | --change) --key-file FILE\n"
    "              [--new-key-file FILE] [--letter L] IMAGE...\n"
    "  drellic-img resume (--key-file FILE | --key-list FILE) [--new-key-file FILE]\n"
    "              [--letter L] IMAGE...\n"
    "  drellic-img mount --key-file FILE [--letter L] [--rw] IMAGE DIR\n"
    "  drellic-img unmount DIR\n"
    "\n"
    "IMAGE and IN may be raw images, block devices, evidence sets (EWF: the .E01 of\n"
    "a set) or floppy archives libdsk reads (ImageDisk, TeleDisk, CopyQM, ...),\n"
    "each found by its content.\n"
    "\n"
    "A disk whose pass did not finish is read with its pass's journal: info tells\n"
    "how far the pass got, and convert --decrypt writes its plaintext.\n"
    "\n"
    "info     for a floppy, or each DOS letter of a hard disk (or the one named):\n"
    "         encrypted or not, where the marker stands, geometry, range, volume\n"
    "         serial, an unfinished pass; with a key, the key's scheme\n"
    "check    tells whether the key opens the disk; --verify: whether an evidence\n"
    "         set's data has its stored hashes\n"
    "convert  writes to OUT what a pass makes of a copy of IN. IN is only read;\n"
    "         OUT gets its name only when complete and synced (a block device is\n"
    "         written in place). With --in-place, each IMAGE is converted where it\n"
    "         is by drellic's own pass, journal and all: a stop (a signal, a crash, a\n"
    "         power loss) is finished by resume, here or in drellic\n"
    "resume   finishes the pass a stop left on each IMAGE (drellic's or this\n"
    "         program's), and retries the sectors a pass left as they were\n"
    "mount    shows the files of the disk at DIR (read-only unless --rw), through\n"
    "         the nbdkit filter, nbdfuse and fusefat (an evidence set through\n"
    "         ewfmount too). An evidence set or an archive is only read; IMAGE\n"
    "         may also be an NBD URI. unmount ends it (so does fusermount3's),\n"
    "         and nothing is left running\n"
    "\n"
    "Options:\n"
    "  --key-file FILE      the passphrase: the file's first line, without its LF or CRLF\n"
    "                       (- reads standard input); the new key for --encrypt. Empty,\n"
    "                       with a NUL byte or over 255 characters, it is refused\n"
    "  --key-list FILE      one passphrase a line: each is tried, and the number of the\n"
    "                       line that opens the disk is reported (never the passphrase)\n"
    "  --new-key-file FILE  the new passphrase for --change; for an unfinished\n"
    "                       passphrase change, the passphrase it was changing to\n"
    "  --journal FILE       the journal of an unfinished disk's pass\n"
    "  --state DIR          where journals are found (default $XDG_STATE_HOME/drellic,\n"
    "                       else ~/.local/state/drellic)\n"
    "  --chs C,H,S          a hard disk's geometry, as drellic takes it, when the guess\n"
    "                       from its partition table is not wanted\n"
    "  --v10 Y|X            as QV10CMP: Y makes V1.0 keys and tries V1.0, then V1.1;\n"
    "                       X makes and tries V1.0 keys only (default: new keys V1.1)\n"
    "  --letter L           A or B: a floppy; C on: a partition of a hard disk. Without\n"
    "                       it, an image of a standard floppy size is a floppy\n"
    "  --output-dir DIR     convert each IMAGE to DIR/its name\n"
    "  --mapfile FILE       GNU ddrescue's mapfile of IN: the sectors it does not mark\n"
    "                       as read (+) are left as they are in OUT, never deciphered\n"
    "  --output-mapfile FILE  write OUT's mapfile, in ddrescue's form, those sectors\n"
    "                       marked as not read\n"
    "  --format NAME        IMAGE is a floppy archive in libdsk's format NAME (imd,\n"
    "                       tele, copyqm, ...), whatever its content\n"
    "  --output-format NAME convert writes OUT as raw (the default), same (as IN),\n"
    "                       ewf (an evidence set, OUT its NAME.E01, its hashes\n"
    "                       stored) or libdsk's format NAME\n"
    "  --hash LIST          convert: md5, sha1, sha256 (split by commas) of IN as read\n"
    "                       and of OUT as written\n"
    "  --verify             check an evidence set's stored MD5 and SHA1 against its data\n"
    "  --json               info, or convert's report, as JSON\n"
    "  --progress           a progress bar with rate and time left, on a terminal\n"
    "  --progress-json      one JSON line a second on standard output, cryptsetup's\n"
    "  -q, --quiet          no report lines (errors still go to standard error)\n"
    "  --help, --version\n"
    "\n"
    "Exit status: 0 done, 1 error, 2 usage, 3 wrong key, 4 not encrypted (decrypt,\n"
    "change, check) or already encrypted (encrypt), 5 input or output error, or\n"
    "sectors that were never read left as they were. Over several images each\n"
    "gets its own line, and the status is the highest.\n"
    "drellic-img never asks: there is no passphrase on its command line.\n";

enum class Command : uint8_t { none, info, check, convert, resume, mount, unmount };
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
  bool in_place = false;
  bool writable = false;  // mount --rw
  // For the tests of stops (in place only): a crash or host error at a
  // write or sync of the image or of the journal (host/crash_point.h).
  CrashRule crash;
  const char* journal_file = nullptr;
  const char* state_dir = nullptr;
  const char* mapfile = nullptr;         // the rescue's map of the input
  const char* output_mapfile = nullptr;  // the output's, written
  const char* format = nullptr;          // libdsk's name of the input's archive format
  const char* output_format = nullptr;   // of the output's, written through libdsk
  bool verify = false;                   // check: an evidence set's stored hashes
  DigestSet hashes;                      // convert --hash: those wanted
  bool hashing = false;
  uint16_t heads = 0, sectors = 0;  // a hard disk's geometry, given (--chs)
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

// As the dialogue: memory that could not be locked is told once, and the
// work goes on.
void tell_lock_failure() {
  if (const char* reason = take_memory_lock_failure())
    complain("Warning: key material may be swapped to disk: %s", reason);
}

int usage(const char* why) {
  complain("%s (see drellic-img --help)", why);
  return status_usage;
}

// ---- key files: read by keys/key_file, the rule of every door ----

bool read_passphrases(const char* path, bool every_line, KeyLines& out) {
  std::string error;
  if (read_key_file(path, every_line, out, error)) return true;
  complain("%s", error.c_str());
  return false;
}

void put_passphrase(const KeyLines& list, size_t line, KeyState& keys) {
  auto& buffer = keys.buffers.passphrase;
  buffer.fill(0);
  const std::span<const uint8_t> passphrase = key_line(list, line);
  std::memcpy(buffer.data(), passphrase.data(), passphrase.size());
}

// ---- the image as the view's medium ----

struct Image {
  std::string path;
  MediaInput input;
  std::string error;  // why it cannot be opened
  DiskLock lock;  // a reader's: no pass or writer beside it
};

int open_image(const std::string& path, const char* format, Image& image) {
  image.path = path;
  if (media_open(path, format, image.input, image.error) != 0) {
    complain("%s: %s", path.c_str(), image.error.c_str());
    return status_io;
  }
  if (image.input.nbd) return status_done;  // the server keeps its own locks
  struct stat st {};
  if (fstat(image.input.file.fd, &st) != 0 ||
      lock_disk(path, path, DiskUse::read, image.lock, image.error, &st) != DiskLockResult::locked) {
    complain("%s", image.error.c_str());
    return status_error;
  }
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
  return standard_floppy_geometry(image.input.bytes, geometry) ? 'A' : 0;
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
    case ViewRefusal::no_partition: return "missing";
    case ViewRefusal::wrong_passphrase: return "wrong key";
    case ViewRefusal::journal_refused: return "journal refused";
    case ViewRefusal::key_missing: return "a key missing";
  }
  return "";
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
// An unfinished disk, its journal attached: the lines of `list`, then the
// new key's, until the view is open. The line of `list` that opened it (0
// when none did, or only the new key's) goes to `line`.
ViewRefusal unlock_unfinished_with(View& view, const ViewMedium& medium, const KeyLines& list,
                                   const KeyLines* new_keys, size_t& line, char* message,
                                   size_t message_size) {
  ViewRefusal result = ViewRefusal::wrong_passphrase;
  std::snprintf(message, message_size, "wrong key");
  line = 0;
  auto attempt = [&](const KeyLines& from, size_t at) {
    put_passphrase(from, at, view.keys);
    ViewRefusal r = view_unlock_unfinished(view, medium, {message, message_size});
    if (r != ViewRefusal::wrong_passphrase) result = r;
    return r;
  };
  for (size_t i = 0; i < list.count; ++i) {
    ViewRefusal r = attempt(list, i);
    if (r != ViewRefusal::wrong_passphrase && !line) line = i + 1;
    if (r == ViewRefusal::none || r == ViewRefusal::journal_refused) return r;
  }
  if (new_keys && new_keys->count) attempt(*new_keys, 0);
  return result;
}

size_t unlock_with(View& view, const KeyLines& list, CompatMode mode) {
  for (size_t line = 0; line < list.count; ++line) {
    view.keys.compat_mode = mode;
    put_passphrase(list, line, view.keys);
    char message[200];
    if (view_unlock(view, message) == ViewRefusal::none) return line + 1;
  }
  return 0;
}

// The length of the UTF-8 sequence at `text[at]`, or 0 when it is not a
// well-formed one (RFC 3629: no overlong forms, no surrogates, nothing past
// U+10FFFF).
size_t utf8_sequence(const std::string& text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                : lead >= 0xF0 && lead <= 0xF4                      ? 4
                                                                    : 0;
  if (length == 0 || at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i)
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
  if (length >= 3) {
    const unsigned char second = byte(at + 1);
    if (lead == 0xE0 && second < 0xA0) return 0;  // overlong
    if (lead == 0xED && second > 0x9F) return 0;  // a surrogate
    if (lead == 0xF0 && second < 0x90) return 0;  // overlong
    if (lead == 0xF4 && second > 0x8F) return 0;  // past U+10FFFF
  }
  return length;
}

// A JSON string of `text`; each byte that is not part of well-formed UTF-8
// (a file name need not be) becomes U+FFFD, as qemu-img writes it.
std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (size_t at = 0; at < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    const size_t length = utf8_sequence(text, at);
    if (length == 0) {
      out += "\\ufffd";
      ++at;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++at;
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
      ++at;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out + "\"";
}

// "1 head", "2 heads".
std::string count_text(unsigned long long count, const char* noun, const char* rest = "") {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s") + rest;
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

// What an unfinished disk's journal tells: its pass, how far it got, and
// where the journal is.
std::string pass_text(const View& view, const std::string& journal) {
  const JournalRecord& j = view.pass->journal;
  const char* op = j.operation == JournalOperation::encryption   ? "encryption"
                   : j.operation == JournalOperation::decryption ? "decryption"
                                                                 : "passphrase change";
  return std::string(op) + ", " + std::to_string(std::max(j.tracks_done, j.position)) + " of " +
         count_text(j.total_tracks, "track") + " converted, " +
         count_text(j.left_count, "sector") + " left as " + (j.left_count == 1 ? "it was" : "they were") +
         ", journal " + journal;
}

std::string pass_json(const View& view, const std::string& journal) {
  const JournalRecord& j = view.pass->journal;
  const char* op = j.operation == JournalOperation::encryption   ? "encryption"
                   : j.operation == JournalOperation::decryption ? "decryption"
                                                                 : "change";
  char text[256];
  std::snprintf(text, sizeof text,
                "{\"operation\": \"%s\", \"tracks_done\": %u, \"tracks\": %u, \"sectors_left\": %u, "
                "\"journal\": ",
                op, std::max(j.tracks_done, j.position), j.total_tracks, j.left_count);
  return text + json_string(journal) + "}";
}

// The file system the disk's boot sector begins (libblkid), and where a
// decrypted copy of the image holds it, for mtools -i COPY@@OFFSET.
std::string file_system_text(const View& view) {
  std::array<uint8_t, boot_sector_size> boot{};
  view_plain_boot_sector(view, boot);
  FileSystemInfo fs;
  if (!probe_file_system(boot, fs)) return "";
  std::string text = ", file system " + fs.type + (fs.version.empty() ? "" : " (" + fs.version + ")");
  if (!fs.label.empty()) text += " labelled " + fs.label;
  const uint64_t at = view.first_sector * view_sector_size;
  text += ", read in a decrypted copy with mtools -i COPY" + (at ? "@@" + std::to_string(at) : "");
  return text;
}

std::string file_system_json(const View& view) {
  std::array<uint8_t, boot_sector_size> boot{};
  view_plain_boot_sector(view, boot);
  FileSystemInfo fs;
  const std::string offset = std::to_string(view.first_sector * view_sector_size);
  if (!probe_file_system(boot, fs)) return ", \"file_system\": null, \"mtools_offset\": " + offset;
  auto value = [](const std::string& v) { return v.empty() ? std::string("null") : json_string(v); };
  return ", \"file_system\": {\"type\": " + value(fs.type) + ", \"version\": " + value(fs.version) +
         ", \"label\": " + value(fs.label) + ", \"uuid\": " + value(fs.uuid) +
         "}, \"mtools_offset\": " + offset;
}

int info_or_check_one(const Options& options, const KeyLines* keys, const KeyLines* new_keys,
                      Image& image, char letter, std::string& json, bool& first_json, bool& stop) {
  ViewHolder holder;
  if (!holder.view) {
    complain("out of memory");
    return status_error;
  }
  tell_lock_failure();
  View& view = *holder.view;
  char message[240];
  ViewTarget target{letter, options.heads, options.sectors};
  ViewRefusal state = view_probe(view, image.input.medium, target, message);
  if (state == ViewRefusal::no_partition || state == ViewRefusal::unreadable) {
    stop = true;  // no further letters
    if (state == ViewRefusal::no_partition && !options.letter) return -1;
  }
  // An unfinished disk is read with its journal, when there is one.
  std::string journal;
  bool with_journal = false;
  if (state == ViewRefusal::in_progress) {
    char why[240];
    ViewRefusal found = view_find_journal(view, journal, why);
    with_journal = found == ViewRefusal::none;
    if (!with_journal) {
      std::snprintf(message, sizeof message, "%s", why);
      if (found != ViewRefusal::in_progress) state = found;
    }
  }
  size_t line = 0;
  const bool tried = keys && (state == ViewRefusal::none || with_journal);
  ViewRefusal opened = ViewRefusal::none;
  if (tried && with_journal) {
    char why[240];
    opened = unlock_unfinished_with(view, image.input.medium, *keys, new_keys, line, why, sizeof why);
    if (opened != ViewRefusal::none) {
      std::snprintf(message, sizeof message, "%s", why);
      line = 0;
      if (opened == ViewRefusal::journal_refused) state = opened;
    }
  } else if (tried) {
    line = unlock_with(view, *keys, options.mode);
  }

  int status = status_done;
  if (options.command == Command::check) {
    if (state != ViewRefusal::none && !with_journal) status = status_of(state);
    else if (line == 0 && opened == ViewRefusal::key_missing) status = status_error;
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
                  json_string(state == ViewRefusal::none || with_journal ? "" : message).c_str());
    json += text;
    if (with_journal) json += ", \"pass\": " + pass_json(view, journal);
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
      json += file_system_json(view);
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
    else if (opened == ViewRefusal::key_missing)
      std::printf("%s %c: %s\n", name, letter, message);
    else
      std::printf("%s %c: %s\n", name, letter, message);
    return status;
  }
  if (!described) {
    if (state == ViewRefusal::no_partition)  // the message names the letter
      std::printf("%s %c: %s\n", name, letter, message);
    else
      std::printf("%s %c: %s: %s\n", name, letter, state_word(state), message);
    return status;
  }
  std::printf("%s %c: %s", name, letter, state_word(state));
  if (state != ViewRefusal::not_encrypted)
    std::printf(", marker at %s", view.key_info.v10_layout ? "3 (V1.0 layout)" : "502");
  std::printf(", %s, %s, %s, %u-byte sectors, sectors %llu to %llu (%llu converted), volume "
              "serial %s",
              count_text(g.last_cylinder + 1u, "cylinder").c_str(),
              count_text(g.heads, "head").c_str(),
              count_text(g.sectors_per_track, "sector", " per track").c_str(), g.bytes_per_sector,
              static_cast<unsigned long long>(view.first_sector),
              static_cast<unsigned long long>(view.first_sector + view.sectors - 1),
              static_cast<unsigned long long>(view.range_sectors),
              serial_text(g.volume_serial).c_str());
  std::printf("%s", file_system_text(view).c_str());
  if (with_journal) std::printf(", pass: %s", pass_text(view, journal).c_str());
  else if (state == ViewRefusal::in_progress) std::printf(" (%s)", message);
  if (tried) {
    if (line && with_journal) std::printf(", the keys open it");
    else if (line) std::printf(", key %s (line %zu)", scheme_text(view), line);
    else if (opened == ViewRefusal::key_missing) std::printf(", %s", message);
    else std::printf(", the key does not open it");
  }
  if (view.doubt[0] && !view.warning[0]) std::printf("; warning: %s", view.doubt.data());
  std::printf("\n");
  return status;
}

// ---- evidence sets ----

// What an evidence set or a floppy archive is: "evidence set (EWF, 1
// segment), 1474560 bytes, stored MD5 ..., SHA1 ...", "floppy archive
// (imd), 80 cylinders, ..., 2 sectors marked unread or bad: 5, 9".
std::string medium_text(const Image& image) {
  const MediaInput& input = image.input;
  std::string text = media_kind_text(input) + ", " + std::to_string(input.bytes) + " bytes";
  if (const EwfMedium* ewf = input.ewf.get()) {
    if (ewf->md5.empty() && ewf->sha1.empty()) text += ", no stored hashes";
    if (!ewf->md5.empty()) text += ", stored MD5 " + ewf->md5;
    if (!ewf->sha1.empty()) text += std::string(ewf->md5.empty() ? ", stored" : ",") + " SHA1 " + ewf->sha1;
  }
  if (!input.unread.empty())
    text += ", " + count_text(runs_sectors(input.unread), "sector") +
            (input.ewf ? " the acquisition could not read: " : " marked unread or bad: ") +
            media_unread_text(input);
  return text;
}

std::string medium_json(const Image& image) {
  const MediaInput& input = image.input;
  auto value = [](const std::string& hash) { return hash.empty() ? std::string("null") : json_string(hash); };
  std::string text;
  if (const EwfMedium* ewf = input.ewf.get())
    text = "{\"format\": \"ewf\", \"segments\": " + std::to_string(ewf->segments.size()) +
           ", \"md5\": " + value(ewf->md5) + ", \"sha1\": " + value(ewf->sha1);
  else if (const DskMedium* dsk = input.dsk.get())
    text = "{\"format\": " + json_string(dsk->format) + ", \"cylinders\": " +
           std::to_string(dsk->cylinders) + ", \"heads\": " + std::to_string(dsk->heads) +
           ", \"sectors_per_track\": " + std::to_string(dsk->sectors_per_track);
  else
    return "null";
  return text + ", \"bytes\": " + std::to_string(input.bytes) + ", \"sectors_not_read\": " +
         std::to_string(runs_sectors(input.unread)) + "}";
}

// check --verify: the stored hashes against the data read now.
int verify_stored(const Options& options, Image& image) {
  const char* name = image.path.c_str();
  if (!image.input.ewf) {
    complain("%s: not an evidence set: no stored hashes to verify", name);
    return status_usage;
  }
  std::vector<StoredHash> hashes;
  SectorRuns bad;
  if (int e = media_verify_stored(image.input, hashes, bad)) {
    complain("%s: %s", name, std::strerror(e));
    return status_io;
  }
  if (hashes.empty()) {
    complain("%s: the evidence set stores no hash to verify", name);
    return status_error;
  }
  int status = status_done;
  for (const StoredHash& h : hashes) {
    const bool same = h.stored == h.computed;
    if (!same) status = status_io;
    if (options.quiet) continue;
    if (same)
      std::printf("%s: stored %s verified: %s\n", name, digest_title(h.kind), h.computed.c_str());
    else
      std::printf("%s: stored %s %s, but the data's is %s\n", name, digest_title(h.kind),
                  h.stored.c_str(), h.computed.c_str());
  }
  if (!bad.empty()) {
    status = status_io;
    complain("%s: %s in chunks that fail their checksum", name,
             count_text(runs_sectors(bad), "sector").c_str());
  }
  return status;
}

int info_or_check(const Options& options, const KeyLines* keys, const KeyLines* new_keys,
                  const std::string& path, std::string& json, bool& first_image) {
  Image image;
  if (int status = open_image(path, options.format, image); status != status_done) {
    if (options.json) {
      json += (first_image ? "" : ", ") + std::string("{\"image\": ") + json_string(path) +
              ", \"error\": " + json_string(image.error) + ", \"disks\": []}";
      first_image = false;
    }
    return status;
  }
  if (options.json) {
    json += (first_image ? "" : ", ") + std::string("{\"image\": ") + json_string(path);
    if (options.command == Command::info && image.input.kind == MediaKind::evidence)
      json += ", \"evidence\": " + medium_json(image);
    if (options.command == Command::info && image.input.kind == MediaKind::archive)
      json += ", \"archive\": " + medium_json(image);
    json += ", \"disks\": [";
    first_image = false;
  }
  int worst = status_done;
  if (options.command == Command::info && image.input.kind != MediaKind::raw && !options.json &&
      !options.quiet)
    std::printf("%s: %s\n", path.c_str(), medium_text(image).c_str());
  if (options.command == Command::check && options.verify) {
    worst = verify_stored(options, image);
    if (!keys) return worst;
  }
  char letter = default_letter(options, image);
  bool first_json = true, stop = false;
  if (letter) {
    worst = std::max(worst, info_or_check_one(options, keys, new_keys, image, letter, json, first_json, stop));
  } else {
    int found = 0;
    for (char l = 'C'; l <= 'Z' && !stop; ++l) {
      int status = info_or_check_one(options, keys, new_keys, image, l, json, first_json, stop);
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
  bool bar_drawn = false;  // the bar's line is open on standard error
  uint64_t done_at_start = 0;  // by a stopped pass: not this run's rate

  // Lines in cryptsetup's --progress-json form (its field names, each
  // value a string).
  void report(uint64_t done, bool final) {
    const auto now = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(now - start).count();
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    const double left = rate > 0 ? static_cast<double>(total - done) / rate : 0;
    if (options->progress_json && (final || done == 0 || now - last_json >= std::chrono::seconds(1))) {
      last_json = now;
      std::printf("{\"device\":%s,\"device_bytes\":\"%llu\",\"device_size\":\"%llu\","
                  "\"speed\":\"%.0f\",\"eta_ms\":\"%.0f\",\"time_ms\":\"%.0f\"}\n",
                  json_string(*name).c_str(), static_cast<unsigned long long>(done),
                  static_cast<unsigned long long>(total), rate, left * 1000, seconds * 1000);
      std::fflush(stdout);
    }
    if (options->progress && terminal) {
      const int width = 30;
      const int filled = total ? static_cast<int>(width * done / total) : width;
      char figures[64];
      progress_figures(done, total, done > done_at_start ? done - done_at_start : 0,
                       static_cast<uint64_t>(seconds * 1000), final, figures);
      std::fprintf(stderr, "\r%s [%.*s%*s] %-32s", name->c_str(), filled,
                   "##############################", width - filled, "", figures);
      bar_drawn = !final;
      if (final) std::fputc('\n', stderr);
    }
  }
  // Ends the bar's line, so that a message after it has a line of its own.
  void end_line() {
    if (bar_drawn) std::fputc('\n', stderr);
    bar_drawn = false;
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

// Converts `count` sectors of the view from `first` in `data`, in shares
// spread over the helper threads (the pass's pool: workers/).
struct CopyShares {
  const View* view;
  uint64_t first;
  uint32_t count;
  uint8_t* data;
  const TrackKey* old_key;
  const TrackKey* new_key;
  const CheckValue* check;
};

constexpr uint32_t share_sectors = 512;

void convert_share(void* context, uint32_t item) {
  const CopyShares& c = *static_cast<const CopyShares*>(context);
  const uint32_t from = item * share_sectors;
  const uint32_t n = std::min(share_sectors, c.count - from);
  view_convert(*c.view, c.first + from, n, c.data + size_t{from} * view_sector_size, c.old_key,
               c.new_key, c.check);
}

void convert_in_parallel(const View& view, uint64_t first, uint32_t count, uint8_t* data,
                         const TrackKey* old_key, const TrackKey* new_key,
                         const CheckValue* check) {
  CopyShares shares{&view, first, count, data, old_key, new_key, check};
  workers_begin(convert_share, &shares);
  for (uint32_t item = 0; item * share_sectors < count; ++item) workers_post(item);
  workers_finish();
}

// Where a conversion goes. A new or regular file is written without a name
// (O_TMPFILE in OUT's folder) and linked in only once it is complete and
// synced, so that a stop, even a kill, leaves nothing readable behind. A
// block device is written in place, once its size is checked.
struct Output {
  std::string path;    // as the user named it
  std::string folder;  // that holds it
  bool device = false;
  bool exists = false;  // a regular file is replaced
  bool sparse = false;  // all-zero blocks are left as holes
  int fd = -1;          // the device, or the new file
  DiskLock lock;  // a block device's: a writer's
  int folder_fd = -1;
  FileReplacement replacement;  // a new or regular file's
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() {
    if (device && fd >= 0) close(fd);
    replacement_abandon(replacement);  // before its folder is closed
    if (folder_fd >= 0) close(folder_fd);
  }
};

int open_output(const std::string& in_name, const Image& image, Output& out) {
  struct stat st {};
  if (stat(out.path.c_str(), &st) == 0) {
    out.exists = true;
    if (media_holds_file(image.input, st)) {
      complain("%s: the output would replace the input, which is never written", in_name.c_str());
      return status_usage;
    }
    if (S_ISBLK(st.st_mode)) {
      out.device = true;
    } else if (!S_ISREG(st.st_mode)) {
      complain("%s: neither a regular file nor a block device; nothing was written",
               out.path.c_str());
      return status_usage;
    }
  } else if (errno != ENOENT) {
    complain("%s: %s", out.path.c_str(), std::strerror(errno));
    return status_io;
  }
  if (out.device) {
    // The writer's lock holds the device with O_EXCL: not while it is
    // mounted or otherwise in use.
    if (int status = lock_output(out.path, out.lock); status != status_done) return status;
    out.fd = open(out.path.c_str(), O_WRONLY | O_CLOEXEC);
    uint64_t size = 0;
    if (out.fd < 0 || ioctl(out.fd, BLKGETSIZE64, &size) != 0) {
      complain("%s: %s", out.path.c_str(), std::strerror(errno));
      return status_io;
    }
    if (size < image.input.bytes) {
      complain("%s: a device of %llu bytes, smaller than the %llu bytes of %s; nothing was written",
               out.path.c_str(), static_cast<unsigned long long>(size),
               static_cast<unsigned long long>(image.input.bytes), in_name.c_str());
      return status_usage;
    }
    return status_done;
  }
  out.sparse = true;  // a file of its own, new
  out.folder_fd = open(out.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int error = out.folder_fd < 0 ? errno
                                : replacement_begin(out.folder_fd, nullptr, ".drellic-img-XXXXXX",
                                                    0600, out.replacement);
  if (error != 0) {
    complain("%s: %s", out.path.c_str(), std::strerror(error));
    return status_io;
  }
  out.fd = out.replacement.fd;
  return status_done;
}

bool sync_folder(const std::string& folder) {
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool synced = fsync(dir) == 0;
  const int error = errno;
  close(dir);
  errno = error;
  return synced;
}

// --output-format: the complete raw output, written anew as OUT in
// libdsk's format through the one atomic replacement, under a hidden name
// beside OUT that libdsk writes by its path; a new OUT never replaces a
// file that appeared meanwhile.
bool finish_archive_output(Output& out, const char* format, const DriveGeometry& g,
                           std::string& error) {
  FileReplacement archive;
  if (int e = replacement_begin_hidden(out.folder_fd, ".drellic-img-XXXXXX", 0600, archive)) {
    error = out.path + ": " + std::strerror(e);
    return false;
  }
  const std::string temporary = out.folder + "/" + archive.temporary;
  if (!dsk_write_image(temporary, format, g.cylinders, g.heads, g.sectors_per_track, out.fd, error)) {
    error = out.path + ": " + error;
    return false;
  }
  // What libdsk wrote, whatever file it wrote it to, is what is synced.
  close(archive.fd);
  archive.fd = openat(out.folder_fd, archive.temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const size_t slash = out.path.rfind('/');
  const std::string name = slash == std::string::npos ? out.path : out.path.substr(slash + 1);
  const int e = archive.fd < 0 ? errno : replacement_commit(archive, name.c_str(), !out.exists);
  if (e != 0) error = out.path + ": " + std::strerror(e);
  return e == 0;
}

// --output-format ewf: the complete raw output, written anew as an
// evidence set through hidden temporary segments beside OUT, which get
// OUT's names (never over a file) once all are synced, the first last.
bool finish_evidence_output(Output& out, uint64_t bytes, const SectorRuns& unread,
                            std::string& line, std::string& error) {
  // The reservation keeps the temporaries' name free until they are gone.
  std::string temporary = out.folder + "/.drellic-img-XXXXXX";
  const int fd = mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    error = out.path + ": " + std::strerror(errno);
    return false;
  }
  close(fd);
  const std::string base = out.path.substr(0, out.path.size() - 4);
  std::vector<std::string> segments, named;
  std::string md5, sha1;
  // libewf creates the segments: the user's alone, as every output.
  const mode_t mask = umask(077);
  bool done = ewf_write_image(temporary, out.fd, bytes, unread, segments, md5, sha1, error);
  umask(mask);
  if (!done) error = out.path + ": " + error;
  for (size_t i = segments.size(); done && i-- > 0;) {
    const std::string name = base + segments[i].substr(temporary.size());
    if (link(segments[i].c_str(), name.c_str()) != 0) {
      error = name + ": " + std::strerror(errno) + "; nothing was written";
      done = false;
    } else {
      named.push_back(name);
    }
  }
  if (done && !sync_folder(out.folder)) {
    error = out.folder + ": " + std::strerror(errno);
    done = false;
  }
  if (!done)
    for (const std::string& name : named) unlink(name.c_str());
  for (const std::string& segment : segments) unlink(segment.c_str());
  unlink(temporary.c_str());
  line = out.path + ": evidence set (EWF, " + count_text(segments.size(), "segment") +
         "), stored MD5 " + md5 + ", SHA1 " + sha1;
  return done;
}

// Makes the complete, synced output OUT: a new file is given its name (a
// file that appeared there meanwhile is never replaced), an existing one
// replaced at once; then the folder is synced.
bool finish_output(Output& out) {
  if (out.device) return true;
  const size_t slash = out.path.rfind('/');
  const std::string name = slash == std::string::npos ? out.path : out.path.substr(slash + 1);
  const int error = replacement_commit(out.replacement, name.c_str(), !out.exists);
  out.fd = -1;
  errno = error;
  return error == 0;
}

// Writes `length` bytes at `at`; with `sparse`, blocks of zeros (aligned
// to the file's offset) are skipped, left as holes of a new file.
bool write_output(int fd, const uint8_t* data, size_t length, uint64_t at, bool sparse,
                  int& error) {
  if (!sparse) return write_fully(fd, data, length, at, error);
  constexpr size_t block = 4096;
  static const uint8_t zeros[block] = {};
  size_t run_start = 0;
  bool in_run = false;
  for (size_t offset = 0; offset < length; offset += block) {
    const size_t n = std::min(block, length - offset);
    const bool zero = std::memcmp(data + offset, zeros, n) == 0;
    if (!zero && !in_run) {
      run_start = offset;
      in_run = true;
    } else if (zero && in_run) {
      if (!write_fully(fd, data + run_start, offset - run_start, at + run_start, error))
        return false;
      in_run = false;
    }
  }
  return !in_run || write_fully(fd, data + run_start, length - run_start, at + run_start, error);
}

// The digests of a conversion's input and output, wiped on every path:
// they have read plaintext.
struct Digests {
  DigestSet in, out;
  explicit Digests(const DigestSet& wanted) : in(wanted), out(wanted) {}
  Digests(const Digests&) = delete;
  Digests& operator=(const Digests&) = delete;
  ~Digests() {
    digests_wipe(in);
    digests_wipe(out);
  }
};

// The disk of `image` that a conversion works on, found and checked
// without a key (view_probe): its state in `state`. A status other than
// status_done has been told.
int probe_image(const Options& options, const Image& image, const Medium& medium,
                const ViewHolder& holder, ViewTarget& target, std::span<char> message,
                ViewRefusal& state) {
  if (!holder.view) {
    complain("out of memory");
    return status_error;
  }
  target = {default_letter(options, image), options.heads, options.sectors};
  if (!target.letter) {
    complain("%s: a hard disk: name the partition with --letter", image.path.c_str());
    return status_usage;
  }
  state = view_probe(*holder.view, medium, target, message);
  return status_done;
}

// A disk a conversion may go on with: encrypted (plain, for an
// encryption), or unfinished with its journal found; and, as the dialogue
// has it, never a new encryption of a range it cannot trust (an encrypted
// disk is converted over the range its boot sector gives). A status other
// than status_done has been told.
int check_convertible(const char* name, char letter, const View& view, ViewRefusal state,
                      bool encrypt, const char* message) {
  if (state != (encrypt ? ViewRefusal::not_encrypted : ViewRefusal::none)) {
    complain("%s %c: %s", name, letter, message);
    return status_of(state);
  }
  if (view.doubt[0] && encrypt) {
    complain("%s %c: this disk cannot be processed: %s", name, letter, view.doubt.data());
    return status_error;
  }
  return status_done;
}

// The keys of a conversion: the disk opened (by a line of `old_keys`; an
// unfinished disk by the keys its journal names, from `old_keys` and
// `new_keys`), and the new key made from its first line of `new_source`
// (null: none is written). A status other than status_done has been told.
int open_keys(const Options& options, const Medium& medium, View& view, const char* name,
              char letter, bool unfinished, bool encrypt, const KeyLines& old_keys,
              const KeyLines* new_keys, const KeyLines* new_source, NewKey& new_key, size_t& line,
              std::span<char> message) {
  line = 0;
  if (unfinished) {
    ViewRefusal opened =
        unlock_unfinished_with(view, medium, old_keys, new_keys, line, message.data(), message.size());
    if (opened != ViewRefusal::none) {
      complain("%s %c: %s", name, letter,
               opened == ViewRefusal::wrong_passphrase && options.key_is_list
                   ? "no line of the key list opens it"
                   : message.data());
      return status_of(opened);
    }
  } else if (!encrypt) {
    line = unlock_with(view, old_keys, options.mode);
    if (line == 0) {
      complain("%s %c: %s", name, letter,
               options.key_is_list ? "no line of the key list opens it" : "wrong key");
      return status_wrong_key;
    }
  }
  if (!new_source) return status_done;
  new_key.keys.compat_mode = options.mode;
  put_passphrase(*new_source, 0, new_key.keys);
  derive_key(new_key.keys, new_key.key, new_key.check);
  wipe_passphrases(new_key.keys.buffers);
  idea_expand_key(new_key.key, new_key.schedule);
  if (!encrypt && new_key.schedule.z == view.schedule.z) {
    complain("%s %c: the new key is the same as the old one", name, letter);
    return status_error;
  }
  prepare_track_key(new_key.schedule, new_key.track_key);
  return status_done;
}

// Each output written adds its object to `json` (--json).
int convert_one(const Options& options, const KeyLines& old_keys, const KeyLines* new_keys,
                const std::string& in, const std::string& out_path, std::string& json) {
  const char* name = in.c_str();
  Image image;
  if (int status = open_image(in, options.format, image); status != status_done) return status;
  if (options.mapfile) {
    std::string why;
    if (!media_attach_mapfile(image.input, options.mapfile, why)) {
      complain("%s; nothing was written", why.c_str());
      return status_usage;
    }
  }
  Output out;
  out.path = out_path;
  out.folder = directory_of(out_path);
  ViewHolder holder;
  NewKeyHolder new_key;
  ViewTarget target;
  char message[240];
  ViewRefusal state = ViewRefusal::none;
  if (int status = probe_image(options, image, image.input.medium, holder, target, message, state);
      status != status_done)
    return status;
  View& view = *holder.view;
  const bool encrypt = options.direction == Direction::encrypt;
  if (encrypt && state == ViewRefusal::none) {
    complain("%s %c: already encrypted", name, target.letter);
    return status_encryption_state;
  }
  // An unfinished disk is read out, decrypted, with its pass's journal.
  std::string journal;
  const bool unfinished = state == ViewRefusal::in_progress;
  if (unfinished) {
    if (options.direction != Direction::decrypt) {
      complain("%s %c: a pass over this disk did not finish: finish it with drellic, or read it "
               "out with --decrypt",
               name, target.letter);
      return status_error;
    }
    state = view_find_journal(view, journal, message);
  }
  if (int status = check_convertible(name, target.letter, view, state, encrypt, message);
      status != status_done)
    return status;
  if (int status = open_output(in, image, out); status != status_done) return status;
  // libdsk's formats hold a floppy's tracks, each sector as read.
  DriveGeometry archive_geometry;
  // same: the input's own format (a raw image's is raw).
  const char* output_format = options.output_format;
  if (output_format && std::strcmp(output_format, "same") == 0)
    output_format = image.input.dsk                         ? image.input.dsk->format.c_str()
                    : image.input.kind == MediaKind::evidence ? "ewf"
                                                              : nullptr;
  const bool evidence_out = output_format && std::strcmp(output_format, "ewf") == 0;
  if (evidence_out) {
    // libewf names the segments from OUT less its .E01; an evidence set is
    // never replaced.
    if (out.path.size() <= 4 || out.path.compare(out.path.size() - 4, 4, ".E01") != 0) {
      complain("%s: --output-format ewf writes an evidence set: name its first segment, "
               "NAME.E01; nothing was written", out.path.c_str());
      return status_usage;
    }
    if (out.exists || out.device) {
      complain("%s: an evidence set is written anew, never over a file or a device; nothing was "
               "written", out.path.c_str());
      return status_usage;
    }
  } else if (output_format) {
    if (image.input.dsk) {
      archive_geometry = {image.input.dsk->cylinders, image.input.dsk->heads,
                          image.input.dsk->sectors_per_track};
    } else if (!standard_floppy_geometry(image.input.bytes, archive_geometry)) {
      complain("%s: not a floppy of a standard size: --output-format writes floppies; nothing was "
               "written", name);
      return status_usage;
    }
    if (out.device) {
      complain("%s: a block device takes a raw image; nothing was written", out.path.c_str());
      return status_usage;
    }
    if (!image.input.unread.empty()) {
      complain("%s: %s not read: an archive written by libdsk would hold them as read; write a "
               "raw image (with --output-mapfile); nothing was written",
               name, count_text(runs_sectors(image.input.unread), "sector").c_str());
      return status_usage;
    }
  }
  warn(in, target.letter, view);

  size_t line = 0;
  const KeyLines* new_source = unfinished ? nullptr : encrypt ? &old_keys : new_keys;
  if (int status = open_keys(options, image.input.medium, view, name, target.letter, unfinished,
                             encrypt, old_keys, new_keys, new_source, *new_key.key, line, message);
      status != status_done)
    return status;
  const TrackKey* old_schedule = encrypt ? nullptr : &view.track_key;
  const TrackKey* new_schedule = new_source ? &new_key.key->track_key : nullptr;
  const CheckValue* new_check = new_source ? &new_key.key->check : nullptr;

  Progress progress{&options, &in, image.input.bytes};
  auto stopped = [&] {
    progress.end_line();
    complain("%s: stopped by signal %d; %s %s", name, stop_signal.load(), out.path.c_str(),
             out.device ? "is partly written" : "was not written");
    return status_error;
  };
  auto failed = [&](int status, const std::string& what) {
    progress.end_line();
    complain("%s: %s", what.c_str(), std::strerror(errno));
    return status;
  };
  Digests digests(options.hashes);
  bool damaged = false;  // an evidence chunk failed its checksum
  progress.report(0, false);
  // 4 MiB: with the view and the keys it stays under the common memory-lock
  // limit of 8 MiB.
  constexpr size_t chunk = 4 << 20;
  SecretBuffer buffer(chunk);  // plaintext on one side of the conversion
  if (!buffer.data) {
    complain("out of memory");
    return status_error;
  }
  tell_lock_failure();
  const uint64_t view_from = view.first_sector * view_sector_size;
  const uint64_t view_to = view_from + view.sectors * view_sector_size;
  for (uint64_t at = 0; at < image.input.bytes; at += chunk) {
    if (stop_signal) return stopped();
    const size_t length = static_cast<size_t>(std::min<uint64_t>(chunk, image.input.bytes - at));
    int error = media_read_bytes(image.input, at, length, buffer.data);
    if (error != 0) {
      errno = error;
      return failed(status_io, in);
    }
    if (options.hashing) digests_update(digests.in, {buffer.data, length});
    // The view's sectors in this piece, run by run between those never
    // read, which stay as they are.
    const uint64_t from = std::max(at, view_from), to = std::min(at + length, view_to);
    const uint64_t end = to / view_sector_size;
    for (uint64_t sector = from / view_sector_size; from < to && sector < end;) {
      const SectorRuns holes = runs_within(image.input.unread, sector, end - sector);
      const uint64_t stop = holes.empty() ? end : holes.front().first;
      const uint64_t first = sector - view.first_sector;
      const auto count = static_cast<uint32_t>(stop - sector);
      uint8_t* data = buffer.data + (sector * view_sector_size - at);
      sector = holes.empty() ? end : stop + holes.front().count;
      if (count == 0) continue;
      if (!unfinished) {
        convert_in_parallel(view, first, count, data, old_schedule, new_schedule, new_check);
        continue;
      }
      // Each sector as the pass left it, told by the journal: the whole
      // run at once; sector by sector to name the one that fails.
      const bool whole = view_read(view, image.input.medium, first, count, data) == 0;
      for (uint32_t i = 0; !whole && i < count; ++i) {
        if (int e = view_read(view, image.input.medium, first + i, 1,
                              data + size_t{i} * view_sector_size)) {
          progress.end_line();
          complain("%s %c: sector %llu of the disk (%llu of the image): %s; %s %s",
                   name, target.letter, static_cast<unsigned long long>(first + i),
                   static_cast<unsigned long long>(view.first_sector + first + i),
                   e == EIO ? "its plaintext cannot be known or read" : std::strerror(e),
                   out.path.c_str(), out.device ? "is partly written" : "was not written");
          return status_io;
        }
      }
    }
    bool written = false;
    {
      // The output's digests read the piece while it is written.
      std::jthread digesting;
      if (options.hashing)
        digesting = std::jthread([&] { digests_update(digests.out, {buffer.data, length}); });
      written = write_output(out.fd, buffer.data, length, at, out.sparse, error);
    }
    if (!written) {
      errno = error;
      return failed(status_io, out.path);
    }
    progress.report(at + length, false);
  }
  release_secret_buffer(buffer);
  if (out.sparse && ftruncate(out.fd, static_cast<off_t>(image.input.bytes)) != 0)
    return failed(status_io, out.path);
  if (fsync(out.fd) != 0) return failed(status_io, out.path);
  if (stop_signal) return stopped();
  std::string evidence_line;  // the evidence set written and its stored hashes
  if (evidence_out) {
    std::string why;
    if (!finish_evidence_output(out, image.input.bytes, image.input.unread, evidence_line, why)) {
      progress.end_line();
      complain("%s", why.c_str());
      return status_io;
    }
  } else if (output_format) {
    std::string why;
    if (!finish_archive_output(out, output_format, archive_geometry, why)) {
      progress.end_line();
      complain("%s", why.c_str());
      return status_io;
    }
  } else if (!finish_output(out)) {
    return failed(status_io, out.path);
  }
  progress.report(image.input.bytes, true);
  // Chunks of an evidence set that failed their checksums were read as
  // they stand: what they hold may not be what was acquired.
  if (image.input.ewf) {
    const SectorRuns bad = ewf_checksum_errors(*image.input.ewf);
    if (!bad.empty()) {
      progress.end_line();
      complain("%s: %s in chunks that fail their checksum, converted as they stand in %s", name,
               count_text(runs_sectors(bad), "sector").c_str(), out.path.c_str());
      damaged = true;
    }
  }
  // The sectors never read are the output's holes too: its own map says
  // so, for the rescue's tools to go on from.
  const uint64_t not_read = runs_sectors(image.input.unread);
  if (options.output_mapfile) {
    std::string why;
    if (!mapfile_write(options.output_mapfile, media_output_map(image.input), why)) {
      complain("%s", why.c_str());
      return status_io;
    }
  }
  if (not_read) {
    progress.end_line();
    complain("%s: %s not read, as %s tells, left as %s in %s (never deciphered): %s", name,
             count_text(not_read, "sector").c_str(),
             image.input.mapped                          ? options.mapfile
             : image.input.kind == MediaKind::evidence ? "the evidence set"
                                                       : "the archive",
             not_read == 1 ? "it was" : "they were", out.path.c_str(),
             media_unread_text(image.input).c_str());
  }
  const char* but = not_read  ? ", but for the sectors not read"
                    : damaged ? ", but for the chunks that fail their checksum"
                              : "";
  const char* done = options.direction == Direction::decrypt   ? "decrypted"
                     : options.direction == Direction::encrypt ? "encrypted"
                                                               : "re-keyed";
  // Each digest as dc3dd reports it: of the input as read, of the output
  // as written.
  std::string in_json, out_json;
  std::vector<std::string> digest_lines;
  for (size_t k = 0; k < digest_kinds; ++k) {
    if (!options.hashes.wanted[k]) continue;
    const auto kind = static_cast<DigestKind>(k);
    const std::string read = digest_finish(digests.in, kind), written = digest_finish(digests.out, kind);
    digest_lines.push_back(in + ": " + digest_title(kind) + " as read: " + read);
    digest_lines.push_back(out.path + ": " + digest_title(kind) + " as written: " + written);
    in_json += std::string(in_json.empty() ? "" : ", ") + "\"" + digest_name(kind) + "\": \"" + read + "\"";
    out_json += std::string(out_json.empty() ? "" : ", ") + "\"" + digest_name(kind) + "\": \"" + written + "\"";
  }
  if (options.json) {
    json += std::string(json.empty() ? "" : ", ") + "{\"input\": " + json_string(in) +
            ", \"output\": " + json_string(out.path) + ", \"letter\": \"" + target.letter +
            "\", \"done\": \"" + done + "\", \"bytes\": " + std::to_string(image.input.bytes) +
            ", \"sectors_not_read\": " + std::to_string(not_read) + ", \"input_hashes\": {" +
            in_json + "}, \"output_hashes\": {" + out_json + "}";
    if (image.input.kind == MediaKind::evidence) json += ", \"evidence\": " + medium_json(image);
    if (image.input.kind == MediaKind::archive) json += ", \"archive\": " + medium_json(image);
    if (options.key_is_list && !encrypt) json += ", \"key_line\": " + std::to_string(line);
    json += "}";
  }
  if (!options.quiet && !options.json) {
    // With --progress-json, standard output holds its lines alone.
    FILE* report = options.progress_json ? stderr : stdout;
    for (const std::string& d : digest_lines) std::fprintf(report, "%s\n", d.c_str());
    if (!evidence_line.empty()) std::fprintf(report, "%s\n", evidence_line.c_str());
    if (options.key_is_list && !encrypt)
      std::fprintf(report, "%s %c: %s into %s%s (opened by line %zu of %s)\n", name,
                   target.letter, done, out.path.c_str(), but, line, options.key_file);
    else
      std::fprintf(report, "%s %c: %s into %s%s\n", name, target.letter, done, out.path.c_str(),
                   but);
  }
  return not_read || damaged ? status_io : status_done;
}

// ---- in place, on the pass ----

// The image as the pass's track route: a track is addressed as the BIOS
// addresses it on a drive of the medium's geometry. What the host cannot
// mend (a full file system, a device gone) stops the pass; any other
// failed sector is a bad sector, as on a real disk.
struct FileRoute {
  const Medium* medium = nullptr;
  uint16_t heads = 0, sectors_per_track = 0;
  bool block_device = false;
  std::mutex lock;  // of the first host error, which any thread may meet
  int host_errno = 0;
  const char* host_what = "";
};

void note_route_error(FileRoute& r, int error) {
  std::lock_guard<std::mutex> hold(r.lock);
  if (r.host_errno != 0) return;
  r.host_errno = error;
  r.host_what = host_error_words(error, r.block_device);
}

uint64_t route_sector(const FileRoute& r, uint16_t cylinder, uint16_t head, uint16_t sector) {
  return (uint64_t{cylinder} * r.heads + head) * r.sectors_per_track + (sector - 1u);
}

uint8_t status_of_errno(int error) {
  return error == ERANGE ? bios_status_sector_not_found : bios_status_media_error;
}

TransferEnd route_read_track(void* context, uint16_t cylinder, uint16_t head, uint16_t sector,
                             uint16_t count, std::span<uint8_t> buffer, TrackRead& read) {
  FileRoute& r = *static_cast<FileRoute*>(context);
  read = TrackRead{};
  const uint64_t first = route_sector(r, cylinder, head, sector);
  int error = head < r.heads ? medium_read(*r.medium, first, count, buffer.data()) : ERANGE;
  if (error == 0) return TransferEnd::done;
  if (host_side_error(error)) {
    note_route_error(r, error);
    read.bad = ~BadSectors{0} >> (64 - count);
    return TransferEnd::host_error;
  }
  read.status = status_of_errno(error);
  for (uint16_t k = 0; k < count; ++k) {
    error = head < r.heads ? medium_read(*r.medium, first + k, 1,
                                         buffer.data() + size_t{k} * medium_sector_size)
                           : ERANGE;
    if (error == 0) continue;
    if (host_side_error(error)) {
      note_route_error(r, error);
      read.bad |= ~BadSectors{0} >> (64 - count) & ~((BadSectors{1} << k) - 1);
      return TransferEnd::host_error;
    }
    read.bad |= BadSectors{1} << k;
    read.sector_status[k] = status_of_errno(error);
  }
  return TransferEnd::done;
}

TransferEnd route_write(void* context, uint16_t cylinder, uint16_t head, uint16_t sector,
                        uint16_t count, std::span<const uint8_t> buffer, BadSectors& unwritten) {
  FileRoute& r = *static_cast<FileRoute*>(context);
  unwritten = 0;
  const uint64_t first = route_sector(r, cylinder, head, sector);
  int error = head < r.heads ? medium_write(*r.medium, first, count, buffer.data()) : ERANGE;
  if (error == 0) return TransferEnd::done;
  for (uint16_t k = 0; k < count && !host_side_error(error); ++k) {
    error = head < r.heads ? medium_write(*r.medium, first + k, 1,
                                          buffer.data() + size_t{k} * medium_sector_size)
                           : ERANGE;
    if (error != 0 && !host_side_error(error)) unwritten |= BadSectors{1} << k;
  }
  if (!host_side_error(error)) return TransferEnd::done;
  note_route_error(r, error);
  unwritten = ~BadSectors{0} >> (64 - count);
  return TransferEnd::host_error;
}

// One request of the run, without a word (the pass's writing threads': a
// run that fails is written again through route_write), which may go on
// over the next tracks.
TransferEnd route_try_write(void* context, uint16_t cylinder, uint16_t head, uint16_t sector,
                            uint16_t count, std::span<const uint8_t> buffer) {
  FileRoute& r = *static_cast<FileRoute*>(context);
  if (head >= r.heads) return TransferEnd::abort;
  const int error =
      medium_write(*r.medium, route_sector(r, cylinder, head, sector), count, buffer.data());
  if (error == 0) return TransferEnd::done;
  if (!host_side_error(error)) return TransferEnd::abort;
  note_route_error(r, error);
  return TransferEnd::host_error;
}

bool route_sync(void* context) {
  FileRoute& r = *static_cast<FileRoute*>(context);
  int error = medium_sync(*r.medium);
  if (error == 0) return true;
  std::lock_guard<std::mutex> hold(r.lock);
  if (r.host_errno == 0) {
    r.host_errno = error;
    r.host_what = "the writes to the image could not be made durable";
  }
  return false;
}

std::string route_error_text(void* context) {
  FileRoute& r = *static_cast<FileRoute*>(context);
  std::lock_guard<std::mutex> hold(r.lock);
  if (r.host_errno == 0) return {};
  return std::string(r.host_what) + ": " + std::strerror(r.host_errno);
}

// What drellic-img shows of a pass in place: the progress, and each
// sector left as it is.
struct InPlaceScreen {
  Progress* progress;
  const std::string* name;
  char letter;
  uint64_t track_bytes;
  std::chrono::steady_clock::time_point reported{};
};

// A few times a second: the bar is redrawn at each report.
void in_place_track(void* context, const TrackPlace&, uint32_t track, uint32_t) {
  InPlaceScreen& s = *static_cast<InPlaceScreen*>(context);
  const auto now = std::chrono::steady_clock::now();
  if (now - s.reported < std::chrono::milliseconds(200)) return;
  s.reported = now;
  s.progress->report(uint64_t{track} * s.track_bytes, false);
}

void in_place_torn(void* context, const TrackPlace& place, uint16_t sector) {
  InPlaceScreen& s = *static_cast<InPlaceScreen*>(context);
  s.progress->end_line();
  complain("%s %c: torn sector at cylinder %u, head %u, sector %u: neither as it was nor converted; "
           "left as it is",
           s.name->c_str(), s.letter, unsigned{place.cylinder}, unsigned{place.head}, unsigned{sector});
}

int in_place_stop_requested(void*) { return stop_signal.load(); }

const char* operation_noun(JournalOperation operation) {
  return operation == JournalOperation::encryption   ? "encryption"
         : operation == JournalOperation::decryption ? "decryption"
                                                     : "passphrase change";
}

// The journal record of a pass: megabytes, in memory of its own, in
// zeroed pages that are only touched as the pass uses them (a record is
// plain bytes, made by the allocation; pass_start_journal or the load
// sets every field read). Null when there is no memory.
struct FreeRecord {
  void operator()(JournalRecord* r) const { std::free(r); }
};
struct JournalHolder {
  static_assert(std::is_trivially_copyable_v<JournalRecord> &&
                std::is_trivially_destructible_v<JournalRecord>);
  std::unique_ptr<JournalRecord, FreeRecord> record{
      static_cast<JournalRecord*>(std::calloc(1, sizeof(JournalRecord)))};
};

// Converts IMAGE in place with the pass every door shares, or finishes
// the pass a stop left (`resume`): the journal, the zones, the resume and
// the crash safety are the dialogue's, and so is the result, byte for
// byte. Never asks.
int convert_in_place_one(const Options& options, const KeyLines& old_keys, const KeyLines* new_keys,
                         const std::string& in) {
  const char* name = in.c_str();
  const bool resume = options.command == Command::resume;
  const bool encrypt = !resume && options.direction == Direction::encrypt;
  Image image;
  image.path = in;
  {
    // Only a raw image or a device is converted where it is: an evidence
    // set is never written, and an archive holds more than its sectors.
    MediaInput probe;
    std::string why;
    if (media_open(in, options.format, probe, why) != 0) {
      complain("%s: %s", name, why.c_str());
      return status_io;
    }
    if (probe.kind != MediaKind::raw) {
      complain("%s: %s is converted to a raw image, never in place (convert IN OUT)", name,
               probe.kind == MediaKind::evidence ? "an evidence set" : "a floppy archive");
      return status_usage;
    }
  }
  const Medium* medium = &image.input.file.medium;
  bool block_device = true;
  if (is_nbd_uri(in)) {
    image.input.nbd = std::make_unique<NbdMedium>();
    std::string why;
    if (nbd_medium_open(in, true, *image.input.nbd, why) != 0) {
      complain("%s", why.c_str());
      return status_io;
    }
    medium = &image.input.nbd->medium;
    image.input.bytes = image.input.nbd->bytes;
  } else if (int error = file_medium_open(name, true, image.input.file)) {
    complain("%s: %s", name, error == EINVAL ? "neither a file nor a block device" : std::strerror(error));
    return status_io;
  } else {
    image.input.bytes = image.input.file.bytes;
    block_device = image.input.file.block_device;
  }
  if (!image.input.nbd) {
    struct stat st {};
    std::string why;
    if (fstat(image.input.file.fd, &st) != 0 ||
        lock_disk(in, in, DiskUse::write, image.lock, why, &st) != DiskLockResult::locked) {
      complain("%s", why.empty() ? std::strerror(errno) : why.c_str());
      return status_error;
    }
  }
  ViewHolder holder;
  NewKeyHolder new_key;
  ViewTarget target;
  char message[240];
  ViewRefusal state = ViewRefusal::none;
  if (int status = probe_image(options, image, *medium, holder, target, message, state);
      status != status_done)
    return status;
  View& view = *holder.view;
  const bool unfinished = state == ViewRefusal::in_progress;
  if (resume && !unfinished) {
    complain("%s %c: no pass over this disk is unfinished%s%s", name, target.letter,
             state == ViewRefusal::none || state == ViewRefusal::not_encrypted ? "" : ": ",
             state == ViewRefusal::none || state == ViewRefusal::not_encrypted ? "" : message);
    return state == ViewRefusal::none || state == ViewRefusal::not_encrypted ? status_encryption_state
                                                                             : status_of(state);
  }
  if (!resume && unfinished) {
    complain("%s %c: a pass over this disk did not finish: finish it with drellic-img resume",
             name, target.letter);
    return status_error;
  }
  if (encrypt && state == ViewRefusal::none) {
    complain("%s %c: already encrypted", name, target.letter);
    return status_encryption_state;
  }
  std::string journal_path;
  if (unfinished) state = view_find_journal(view, journal_path, message);
  if (int status = check_convertible(name, target.letter, view, state, encrypt, message);
      status != status_done)
    return status;
  warn(in, target.letter, view);

  // The keys: the disk's, and the one being written.
  PassPlan plan;
  size_t line = 0;
  plan.operation = unfinished ? view.pass->journal.operation
                   : encrypt  ? JournalOperation::encryption
                   : options.direction == Direction::decrypt ? JournalOperation::decryption
                                                             : JournalOperation::change;
  const KeyLines* new_source = unfinished || plan.operation == JournalOperation::decryption ? nullptr
                               : encrypt ? &old_keys
                                         : new_keys;
  if (int status = open_keys(options, *medium, view, name, target.letter, unfinished, encrypt,
                             old_keys, new_keys, new_source, *new_key.key, line, message);
      status != status_done)
    return status;
  if (unfinished) {
    const JournalRecord& j = view.pass->journal;
    plan.old_v10 = j.old_v10;
    plan.new_v10 = j.new_v10;
    plan.old_check = j.old_check;
    plan.new_check = j.new_check;
    if (j.operation != JournalOperation::encryption) plan.old_schedule = &view.pass->old_schedule;
    if (j.operation != JournalOperation::decryption) plan.new_schedule = &view.pass->new_schedule;
  } else {
    if (!encrypt) {
      plan.old_schedule = &view.schedule;
      plan.old_check = view.check;
      plan.old_v10 = static_cast<uint8_t>(view.key_info.key_v10);
    }
    if (new_source) {
      plan.new_schedule = &new_key.key->schedule;
      plan.new_check = new_key.key->check;
      plan.new_v10 = static_cast<uint8_t>(new_key.key->keys.new_key_v10);
    }
  }
  plan.address = {static_cast<uint16_t>(view.floppy ? target.letter - 'A' : first_hard_disk),
                  view.boot_cylinder, view.boot_head};
  plan.geometry = view.geometry;
  std::copy(view.boot.begin(), view.boot.end(), plan.boot_sector.begin());
  const uint64_t track_bytes = uint64_t{plan.geometry.sectors_per_track} * plan.geometry.bytes_per_sector;
  if (uint64_t{pass_total_tracks(plan)} * plan.geometry.sectors_per_track != view.range_sectors ||
      plan.geometry.bytes_per_sector != medium_sector_size) {
    complain("%s %c: a geometry the pass cannot serve here", name, target.letter);
    return status_error;
  }

  // The journal: the stopped pass's, or a new one.
  JournalHolder fresh;
  SecretBuffer journal_keys_memory(sizeof(JournalKeys));
  SecretBuffer ring(pass_ring_bytes(plan.geometry, pass_total_tracks(plan)));
  if (!journal_keys_memory.data || !ring.data || (!unfinished && !fresh.record)) {
    complain("out of memory");
    return status_error;
  }
  JournalRecord& journal = unfinished ? view.pass->journal : *fresh.record;
  tell_lock_failure();
  auto* journal_keys = reinterpret_cast<JournalKeys*>(journal_keys_memory.data);
  std::string journal_name;
  if (unfinished) {
    *journal_keys = view.pass->journal_keys;
    journal_name = journal_file_option().empty() ? journal_file_name(journal.pass_id)
                                                 : journal_file_option();
  } else {
    pass_start_journal(plan, journal);
    journal_name = journal_file_option().empty() ? journal_file_name(journal.pass_id)
                                                 : journal_file_option();
    derive_journal_keys(plan.old_schedule, plan.new_schedule, *journal_keys);
  }

  CrashMedium crash;
  crash_medium_wrap(crash, *medium, options.crash);
  set_journal_crash(options.crash);
  FileRoute route;
  route.medium = &crash.medium;
  route.heads = view.heads;
  route.sectors_per_track = view.sectors_per_track;
  route.block_device = block_device;
  PassIo io{route_read_track, route_write, route_sync, nullptr, route_error_text, &route};
  // Over NBD a request waits a round trip: many writes are in flight at
  // once, each of a few tracks.
  if (image.input.nbd) {
    io.writers = nbd_writes_in_flight;
    io.try_write = route_try_write;
    io.tracks_at_once = nbd_tracks_a_write(*image.input.nbd, track_bytes);
  }
  Progress progress{&options, &image.path, uint64_t{pass_total_tracks(plan)} * track_bytes};
  InPlaceScreen screen{&progress, &image.path, target.letter, track_bytes};
  // The sectors that could not be read are told once, at the end, from the
  // journal's list of the sectors left.
  const PassObserver observer{nullptr, in_place_track, in_place_torn,
                              in_place_stop_requested, &screen};
  const PassJob job{.journal = &journal,
                    .journal_keys = journal_keys,
                    .journal_name = journal_name.c_str(),
                    .resuming = unfinished,
                    .ring = std::span<uint8_t>(ring.data, ring.size)};
  progress.done_at_start = uint64_t{journal.position} * track_bytes;
  progress.report(progress.done_at_start, false);
  const PassResult result = pass_run(plan, job, io, observer);
  progress.end_line();
  const char* noun = operation_noun(plan.operation);
  switch (result.end) {
    case PassEnd::completed:
      break;
    case PassEnd::interrupted:
      if (!result.disk_written)
        complain("%s %c: stopped by signal %d before the %s's first write: the disk is as it was",
                 name, target.letter, stop_signal.load(), noun);
      else
        complain("%s %c: stopped by signal %d; the journal tells how far the %s got: finish it "
                 "with drellic-img resume",
                 name, target.letter, stop_signal.load(), noun);
      return status_error;
    case PassEnd::write_protected:
      complain("%s %c: the disk is write-protected", name, target.letter);
      return status_io;
    default: {
      const std::string why = result.end == PassEnd::boot_unwritten ? "the boot sector could not be written"
                              : !result.error.empty()                ? result.error
                                  : "more sectors could not be converted than the journal can name";
      if (!result.disk_written)
        complain("%s %c: %s; the %s did not begin: the disk is as it was", name, target.letter,
                 why.c_str(), noun);
      else
        complain("%s %c: %s; the %s stopped: finish it with drellic-img resume", name,
                 target.letter, why.c_str(), noun);
      return status_io;
    }
  }
  if (journal.left_count != 0) {
    complain("%s %c: the %s is finished but for %u %s, which could not be converted and %s left "
             "as %s: retry with drellic-img resume",
             name, target.letter, noun, journal.left_count,
             journal.left_count == 1 ? "sector" : "sectors", journal.left_count == 1 ? "is" : "are",
             journal.left_count == 1 ? "it was" : "they were");
    return status_io;
  }
  progress.report(progress.total, true);
  if (!options.quiet) {
    const char* done = plan.operation == JournalOperation::decryption   ? "decrypted"
                       : plan.operation == JournalOperation::encryption ? "encrypted"
                                                                        : "re-keyed";
    FILE* report = options.progress_json ? stderr : stdout;
    if (options.key_is_list && plan.operation != JournalOperation::encryption && line != 0)
      std::fprintf(report, "%s %c: %s in place (opened by line %zu of %s)\n", name, target.letter,
                   done, line, options.key_file);
    else
      std::fprintf(report, "%s %c: %s in place\n", name, target.letter, done);
  }
  return status_done;
}

std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// DIR/NAME as the user would type it: one slash between them.
std::string output_in(const std::string& folder, const std::string& in) {
  return folder + (!folder.empty() && folder.back() == '/' ? "" : "/") + base_name(in);
}

enum OptionCode : int {
  opt_json = 256,
  opt_progress,
  opt_progress_json,
  opt_decrypt,
  opt_encrypt,
  opt_change,
  opt_key_file,
  opt_key_list,
  opt_new_key_file,
  opt_output_dir,
  opt_in_place,
  opt_rw,
  opt_crash,
  opt_letter,
  opt_v10,
  opt_passphrase,
  opt_journal,
  opt_state,
  opt_chs,
  opt_mapfile,
  opt_output_mapfile,
  opt_verify,
  opt_hash,
  opt_format,
  opt_output_format,
  opt_help,
  opt_version,
};

const option long_options[] = {
    {"json", no_argument, nullptr, opt_json},
    {"progress", no_argument, nullptr, opt_progress},
    {"progress-json", no_argument, nullptr, opt_progress_json},
    {"quiet", no_argument, nullptr, 'q'},
    {"decrypt", no_argument, nullptr, opt_decrypt},
    {"encrypt", no_argument, nullptr, opt_encrypt},
    {"change", no_argument, nullptr, opt_change},
    {"key-file", required_argument, nullptr, opt_key_file},
    {"key-list", required_argument, nullptr, opt_key_list},
    {"new-key-file", required_argument, nullptr, opt_new_key_file},
    {"output-dir", required_argument, nullptr, opt_output_dir},
    {"in-place", no_argument, nullptr, opt_in_place},
    {"rw", no_argument, nullptr, opt_rw},
    {"crash", required_argument, nullptr, opt_crash},
    {"letter", required_argument, nullptr, opt_letter},
    {"v10", required_argument, nullptr, opt_v10},
    {"passphrase", optional_argument, nullptr, opt_passphrase},
    {"journal", required_argument, nullptr, opt_journal},
    {"state", required_argument, nullptr, opt_state},
    {"chs", required_argument, nullptr, opt_chs},
    {"mapfile", required_argument, nullptr, opt_mapfile},
    {"output-mapfile", required_argument, nullptr, opt_output_mapfile},
    {"verify", no_argument, nullptr, opt_verify},
    {"hash", required_argument, nullptr, opt_hash},
    {"format", required_argument, nullptr, opt_format},
    {"output-format", required_argument, nullptr, opt_output_format},
    {"help", no_argument, nullptr, opt_help},
    {"version", no_argument, nullptr, opt_version},
    {nullptr, 0, nullptr, 0},
};

// What a missing value of the option at `index` of long_options is.
const char* value_noun(int code) {
  switch (code) {
    case opt_output_dir:
    case opt_state: return "a folder";
    case opt_letter: return "one drive letter";
    case opt_v10: return "Y or X";
    case opt_chs: return "C,H,S";
    case opt_hash: return "a list such as md5,sha256";
    case opt_format:
    case opt_output_format: return "a format name";
    default: return "a file";
  }
}

// Reads the command line in GNU's way (getopt_long: --opt=value, --, options
// among the images). -1: --help or --version was answered.
int parse(int argc, char** argv, Options& o) {
  if (argc < 2) return usage("no command");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h") {
    std::fputs(help_text, stdout);
    return -1;
  }
  if (command == "--version") {
    std::printf("drellic-img %s\n", DRELLIC_VERSION);
    return -1;
  }
  if (command == "info") o.command = Command::info;
  else if (command == "check") o.command = Command::check;
  else if (command == "convert") o.command = Command::convert;
  else if (command == "resume") o.command = Command::resume;
  else if (command == "mount") o.command = Command::mount;
  else if (command == "unmount") o.command = Command::unmount;
  else return usage(("unknown command " + command).c_str());

  // getopt_long reads argv[1..] of the array it is given: the command's
  // own arguments.
  const int count = argc - 1;
  char** args = argv + 1;
  opterr = 0;
  optind = 1;
  for (;;) {
    int index = -1;
    const int code = getopt_long(count, args, ":qhp:", long_options, &index);
    if (code == -1) break;
    const char* value = optarg;
    switch (code) {
      case opt_json: o.json = true; break;
      case opt_progress: o.progress = true; break;
      case opt_progress_json: o.progress_json = true; break;
      case 'q': o.quiet = true; break;
      case opt_decrypt:
      case opt_encrypt:
      case opt_change:
        if (o.direction != Direction::none) return usage("give one of --decrypt, --encrypt, --change");
        o.direction = code == opt_decrypt   ? Direction::decrypt
                      : code == opt_encrypt ? Direction::encrypt
                                            : Direction::change;
        break;
      case opt_key_file:
      case opt_key_list:
        if (o.key_file) return usage("give one of --key-file and --key-list, once");
        o.key_file = value;
        o.key_is_list = code == opt_key_list;
        break;
      case opt_new_key_file: o.new_key_file = value; break;
      case opt_output_dir: o.output_dir = value; break;
      case opt_in_place: o.in_place = true; break;
      case opt_rw: o.writable = true; break;
      case opt_crash:
        if (!parse_crash(value, o.crash) || o.crash.kind == CrashRule::Kind::power)
          return usage("--crash takes a crash rule: kill, torn or error, at write=N, sync=N, "
                       "journal-write=N or journal-sync=N");
        break;
      case opt_journal: o.journal_file = value; break;
      case opt_state: o.state_dir = value; break;
      case opt_mapfile: o.mapfile = value; break;
      case opt_output_mapfile: o.output_mapfile = value; break;
      case opt_verify: o.verify = true; break;
      case opt_format: o.format = value; break;
      case opt_output_format:
        // raw: what convert writes anyway.
        o.output_format = std::strcmp(value, "raw") == 0 ? nullptr : value;
        if (o.output_format && std::strcmp(value, "ewf") != 0 && std::strcmp(value, "same") != 0 &&
            !dsk_knows_format(value))
          return usage(("--output-format: no format " + std::string(value) +
                        " (raw, same, ewf, or one of libdsk's: " + dsk_format_names() + ")")
                           .c_str());
        break;
      case opt_hash: {
        std::string why;
        if (!digests_parse(value, o.hashes, why)) return usage(why.c_str());
        o.hashing = true;
        break;
      }
      case opt_chs: {
        // Three numbers, split by single commas, nothing around them.
        std::string_view rest = value;
        auto field = [&rest](uint64_t max, uint64_t& number, bool last) {
          const size_t digits = parse_leading_number(rest, max, number);
          if (digits == 0) return false;
          rest.remove_prefix(digits);
          if (last) return rest.empty();
          if (rest.empty() || rest[0] != ',') return false;
          rest.remove_prefix(1);
          return true;
        };
        uint64_t c = 0, h = 0, sec = 0;
        if (!field(1024, c, false) || !field(255, h, false) || !field(63, sec, true) || c < 1 ||
            h < 1 || sec < 1)
          return usage("--chs takes C,H,S: 1 to 1024 cylinders, 1 to 255 heads, 1 to 63 sectors");
        o.heads = static_cast<uint16_t>(h);
        o.sectors = static_cast<uint16_t>(sec);
        break;
      }
      case opt_letter:
        o.letter = parse_drive_letter(value);
        if (o.letter == 0) return usage("--letter needs one drive letter");
        break;
      case opt_v10:
        o.mode = parse_v10_option(value);
        if (o.mode == 0) return usage("--v10 takes Y or X");
        break;
      case 'p':
      case opt_passphrase:
        return usage("no passphrase on the command line: give --key-file FILE");
      case 'h':
      case opt_help:
        std::fputs(help_text, stdout);
        return -1;
      case opt_version:
        std::printf("drellic-img %s\n", DRELLIC_VERSION);
        return -1;
      case ':': {
        if (optopt == 'p') return usage("no passphrase on the command line: give --key-file FILE");
        const char* given = args[optind - 1];
        const std::string name(given, std::strcspn(given, "="));
        for (const option& known : long_options)
          if (known.name && optopt == known.val)
            return usage((name + " needs " + value_noun(known.val)).c_str());
        return usage((name + " needs a value").c_str());
      }
      default: {
        const char* given = args[optind - 1];
        if (optopt != 0 && given[0] == '-' && given[1] != '-')
          return usage((std::string("unknown option -") + static_cast<char>(optopt)).c_str());
        return usage((std::string("unknown option ") + given).c_str());
      }
    }
  }
  for (int i = optind; i < count; ++i) o.images.push_back(args[i]);
  if (o.images.empty()) return usage("no image");
  if (o.command == Command::check && !o.key_file && !o.verify)
    return usage("check needs --key-file or --key-list");
  if (o.command != Command::convert && (o.direction != Direction::none || o.output_dir || o.in_place))
    return usage("--decrypt, --encrypt, --change, --in-place and --output-dir belong to convert");
  if (o.command == Command::resume && !o.key_file) return usage("resume needs --key-file or --key-list");
  if (o.writable && o.command != Command::mount) return usage("--rw belongs to mount");
  if (o.command == Command::mount) {
    if (!o.key_file || o.key_is_list) return usage("mount needs --key-file");
    if (o.images.size() != 2) return usage("mount takes IMAGE and DIR");
  }
  if (o.command == Command::unmount && o.images.size() != 1) return usage("unmount takes DIR");
  if (o.command != Command::convert && (o.mapfile || o.output_mapfile))
    return usage("--mapfile and --output-mapfile belong to convert");
  if (o.verify && o.command != Command::check) return usage("--verify belongs to check");
  if (o.hashing && o.command != Command::convert) return usage("--hash belongs to convert");
  if (o.output_format && o.command != Command::convert)
    return usage("--output-format belongs to convert");
  if (o.command == Command::convert && o.json && o.progress_json)
    return usage("give one of --json and --progress-json: both write standard output");
  if (o.output_dir && (o.mapfile || o.output_mapfile))
    return usage("--mapfile and --output-mapfile map one image: not with --output-dir");
  if (o.command == Command::convert) {
    if (o.direction == Direction::none) return usage("convert needs --decrypt, --encrypt or --change");
    if (!o.key_file) return usage("convert needs --key-file or --key-list");
    if (o.direction == Direction::change && !o.new_key_file)
      return usage("--change needs --new-key-file");
    if (o.direction == Direction::encrypt && o.new_key_file)
      return usage("--new-key-file belongs to --change, or to reading an unfinished change");
    if (o.direction == Direction::encrypt && o.key_is_list)
      return usage("--encrypt takes its key from --key-file");
    if (o.in_place && o.output_dir) return usage("--in-place writes no copy: it takes no --output-dir");
    if (o.in_place && (o.mapfile || o.output_mapfile || o.output_format || o.hashing || o.json))
      return usage("--mapfile, --output-mapfile, --output-format, --hash and --json belong to a "
                   "copy: not with --in-place");
    if (!o.output_dir && !o.in_place && o.images.size() != 2) return usage("convert takes IN and OUT");
  }
  if (o.key_file && o.new_key_file && std::strcmp(o.key_file, "-") == 0 &&
      std::strcmp(o.new_key_file, "-") == 0)
    return usage("only one key can come from standard input");
  return 0;
}

// The nbdkit filter: this build's own when this is the build's
// drellic-img, else the one nbdkit finds by its name.
std::string filter_to_load() {
#if defined(DRELLIC_BUILD_FILTER) && defined(DRELLIC_BUILD_IMG)
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0 && std::string(self, static_cast<size_t>(n)) == DRELLIC_BUILD_IMG &&
      access(DRELLIC_BUILD_FILTER, R_OK) == 0)
    return DRELLIC_BUILD_FILTER;
#endif
  return "drellic";
}

std::string absolute(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return {};
  std::string text = resolved;
  std::free(resolved);
  return text;
}

int mount_or_unmount(const Options& options) {
  std::string error;
  if (options.command == Command::unmount) {
    if (unmount_dir(options.images[0], error) == 0) return status_done;
    complain("%s", error.c_str());
    return status_error;
  }
  MountRequest request;
  request.image = is_nbd_uri(options.images[0]) ? options.images[0] : absolute(options.images[0]);
  request.dir = absolute(options.images[1]);
  request.key_file = absolute(options.key_file);
  if (request.image.empty() || request.dir.empty() || request.key_file.empty()) {
    complain("%s: %s", request.image.empty()      ? options.images[0].c_str()
                       : request.dir.empty()      ? options.images[1].c_str()
                                                  : options.key_file,
             std::strerror(errno));
    return status_usage;
  }
  if (options.format) request.format = options.format;
  request.letter = options.letter;
  request.writable = options.writable;
  request.filter = filter_to_load();
  if (options.state_dir) request.state_dir = absolute(options.state_dir);
  std::string unread;
  if (int failed = mount_image(request, error, unread)) {
    complain("%s: %s", options.images[0].c_str(), error.c_str());
    return failed == 2 ? status_usage : status_error;
  }
  if (!options.quiet)
    std::printf("%s: the files are at %s%s; fusermount3 -u %s (or drellic-img unmount) ends it\n",
                options.images[0].c_str(), request.dir.c_str(), options.writable ? "" : ", read-only",
                request.dir.c_str());
  if (!unread.empty()) complain("%s: %s", options.images[0].c_str(), unread.c_str());
  return status_done;
}

// Two images that --output-dir would write to one file are refused before
// anything is written.
int check_distinct_outputs(const Options& o) {
  for (size_t i = 0; i < o.images.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (base_name(o.images[i]) == base_name(o.images[j])) {
        complain("%s and %s would both be written to %s; nothing was written", o.images[j].c_str(),
                 o.images[i].c_str(), output_in(o.output_dir, o.images[i]).c_str());
        return status_usage;
      }
  return status_done;
}

}  // namespace

int main(int argc, char** argv) {
  disable_core_dumps();
  Options options;
  if (int r = parse(argc, argv, options); r != 0) return r < 0 ? status_done : r;
  if (options.command == Command::convert && options.output_dir) {
    if (int status = check_distinct_outputs(options); status != status_done) return status;
  }

  if (options.state_dir) set_state_directory(options.state_dir);
  if (options.journal_file) set_journal_file(options.journal_file);

  if (options.command == Command::mount || options.command == Command::unmount)
    return mount_or_unmount(options);

  KeyLines keys, new_keys;
  if (options.key_file && !read_passphrases(options.key_file, options.key_is_list, keys))
    return status_error;
  if (options.new_key_file && !read_passphrases(options.new_key_file, false, new_keys))
    return status_error;
  tell_lock_failure();

  int worst = status_done;
  if (options.command == Command::resume || (options.command == Command::convert && options.in_place)) {
    catch_stop_signals();
    for (const std::string& image : options.images) {
      worst = std::max(worst, convert_in_place_one(options, keys,
                                                   options.new_key_file ? &new_keys : nullptr, image));
      if (stop_signal) break;
    }
    return worst;
  }
  if (options.command == Command::convert) {
    catch_stop_signals();
    (void)cipher_path();  // chosen once, before any helper runs
    workers_start(8);
    struct StopWorkers {
      ~StopWorkers() { workers_stop(); }
    } stop_workers;
    std::string json;
    if (!options.output_dir) {
      worst = convert_one(options, keys, options.new_key_file ? &new_keys : nullptr,
                          options.images[0], options.images[1], json);
    } else {
      for (const std::string& in : options.images) {
        worst = std::max(worst, convert_one(options, keys, options.new_key_file ? &new_keys : nullptr,
                                            in, output_in(options.output_dir, in), json));
        if (stop_signal) break;
      }
    }
    if (options.json) std::printf("[%s]\n", json.c_str());
    return worst;
  }
  std::string json;
  bool first_image = true;
  for (const std::string& path : options.images)
    worst = std::max(worst, info_or_check(options, options.key_file ? &keys : nullptr,
                                          options.new_key_file ? &new_keys : nullptr, path, json,
                                          first_image));
  if (options.json) std::printf("[%s]\n", json.c_str());
  return worst;
}
