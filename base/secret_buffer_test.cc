#include "base/secret_buffer.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/secret_memory.h"

namespace {

// Without CAP_IPC_LOCK (which root has, and which lifts the limit) from
// now on: true, or false when it cannot be given up.
bool drop_lock_capability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

// Run in a child, whose limit and capabilities are its own: 0, or which
// look failed.
int buffer_beyond_the_limit() {
  const rlimit small{64 * 1024, 64 * 1024};
  if (!drop_lock_capability() || setrlimit(RLIMIT_MEMLOCK, &small) != 0) return 2;
  SecretBuffer big(size_t{4} << 20);
  if (big.data == nullptr || big.size != size_t{4} << 20) return 3;
  if (!std::all_of(big.data, big.data + big.size, [](uint8_t b) { return b == 0; })) return 4;
  std::fill(big.data, big.data + big.size, uint8_t{0x5A});
#if !defined(__SANITIZE_ADDRESS__)  // whose mlock succeeds without locking
  if (take_memory_lock_failure() == nullptr) return 5;  // recorded, not fatal
#endif
  SecretBuffer taken(std::move(big));
  if (big.data != nullptr || taken.data[taken.size - 1] != 0x5A) return 6;
  release_secret_buffer(taken);
  if (taken.data != nullptr || taken.size != 0) return 7;
  return 0;
}

// A buffer larger than the locked-memory limit is still given, zeroed and
// whole: the lock is best effort, its failure only recorded. A large
// evidence set or archive is read through such buffers.
TEST(SecretBuffer, LargerThanTheLockLimitIsGivenUnlocked) {
  EXPECT_EXIT(std::_Exit(buffer_beyond_the_limit()), testing::ExitedWithCode(0), "");
}

}  // namespace
