/*
 * Implements the group-commit journal declared in GroupCommitLog.h. open() locks the file and sets
 * end_ to its size, and replay() then moves end_ to the end of the last whole record, cutting off
 * any damaged tail. After that, append, wait, commit, cancel, reset and size share one mutex that
 * guards end_, open_batch_, syncing_, broken_ and generation_. Each append ties its ticket to the
 * current open batch. The first waiter that finds no sync running swaps in a fresh batch, syncs
 * with the lock released, and marks the old batch done, which answers every ticket holding it.
 * reset() bumps generation_, so tickets from before it no longer name an offset in the file.
 */
#include "nubix/storage/GroupCommitLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "nubix/debug/Assert.h"
#include "nubix/util/ExpandableBuffer.h"
#include "nubix/util/FileUtils.h"
#include "nubix/util/SysCall.h"

namespace nubix {

// The records appended since the last sync began; done once their sync
// returned, ok telling how.
struct GroupCommitLog::Batch {
  // Written under mu_ by the thread that synced the batch, or by reset(). Waiters read ok and err
  // only after they see done.
  bool done = false;
  bool ok = false;
  int err = 0;
};

// The constructor already creates a batch, so the first append has one to join. fd_ of -1 marks
// the log closed, which open() asserts.
GroupCommitLog::GroupCommitLog(const char* logpath)
    : Logger("GroupCommitLog", "%s", logpath),
      fd_(-1),
      end_(0),
      open_batch_(std::make_shared<Batch>()),
      syncing_(false),
      broken_(false),
      generation_(0) {}

GroupCommitLog::~GroupCommitLog() { close(); }

int GroupCommitLog::open(const std::string& path) {
  ASSERT(fd_ < 0);
  path_ = path;
  int fd = SysCall::retry([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); });
  if (fd < 0) {
    // errno is saved first because logging and close() may change it, and callers read it after
    // the -1.
    int err = errno;
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "open %s: %s", path.c_str(), SysCall::error_text(err));
    errno = err;
    return -1;
  }
  // With LOCK_NB a second process fails at once with EWOULDBLOCK instead of blocking.
  if (SysCall::retry([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
    int err = errno;
    if (log_enabled(LOG_ERR)) {
      logf(LOG_ERR, "log %s is in use by another process: %s", path.c_str(),
           SysCall::error_text(err));
    }
    ::close(fd);
    errno = err;
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "fstat %s: %s", path.c_str(), SysCall::error_text(err));
    ::close(fd);
    errno = err;
    return -1;
  }
  // A log made here exists after a power cut only once its directory entry
  // is synced; without that every record synced into it can vanish.
  if (FileUtils::sync_parent_dir(path) != 0) {
    int err = errno;
    if (log_enabled(LOG_ERR)) {
      logf(LOG_ERR, "sync of the directory of %s: %s", path.c_str(), SysCall::error_text(err));
    }
    ::close(fd);
    errno = err;
    return -1;
  }
  fd_ = fd;
  io_.reset(new FdIOClient(fd_, nullptr, logpath()));
  writer_.reset(new CheckedLogWriter(io_.get()));
  // Appends go after the bytes already in the file until replay() sets end_ to the last good
  // record boundary.
  end_ = st.st_size;
  return 0;
}

int GroupCommitLog::replay(const ReplayFn& fn, ReplayResult* result) {
  ASSERT(fd_ >= 0);
  *result = ReplayResult();
  if (::lseek(fd_, 0, SEEK_SET) != 0) return fail("lseek", errno);
  CheckedLogReader reader(io_.get());
  ExpandableBuffer buf;
  // End of the last record read whole, cancelled ones included. For example, records ending at 30
  // and 70 followed by a torn one cut the file to 70.
  off_t good_end = 0;
  for (;;) {
    off_t at = reader.offset();
    int r = reader.read_record(&buf);
    if (r == CheckedLogReader::END) break;
    if (r == CheckedLogReader::BAD_CRC) {
      off_t size = io_->file_size();
      result->damaged = true;
      result->damaged_at = at;
      // Clamped to 0 when the file size is not past the bad record's offset.
      result->dropped_bytes = size > at ? size - at : 0;
      if (log_enabled(LOG_WARN)) {
        logf(LOG_WARN, "log %s: torn or damaged record at offset %lld; %lld bytes cut off",
             path_.c_str(), static_cast<long long>(at),
             static_cast<long long>(result->dropped_bytes));
      }
      break;
    }
    good_end = reader.offset();
    // good_end has already moved past a cancelled record, so the truncation keeps it, but fn never
    // sees it.
    if (r == CheckedLogReader::IGNORE) {
      ++result->ignored;
      continue;
    }
    ++result->records;
    if (fn(buf.raw_buf(), buf.len(), at) != 0) {
      if (log_enabled(LOG_ERR)) {
        logf(LOG_ERR, "log %s: replay stopped at the record at offset %lld", path_.c_str(),
             static_cast<long long>(at));
      }
      ::lseek(fd_, 0, SEEK_END);
      return -1;
    }
  }
  if (result->damaged) {
    // The truncation is synced before new records can be written after good_end, so a power cut
    // cannot bring the old tail back after them.
    if (SysCall::retry([&] { return ::ftruncate(fd_, good_end); }) != 0) {
      return fail("ftruncate", errno);
    }
    if (sync_records() != 0) return fail("fdatasync", errno);
  }
  if (::lseek(fd_, good_end, SEEK_SET) != good_end) return fail("lseek", errno);
  end_ = good_end;
  return 0;
}

