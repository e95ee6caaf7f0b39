// The key dialogue fed a stream of keys: byte 0 chooses a plain or an
// encrypted floppy and the compatibility mode, byte 1 the length of a
// PGPPASS value that follows (0: none); the rest are the keys typed.
#include <string>

#include "dialogue_fixture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryImage image;
  if (size < 2) return 0;
  bool encrypted = data[0] & 1;
  const char modes[] = {'N', 'Y', 'X', 'N'};
  char mode = modes[data[0] >> 1 & 3];
  size_t pgppass_length = data[1];
  if (2 + pgppass_length > size) return 0;
  std::string pgppass(reinterpret_cast<const char*>(data + 2), pgppass_length);
  std::string_view keys(reinterpret_cast<const char*>(data + 2 + pgppass_length),
                        size - 2 - pgppass_length);

  DialogueSession dialogue(image, encrypted, mode);
  // PGPPASS is a C string: it ends at its first zero byte.
  if (pgppass_length > 0) dialogue.session.pgppass_value = pgppass.c_str();
  run_key_dialogue(dialogue.session, keys);
  // Whatever was typed, the passphrase buffers keep their last byte zero.
  FUZZ_CHECK(dialogue.session.keys.buffers.passphrase[255] == 0);
  FUZZ_CHECK(dialogue.session.keys.buffers.passphrase_confirm[255] == 0);
  return 0;
}
