// The state of the one run, filled in order by start-up, the boot-sector
// check, the key dialogue and the conversion pass.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cipher/idea.h"
#include "disk/boot_sector.h"
#include "disk/partition.h"
#include "journal/journal.h"
#include "keys/key_state.h"
#include "resident/resident.h"

inline constexpr int no_protect_entry = -1;

struct RunState {
  char drive_letter = 0;
  DiskAddress address;
  bool has_partition_end = false;  // the letter named a partition of a table
  PartitionEnd partition_end;

  DiskGeometry geometry;
  uint16_t old_key_needed = 0;  // decrypt with the old key
  uint16_t new_key_needed = 0;  // encrypt with the new key

  char operation = 0;  // 'C' or 'D' for an encrypted disk
  Key old_key{};
  CheckValue old_check{};
  IdeaKey old_schedule{};
  bool old_from_driver = false;  // old_check and old_schedule came from the driver
  Key new_key{};
  CheckValue new_check{};
  IdeaKey new_schedule{};
  bool new_from_driver = false;

  int protect_index = no_protect_entry;
  // The boot sector as read at the start, for a boot track whose first
  // sector the pass cannot read again.
  std::array<uint8_t, boot_sector_size> boot_sector{};
};

// One track in memory. It starts at one sector and grows to one track; the
// boot sector stays in its first 512 bytes.
struct TrackBuffer {
  uint8_t* data = nullptr;
  size_t size = 0;
};

// Everything the run holds, in one record that is kept out of swap and
// wiped at every exit.
struct Session {
  RunState run;
  KeyState keys;
  TrackBuffer track_buffer;
  // The pass's ring of track buffers, allocated and locked with the track
  // buffer (so that a failed lock is told before any key is asked); null
  // when there is no memory for it, and the pass makes do with one track.
  TrackBuffer ring;
  const char* pgppass_value = nullptr;  // PGPPASS, inside the environment
  ResidentBlock* resident = nullptr;    // null without a usable driver
  ResidentStatus resident_status;

  // The pass's journal: its record lives outside the session (it is large
  // and holds nothing secret), its keys inside.
  JournalRecord* journal = nullptr;
  JournalKeys journal_keys;
  std::array<char, 48> journal_name{};  // in the state directory
  bool resuming = false;  // the journal of an earlier pass is being finished
};

// How a step of the run ends.
enum class Step : uint8_t {
  go_on,      // the run continues
  cancelled,  // the user cancelled: exit status 0
  failed,     // an error or an abort: exit status 1
};

inline int exit_status(Step step) { return step == Step::failed ? 1 : 0; }

inline BootSectorEdit boot_sector_of(TrackBuffer& buffer) {
  return BootSectorEdit(buffer.data, boot_sector_size);
}
