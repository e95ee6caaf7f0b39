/*
 * Checks the driver from outside: the tests install it on a file in a temporary directory, or try
 * to, and then look at that file, at far_memory or at the registers after int13. The installed
 * driver is state of the whole process, so the fixture removes it after each test; otherwise the
 * next one would start with a driver in place. The file is read back through a descriptor of its
 * own, which keeps the mapped block and the file contents two separate views to compare.
 */
#include "platform/kestor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/bios.h"
#include "test_support.h"

namespace {

class Kestor : public ::testing::Test {
 protected:
  void TearDown() override { uninstall_kestor(); }

  // A refusal is recorded as a failure together with the driver's message, but the calling test
  // goes on, because EXPECT_TRUE does not return.
  std::string install(KestorInterface kind = KestorInterface::current) {
    std::string error;
    EXPECT_TRUE(install_kestor(memory, kind, error)) << error;
    return error;
  }

  // Must stay above `memory`, whose initialiser calls it: members are built in the order they are
  // declared.
  TempDir dir;
  std::string memory = dir.file("kestor.mem");
};

// Reads the file with read(), past any mapping of this process.
Bytes file_bytes(const std::string& path) {
  // Enough for the files used here, of which the longest is the block plus 20 bytes, 376 in all. A
  // file above 4096 bytes would be cut off.
  Bytes bytes(4096);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  ssize_t n = read(fd, bytes.data(), bytes.size());
  close(fd);
  bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return bytes;
}

TEST_F(Kestor, FreshDriverIsCreatedPrivateWithItsBlock) {
  mode_t saved = umask(0);  // the mode must not depend on the umask
  install();
  umask(saved);
  struct stat st {};
  ASSERT_EQ(stat(memory.c_str(), &st), 0);
  // The mask 07777 keeps the set-id and sticky bits in the comparison, so a stray one fails the
  // test too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  Bytes expected(kestor_block_size, 0);
  const uint8_t head[] = {'1', '3', '0', 'D', 0x59, 0xEC, 0x00, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF};
  std::copy(std::begin(head), std::end(head), expected.begin());
  // The second run of FF bytes lies at offsets 120 to 123. Whatever is not set here or in `head`
  // must be zero, up to byte 355.
  for (size_t i = 120; i < 124; ++i) expected[i] = 0xFF;
  Bytes actual = file_bytes(memory);
  EXPECT_EQ(actual, expected) << hex(actual, 128);
  EXPECT_TRUE(kestor_installed());
}

TEST_F(Kestor, ExistingMemoryIsKeptAsItIs) {
  Bytes block(kestor_block_size + 20);
  // Since 13 is odd, the pattern runs through all 256 byte values before it repeats, so a block
  // mapped at a shifted position would not compare equal.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 13);
  write_file(memory, block);
  chmod(memory.c_str(), 0600);
  install();
  std::span<uint8_t> mapped = far_memory(kestor_block_segment, kestor_block_offset, kestor_block_size);
  ASSERT_EQ(mapped.size(), kestor_block_size);
  EXPECT_EQ(Bytes(mapped.begin(), mapped.end()), Bytes(block.begin(), block.begin() + kestor_block_size));
  // The file is 20 bytes longer than the block; this tail must survive, so installing may not cut
  // the file to size.
  EXPECT_EQ(file_bytes(memory), block);
}

TEST_F(Kestor, WritesToItsMemoryAreInTheFileAtOnce) {
  install();
  std::span<uint8_t> check = far_memory(kestor_block_segment, kestor_block_offset + 8, 4);
  ASSERT_EQ(check.size(), 4u);
  const uint8_t value[] = {0x12, 0x34, 0x56, 0x78};
  std::copy(std::begin(value), std::end(value), check.begin());
  std::span<uint8_t> last = far_memory(kestor_block_segment, kestor_block_offset + 355, 1);
  ASSERT_EQ(last.size(), 1u);
  last[0] = 0xAB;
  // No sync_kestor comes between the writes and this read: the bytes have to show up in the file
  // without it.
  Bytes file = file_bytes(memory);
  ASSERT_EQ(file.size(), kestor_block_size);
  EXPECT_EQ(Bytes(file.begin() + 8, file.begin() + 12), Bytes(std::begin(value), std::end(value)));
  EXPECT_EQ(file[355], 0xAB);
}

TEST_F(Kestor, FarMemoryIsOnlyTheBlock) {
  EXPECT_TRUE(far_memory(kestor_block_segment, kestor_block_offset, 4).empty()) << "no driver";
  install();
  struct Case {
    uint16_t segment, offset;
    size_t length;
    bool present;
  };
  // The second case ends exactly at the block's end, 100 + 256 = 356; the fourth starts one byte
  // past it. 9F01:0010 is linear address 9F020, 16 bytes into the block at 9F010, yet it must be
  // absent: the segment has to match as given.
  for (Case c : {Case{kestor_block_segment, kestor_block_offset, kestor_block_size, true},
                 Case{kestor_block_segment, kestor_block_offset + 100, 256, true},
                 Case{kestor_block_segment, kestor_block_offset, kestor_block_size + 1, false},
                 Case{kestor_block_segment, kestor_block_offset + 356, 1, false},
                 Case{kestor_block_segment, kestor_block_offset - 1, 4, false},
                 Case{kestor_block_segment, 0xFFFF, 0xFFFFFFFF, false},
                 Case{kestor_block_segment + 1, kestor_block_offset, 4, false},
                 Case{0x0000, 0x0000, 4, false}}) {
    std::span<uint8_t> memory_span = far_memory(c.segment, c.offset, c.length);
    EXPECT_EQ(!memory_span.empty(), c.present)
        << std::hex << c.segment << ":" << c.offset << " length " << c.length;
    if (c.present) {
      EXPECT_EQ(memory_span.size(), c.length);
    }
  }
}

TEST_F(Kestor, MemoryOthersCanReachIsRefused) {
  write_file(memory, Bytes(kestor_block_size));
  // Each mode gives group or others at least one read or write bit; 0602, for one, lets others
  // write but not read.
  for (mode_t mode : {0644, 0640, 0604, 0660, 0606, 0602}) {
    chmod(memory.c_str(), mode);
    std::string error;
    EXPECT_FALSE(install_kestor(memory, KestorInterface::current, error)) << std::oct << mode;
    EXPECT_NE(error.find("chmod 600 " + memory), std::string::npos) << error;
    EXPECT_FALSE(kestor_installed());
  }
  // The same file is accepted once its mode is right, so the refusals above may leave nothing
  // behind that blocks a later install.
  chmod(memory.c_str(), 0600);
  install();
}

TEST_F(Kestor, UnfitMemoryIsRefused) {
  std::string error;
  write_file(memory, Bytes(kestor_block_size - 1));
  chmod(memory.c_str(), 0600);
  EXPECT_FALSE(install_kestor(memory, KestorInterface::current, error));
  EXPECT_NE(error.find("shorter than the driver's 356-byte block"), std::string::npos) << error;
  EXPECT_EQ(file_bytes(memory).size(), kestor_block_size - 1) << "the file was changed";

  // Mode 0700 grants nothing to group or others, so those bits cannot be the reason for this
  // refusal.
  std::string folder = dir.file("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  EXPECT_FALSE(install_kestor(folder, KestorInterface::current, error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(install_kestor(dir.file("no/such/folder"), KestorInterface::current, error));
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
  EXPECT_FALSE(kestor_installed());
}

TEST_F(Kestor, MemoryHeldByAnotherRunIsRefused) {
  // Installing and removing once leaves a well-formed file that nobody holds, so the lock taken
  // below is the one obstacle.
  install();
  uninstall_kestor();
  int fd = open(memory.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // A flock belongs to the open file, not to the process, so this second descriptor conflicts with
  // the driver's just as another run's would.
  ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
  std::string error;
  EXPECT_FALSE(install_kestor(memory, KestorInterface::current, error));
  EXPECT_EQ(error, "the KESTOR memory " + memory + " is in use by another run");
  close(fd);

  // While installed, the driver holds it.
  install();
  fd = open(memory.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_NE(flock(fd, LOCK_EX | LOCK_NB), 0);
  close(fd);
}

TEST_F(Kestor, AnswersTheInstallCheck) {
  for (KestorInterface kind : {KestorInterface::current, KestorInterface::old}) {
    install(kind);
    DiskRegisters regs;
    regs.ah = 0x08;
    regs.dl = 0xF0;
    int13(regs);
    if (kind == KestorInterface::current) {
      EXPECT_EQ(regs.ax(), kestor_answer_current);
      EXPECT_EQ(regs.cx(), kestor_block_segment);
      EXPECT_EQ(regs.dx(), kestor_block_offset);
    } else {
      // For the older interface the test pins down AX alone and leaves CX and DX open.
      EXPECT_EQ(regs.ax(), kestor_answer_old);
    }
    EXPECT_FALSE(regs.carry);
    uninstall_kestor();
  }
  // Other requests it leaves to the BIOS: here a drive that is not there.
  install();
  DiskRegisters other;
  other.ah = 0x08;
  other.dl = 0x81;
  // Asks the driver directly first, to see that it declines, and then sends the same request down
  // the whole int13 path.
  EXPECT_FALSE(kestor_answer(other));
  int13(other);
  EXPECT_EQ(other.ah, bios_status_bad_command);
}

}  // namespace
