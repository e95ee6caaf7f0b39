/*
 * Keeps up to three running digests over one stream of data. A list of names sets the `wanted`
 * flags and starts the contexts, updates then feed the same bytes to each wanted digest, and
 * finishing one returns its hex text. The numeric value of DigestKind is the index that ties the
 * flags to the update functions. Pieces must arrive in stream order, because each context carries
 * on from the bytes before.
 */
#include "media/digest.h"

#include <functional>
#include <thread>
#include <vector>

#include "base/wipe.h"

namespace {

// Listed in enum order, the same order as the `updates` table in digests_update; a new kind needs
// its place in both.
constexpr std::array<DigestKind, digest_kinds> kinds = {DigestKind::md5, DigestKind::sha1,
                                                        DigestKind::sha256};

void update_md5(DigestSet& set, std::span<const uint8_t> data) {
  md5_update(&set.md5, data.size(), data.data());
}
void update_sha1(DigestSet& set, std::span<const uint8_t> data) {
  sha1_update(&set.sha1, data.size(), data.data());
}
void update_sha256(DigestSet& set, std::span<const uint8_t> data) {
  sha256_update(&set.sha256, data.size(), data.data());
}

}  // namespace

const char* digest_name(DigestKind kind) {
  switch (kind) {
    case DigestKind::md5: return "md5";
    case DigestKind::sha1: return "sha1";
    case DigestKind::sha256: return "sha256";
  }
  return "";
}

const char* digest_title(DigestKind kind) {
  switch (kind) {
    case DigestKind::md5: return "MD5";
    case DigestKind::sha1: return "SHA1";
    case DigestKind::sha256: return "SHA256";
  }
  return "";
}

bool digests_parse(std::string_view list, DigestSet& out, std::string& error) {
  // Names are collected in a scratch set, so a refused list leaves `out` as it was.
  DigestSet set;
  while (true) {
    const size_t comma = list.find(',');
    // Without a comma the position is npos and substr takes the whole rest, the last name.
    const std::string_view name = list.substr(0, comma);
    bool known = false;
    for (DigestKind kind : kinds) {
      if (name != digest_name(kind)) continue;
      auto& wanted = set.wanted[static_cast<size_t>(kind)];
      if (wanted) {
        error = "--hash names " + std::string(name) + " twice";
        return false;
      }
      wanted = known = true;
    }
    // An empty name matches no kind, so an empty list, "md5," and "md5,,sha1" are all refused
    // here.
    if (!known) {
      error = "--hash takes md5, sha1 and sha256, split by commas: not '" + std::string(name) + "'";
      return false;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  out.wanted = set.wanted;
  digests_start(out);
  return true;
}

// Starts all three contexts, whatever `wanted` says.
void digests_start(DigestSet& set) {
  md5_init(&set.md5);
  sha1_init(&set.sha1);
  sha256_init(&set.sha256);
}

void digests_update(DigestSet& set, std::span<const uint8_t> data) {
  void (*const updates[digest_kinds])(DigestSet&, std::span<const uint8_t>) = {
      update_md5, update_sha1, update_sha256};
  // Each digest is a chain of its own: those of a large piece run side by
  // side, one of them on this thread.
  const bool side_by_side = data.size() >= (256u << 10) && std::thread::hardware_concurrency() > 1;
  // The threads are joined when this vector goes out of scope, so `data` and `set` are no longer
  // in use by them once the function returns.
  std::vector<std::jthread> others;
  size_t mine = digest_kinds;
  for (size_t k = 0; k < digest_kinds; ++k) {
    if (!set.wanted[k]) continue;
    // The first wanted digest is held back for this thread. With md5 and sha256 wanted and a 1 MiB
    // piece, sha256 gets a thread and md5 runs below, at the same time.
    if (mine == digest_kinds) mine = k;
    else if (side_by_side) others.emplace_back(updates[k], std::ref(set), data);
    else updates[k](set, data);
  }
  // Comes after the loop so that the other threads are already running; with nothing wanted `mine`
  // is still 3 and no call is made.
  if (mine < digest_kinds) updates[mine](set, data);
}

std::string digest_finish(DigestSet& set, DigestKind kind) {
  // Sized for the longest of the three; `size` then cuts the text to the digest's own length.
  std::array<uint8_t, SHA256_DIGEST_SIZE> digest{};
  size_t size = 0;
  switch (kind) {
    case DigestKind::md5: md5_digest(&set.md5, size = MD5_DIGEST_SIZE, digest.data()); break;
    case DigestKind::sha1: sha1_digest(&set.sha1, size = SHA1_DIGEST_SIZE, digest.data()); break;
    case DigestKind::sha256: sha256_digest(&set.sha256, size = SHA256_DIGEST_SIZE, digest.data()); break;
  }
  return hex_text({digest.data(), size});
}

void digests_wipe(DigestSet& set) {
  secure_wipe(set.md5);
  secure_wipe(set.sha1);
  secure_wipe(set.sha256);
}

std::string hex_text(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    // High half first: 0x3f gives '3', then 'f'.
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}
