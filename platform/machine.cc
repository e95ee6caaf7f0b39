/*
 * Turns the command line into a ready machine in two stages. parse_options fills a MachineOptions
 * and opens no file itself; boot_machine then attaches the drives, opens the trace, installs the
 * driver and hands over the fault, state, journal and crash settings. Failures come back as false
 * or Parsed::bad with the text in `error`, which refuse prints as one line, and a failed set-up
 * step first goes through tear_down. Drives live in four slots, and the slot number ties together
 * the options, the BIOS drive numbers and the names in messages.
 */
#include "platform/machine.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/number.h"
#include "host/state_files.h"
#include "platform/bios.h"
#include "platform/kestor.h"

namespace {

// Goes to standard output. The tests hold each line to 80 columns and look for some of its
// phrases, so a change of wording here can fail them.
constexpr const char* usage_text =
    "Usage: drellic [machine options]\n"
    "\n"
    "Encrypts, decrypts or re-keys a floppy or a hard-disk partition in place.\n"
    "The program itself takes no arguments; the options describe the emulated PC.\n"
    "\n"
    "  -fda FILE, -fdb FILE     floppy drives A and B (an image file or a device)\n"
    "  -hda FILE, -hdb FILE     hard disks 0 and 1 (BIOS drives 80h, 81h)\n"
    "  -hdachs C,H,S            geometry of hard disk 0 (also -hdbchs for disk 1)\n"
    "  -drive if=floppy|ide,index=N,file=FILE[,readonly=on][,cyls=C,heads=H,secs=S]\n"
    "                           the long form (\",,\" stands for a comma in FILE)\n"
    "  --kestor FILE            the resident driver KESTOR is installed; FILE holds\n"
    "                           its memory (created, mode 0600, when missing)\n"
    "  --kestor-interface old   the driver answers with its older interface\n"
    "  --fault RULE             make matching disk requests fail, e.g.\n"
    "                           read,drive=0,cyl=3,head=1,count=18,status=10,times=3\n"
    "  --trace FILE             append one line per disk request to FILE\n"
    "  --crash RULE             simulate a crash of the drives or journal (tests),\n"
    "                           e.g. kill,write=40  power,sync=3,keep=random,seed=7\n"
    "                           torn,write=9,sectors=5  error,write=12,errno=ENOSPC\n"
    "                           kill,journal-write=3  error,journal-sync=2,errno=EIO\n"
    "  --state DIR              where a pass keeps its journal (default\n"
    "                           $XDG_STATE_HOME/drellic, else ~/.local/state/drellic)\n"
    "  --journal FILE           the journal of the pass, wherever it is\n"
    "  -nodefaults              no host floppy drives when no drive option is given\n"
    "  --help, --version\n"
    "\n"
    "Without a drive option (and without -nodefaults), A and B are the host's\n"
    "floppy drives where present.\n"
    "A floppy's geometry follows from its size (160 KiB to 2.88 MiB); a hard disk's\n"
    "from its partition table, else 16 heads and 63 sectors per track.\n"
    "\n"
    "Keys: on a terminal, as typed; Ctrl-C where a key is awaited ends the run.\n"
    "From a pipe or a file each byte is one key (Enter is \\r; 0x03 is a key too),\n"
    "and the end of the input where a key is awaited ends the run with status 1.\n"
    "\n"
    "Environment: PGPPASS, a passphrase (offered for a new key, tried for an old\n"
    "one); QV10CMP, Y or X for version 1.0 key compatibility.\n"
    "\n"
    "Exit status: 0 after a completed run or a cancel, 1 after an error or an\n"
    "abort, 2 when the command line is wrong.\n";

constexpr const char* version_text = "drellic " DRELLIC_VERSION " (emulated PC)\n";

// What the command line says about one drive. `geometry` goes to attach_drive as it stands, even
// when none was given; `geometry_given` only lets the parser notice a second geometry for the same
// disk.
struct DriveOption {
  bool given = false;
  std::string file;
  bool read_only = false;
  bool geometry_given = false;
  DriveGeometry geometry;
};

// A, B, hard disk 0, hard disk 1.
constexpr std::array<uint8_t, 4> drive_numbers = {0x00, 0x01, 0x80, 0x81};
// Used in error messages and indexed by slot, so the order must match drive_numbers.
constexpr std::array<const char*, 4> drive_names = {"floppy drive A", "floppy drive B",
                                                    "hard disk 0", "hard disk 1"};

// The outcome of parsing. Repeated --fault rules add up in `faults`, while a repeated --trace,
// --state or --journal replaces the earlier value. An empty `trace_file` means no trace, as the
// parser refuses an empty name.
struct MachineOptions {
  std::array<DriveOption, 4> drives;
  std::string kestor_file;
  bool kestor_given = false;
  KestorInterface kestor_interface = KestorInterface::current;
  std::vector<FaultRule> faults;
  std::string trace_file;
  std::string state_directory;
  std::string journal_file;
  CrashRule crash;
  bool no_defaults = false;  // no host floppy drives without a drive option
};

// Takes at most nine characters, so the largest number, 999999999, fits an unsigned long even
// where that has 32 bits. On failure `value` is left as it was.
bool parse_decimal(const std::string& text, unsigned long max, unsigned long& value) {
  uint64_t number = 0;
  if (text.size() > 9 || !parse_number_text(text, max, number)) return false;
  value = static_cast<unsigned long>(number);
  return true;
}

// The ranges are checked on the wide values before the casts to 16 bits: 65536 cylinders would
// otherwise turn into 0. On failure `geometry` is not touched.
bool check_geometry(unsigned long cylinders, unsigned long heads, unsigned long sectors,
                    DriveGeometry& geometry, std::string& error) {
  if (cylinders < 1 || cylinders > 65535 || heads < 1 || heads > 256 || sectors < 1 ||
      sectors > 63) {
    error = "a geometry needs 1 to 65535 cylinders, 1 to 256 heads and 1 to 63 sectors";
    return false;
  }
  geometry = {static_cast<uint16_t>(cylinders), static_cast<uint16_t>(heads),
              static_cast<uint16_t>(sectors)};
  return true;
}

// "C,H,S" of -hdachs (QEMU's optional fourth field, the translation, is
// not taken).
bool parse_chs(const std::string& text, DriveGeometry& geometry, std::string& error) {
  std::array<unsigned long, 3> v{};
  size_t start = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    size_t comma = text.find(',', start);
    // A comma must follow the first two numbers and must not follow the third. So "10,16" fails at
    // the second number, where no comma is left, and "1,2,3,4" fails at the third, where one still
    // is.
    if ((i < 2) != (comma != std::string::npos) ||
        !parse_decimal(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start),
                       999999, v[i])) {
      error = "'" + text + "' is not a geometry C,H,S";
      return false;
    }
    // After the third number `comma` is npos and the sum wraps to 0, but the loop has ended by
    // then and `start` is not read again.
    start = comma + 1;
  }
  return check_geometry(v[0], v[1], v[2], geometry, error);
}

