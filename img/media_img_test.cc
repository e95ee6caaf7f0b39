// drellic-img on the media archivists keep: rescued images with GNU
// ddrescue's mapfiles, evidence files and floppy archives, each made by
// the real tool from a floppy the dialogue encrypted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "encrypted_images.h"
#include "media/mapfile.h"

namespace {

// Runs the drellic-img program as a child process on media made by outside tools, and compares its
// exit status, its messages and the files it writes with what those tools say. Floppies builds the
// shared starting point in a temporary directory; Evidence and Archives derive from it and wrap
// the encrypted floppy in EWF, ImageDisk and TeleDisk containers. A test builds one of these
// fixtures, calls img(), and checks the result against the dialogue's decryption or against
// digests from md5sum and its kin. Status 2 stands for a refused request, while 5 stands for media
// that could not be read or used in full, even where an output was written. Expected messages are
// compared word for word in many places, so a change of wording in the tool must be made here too.
constexpr size_t sector = 512;

// The program's path goes first as argv[0], so callers pass only the arguments a user would type.
// Status, standard output and standard error come back apart, and the tests check each by itself.
ProcessResult img(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {DRELLIC_IMG};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv);
}

// The shell looks the name up in PATH and only its exit status counts. The name enters the command
// unquoted, so it must be a plain word.
bool have_tool(const std::string& tool) {
  return run_process({"/bin/sh", "-c", "command -v " + tool}).status == 0;
}

// A mapfile that does not parse is recorded as a failure but does not stop the caller, because
// gtest's fatal ASSERT macros need a function returning void. The caller then goes on with
// whatever the map holds.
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
  // Must stay the first member: the initialisers below call dir.file(), and members are built in
  // the order of their declaration.
  TempDir dir;
  std::string key = dir.file("key.txt");
  std::string plain = dir.file("plain.img");
  std::string encrypted = dir.file("enc.img");
  std::string decrypted = dir.file("dec.img");  // the dialogue's decryption of `encrypted`
  Floppies() {
    // The key file ends in a newline while the dialogue gets the same words without one, so the
    // tests that open the disk with this file also require that the line end is not taken as part
    // of the key.
    write_file(key, std::string("the right one\n"));
    make_standard_floppy(plain, 1440, 0xA1B2C3D4);
    Bytes data(100 * 1024);
    // The i / 512 term makes the sectors differ. 512 * 7 is a multiple of 256, so i * 7 alone
    // would give the same 512 bytes in each sector; with the term, the first byte is 0 in the
    // first sector, 1 in the second, and so on up to 199 in the last of the 200. A sector
    // deciphered as if it stood elsewhere thus shows up.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 512);
    write_file(dir.file("data.bin"), data);
    EXPECT_EQ(run_shell("mcopy -i '" + plain + "' '" + dir.file("data.bin") + "' ::"), 0);
    // Encryption and decryption each work in place on a copy, so the plain, encrypted and
    // decrypted floppies all stay at hand for comparison.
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
  // Checked before the fixture is built, so a machine without these tools skips the test at once.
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
  // The server runs in the background, and the loop waits until its pid file has content; kill -0
  // ends the wait with an error if the server died first. ddrescue's status is saved before the
  // unmount and the wait, which would otherwise replace it. The script gets the count as $3 and
  // the offset as $4 and fails a read that overlaps bytes 153600 to 154111: 4096 bytes at 151552
  // end at 155648, so that whole read fails.
  ASSERT_EQ(run_shell("cd '" + f.dir.path() + "' && chmod +x medium.sh && "
                      "{ nbdfuse -P fuse.pid mnt/disk --command nbdkit -s sh ./medium.sh "
                      ">fuse.log 2>&1 & } && "
                      "while [ ! -s fuse.pid ]; do kill -0 $! || exit 1; sleep 0.05; done && "
                      "ddrescue -q -b512 mnt/disk rescued.img rescued.map; status=$?; "
                      "fusermount3 -u mnt; wait; exit $status"),
            0);
  const Mapfile rescued = parsed(f.file("rescued.map"));
  // A larger read that touches the bad sector fails as a whole, so neighbours may be marked unread
  // too. The test therefore takes the set of sectors from ddrescue's map and only insists that
  // sector 300 is in it.
  const SectorRuns unread = mapfile_unread_sectors(rescued, sector);
  ASSERT_FALSE(unread.empty());
  ASSERT_TRUE(runs_contain(unread, bad / sector));

  ProcessResult r = img({"convert", "--decrypt", "--key-file", f.key, "--mapfile",
                         f.file("rescued.map"), "--output-mapfile", f.file("out.map"),
                         f.file("rescued.img"), f.file("out.img")});
  // The output is written, yet the status is not 0, so that a script can tell an incomplete
  // decryption from a full one.
  EXPECT_EQ(r.status, 5) << r.err;
  const uint64_t count = runs_sectors(unread);
  std::string named;
  // Builds the list as the tool prints it: a run of 8 sectors from 296 reads "296-303", a single
  // sector just its number, and runs are parted by a comma and a space.
  for (const SectorRun& run : unread)
    named += (named.empty() ? "" : ", ") + std::to_string(run.first) +
             (run.count > 1 ? "-" + std::to_string(run.first + run.count - 1) : "");
  // The wording is the one for more than one sector; for a single one the tool writes "1 sector
  // not read" and "left as it was", as the archive test below expects.
  EXPECT_EQ(r.err, "drellic-img: " + f.file("rescued.img") + ": " + std::to_string(count) +
                       " sectors not read, as " + f.file("rescued.map") + " tells, left as they "
                       "were in " + f.file("out.img") + " (never deciphered): " + named + "\n");
  EXPECT_EQ(r.out, f.file("rescued.img") + " A: decrypted into " + f.file("out.img") +
                       ", but for the sectors not read\n");
  // Here `plain` is the dialogue's decryption, not plain.img.
  const Bytes out = read_file(f.file("out.img")), plain = read_file(f.decrypted),
              as_rescued = read_file(f.file("rescued.img"));
  // Equal sizes must be settled first, since the loop indexes the expected bytes by the output's
  // sectors.
  ASSERT_EQ(out.size(), plain.size());
  for (size_t s = 0; s < out.size() / sector; ++s) {
    const Bytes& want = runs_contain(unread, s) ? as_rescued : plain;
    ASSERT_TRUE(std::equal(out.begin() + s * sector, out.begin() + (s + 1) * sector,
                           want.begin() + s * sector))
        << "sector " << s;
  }
  // Only the areas are compared, not the rest of the parsed mapfile.
  EXPECT_EQ(parsed(f.file("out.map")).areas, rescued.areas);
}

