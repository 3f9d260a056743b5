// Threads, locks and timers: four nubix::Threads add to one total under a
// SpinLock, and a periodic Timer counts ticks on the timer service's
// thread until it cancels itself.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "nubix/debug/Log.h"
#include "nubix/thread/Lock.h"
#include "nubix/thread/SpinLock.h"
#include "nubix/thread/Thread.h"
#include "nubix/thread/Timer.h"
#include "nubix/util/Singleton.h"

namespace {

struct Total {
  nubix::SpinLock lock_{"Total"};
  long value_ = 0;
};

// A thread is an object: run() is its body, start() and join() return 0
// or -1. The object must outlive the thread.
class Adder : public nubix::Thread {
 public:
  explicit Adder(Total* total) : Thread("adder"), total_(total) {}
  void run() override {
    for (int i = 0; i < 10000; ++i) {
      nubix::ScopeLock l(&total_->lock_, "Adder::run");  // released at scope end
      total_->value_ += 1;
    }
  }

 private:
  Total* const total_;
};

// Runs on the timer service's thread: keep timeout() short and share
// state with other threads under a lock or through atomics.
class Ticker : public nubix::Timer {
 public:
  Ticker() : Timer(NO_DELETE) {}
  void timeout(const timeval&) override {
    if (__atomic_add_fetch(&ticks_, 1, __ATOMIC_RELEASE) < 5) schedule_in(10);
  }
  int ticks() const { return __atomic_load_n(&ticks_, __ATOMIC_ACQUIRE); }

 private:
  int ticks_ = 0;
};

}  // namespace

int main() {
  nubix::Log::init("-", nubix::LOG_WARN, "", "/nonexistent");

  Total total;
  std::vector<std::unique_ptr<Adder>> adders;
  for (int i = 0; i < 4; ++i) {
    adders.emplace_back(new Adder(&total));
    if (adders.back()->start() != 0) return 1;
  }
  for (auto& a : adders) a->join();
  printf("total %ld\n", total.value_);
  if (total.value_ != 40000) return 1;

  // The process-wide timer service starts its thread on first use.
  nubix::Singleton<nubix::TimerSystem, true>::instance();
  Ticker ticker;
  ticker.schedule_in(10);
  for (int i = 0; i < 200 && ticker.ticks() < 5; ++i) usleep(10 * 1000);
  // A timer must not be destroyed while pending: cancel() (which waits for
  // a running timeout()) settles it either way.
  ticker.cancel();
  printf("ticks %d\n", ticker.ticks());
  return ticker.ticks() == 5 ? 0 : 1;
}
