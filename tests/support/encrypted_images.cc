/*
 * Drives the drellic binary through its dialogue by feeding it prepared keystrokes, and edits or
 * reads the resulting images directly. Encryption, decryption and change of passphrase differ only
 * in the keys they pass to one shared runner, which turns a failed run into an exception. The
 * remaining helpers work on whole image files in memory and on a fixed disk layout.
 */
#include "encrypted_images.h"

#include <algorithm>
#include <stdexcept>

namespace {

void run(const std::string& image, char letter, const std::string& keys,
         const std::string& passphrase, char mode, const char* what) {
  const bool floppy = letter == 'A';
  // The letter must be upper case: 'C' is typed as "c", and only 'A' selects the floppy option and
  // the extra key.
  std::string typed(1, static_cast<char>(letter - 'A' + 'a'));
  if (floppy) typed += " ";  // "Insert disk ... and press any key"
  ProcessResult r = run_drellic({floppy ? "-fda" : "-hda", image}, typed + keys,
                                {{"PGPPASS", passphrase}, {"QV10CMP", std::string(1, mode)}});
  if (r.status != 0)
    throw std::runtime_error(std::string(what) + " of " + image + " failed: " + r.out);
}

}  // namespace

void drellic_encrypt(const std::string& image, char letter, const std::string& passphrase,
                     char mode) {
  // Encrypt? yes; PGPPASS as passphrase? yes; last chance: yes.
  run(image, letter, "yyy", passphrase, mode, "encryption");
}

void drellic_decrypt(const std::string& image, char letter, const std::string& passphrase,
                     char mode) {
  // (D)ecrypt; last chance: yes.
  run(image, letter, "dy", passphrase, mode, "decryption");
}

void drellic_change(const std::string& image, char letter, const std::string& old_passphrase,
                    const std::string& new_passphrase, char mode) {
  // (C)hange; PGPPASS as the new passphrase? no; the new one twice; last
  // chance: yes.
  run(image, letter, "cn" + new_passphrase + "\r" + new_passphrase + "\ry", old_passphrase, mode,
      "change of passphrase");
}

void move_marker_to_v10_layout(const std::string& image, size_t boot_at, const Bytes& plain_502) {
  Bytes bytes = read_file(image);
  // The marker must be copied out before the next step overwrites it. The 8 bytes end at offset
  // 509, just short of the boot signature at 510.
  std::copy_n(bytes.begin() + static_cast<long>(boot_at + 502), 8,
              bytes.begin() + static_cast<long>(boot_at + 3));
  std::copy_n(plain_502.begin(), 8, bytes.begin() + static_cast<long>(boot_at + 502));
  write_file(image, bytes);
}

// The 0 cylinders of the extended partition become 2 + 3 = 5. C: takes cylinders 0 to 2, D: 3 to 4
// and E: 5 to 7, a disk of 8 cylinders.
const HardDiskSpec view_test_disk = {
    .partitions = {{.type = 0x06, .cylinders = 3},
                   {.type = 0x05, .cylinders = 0, .logical = {{0x06, 2}, {0x04, 3}}}}};

// Any letter other than C or D yields E:. The reference belongs to `layout`, which must outlive
// it.
const PartitionPlace& view_test_partition(const HardDiskLayout& layout, char letter) {
  if (letter == 'C') return layout.primary(0);
  return layout.logical(1, letter == 'D' ? 0 : 1);
}

Bytes read_range(const std::string& image, size_t from, size_t length) {
  Bytes bytes = read_file(image);
  if (from + length > bytes.size()) throw std::runtime_error("range beyond the end of " + image);
  return Bytes(bytes.begin() + static_cast<long>(from),
               bytes.begin() + static_cast<long>(from + length));
}
