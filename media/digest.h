// Digests of what a conversion read and wrote, as an examiner records
// them (dc3dd's and ewfacquire's MD5, SHA-1 and SHA-256), through nettle.
#pragma once

#include <nettle/md5.h>
#include <nettle/sha1.h>
#include <nettle/sha2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

enum class DigestKind : uint8_t { md5, sha1, sha256 };
inline constexpr size_t digest_kinds = 3;

// "md5", "sha1", "sha256": as --hash names them, and as JSON keys.
const char* digest_name(DigestKind kind);
// "MD5", "SHA1", "SHA256": as the report lines name them.
const char* digest_title(DigestKind kind);

struct DigestSet {
  std::array<bool, digest_kinds> wanted{};
  md5_ctx md5{};
  sha1_ctx sha1{};
  sha256_ctx sha256{};
};

// Reads a list such as "md5,sha256" (any subset, each once) into `wanted`
// and starts each digest: true, or false with one line in `error`.
bool digests_parse(std::string_view list, DigestSet& out, std::string& error);

// Starts the digests `wanted` of `out`.
void digests_start(DigestSet& set);

void digests_update(DigestSet& set, std::span<const uint8_t> data);

// The lowercase hex digest of `kind` (which must be wanted); the digest
// starts again after it.
std::string digest_finish(DigestSet& set, DigestKind kind);

// The contexts hold state of what they read (plaintext, for an output):
// wiped.
void digests_wipe(DigestSet& set);

// Lowercase hex of `bytes`.
std::string hex_text(std::span<const uint8_t> bytes);
