// A one-time gate for tests: threads wait() until some thread open()s it.
#ifndef NUBIX_TESTS_SUPPORT_GATE_H
#define NUBIX_TESTS_SUPPORT_GATE_H

#include <condition_variable>
#include <mutex>

namespace nubix {
namespace test {

class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace test
}  // namespace nubix

#endif  // NUBIX_TESTS_SUPPORT_GATE_H
