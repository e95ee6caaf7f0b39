/*
 * Serves the plaintext of an encrypted floppy or partition sector by sector, leaving the medium
 * enciphered. Probing locates the boot sector and fills the View with the geometry and range;
 * unlocking turns a passphrase into the track key; from then on reads decipher and writes
 * encipher, with sectors counted from the boot sector. A disk whose pass broke off takes another
 * path: the probe answers in_progress with the range already set, a journal is attached, the
 * missing passphrases are tried one call at a time, and the disk can then be read but not written.
 */
#include "view/view.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/secret_memory.h"
#include "base/wipe.h"
#include "cipher/sector.h"
#include "cipher/track.h"
#include "disk/geometry.h"
#include "disk/bios_status.h"
#include "disk/range_check.h"
#include "keys/derivation.h"

namespace {


// The medium addressed as one BIOS hard disk (0x80), for the partition
// lookup and the boot sector.
struct ChsMedium {
  const ViewMedium* medium;
  uint16_t heads;
  uint16_t sectors_per_track;
};

// Adapts the linear read of a ViewMedium to the cylinder, head and sector calls that SectorSource
// makes. It answers with BIOS status codes, 0 for success, so the partition lookup sees the errors
// a real drive would give.
uint16_t read_chs(void* context, uint16_t drive, uint16_t head, uint16_t cylinder,
                  uint16_t sector, uint16_t count, std::span<uint8_t> buffer) {
  const auto& chs = *static_cast<const ChsMedium*>(context);
  if (drive != first_hard_disk) return bios_status_not_ready;  // the medium is the only disk
  // Sector numbers start at 1, so a 0 would wrap in the `sector - 1u` below. Widening count to
  // size_t first keeps the size comparison from overflowing.
  if (sector < 1 || count == 0 || buffer.size() < size_t{count} * view_sector_size)
    return bios_status_bad_command;
  // A transfer stays within one track: with 63 sectors per track, sector 60 and count 5 would end
  // at sector 64 and is refused.
  if (head >= chs.heads || sector + count - 1u > chs.sectors_per_track) return bios_status_sector_not_found;
  const uint64_t first =
      (uint64_t{cylinder} * chs.heads + head) * chs.sectors_per_track + (sector - 1u);
  // The geometry may describe more sectors than the medium holds, so the end of the transfer is
  // held against the real size as well.
  if (first + count > chs.medium->sectors) return bios_status_sector_not_found;
  if (chs.medium->read(chs.medium->context, first, count, buffer.data()) != 0)
    return bios_status_media_error;
  return 0;
}

// Formats the message and hands `why` back, so that a caller can refuse in a single return
// statement. A message too long for the span is cut but still terminated; an empty span means the
// caller wants no text. The attribute lets the compiler check the arguments against the format.
__attribute__((format(printf, 3, 4))) ViewRefusal refuse(ViewRefusal why, std::span<char> message,
                                                         const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (!message.empty()) std::vsnprintf(message.data(), message.size(), format, args);
  va_end(args);
  return why;
}

// Turns a disk address into a sector number from the start of the medium. With 16 heads and 63
// sectors per track, cylinder 0, head 1, sector 1 gives 63, and cylinder 1, head 0, sector 1 gives
// 1008. The sector must be at least 1.
uint64_t linear(uint16_t cylinder, uint16_t head, uint16_t sector, uint16_t heads,
                uint16_t sectors_per_track) {
  return (uint64_t{cylinder} * heads + head) * sectors_per_track + (sector - 1u);
}

// The medium as the drive a pass would see: whole cylinders, at most the
// 1024 the BIOS reports, of the geometry find_disk chose.
DriveParameters medium_drive(const View& view, const ViewMedium& medium) {
  // Heads and sectors per track must both be nonzero here, as their product divides the size. With
  // 16 heads and 63 sectors, 2,000,000 sectors make 1984 whole cylinders, which are then cut to
  // 1024.
  const uint64_t per_cylinder = uint64_t{view.heads} * view.sectors_per_track;
  return {static_cast<uint16_t>(std::min<uint64_t>(medium.sectors / per_cylinder, 1024)),
          view.heads, view.sectors_per_track};
}

// The text must already be terminated, since its length marks where to append. The first line gets
// no newline before it, and a line that does not fit is cut.
void append_line(std::array<char, 1024>& text, const char* line) {
  const size_t used = std::strlen(text.data());
  std::snprintf(text.data() + used, text.size() - used, "%s%s", used ? "\n" : "", line);
}

// Checks the disk as the dialogue checks it before its pass, and sets the
// range and the view's size. A geometry the pass could not serve is
// refused. A range or a partition entry that the dialogue would refuse to
// encrypt is noted in `doubt`; an encrypted disk (`marked`) is then served
// over the range its boot sector gives, up to the last track the medium
// has, with the dialogue's warning in `warning`.
ViewRefusal check_range(View& view, const ViewMedium& medium, bool marked,
                        std::span<char> message) {
  const DiskGeometry& g = view.geometry;
  const BootSectorView boot(view.boot);
  char reason[300];
  // This comes first because all that follows reckons with the boot sector's geometry.
  if (boot_geometry_problem(boot, reason))
    return refuse(ViewRefusal::bad_geometry, message, "%s", reason);
  // Only a floppy of no standard size arrives with zeros. They have to be replaced before
  // medium_drive divides by them.
  if (view.floppy && (view.heads == 0 || view.sectors_per_track == 0)) {
    view.heads = g.heads;
    view.sectors_per_track = g.sectors_per_track;
  }
  const DriveParameters drive = medium_drive(view, medium);
  if (drive_geometry_problem(g, drive, reason)) {
    if (view.floppy) return refuse(ViewRefusal::bad_geometry, message, "%s", reason);
    // A file system that mkfs.fat made without the drive's geometry.
    return refuse(ViewRefusal::bad_geometry, message, "%s (mkfs.fat -g %u/%u -h %llu makes one for it)",
                  reason, unsigned{drive.heads}, unsigned{drive.sectors_per_track},
                  static_cast<unsigned long long>(view.first_sector));
  }
  // No whole cylinder fits in the medium, so there is no range to serve.
  if (drive.cylinders == 0)
    return refuse(ViewRefusal::bad_geometry, message,
                  "%s would end beyond the end of the image (%llu sectors)",
                  view.floppy ? "the floppy" : "the partition",
                  static_cast<unsigned long long>(medium.sectors));

  const DiskAddress address = {static_cast<uint16_t>(view.floppy ? 0 : first_hard_disk),
                               view.boot_cylinder, view.boot_head};
  // A floppy has no partition table, hence no entry to bound it; the null pointer also selects the
  // floppy case further down.
  const PartitionEnd* end = view.floppy ? nullptr : &view.partition_end;
  // append_line looks for the terminator, so the text is emptied first; this also drops a warning
  // left by an earlier probe.
  view.warning[0] = 0;
  ChsMedium chs{&medium, view.heads, view.sectors_per_track};
  // The policy may change the range it is given. It works on a copy, so view.geometry keeps what
  // the boot sector says.
  DiskGeometry range = g;
  RangeFinding finding;
  apply_range_policy(SectorSource{read_chs, &chs}, boot, address, end, drive, marked, range, finding);
  std::copy(finding.doubt.begin(), finding.doubt.end(), view.doubt.begin());
  for (uint8_t i = 0; i < finding.paragraphs; ++i) append_line(view.warning, finding.paragraph[i].data());
  const bool clipped = finding.clipped;

  // Counts from the boot sector, not from the start of its cylinder, which is why boot_head tracks
  // are taken off. The last cylinder is reckoned from the boot sector's own. With last_cylinder 9,
  // 16 heads, boot head 1 and 63 sectors per track: (10 * 16 - 1) * 63 = 10017 sectors.
  view.range_sectors = (uint64_t{range.last_cylinder + 1u} * g.heads - view.boot_head) *
                       g.sectors_per_track;
  // The disk's own sectors: the floppy, or the partition its entry bounds.
  uint64_t own = medium.sectors;
  // An entry whose end is no valid address, or lies before the boot sector, leaves `own` at 0, and
  // the size then comes from the range alone. With 16 heads and 63 sectors per track, an end at
  // cylinder 1, head 15, sector 63 is sector 2015; from a boot sector at 63 that makes 2015 + 1 -
  // 63 = 1953 sectors.
  if (end) {
    own = 0;
    if (end->sector >= 1 && end->sector <= view.sectors_per_track && end->head < view.heads) {
      const uint64_t last =
          linear(end->cylinder, end->head, end->sector, view.heads, view.sectors_per_track);
      if (last >= view.first_sector) own = last + 1 - view.first_sector;
    }
  }
  // Past a clip there is nothing; a range past the disk's own end takes
  // the sectors it converts with it.
  view.sectors = clipped ? view.range_sectors : std::max(own, view.range_sectors);
  // The subtraction cannot wrap: find_disk has already read the boot sector at first_sector, so it
  // lies inside the medium.
  view.sectors = std::min(view.sectors, medium.sectors - view.first_sector);
  // Keeps range_sectors no larger than sectors, so that the part to decipher never reaches past
  // what the view serves.
  view.range_sectors = std::min(view.range_sectors, view.sectors);
  return ViewRefusal::none;
}

// Finds the boot sector and reads it into view.boot, setting first_sector and the drive geometry
// on the way. A floppy's boot sector is the medium's first sector; a hard disk's is found through
// the partition table, which takes a geometry first, since the table's addresses are cylinders and
// heads.
ViewRefusal find_disk(View& view, const ViewMedium& medium, const ViewTarget& target,
                      std::span<char> message) {
  if (view.floppy) {
    view.first_sector = 0;
    if (medium.sectors == 0 || medium.read(medium.context, 0, 1, view.boot.data()) != 0)
      return refuse(ViewRefusal::unreadable, message, "the boot sector cannot be read");
    // The drive the dialogue attaches: the standard one of the image's
    // size. Of another size it needs the geometry given; the view then
    // takes the boot sector's (check_range).
    DriveGeometry drive{};  // stays zero for a size of no standard floppy
    standard_floppy_geometry(medium.sectors * view_sector_size, drive);
    view.heads = drive.heads;
    view.sectors_per_track = drive.sectors_per_track;
    return ViewRefusal::none;
  }
  std::array<uint8_t, boot_sector_size> table{};
  if (medium.sectors == 0 || medium.read(medium.context, 0, 1, table.data()) != 0)
    return refuse(ViewRefusal::unreadable, message, "the master partition table cannot be read");
  DriveGeometry drive{0, target.drive_heads, target.drive_sectors};
  // The target's geometry is used when both its numbers are given; a zero in either makes the
  // partition table and the medium's size decide.
  if ((drive.heads == 0 || drive.sectors_per_track == 0) &&
      !guess_hard_disk_geometry(table, medium.sectors, drive))
    return refuse(ViewRefusal::bad_geometry, message,
                  "the image is too small for a hard disk of 16 heads and 63 sectors");
  view.heads = drive.heads;
  view.sectors_per_track = drive.sectors_per_track;
  // A guess that the table's own entries do not bear out is named when the
  // partition cannot be served under it.
  char* doubt = view.geometry_doubt.data();
  doubt[0] = 0;
  if (target.drive_heads == 0 && !table_agrees_with(table, drive))
    std::snprintf(doubt, view.geometry_doubt.size(),
                  "the disk is taken as %u cylinders, %u heads, %u sectors per track, a guess "
                  "that its partition table does not bear out",
                  unsigned{drive.cylinders}, unsigned{drive.heads}, unsigned{drive.sectors_per_track});

  ChsMedium chs{&medium, view.heads, view.sectors_per_track};
  const SectorSource source{read_chs, &chs};
  // `disk` starts at 255 so that a lookup that finds nothing is told from a partition on disk 0,
  // the only disk there is.
  uint16_t disk = 255, head = 0, cylinder = 0;
  find_partition(source, target.letter, disk, head, cylinder, view.partition_end);
  if (disk != 0)
    return refuse(ViewRefusal::no_partition, message, "no partition has the letter %c",
                  target.letter);
  view.boot_cylinder = cylinder;
  view.boot_head = head;
  view.first_sector = linear(cylinder, head, 1, view.heads, view.sectors_per_track);
  // Tested before the read, which would fail as well, so that the message names the guessed
  // geometry as the likely cause instead of reporting an unreadable sector.
  if (doubt[0] && (head >= view.heads || cylinder >= drive.cylinders))
    return refuse(ViewRefusal::bad_geometry, message,
                  "the boot sector of %c: (cylinder %u, head %u) lies outside the drive: %s",
                  target.letter, cylinder, head, doubt);
  if (read_sectors(source, first_hard_disk, head, cylinder, 1, 1, view.boot) != 0)
    return refuse(ViewRefusal::unreadable, message,
                  "the boot sector of %c: (cylinder %u, head %u) cannot be read", target.letter,
                  cylinder, head);
  return ViewRefusal::none;
}

// Classifies the disk step by step, each step relying on the one before: the letter picks floppy
// or hard disk, find_disk loads the boot sector, its signature is tested before its geometry is
// trusted, and check_range runs before the encryption state is reported. A plain disk thus still
// leaves the view with its range and size filled in.
ViewRefusal probe_disk(View& view, const ViewMedium& medium, const ViewTarget& target,
                       std::span<char> message) {
  view.letter = target.letter;
  view.floppy = target.letter == 'A' || target.letter == 'B';
  view.geometry_doubt[0] = 0;
  if (!view.floppy && target.letter < 'C')
    return refuse(ViewRefusal::no_partition, message, "no partition has the letter %c",
                  target.letter);
  if (ViewRefusal r = find_disk(view, medium, target, message); r != ViewRefusal::none) return r;

  const BootSectorView boot(view.boot);
  if (!has_boot_signature(boot))
    return refuse(ViewRefusal::not_boot_sector, message,
                  "this is not a boot sector (no 0x55 0xAA at its end)%s%s",
                  view.geometry_doubt[0] ? "; " : "", view.geometry_doubt.data());
  view.geometry = get_geometry(boot);
  view.key_info.v10_layout = std::equal(encryption_marker.begin(), encryption_marker.end(),
                                        boot.begin() + marker_offset_v10);
  // Asked before the plain marker test, since a partly converted disk must not be opened with one
  // key throughout. check_range runs even though the answer is a refusal: view_attach_journal and
  // the reads after it use the range it sets.
  if (boot_sector_in_progress(boot)) {
    // Held to the range it was converted over, as the dialogue holds it.
    if (ViewRefusal r = check_range(view, medium, true, message); r != ViewRefusal::none) return r;
    return refuse(ViewRefusal::in_progress, message,
                  "a pass over this disk did not finish: it is partly converted, and only its "
                  "journal tells which sectors are");
  }
  const bool marked = boot_sector_marked(boot);
  if (ViewRefusal r = check_range(view, medium, marked, message); r != ViewRefusal::none) return r;
  if (!marked) return refuse(ViewRefusal::not_encrypted, message, "this disk is not encrypted");
  return ViewRefusal::none;
}

// Needs a boot sector loaded by the probe and passphrases in view.keys. The raw key lives only in
// the local variable and is wiped on both ways out; what remains in the view is the expanded
// schedule and the track key made from it.
ViewRefusal unlock(View& view, std::span<char> message) {
  const BootSectorView boot(view.boot);
  Key key{};
  const KeyFit fit = identify_disk_key(view.keys, key, view.check, boot);
  // A check value in release 1.3's form belongs to the right key: the view
  // opens the disk without rewriting it.
  if (!fit.opens && !fit.release_13_form) {
    secure_wipe(key);
    return refuse(ViewRefusal::wrong_passphrase, message, "wrong passphrase");
  }
  idea_expand_key(key, view.schedule);
  secure_wipe(key);
  prepare_track_key(view.schedule, view.track_key);
  view.key_info.key_v10 = view.keys.old_key_v10;
  // Set only when the older form is what let the key in; a check value that opens in the ordinary
  // way leaves it false.
  view.key_info.release_13_form = fit.release_13_form && !fit.opens;
  view.unlocked = true;
  return ViewRefusal::none;
}

// The pass's work on the view's sectors [first, first + count) in `data`,
// one piece of a track at a time: the boot sector excepted, each sector of
// the range is deciphered with `old_key` (when not null), then enciphered
// with `new_key` (when not null); sectors past the range stay as they are.
void convert(const View& view, uint64_t first, uint32_t count, uint8_t* data,
             const TrackKey* old_key, const TrackKey* new_key) {
  const uint16_t spt = view.sectors_per_track;
  uint64_t end = std::min<uint64_t>(first + count, view.range_sectors);
  // Each turn handles the rest of one track, because cylinder and head go into the cipher and
  // change at its end. With first_sector 63, 16 heads, 63 sectors per track, first 60 and count
  // 10: sector 61 of head 1 with 3 pieces, then sector 1 of head 2 with 7.
  for (uint64_t i = first; i < end;) {
    const uint64_t at = view.first_sector + i;
    const auto sector = static_cast<uint16_t>(at % spt + 1);
    const auto head = static_cast<uint16_t>(at / spt % view.heads);
    const auto cylinder = static_cast<uint16_t>(at / spt / view.heads);
    const auto pieces = static_cast<uint16_t>(std::min<uint64_t>(end - i, spt - sector + 1u));
    // Names the sector to leave out by its number within the track. Numbers start at 1, so 0
    // leaves none out.
    const uint16_t skip = i == 0 ? sector : 0;  // the boot sector
    transform_sectors_prepared(std::span<uint8_t>(data + (i - first) * view_sector_size,
                                                  size_t{pieces} * view_sector_size),
                               sector, pieces, view_sector_size, cylinder, head,
                               view.geometry.volume_serial, old_key, new_key, skip);
    i += pieces;
  }
}

struct ByteRange {
  size_t from, to;  // [from, to)
};

// Boot-sector bytes every sector's cipher, or the range, depends on.
constexpr ByteRange fixed_fields[] = {{11, 13}, {19, 21}, {24, 28}, {32, 36}, {39, 43}, {510, 512}};

// Written as a subtraction so that a huge first or count cannot wrap the sum round into range. An
// empty request right at the end is in range.
bool in_range(const View& view, uint64_t first, uint32_t count) {
  return first <= view.sectors && count <= view.sectors - first;
}

// ---- an unfinished disk ----

// Whether a passphrase opens a key the pass needs, under the scheme the
// journal names.
// The dialogue's cascade against the check value the journal names.
bool fits(KeyState& keys, const CheckValue& want, IdeaKey& schedule) {
  Key key{};
  CheckValue check{};
  // identify_against works on the shared KeyState, so the flag describing the disk is put back
  // after the attempt. A trial against one check value then leaves no trace for the next.
  const uint16_t disk_v10 = keys.old_key_v10;
  bool fit = identify_against(keys, key, check, want);
  keys.old_key_v10 = disk_v10;
  if (fit) idea_expand_key(key, schedule);
  secure_wipe(key);
  return fit;
}

// The result points at the schedules inside `p`, so it must not outlive the pass.
ConversionKeys conversion_of(const UnfinishedPass& p, const View& view) {
  return {p.journal.operation, &p.old_schedule, &p.new_schedule, view.geometry.volume_serial};
}

struct SectorPlace {
  uint32_t track;  // counted from the boot sector's
  uint16_t sector, cylinder, head;
};

// The track is counted from the boot sector as the journal counts it, while cylinder and head are
// those of the drive. The two agree because the boot sector is the first of its track. With
// first_sector 63, 16 heads and 63 sectors per track, n = 63 is track 1, but head 2, sector 1 of
// cylinder 0.
SectorPlace place_of(const View& view, uint64_t n) {
  const uint64_t at = view.first_sector + n;
  return {static_cast<uint32_t>(n / view.sectors_per_track),
          static_cast<uint16_t>(at % view.sectors_per_track + 1),
          static_cast<uint16_t>(at / view.sectors_per_track / view.heads),
          static_cast<uint16_t>(at / view.sectors_per_track % view.heads)};
}

// A binary search by track, then sector; it relies on the sorting that view_attach_journal does.
// Returns null when the journal has no entry for the sector.
const LeftSector* left_at(const JournalRecord& j, uint32_t track, uint16_t sector) {
  const LeftSector* end = j.left.data() + j.left_count;
  const LeftSector* at = std::lower_bound(
      j.left.data(), end, std::pair{track, sector},
      [](const LeftSector& l, const std::pair<uint32_t, uint16_t>& p) {
        return l.track != p.first ? l.track < p.first : l.sector < p.second;
      });
  return at != end && at->track == track && at->sector == sector ? at : nullptr;
}

// Where the pass left a sector (read into `data`).
enum class Left : uint8_t { before, after, unknown };

// `data` must still hold the sector as read from the medium, because the digests are compared with
// its raw contents. The journal's list of left sectors is asked first, since those are exceptions
// to what the track's position says.
Left state_of(const View& view, const SectorPlace& p, std::span<const uint8_t> data) {
  const UnfinishedPass& pass = *view.pass;
  const JournalRecord& j = pass.journal;
  auto classified = [&](const SectorDigest& was) {
    switch (classify_sector(pass.journal_keys, conversion_of(pass, view), was, p.track,
                            p.cylinder, p.head, p.sector, data)) {
      case SectorState::as_it_was: return Left::before;
      case SectorState::converted: return Left::after;
      case SectorState::torn: break;
    }
    return Left::unknown;
  };
  if (const LeftSector* left = left_at(j, p.track, p.sector)) {
    switch (left->why) {
      case LeftWhy::unread: return Left::before;
      case LeftWhy::unwritten:
      case LeftWhy::torn: return classified(left->digest);
      case LeftWhy::done: return Left::after;
      case LeftWhy::kept: return Left::unknown;
    }
  }
  // Tracks before `position` are finished and those from `zone_end` on untouched. Only the zone
  // between needs the digests, as a write there may or may not have reached the disk.
  if (p.track < j.position) return Left::after;
  if (p.track >= j.zone_end) return Left::before;
  // The digests run track by track from the start of the zone. With position 10 and 18 sectors per
  // track, sector 5 of track 12 has index 2 * 18 + 5 - 1 = 40.
  const SectorDigest& was =
      j.digests[size_t{p.track - j.position} * j.geometry.sectors_per_track + p.sector - 1u];
  // The writer never writes a sector of the zone that has no digest.
  return was == SectorDigest{} ? Left::before : classified(was);
}

// The plaintext of each sector of [first, first + count) of an unfinished
// disk, read into `data`; EIO when one cannot be known.
int read_unfinished(const View& view, uint64_t first, uint32_t count, uint8_t* data) {
  const UnfinishedPass& pass = *view.pass;
  const JournalOperation op = pass.journal.operation;
  for (uint64_t n = first; n < first + count; ++n) {
    std::span<uint8_t> sector(data + (n - first) * view_sector_size, view_sector_size);
    // The boot sector comes from the journal, not from the medium, where it carries the marks of
    // the unfinished pass.
    if (n == 0) {
      BootSectorEdit boot(sector.data(), boot_sector_size);
      journal_final_boot_sector(pass.journal, boot);
      unmark_boot_sector(boot);
      continue;
    }
    if (n >= view.range_sectors) continue;
    const SectorPlace p = place_of(view, n);
    const Left left = state_of(view, p, sector);
    if (left == Left::unknown) return EIO;
    // Picks the key the sector is enciphered with now, null when it is already plaintext.
    // Decryption leaves plaintext behind it and encryption has plaintext ahead; in a passphrase
    // change, sectors already done need the new key and the others the old one.
    const IdeaKey* key = left == Left::after ? (op == JournalOperation::decryption ? nullptr
                                                                                    : &pass.new_schedule)
                                             : (op == JournalOperation::encryption ? nullptr
                                                                                   : &pass.old_schedule);
    if (key) decrypt_sector(sector, p.cylinder, p.head, p.sector, view.geometry.volume_serial, *key);
  }
  return 0;
}

// A sector of the pass's track, read from the view's medium.
struct TrackSource {
  const View* view;
  const ViewMedium* medium;
};

bool read_pass_sector(void* context, uint32_t track, uint16_t sector, std::span<uint8_t> out) {
  const auto& source = *static_cast<const TrackSource*>(context);
  // The journal's track and sector become a number counted from the boot sector: with 63 sectors
  // per track, track 2, sector 1 is 126. Anything past the view counts as a failed read.
  const uint64_t n = uint64_t{track} * source.view->sectors_per_track + sector - 1u;
  return n < source.view->sectors &&
         source.medium->read(source.medium->context, source.view->first_sector + n, 1,
                             out.data()) == 0;
}
}  // namespace