// QEMU's option list: key=value items split at single commas, ",," being a
// comma inside a value.
std::vector<std::string> split_items(const std::string& text) {
  // Starts with one empty item so that back() is valid from the first character. An empty text
  // therefore yields one empty item, which parse_drive refuses because it has no "=".
  std::vector<std::string> items(1);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != ',') {
      // "file=x,,y.img,index=1" becomes "file=x,y.img" and "index=1". Pairs are taken from the
      // left, so of three commas the first two make a literal comma and the third ends the item.
      items.back() += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == ',') {
      items.back() += ',';
      ++i;
    } else {
      items.emplace_back();
    }
  }
  return items;
}

// Stores a drive in its slot for both the short options and -drive, so that a slot filled by one
// form cannot be filled again by the other.
bool set_drive(MachineOptions& options, size_t slot, const DriveOption& drive, std::string& error) {
  if (options.drives[slot].given) {
    error = std::string(drive_names[slot]) + " is given twice";
    return false;
  }
  if (drive.file.empty()) {
    error = std::string("no file given for ") + drive_names[slot];
    return false;
  }
  options.drives[slot] = drive;
  // Set after the copy, because `drive` arrives with `given` still false and the assignment would
  // clear the mark again.
  options.drives[slot].given = true;
  return true;
}

