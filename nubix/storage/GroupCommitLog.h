// GroupCommitLog: a journal of records that must be on disk before the
// caller answers anyone, shared by many threads. Records are checked-log
// records (CheckedLog.h) appended to one file; one fdatasync(2) makes every
// record appended before it durable, so threads that append while a sync
// runs share the next one (group commit). Each caller learns whether its
// own record is durable or failed.
//
// Typical use, as a write-ahead journal beside a store whose own syncs are
// rare:
//   open(path)                 at start-up: creates the file when missing
//                              and locks it against a second process
//   replay(fn)                 hands every complete record to fn, in order;
//                              a torn or damaged tail is cut off
//   commit(data, len, &t)      append + wait: 0 once the record is durable,
//                              -1 when it is not (then it is cancelled)
//   cancel(t)                  marks the record as one replay skips
//   reset(checkpoint)          empties the log once checkpoint() has made
//                              the store hold everything it holds
//
// Failure rules. A record whose append or sync failed is not durable and
// its caller gets -1 with errno. After a failed sync nothing since the
// last good sync may be counted on (the kernel may have dropped those
// pages), so the log refuses appends (EIO) until a reset() succeeds; a
// reset after the store checkpoint gives a known, empty file again. A
// failed append cuts its partial record off again before the next one.
//
// Threads: append, wait, commit, cancel, size and reset may be called from
// any thread at once. open, replay and close are for one thread while no
// other uses the log. checkpoint() runs with the log locked: it must not
// call the log, and callers that append while holding a lock that
// checkpoint() takes must not call reset() while holding it.
#ifndef NUBIX_STORAGE_GROUPCOMMITLOG_H
#define NUBIX_STORAGE_GROUPCOMMITLOG_H

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "nubix/debug/Logger.h"
#include "nubix/io/FdIOClient.h"
#include "nubix/storage/CheckedLog.h"

namespace nubix {

class GroupCommitLog : public Logger {
 public:
  struct Batch;

  // Names one appended record for wait() and cancel().
  struct Ticket {
    off_t at = -1;             // offset of the record in the file
    u_int64_t generation = 0;  // resets before the append
    std::shared_ptr<Batch> batch;
  };

  // What replay() found.
  struct ReplayResult {
    size_t records = 0;       // complete records handed to fn
    size_t ignored = 0;       // cancelled records skipped
    bool damaged = false;     // a torn or damaged record ended the log
    off_t damaged_at = 0;     // its offset
    off_t dropped_bytes = 0;  // bytes from there to the end, cut off
  };

  // fn(data, len, offset): 0 to go on, anything else stops the replay.
  typedef std::function<int(const char* data, size_t len, off_t at)> ReplayFn;
  // Makes the store durable: 0, or non-zero to keep the log.
  typedef std::function<int()> CheckpointFn;

  explicit GroupCommitLog(const char* logpath = "/nubix/storage/groupcommit");
  virtual ~GroupCommitLog();  // close()

  GroupCommitLog(const GroupCommitLog&) = delete;
  GroupCommitLog& operator=(const GroupCommitLog&) = delete;

  // Opens path (created mode 0600 when missing) and takes an exclusive
  // flock(2) on it for the life of the log. 0, or -1 with errno set and a
  // log line (EWOULDBLOCK: another process has it open).
  int open(const std::string& path);
  // Reads the log from its start: fn gets every complete record that is
  // not cancelled. A torn or damaged record ends the replay; it and
  // everything after it are cut off (logged), since no record after it
  // could be read back anyway. 0, or -1 when fn stopped the replay or the
  // file could not be read or cut (errno set, logged). Call after open()
  // and before the first append.
  int replay(const ReplayFn& fn, ReplayResult* result);

  // Appends one record (not yet durable): 0 with *t set, or -1 with errno
  // set (logged) and nothing appended.
  int append(const char* data, u_int32_t len, Ticket* t);
  // Waits until t's record is durable, syncing the file itself unless
  // another caller's sync covers it: 0, or -1 with errno set when the sync
  // failed.
  int wait(const Ticket& t);
  // append() and wait(); when the record did not become durable it is
  // cancelled (so a later replay skips it if it reached the disk anyway).
  int commit(const char* data, u_int32_t len, Ticket* t);
  // Marks t's record as one replay skips, and syncs. 0 (also when a reset
  // removed the record already), or -1 with errno set (logged).
  int cancel(const Ticket& t);

  // Empties the log: waits for a running sync, calls checkpoint() with no
  // append in between, then truncates and syncs the file. Records whose
  // callers still wait count as durable then (checkpoint() put them in the
  // store). 0, or -1: checkpoint() failed (the log is kept) or the
  // truncation failed (errno set, logged; appends are refused until a
  // reset succeeds).
  int reset(const CheckpointFn& checkpoint);

  // Bytes in the log.
  off_t size();
  const std::string& path() const { return path_; }
  // Closes the file (records not yet synced stay as the kernel has them).
  void close();

 protected:
  // Makes the records written so far durable: 0, or -1 with errno set.
  // Virtual so that a test can make a sync fail.
  virtual int sync_records();

 private:
  int fail(const char* what, int err);

  std::string path_;
  int fd_;
  std::unique_ptr<FdIOClient> io_;
  std::unique_ptr<CheckedLogWriter> writer_;

  std::mutex mu_;
  std::condition_variable cv_;
  off_t end_;                         // bytes of whole records
  std::shared_ptr<Batch> open_batch_;  // records since the last sync began
  bool syncing_;
  bool broken_;  // a sync failed: no appends until a reset
  u_int64_t generation_;
};

}  // namespace nubix

#endif  // NUBIX_STORAGE_GROUPCOMMITLOG_H
