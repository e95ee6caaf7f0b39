#include "platform/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace {

struct Tally {
  std::vector<std::atomic<int>> runs = std::vector<std::atomic<int>>(5000);
};

void count_item(void* context, uint32_t item) {
  static_cast<Tally*>(context)->runs[item].fetch_add(1, std::memory_order_relaxed);
}

// Every released item runs exactly once, whether the helpers take them or
// the poster does, over several runs in a row.
TEST(Workers, EveryReleasedItemRunsOnceInEachRun) {
  for (unsigned wanted : {0u, 1u, 8u}) {
    workers_start(wanted);
    for (int round = 0; round < 3; ++round) {
      Tally tally;
      workers_begin(count_item, &tally);
      for (uint32_t n = 1; n <= 4000; n += 7) workers_release(n);
      workers_release(4000);
      workers_finish();
      for (uint32_t i = 0; i < tally.runs.size(); ++i)
        ASSERT_EQ(tally.runs[i].load(), i < 4000 ? 1 : 0) << "item " << i << ", " << wanted << " helpers";
    }
    workers_stop();
    EXPECT_EQ(workers_running(), 0u);
  }
}

}  // namespace
