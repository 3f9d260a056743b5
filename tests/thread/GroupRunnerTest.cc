#include "nubix/thread/GroupRunner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace nubix {
namespace {

struct Item {
  int in = 0;
  int out = -1;
  size_t batch_size = 0;
};

// Many threads at once: each item runs exactly once and gets its own
// result back; the batch function never runs twice at a time nor over
// max_batch items, and a slow one makes the others gather into batches.
TEST(GroupRunnerTest, ItemsArrivingTogetherShareABatchAndEachGetsItsResult) {
  std::atomic<int> running(0), overlaps(0), batches(0), ran(0);
  const size_t MAX = 8;
  GroupRunner<Item> runner(
      [&](std::vector<Item*>& batch) {
        if (running.fetch_add(1) != 0) ++overlaps;
        ++batches;
        for (Item* it : batch) {
          it->out = it->in * 2;
          it->batch_size = batch.size();
          ++ran;
        }
        usleep(2000);  // a commit's round trip
        running.fetch_sub(1);
      },
      MAX);
  const int THREADS = 16, EACH = 50;
  std::vector<std::thread> threads;
  std::atomic<int> wrong(0);
  std::atomic<size_t> biggest(0);
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) {
        Item item;
        item.in = t * 1000 + i;
        runner.run(&item);
        if (item.out != item.in * 2 || item.batch_size == 0 || item.batch_size > MAX) ++wrong;
        size_t b = biggest.load();
        while (item.batch_size > b && !biggest.compare_exchange_weak(b, item.batch_size)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, wrong.load());
  EXPECT_EQ(0, overlaps.load());
  EXPECT_EQ(THREADS * EACH, ran.load());
  EXPECT_GT(biggest.load(), 1u);
  EXPECT_LT(batches.load(), THREADS * EACH / 2);
}

}  // namespace
}  // namespace nubix