// Returns null when memory runs out. The caller owns the view and must give it back through
// view_destroy, which wipes the keys in it.
View* view_create() {
  auto* view = new (std::nothrow) View;
  if (view) lock_secret_memory(view, sizeof *view);
  return view;
}

void view_destroy(View* view) {
  if (!view) return;
  // The pass goes first: wiping the view also wipes the pointer to it.
  if (view->pass) {
    secure_wipe(*view->pass);
    delete view->pass;
  }
  secure_wipe(*view);
  delete view;
}

// Called after view_probe has answered in_progress, as it compares the journal with the boot
// sector and address found there. It may be called again with another journal; the UnfinishedPass
// is then reused. The journal is only checked for fit here, since authenticating it takes the
// keys.
ViewRefusal view_attach_journal(View& view, std::span<const uint8_t> journal,
                                std::span<char> message) {
  if (!message.empty()) message[0] = 0;
  if (!view.pass) {
    view.pass = new (std::nothrow) UnfinishedPass;
    if (!view.pass) return refuse(ViewRefusal::journal_refused, message, "out of memory");
    lock_secret_memory(&view.pass->journal_keys, sizeof view.pass->journal_keys);
    lock_secret_memory(&view.pass->old_schedule, sizeof view.pass->old_schedule);
    lock_secret_memory(&view.pass->new_schedule, sizeof view.pass->new_schedule);
  }
  UnfinishedPass& pass = *view.pass;
  JournalRecord& j = pass.journal;
  // The size is tested before the bytes are copied into the fixed buffer below.
  if (journal.size() > pass.bytes.size() || !journal_decode(journal, j))
    return refuse(ViewRefusal::journal_refused, message, "the journal is no journal of this program");
  if (j.version < 2)
    return refuse(ViewRefusal::journal_refused, message,
                  "the journal was written by an earlier release of drellic, which must finish "
                  "its pass");
  const DiskAddress address = {static_cast<uint16_t>(view.floppy ? 0 : first_hard_disk),
                               view.boot_cylinder, view.boot_head};
  if (const char* why = journal_disk_mismatch(j, view.boot, view.geometry, address))
    return refuse(ViewRefusal::journal_refused, message, "the journal does not describe this disk: %s",
                  why);
  // The raw bytes are kept because view_unlock_unfinished authenticates them, not the decoded
  // record.
  std::copy(journal.begin(), journal.end(), pass.bytes.begin());
  pass.length = journal.size();
  // Encryption has no old key and decryption no new one, so the absent key counts as found. Only a
  // passphrase change leaves both to be found.
  pass.old_found = j.operation == JournalOperation::encryption;
  pass.new_found = j.operation == JournalOperation::decryption;
  // left_at searches this list by halves and would miss entries in any other order.
  std::sort(j.left.begin(), j.left.begin() + j.left_count,
            [](const LeftSector& a, const LeftSector& b) {
              return a.track != b.track ? a.track < b.track : a.sector < b.sector;
            });
  // Sectors past the tracks the journal covers were not part of the pass, so they are served as
  // they stand.
  view.range_sectors = std::min(view.range_sectors, uint64_t{j.total_tracks} * view.sectors_per_track);
  return ViewRefusal::none;
}