// Mapfiles that do not map the image are refused before anything is
// written, and so is a disk whose boot sector was never read.
TEST(MediaMapfile, MapfilesThatDoNotFitAreRefused) {
  Floppies f;
  // A case with no error text is checked by its status alone.
  struct Case {
    const char* name;
    std::string map;
    int status;
    std::string error;
  };
  const std::string map = f.file("map");
  // The first map ends one sector early: 1474560 - 512 = 1474048. The third covers the whole
  // image, 512 + 1474048 = 1474560, so it passes the size check and is refused only because sector
  // 0 is marked bad, which gives status 5 instead of 2.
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
    // The cases share one output path and none may create it, so a file left by one case would
    // fail the later ones too.
    EXPECT_FALSE(std::filesystem::exists(f.file("out.img")));
  }
  // The map left by the last case is well formed and fits the image in size, so this refusal
  // concerns the option and not the map.
  ProcessResult r = img({"info", "--mapfile", map, f.encrypted});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "drellic-img: --mapfile and --output-mapfile belong to convert (see drellic-img --help)\n");
}

}  // namespace

namespace {

// These tools print the digest in hex, followed by the path; the cut keeps 64 digits for SHA-256,
// 40 for SHA-1 and 32 for anything else, which here means MD5.
std::string digest_of(const char* tool, const std::string& path) {
  return run_process({tool, path}).out.substr(0, std::string(tool) == "sha256sum" ? 64
                                                 : std::string(tool) == "sha1sum" ? 40
                                                                                  : 32);
}

// The expression is pasted into a Python program where `d` is the parsed JSON, and the result is
// what print() shows: null becomes None, strings inside a dict get single quotes, and expressions
// split by commas come out split by spaces. Dicts print in the order of the JSON text, so
// comparing a whole dict also fixes the order of its keys.
std::string json_value(const std::string& text, const std::string& expression) {
  ProcessResult r = run_process(
      {"/usr/bin/python3", "-c",
       "import json, sys\nd = json.loads(sys.stdin.read())\nprint(" + expression + ")"},
      text);
  // The newline that print() adds is cut off. If Python printed nothing, its error text is
  // returned, so a failed comparison shows the traceback.
  return r.out.empty() ? r.err : r.out.substr(0, r.out.size() - 1);
}

// Evidence sets that ewfacquire makes of the encrypted floppy, in one
// segment (with a stored SHA1 besides the MD5) and in two.
struct Evidence : Floppies {
  std::string single = file("single.E01");
  std::string multi = file("multi.E01");
  // ewfacquire adds the .E01 ending to the name given with -t. The limit of 1048576 bytes per
  // segment is less than the floppy's 1474560, which forces a second segment; the last test -f
  // makes sure of it. Only the first set is given -d sha1, so the second stores just an MD5.
  Evidence() {
    EXPECT_EQ(run_shell("cd '" + dir.path() + "' && ewfacquire -u -q -d sha1 -t single '" +
                        encrypted + "' >/dev/null && ewfacquire -u -q -S 1048576 -t multi '" +
                        encrypted + "' >/dev/null && test -f multi.E02"),
              0);
  }
};

TEST(MediaEvidence, InfoNamesTheStoredHashesAndCheckVerifiesThem) {
  Evidence e;
  const std::string md5 = digest_of("md5sum", e.encrypted), sha1 = digest_of("sha1sum", e.encrypted);
  ProcessResult r = img({"info", "--key-file", e.key, e.single});
  ASSERT_EQ(r.status, 0) << r.err;
  // Takes the first line with its newline. Without any newline, npos + 1 wraps to 0 and the
  // comparison fails on an empty string instead of throwing.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
            e.single + ": evidence set (EWF, 1 segment), 1474560 bytes, stored MD5 " + md5 +
                ", SHA1 " + sha1 + "\n");
  EXPECT_NE(r.out.find(e.single + " A: encrypted, marker at 502"), std::string::npos) << r.out;
  r = img({"info", "--json", e.multi});
  EXPECT_EQ(json_value(r.out, "d[0]['evidence']"),
            "{'format': 'ewf', 'segments': 2, 'md5': '" + md5 +
                "', 'sha1': None, 'bytes': 1474560, 'sectors_not_read': 0}");

