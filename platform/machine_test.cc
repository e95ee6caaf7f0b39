/*
 * Tests the command line in two ways. boot calls boot_machine inside the test process, after which
 * the tests question the resulting machine through drive_geometry, int13 and the trace;
 * run_drellic runs the whole program and gives its exit status and output. The fixture makes the
 * disk images and a driver memory for each test anew, and takes the machine down afterwards,
 * because a successful boot leaves drives, driver, faults and trace in place for the process.
 */
#include "platform/machine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "host/disk_lock.h"
#include "platform/bios.h"
#include "platform/kestor.h"
#include "test_support.h"

namespace {

// Images every case can name: floppies of 1.44 MB and 720 KB, one of an
// odd size, hard disks without a table, a driver memory others can read.
class Machine : public ::testing::Test {
 protected:
  void SetUp() override {
    make_floppy(a, 1440);
    make_floppy(b, 720);
    // 1024000 bytes, or 2000 sectors, is not a standard floppy size, so this image needs an
    // explicit geometry to be accepted.
    write_file(odd, Bytes(1000 * 1024));
    // Each image has 20643840 bytes, exactly 40 cylinders of 16 heads and 63 sectors, so the
    // default geometry comes out even. truncate makes them without writing that much data.
    ASSERT_EQ(run_shell("truncate -s $((16 * 63 * 40 * 512)) '" + hd + "' '" + hd2 + "'"), 0);
    // The size is right, so the mode 0644 set next is the only thing to object to.
    write_file(open_memory, Bytes(kestor_block_size));
    chmod(open_memory.c_str(), 0644);
  }

  void TearDown() override {
    detach_all_drives();
    uninstall_kestor();
    clear_faults();
    stop_trace();
  }

  // Substitutes {A}, {B}, {ODD}, {HD}, {HD2}, {MEM}, {OPEN} and {DIR}.
  std::string expand(std::string text) const {
    for (auto [name, value] :
         {std::pair<std::string, std::string>{"{A}", a}, {"{B}", b}, {"{ODD}", odd}, {"{HD}", hd},
          {"{HD2}", hd2}, {"{MEM}", memory}, {"{OPEN}", open_memory}, {"{DIR}", dir.path()}}) {
      // The search goes on behind the inserted value, so a path that happened to contain the
      // placeholder would not be expanded again without end.
      for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
        text.replace(at, name.size(), value);
    }
    return text;
  }
  std::vector<std::string> expand(const std::vector<std::string>& args) const {
    std::vector<std::string> out;
    for (const std::string& arg : args) out.push_back(expand(arg));
    return out;
  }

  // Runs boot_machine in this process and returns its result, -1 when the machine is set up.
  int boot(const std::vector<std::string>& args) {
    std::vector<std::string> line = {"drellic", "-nodefaults"};  // never the host's drives
    for (const std::string& arg : expand(args)) line.push_back(arg);
    std::vector<char*> argv;
    // These pointers lead into the strings of `line`, so it must be complete before they are
    // taken: adding to it later could move the strings.
    for (std::string& arg : line) argv.push_back(arg.data());
    // Ends the array as main's argv ends; the count passed on comes from `line` and leaves this
    // entry out.
    argv.push_back(nullptr);
    return boot_machine(static_cast<int>(line.size()), argv.data());
  }

