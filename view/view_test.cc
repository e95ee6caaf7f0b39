/*
 * Opens encrypted floppy and hard disk images through the view and compares what it reads and
 * stores with what encrypting and decrypting the same images as files gives. The images are built
 * in a temporary directory and then loaded into a MemoryMedium, which serves the view's requests
 * and counts them. open_view leaves the view, the refusal and the message in an Opened, and
 * in_random_pieces cuts a view into requests of uneven size. The tests cover disks served whole,
 * requests at the edges, disks refused at the open, and encrypted disks whose range is not their
 * own.
 */
#include "view/view.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../tests/derived_key.h"
#include "base/wipe.h"
#include "encrypted_images.h"

namespace {

constexpr size_t sector = 512;

// An image in memory as the view's medium; counts the calls.
struct MemoryMedium {
  Bytes bytes;
  int reads = 0;
  int writes = 0;

  // The medium keeps a pointer to this object, so the object must stay in place while the medium
  // is used. Calls are counted before the range check, so a request that fails with EIO counts
  // too.
  ViewMedium medium() {
    ViewMedium m;
    m.context = this;
    // The division drops a last sector that is not whole.
    m.sectors = bytes.size() / sector;
    m.read = [](void* c, uint64_t first, uint32_t count, uint8_t* buffer) {
      auto& self = *static_cast<MemoryMedium*>(c);
      ++self.reads;
      // An emptied image fails here even for sector 0, since (0 + 1) * 512 is more than 0; that is
      // how a case gets an unreadable boot sector.
      if ((first + count) * sector > self.bytes.size()) return EIO;
      std::memcpy(buffer, self.bytes.data() + first * sector, size_t{count} * sector);
      return 0;
    };
    m.write = [](void* c, uint64_t first, uint32_t count, const uint8_t* buffer) {
      auto& self = *static_cast<MemoryMedium*>(c);
      ++self.writes;
      if ((first + count) * sector > self.bytes.size()) return EIO;
      std::memcpy(self.bytes.data() + first * sector, buffer, size_t{count} * sector);
      return 0;
    };
    return m;
  }
};

struct Opened {
  View* view = nullptr;
  ViewRefusal refusal = ViewRefusal::none;
  std::string message;
  // Runs on an early return from a failed ASSERT too, and view_destroy accepts null. Pass an
  // Opened by reference: a copy would destroy the same view twice.
  ~Opened() { view_destroy(view); }
};

// The result goes to a parameter because ASSERT_NE returns from the function without a value,
// which needs a void function.
void open_view(Opened& out, MemoryMedium& medium, char letter, const std::string& passphrase,
               char mode = 'N') {
  out.view = view_create();
  ASSERT_NE(out.view, nullptr);
  // Copied without a terminating null: view_create hands out zeroed memory, so a zero follows the
  // passphrase as long as it is shorter than the buffer.
  std::memcpy(out.view->keys.buffers.passphrase.data(), passphrase.data(), passphrase.size());
  out.view->keys.compat_mode = mode;
  char message[200];
  ViewTarget target;
  target.letter = letter;
  out.refusal = view_open(*out.view, medium.medium(), target, message);
  out.message = message;
  EXPECT_EQ(passphrase_length(out.view->keys.buffers.passphrase), 0u) << "passphrase not wiped";
}

// A xorshift generator, so that a given seed always cuts the same pieces and a failure can be
// repeated. The seed must not be 0, which would stay 0 for ever.
uint32_t next_random(uint32_t& seed) {
  seed ^= seed << 13;
  seed ^= seed >> 17;
  seed ^= seed << 5;
  return seed;
}

// Requests of 1 to 300 sectors, so that they start and end anywhere on a
// track and span several tracks.
template <typename Each>
void in_random_pieces(uint64_t sectors, uint32_t seed, Each each) {
  for (uint64_t at = 0; at < sectors;) {
    // The remainder gives 0 to 299, hence the 1 added: no piece is empty and the loop always
    // advances. The last piece is cut to what is left, so with 2880 sectors and at = 2800 it holds
    // at most 80. Together the pieces cover the sectors once, in order.
    uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(1 + next_random(seed) % 300, sectors - at));
    each(at, count);
    at += count;
  }
}

struct ViewCase {
  const char* name;
  char letter;          // 'A': a floppy of `kib`; else a partition of the hard disk
  int kib = 1440;
  char mode = 'N';      // QV10CMP of the encryption
  bool v10_layout = false;
  bool release_13 = false;  // the check value rewritten in release 1.3's form
};

class ViewCases : public testing::TestWithParam<ViewCase> {};