  // Shows that the set is sound by ewfverify's own judgement before a copy of it is damaged below.
  ASSERT_EQ(run_process({"ewfverify", "-q", e.single}).status, 0);
  r = img({"check", "--verify", "--key-file", e.key, e.single});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, e.single + ": stored MD5 verified: " + md5 + "\n" + e.single +
                       ": stored SHA1 verified: " + sha1 + "\n" + e.single +
                       " A: the key opens it (V1.1)\n");

  // A byte of the data changed in the segment: ewfverify and check fail.
  Bytes segment = read_file(e.single);
  // Named `plain`, but these are the encrypted floppy's bytes, which are what the set holds.
  const Bytes plain = read_file(e.encrypted);
  // Finds sector 2000, at byte 1024000 of the floppy, inside the segment file. This works only
  // while the segment stores that sector uncompressed; the assertion after it stops the test
  // before the iterator is used if nothing matched.
  const auto at = std::search(segment.begin(), segment.end(), plain.begin() + 2000 * sector,
                              plain.begin() + 2001 * sector);
  ASSERT_NE(at, segment.end());
  at[100] ^= 0x01;
  write_file(e.file("changed.E01"), segment);
  EXPECT_NE(run_process({"ewfverify", "-q", e.file("changed.E01")}).status, 0);
  // No key is given: verifying the stored hashes needs only the data as acquired.
  r = img({"check", "--verify", e.file("changed.E01")});
  EXPECT_EQ(r.status, 5) << r.out << r.err;
  EXPECT_NE(r.err.find("in chunks that fail their checksum"), std::string::npos) << r.err;

  r = img({"check", "--verify", e.encrypted});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "drellic-img: " + e.encrypted + ": not an evidence set: no stored hashes to verify\n");
}

