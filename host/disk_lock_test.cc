// The disk lock against itself and against the real QEMU tools: a writer
// excludes every other writer and every consistent reader, readers run
// together, and a loop device and its backing file are one disk.
#include "host/disk_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

const char* use_name(DiskUse use) { return use == DiskUse::read ? "reader" : "writer"; }

class DiskLocks : public ::testing::Test {
 protected:
  TempDir dir;
  std::string image = dir.file("disk.img");
  std::string message;
  void SetUp() override { write_file(image, Bytes(1440 * 1024)); }

  DiskLockResult lock(const std::string& path, DiskUse use, DiskLock& held) {
    return lock_disk(path, path, use, held, message);
  }
  // qemu-io's answer to a write of the first sector, or to a read with -r.
  ProcessResult qemu_io(bool write, const std::string& path) {
    std::vector<std::string> argv = {"qemu-io"};
    if (!write) argv.push_back("-r");
    argv.insert(argv.end(), {"-c", write ? "write 0 512" : "read 0 512", "-f", "raw", path});
    return run_process(argv);
  }
};

struct Meeting {
  DiskUse first, second;
  bool allowed;
};

TEST_F(DiskLocks, TwoUsesMeetAsQemusPermissionsSay) {
  for (const Meeting& m : {Meeting{DiskUse::read, DiskUse::read, true},
                           Meeting{DiskUse::read, DiskUse::write, false},
                           Meeting{DiskUse::write, DiskUse::read, false},
                           Meeting{DiskUse::write, DiskUse::write, false}}) {
    SCOPED_TRACE(std::string(use_name(m.first)) + " then " + use_name(m.second));
    DiskLock a, b;
    ASSERT_EQ(lock(image, m.first, a), DiskLockResult::locked) << message;
    EXPECT_EQ(lock(image, m.second, b),
              m.allowed ? DiskLockResult::locked : DiskLockResult::in_use);
    if (!m.allowed) {
      EXPECT_EQ(message, image + " is in use by another program; nothing was written.");
      EXPECT_TRUE(b.byte_files.empty() && b.exclusive.empty());
    }
  }
  // Released with its record: the next writer is alone.
  DiskLock again;
  EXPECT_EQ(lock(image, DiskUse::write, again), DiskLockResult::locked) << message;
}

TEST_F(DiskLocks, QemuIsRefusedBesideThemAsTheyAreBesideIt) {
  struct Row {
    DiskUse ours;
    bool qemu_write, qemu_allowed;
  };
  for (const Row& row : {Row{DiskUse::write, true, false}, Row{DiskUse::write, false, false},
                         Row{DiskUse::read, true, false}, Row{DiskUse::read, false, true}}) {
    SCOPED_TRACE(std::string(use_name(row.ours)) + " beside qemu-io " +
                 (row.qemu_write ? "write" : "-r read"));
    DiskLock held;
    ASSERT_EQ(lock(image, row.ours, held), DiskLockResult::locked) << message;
    ProcessResult q = qemu_io(row.qemu_write, image);
    EXPECT_EQ(q.status == 0, row.qemu_allowed) << q.out << q.err;
    if (!row.qemu_allowed) {
      EXPECT_NE(q.err.find("Failed to get"), std::string::npos) << q.err;
    }
  }
  EXPECT_EQ(qemu_io(true, image).status, 0) << "the locks outlived their records";

  // qemu-io holding the image, writable or -r, while it waits for commands.
  for (bool qemu_write : {true, false}) {
    SCOPED_TRACE(qemu_write ? "qemu-io read-write" : "qemu-io -r");
    std::vector<std::string> argv = {"qemu-io", "-f", "raw", image};
    if (!qemu_write) argv.insert(argv.begin() + 1, "-r");
    Spawned qemu = spawn_process(argv, "", {}, true);
    ASSERT_TRUE(wait_for_lock_byte(image, disk_held_byte, qemu.pid));
    DiskLock reader, writer;
    EXPECT_EQ(lock(image, DiskUse::write, writer), DiskLockResult::in_use);
    EXPECT_EQ(lock(image, DiskUse::read, reader),
              qemu_write ? DiskLockResult::in_use : DiskLockResult::locked);
    end_process(qemu);
  }
}

