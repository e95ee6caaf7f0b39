// GNU ddrescue's mapfiles, as a rescue hands them over. A mapfile that
// parses holds contiguous areas from byte 0, none empty; its text reads
// back to the same map; its sectors not read, and the map sector by
// sector, cover what its areas say.
#include <string_view>

#include "fuzz_support.h"
#include "media/mapfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Mapfile map;
  std::string error;
  if (!mapfile_parse(text, map, error)) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  uint64_t end = 0;
  for (const MapArea& a : map.areas) {
    FUZZ_CHECK(a.pos == end && a.size > 0);
    end = a.pos + a.size;
  }
  FUZZ_CHECK(mapfile_fits(map, end, error));

  Mapfile again;
  FUZZ_CHECK(mapfile_parse(mapfile_text(map), again, error));
  FUZZ_CHECK(again.areas == map.areas && again.current_pos == map.current_pos &&
             again.current_status == map.current_status && again.current_pass == map.current_pass);

  for (const uint32_t sector : {512u, 4096u}) {
    const SectorRuns unread = mapfile_unread_sectors(map, sector);
    const Mapfile whole = mapfile_by_sectors(map, sector);
    uint64_t at = 0;
    for (const MapArea& a : whole.areas) {
      FUZZ_CHECK(a.pos == at && a.size > 0);
      at = a.pos + a.size;
      // Every sector of an area not read is in `unread`; a read area
      // holds none of them, but for a last sector cut short.
      const uint64_t first = a.pos / sector, last = (a.pos + a.size - 1) / sector;
      if (a.status != '+') {
        FUZZ_CHECK(runs_within(unread, first, last - first + 1) ==
                   (SectorRuns{{first, last - first + 1}}));
      } else {
        FUZZ_CHECK(a.pos % sector == 0);
        FUZZ_CHECK(runs_within(unread, first, last - first + 1).empty());
      }
    }
    FUZZ_CHECK(at == end);
  }
  return 0;
}
