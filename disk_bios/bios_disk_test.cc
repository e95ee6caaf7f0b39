/*
 * Sends requests through bios_disk and get_drive_parameters to image files attached as drives, and
 * checks the status, the data and the recorded requests. The fixture attaches one 1440 KB image as
 * drive 0 before each test. Trace, faults, route, drives and driver are set by free functions and
 * outlive the fixture, so a test turns them on and teardown undoes them. Tests that look at routes
 * or registers start the trace first and get the records by stopping it.
 */
#include "disk_bios/bios_disk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/bios.h"
#include "platform/kestor.h"
#include "test_support.h"

namespace {

std::string hex2(unsigned value) {
  // Two digits at least, more when the value needs them: 0x100 gives "100", so a status wider than
  // a byte cannot pass for its low byte.
  char text[8];
  std::snprintf(text, sizeof text, "%02X", value);
  return text;
}

class BiosDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    image = dir.file("a.img");
    make_floppy(image, 1440);
    std::string error;
    ASSERT_TRUE(attach_drive(0x00, image, false, {}, error)) << error;
  }
  void TearDown() override {
    reset_bios_route();
    stop_trace();
    clear_faults();
    detach_all_drives();
    uninstall_kestor();
  }

  void install_driver() {
    std::string error;
    ASSERT_TRUE(install_kestor(dir.file("kestor.mem"), KestorInterface::current, error)) << error;
  }

  TempDir dir;
  std::string image;
};

TEST_F(BiosDisk, RequestIsPackedInTheRegisterForm) {
  struct Case {
    uint16_t drive, head, cylinder, sector, count;
    // The registers as they must be packed: ch takes the low eight cylinder bits, cl the sector in
    // its low six bits and cylinder bits 8 and 9 on top. Cylinder 513 is 0x201, so with sector 5
    // ch is 0x01 and cl is 0x80 | 0x05 = 0x85.
    uint8_t ch, cl;
  };
  Bytes buffer(63 * 512);
  start_trace();
  const Case cases[] = {{0x00, 0, 0, 1, 1, 0x00, 0x01},     {0x80, 3, 256, 1, 1, 0x00, 0x41},
                        {0x81, 255, 1023, 63, 1, 0xFF, 0xFF}, {0x00, 1, 513, 5, 2, 0x01, 0x85},
                        {0x01, 0, 79, 18, 1, 0x4F, 0x12}};
  // Statuses are ignored: drives 0x80, 0x81 and 0x01 have no image here. The trace must hold a
  // record for each call all the same, which lets the loop below pair records and cases by index.
  for (const Case& c : cases) bios_disk(bios_read, c.drive, c.head, c.cylinder, c.sector, c.count, buffer);
  std::vector<RequestRecord> records = stop_trace();
  ASSERT_EQ(records.size(), std::size(cases));
  for (size_t i = 0; i < records.size(); ++i) {
    const Case& c = cases[i];
    const RequestRecord& r = records[i];
    std::string name = "cylinder " + std::to_string(c.cylinder) + " sector " + std::to_string(c.sector);
    EXPECT_EQ(r.route, Route::interrupt_bios) << name;
    EXPECT_EQ(hex2(r.function), "02") << name;
    EXPECT_EQ(hex2(r.ch), hex2(c.ch)) << name;
    EXPECT_EQ(hex2(r.cl), hex2(c.cl)) << name;
    EXPECT_EQ(r.head, c.head) << name;
    EXPECT_EQ(r.drive, c.drive) << name;
    EXPECT_EQ(r.count, c.count) << name;
  }
}

TEST_F(BiosDisk, ValuesTheRequestCannotCarryAreRefused) {
  struct Case {
    const char* name;
    uint16_t command, drive, head, cylinder, sector, count;
  };
  Bytes buffer(512 * 255);
  start_trace();
  // Apart from the last, each case puts one value just outside what its field holds: eight bits
  // for head, count and drive, ten for the cylinder, and 1 to 63 for the sector.
  for (Case c : {Case{"head 256", bios_read, 0, 256, 0, 1, 1}, Case{"cylinder 1024", bios_read, 0, 0, 1024, 1, 1},
                 Case{"sector 0", bios_write, 0, 0, 0, 0, 1}, Case{"sector 64", bios_read, 0, 0, 0, 64, 1},
                 Case{"count 256", bios_read, 0, 0, 0, 1, 256}, Case{"drive 256", bios_read, 256, 0, 0, 1, 1},
                 Case{"function 08", 0x08, 0, 0, 0, 1, 1}}) {
    EXPECT_EQ(hex2(bios_disk(c.command, c.drive, c.head, c.cylinder, c.sector, c.count, buffer)), "01")
        << c.name;
  }
  EXPECT_TRUE(stop_trace().empty()) << "a refused request reached the service";
}

