// Input that contradicts itself or is not the user's, through the real
// binary: keys typed past a full passphrase line, the driver's memory file
// and the trace file when they belong to someone else, and memory that
// cannot be locked.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "disk_images.h"
#include "test_support.h"

namespace {

constexpr uid_t nobody = 65534;

// ---- keys typed past a full passphrase line ----

TEST(LongPassphrase, KeysPastAFullLineAnswerNoQuestion) {
  TempDir dir;
  std::string image = dir.file("floppy.img");
  make_standard_floppy(image, 1440);
  const std::string passphrase(255, 'p');
  ASSERT_EQ(run_drellic({"-fda", image}, "a yyy", {{"PGPPASS", passphrase}}).status, 0);
  Bytes encrypted = read_file(image);

  // "yes" after the 255th key once answered the last-chance question.
  for (const std::string& rest : {std::string("yes\r"), std::string("yes")}) {
    ProcessResult r = run_drellic({"-fda", image}, "a d" + passphrase + rest);
    EXPECT_EQ(r.status, 1) << r.out;
    if (rest.ends_with('\r')) {
      EXPECT_TRUE(r.out.ends_with("\nLast chance to abort. Continue? \nInput ended while a key "
                                  "was awaited.\n"))
          << r.out;
    }
    EXPECT_EQ(r.out.find("Last chance to abort. Continue? Yes"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(image), encrypted);
  }
  // Enter after the spill: the run goes on to the question and its answer.
  ProcessResult r = run_drellic({"-fda", image}, "a d" + passphrase + "xyz\ry");
  EXPECT_EQ(r.status, 0) << r.out;
}

// ---- memory that cannot be locked ----

TEST(MemoryLock, FailureIsToldBeforeTheFirstKeyAndTheRunGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer makes mlock succeed without locking";
#endif
  if (run_shell("command -v prlimit >/dev/null") != 0) GTEST_SKIP() << "prlimit is missing";
  std::vector<std::string> argv;
  if (geteuid() == 0) {
    // Root may lock memory whatever its limit: run as nobody.
    if (run_shell("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "setpriv is missing";
    if (run_shell("setpriv --reuid=65534 --regid=65534 --clear-groups test -x '" +
                  drellic_binary() + "'") != 0)
      GTEST_SKIP() << "nobody cannot run " << drellic_binary();
    argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  for (const std::string& a : {std::string("prlimit"), std::string("--memlock=0:0"),
                               drellic_binary(), std::string("-nodefaults")})
    argv.push_back(a);
  ProcessResult r = run_process(argv, "z", {{"PGPPASS", unset_variable}});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string warning = "Warning: key material may be swapped to disk: ";
  size_t at = r.out.find(warning);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_LT(at, r.out.find("Enter the letter of the drive")) << r.out;
  EXPECT_EQ(r.out.find(warning, at + 1), std::string::npos) << "told once: " << r.out;
  EXPECT_TRUE(r.out.ends_with("or Z to cancel: Z\n\n")) << r.out;
}

}  // namespace