// Takes one passphrase per call and keeps what it has found in the pass. A passphrase change
// therefore usually needs two calls: the first answers key_missing and names the one still wanted.
// Passphrases are wiped from the buffers on each way out, so the caller must enter them anew every
// time.
ViewRefusal view_unlock_unfinished(View& view, const ViewMedium& medium, std::span<char> message) {
  if (!message.empty()) message[0] = 0;
  if (!view.pass) {
    wipe_passphrases(view.keys.buffers);
    return refuse(ViewRefusal::in_progress, message, "no journal is attached");
  }
  UnfinishedPass& pass = *view.pass;
  const JournalRecord& j = pass.journal;
  bool found = false;
  // One call fills at most one key. A key already found is not tried again, so a second passphrase
  // goes straight to the one that is missing.
  if (!pass.old_found && fits(view.keys, j.old_check, pass.old_schedule))
    found = pass.old_found = true;
  else if (!pass.new_found && fits(view.keys, j.new_check, pass.new_schedule))
    found = pass.new_found = true;
  wipe_passphrases(view.keys.buffers);
  if (!found) return refuse(ViewRefusal::wrong_passphrase, message, "wrong passphrase");
  if (!pass.old_found || !pass.new_found)
    return refuse(ViewRefusal::key_missing, message,
                  "this disk's passphrase change did not finish: its %s passphrase is needed too",
                  pass.old_found ? "new" : "old");
  view.key_info.key_v10 = j.operation == JournalOperation::decryption ? j.old_v10 : j.new_v10;
  // The journal's keys are derived from the disk's keys, so this has to wait until every key the
  // operation uses is known. A null stands for the side that is plaintext.
  derive_journal_keys(j.operation == JournalOperation::encryption ? nullptr : &pass.old_schedule,
                      j.operation == JournalOperation::decryption ? nullptr : &pass.new_schedule,
                      pass.journal_keys, journal_digest_kind(j));
  if (!journal_authentic(std::span<const uint8_t>(pass.bytes.data(), pass.length), pass.journal_keys))
    return refuse(ViewRefusal::journal_refused, message,
                  "the journal does not authenticate under these keys");
  // An authentic journal can still belong to a later state of the disk than this copy. The pass's
  // own sectors are therefore read back and compared before anything is deciphered by the
  // journal's word.
  TrackSource source{&view, &medium};
  const DiskAddress first{0, view.boot_cylinder, view.boot_head};
  if (!journal_track_before_converted(j, pass.journal_keys, conversion_of(pass, view), first,
                                      {read_pass_sector, &source}))
    return refuse(ViewRefusal::journal_refused, message,
                  "the journal does not describe this disk: the disk is an older copy of the one "
                  "it describes, from before the last track it calls converted");
  view.unlocked = true;
  return ViewRefusal::none;
}

