#include "workers/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct Tally {
  std::vector<std::atomic<int>> runs = std::vector<std::atomic<int>>(5000);
};

void count_item(void* context, uint32_t item) {
  static_cast<Tally*>(context)->runs[item].fetch_add(1, std::memory_order_relaxed);
}

// Every posted item runs exactly once, whether the helpers take them or
// the posters do, from one poster or two at once, over several runs in a
// row (4000 items: under the bound of outstanding ones).
TEST(Workers, EveryPostedItemRunsOnceInEachRun) {
  for (unsigned wanted : {0u, 1u, 8u}) {
    workers_start(wanted);
    for (unsigned posters : {1u, 2u}) {
      for (int round = 0; round < 3; ++round) {
        Tally tally;
        workers_begin(count_item, &tally);
        auto post_share = [&](uint32_t first) {
          for (uint32_t item = first; item < 4000; item += posters) workers_post(item);
        };
        std::vector<std::thread> threads;
        for (uint32_t p = 1; p < posters; ++p) threads.emplace_back(post_share, p);
        post_share(0);
        for (std::thread& t : threads) t.join();
        workers_finish();
        for (uint32_t i = 0; i < tally.runs.size(); ++i)
          ASSERT_EQ(tally.runs[i].load(), i < 4000 ? 1 : 0)
              << "item " << i << ", " << wanted << " helpers, " << posters << " posters";
      }
    }
    workers_stop();
    EXPECT_EQ(workers_running(), 0u);
  }
}

}  // namespace
