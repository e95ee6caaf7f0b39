// The decrypted view of an encrypted floppy or partition: a disk and a key
// in, sectors in and out, without converting anything.
//
// A sector read through the view is byte for byte what a decryption pass
// would write there; a sector written through it is stored byte for byte as
// an encryption pass would store it. The view's sectors are numbered from
// the boot sector (0) of the floppy or partition to its end. Its boot sector
// reads as a decryption leaves it, and a write to it keeps the disk's marker
// and check value where they stand.
//
// A disk whose pass did not finish is read (never written) with the
// pass's journal: every sector reads as its plaintext, whichever state the
// pass left it in (converted, not yet, or, in the zone in flight, told by
// the journal's digests); a sector whose plaintext cannot be known (torn,
// or left by an earlier pass in a state of its own) fails with EIO.
//
// The view reads and writes through a medium its caller passes in with each
// call, so that it knows nothing of files or connections. The partition
// lookup, the key identification and the track transform are the ones the
// dialogue uses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/medium.h"
#include "cipher/idea.h"
#include "cipher/track.h"
#include "disk/boot_sector.h"
#include "disk/partition.h"
#include "journal/journal.h"
#include "keys/key_state.h"

inline constexpr uint16_t view_sector_size = 512;

// The caller's medium: a whole floppy image or a whole hard disk.
using ViewMedium = Medium;

// Why a disk was not opened.
enum class ViewRefusal : uint8_t {
  none,
  unreadable,        // a sector the view needs cannot be read
  no_partition,      // no partition has the letter
  not_boot_sector,   // no 0x55 0xAA signature
  in_progress,       // a pass began and did not finish: its journal is needed
  journal_refused,   // the journal does not describe the disk, or cannot be trusted
  key_missing,       // the pass changes the key: the other passphrase is needed too
  not_encrypted,
  bad_geometry,      // a geometry the pass could not serve
  wrong_passphrase,
};

// How the disk carries its key.
struct ViewKeyInfo {
  uint16_t key_v10 = 0;          // 1: a V1.0 key, 0: a V1.1 key
  bool v10_layout = false;       // the marker stands at 3 (else at 502)
  bool release_13_form = false;  // the check value is in the form of release 1.3
};

struct UnfinishedPass;

// An open view. Everything here is set by view_open and only read after it,
// so any number of threads may read and write through one view at once.
// The record holds key material: it lives in memory kept out of swap
// (view_create) and is wiped by view_destroy.
struct View {
  KeyState keys;      // the passphrase goes into keys.buffers.passphrase
  IdeaKey schedule{};  // of the key that opens the disk
  TrackKey track_key{};  // the schedule made ready once for every request

  bool floppy = true;
  char letter = 'A';
  PartitionEnd partition_end;  // hard disk: the last sector, physical
  uint16_t heads = 0;            // of the medium, as the BIOS addresses it
  uint16_t sectors_per_track = 0;
  uint16_t boot_cylinder = 0;  // physical address of the boot sector
  uint16_t boot_head = 0;
  uint64_t first_sector = 0;   // the boot sector's number on the medium
  uint64_t sectors = 0;        // the view's size: boot sector to the end, or to the clip
  uint64_t range_sectors = 0;  // those the pass converts, from the boot sector on
  DiskGeometry geometry;
  CheckValue check{};
  ViewKeyInfo key_info;
  bool unlocked = false;  // the schedule is that of the disk's key
  // Why the range may not be the disk's own, as the dialogue checks it
  // (empty when it is): a partition entry that cannot be trusted to bound
  // its partition, a range past the partition, the medium or cylinder
  // 1023, a file system that ends past the range. The dialogue refuses to
  // encrypt such a disk. An encrypted one it converts over the range its
  // boot sector gives, up to the last track the drive has: the view does
  // the same, and `warning` holds the dialogue's warning lines (joined by
  // line ends, none at the end; empty for a plain disk).
  std::array<char, 300> doubt{};
  // A hard disk's geometry guessed from its partition table when the
  // table's own entries do not bear it out (empty otherwise): named with a
  // refusal that it may have caused.
  std::array<char, 160> geometry_doubt{};
  std::array<char, 1024> warning{};
  std::array<uint8_t, boot_sector_size> boot{};  // as it stands on the medium

  // An unfinished disk's pass (null for a finished one): its journal and
  // its keys.
  UnfinishedPass* pass = nullptr;
};

