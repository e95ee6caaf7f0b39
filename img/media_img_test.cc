// drellic-img on the media archivists keep: rescued images with GNU
// ddrescue's mapfiles, evidence files and floppy archives, each made by
// the real tool from a floppy the dialogue encrypted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "encrypted_images.h"
#include "media/mapfile.h"

namespace {

constexpr size_t sector = 512;

ProcessResult img(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {DRELLIC_IMG};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv);
}

bool have_tool(const std::string& tool) {
  return run_process({"/bin/sh", "-c", "command -v " + tool}).status == 0;
}

Mapfile parsed(const std::string& path) {
  Mapfile map;
  std::string error;
  const Bytes text = read_file(path);
  EXPECT_TRUE(mapfile_parse(std::string(text.begin(), text.end()), map, error)) << error;
  return map;
}

// A plain floppy with a file of 100 KiB, the same floppy encrypted by the
// dialogue, and that decrypted by the dialogue.
struct Floppies {
  TempDir dir;
  std::string key = dir.file("key.txt");
  std::string plain = dir.file("plain.img");
  std::string encrypted = dir.file("enc.img");
  std::string decrypted = dir.file("dec.img");  // the dialogue's decryption of `encrypted`
  Floppies() {
    write_file(key, std::string("the right one\n"));
    make_standard_floppy(plain, 1440, 0xA1B2C3D4);
    Bytes data(100 * 1024);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 512);
    write_file(dir.file("data.bin"), data);
    EXPECT_EQ(run_shell("mcopy -i '" + plain + "' '" + dir.file("data.bin") + "' ::"), 0);
    write_file(encrypted, read_file(plain));
    drellic_encrypt(encrypted, 'A', "the right one");
    write_file(decrypted, read_file(encrypted));
    drellic_decrypt(decrypted, 'A', "the right one");
  }
  std::string file(const std::string& name) const { return dir.file(name); }
};

// ddrescue copies the encrypted floppy from a medium whose bytes
// [bad, bad + 512) fail to read (nbdkit's eval plugin behind nbdfuse): the
// decryption leaves the sectors its mapfile marks as not read as ddrescue
// left them, deciphers everything else, names them, and ends with status
// 5; the output's mapfile marks them as ddrescue did.
TEST(MediaMapfile, SectorsDdrescueCouldNotReadAreLeftAsTheyAre) {
  if (!have_tool("ddrescue") || !have_tool("nbdfuse") || access("/dev/fuse", R_OK | W_OK) != 0)
    GTEST_SKIP() << "needs ddrescue, nbdfuse and /dev/fuse";
  Floppies f;
  const size_t bad = 300 * sector;  // in the file's data
  std::filesystem::create_directory(f.file("mnt"));
  // nbdkit's sh plugin: the size, and reads that fail where they touch the
  // bad sector.
  write_file(f.file("medium.sh"),
             "case \"$1\" in\n"
             "  get_size) echo " + std::to_string(read_file(f.encrypted).size()) + " ;;\n"
             "  pread)\n"
             "    if [ \"$4\" -lt " + std::to_string(bad + sector) + " ] && [ $(($4 + $3)) -gt " +
                 std::to_string(bad) + " ]; then echo 'EIO bad sector' >&2; exit 1; fi\n"
             "    dd if='" + f.encrypted + "' skip=$4 count=$3 iflag=skip_bytes,count_bytes "
             "status=none ;;\n"
             "  *) exit 2 ;;\n"
             "esac\n");
  ASSERT_EQ(run_shell("cd '" + f.dir.path() + "' && chmod +x medium.sh && "
                      "{ nbdfuse -P fuse.pid mnt/disk --command nbdkit -s sh ./medium.sh "
                      ">fuse.log 2>&1 & } && "
                      "while [ ! -s fuse.pid ]; do kill -0 $! || exit 1; sleep 0.05; done && "
                      "ddrescue -q -b512 mnt/disk rescued.img rescued.map; status=$?; "
                      "fusermount3 -u mnt; wait; exit $status"),
            0);
  const Mapfile rescued = parsed(f.file("rescued.map"));
  const SectorRuns unread = mapfile_unread_sectors(rescued, sector);
  ASSERT_FALSE(unread.empty());
  ASSERT_TRUE(runs_contain(unread, bad / sector));

  ProcessResult r = img({"convert", "--decrypt", "--key-file", f.key, "--mapfile",
                         f.file("rescued.map"), "--output-mapfile", f.file("out.map"),
                         f.file("rescued.img"), f.file("out.img")});
  EXPECT_EQ(r.status, 5) << r.err;
  const uint64_t count = runs_sectors(unread);
  std::string named;
  for (const SectorRun& run : unread)
    named += (named.empty() ? "" : ", ") + std::to_string(run.first) +
             (run.count > 1 ? "-" + std::to_string(run.first + run.count - 1) : "");
  EXPECT_EQ(r.err, "drellic-img: " + f.file("rescued.img") + ": " + std::to_string(count) +
                       " sectors not read, as " + f.file("rescued.map") + " tells, left as they "
                       "were in " + f.file("out.img") + " (never deciphered): " + named + "\n");
  EXPECT_EQ(r.out, f.file("rescued.img") + " A: decrypted into " + f.file("out.img") +
                       ", but for the sectors not read\n");
  const Bytes out = read_file(f.file("out.img")), plain = read_file(f.decrypted),
              as_rescued = read_file(f.file("rescued.img"));
  ASSERT_EQ(out.size(), plain.size());
  for (size_t s = 0; s < out.size() / sector; ++s) {
    const Bytes& want = runs_contain(unread, s) ? as_rescued : plain;
    ASSERT_TRUE(std::equal(out.begin() + s * sector, out.begin() + (s + 1) * sector,
                           want.begin() + s * sector))
        << "sector " << s;
  }
  EXPECT_EQ(parsed(f.file("out.map")).areas, rescued.areas);
}

// Mapfiles that do not map the image are refused before anything is
// written, and so is a disk whose boot sector was never read.
TEST(MediaMapfile, MapfilesThatDoNotFitAreRefused) {
  Floppies f;
  struct Case {
    const char* name;
    std::string map;
    int status;
    std::string error;
  };
  const std::string map = f.file("map");
  const Case cases[] = {
      {"short", "0 +\n0 1474048 +\n", 2,
       map + ": not the mapfile of " + f.encrypted +
           ": its areas cover 1474048 bytes, the image has 1474560; nothing was written"},
      {"not a map", "hello\n", 2,
       map + ": line 1: not the current position and status of a ddrescue mapfile; nothing was "
             "written"},
      {"boot sector not read", "0 +\n0 512 -\n512 1474048 +\n", 5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(map, c.map);
    ProcessResult r = img({"convert", "--decrypt", "--key-file", f.key, "--mapfile", map,
                           f.encrypted, f.file("out.img")});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (!c.error.empty()) {
      EXPECT_EQ(r.err, "drellic-img: " + c.error + "\n");
    }
    EXPECT_FALSE(std::filesystem::exists(f.file("out.img")));
  }
  ProcessResult r = img({"info", "--mapfile", map, f.encrypted});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "drellic-img: --mapfile and --output-mapfile belong to convert (see drellic-img --help)\n");
}

}  // namespace