TEST_P(ViewCases, ReadsWhatTheDecryptionWritesAndWritesWhatTheEncryptionStores) {
  const ViewCase& c = GetParam();
  const std::string pass = "view passphrase";
  TempDir dir;
  const std::string image = dir.file("disk.img");
  // The byte offset and length of the floppy or partition within the image; a floppy starts at 0
  // and fills the file.
  size_t from = 0, length = 0;
  if (c.letter == 'A') {
    make_standard_floppy(image, c.kib, 0x5EED1234);
    length = read_file(image).size();
  } else {
    HardDiskLayout layout = make_hard_disk(image, view_test_disk, 0x0DDBA11);
    const PartitionPlace& p = view_test_partition(layout, c.letter);
    from = size_t{p.lba} * sector;
    length = size_t{p.sectors} * sector;
  }
  const Bytes plain = read_file(image);
  drellic_encrypt(image, c.letter, pass, c.mode);
  // Done before the image is read back, so that the reference decryption below works on the V1.0
  // layout as well. The bytes passed are the 8 that stood at 502 to 509 before the encryption.
  if (c.v10_layout)
    move_marker_to_v10_layout(image, from, Bytes(plain.begin() + long(from + 502),
                                                 plain.begin() + long(from + 510)));
  const Bytes encrypted = read_file(image);
  write_file(dir.file("copy.img"), encrypted);
  drellic_decrypt(dir.file("copy.img"), c.letter, pass, c.mode);
  const Bytes decrypted = read_range(dir.file("copy.img"), from, length);
  // Done after the reference decryption was made, so the older form of the check value reaches the
  // view but not that decryption. The value takes the last bytes of the field at 502, from 506 on.
  if (c.release_13) {
    Bytes bytes = encrypted;
    const CheckValue v13 = derive_new_key(pass, 'N').check_v13;
    std::copy(v13.begin(), v13.end(), bytes.begin() + long(from + 506));
    write_file(image, bytes);
  }

  MemoryMedium medium{read_file(image)};
  const Bytes stored = medium.bytes;
  Opened opened;
  // Opened under mode 'N' whatever mode encrypted the disk: the view has to find out by itself
  // that a disk made with 'Y' carries a V1.0 key, which the key_v10 check below confirms.
  open_view(opened, medium, c.letter, pass);
  ASSERT_EQ(opened.refusal, ViewRefusal::none) << opened.message;
  const View& view = *opened.view;
  // The open itself reads the medium, so the count starts afresh for the requests.
  medium.reads = 0;
  EXPECT_EQ(view.sectors * sector, length);
  EXPECT_EQ(view.key_info.key_v10, c.mode == 'N' ? 0 : 1);
  EXPECT_EQ(view.key_info.v10_layout, c.v10_layout);
  EXPECT_EQ(view.key_info.release_13_form, c.release_13);

  // Reads: each request one read of the medium.
  Bytes seen(length);
  int requests = 0;
  in_random_pieces(view.sectors, 77, [&](uint64_t at, uint32_t count) {
    ASSERT_EQ(view_read(view, medium.medium(), at, count, seen.data() + at * sector), 0);
    ++requests;
  });
  EXPECT_EQ(medium.reads, requests);
  EXPECT_EQ(first_difference_outside(seen, decrypted, 0, 0), std::nullopt);
  EXPECT_EQ(medium.bytes, stored) << "a read changed the image";

  // Writes: change every 7th sector and a byte of the boot sector outside
  // the BPB, write everything back, and compare with the encryption of the
  // changed plain disk.
  Bytes changed = decrypted;
  // The changed byte moves with the sector number: byte 1 in sector 1, byte 8 in sector 8, and
  // byte 1 again in sector 513. Starting at 1 leaves the boot sector to the next line.
  for (size_t s = 1; s < view.sectors; s += 7) changed[s * sector + s % sector] ^= 0x5A;
  changed[100] ^= 0xFF;  // boot code
  in_random_pieces(view.sectors, 99, [&](uint64_t at, uint32_t count) {
    // A copy is needed because view_write enciphers its buffer in place, and `changed` is still
    // wanted as plaintext to build the expected image.
    Bytes piece(changed.begin() + long(at * sector), changed.begin() + long((at + count) * sector));
    ASSERT_EQ(view_write(view, medium.medium(), at, count, piece.data()), 0);
  });
  // The expected image starts from the whole decrypted disk, not just the partition. The
  // comparison at the end then covers the full image, and a write that strayed outside the
  // partition would show.
  Bytes changed_image = read_file(dir.file("copy.img"));
  std::copy(changed.begin(), changed.end(), changed_image.begin() + long(from));
  write_file(dir.file("changed.img"), changed_image);
  drellic_encrypt(dir.file("changed.img"), c.letter, pass, c.mode);
  Bytes want = read_file(dir.file("changed.img"));
  if (c.v10_layout || c.release_13) {
    // The pass writes the current layout and check; the view keeps the disk's.
    for (size_t at : {from + 3, from + 502})
      std::copy_n(stored.begin() + long(at), 8, want.begin() + long(at));
  }
  EXPECT_EQ(first_difference_outside(medium.bytes, want, 0, 0), std::nullopt);
}