// What the view keeps of an unfinished disk's pass.
struct UnfinishedPass {
  JournalRecord journal;
  std::array<uint8_t, journal_max_bytes> bytes{};  // the journal as read, for its authentication
  size_t length = 0;
  bool old_found = false, new_found = false;  // the keys the pass needs, found
  IdeaKey old_schedule{}, new_schedule{};
  JournalKeys journal_keys;
};

// A view in locked memory, all zero but compat_mode 'N'; null when memory
// runs out.
View* view_create();
// Wipes and frees the view (null is fine).
void view_destroy(View* view);

// What to open: `letter` 'A' or 'B' is a floppy (the whole medium), 'C' on
// a partition of the hard disk that the medium holds, found as the
// dialogue finds it. `drive_heads` and `drive_sectors` give the hard
// disk's geometry; 0 guesses it as the emulated PC does. A floppy drive has
// the standard geometry of the medium's size, and a floppy whose boot
// sector gives another is refused, as the dialogue refuses it; a medium of
// no standard size (which the dialogue attaches only with its geometry
// given) has the geometry its boot sector gives.
struct ViewTarget {
  char letter = 'A';
  uint16_t drive_heads = 0;
  uint16_t drive_sectors = 0;
};

// Opens the disk with the passphrase in view.keys.buffers.passphrase under
// view.keys.compat_mode, and wipes the passphrase whatever the outcome.
// Reads only. On a refusal `message` holds one line (no line end) saying
// why, and the view must not be read or written.
ViewRefusal view_open(View& view, const ViewMedium& medium, const ViewTarget& target,
                      std::span<char> message);

// view_open in two steps, for callers that try several passphrases or
// none. view_probe finds the disk and checks its boot sector and range
// without a key, as the dialogue checks them (see View::doubt): none for
// an encrypted disk the view can open. For a plain
// disk it returns not_encrypted with everything but the key filled in.
// view_unlock then identifies the key (after a probe that returned none)
// and wipes the passphrase; after wrong_passphrase it may be called again
// with another.
ViewRefusal view_probe(View& view, const ViewMedium& medium, const ViewTarget& target,
                       std::span<char> message);
ViewRefusal view_unlock(View& view, std::span<char> message);

// An unfinished disk (view_probe returned in_progress, with the range and
// everything but the key filled in): the journal that the boot sector's
// pass id names (journal_file_name), or that the user named, as read
// (journal_load). Refused when the disk does not bear it out or it is of
// the earlier form. `message` says why, in one line.
ViewRefusal view_attach_journal(View& view, std::span<const uint8_t> journal,
                                std::span<char> message);
// Then its keys, one passphrase a call (in view.keys.buffers.passphrase,
// wiped whatever the outcome), each identified under the scheme the
// journal names against the check values it names: wrong_passphrase for
// one that fits none, key_missing while a passphrase change lacks the
// other; with the last, the journal's authentication and the track before
// its position (converted, unless the disk is an older copy) are checked,
// reading the medium: journal_refused when either fails, none when the
// view is open.
ViewRefusal view_unlock_unfinished(View& view, const ViewMedium& medium, std::span<char> message);

// What a pass makes of the view's sectors [first, first + count) in `data`:
// every sector of the range but the boot sector deciphered with `old_key`
// (when not null), then enciphered with `new_key` (when not null); the boot
// sector marked with `new_check` (when not null) or else unmarked; sectors
// past the range left as they are. A pass over the whole view is this over
// every sector. The keys are prepared once (prepare_track_key): the view's
// own is view.track_key.
void view_convert(const View& view, uint64_t first, uint32_t count, uint8_t* data,
                  const TrackKey* old_key, const TrackKey* new_key, const CheckValue* new_check);

// Whole sectors [first, first + count) of the view. Both return 0 or an
// errno value: ERANGE past the end, EPERM for a write that would change the
// boot sector's geometry, volume serial or signature (every sector's
// cipher depends on them), EROFS for a write to an unfinished disk, EIO for
// a sector of an unfinished disk whose plaintext cannot be known, or what
// the medium returned. A write enciphers `data` in place before it stores
// it.
int view_read(const View& view, const ViewMedium& medium, uint64_t first, uint32_t count,
              uint8_t* data);
int view_write(const View& view, const ViewMedium& medium, uint64_t first, uint32_t count,
               uint8_t* data);

// The boot sector as it reads through the view (unmarked).
void view_plain_boot_sector(const View& view, std::span<uint8_t, boot_sector_size> out);
