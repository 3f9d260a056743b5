// Estimates how fast an integer counter of the application grows (bytes
// sent, messages handled): a periodic timer samples the counter every
// interval milliseconds and folds the rate since the previous sample into
// an exponentially weighted moving average,
//   rate = rate + weight * (newrate - rate),
// so a weight of 1 means no smoothing. The first sample only records a
// baseline.
//
// The counter stays the application's and must outlive the estimator.
// timeout() runs on the timer service's thread and reads the counter with
// a relaxed atomic load; rate() may be called from any thread and returns
// the rate of some recent sample. The estimator is always scheduled, so it
// is never deleted directly: end it with cancel() (it was created with
// DELETE_ON_CANCEL, so the timer service deletes it).
#ifndef NUBIX_UTIL_RATEESTIMATOR_H
#define NUBIX_UTIL_RATEESTIMATOR_H

#include <sys/time.h>

#include "nubix/thread/Timer.h"

namespace nubix {

class RateEstimator : public Timer {
 public:
  // Schedules the first sample interval milliseconds from now.
  RateEstimator(int* var, int interval, double weight);
  virtual ~RateEstimator() {}

  // Counter units per second.
  double rate() const {
    double r;
    __atomic_load(&rate_, &r, __ATOMIC_RELAXED);
    return r;
  }

  // Takes one sample and schedules the next. Two samples with the same
  // time stamp are not a rate: the second is skipped (the change it saw is
  // counted by the next one). A time of day that went backwards starts a
  // new baseline.
  void timeout(const timeval& now) override;

 protected:
  int* var_;
  double rate_;
  int lastval_;
  int interval_;
  timeval lastts_;
  double weight_;
};

}  // namespace nubix

#endif  // NUBIX_UTIL_RATEESTIMATOR_H