// Reads all items before it picks a slot, since `if`, `index` and the geometry may come in any
// order. When a key is repeated, its last value counts.
bool parse_drive(const std::string& text, MachineOptions& options, std::string& error) {
  std::string interface_kind = "ide";
  // -1 stands for "not given", here and in `chs`, because 0 is a value the user can type.
  long index = -1;
  DriveOption drive;
  bool file_given = false;
  std::array<long, 3> chs = {-1, -1, -1};
  std::array<const char*, 3> chs_names = {"cyls", "heads", "secs"};
  for (const std::string& item : split_items(text)) {
    // Splits at the first "=", so a file name may contain more of them: "file=a=b.img" names
    // a=b.img.
    size_t equals = item.find('=');
    if (equals == std::string::npos) {
      error = "-drive: '" + item + "' is not of the form key=value";
      return false;
    }
    std::string key = item.substr(0, equals);
    std::string value = item.substr(equals + 1);
    unsigned long number = 0;
    if (key == "if") {
      if (value != "floppy" && value != "ide") {
        error = "-drive: interface '" + value + "' is not floppy or ide";
        return false;
      }
      interface_kind = value;
    } else if (key == "index") {
      if (!parse_decimal(value, 1, number)) {
        error = "-drive: index '" + value + "' is not 0 or 1";
        return false;
      }
      index = static_cast<long>(number);
    } else if (key == "file") {
      drive.file = value;
      file_given = true;
    } else if (key == "readonly") {
      if (value != "on" && value != "off") {
        error = "-drive: readonly takes on or off, not '" + value + "'";
        return false;
      }
      drive.read_only = value == "on";
    } else if (key == "format" || key == "media") {
      // Each of these keys has one accepted value, which describes what the machine does anyway,
      // so nothing is stored.
      if (value != (key == "format" ? "raw" : "disk")) {
        error = "-drive: only " + std::string(key == "format" ? "format=raw" : "media=disk") +
                " is supported";
        return false;
      }
    } else {
      bool known = false;
      for (size_t i = 0; i < chs.size(); ++i) {
        if (key != chs_names[i]) continue;
        known = true;
        if (!parse_decimal(value, 999999, number)) {
          error = "-drive: " + key + " '" + value + "' is not a number";
          return false;
        }
        chs[i] = static_cast<long>(number);
      }
      if (!known) {
        error = "-drive: unknown parameter '" + key + "'";
        return false;
      }
    }
  }
  if (!file_given) {
    error = "-drive: no file= given";
    return false;
  }
  // Floppies take slots 0 and 1, hard disks 2 and 3.
  size_t first = interface_kind == "floppy" ? 0 : 2;
  size_t slot = first;
  // Without an index the first slot is used if it is free, else the second. Of three plain ide
  // drives the third is sent to slot 3 as well, and set_drive then reports hard disk 1 as given
  // twice.
  if (index >= 0) {
    slot = first + static_cast<size_t>(index);
  } else if (options.drives[first].given) {
    slot = first + 1;  // the next free unit, as QEMU picks it
  }
  // A typed 0 counts as given, so cyls=0 reaches check_geometry and is refused there for its range
  // instead of being ignored.
  bool any_chs = chs[0] >= 0 || chs[1] >= 0 || chs[2] >= 0;
  if (any_chs) {
    if (chs[0] < 0 || chs[1] < 0 || chs[2] < 0) {
      error = "-drive: cyls, heads and secs must be given together";
      return false;
    }
    if (!check_geometry(static_cast<unsigned long>(chs[0]), static_cast<unsigned long>(chs[1]),
                        static_cast<unsigned long>(chs[2]), drive.geometry, error)) {
      error = "-drive: " + error;
      return false;
    }
    drive.geometry_given = true;
  }
  return set_drive(options, slot, drive, error);
}

// help and version end the parsing where they stand: what follows them is not looked at, while an
// error before them is still reported.
enum class Parsed { run, help, version, bad };

