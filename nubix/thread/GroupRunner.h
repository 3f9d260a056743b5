// GroupRunner: many threads hand in items one at a time; the items that
// arrive while a batch runs are run together as the next batch, by one of
// the threads that handed them in (the leader), so a cost paid per batch (a
// commit on a database server, a sync) is shared by all of them. Each
// caller returns once its item has been run, with whatever the batch
// function left in it.
//
//   struct Put { Record* rec; int result; };
//   GroupRunner<Put> runner([](std::vector<Put*>& batch) { ...one commit... });
//   Put p{&rec, 0};
//   runner.run(&p);  // p.result set by the batch function
//
// A batch holds at most max_batch items. The batch function runs with no
// lock of the runner held, on one thread at a time, and must not call
// run() itself.
#ifndef NUBIX_THREAD_GROUPRUNNER_H
#define NUBIX_THREAD_GROUPRUNNER_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace nubix {

template <typename Item>
class GroupRunner {
 public:
  typedef std::function<void(std::vector<Item*>& batch)> BatchFn;

  explicit GroupRunner(BatchFn fn, size_t max_batch = 256)
      : fn_(std::move(fn)), max_batch_(max_batch == 0 ? 1 : max_batch), leading_(false),
        next_ticket_(0), done_upto_(0) {}

  GroupRunner(const GroupRunner&) = delete;
  GroupRunner& operator=(const GroupRunner&) = delete;

  // Runs item in a batch; returns once the batch function has run it.
  void run(Item* item) {
    std::unique_lock<std::mutex> l(mu_);
    const unsigned long long ticket = ++next_ticket_;
    pending_.push_back(item);
    for (;;) {
      if (done_upto_ >= ticket) return;
      if (!leading_) break;
      cv_.wait(l);
    }
    // This thread leads: it runs batches until its own item has been run.
    leading_ = true;
    while (done_upto_ < ticket) {
      std::vector<Item*> batch;
      size_t n = pending_.size() < max_batch_ ? pending_.size() : max_batch_;
      batch.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
      l.unlock();
      fn_(batch);
      l.lock();
      // Items are taken in the order of their tickets.
      done_upto_ += n;
      cv_.notify_all();
    }
    leading_ = false;
    // Another waiter takes the lead for what arrived meanwhile.
    if (!pending_.empty()) cv_.notify_all();
  }

 private:
  const BatchFn fn_;
  const size_t max_batch_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Item*> pending_;
  bool leading_;
  unsigned long long next_ticket_;
  unsigned long long done_upto_;
};

}  // namespace nubix

#endif  // NUBIX_THREAD_GROUPRUNNER_H
