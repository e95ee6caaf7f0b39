// The resident driver's block as the program meets it: the install check on
// a driver memory of the input's first 356 bytes, requests on the route it
// chose, and the key dialogue on an encrypted floppy with that driver, fed
// the rest of the input as keys.
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "dialogue_fixture.h"
#include "disk_bios/bios_disk.h"
#include "platform/kestor.h"
#include "resident/resident.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryImage image;
  static const std::string memory = scratch_folder() + "/kestor.mem";
  std::array<uint8_t, kestor_block_size> block{};
  std::copy_n(data, std::min(size, block.size()), block.begin());
  size_t used = std::min(size, block.size());
  std::string_view keys(reinterpret_cast<const char*>(data + used), size - used);

  int fd = open(memory.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
    std::abort();
  close(fd);
  std::string error;
  if (!install_kestor(memory, KestorInterface::current, error)) {
    std::fprintf(stderr, "install: %s\n", error.c_str());
    std::abort();
  }
  {
    DialogueSession dialogue(image, true, 'N');
    ResidentStatus status;
    ResidentBlock* driver = check_resident(status);
    FUZZ_CHECK((driver != nullptr) != (status.missing || status.wrong_version));
    // Whatever bios_entry holds, a request fails or reads the real sector.
    std::array<uint8_t, 512> sector{};
    if (bios_disk(bios_read, 0x00, 0, 0, 1, 1, sector) == 0)
      FUZZ_CHECK(sector[510] == 0x55 && sector[511] == 0xAA);
    DriveParameters parameters;
    get_drive_parameters(0x00, parameters);
    dialogue.session.resident = driver;
    dialogue.session.resident_status = status;
    run_key_dialogue(dialogue.session, keys);
  }
  reset_bios_route();
  uninstall_kestor();
  return 0;
}
