#include "nubix/thread/Timer.h"

#include <time.h>

#include <cstdint>
#include <cstring>

#include <chrono>
#include <vector>

#include "nubix/thread/Thread.h"

namespace nubix {

namespace {

const int64_t kNsPerSec = 1000000000LL;

timeval now_tod() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return tv;
}

timeval add_ms(timeval tv, int64_t ms) {
  int64_t usec = static_cast<int64_t>(tv.tv_usec) + ms * 1000;
  tv.tv_sec += usec / 1000000;
  tv.tv_usec = usec % 1000000;
  if (tv.tv_usec < 0) {
    tv.tv_usec += 1000000;
    tv.tv_sec -= 1;
  }
  return tv;
}

// A kept offset between the time of day and the monotonic clock is renewed
// when a fresh measurement differs by more than this.
const int64_t kTodOffsetSlackNs = 1000000;
// A measurement whose two monotonic reads are further apart than this was
// interrupted; it is taken again (at most three times, the best one kept).
const int64_t kQuickReadNs = 20000;
// Times of day beyond this (year 2262) are taken as this; before 1970 as 1970.
const int64_t kMaxTodSec = INT64_MAX / kNsPerSec - 1;

// The time of day minus the monotonic clock, in ns, with the time of day
// read between two monotonic reads.
int64_t measure_tod_offset_ns() {
  int64_t best_gap = INT64_MAX;
  int64_t offset = 0;
  for (int i = 0; i < 3 && best_gap > kQuickReadNs; ++i) {
    int64_t m1 = TimerSystem::monotonic_ns();
    timeval tv = now_tod();
    int64_t m2 = TimerSystem::monotonic_ns();
    if (m2 - m1 < best_gap) {
      best_gap = m2 - m1;
      offset = static_cast<int64_t>(tv.tv_sec) * kNsPerSec + tv.tv_usec * 1000LL -
               (m1 + (m2 - m1) / 2);
    }
  }
  return offset;
}

}  // namespace

// ---------------------------------------------------------------- Timer

void Timer::forget_firing() { system_->forget(this); }

void Timer::schedule_in(int milliseconds) {
  Singleton<TimerSystem, true>::instance()->schedule_in(milliseconds, this);
}

void Timer::schedule_at(const timeval* when) {
  Singleton<TimerSystem, true>::instance()->schedule_at(when, this);
}

void Timer::schedule_immediate() {
  Singleton<TimerSystem, true>::instance()->schedule_immediate(this);
}

bool Timer::cancel() {
  TimerSystem* ts = __atomic_load_n(&system_, __ATOMIC_ACQUIRE);
  return ts != nullptr ? ts->cancel(this) : false;
}

timeval Timer::when() const {
  TimerSystem* ts = __atomic_load_n(&system_, __ATOMIC_ACQUIRE);
  if (ts == nullptr) return when_;
  std::lock_guard<std::mutex> g(ts->mu_);
  return when_;
}

// ---------------------------------------------------------- TimerSystem

class TimerSystem::ServiceThread : public Thread {
 public:
  explicit ServiceThread(TimerSystem* ts) : Thread("TimerSystem", CREATE_JOINABLE), ts_(ts) {}

 protected:
  void run() override { ts_->run_loop(); }

 private:
  TimerSystem* const ts_;
};

TimerSystem::TimerSystem()
    : Logger("TimerSystem", "/nubix/timer"),
      next_order_(0),
      tod_offset_ns_(measure_tod_offset_ns()),
      firing_(nullptr),
      firing_round_(0),
      service_thread_(),
      firing_cancelled_(false),
      stopping_(false),
      thread_(new ServiceThread(this)) {
  int err = thread_->start();
  ASSERTF(err == 0, "can't start the timer thread: %s", strerror(err));
}

TimerSystem::~TimerSystem() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
    for (Timer* t : queue_) t->system_ = nullptr;
  }
  cv_.notify_all();
  thread_->join();
}

int64_t TimerSystem::monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * kNsPerSec + ts.tv_nsec;
}

void TimerSystem::schedule_in(int milliseconds, Timer* timer) {
  if (milliseconds < 0) milliseconds = 0;
  int64_t due = monotonic_ns() + static_cast<int64_t>(milliseconds) * 1000000;
  schedule_ns(due, add_ms(now_tod(), milliseconds), timer);
}

int64_t TimerSystem::tod_offset_ns() {
  int64_t measured = measure_tod_offset_ns();
  int64_t kept = tod_offset_ns_.load(std::memory_order_relaxed);
  if (measured - kept > kTodOffsetSlackNs || kept - measured > kTodOffsetSlackNs) {
    tod_offset_ns_.store(measured, std::memory_order_relaxed);
    return measured;
  }
  return kept;
}

