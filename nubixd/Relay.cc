/*
 * Relays stored messages to one next hop on a pool of session threads, records each outcome in the
 * MailDrop and turns new bounces into delivery status notifications. Locally the schedule lives
 * here under mu_: due_ (a multimap ordered by time) with when_ as its index by id, busy_ for ids
 * in a batch being sent, and held_ for held messages. Workers take due ids, send them in one
 * session, record the results in one update() and reschedule unfinished messages with backoff. In
 * shared mode the server's lease queue picks the work: workers claim batches, a lease thread
 * renews the claims of busy_ ids, and enqueue() and hold() only wake a worker. start() creates the
 * threads and stop() interrupts and joins them.
 */
#include "Relay.h"

#include <arpa/inet.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "MailDrop.h"
#include "nubix/smtp/BasicSMTP.h"
#include "nubix/smtp/DeliveryReport.h"
#include "nubix/smtp/SMTPClient.h"
#include "nubix/storage/StorageConfig.h"

namespace nubixd {

using nubix::LOG_DEBUG;
using nubix::LOG_INFO;
using nubix::LOG_NOTICE;
using nubix::LOG_WARN;
using nubix::ScopeLock;

namespace {

// Wall-clock microseconds, the same scale as arrival_us_ and next_try_us_, so a clock step moves
// every due time.
u_int64_t now_us() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<u_int64_t>(tv.tv_sec) * 1000000u + static_cast<u_int64_t>(tv.tv_usec);
}

// Casts for %llu, since u_int64_t need not be unsigned long long.
unsigned long long ull(u_int64_t v) { return static_cast<unsigned long long>(v); }

// Both forms count: stored records keep an empty from_ for <>, while the notifications made here
// carry "<>".
bool null_sender(const std::string& from) { return from.empty() || from == "<>"; }

// Done messages are swept this often when keep_done keeps them.
const u_int64_t SWEEP_EVERY_US = 60u * 1000000u;
// The longest a session sleeps without looking at the schedule.
const int IDLE_WAIT_MS = 1000;
// The same while the shared queue's server is away.
const int MAX_AWAY_WAIT_MS = 30000;

// Sends a stored message with the trace line of its receipt here in front
// (RFC 5321 section 4.4), which is what lets a next hop, or this daemon
// when mail comes back to it, count the hops and stop a loop.
class TracedSender : public nubix::BasicSMTPSender {
 public:
  TracedSender(const std::string& helo, const MailRecord& rec, nubix::BasicSMTPMsg* msg)
      : BasicSMTPSender(helo, msg), rec_(rec) {}

  void get_RECEIVED(std::string* received) override {
    // The date is the arrival time, in UTC.
    time_t t = static_cast<time_t>(rec_.arrival_us_ / 1000000);
    struct tm tm;
    gmtime_r(&t, &tm);
    char date[64];
    strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S +0000", &tm);
    // helo and peer come from the client, so clean() caps them (200 and 64) before they enter a
    // header line; an empty helo gives "unknown".
    std::string from = rec_.helo_.empty() ? "unknown" : nubix::DeliveryReport::clean(rec_.helo_, 200);
    if (!rec_.peer_.empty()) from += " ([" + nubix::DeliveryReport::clean(rec_.peer_, 64) + "])";
    *received = "Received: from " + from + " by " + helo_domain_ + " with ESMTP id " +
                std::to_string(rec_.id_) + "; " + date;
  }

 private:
  // Points into send()'s recs, which is not resized after the senders are made, so the reference
  // holds for the whole session.
  const MailRecord& rec_;
};

}  // namespace

Relay::Relay(MailDrop* drop, const Settings& settings)
    : Logger("Relay", "/nubixd/relay"),
      drop_(drop),
      settings_(settings),
      renew_wake_("/nubixd/relay", true),
      mu_("/nubixd/relay"),
      stop_(false),
      relayed_(0),
      failed_(0),
      bounces_(0),
      last_sweep_us_(0) {}

