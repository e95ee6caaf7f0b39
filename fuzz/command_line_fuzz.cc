// The command line of the emulated PC. The input is the argument list,
// arguments separated by zero bytes. Every '/' is made a '_', so that every
// file named lies in a scratch folder (which holds a floppy and a hard-disk
// image to name), and -nodefaults comes first, so that no host drive is
// ever opened.
#include <dirent.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/kestor.h"
#include "platform/machine.h"

namespace {

constexpr size_t max_arguments = 64;

void prepare_folder() {
  static bool done = false;
  if (done) return;
  done = true;
  if (chdir(scratch_folder().c_str()) != 0) std::abort();
  for (const char* name : {"f.img", "h.img"}) {
    int fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, name[0] == 'f' ? 1440 * 1024 : 4 * 16 * 63 * 512) != 0) std::abort();
    close(fd);
  }
  // --help is not the finding.
  if (!freopen("/dev/null", "w", stdout)) std::abort();
}

// The refusals on standard error are not the finding either; the
// sanitizers' reports still reach it.
struct QuietStandardError {
  QuietStandardError() : saved(dup(STDERR_FILENO)) {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDERR_FILENO);
    close(null);
  }
  ~QuietStandardError() {
    dup2(saved, STDERR_FILENO);
    close(saved);
  }
  int saved;
};

// Removes what a run created: every file but the two images.
void clean_folder() {
  DIR* dir = opendir(".");
  if (!dir) return;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != ".." && name != "f.img" && name != "h.img") names.push_back(name);
  }
  closedir(dir);
  for (const std::string& name : names) unlink(name.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  prepare_folder();
  std::vector<std::string> arguments = {"drellic", "-nodefaults"};
  std::string current;
  for (size_t i = 0; i < size && arguments.size() < max_arguments; ++i) {
    if (data[i] == 0) {
      arguments.push_back(current);
      current.clear();
    } else {
      current += data[i] == '/' ? '_' : static_cast<char>(data[i]);
    }
  }
  if (!current.empty() && arguments.size() < max_arguments) arguments.push_back(current);
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);

  int status;
  {
    QuietStandardError quiet;
    status = boot_machine(static_cast<int>(arguments.size()), argv.data());
  }
  FUZZ_CHECK(status == -1 || status == 0 || status == 2);
  // A refused machine has installed nothing.
  if (status == 2) FUZZ_CHECK(!kestor_installed());
  detach_all_drives();
  uninstall_kestor();
  clear_faults();
  stop_trace();
  clean_folder();
  return 0;
}
