/*
 * Hands out zeroed, page-aligned memory that is locked when allocated and wiped, unlocked and
 * freed on release. Both ends work out the same rounded length from the size, so `size` must not
 * be changed while the memory is held.
 */
#include "base/secret_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/secret_memory.h"
#include "base/wipe.h"

namespace {

size_t page_size() {
  const long page = sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<size_t>(page) : 4096;
}

}  // namespace

SecretBuffer::SecretBuffer(size_t bytes) {
  if (bytes == 0) return;
  // Whole pages: the lock and its undoing cover this buffer alone.
  const size_t page = page_size();
  // With 4096-byte pages, 5000 bytes become 8192.
  const size_t rounded = (bytes + page - 1) / page * page;
  void* memory = std::aligned_alloc(page, rounded);
  if (memory == nullptr) return;
  std::memset(memory, 0, rounded);
  lock_secret_memory(memory, rounded);
  data = static_cast<uint8_t*>(memory);
  size = bytes;
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data(std::exchange(other.data, nullptr)), size(std::exchange(other.size, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  // A self-move would otherwise free the memory it is meant to keep.
  if (this != &other) {
    release_secret_buffer(*this);
    data = std::exchange(other.data, nullptr);
    size = std::exchange(other.size, 0);
  }
  return *this;
}

SecretBuffer::~SecretBuffer() { release_secret_buffer(*this); }

void release_secret_buffer(SecretBuffer& buffer) {
  if (buffer.data == nullptr) return;
  const size_t page = page_size();
  const size_t rounded = (buffer.size + page - 1) / page * page;
  // Wiped before the unlock, while the pages still cannot go to swap.
  secure_wipe(buffer.data, rounded);
  munlock(buffer.data, rounded);
  std::free(buffer.data);
  // Makes a second release, such as the destructor's, do nothing.
  buffer.data = nullptr;
  buffer.size = 0;
}
