/*
 * Samples the counter each time the timer fires and updates the smoothed rate. The constructor
 * arms the first firing, and every path through timeout() arms the next one.
 */
#include "nubix/util/RateEstimator.h"

namespace nubix {

RateEstimator::RateEstimator(int* var, int interval, double weight)
    : Timer(DELETE_ON_CANCEL),
      var_(var),
      rate_(0),
      lastval_(0),
      interval_(interval),
      weight_(weight) {
  lastts_.tv_sec = 0;
  lastts_.tv_usec = 0;
  schedule_in(interval_);
}

void RateEstimator::timeout(const timeval& now) {
  int val = __atomic_load_n(var_, __ATOMIC_RELAXED);
  double rate = rate_;
  // A zero time stamp means there is no sample yet, so this one only records a baseline with rate
  // 0.
  if (lastts_.tv_sec == 0 && lastts_.tv_usec == 0) {
    rate = 0;
  } else {
    double dt = static_cast<double>(now.tv_sec - lastts_.tv_sec) +
                static_cast<double>(now.tv_usec - lastts_.tv_usec) / 1000000.0;
    if (dt == 0) {
      schedule_in(interval_);
      return;
    }
    if (dt > 0) {
      // A counter that wrapped past INT_MAX still gives the step it made.
      int diff = static_cast<int>(static_cast<unsigned int>(val) -
                                  static_cast<unsigned int>(lastval_));
      double dv = static_cast<double>(diff);
      double newrate = dv / dt;
      // With weight 0.5, rate 100 and newrate 200, the stored rate becomes 150.
      rate = rate + weight_ * (newrate - rate);
    }
  }
  // When dt was negative the rate is kept unchanged, and only lastval_ and lastts_ move on as the
  // new baseline.
  __atomic_store(&rate_, &rate, __ATOMIC_RELAXED);
  lastval_ = val;
  lastts_ = now;
  schedule_in(interval_);
}

}  // namespace nubix