TEST_F(DiskLocks, AReaderBecomesAWriterOnlyAlone) {
  DiskLock held, other;
  ASSERT_EQ(lock(image, DiskUse::read, held), DiskLockResult::locked);
  ASSERT_EQ(lock(image, DiskUse::read, other), DiskLockResult::locked);
  EXPECT_EQ(change_disk_lock(held, DiskUse::write, message), DiskLockResult::in_use);
  EXPECT_EQ(held.use, DiskUse::read);
  // Still a reader: writers are refused, readers not.
  EXPECT_FALSE(qemu_io(true, image).status == 0);
  EXPECT_EQ(qemu_io(false, image).status, 0);
  unlock_disk(other);
  EXPECT_EQ(change_disk_lock(held, DiskUse::write, message), DiskLockResult::locked) << message;
  EXPECT_NE(qemu_io(false, image).status, 0);
}

// A loop device and its backing file: whichever is locked first, the other
// is refused, and an exclusive user of the loop device is seen through the
// file.
TEST_F(DiskLocks, ALoopDeviceAndItsBackingFileAreOneDisk) {
  LoopDevice loop(image);
  if (loop.path().empty()) GTEST_SKIP() << "no loop device on this machine (needs root)";
  struct Row {
    bool loop_first;
    DiskUse first, second;
    bool allowed;
  };
  for (const Row& row : {Row{true, DiskUse::write, DiskUse::write, false},
                         Row{true, DiskUse::write, DiskUse::read, false},
                         Row{true, DiskUse::read, DiskUse::read, true},
                         Row{false, DiskUse::write, DiskUse::write, false},
                         Row{false, DiskUse::read, DiskUse::write, false},
                         Row{false, DiskUse::read, DiskUse::read, true}}) {
    SCOPED_TRACE(std::string(use_name(row.first)) +
                 (row.loop_first ? " on the loop device, " : " on the file, ") +
                 use_name(row.second) + " on the other");
    DiskLock a, b;
    const std::string& first = row.loop_first ? loop.path() : image;
    const std::string& second = row.loop_first ? image : loop.path();
    ASSERT_EQ(lock(first, row.first, a), DiskLockResult::locked) << message;
    EXPECT_EQ(lock(second, row.second, b),
              row.allowed ? DiskLockResult::locked : DiskLockResult::in_use)
        << message;
  }
  {
    // qemu-io on the file is seen by a writer of the loop device.
    Spawned qemu = spawn_process({"qemu-io", "-f", "raw", image}, "", {}, true);
    ASSERT_TRUE(wait_for_lock_byte(image, disk_held_byte, qemu.pid));
    DiskLock writer;
    EXPECT_EQ(lock(loop.path(), DiskUse::write, writer), DiskLockResult::in_use);
    EXPECT_EQ(message, loop.path() +
                           " is in use by another program (through its backing file); nothing was "
                           "written.");
    end_process(qemu);
  }
  // An exclusive user of the loop device (a mount, cryptsetup) is seen by a
  // writer of the file.
  int exclusive = open(loop.path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  ASSERT_GE(exclusive, 0);
  DiskLock writer;
  EXPECT_EQ(lock(image, DiskUse::write, writer), DiskLockResult::in_use);
  EXPECT_EQ(message, image + " is in use by another program (through " + loop.path() +
                         "); nothing was written.");
  DiskLock device_writer;
  EXPECT_EQ(lock(loop.path(), DiskUse::write, device_writer), DiskLockResult::in_use);
  close(exclusive);
  EXPECT_EQ(lock(image, DiskUse::write, writer), DiskLockResult::locked) << message;
  EXPECT_EQ(writer.exclusive.size(), 1u);
}

TEST_F(DiskLocks, AFileReplacedUnderItsNameIsNotLocked) {
  struct stat before {};
  ASSERT_EQ(stat(image.c_str(), &before), 0);
  ASSERT_EQ(rename(image.c_str(), dir.file("old.img").c_str()), 0);
  write_file(image, Bytes(512));
  DiskLock held;
  EXPECT_EQ(lock_disk(image, image, DiskUse::write, held, message, &before),
            DiskLockResult::failed);
  EXPECT_NE(message.find("cannot lock " + image), std::string::npos) << message;
}

}  // namespace
