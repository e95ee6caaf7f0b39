#include "disk/partition.h"

#include <array>
#include <cstddef>

#include "disk/bios_status.h"
#include "disk/partition_table.h"

namespace {

struct TableAddress {
  uint16_t cylinder = 0;
  uint16_t head = 0;
};

// One pass over one disk: the letter still to count down, the tables
// walked so far (so that a chain leading back is not walked again) and the
// result once found.
struct Pass {
  const SectorSource* source = nullptr;
  uint16_t disk = 0;
  char countdown = 'C';
  std::array<TableAddress, 1 + max_extended_depth> walked{};
  int walked_count = 0;
  bool found = false;
  uint16_t head = 0;
  uint16_t cylinder = 0;
  PartitionEnd end;
};

bool walked_already(const Pass& pass, TableAddress table) {
  for (int i = 0; i < pass.walked_count; ++i)
    if (pass.walked[i].cylinder == table.cylinder && pass.walked[i].head == table.head)
      return true;
  return false;
}

// Walks the table at `table`, counting every DOS partition or only up to
// the first; an extended partition's tables are always counted in full.
// Sets pass.found and stops when the DOS partition met at countdown 'C'
// has been reached.
void walk_table(Pass& pass, TableAddress table, bool count_every) {
  pass.walked[pass.walked_count++] = table;

  // Each table keeps its own entries while a nested one is read.
  std::array<uint8_t, table_sector_size> sector{};
  if (read_sectors(*pass.source, static_cast<uint16_t>(first_hard_disk + pass.disk), table.head,
                   table.cylinder, 1, 1, sector) != 0)
    return;  // a table that cannot be read holds no entries

  for (int i = 0; i < entries_per_table; ++i) {
    TableEntryFields entry = table_entry(sector, i);
    if (dos_partition(entry.type)) {
      if (pass.countdown == 'C') {
        pass.found = true;
        pass.head = entry.start.head;
        pass.cylinder = entry.start.cylinder;
        pass.end = {entry.end.cylinder, entry.end.head, entry.end.sector};
        return;
      }
      --pass.countdown;
      if (!count_every) return;
    } else if (entry.type == type_extended) {
      TableAddress next = {entry.start.cylinder, entry.start.head};
      if (walked_already(pass, next) || pass.walked_count >= static_cast<int>(pass.walked.size()))
        continue;
      walk_table(pass, next, true);
      if (pass.found) return;
    }
  }
}

// Returns true when the partition was found on `disk`.
bool pass_over(const SectorSource& source, uint16_t disk, char& countdown, bool count_every,
               uint16_t& drive, uint16_t& head, uint16_t& cylinder, PartitionEnd& end) {
  Pass pass;
  pass.source = &source;
  pass.disk = disk;
  pass.countdown = countdown;
  walk_table(pass, TableAddress{0, 0}, count_every);
  countdown = pass.countdown;
  if (!pass.found) return false;
  drive = disk;
  head = pass.head;
  cylinder = pass.cylinder;
  end = pass.end;
  return true;
}

}  // namespace

void find_partition(const SectorSource& source, char letter, uint16_t& drive, uint16_t& head,
                    uint16_t& cylinder, PartitionEnd& end) {
  drive = 255;
  // Letters below C name no partition; counting down from them would never
  // meet C.
  if (letter < 'C') return;
  char countdown = letter;

  if (pass_over(source, 0, countdown, false, drive, head, cylinder, end)) return;
  if (pass_over(source, 1, countdown, false, drive, head, cylinder, end)) return;
  // A full pass counts the disk's first DOS partition again, which its
  // first pass counted already (or would have).
  ++countdown;
  if (pass_over(source, 0, countdown, true, drive, head, cylinder, end)) return;
  ++countdown;
  pass_over(source, 1, countdown, true, drive, head, cylinder, end);
}

char parse_drive_letter(const char* text) {
  if (text == nullptr || text[0] == 0 || text[1] != 0) return 0;
  const char up = text[0] >= 'a' && text[0] <= 'z' ? static_cast<char>(text[0] - 32) : text[0];
  return up >= 'A' && up <= 'Z' ? up : 0;
}
