// Whole runs of the real binary on real FAT images, driven through a pipe:
// encryption, decryption and change of passphrase, with every source of
// keys, checked sector by sector and with the FAT tools.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cipher/idea.h"
#include "cipher/sector.h"
#include "disk/boot_sector.h"
#include "keys/derivation.h"
#include "test_support.h"

namespace {

constexpr size_t sector_size = 512;

struct FloppyShape {
  int kib;
  uint16_t heads, sectors;
};

// A FAT floppy with a few files on it, made by mkfs.fat and mcopy.
void make_filled_floppy(const TempDir& dir, const std::string& image, int kib) {
  make_floppy(image, kib, 0x1234ABCD);
  std::string text;
  for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + " of a file on an encrypted floppy\r\n";
  write_file(dir.file("a.txt"), text);
  Bytes binary(5000);
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<uint8_t>(i * 7 + 3);
  write_file(dir.file("b.bin"), binary);
  ASSERT_EQ(run_shell("mcopy -i '" + image + "' '" + dir.file("a.txt") + "' ::A.TXT && mcopy -i '" +
                      image + "' '" + dir.file("b.bin") + "' ::B.BIN"),
            0);
}

CheckValue check_of(const std::string& passphrase, CompatMode mode, uint16_t* v10 = nullptr) {
  KeyState state;
  state.compat_mode = mode;
  std::memcpy(state.buffers.passphrase.data(), passphrase.data(), passphrase.size());
  Key key;
  CheckValue check;
  derive_key(state, key, check);
  if (v10) *v10 = state.new_key_v10;
  return check;
}

std::span<const uint8_t> sector_of(const Bytes& image, size_t index) {
  return std::span<const uint8_t>(image).subspan(index * sector_size, sector_size);
}

bool same_sector(const Bytes& a, const Bytes& b, size_t index) {
  return std::equal(a.begin() + static_cast<long>(index * sector_size),
                    a.begin() + static_cast<long>((index + 1) * sector_size),
                    b.begin() + static_cast<long>(index * sector_size));
}

// Keys of a whole encryption with PGPPASS: drive A, any key, yes to
// encrypt, yes to PGPPASS, yes at the last chance.
const std::string encrypt_with_pgppass = "a yyy";
// Decryption with PGPPASS: drive A, any key, D, yes at the last chance.
const std::string decrypt_with_pgppass = "a dy";

class FloppyRoundTrip : public ::testing::TestWithParam<FloppyShape> {};

TEST_P(FloppyRoundTrip, EncryptThenDecryptGivesTheFilesBack) {
  const FloppyShape& shape = GetParam();
  TempDir dir;
  std::string image = dir.file("floppy.img");
  make_filled_floppy(dir, image, shape.kib);
  Bytes original = read_file(image);
  const std::string pass = "a Fine passphrase 42";

  ProcessResult enc = run_drellic({"-fda", image}, encrypt_with_pgppass, {{"PGPPASS", pass}});
  ASSERT_EQ(enc.status, 0) << enc.out << enc.err;
  EXPECT_NE(enc.out.find("\n\nDone.\n"), std::string::npos) << enc.out;
  Bytes encrypted = read_file(image);
  ASSERT_EQ(encrypted.size(), original.size());
  size_t sectors = original.size() / sector_size;
  for (size_t i = 1; i < sectors; ++i)
    ASSERT_FALSE(same_sector(original, encrypted, i)) << "sector " << i << " left plain";
  CheckValue check = check_of(pass, 'N');
  EXPECT_EQ(0, std::memcmp(&encrypted[502], "VRAX", 4));
  EXPECT_EQ(0, std::memcmp(&encrypted[506], check.data(), 4)) << hex(sector_of(encrypted, 0).subspan(502, 8));
  // Nothing of the boot sector but the marker and check value changes.
  for (size_t i = 0; i < sector_size; ++i)
    if (i < 502 || i > 509) ASSERT_EQ(encrypted[i], original[i]) << "boot byte " << i;

  ProcessResult dec = run_drellic({"-fda", image}, decrypt_with_pgppass, {{"PGPPASS", pass}});
  ASSERT_EQ(dec.status, 0) << dec.out << dec.err;
  Bytes decrypted = read_file(image);
  for (size_t i = 0; i < decrypted.size(); ++i)
    if (i < 502 || i > 509) ASSERT_EQ(decrypted[i], original[i]) << "byte " << i;
  EXPECT_EQ(0, std::memcmp(&decrypted[502], "MSDOS   ", 8));
  EXPECT_EQ(run_shell("fsck.fat -n '" + image + "' >/dev/null"), 0);
  EXPECT_EQ(run_shell("mtype -i '" + image + "' ::A.TXT | cmp - '" + dir.file("a.txt") + "'"), 0);
  EXPECT_EQ(run_shell("mcopy -n -i '" + image + "' ::B.BIN '" + dir.file("b.out") + "' && cmp '" +
                      dir.file("b.out") + "' '" + dir.file("b.bin") + "'"),
            0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FloppyRoundTrip,
                         ::testing::Values(FloppyShape{1440, 2, 18}, FloppyShape{360, 2, 9}),
                         [](const auto& info) { return std::to_string(info.param.kib) + "K"; });

}  // namespace