// The hard disk cases give `kib` as 0 just to reach the fields after it; it is not used for them.
INSTANTIATE_TEST_SUITE_P(
    Disks, ViewCases,
    testing::Values(ViewCase{"floppy_1440_v11", 'A'},
                    ViewCase{"floppy_720_v10", 'A', 720, 'Y'},
                    ViewCase{"floppy_360_v10_layout", 'A', 360, 'Y', true},
                    ViewCase{"floppy_1200_release_13", 'A', 1200, 'N', false, true},
                    ViewCase{"primary_v11", 'C'},
                    ViewCase{"logical_v10", 'D', 0, 'Y'},
                    ViewCase{"second_logical_v10_layout", 'E', 0, 'Y', true}),
    [](const testing::TestParamInfo<ViewCase>& p) { return std::string(p.param.name); });

TEST(View, RequestsOutsideTheViewAndBootSectorEditsThatWouldLoseData) {
  TempDir dir;
  const std::string image = dir.file("a.img");
  make_standard_floppy(image, 1440);
  drellic_encrypt(image, 'A', "edge");
  MemoryMedium medium{read_file(image)};
  Opened opened;
  open_view(opened, medium, 'A', "edge");
  ASSERT_EQ(opened.refusal, ViewRefusal::none) << opened.message;
  const View& view = *opened.view;
  Bytes buffer(3 * sector);
  // A 1440 KB floppy has sectors 0 to 2879, so two sectors from 2879 run one past the end. The
  // empty request at 2880 is allowed, as it ends exactly there.
  EXPECT_EQ(view_read(view, medium.medium(), 2879, 2, buffer.data()), ERANGE);
  EXPECT_EQ(view_write(view, medium.medium(), 2880, 1, buffer.data()), ERANGE);
  EXPECT_EQ(view_read(view, medium.medium(), 2880, 0, buffer.data()), 0);
  // Requests out of range and empty ones must return without touching the medium.
  EXPECT_EQ(medium.reads, 1);  // the boot sector, at the open

  const Bytes stored = medium.bytes;
  ASSERT_EQ(view_read(view, medium.medium(), 0, 1, buffer.data()), 0);
  EXPECT_EQ(0, std::memcmp(buffer.data() + 502, "MSDOS   ", 8));
  // Bytes of the sector size, total sectors, sectors per track, heads, large total, first and last
  // byte of the volume serial, and the signature. Flipping one bit guarantees a change, and each
  // attempt starts from a new copy of the boot sector as read.
  for (size_t at : {11, 19, 24, 26, 32, 39, 42, 510}) {
    Bytes boot(buffer.begin(), buffer.begin() + sector);
    boot[at] ^= 1;
    EXPECT_EQ(view_write(view, medium.medium(), 0, 1, boot.data()), EPERM) << "byte " << at;
  }
  EXPECT_EQ(medium.bytes, stored);
  Bytes boot(buffer.begin(), buffer.begin() + sector);
  boot[43] = 'L';  // the volume label may change; the marker stays
  ASSERT_EQ(view_write(view, medium.medium(), 0, 1, boot.data()), 0);
  EXPECT_EQ(medium.bytes[43], 'L');
  // The buffer written held "MSDOS   " at 502, as the read returned it; the stored marker and
  // check value must survive that.
  EXPECT_EQ(0, std::memcmp(medium.bytes.data() + 502, stored.data() + 502, 8));
}

struct RefusalCase {
  const char* name;
  char letter;
  const char* passphrase;
  char mode;
  // May be null, for a case that uses the image as it was encrypted.
  std::function<void(Bytes&)> edit;  // on the encrypted image
  ViewRefusal refusal;
  const char* message;
};