int GroupCommitLog::fail(const char* what, int err) {
  if (log_enabled(LOG_ERR)) {
    logf(LOG_ERR, "%s %s: %s", what, path_.c_str(), SysCall::error_text(err));
  }
  errno = err;
  return -1;
}

int GroupCommitLog::append(const char* data, u_int32_t len, Ticket* t) {
  // Holding mu_ across the write keeps records from different threads from interleaving, and keeps
  // end_ in step with the file.
  std::unique_lock<std::mutex> l(mu_);
  ASSERT(fd_ >= 0);
  if (broken_) {
    errno = EIO;
    return -1;
  }
  const off_t start = end_;
  if (writer_->write_record(data, len) != 0) {
    int err = errno;
    // Cut the partial record off, so the next one starts on a boundary.
    if (SysCall::retry([&] { return ::ftruncate(fd_, start); }) != 0 ||
        ::lseek(fd_, start, SEEK_SET) != start) {
      // If the partial record cannot be cut off, the next record would not start on a boundary, so
      // appends stop until reset().
      broken_ = true;
      fail("cutting a partial record from", errno);
    }
    if (log_enabled(LOG_ERR)) {
      logf(LOG_ERR, "log %s: append at %lld failed: %s", path_.c_str(),
           static_cast<long long>(start), SysCall::error_text(err));
    }
    errno = err;
    return -1;
  }
  // A 100-byte payload moves end_ by HEADER_SIZE + 100.
  end_ = start + static_cast<off_t>(CheckedLogFormat::HEADER_SIZE + len);
  t->at = start;
  t->generation = generation_;
  // The ticket shares the open batch, so the first sync that begins after this append covers it.
  t->batch = open_batch_;
  return 0;
}

int GroupCommitLog::wait(const Ticket& t) {
  ASSERT(t.batch != nullptr);
  std::unique_lock<std::mutex> l(mu_);
  while (!t.batch->done) {
    // A running sync may have started before this record was appended, so the waiter sleeps and
    // checks its batch again.
    if (syncing_) {
      cv_.wait(l);
      continue;
    }
    // Sync everything appended so far, for every caller waiting on it.
    std::shared_ptr<Batch> mine = open_batch_;
    // The open batch is replaced before unlocking, so appends made during the sync join the next
    // batch and not the one being synced.
    open_batch_ = std::make_shared<Batch>();
    syncing_ = true;
    // Other threads may append while fdatasync runs. Their records form the next group.
    l.unlock();
    int r = sync_records();
    int err = errno;
    l.lock();
    syncing_ = false;
    mine->done = true;
    mine->ok = r == 0;
    mine->err = r == 0 ? 0 : err;
    if (r != 0) {
      broken_ = true;
      fail("fdatasync", err);
    }
    // Wakes the waiters of this batch and also those waiting only for syncing_ to clear.
    cv_.notify_all();
  }
  if (t.batch->ok) return 0;
  errno = t.batch->err;
  return -1;
}

int GroupCommitLog::commit(const char* data, u_int32_t len, Ticket* t) {
  if (append(data, len, t) != 0) return -1;
  if (wait(*t) == 0) return 0;
  // cancel() can overwrite errno, so the wait error is kept for the caller.
  int err = errno;
  cancel(*t);
  errno = err;
  return -1;
}

int GroupCommitLog::cancel(const Ticket& t) {
  std::lock_guard<std::mutex> l(mu_);
  // A reset since the append removed the record already.
  if (t.generation != generation_ || t.at < 0 || t.at >= end_) return 0;
  const char flag = CheckedLogFormat::FLAG_IGNORE;
  // One byte is rewritten in place, so the record's length and the offsets of later records stay
  // the same.
  const off_t pos = t.at + static_cast<off_t>(CheckedLogFormat::FLAG_OFFSET);
  if (SysCall::retry([&] { return ::pwrite(fd_, &flag, 1, pos); }) != 1) {
    return fail("cancelling a record in", errno);
  }
  // Holding the lock keeps appends out meanwhile; cancels are rare.
  if (sync_records() != 0) return fail("fdatasync", errno);
  return 0;
}

int GroupCommitLog::reset(const CheckpointFn& checkpoint) {
  std::unique_lock<std::mutex> l(mu_);
  ASSERT(fd_ >= 0);
  while (syncing_) cv_.wait(l);
  if (checkpoint() != 0) {
    if (log_enabled(LOG_ERR)) {
      logf(LOG_ERR, "log %s kept: the store could not be made durable", path_.c_str());
    }
    return -1;
  }
  // Truncate, sync, then rewind, so the next append writes at offset 0 of a file known to be empty
  // on disk.
  if (SysCall::retry([&] { return ::ftruncate(fd_, 0); }) != 0 || sync_records() != 0 ||
      ::lseek(fd_, 0, SEEK_SET) != 0) {
    broken_ = true;
    return fail("emptying", errno);
  }
  end_ = 0;
  // Older tickets now fail the generation check in cancel() and are treated as already gone.
  ++generation_;
  broken_ = false;
  // Their records are in the store now.
  open_batch_->done = true;
  open_batch_->ok = true;
  open_batch_ = std::make_shared<Batch>();
  cv_.notify_all();
  return 0;
}

off_t GroupCommitLog::size() {
  std::lock_guard<std::mutex> l(mu_);
  return end_;
}

void GroupCommitLog::close() {
  // writer_ and io_ use fd_, so they are dropped before it is closed.
  writer_.reset();
  io_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int GroupCommitLog::sync_records() { return writer_->sync(); }

}  // namespace nubix
