/*
 * Runs the install check against an attached floppy image and a driver whose memory is a file. The
 * fixture attaches the disk and the tests install the driver they need. The outcome is judged by
 * the status flags, the bytes of the file and the route recorded for a traced read.
 */
#include "resident/resident.h"

#include <gtest/gtest.h>

#include <string>

#include "disk_bios/bios_disk.h"
#include "platform/bios.h"
#include "platform/kestor.h"
#include "test_support.h"

namespace {

class CheckResident : public ::testing::Test {
 protected:
  void SetUp() override {
    image = dir.file("a.img");
    memory = dir.file("kestor.mem");
    make_floppy(image, 1440);
    std::string error;
    ASSERT_TRUE(attach_drive(0x00, image, false, {}, error)) << error;
  }
  // A successful check leaves the bypass route set beyond the test, so it is reset here along with
  // the trace, the drives and the driver.
  void TearDown() override {
    reset_bios_route();
    stop_trace();
    detach_all_drives();
    uninstall_kestor();
  }

  void install(KestorInterface kind = KestorInterface::current) {
    std::string error;
    ASSERT_TRUE(install_kestor(memory, kind, error)) << error;
  }

  // The route a boot-sector read takes now.
  Route route_of_a_read() {
    Bytes buffer(512);
    start_trace();
    EXPECT_EQ(bios_disk(bios_read, 0, 0, 0, 1, 1, buffer), 0);
    std::vector<RequestRecord> records = stop_trace();
    EXPECT_EQ(records.size(), 1u);
    // The expectation above does not end the test, so an empty trace must not be indexed.
    return records.empty() ? Route::interrupt_bios : records[0].route;
  }

  TempDir dir;
  std::string image, memory;
};

TEST_F(CheckResident, NoDriverIsMissing) {
  ResidentStatus status;
  EXPECT_EQ(check_resident(status), nullptr);
  EXPECT_TRUE(status.missing);
  EXPECT_FALSE(status.wrong_version);
  EXPECT_EQ(route_of_a_read(), Route::interrupt_bios);
}

TEST_F(CheckResident, OlderInterfaceIsAWrongVersion) {
  install(KestorInterface::old);
  Bytes before = read_file(memory);
  ResidentStatus status;
  EXPECT_EQ(check_resident(status), nullptr);
  EXPECT_TRUE(status.wrong_version);
  EXPECT_FALSE(status.missing);
  EXPECT_EQ(read_file(memory), before);
  // The check returned before it set the bypass, so the read still goes through the driver.
  EXPECT_EQ(route_of_a_read(), Route::interrupt_kestor);
}

TEST_F(CheckResident, OtherTagIsAWrongVersion) {
  // The first three tags differ from 130D in one character each, so a comparison that ignored case
  // or stopped after two bytes would fail here.
  for (const char* tag : {"130C", "130d", "131D", "\0\0\0\0"}) {
    install();
    std::span<uint8_t> block = far_memory(kestor_block_segment, kestor_block_offset, 4);
    ASSERT_EQ(block.size(), 4u);
    // The length is fixed at 4 because the last tag is all NUL bytes and would count as empty if
    // measured as a string.
    std::copy(tag, tag + 4, block.begin());
    Bytes before = read_file(memory);
    ResidentStatus status;
    EXPECT_EQ(check_resident(status), nullptr) << hex(block);
    EXPECT_TRUE(status.wrong_version) << hex(block);
    EXPECT_EQ(read_file(memory), before) << "the block was written: " << hex(block);
    EXPECT_EQ(route_of_a_read(), Route::interrupt_kestor);
    // The next turn installs again, so both the driver and its altered memory file have to go
    // first.
    uninstall_kestor();
    ASSERT_EQ(std::remove(memory.c_str()), 0);
  }
}

TEST_F(CheckResident, RightDriverIsTakenAndBypassed) {
  install();
  ResidentStatus status;
  ResidentBlock* block = check_resident(status);
  ASSERT_NE(block, nullptr);
  EXPECT_FALSE(status.missing);
  EXPECT_FALSE(status.wrong_version);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(block),
            far_memory(kestor_block_segment, kestor_block_offset, 1).data());
  // The marker offsets 3 and 502, little-endian, are in the driver's memory.
  Bytes file = read_file(memory);
  // 502 is 0x01F6, so its bytes are F6 01 at offset 234, after the 3 at offset 232.
  EXPECT_EQ(hex(Bytes(file.begin() + 232, file.begin() + 236)), "03 00 f6 01");
  EXPECT_EQ(route_of_a_read(), Route::direct);

  // The block is the memory: a key set through it is in the file.
  block->floppy_check = {1, 2, 3, 4};
  file = read_file(memory);
  // The check value follows two fields of four bytes, hence offset 8.
  EXPECT_EQ(hex(Bytes(file.begin() + 8, file.begin() + 12)), "01 02 03 04");
}

TEST(ResidentKey, AbsentOnlyWhenAllFF) {
  EXPECT_TRUE(resident_key_absent({0xFF, 0xFF, 0xFF, 0xFF}));
  // A single bit cleared in the last byte, then in the first, shows that both ends are compared.
  EXPECT_FALSE(resident_key_absent({0xFF, 0xFF, 0xFF, 0xFE}));
  EXPECT_FALSE(resident_key_absent({0x7F, 0xFF, 0xFF, 0xFF}));
  EXPECT_FALSE(resident_key_absent({0, 0, 0, 0}));
}

}  // namespace