// Stops at the first error. Checks that involve two options wait until after the loop, so that
// --kestor-interface may come before --kestor and -hdachs before -hda.
Parsed parse_options(int argc, char** argv, MachineOptions& options, std::string& error) {
  bool interface_given = false;
  std::array<bool, 2> chs_given = {false, false};
  std::array<DriveGeometry, 2> chs{};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // The length test also refuses an empty argument and a lone dash, and makes sure that arg[1]
    // exists for the prefix test below.
    if (arg.size() < 2 || arg[0] != '-') {
      error = "unexpected argument '" + arg +
              "': the program takes no arguments, the options describe the machine (see --help)";
      return Parsed::bad;
    }
    // Like QEMU, one dash or two.
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name == "help" || name == "h") return Parsed::help;
    if (name == "version") return Parsed::version;
    if (name == "nodefaults") {
      options.no_defaults = true;
      continue;
    }
    // A name added to this list needs its own branch below as well: the last else takes whatever
    // is left as the trace file.
    bool takes_value = name == "fda" || name == "fdb" || name == "hda" || name == "hdb" ||
                       name == "hdachs" || name == "hdbchs" || name == "drive" ||
                       name == "kestor" || name == "kestor-interface" || name == "fault" ||
                       name == "trace" || name == "state" || name == "crash" ||
                       name == "journal";
    if (!takes_value) {
      error = "unknown option '" + arg + "' (see --help)";
      return Parsed::bad;
    }
    if (i + 1 >= argc) {
      error = "option '" + arg + "' needs a value (see --help)";
      return Parsed::bad;
    }
    // The next argument is the value whatever it looks like: after -fda, the word --trace is taken
    // as a file name.
    std::string value = argv[++i];
    if (name == "fda" || name == "fdb" || name == "hda" || name == "hdb") {
      // For "hdb" the first letter gives 2 and the third gives 1, so slot 3; "fda" gives 0.
      size_t slot = (name[0] == 'h' ? 2 : 0) + (name[2] == 'b' ? 1 : 0);
      DriveOption drive;
      drive.file = value;
      if (!set_drive(options, slot, drive, error)) return Parsed::bad;
    } else if (name == "hdachs" || name == "hdbchs") {
      size_t disk = name[2] == 'b' ? 1 : 0;
      if (chs_given[disk]) {
        error = "'" + arg + "' is given twice";
        return Parsed::bad;
      }
      // Kept apart from the drive for now, because the disk it belongs to may be named later on
      // the line.
      if (!parse_chs(value, chs[disk], error)) {
        error = arg + ": " + error;
        return Parsed::bad;
      }
      chs_given[disk] = true;
    } else if (name == "drive") {
      if (!parse_drive(value, options, error)) return Parsed::bad;
    } else if (name == "kestor") {
      if (options.kestor_given) {
        error = "--kestor is given twice";
        return Parsed::bad;
      }
      if (value.empty()) {
        error = "--kestor needs a file name";
        return Parsed::bad;
      }
      options.kestor_given = true;
      options.kestor_file = value;
    } else if (name == "kestor-interface") {
      interface_given = true;
      if (value == "old") {
        options.kestor_interface = KestorInterface::old;
      } else if (value == "current") {
        options.kestor_interface = KestorInterface::current;
      } else {
        error = "--kestor-interface takes old or current, not '" + value + "'";
        return Parsed::bad;
      }
    } else if (name == "fault") {
      FaultRule rule;
      if (!parse_fault(value, rule)) {
        error = "'" + value + "' is not a fault rule (e.g. read,drive=0,cyl=3,head=1,status=10,times=3)";
        return Parsed::bad;
      }
      options.faults.push_back(rule);
    } else if (name == "crash") {
      if (!parse_crash(value, options.crash)) {
        error = "'" + value + "' is not a crash rule (e.g. kill,write=40 or power,sync=3,keep=random)";
        return Parsed::bad;
      }
    } else if (name == "state") {
      if (value.empty()) {
        error = "--state needs a directory";
        return Parsed::bad;
      }
      options.state_directory = value;
    } else if (name == "journal") {
      if (value.empty()) {
        error = "--journal needs a file name";
        return Parsed::bad;
      }
      options.journal_file = value;
    } else {  // trace
      if (value.empty()) {
        error = "--trace needs a file name";
        return Parsed::bad;
      }
      options.trace_file = value;
    }
  }
  if (interface_given && !options.kestor_given) {
    error = "--kestor-interface is given without --kestor";
    return Parsed::bad;
  }
  // Joins the geometries from -hdachs and -hdbchs to their disks. At this point only -drive can
  // have set `geometry_given`, so finding it set means that the disk got a geometry from both
  // forms.
  for (size_t disk = 0; disk < 2; ++disk) {
    if (!chs_given[disk]) continue;
    DriveOption& drive = options.drives[2 + disk];
    if (!drive.given) {
      error = std::string(disk == 0 ? "-hdachs" : "-hdbchs") + " is given without " + drive_names[2 + disk];
      return Parsed::bad;
    }
    if (drive.geometry_given) {
      error = std::string("the geometry of ") + drive_names[2 + disk] + " is given twice";
      return Parsed::bad;
    }
    drive.geometry = chs[disk];
    drive.geometry_given = true;
  }
  return Parsed::run;
}

// Called from each set-up step that can fail, so it also asks for the removal of parts that were
// not set up yet.
void tear_down() {
  detach_all_drives();
  uninstall_kestor();
  clear_faults();
  stop_trace();
}