TEST_F(BiosDisk, GivesBackTheStatusByte) {
  Bytes buffer(18 * 512);
  FaultRule fault;
  fault.cylinder = 7;
  fault.status = 0x80;
  add_fault(fault);
  EXPECT_EQ(bios_disk(bios_read, 0, 0, 7, 1, 18, buffer), 0x0080);
  EXPECT_EQ(bios_disk(bios_read, 0, 0, 80, 1, 1, buffer), 0x0004);
  EXPECT_EQ(bios_disk(bios_read, 1, 0, 0, 1, 1, buffer), 0x0080);
  // A real read: the bytes of the file.
  EXPECT_EQ(bios_disk(bios_read, 0, 1, 2, 1, 18, buffer), 0);
  Bytes file = read_file(image);
  // (cylinder 2 * 2 heads + head 1) * 18 sectors puts the track at sector 90, byte 46080.
  size_t offset = (2 * 2 + 1) * 18 * 512;
  EXPECT_EQ(buffer, Bytes(file.begin() + static_cast<long>(offset),
                          file.begin() + static_cast<long>(offset + buffer.size())));
}

TEST_F(BiosDisk, AfterTheBypassNothingReachesTheDriver) {
  install_driver();
  Bytes buffer(512);
  start_trace();
  // This request still goes through the driver, which the first record must show; the three after
  // set_bypass_vector must go direct, the parameter query included.
  EXPECT_EQ(bios_disk(bios_read, 0, 0, 0, 1, 1, buffer), 0);
  const uint8_t bios_entry[4] = {0x59, 0xEC, 0x00, 0xF0};
  set_bypass_vector(bios_entry);
  EXPECT_EQ(bios_disk(bios_read, 0, 0, 0, 1, 1, buffer), 0);
  EXPECT_EQ(bios_disk(bios_write, 0, 0, 0, 1, 1, buffer), 0);
  DriveParameters parameters;
  EXPECT_EQ(get_drive_parameters(0, parameters), 0);
  std::vector<RequestRecord> records = stop_trace();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].route, Route::interrupt_kestor);
  for (size_t i = 1; i < records.size(); ++i) EXPECT_EQ(records[i].route, Route::direct) << "request " << i;
}

TEST_F(BiosDisk, BypassToAnAddressWithoutTheServiceFails) {
  const uint8_t elsewhere[4] = {0x00, 0x00, 0x00, 0xC8};
  set_bypass_vector(elsewhere);
  Bytes buffer(512);
  EXPECT_EQ(bios_disk(bios_read, 0, 0, 0, 1, 1, buffer), 0x01);
}

TEST_F(BiosDisk, DriveParameters) {
  std::string hd = dir.file("hd.img");
  // truncate makes a sparse file of 774144000 bytes without writing that much.
  ASSERT_EQ(run_shell("truncate -s $((16 * 63 * 1500 * 512)) '" + hd + "'"), 0);
  std::string error;
  ASSERT_TRUE(attach_drive(0x80, hd, false, {}, error)) << error;
  // Drive 0x100 must be refused, not cut to drive 0x00, which is attached and would answer.
  struct Case {
    uint16_t drive, status, cylinders, heads, sectors;
  };
  // Of a disk of 1500 cylinders the BIOS addresses 1024.
  for (Case c : {Case{0x00, 0, 80, 2, 18}, Case{0x80, 0, 1024, 16, 63}, Case{0x01, 0x01, 0, 0, 0},
                 Case{0x81, 0x01, 0, 0, 0}, Case{0x100, 0x01, 0, 0, 0}}) {
    DriveParameters p;
    EXPECT_EQ(hex2(get_drive_parameters(c.drive, p)), hex2(c.status)) << "drive " << hex2(c.drive);
    if (c.status != 0) continue;
    EXPECT_EQ(p.cylinders, c.cylinders) << "drive " << hex2(c.drive);
    EXPECT_EQ(p.heads, c.heads) << "drive " << hex2(c.drive);
    EXPECT_EQ(p.sectors_per_track, c.sectors) << "drive " << hex2(c.drive);
  }
}

}  // namespace