// A set of two segments decrypts to what the dialogue's decryption gives;
// the digests of input and output are those of sha256sum and the stored
// MD5, in the report and in --json; evidence is never written.
TEST(MediaEvidence, ConvertReadsTheSetAndDigestsWhatItReadAndWrote) {
  Evidence e;
  const std::string out = e.file("out.img");
  ProcessResult r = img({"convert", "--decrypt", "--key-file", e.key, "--hash", "md5,sha256",
                         "--json", e.multi, out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(out), read_file(e.decrypted));
  const std::string in_md5 = digest_of("md5sum", e.encrypted);
  // The input digests cover the floppy's bytes inside the set, not the .E01 and .E02 files, so
  // they equal those of the raw encrypted image.
  EXPECT_EQ(json_value(r.out, "d[0]['input_hashes']"),
            "{'md5': '" + in_md5 + "', 'sha256': '" + digest_of("sha256sum", e.encrypted) + "'}");
  EXPECT_EQ(json_value(r.out, "d[0]['output_hashes']"),
            "{'md5': '" + digest_of("md5sum", out) + "', 'sha256': '" + digest_of("sha256sum", out) + "'}");
  EXPECT_EQ(json_value(r.out, "d[0]['evidence']['md5'], d[0]['sectors_not_read'], d[0]['done']"),
            in_md5 + " 0 decrypted");

  // Removed so that the digest taken of it below can only come from this second conversion.
  std::filesystem::remove(out);
  r = img({"convert", "--decrypt", "--key-file", e.key, "--hash", "sha1", e.single, out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, e.single + ": SHA1 as read: " + digest_of("sha1sum", e.encrypted) + "\n" + out +
                       ": SHA1 as written: " + digest_of("sha1sum", out) + "\n" + e.single +
                       " A: decrypted into " + out + "\n");

  // Written as an evidence set of its own: ewfverify finds its stored
  // hashes true, and they are those of the dialogue's decryption.
  const std::string out_set = e.file("plain.E01");
  r = img({"convert", "--decrypt", "--key-file", e.key, "--output-format", "ewf", e.multi, out_set});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string plain_md5 = digest_of("md5sum", e.decrypted);
  EXPECT_EQ(r.out, out_set + ": evidence set (EWF, 1 segment), stored MD5 " + plain_md5 +
                       ", SHA1 " + digest_of("sha1sum", e.decrypted) + "\n" + e.multi +
                       " A: decrypted into " + out_set + "\n");
  // An outside tool judges the new set, so the stored hashes are not checked only by the program
  // that wrote them.
  EXPECT_EQ(run_process({"ewfverify", "-q", out_set}).status, 0);
  r = img({"info", "--json", out_set});
  EXPECT_EQ(json_value(r.out, "d[0]['evidence']['md5'], d[0]['disks'][0]['state']"),
            plain_md5 + " plain");
  // The same command as before, refused now because its output exists.
  r = img({"convert", "--decrypt", "--key-file", e.key, "--output-format", "ewf", e.multi, out_set});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "drellic-img: " + out_set + ": an evidence set is written anew, never over a "
                   "file or a device; nothing was written\n");
  // Sectors not read are the new set's acquisition errors.
  write_file(e.file("map"), "0 +\n0 204800 +\n204800 1024 -\n205824 1268736 +\n");
  // The map marks 1024 bytes at 204800 as bad: 204800 / 512 = 400, so sectors 400 and 401. The
  // last area starts at 205824 and ends at 1474560, the full size of the image.
  r = img({"convert", "--decrypt", "--key-file", e.key, "--mapfile", e.file("map"),
           "--output-format", "ewf", e.encrypted, e.file("rescued.E01")});
  EXPECT_EQ(r.status, 5) << r.err;
  // info gets no mapfile here, so the unread sectors it names must be stored in the new set
  // itself.
  r = img({"info", e.file("rescued.E01")});
  EXPECT_NE(r.out.find(", 2 sectors the acquisition could not read: 400-401\n"), std::string::npos)
      << r.out;

  // Evidence is never written: not its first segment, nor a later one.
  const Bytes first = read_file(e.multi), second = read_file(e.file("multi.E02"));
  // The second target is a segment that the command line does not name as input, so the tool has
  // to compare the output with the whole set. The message names the first segment in both cases.
  for (const std::string& target : {e.multi, e.file("multi.E02")}) {
    r = img({"convert", "--decrypt", "--key-file", e.key, e.multi, target});
    EXPECT_EQ(r.status, 2) << target;
    EXPECT_EQ(r.err, "drellic-img: " + e.multi + ": the output would replace the input, which is "
                                                 "never written\n");
  }
  EXPECT_EQ(read_file(e.multi), first);
  EXPECT_EQ(read_file(e.file("multi.E02")), second);

  struct Usage {
    std::vector<std::string> args;
    std::string error;
  };
  // Each entry holds only the middle of the message; the loop adds the program's name in front and
  // the pointer to --help behind.
  const Usage usages[] = {
      {{"convert", "--decrypt", "--key-file", e.key, "--hash", "md5,crc32", e.multi, out},
       "--hash takes md5, sha1 and sha256, split by commas: not 'crc32'"},
      {{"convert", "--decrypt", "--key-file", e.key, "--hash", "md5,md5", e.multi, out},
       "--hash names md5 twice"},
      {{"info", "--hash", "md5", e.multi}, "--hash belongs to convert"},
      {{"info", "--verify", e.multi}, "--verify belongs to check"},
  };
  for (const Usage& u : usages) {
    r = img(u.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "drellic-img: " + u.error + " (see drellic-img --help)\n");
  }
}

}  // namespace

