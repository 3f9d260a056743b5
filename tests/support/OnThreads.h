// on_threads(): runs a test's rounds on several threads started together,
// for the thread tests of objects that share nothing between threads.
#ifndef NUBIX_TESTS_SUPPORT_ONTHREADS_H
#define NUBIX_TESTS_SUPPORT_ONTHREADS_H

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "tests/support/Gate.h"

namespace nubix {
namespace test {

// Runs round(t, i) for rounds rounds on each of threads threads started
// together, after setup(t) on the thread; every round must give true.
inline void on_threads(int threads, int rounds, const std::function<void(int)>& setup,
                       const std::function<bool(int, int)>& round) {
  Gate gate;
  std::vector<int> good(threads, 0);
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      gate.wait();
      setup(t);
      for (int i = 0; i < rounds; ++i) good[t] += round(t, i) ? 1 : 0;
    });
  }
  gate.open();
  for (std::thread& th : running) th.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(rounds, good[t]) << t;
}

}  // namespace test
}  // namespace nubix

#endif  // NUBIX_TESTS_SUPPORT_ONTHREADS_H
