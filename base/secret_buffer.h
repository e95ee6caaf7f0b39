// A buffer for key material or plaintext: allocated page-aligned, kept out
// of swap (best effort, as lock_secret_memory), wiped with a wipe the
// compiler cannot drop and freed when its scope ends, on every path. Never
// copied; moving hands the memory over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

struct SecretBuffer {
  uint8_t* data = nullptr;
  size_t size = 0;

  SecretBuffer() = default;
  // `size` zero bytes; `data` stays null when memory runs out.
  explicit SecretBuffer(size_t bytes);
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  ~SecretBuffer();

  std::span<uint8_t> bytes() { return {data, size}; }
  std::span<const uint8_t> bytes() const { return {data, size}; }
};

// Wipes and frees the buffer now (its scope may last longer).
void release_secret_buffer(SecretBuffer& buffer);