namespace {

// The encrypted floppy as dsktrans writes it to ImageDisk and TeleDisk.
struct Archives : Floppies {
  std::string imd = file("enc.imd");
  std::string td0 = file("enc.td0");
  // Output of dsktrans is discarded, so a failure shows only as a status other than 0.
  Archives() {
    EXPECT_EQ(run_shell("dsktrans -otype imd '" + encrypted + "' '" + imd +
                        "' >/dev/null 2>&1 && dsktrans -otype tele '" + encrypted + "' '" + td0 +
                        "' >/dev/null 2>&1"),
              0);
  }
};

TEST(MediaArchive, ImageDiskAndTeleDiskAreFoundByTheirContentAndDecrypted) {
  Archives a;
  ProcessResult r = img({"info", "--key-file", a.key, a.imd});
  ASSERT_EQ(r.status, 0) << r.err;
  // The geometry accounts for the size: 80 * 2 * 18 * 512 = 1474560.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
            a.imd + ": floppy archive (imd), 80 cylinders, 2 heads, 18 sectors per track, 1474560 "
                    "bytes\n");
  EXPECT_NE(r.out.find(a.imd + " A: encrypted, marker at 502"), std::string::npos) << r.out;
  r = img({"check", "--key-file", a.key, a.td0});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, a.td0 + " A: the key opens it (V1.1)\n");

  // The third input names its format while the first two leave it to be detected. The path comes
  // last in each list, which is why input.back() labels a failure.
  for (const std::vector<std::string>& input :
       {std::vector<std::string>{a.imd}, {a.td0}, {"--format", "tele", a.td0}}) {
    const std::string out = a.file("out.img");
    // Without this, the image left by the previous round could make the comparison pass.
    std::filesystem::remove(out);
    std::vector<std::string> args = {"convert", "--decrypt", "--key-file", a.key};
    args.insert(args.end(), input.begin(), input.end());
    args.push_back(out);
    r = img(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out), read_file(a.decrypted)) << input.back();
  }

  // Written back as ImageDisk (named, and as the input's own format), it
  // reads as the dialogue's decryption.
  const std::string out_imd = a.file("out.imd");
  r = img({"convert", "--decrypt", "--key-file", a.key, "--output-format", "same", a.imd, out_imd});
  ASSERT_EQ(r.status, 0) << r.err;
  // dsktrans turns the archive back into a raw image, so the check does not rest on drellic-img
  // reading its own output.
  ASSERT_EQ(run_shell("dsktrans -itype imd -otype raw '" + out_imd + "' '" + a.file("back.img") +
                      "' >/dev/null 2>&1"),
            0);
  EXPECT_EQ(read_file(a.file("back.img")), read_file(a.decrypted));
  std::filesystem::remove(out_imd);
  // TeleDisk in and ImageDisk out, so the output format is taken from the option and not from the
  // input.
  r = img({"convert", "--decrypt", "--key-file", a.key, "--output-format", "imd", a.td0, out_imd});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(run_shell("dsktrans -itype imd -otype raw '" + out_imd + "' '" + a.file("back.img") +
                      "' >/dev/null 2>&1"),
            0);
  EXPECT_EQ(read_file(a.file("back.img")), read_file(a.decrypted));
  r = img({"info", "--key-file", a.key, out_imd});
  EXPECT_NE(r.out.find(out_imd + " A: plain"), std::string::npos) << r.out << r.err;

  // A format that is named is binding: the TeleDisk file is refused as imd, although detection
  // would have read it.
  r = img({"info", "--format", "imd", a.td0});
  EXPECT_EQ(r.status, 5);
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the
  // reason after it open.
  EXPECT_EQ(r.err.rfind("drellic-img: " + a.td0 + ": not a imd image: ", 0), 0u) << r.err;
  r = img({"info", "--format", "nonesuch", a.td0});
  EXPECT_EQ(r.status, 5);
  EXPECT_NE(r.err.find("no floppy archive format nonesuch (libdsk knows "), std::string::npos) << r.err;
}