TEST(View, RefusesWithOneLineAndWritesNothing) {
  TempDir dir;
  const std::string floppy = dir.file("a.img");
  make_standard_floppy(floppy, 1440);
  const Bytes plain_floppy = read_file(floppy);
  drellic_encrypt(floppy, 'A', "right");
  const std::string disk = dir.file("hd.img");
  make_hard_disk(disk, view_test_disk);
  // Encrypts D: alone, which leaves C: as the plain partition that one case opens.
  drellic_encrypt(disk, 'D', "right");
  const Bytes floppy_bytes = read_file(floppy), disk_bytes = read_file(disk);

  // The edits touch single facts of the boot sector or the image size. For example, 20 sectors are
  // fewer than the 36 of one cylinder (2 heads of 18), and byte 511 set to 0 breaks the signature.
  const RefusalCase cases[] = {
      {"wrong", 'A', "wrong", 'N', nullptr, ViewRefusal::wrong_passphrase, "wrong passphrase"},
      {"v11_under_X", 'A', "right", 'X', nullptr, ViewRefusal::wrong_passphrase,
       "wrong passphrase"},
      {"plain", 'A', "right", 'N', [&](Bytes& b) { b = plain_floppy; },
       ViewRefusal::not_encrypted, "this disk is not encrypted"},
      {"plain_partition", 'C', "right", 'N', nullptr, ViewRefusal::not_encrypted,
       "this disk is not encrypted"},
      {"no_letter", 'F', "right", 'N', nullptr, ViewRefusal::no_partition,
       "no partition has the letter F"},
      {"unfinished", 'A', "right", 'N',
       [](Bytes& b) { mark_in_progress(BootSectorEdit(b.data(), boot_sector_size), {1, 2, 3, 4}); },
       ViewRefusal::in_progress,
       "a pass over this disk did not finish: it is partly converted, and only its journal "
       "tells which sectors are"},
      {"not_boot", 'A', "right", 'N', [](Bytes& b) { b[511] = 0; }, ViewRefusal::not_boot_sector,
       "this is not a boot sector (no 0x55 0xAA at its end)"},
      {"smaller_than_a_cylinder", 'A', "right", 'N', [](Bytes& b) { b.resize(20 * sector); },
       ViewRefusal::bad_geometry, "the floppy would end beyond the end of the image (20 sectors)"},
      // The drive of a 1.44 MB image has 18 sectors per track, as the
      // dialogue attaches it.
      {"boot_sector_geometry_not_the_drives", 'A', "right", 'N', [](Bytes& b) { b[24] = 9; },
       ViewRefusal::bad_geometry,
       "the boot sector gives 2 heads and 9 sectors per track, the drive has 2 and 18"},
      {"more_than_63_sectors", 'A', "right", 'N', [](Bytes& b) { b[24] = 64; },
       ViewRefusal::bad_geometry, "the boot sector gives more than 63 sectors per track"},
      {"empty", 'A', "right", 'N', [](Bytes& b) { b.clear(); }, ViewRefusal::unreadable,
       "the boot sector cannot be read"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Works on a copy of the image, so one case's edit does not reach the next.
    MemoryMedium medium{c.letter == 'A' ? floppy_bytes : disk_bytes};
    if (c.edit) c.edit(medium.bytes);
    // Taken after the edit: it is the open that must change nothing.
    const Bytes before = medium.bytes;
    Opened opened;
    open_view(opened, medium, c.letter, c.passphrase, c.mode);
    EXPECT_EQ(opened.refusal, c.refusal);
    EXPECT_EQ(opened.message, c.message);
    EXPECT_EQ(medium.writes, 0);
    EXPECT_EQ(medium.bytes, before);
    // An all-zero schedule, as view_create leaves it. This holds after a wrong passphrase too,
    // when keys have been tried.
    const IdeaKey none{};
    EXPECT_EQ(opened.view->schedule.z, none.z) << "a refused view keeps no schedule";
  }
}

// An encrypted disk whose range is not its own is served as the dialogue
// converts it: over the range its boot sector gives, up to the last track
// the medium has, with the dialogue's warning; nothing past that exists.
struct LenientCase {
  const char* name;
  char letter;
  std::function<void(Bytes&)> edit;  // on the encrypted image
  // Empty attaches the image with -fda or -hda; otherwise the image's path is appended to the last
  // option, which therefore ends in "file=".
  std::vector<std::string> drive;    // the dialogue's drive options
  // Null when the test looks for parts of the warning instead of comparing the whole text.
  const char* warning;
  uint64_t sectors;  // the view's size
};

TEST(View, EncryptedDiskWhoseRangeIsNotItsOwnIsServedAsTheDialogueConvertsIt) {
  const std::string tail =
      "; the disk is encrypted, so it is processed over the range its boot sector gives.";
  // The total 2880 is 0x0B40, so 0x41 in its low byte makes it 2881, whose last sector falls in
  // cylinder 80; the view stops at 80 * 36 = 2880. An image of 2879 sectors has 79 whole
  // cylinders, 0 to 78, giving 79 * 36 = 2844. Byte 7 of the table entry at 446 is its end
  // cylinder; the view still runs through cylinder 2, 3 * 16 * 63 sectors less the 63 before the
  // boot sector.
  const LenientCase cases[] = {
      {"floppy_total_one_sector_past_the_image", 'A', [](Bytes& b) { b[19] = 0x41; }, {},
       "Warning: the disk would end at cylinder 80, beyond the drive's last cylinder 79; the "
       "disk is encrypted, so it is processed over the range its boot sector gives.\n"
       "The pass ends at cylinder 79, the last that the drive has.",
       2880},
      // A floppy image one sector short: its last cylinder is not whole.
      {"floppy_image_one_sector_short", 'A', [](Bytes& b) { b.resize(b.size() - sector); },
       {"-nodefaults", "-drive", "if=floppy,index=0,cyls=79,heads=2,secs=18,file="},
       "Warning: the disk would end at cylinder 79, beyond the drive's last cylinder 78; the "
       "disk is encrypted, so it is processed over the range its boot sector gives.\n"
       "The pass ends at cylinder 78, the last that the drive has.",
       79 * 36},
      // C:'s table entry ends a cylinder before its file system does.
      {"partition_entry_a_cylinder_short", 'C', [](Bytes& b) { b[446 + 7] = 1; }, {}, nullptr,
       3 * 16 * 63 - 63},
  };
  for (const LenientCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string image = dir.file("disk.img");
    if (c.letter == 'A') make_standard_floppy(image, 1440, 0x5EED4321);
    else make_hard_disk(image, view_test_disk, 0x0DDBA11);
    drellic_encrypt(image, c.letter, "lenient");
    Bytes encrypted = read_file(image);
    c.edit(encrypted);
    // The edited image goes back to the file as well, so that the dialogue and the view are given
    // the same bytes.
    write_file(image, encrypted);

    MemoryMedium medium{encrypted};
    Opened opened;
    open_view(opened, medium, c.letter, "lenient");
    ASSERT_EQ(opened.refusal, ViewRefusal::none) << opened.message;
    const View& view = *opened.view;
    if (c.warning) {
      EXPECT_EQ(std::string(view.warning.data()), c.warning);
    } else {
      const std::string warning = view.warning.data();
      EXPECT_NE(warning.find("beyond the end of its partition at cylinder 1, head 15, sector 63" +
                             tail),
                std::string::npos)
          << warning;
      EXPECT_EQ(warning.find(tail + "\n"), warning.find(tail)) << "two warnings: " << warning;
    }
    EXPECT_EQ(view.sectors, c.sectors);
    Bytes seen(view.sectors * sector);
    in_random_pieces(view.sectors, 5, [&](uint64_t at, uint32_t count) {
      ASSERT_EQ(view_read(view, medium.medium(), at, count, seen.data() + at * sector), 0);
    });
    Bytes past(sector);
    // Must fail even where the medium has more: the short floppy image still holds sectors past
    // the view's 2844.
    EXPECT_EQ(view_read(view, medium.medium(), view.sectors, 1, past.data()), ERANGE);

    // The dialogue's decryption of the same image.
    std::vector<std::string> args = c.drive;
    if (args.empty()) args = {c.letter == 'A' ? "-fda" : "-hda", image};
    else args.back() += image;
    std::string keys = c.letter == 'A' ? "a dy" : "c dy";
    ProcessResult r = run_drellic(args, keys, {{"PGPPASS", "lenient"}});
    ASSERT_EQ(r.status, 0) << r.out;
    // The dialogue prints each line of the warning, with a blank line after it.
    if (c.warning) {
      // Both full warnings have two lines, so the text is split at its one line end to match how
      // the dialogue spaces them.
      const std::string warning = c.warning;
      const size_t line_end = warning.find('\n');
      EXPECT_NE(r.out.find(warning.substr(0, line_end) + "\n\n" + warning.substr(line_end + 1) +
                           "\n\n"),
                std::string::npos)
          << r.out;
    }
    // The dialogue has decrypted the file in place. The comparison takes just the view's sectors
    // from it, as those past the view's end, or before its boot sector, were not read.
    const Bytes decrypted = read_file(image);
    EXPECT_EQ(first_difference_outside(
                  seen,
                  Bytes(decrypted.begin() + long(view.first_sector * sector),
                        decrypted.begin() + long((view.first_sector + view.sectors) * sector)),
                  0, 0),
              std::nullopt);
  }
}

}  // namespace