Relay::~Relay() { stop(); }

void Relay::start() {
  // The sweep runs before the scan, so done messages past keep_done are not visited. In shared
  // mode there is no scan because the server keeps the schedule.
  drop_->sweep(now_us());
  last_sweep_us_ = now_us();
  size_t n = 0;
  if (!drop_->shared()) drop_->scan([&](u_int64_t id, const MailRecord* rec) {
    // Unreadable and done messages are skipped. Held ones go to held_ so that hold() can release
    // them; the rest are due at their stored next_try_us_, where 0 means at once.
    if (rec == nullptr || rec->done()) return;
    ScopeLock l(&mu_, "Relay::start");
    if (rec->flags_ & MailRecord::HELD) {
      held_.insert(id);
      return;
    }
    schedule(id, rec->next_try_us_);
    ++n;
  });
  if (n != 0) logf(LOG_INFO, "%zu stored messages still to relay", n);
  // At least one session, even when connections is 0 or negative.
  int sessions = std::max(1, settings_.connections);
  // Every Worker exists before any thread starts, so workers_ never grows while loop() indexes it
  // or wake_one() walks it.
  for (int i = 0; i < sessions; ++i) {
    workers_.emplace_back(new Worker());
  }
  for (int i = 0; i < sessions; ++i) {
    Worker* w = workers_[static_cast<size_t>(i)].get();
    w->thread.reset(new nubix::Thread("relay", [this, i] { loop(i); }));
    int err = w->thread->start();
    if (err != 0) {
      logf(nubix::LOG_CRIT, "cannot start a relay session thread: %s", strerror(err));
      w->thread.reset();
    }
  }
  if (drop_->shared()) {
    renewer_.reset(new nubix::Thread("lease", [this] { renew_loop(); }));
    int err = renewer_->start();
    if (err != 0) {
      logf(nubix::LOG_CRIT, "cannot start the lease thread: %s", strerror(err));
      renewer_.reset();
    }
  }
}

void Relay::renew_loop() {
  // A third of the lease, and at least 100 ms: a 30000 ms lease is renewed every 10000 ms, leaving
  // room for a failed renewal before it runs out.
  const int every_ms = std::max(100, settings_.lease_ms / 3);
  for (;;) {
    renew_wake_.wait(every_ms);
    std::vector<u_int64_t> ids;
    {
      ScopeLock l(&mu_, "Relay::renew_loop");
      if (stop_) return;
      // The ids are copied under mu_ and renewed without it, so the server round trip does not
      // block the workers.
      ids.assign(busy_.begin(), busy_.end());
    }
    if (!ids.empty() && drop_->renew(ids, settings_.lease_ms) != 0) {
      logf(LOG_WARN, "claims of %zu messages not renewed: another daemon may relay them too",
           ids.size());
    }
  }
}

int Relay::claim_due(Worker* self, std::vector<u_int64_t>* ids) {
  int wait_ms = IDLE_WAIT_MS;
  if (drop_->claim(std::max(1, settings_.batch), settings_.lease_ms, IDLE_WAIT_MS, ids,
                   &wait_ms) != 0) {
    ids->clear();
    // The server is away: ask again later, less often the longer it stays.
    int n = std::min(self->failed_claims++, 5);
    return std::min(IDLE_WAIT_MS << n, MAX_AWAY_WAIT_MS);
  }
  self->failed_claims = 0;
  // 0 tells loop() to send now; with nothing claimed, it waits as long as the server suggested.
  return ids->empty() ? wait_ms : 0;
}

void Relay::schedule(u_int64_t id, u_int64_t at) {
  // Unscheduling first keeps at most one due_ entry per id, and when_ records its time; the caller
  // holds mu_.
  unschedule(id);
  due_.emplace(at, id);
  when_[id] = at;
}

void Relay::unschedule(u_int64_t id) {
  auto w = when_.find(id);
  if (w == when_.end()) return;
  // Several ids may share a time, so only this id's entry is erased.
  auto range = due_.equal_range(w->second);
  for (auto it = range.first; it != range.second; ++it) {
    if (it->second == id) {
      due_.erase(it);
      break;
    }
  }
  when_.erase(w);
}