// A sector the archive holds with a CRC error is never deciphered: it is
// left as the archive holds it, named, in the output's mapfile, and the
// status is 5.
TEST(MediaArchive, SectorsMarkedBadAreLeftAsTheyAre) {
  Archives a;
  Bytes imd = read_file(a.imd);
  const uint64_t bad = 300;  // cylinder 8, head 0, the 13th sector
  // Sector 300 by geometry: cylinder 8 of two heads with 18 sectors each starts at 8 * 2 * 18 =
  // 288, and the 13th sector is 12 further on. An offset of 0 is taken as not found.
  const size_t record = imd_record(imd, 8, 0, 13);
  ASSERT_NE(record, 0u);
  // In ImageDisk files type 1 holds a full sector and 2 one repeated byte. Adding 4 gives 5 or 6,
  // the same layouts marked with a data error, so the record keeps its length and the rest of the
  // file stays in place.
  ASSERT_TRUE(imd[record] == 1 || imd[record] == 2) << int{imd[record]};
  imd[record] += 4;  // the same data, with a CRC error
  write_file(a.file("bad.imd"), imd);

  ProcessResult r = img({"info", a.file("bad.imd")});
  EXPECT_NE(r.out.find(", 1474560 bytes, 1 sector marked unread or bad: 300\n"), std::string::npos)
      << r.out;
  const std::string out = a.file("out.img");
  // No --mapfile is given: the archive's own marks tell which sector is unread.
  r = img({"convert", "--decrypt", "--key-file", a.key, "--output-mapfile", a.file("out.map"),
           a.file("bad.imd"), out});
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_EQ(r.err, "drellic-img: " + a.file("bad.imd") + ": 1 sector not read, as the archive "
                   "tells, left as it was in " + out + " (never deciphered): 300\n");
  // An archive that libdsk writes would hold the sector as read.
  r = img({"convert", "--decrypt", "--key-file", a.key, "--output-format", "imd",
           a.file("bad.imd"), a.file("out2.imd")});
  // Refused with status 2 and no file, where the raw output above was written with status 5: a raw
  // image can have a mapfile beside it to keep the mark.
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(": 1 sector not read: an archive written by libdsk would hold them as read"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(a.file("out2.imd")));
  // The encrypted floppy serves as what the archive holds for sector 300, since only the type byte
  // of that record was changed.
  const Bytes got = read_file(out), want = read_file(a.decrypted), held = read_file(a.encrypted);
  ASSERT_EQ(got.size(), want.size());
  for (size_t s = 0; s < got.size() / sector; ++s) {
    const Bytes& expected = s == bad ? held : want;
    ASSERT_TRUE(std::equal(got.begin() + s * sector, got.begin() + (s + 1) * sector,
                           expected.begin() + s * sector))
        << "sector " << s;
  }
  // With '+' for read and '-' for bad, the areas are 153600 bytes from 0, 512 from 153600, and
  // 1320448 from 154112, which together cover the image without a gap.
  EXPECT_EQ(parsed(a.file("out.map")).areas,
            (std::vector<MapArea>{{0, bad * sector, '+'}, {bad * sector, sector, '-'},
                                  {(bad + 1) * sector, got.size() - (bad + 1) * sector, '+'}}));
}

}  // namespace
