#include "media/unread_medium.h"

namespace {

int unread_read(void* context, uint64_t first, uint32_t count, uint8_t* buffer) {
  const auto& m = *static_cast<const UnreadMedium*>(context);
  if (!runs_within(*m.unread, first, count).empty()) return EIO;
  return medium_read(*m.inner, first, count, buffer);
}

}  // namespace

void unread_medium_make(const Medium& inner, const SectorRuns& unread, UnreadMedium& out) {
  out.inner = &inner;
  out.unread = &unread;
  out.medium = {unread_read, nullptr, nullptr, &out, inner.sectors, inner.block_size};
}