void Relay::wake_one() {
  // The first idle worker is woken and marked busy, so a second call picks another. With none idle
  // nothing happens: busy workers look at the schedule again after their batch.
  for (auto& w : workers_) {
    if (w->idle) {
      w->idle = false;
      w->wake.notify();
      return;
    }
  }
}

void Relay::enqueue(u_int64_t id) {
  ScopeLock l(&mu_, "Relay::enqueue");
  if (drop_->shared()) {
    wake_one();
    return;
  }
  // An id in a batch is rescheduled by send() once its outcome is recorded; scheduling it here as
  // well could send it from two sessions.
  if (busy_.count(id) != 0) return;
  schedule(id, 0);
  wake_one();
}

void Relay::stop() {
  {
    ScopeLock l(&mu_, "Relay::stop");
    stop_ = true;
    renew_wake_.notify();
    for (auto& w : workers_) {
      w->wake.notify();
      if (w->client != nullptr) w->client->interrupt();
    }
  }
  // Threads are joined outside mu_ because each loop takes mu_ to see stop_.
  for (auto& w : workers_) {
    if (w->thread != nullptr) {
      w->thread->join();
      w->thread.reset();
    }
  }
  if (renewer_ != nullptr) {
    renewer_->join();
    renewer_.reset();
  }
}

int Relay::hold(u_int64_t id, bool held) {
  if (drop_->shared()) {
    // The hold lives in the server's queue entry. A release makes the message due, so one worker
    // is woken to claim it.
    int r = drop_->set_held(id, held);
    if (r == 0 && !held) {
      ScopeLock l(&mu_, "Relay::hold");
      wake_one();
    }
    return r;
  }
  MailRecord rec;
  int r = drop_->get(id, &rec);
  // Any error other than not found becomes -1.
  if (r != nubix::DS_OK) return r == nubix::DS_NOTFOUND ? r : -1;
  {
    ScopeLock l(&mu_, "Relay::hold");
    // A held id leaves due_ at once, and held_ keeps send() from scheduling it again.
    if (held) {
      held_.insert(id);
      unschedule(id);
    } else {
      held_.erase(id);
    }
  }
  // A batch in flight records its outcome with the flag it read: set it
  // again until it sticks.
  for (int i = 0; i < 100; ++i) {
    if (drop_->get(id, &rec) != nubix::DS_OK) return nubix::DS_NOTFOUND;
    if (held) {
      rec.flags_ |= MailRecord::HELD;
    } else {
      rec.flags_ &= static_cast<u_int8_t>(~MailRecord::HELD);
    }
    bool busy;
    {
      ScopeLock l(&mu_, "Relay::hold");
      busy = busy_.count(id) != 0;
    }
    // While a batch holds the id, this waits 10 ms and retries up to 100 times (about a second),
    // then gives -1 with held_ already changed.
    if (!busy) {
      if (drop_->update({&rec}) != 0) return -1;
      // A release makes the message due at once unless it is done.
      if (!held && !rec.done()) {
        ScopeLock l(&mu_, "Relay::hold");
        schedule(id, 0);
        wake_one();
      }
      return 0;
    }
    usleep(10000);
  }
  return -1;
}

void Relay::forget(u_int64_t id) {
  ScopeLock l(&mu_, "Relay::forget");
  unschedule(id);
  held_.erase(id);
}

void Relay::flush() {
  // The server is asked to make everything due, and the local schedule is reset either way.
  if (drop_->shared() && drop_->make_due() != 0) logf(LOG_WARN, "flush: the shared queue is away");
  ScopeLock l(&mu_, "Relay::flush");
  std::vector<u_int64_t> ids;
  // Only ids in when_ are taken, so held and busy ones are untouched; they are collected first
  // because schedule() changes when_.
  for (auto& kv : when_) ids.push_back(kv.first);
  for (u_int64_t id : ids) schedule(id, 0);
  // Every worker is woken, idle or not.
  for (auto& w : workers_) {
    w->idle = false;
    w->wake.notify();
  }
}