  // Comes first because the path members below are initialised from it, in the order of
  // declaration.
  TempDir dir;
  std::string a = dir.file("a.img"), b = dir.file("b.img"), odd = dir.file("odd.img");
  std::string hd = dir.file("hd.img"), hd2 = dir.file("hd2.img");
  std::string memory = dir.file("kestor.mem"), open_memory = dir.file("open.mem");
};

// One refused command line. Both `args` and `message` go through expand, so either may contain
// placeholders.
struct BadLine {
  const char* name;
  std::vector<std::string> args;
  const char* message;  // part of the one line on standard error
};

// Adds the parameter to the fixture, so each case runs as a test of its own with new images and no
// driver memory yet.
class MachineBadLines : public Machine, public ::testing::WithParamInterface<BadLine> {};

TEST_P(MachineBadLines, OneLineAndStatus2) {
  const BadLine& c = GetParam();
  ProcessResult r = run_drellic(expand(c.args), "");
  EXPECT_EQ(r.status, 2) << c.name << ": " << r.err;
  EXPECT_EQ(r.out, "") << c.name;
  EXPECT_EQ(r.err.rfind("drellic: ", 0), 0u) << c.name << ": " << r.err;
  // The first line break has to be the last character. An empty text would pass, as both sides are
  // then npos, so it is the prefix check above that demands a message.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.name << ": not one line: " << r.err;
  EXPECT_NE(r.err.find(expand(c.message)), std::string::npos) << c.name << ": " << r.err;
  // Nothing was set up for a refused machine.
  EXPECT_NE(access(memory.c_str(), F_OK), 0) << c.name << ": the driver memory was created";
}

// Cases that name {MEM} next to a missing image, an odd floppy or a trace that cannot be opened
// check the order of the set-up: the driver comes last, so its file must not exist afterwards. The
// names become parts of test names, where only letters, digits and underscores are allowed.
INSTANTIATE_TEST_SUITE_P(
    Cases, MachineBadLines,
    ::testing::Values(
        BadLine{"argument", {"{A}"}, "unexpected argument"},
        BadLine{"unknown_option", {"-fdc", "{A}"}, "unknown option '-fdc'"},
        BadLine{"missing_value", {"-fda"}, "needs a value"},
        BadLine{"missing_file", {"-fda", "{DIR}/none.img", "--kestor", "{MEM}"}, "cannot open {DIR}/none.img"},
        BadLine{"folder", {"-hda", "{DIR}"}, "cannot open {DIR}: Is a directory"},
        BadLine{"drive_twice", {"-fda", "{A}", "-fda", "{B}"}, "floppy drive A is given twice"},
        BadLine{"drive_twice_long_form", {"-hda", "{HD}", "-drive", "file={HD2},index=0"}, "hard disk 0 is given twice"},
        BadLine{"same_file_twice", {"-fda", "{A}", "-fdb", "{A}"}, "attached to two drives"},
        BadLine{"odd_floppy", {"-fda", "{ODD}", "--kestor", "{MEM}"}, "not the size of a standard floppy"},
        BadLine{"bad_interface", {"-drive", "if=scsi,file={A}"}, "interface 'scsi'"},
        BadLine{"bad_index", {"-drive", "if=floppy,index=2,file={A}"}, "index '2'"},
        BadLine{"no_file", {"-drive", "if=floppy,index=0"}, "no file= given"},
        BadLine{"empty_file", {"-fda", ""}, "no file given for floppy drive A"},
        BadLine{"bad_readonly", {"-drive", "if=floppy,file={A},readonly=yes"}, "readonly takes on or off"},
        BadLine{"partial_geometry", {"-drive", "file={HD},cyls=10"}, "must be given together"},
        BadLine{"bad_geometry", {"-drive", "file={HD},cyls=10,heads=16,secs=64"}, "1 to 63 sectors"},
        BadLine{"unknown_parameter", {"-drive", "file={HD},cache=none"}, "unknown parameter 'cache'"},
        BadLine{"not_key_value", {"-drive", "file={HD},snapshot"}, "not of the form key=value"},
        BadLine{"other_format", {"-drive", "file={HD},format=qcow2"}, "only format=raw"},
        BadLine{"chs_without_disk", {"-hdbchs", "10,16,63", "-hda", "{HD}"}, "-hdbchs is given without hard disk 1"},
        BadLine{"chs_short", {"-hda", "{HD}", "-hdachs", "10,16"}, "not a geometry C,H,S"},
        BadLine{"chs_too_many_heads", {"-hda", "{HD}", "-hdachs", "10,257,63"}, "1 to 256 heads"},
        BadLine{"chs_twice", {"-drive", "file={HD},cyls=4,heads=4,secs=4", "-hdachs", "1,1,1"}, "given twice"},
        BadLine{"interface_value", {"--kestor", "{MEM}", "--kestor-interface", "new"}, "takes old or current"},
        BadLine{"interface_without_driver", {"--kestor-interface", "old", "-fda", "{A}"}, "without --kestor"},
        BadLine{"open_memory", {"-fda", "{A}", "--kestor", "{OPEN}"}, "chmod 600 {OPEN}"},
        BadLine{"bad_fault", {"-fda", "{A}", "--fault", "read,cyl=x"}, "is not a fault rule"},
        BadLine{"trace_folder_missing", {"-fda", "{A}", "--trace", "{DIR}/no/trace", "--kestor", "{MEM}"}, "cannot open {DIR}/no/trace"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Machine, HelpAndVersion) {
  ProcessResult help = run_drellic({"--help"}, "");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("Usage: drellic [machine options]\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("-drive if=floppy|ide"), std::string::npos);
  EXPECT_NE(help.out.find("Exit status: 0 "), std::string::npos);
  EXPECT_NE(help.out.find("From a pipe or a file each byte is one key"), std::string::npos);
  std::istringstream lines(help.out);
  // The limit applies to the text without its line break, which getline removes.
  for (std::string line; std::getline(lines, line);)
    EXPECT_LE(line.size(), 80u) << "wider than a terminal: " << line;
  // The image does not exist, yet the status is 0: parsing opens no file, and --version ends the
  // run before a drive is attached.
  ProcessResult version = run_drellic({"-fda", "/nonexistent", "--version"}, "");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "drellic " DRELLIC_VERSION " (emulated PC)\n");
}

TEST_F(Machine, DrivesAndTheirGeometries) {
  // Mixes one dash and two on purpose, as both must be taken for the same option.
  ASSERT_EQ(boot({"-fda", "{A}", "--fdb", "{B}", "-hda", "{HD}", "-hdb", "{HD2}", "-hdbchs", "20,4,17"}), -1);
  struct Case {
    uint8_t drive;
    DriveGeometry geometry;
  };
  // The floppies follow from their size: 80 * 2 * 18 sectors of 512 bytes are 1440 KiB, and 9
  // sectors per track make 720. The first hard disk has no table and gets 40 cylinders from its
  // size; the second keeps the geometry typed for it, though that covers only 1360 of its 40320
  // sectors.
  for (Case c : {Case{0x00, {80, 2, 18}}, Case{0x01, {80, 2, 9}}, Case{0x80, {40, 16, 63}},
                 Case{0x81, {20, 4, 17}}}) {
    DriveGeometry g = drive_geometry(c.drive);
    EXPECT_EQ(g.cylinders, c.geometry.cylinders) << "drive " << int{c.drive};
    EXPECT_EQ(g.heads, c.geometry.heads) << "drive " << int{c.drive};
    EXPECT_EQ(g.sectors_per_track, c.geometry.sectors_per_track) << "drive " << int{c.drive};
  }
  EXPECT_FALSE(kestor_installed());
}

TEST_F(Machine, LongDriveForm) {
  // ",," is a comma in the file name; the second ide drive takes index 1.
  std::string comma = dir.file("x,y.img");
  make_floppy(comma, 1440);
  // The floppy without an index comes second but still takes A, because only B is filled by then.
  // Its geometry of 50 * 2 * 20 gives the 2000 sectors of the odd image.
  ASSERT_EQ(boot({"-drive", "if=floppy,index=1,file=" + dir.file("x,,y.img") + ",readonly=on",
                  "-drive", "if=floppy,file={ODD},cyls=50,heads=2,secs=20,format=raw", "-drive",
                  "file={HD}", "-drive", "media=disk,file={HD2},if=ide"}),
            -1);
  EXPECT_EQ(drive_geometry(0x00).sectors_per_track, 20);
  EXPECT_EQ(drive_geometry(0x01).sectors_per_track, 18);
  EXPECT_EQ(drive_geometry(0x80).heads, 16);
  EXPECT_EQ(drive_geometry(0x81).heads, 16);

  Bytes sector(512);
  DiskRegisters regs;
  // Function 03h writes, here one sector at the start of drive B. The refusal shows that
  // readonly=on reached the drive picked by index=1.
  regs.ah = 0x03;
  regs.al = 1;
  regs.cl = 1;
  regs.dl = 0x01;
  regs.es_bx = sector;
  int13(regs);
  EXPECT_EQ(regs.ah, bios_status_write_protected) << "readonly=on";
}

TEST_F(Machine, DriverFaultsAndTrace) {
  ASSERT_EQ(boot({"-fda", "{A}", "--kestor", "{MEM}", "--kestor-interface", "old", "--fault",
                  "read,drive=0,status=0x20,times=1", "--trace", "{DIR}/trace.txt"}),
            -1);
  EXPECT_TRUE(kestor_installed());
  Bytes sector(512);
  DiskRegisters regs;
  regs.ah = 0x02;
  regs.al = 1;
  regs.cl = 1;
  regs.es_bx = sector;
  // Copied before the first call, because int13 leaves its results in the registers it is given.
  DiskRegisters again = regs;
  int13(regs);
  EXPECT_EQ(regs.ah, 0x20);
  // The rule had times=1 and is used up by the first read, so the same request now succeeds.
  int13(again);
  EXPECT_EQ(again.ah, 0x00);
  DiskRegisters check;
  check.ah = 0x08;
  check.dl = 0xF0;
  int13(check);
  EXPECT_EQ(check.ax(), kestor_answer_old);
  stop_trace();
  Bytes trace = read_file(dir.file("trace.txt"));
  // One line per request, in order. The status column shows AH in hexadecimal, so the last line
  // has 4B, the high byte of the older answer 4B12h, although the install check did not fail.
  EXPECT_EQ(std::string(trace.begin(), trace.end()),
            "route=int13-kestor function=02 drive=00 head=0 cyl=0 sector=1 count=1 ch=00 cl=01 status=20\n"
            "route=int13-kestor function=02 drive=00 head=0 cyl=0 sector=1 count=1 ch=00 cl=01 status=00\n"
            "route=int13-kestor function=08 drive=F0 head=0 cyl=0 sector=0 count=0 ch=00 cl=00 status=4B\n");
}

TEST_F(Machine, ImageOrMemoryHeldByAnotherRunIsRefused) {
  {
    // The lock is confined to this block, because the run further down uses the same image and has
    // to get past it to reach the driver memory.
    DiskLock held;
    std::string message;
    ASSERT_EQ(lock_disk(a, a, DiskUse::read, held, message), DiskLockResult::locked);
    ProcessResult image = run_drellic({"-fda", a}, "z");
    // Status 1, not 2: the command line is right and only the disk is busy.
    EXPECT_EQ(image.status, 1);
    EXPECT_EQ(image.err, "drellic: " + a + " is in use by another program; nothing was written.\n");
  }

  // This process now holds the driver memory. It has image B attached while the run below names
  // image A, so the two can only clash over the memory.
  ASSERT_EQ(boot({"--kestor", "{MEM}", "-fdb", "{B}"}), -1);
  ProcessResult driver = run_drellic({"-fda", a, "--kestor", memory}, "z");
  EXPECT_EQ(driver.status, 2);
  EXPECT_EQ(driver.err, "drellic: the KESTOR memory " + memory + " is in use by another run\n");
}

// The routes a whole run takes, as its trace shows them.
TEST_F(Machine, RunsTakeTheirRoutes) {
  std::string trace = dir.file("trace.txt");
  auto routes = [&](const std::vector<std::string>& extra) {
    // The trace file is appended to, so the lines of an earlier call would otherwise show up in
    // this one.
    unlink(trace.c_str());
    std::vector<std::string> args = {"-fda", a, "--trace", trace};
    args.insert(args.end(), extra.begin(), extra.end());
    ProcessResult r = run_drellic(args, "a n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Bytes text = read_file(trace);
    return std::string(text.begin(), text.end());
  };
  // These texts stop short of the status where it differs between runs, and each expectation below
  // adds its own.
  const std::string boot_read = " function=02 drive=00 head=0 cyl=0 sector=1 count=1 ch=00 cl=01 status=";
  const std::string params = " function=08 drive=00 head=0 cyl=0 sector=0 count=0 ch=00 cl=00 status=00\n";
  const std::string install_check =
      " function=08 drive=F0 head=0 cyl=0 sector=0 count=0 ch=00 cl=00 status=";

  // With no driver the install check falls through to the BIOS, which answers status 01. The
  // program then reads the boot sector and asks for the drive parameters by the same route, int13.
  EXPECT_EQ(routes({}), "route=int13" + install_check + "01\n" + "route=int13" + boot_read + "00\n" +
                            "route=int13" + params);
  // With the driver, only its install check goes through it; the boot
  // sector read fails once and is tried again.
  EXPECT_EQ(routes({"--kestor", memory, "--fault", "read,cyl=0,sector=1,status=10,times=1"}),
            "route=int13-kestor" + install_check + "4B\n" + "route=direct" + boot_read + "10\n" +
                "route=direct" + boot_read + "00\n" + "route=direct" + params);
}

}  // namespace
