// Shared helpers of the tests: temporary folders, files, running programs
// with a scripted standard input, and hex dumps for failure messages.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

// A fresh folder under $TMPDIR, removed with everything in it at the end of
// its scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

Bytes read_file(const std::string& path);
void write_file(const std::string& path, std::span<const uint8_t> bytes);
void write_file(const std::string& path, const std::string& text);

struct ProcessResult {
  int status = -1;       // exit status, or 128 + signal
  std::string out;       // standard output
  std::string err;       // standard error
};

// An environment value that unsets the variable.
inline const std::string unset_variable = "\x7f<unset>";

// Runs `argv` (argv[0] is looked up on PATH when it has no slash) with
// `input` as its standard input, which then ends. `env` entries are set on
// top of the current environment; unset_variable unsets one.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = "",
                          const std::map<std::string, std::string>& env = {});

// A program started with pipes on its standard input and output, for tests
// that act while it runs.
struct Spawned {
  int pid = -1;
  int out_fd = -1;  // its standard output (standard error goes to the test's)
  std::string out;  // what has been read so far
  int in_fd = -1;   // its standard input, when kept open
};
// With `keep_input_open`, its standard input stays open after `input`, so
// that it waits at its next question (a prompt, a command line).
Spawned spawn_process(const std::vector<std::string>& argv, const std::string& input,
                      const std::map<std::string, std::string>& env = {},
                      bool keep_input_open = false);
// Reads its output until `text` appears (true) or the output ends (false).
bool read_until(Spawned& process, const std::string& text);
// Reads the rest of its output and returns its exit status (128 + signal).
int wait_process(Spawned& process);

// Kills it, if it still runs, and waits for it: what a test does on every
// path with a program it keeps waiting.
void end_process(Spawned& process);

// Starts `argv` with its standard output and error in the file `log`
// (created 0600), `preload` (when not empty) as LD_PRELOAD; its pid.
int spawn_to_log(const std::vector<std::string>& argv, const std::string& log,
                 const std::string& preload = "");

// Waits until the NBD server `pid` (nbdkit, qemu-nbd) answers on the Unix
// socket `socket`: true; false once it has ended (`pid` then becomes -1),
// once `refused()` (when given) says it refused, or after a minute.
bool wait_for_nbd_server(int& pid, const std::string& socket,
                         const std::function<bool()>& refused = {});

// Waits until a lock of another open file description lies on byte `byte`
// of `path` (the disk locks of QEMU and drellic lie on bytes 100 to 103
// and 200 to 203): true, or false when process `pid` ends first or after a
// minute.
bool wait_for_lock_byte(const std::string& path, long byte, int pid);

// A loop device over `file` (losetup -f --show), detached at the end of
// its scope. path() is empty where the machine gives none (not root, no
// loop devices): the tests that need one are skipped then.
class LoopDevice {
 public:
  explicit LoopDevice(const std::string& file);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs a shell command line; returns its exit status. Output goes to the
// test's own output only when the command fails.
int run_shell(const std::string& command);

// Path of the drellic binary under test.
std::string drellic_binary();

// Runs drellic with -nodefaults and the machine options `args`, the keys
// `keys` on its standard input, and PGPPASS and QV10CMP unset unless `env`
// sets them.
ProcessResult run_drellic(const std::vector<std::string>& args, const std::string& keys,
                          std::map<std::string, std::string> env = {});

// Makes a FAT floppy image of `kib` KiB (160 to 2880) with mkfs.fat, with
// the given volume id (serial).
void make_floppy(const std::string& path, int kib, uint32_t volume_id = 0x12345678);

// The first offset outside [skip_from, skip_to) at which `a` and `b`
// differ (or where one of them ends), or nothing when they agree there.
std::optional<size_t> first_difference_outside(const Bytes& a, const Bytes& b, size_t skip_from,
                                               size_t skip_to);

// "00 1f a0 ..." of at most `limit` bytes.
std::string hex(std::span<const uint8_t> bytes, size_t limit = 64);

// The known-answer tables in <folder>/testdata.
struct VectorLine {
  std::string where;                // "file:line", for failure messages
  std::string text;                 // the whole line
  std::vector<std::string> fields;  // split at blanks
};
// The non-blank, non-comment lines of <folder>/testdata/<name> in the
// source tree. Throws when the file cannot be read or holds no line.
std::vector<VectorLine> read_vectors(const std::string& folder, const std::string& name);
// Hex digits (either case) to bytes; throws on anything else.
Bytes parse_hex(const std::string& hex_text);