size_t Relay::queued() {
  ScopeLock l(&mu_, "Relay::queued");
  // Held messages are not counted; in shared mode due_ stays empty, so only batches in flight
  // count.
  return due_.size() + busy_.size();
}

Relay::QueueCounts Relay::count_store(MailDrop* drop) {
  QueueCounts c;
  // Unreadable messages count only in messages and unreadable. ok is false when the scan failed,
  // and then the counts are partial.
  c.ok = drop->scan([&](u_int64_t, const MailRecord* rec) {
    ++c.messages;
    if (rec == nullptr) {
      ++c.unreadable;
      return;
    }
    c.queued += rec->count(MailRecipient::QUEUED);
    c.deferred += rec->count(MailRecipient::DEFERRED);
    c.sent += rec->count(MailRecipient::SENT);
    c.bounced += rec->count(MailRecipient::BOUNCED);
    if (rec->flags_ & MailRecord::HELD) ++c.held;
    // The oldest arrival among messages not yet done; 0 when there are none.
    if (!rec->done() && (c.oldest_us == 0 || rec->arrival_us_ < c.oldest_us)) {
      c.oldest_us = rec->arrival_us_;
    }
  }) == 0;
  return c;
}

int Relay::take_due(std::vector<u_int64_t>* ids) {
  ids->clear();
  const u_int64_t now = now_us();
  // Takes the earliest ids first, at most batch (at least 1), and stops at the first not yet due.
  while (!due_.empty() && static_cast<int>(ids->size()) < std::max(1, settings_.batch)) {
    auto it = due_.begin();
    if (it->first > now) break;
    u_int64_t id = it->second;
    due_.erase(it);
    when_.erase(id);
    // Moved to busy_, so enqueue() skips them until send() has rescheduled them.
    busy_.insert(id);
    ids->push_back(id);
  }
  if (!ids->empty()) return 0;
  if (due_.empty()) return IDLE_WAIT_MS;
  u_int64_t wait_us = due_.begin()->first - now;
  // Milliseconds to the earliest due time, plus 1 so the worker does not wake early, capped at
  // IDLE_WAIT_MS: 2500 µs away gives 3 ms, 5 s away gives 1000.
  return static_cast<int>(std::min<u_int64_t>(wait_us / 1000 + 1, IDLE_WAIT_MS));
}

void Relay::loop(int n) {
  Worker* self = workers_[static_cast<size_t>(n)].get();
  std::vector<u_int64_t> ids;
  for (;;) {
    int wait_ms;
    if (drop_->shared()) {
      {
        ScopeLock l(&mu_, "Relay::loop");
        if (stop_) return;
        self->idle = true;  // an enqueue() meanwhile wakes the wait below
      }
      wait_ms = claim_due(self, &ids);
      ScopeLock l(&mu_, "Relay::loop");
      // Claimed ids join busy_ so renew_loop() extends their leases while they are sent.
      busy_.insert(ids.begin(), ids.end());
      if (!ids.empty()) self->idle = false;
    } else {
      ScopeLock l(&mu_, "Relay::loop");
      if (stop_) return;
      wait_ms = take_due(&ids);
      self->idle = ids.empty();
    }
    if (ids.empty()) {
      // Worker 0 empties the journal once the whole queue has drained.
      bool drained = false;
      if (n == 0) {
        ScopeLock l(&mu_, "Relay::loop");
        // In shared mode due_ stays empty, so only batches in flight keep the journal from being
        // trimmed.
        drained = due_.empty() && busy_.empty();
      }
      if (drained) drop_->trim_when_idle();
      self->wake.wait(wait_ms);
      continue;
    }
    send(self, ids);
    ScopeLock l(&mu_, "Relay::loop");
    // send() has already recorded and rescheduled these ids.
    for (u_int64_t id : ids) busy_.erase(id);
    // The others may wait for what this batch left due.
    if (!due_.empty() && due_.begin()->first <= now_us()) wake_one();
    // Only worker 0 sweeps, at most once a minute, and only when keep_done keeps done messages;
    // mu_ is released first so other workers are not blocked.
    if (n == 0 && drop_->keep_done() > 0 && now_us() - last_sweep_us_ > SWEEP_EVERY_US) {
      last_sweep_us_ = now_us();
      l.unlock();
      drop_->sweep(last_sweep_us_);
    }
  }
}

