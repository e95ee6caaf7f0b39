// A floppy with a file on it for the tests of stopped passes: its plain,
// encrypted and decrypted forms (each made by the real binary with
// PGPPASS), and runs of the dialogue on it with a state folder of its own.
#pragma once

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

struct PassDisk {
  std::string passphrase;
  TempDir dir;
  std::string image = dir.file("floppy.img");
  std::string state = dir.file("state");
  Bytes plain, encrypted, decrypted;

  PassDisk(const std::string& pass, uint32_t volume_id) : passphrase(pass) {
    make_floppy(image, 1440, volume_id);
    write_file(dir.file("a.txt"), std::string(30000, 'q'));
    EXPECT_EQ(run_shell("mcopy -i '" + image + "' '" + dir.file("a.txt") + "' ::A.TXT"), 0);
    plain = read_file(image);
    EXPECT_EQ(run("a yyy").status, 0);
    encrypted = read_file(image);
    EXPECT_EQ(run("a dy").status, 0);
    decrypted = read_file(image);
  }

  ProcessResult run(const std::string& keys, std::vector<std::string> extra = {},
                    const std::string& which = "") const {
    std::vector<std::string> args = {"-fda", which.empty() ? image : which, "--state", state};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_drellic(args, keys, {{"PGPPASS", passphrase}});
  }
  // The names in the state folder that hold `part`.
  std::vector<std::string> journals(const std::string& part = "journal-") const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(state)) return names;
    for (const auto& e : std::filesystem::directory_iterator(state))
      if (e.path().filename().string().find(part) != std::string::npos)
        names.push_back(e.path().filename().string());
    return names;
  }
  bool in_progress() const { return std::memcmp(&read_file(image)[502], "VRAP", 4) == 0; }
};