// The host's own floppy drives, where they exist and hold a disk.
void attach_host_floppies() {
  constexpr std::array<const char*, 2> devices = {"/dev/fd0", "/dev/fd1"};
  for (size_t i = 0; i < devices.size(); ++i) {
    struct stat st {};
    // Passes over anything at that path that is not a block device, such as an ordinary file.
    if (stat(devices[i], &st) != 0 || !S_ISBLK(st.st_mode)) continue;
    // The user did not ask for these drives, so one that cannot be attached is left out without a
    // message.
    std::string ignored;
    attach_drive(drive_numbers[i], devices[i], false, DriveGeometry{}, ignored);
  }
}

// The default status 2 is the one for a wrong command line. The text should hold no line break, as
// callers expect a single line on standard error.
int refuse(const std::string& error, int status = 2) {
  std::fprintf(stderr, "drellic: %s\n", error.c_str());
  std::fflush(stderr);
  return status;
}

}  // namespace

// Anything but -1 is an exit status. On success the drives, the trace and the driver stay set up
// in the process for the program that runs next.
int boot_machine(int argc, char** argv) {
  MachineOptions options;
  std::string error;
  switch (parse_options(argc, argv, options, error)) {
    case Parsed::help:
      std::fputs(usage_text, stdout);
      std::fflush(stdout);
      return 0;
    case Parsed::version:
      std::fputs(version_text, stdout);
      std::fflush(stdout);
      return 0;
    case Parsed::bad:
      return refuse(error);
    case Parsed::run:
      break;
  }

  bool any_drive = false;
  for (size_t slot = 0; slot < options.drives.size(); ++slot) {
    const DriveOption& drive = options.drives[slot];
    if (!drive.given) continue;
    any_drive = true;
    // Filled in by attach_drive to tell a disk held elsewhere from the other failures, which share
    // the same `error` text.
    bool in_use = false;
    if (!attach_drive(drive_numbers[slot], drive.file, drive.read_only, drive.geometry, error,
                      &in_use)) {
      tear_down();
      // A disk another program holds is no mistake of the command line.
      return refuse(error, in_use ? 1 : 2);
    }
  }
  // One drive option of whatever kind is enough to keep the host's floppies out: with just -hda
  // given, A and B stay empty.
  if (!any_drive && !options.no_defaults) attach_host_floppies();
  if (!options.trace_file.empty() && !trace_to_file(options.trace_file, error)) {
    tear_down();
    return refuse(error);
  }
  // Last, so that a refused machine has not created a driver memory.
  if (options.kestor_given &&
      !install_kestor(options.kestor_file, options.kestor_interface, error)) {
    tear_down();
    return refuse(error);
  }
  // Nothing from here on is checked for failure. The fault and crash rules were parsed with the
  // options, so a malformed one has already ended the run with status 2.
  for (const FaultRule& rule : options.faults) add_fault(rule);
  // This and the journal name are passed on even when the option was not given, and are then
  // empty.
  set_state_directory(options.state_directory);
  set_journal_file(options.journal_file);
  set_crash(options.crash);
  return -1;
}

bool drive_note(uint8_t drive, std::span<char> note) {
  // With no room at all snprintf would write nothing, not even the closing zero, so the caller is
  // told that there is no note.
  if (note.empty()) return false;
  bool floppy = drive < 0x80;
  DriveGeometry g = drive_geometry(drive);
  // Zero cylinders mark a floppy drive with nothing in it, so the geometry doubles as the test for
  // a disk.
  if (floppy && g.cylinders == 0) {
    char letter = static_cast<char>('A' + drive);
    // Drive 01h gives "drive B" and the option -fdb. snprintf cuts a text that does not fit and
    // still ends it with a zero; the result is true in that case too.
    std::snprintf(note.data(), note.size(),
                  "There is no disk in drive %c: give its image with -fd%c FILE (see --help).\n",
                  letter, static_cast<char>(letter - 'A' + 'a'));
    return true;
  }
  if (!floppy && drive_geometry_doubtful(drive)) {
    // For drive 81h the number printed is 1 and the option letter is 'a' + 1, giving -hdbchs.
    std::snprintf(note.data(), note.size(),
                  "Hard disk %u is read as %u cylinders, %u heads, %u sectors per track, a\n"
                  "guess that its partition table does not bear out. If it is wrong, give the\n"
                  "geometry with -hd%cchs C,H,S (see --help).\n",
                  unsigned{drive} - 0x80u, unsigned{g.cylinders}, unsigned{g.heads},
                  unsigned{g.sectors_per_track}, static_cast<char>('a' + drive - 0x80));
    return true;
  }
  return false;
}
