// Runs a fuzz harness over files and folders of inputs, once each, without
// libFuzzer: the seed corpora become ordinary tests of any build.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// Each argument names a file or a folder, and main hands the files to run_file, which loads one
// whole and calls the linked harness. A broken property aborts the process there, so the exit
// status covers just missing, unreadable or absent inputs.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

int run_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    return 1;
  }
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int inputs = 0, failures = 0;
  for (int i = 1; i < argc; ++i) {
    struct stat st {};
    if (stat(argv[i], &st) != 0) {
      std::fprintf(stderr, "no such input %s\n", argv[i]);
      return 1;
    }
    if (!S_ISDIR(st.st_mode)) {
      failures += run_file(argv[i]);
      ++inputs;
      continue;
    }
    DIR* dir = opendir(argv[i]);
    while (dirent* entry = dir ? readdir(dir) : nullptr) {
      // This drops "." and ".." as well as hidden files.
      if (entry->d_name[0] == '.') continue;
      failures += run_file(std::string(argv[i]) + "/" + entry->d_name);
      ++inputs;
    }
    if (dir) closedir(dir);
  }
  std::printf("%d inputs run\n", inputs);
  // Without this, an empty corpus folder would pass, having no failures.
  if (inputs == 0) {
    std::fprintf(stderr, "no inputs\n");
    return 1;
  }
  return failures == 0 ? 0 : 1;
}