u_int64_t Relay::backoff_us(u_int32_t attempts) const {
  // retry_min_ms doubles with each attempt after the first and is capped at retry_max_ms, then
  // converted to µs. With a minimum of 60000 and 3 attempts: 60000, 120000, then 240000 ms.
  u_int64_t ms = static_cast<u_int64_t>(settings_.retry_min_ms);
  for (u_int32_t i = 1; i < attempts && ms < static_cast<u_int64_t>(settings_.retry_max_ms); ++i) {
    ms *= 2;
  }
  return std::min<u_int64_t>(ms, static_cast<u_int64_t>(settings_.retry_max_ms)) * 1000u;
}

void Relay::send(Worker* self, const std::vector<u_int64_t>& ids) {
  std::vector<MailRecord> recs;
  recs.reserve(ids.size());
  for (u_int64_t id : ids) {
    MailRecord rec;
    // Reread from the store, so a message removed, finished or held since it was scheduled or
    // claimed leaves the batch.
    if (drop_->get(id, &rec) != nubix::DS_OK || rec.done() || (rec.flags_ & MailRecord::HELD)) {
      continue;  // gone, done with, or held meanwhile
    }
    recs.push_back(std::move(rec));
  }
  if (recs.empty()) return;
  const u_int64_t now = now_us();
  const u_int64_t lifetime_us = static_cast<u_int64_t>(settings_.lifetime_s) * 1000000u;

  // Per message: the recipients still open, the message to send them.
  std::vector<nubix::BasicSMTPMsg> msgs(recs.size());
  std::vector<std::vector<size_t>> open(recs.size());
  std::vector<std::unique_ptr<TracedSender>> senders(recs.size());
  std::vector<nubix::SMTPSender*> batch;
  std::vector<size_t> batch_of;  // index in recs of each sender in batch
  // Each recipient's state before this attempt, so that recipients bounced by this attempt can be
  // found afterwards.
  std::vector<std::vector<u_int8_t>> before(recs.size());
  for (size_t i = 0; i < recs.size(); ++i) {
    MailRecord& rec = recs[i];
    for (const MailRecipient& rc : rec.rcpts_) before[i].push_back(rc.state_);
    // lifetime_s of 0 or less means no expiry.
    bool expired = settings_.lifetime_s > 0 && now >= rec.arrival_us_ + lifetime_us;
    for (size_t k = 0; k < rec.rcpts_.size(); ++k) {
      MailRecipient& rc = rec.rcpts_[k];
      if (rc.done()) continue;
      if (expired) {
        std::string last = rc.code_ != 0 ? "; last reply: " + std::to_string(rc.code_) + " " +
                                               rc.reply_
                                         : "";
        // Expired recipients are bounced without a session. Code 0 with a reply starting "4.4.7 "
        // is what bounce() recognises as an expiry; the last real reply is appended.
        rc.state_ = MailRecipient::BOUNCED;
        rc.reply_ = "4.4.7 delivery time expired after " +
                    std::to_string(settings_.lifetime_s) + " seconds in the queue" + last;
        rc.code_ = 0;
        continue;
      }
      open[i].push_back(k);
    }
    // A message with no open recipients is not sent but is still recorded below.
    if (open[i].empty()) continue;
    msgs[i].from_ = rec.from_;
    for (size_t k : open[i]) msgs[i].to_.push_back(rec.rcpts_[k].address_);
    msgs[i].msg_ = rec.text_;
    // msgs and senders were sized up front, so the pointers handed to the batch stay valid.
    senders[i].reset(new TracedSender(settings_.helo, rec, &msgs[i]));
    batch.push_back(senders[i].get());
    batch_of.push_back(i);
  }

  if (!batch.empty()) {
    nubix::SMTPClientParams params = settings_.client;
    params.connect_ms_ = settings_.connect_ms;
    params.reply_ms_ = settings_.reply_ms;
    nubix::SMTPClient client(params);
    {
      // stop() interrupts the session, so that a silent next hop cannot
      // hold the shutdown for the reply time limit.
      ScopeLock l(&mu_, "Relay::send");
      self->client = &client;
      if (stop_) client.interrupt();
    }
    client.send_batch(batch, settings_.addr, settings_.port);
    {
      ScopeLock l(&mu_, "Relay::send");
      self->client = nullptr;
    }
    const std::vector<nubix::SMTPClient::MailResult>& results = client.batch_results();
    bool reached = false;
    // Results match senders by position. Bounding by both sizes leaves any message past the end of
    // results with its state and attempt count unchanged.
    for (size_t b = 0; b < batch.size() && b < results.size(); ++b) {
      size_t i = batch_of[b];
      MailRecord& rec = recs[i];
      const std::vector<nubix::SMTPClient::Recipient>& rr = results[b].recipients_;
      bool any_sent = false;
      // Result j belongs to recipient open[i][j], in the order msgs[i].to_ was filled.
      for (size_t j = 0; j < open[i].size() && j < rr.size(); ++j) {
        MailRecipient& rc = rec.rcpts_[open[i][j]];
        rc.code_ = static_cast<u_int16_t>(rr[j].code_ > 0 ? rr[j].code_ : 0);
        rc.reply_ = rr[j].text_;
        // Any positive code means the next hop answered; a batch with none counts in failed_.
        if (rr[j].code_ > 0) reached = true;
        if (rr[j].result_ == nubix::SMTPClient::SENT) {
          rc.state_ = MailRecipient::SENT;
          rc.reply_.clear();
          any_sent = true;
        } else if (rr[j].result_ == nubix::SMTPClient::PERMFAIL) {
          rc.state_ = MailRecipient::BOUNCED;
          logf(LOG_WARN, "message %llu: %s refused by %s:%u: %d %s", ull(rec.id_),
               nubix::DeliveryReport::clean(rc.address_).c_str(), settings_.host.c_str(),
               settings_.port, rr[j].code_, nubix::DeliveryReport::clean(rr[j].text_).c_str());
        } else {
          rc.state_ = MailRecipient::DEFERRED;
          if (log_enabled(LOG_DEBUG)) {
            logf(LOG_DEBUG, "message %llu to %s: %d %s", ull(rec.id_),
                 nubix::DeliveryReport::clean(rc.address_).c_str(), rr[j].code_,
                 nubix::DeliveryReport::clean(rr[j].text_).c_str());
          }
        }
      }
      // One attempt for each message sent in the session, whatever the outcome; backoff_us() grows
      // with it.
      ++rec.attempts_;
      if (any_sent) {
        __atomic_add_fetch(&relayed_, 1, __ATOMIC_RELAXED);
        if (log_enabled(LOG_INFO)) {
          logf(LOG_INFO, "message %llu relayed to %s:%u", ull(rec.id_), settings_.host.c_str(),
               settings_.port);
        }
      }
    }
    if (!reached) {
      __atomic_add_fetch(&failed_, 1, __ATOMIC_RELAXED);
      if (log_enabled(LOG_INFO)) {
        logf(LOG_INFO, "next hop %s:%u not reached: %zu messages wait",
             settings_.host.c_str(), settings_.port, batch.size());
      }
    }
  }

  // What changed: new bounces get their notice before the message is
  // recorded as done, so that a crash between loses none.
  for (size_t i = 0; i < recs.size(); ++i) {
    MailRecord& rec = recs[i];
    std::vector<const MailRecipient*> bounced;
    for (size_t k = 0; k < rec.rcpts_.size(); ++k) {
      const MailRecipient& rc = rec.rcpts_[k];
      if (rc.state_ == MailRecipient::BOUNCED && before[i][k] != MailRecipient::BOUNCED) {
        bounced.push_back(&rc);
      }
    }
    if (!bounced.empty()) bounce(rec, bounced);
    // A done message gets done_us_ now, expired-only ones included. Otherwise its next try follows
    // the backoff.
    if (rec.done()) {
      rec.done_us_ = now;
    } else {
      rec.next_try_us_ = now + backoff_us(rec.attempts_);
    }
  }
  std::vector<const MailRecord*> changed;
  for (const MailRecord& rec : recs) changed.push_back(&rec);
  drop_->update(changed);

  if (drop_->shared()) return;  // the server keeps the schedule
  ScopeLock l(&mu_, "Relay::send");
  for (const MailRecord& rec : recs) {
    // Locally, each unfinished message is scheduled again unless hold() put it in held_ meanwhile.
    if (!rec.done() && held_.count(rec.id_) == 0) schedule(rec.id_, rec.next_try_us_);
  }
}