ViewRefusal view_probe(View& view, const ViewMedium& medium, const ViewTarget& target,
                       std::span<char> message) {
  if (!message.empty()) message[0] = 0;
  return probe_disk(view, medium, target, message);
}

// Wipes the passphrases whether or not they fit, and on a refusal the schedule and track key too,
// so a key from an earlier unlock does not survive a wrong passphrase.
ViewRefusal view_unlock(View& view, std::span<char> message) {
  if (!message.empty()) message[0] = 0;
  ViewRefusal result = unlock(view, message);
  wipe_passphrases(view.keys.buffers);
  if (result != ViewRefusal::none) {
    secure_wipe(view.schedule);
    wipe_track_key(view.track_key);
  }
  return result;
}

ViewRefusal view_open(View& view, const ViewMedium& medium, const ViewTarget& target,
                      std::span<char> message) {
  ViewRefusal result = view_probe(view, medium, target, message);
  if (result == ViewRefusal::none) return view_unlock(view, message);
  // view_unlock, which otherwise wipes the passphrases, is not reached on this path.
  wipe_passphrases(view.keys.buffers);
  return result;
}

// convert leaves the boot sector's bytes alone, so its marks are set here when the run starts at
// sector 0. A check value marks it as encrypted; null removes the marks, as for plaintext.
void view_convert(const View& view, uint64_t first, uint32_t count, uint8_t* data,
                  const TrackKey* old_key, const TrackKey* new_key, const CheckValue* new_check) {
  convert(view, first, count, data, old_key, new_key);
  if (first != 0 || count == 0) return;
  BootSectorEdit boot(data, boot_sector_size);
  if (new_check)
    mark_boot_sector(boot, *new_check);
  else
    unmark_boot_sector(boot);
}