void TimerSystem::schedule_at(const timeval* when, Timer* timer) {
  ASSERT(when != nullptr);
  // The time of day is turned into a monotonic due time once, now, through
  // the kept offset, so that equal times of day give equal due times.
  int64_t sec = when->tv_sec;
  if (sec > kMaxTodSec) sec = kMaxTodSec;
  if (sec < 0) sec = 0;
  int64_t due = sec * kNsPerSec + when->tv_usec * 1000LL - tod_offset_ns();
  int64_t now = monotonic_ns();
  if (due < now) due = now;  // a past time means now
  schedule_ns(due, *when, timer);
}

void TimerSystem::schedule_immediate(Timer* timer) {
  schedule_ns(monotonic_ns(), now_tod(), timer);
}

void TimerSystem::schedule_ns(int64_t due_ns, const timeval& when, Timer* timer) {
  ASSERT(timer != nullptr);
  bool wake;
  {
    std::lock_guard<std::mutex> g(mu_);
    ASSERTF(timer->system_ == nullptr || timer->system_ == this,
            "timer scheduled on two timer services");
    if (timer->pending_) queue_.erase(timer);
    timer->due_ns_ = due_ns;
    timer->order_ = next_order_++;
    __atomic_store_n(&timer->seqno_, static_cast<u_int32_t>(timer->order_), __ATOMIC_RELAXED);
    timer->when_ = when;
    __atomic_store_n(&timer->system_, this, __ATOMIC_RELEASE);
    __atomic_store_n(&timer->cancelled_, false, __ATOMIC_RELEASE);
    __atomic_store_n(&timer->pending_, true, __ATOMIC_RELEASE);
    auto pos = queue_.insert(timer).first;
    // The service thread needs waking only when the earliest due time
    // changed; it is not waiting when it runs a timeout.
    wake = pos == queue_.begin();
  }
  if (wake) cv_.notify_one();
}

bool TimerSystem::cancel(Timer* timer) {
  ASSERT(timer != nullptr);
  {
    std::unique_lock<std::mutex> g(mu_);
    if (firing_ == timer) {
      firing_cancelled_ = true;
      if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "cancel of a firing timer %p deferred", timer);
      // From the timer's own timeout() (on the service thread) waiting
      // would never end; from anywhere else, wait until the service is done
      // with the timer, so that its owner may delete it.
      if (!pthread_equal(pthread_self(), service_thread_)) {
        const u_int64_t round = firing_round_;
        fired_cv_.wait(g, [&] { return firing_round_ != round; });
      }
      return true;
    }
    if (!timer->pending_) return false;
    queue_.erase(timer);
    __atomic_store_n(&timer->pending_, false, __ATOMIC_RELEASE);
    __atomic_store_n(&timer->cancelled_, true, __ATOMIC_RELEASE);
  }
  // The earliest timer may have gone; the service thread copes with waking
  // too late for nothing, so it is not woken.
  if (timer->cancel_flags_ == Timer::DELETE_ON_CANCEL) delete timer;
  return true;
}

size_t TimerSystem::num_pending() {
  std::lock_guard<std::mutex> g(mu_);
  return queue_.size();
}

void TimerSystem::forget(Timer* timer) {
  std::lock_guard<std::mutex> g(mu_);
  if (firing_ == timer) firing_ = nullptr;
}

void TimerSystem::run_loop() {
  std::unique_lock<std::mutex> g(mu_);
  service_thread_ = pthread_self();
  while (!stopping_) {
    if (queue_.empty()) {
      cv_.wait(g);
      continue;
    }
    Timer* t = *queue_.begin();
    int64_t now = monotonic_ns();
    if (t->due_ns_ > now) {
      // steady_clock is the monotonic clock, so this is a timed wait on
      // CLOCK_MONOTONIC until the due time (or an earlier new timer).
      std::chrono::steady_clock::time_point due{std::chrono::nanoseconds(t->due_ns_)};
      cv_.wait_until(g, due);
      continue;
    }
    queue_.erase(queue_.begin());
    __atomic_store_n(&t->pending_, false, __ATOMIC_RELEASE);
    firing_ = t;
    firing_cancelled_ = false;
    g.unlock();

    timeval tod = now_tod();
    t->timeout(tod);

    g.lock();
    finish_firing(t, &g);
    // Whoever waits in cancel() for this timer may go on now.
    ++firing_round_;
    fired_cv_.notify_all();
  }
}

void TimerSystem::finish_firing(Timer* t, std::unique_lock<std::mutex>* g) {
  if (firing_ == nullptr) return;  // the timer deleted itself
  firing_ = nullptr;
  if (!firing_cancelled_) return;
  // cancel() came while timeout() ran: undo a reschedule, then finish the
  // cancel as cancel() would have.
  if (t->pending_) {
    queue_.erase(t);
    __atomic_store_n(&t->pending_, false, __ATOMIC_RELEASE);
  }
  __atomic_store_n(&t->cancelled_, true, __ATOMIC_RELEASE);
  if (t->cancel_flags_ == Timer::DELETE_ON_CANCEL) {
    g->unlock();
    delete t;
    g->lock();
  }
}

}  // namespace nubix
