// Timer: the base of every one-shot timer. A subclass implements timeout();
// scheduling hands the timer to the timer service, which calls timeout() on
// its own thread once the timer is due, with the current time of day. A
// timer may schedule itself again from timeout() to run periodically.
//
// TimerSystem: the timer service, reached as
// Singleton<TimerSystem, true>::instance() (its thread starts with the first
// call). Timers fire in the order of their due times, timers due at the same
// moment in the order in which they were scheduled. Due times are kept on
// the monotonic clock, so changes of the time of day do not move them; the
// service thread sleeps on a condition variable until the next due time or
// a new earlier timer, never polling.
//
// Ownership: the timer service does not own a scheduled timer, except that a
// timer built with DELETE_ON_CANCEL is deleted by the service when it is
// cancelled. A timer must be destroyed before the service it was scheduled
// on (the process-wide service is never destroyed). A timer must not be
// destroyed while pending (the process stops with "can't delete a pending
// timer"); a timer may delete itself from its own timeout() when it has not
// rescheduled itself, and its owner may delete it once cancel(), called
// from another thread, has returned (cancel() waits for a running
// timeout()).
//
// Threads: any thread may schedule and cancel; the timer's fields are
// written by the timer service under its lock; pending(), cancelled() and
// when() may be read from any thread.
#ifndef NUBIX_THREAD_TIMER_H
#define NUBIX_THREAD_TIMER_H

#include <pthread.h>
#include <sys/time.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include "nubix/debug/Assert.h"
#include "nubix/debug/Logger.h"
#include "nubix/util/Singleton.h"

namespace nubix {

class TimerSystem;

class Timer {
 public:
  enum cancel_flags_t {
    NO_DELETE = 0,
    DELETE_ON_CANCEL = 1,
  };

  explicit Timer(cancel_flags_t cancel_flags)
      : pending_(false),
        cancelled_(false),
        cancel_flags_(cancel_flags),
        seqno_(0),
        due_ns_(0),
        order_(0),
        system_(nullptr) {
    when_.tv_sec = 0;
    when_.tv_usec = 0;
  }

  // A timer is never destroyed while scheduled.
  virtual ~Timer() {
    ASSERTF(pending_ == false, "can't delete a pending timer");
    if (system_ != nullptr) forget_firing();
  }

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Called on the timer service's thread when the timer is due; pending()
  // is already false. now is the time of day at the call.
  virtual void timeout(const timeval& now) = 0;

  // Hand the timer to the process's timer service. Scheduling a pending
  // timer moves it to the new due time.
  void schedule_in(int milliseconds);
  // Due at a time of day (a past time means now).
  void schedule_at(const timeval* when);
  void schedule_immediate();

  // Cancels through the service the timer was last scheduled on; true if
  // the timer was pending (or firing, see TimerSystem::cancel). Called from
  // any thread but the timer's own timeout(), it returns only after a
  // timeout() running at the time has returned, so the owner may delete
  // the timer as soon as cancel() returns.
  bool cancel();

  bool pending() const { return __atomic_load_n(&pending_, __ATOMIC_ACQUIRE); }
  bool cancelled() const { return __atomic_load_n(&cancelled_, __ATOMIC_ACQUIRE); }
  // The time of day at which the timer is (or was last) due.
  timeval when() const;
  cancel_flags_t cancel_flags() const { return cancel_flags_; }
  u_int32_t seqno() const { return __atomic_load_n(&seqno_, __ATOMIC_RELAXED); }
  // The due time on the monotonic clock (TimerSystem::monotonic_ns()); for
  // the timer's own timeout() or while it is not being rescheduled.
  int64_t due_ns() const { return due_ns_; }

 protected:
  timeval when_;
  bool pending_;
  bool cancelled_;
  cancel_flags_t cancel_flags_;
  u_int32_t seqno_;

 private:
  friend class TimerSystem;

  // Tells the service this timer is gone (it may be deleting itself from
  // its own timeout()).
  void forget_firing();

  int64_t due_ns_;        // due time on the monotonic clock
  u_int64_t order_;       // scheduling order, breaks ties of due_ns_
  TimerSystem* system_;   // the service it was last scheduled on
};

class TimerSystem : public Singleton<TimerSystem, true>, public Logger {
 public:
  // Starts the service thread. Programs use the singleton; tests may build
  // their own services.
  TimerSystem();
  // Stops and joins the service thread; timers still pending are left
  // pending and never fire (their owners must not destroy them).
  ~TimerSystem() override;

  void schedule_in(int milliseconds, Timer* timer);
  void schedule_at(const timeval* when, Timer* timer);
  void schedule_immediate(Timer* timer);

  // Takes a pending timer off the service: it will not fire, it is marked
  // cancelled and, with DELETE_ON_CANCEL, deleted at once. A timer whose
  // timeout() is running at the time is cancelled when timeout() returns
  // (a reschedule made by it is undone, and the delete happens then).
  // Called for a firing timer from another thread, cancel() waits until
  // timeout() has returned and that cancel is done, so the caller may
  // delete the timer (one without DELETE_ON_CANCEL) once cancel() returns;
  // called from the timer's own timeout() it returns at once. Must not be
  // called with a lock held that the timer's timeout() takes. Returns true
  // in both cases, false for a timer that is neither pending nor firing
  // (nothing is done to it).
  bool cancel(Timer* timer);

  // Number of pending timers.
  size_t num_pending();

  // The monotonic clock in nanoseconds.
  static int64_t monotonic_ns();

 private:
  friend class Timer;
  class ServiceThread;

  struct Before {
    bool operator()(const Timer* a, const Timer* b) const {
      if (a->due_ns_ != b->due_ns_) return a->due_ns_ < b->due_ns_;
      return a->order_ < b->order_;
    }
  };

  void schedule_ns(int64_t due_ns, const timeval& when, Timer* timer);
  // The time of day minus the monotonic clock, in ns. Kept while it stays
  // within a small slack of a fresh measurement, so that equal times of day
  // map to equal due times (ties then fire in scheduling order); renewed
  // when the time of day was stepped or has drifted.
  int64_t tod_offset_ns();
  void run_loop();
  // After a timeout() returned (lock held): ends the firing of t and
  // carries out a cancel that came meanwhile.
  void finish_firing(Timer* t, std::unique_lock<std::mutex>* g);
  // ~Timer of a timer scheduled here; the service must not touch it again.
  void forget(Timer* timer);

  std::mutex mu_;
  std::condition_variable cv_;
  // Signalled each time the service is done with a firing timer.
  std::condition_variable fired_cv_;
  std::set<Timer*, Before> queue_;  // pending timers, due order
  u_int64_t next_order_;
  std::atomic<int64_t> tod_offset_ns_;
  Timer* firing_;                   // whose timeout() runs now, or null
  u_int64_t firing_round_;          // counts the timers fired
  pthread_t service_thread_;        // set when the service thread starts
  bool firing_cancelled_;
  bool stopping_;
  std::unique_ptr<ServiceThread> thread_;
};

}  // namespace nubix

#endif  // NUBIX_THREAD_TIMER_H