// Returns 0 or an errno value, passing on the medium's own error unchanged. The sectors are read
// raw into `data` and deciphered in place, by the journal when a pass is attached and otherwise
// with the single track key.
int view_read(const View& view, const ViewMedium& medium, uint64_t first, uint32_t count,
              uint8_t* data) {
  if (!in_range(view, first, count)) return ERANGE;
  if (count == 0) return 0;
  if (int error = medium.read(medium.context, view.first_sector + first, count, data)) return error;
  if (view.pass) return read_unfinished(view, first, count, data);
  view_convert(view, first, count, data, &view.track_key, nullptr, nullptr);
  return 0;
}

// Enciphers in place, so the caller's buffer holds ciphertext afterwards and must not be reused as
// plaintext. With a journal attached it refuses with EROFS, since the journal's record of each
// sector would no longer hold.
int view_write(const View& view, const ViewMedium& medium, uint64_t first, uint32_t count,
               uint8_t* data) {
  if (view.pass) return EROFS;
  if (!in_range(view, first, count)) return ERANGE;
  if (count == 0) return 0;
  if (first == 0) {
    // Compared before anything in `data` changes, so a refused write leaves the buffer as it was.
    // A changed field would make sectors already on the disk decipher wrongly or shift the range.
    for (const ByteRange& r : fixed_fields)
      if (!std::equal(data + r.from, data + r.to, view.boot.begin() + r.from)) return EPERM;
    // The marker and check value stay where they stand on the disk.
    auto keep = [&](size_t at) {
      std::copy_n(view.boot.begin() + at, 8, data + at);
    };
    keep(marker_offset);
    if (view.key_info.v10_layout) keep(marker_offset_v10);
  }
  // Runs after the boot sector is patched. It skips that sector, which goes to the disk
  // unenciphered with the marks just put back.
  convert(view, first, count, data, nullptr, &view.track_key);
  return medium_write(medium, view.first_sector + first, count, data);
}

// Works from the copy the probe loaded and reads nothing from the medium, so it needs no key. With
// a journal attached, the boot sector the pass would have ended with is used before the marks are
// removed.
void view_plain_boot_sector(const View& view, std::span<uint8_t, boot_sector_size> out) {
  std::copy(view.boot.begin(), view.boot.end(), out.begin());
  if (view.pass) journal_final_boot_sector(view.pass->journal, out);
  unmark_boot_sector(out);
}