void Relay::bounce(const MailRecord& rec, const std::vector<const MailRecipient*>& failed) {
  // A notification never gets a notification, so failures cannot loop between daemons.
  if (rec.flags_ & MailRecord::DSN) {
    logf(LOG_NOTICE, "message %llu: a delivery status notification that failed itself: dropped",
         ull(rec.id_));
    return;
  }
  if (null_sender(rec.from_)) {
    logf(LOG_NOTICE, "message %llu: no notification of its failure: the sender is <>",
         ull(rec.id_));
    return;
  }
  nubix::DeliveryReport report;
  report.reporting_mta_ = settings_.helo;
  report.postmaster_ = "MAILER-DAEMON@" + settings_.helo;
  report.to_ = rec.from_;
  report.original_id_ = std::to_string(rec.id_);
  report.arrival_ = static_cast<time_t>(rec.arrival_us_ / 1000000u);
  report.date_ = time(nullptr);
  // Built from the message id and the current microsecond.
  report.message_id_ = std::to_string(rec.id_) + "." + std::to_string(now_us()) + "@" +
                       settings_.helo;
  report.original_ = rec.text_;
  for (const MailRecipient* rc : failed) {
    nubix::DeliveryReport::Recipient r;
    r.address_ = rc->address_;
    r.code_ = rc->code_;
    r.reply_ = rc->reply_;
    // Expiries made by send() (code 0, reply "4.4.7 ...") get status 4.4.7.
    if (rc->code_ == 0 && rc->reply_.compare(0, 6, "4.4.7 ") == 0) r.status_ = "4.4.7";
    report.rcpts_.push_back(r);
  }
  // The notification is itself a message: sender <>, the DSN flag, and one recipient, the original
  // sender; insert() fills its id, arrival and md5.
  MailRecord dsn;
  dsn.from_ = "<>";
  dsn.helo_ = settings_.helo;
  dsn.peer_ = "127.0.0.1";
  dsn.flags_ = MailRecord::DSN;
  dsn.add_recipient(rec.from_);
  dsn.text_ = report.text();
  if (drop_->insert(&dsn) != 0) {
    logf(nubix::LOG_ERR, "message %llu: its delivery status notification could not be stored",
         ull(rec.id_));
    return;
  }
  __atomic_add_fetch(&bounces_, 1, __ATOMIC_RELAXED);
  logf(LOG_NOTICE, "message %llu: delivery status notification %llu to %s for %zu recipients",
       ull(rec.id_), ull(dsn.id_), nubix::DeliveryReport::clean(rec.from_).c_str(), failed.size());
  // Locally this schedules it at once; in shared mode it wakes a worker to claim it.
  enqueue(dsn.id_);
}

}  // namespace nubixd
