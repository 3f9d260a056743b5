/*
 * Takes and reports one process's exclusive flock on a store directory's lock file. acquire opens
 * or creates the file, locks it without waiting, writes the caller's process id into it and keeps
 * the descriptor in fd_. release closes that descriptor, which drops the lock. holder reads the id
 * back for the refusal message.
 */
#include "nubix/storage/StoreDirLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "nubix/storage/StorageConfig.h"
#include "nubix/util/SysCall.h"

namespace nubix {

const char StoreDirLock::LOCK_FILE[] = ".lock";

StoreDirLock::StoreDirLock() : fd_(-1) {}

StoreDirLock::~StoreDirLock() { release(); }

void StoreDirLock::release() {
  if (fd_ >= 0) ::close(fd_);  // drops the flock
  fd_ = -1;
}

pid_t StoreDirLock::holder(const std::string& dir) {
  std::string path = dir + "/" + LOCK_FILE;
  // A missing lock file, an unreadable one and an empty one all give 0.
  int fd = SysCall::retry([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return 0;
  char buf[32];
  // One byte is kept back for the terminator; strtol stops at the newline.
  ssize_t n = SysCall::retry([&] { return ::pread(fd, buf, sizeof(buf) - 1, 0); });
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  return static_cast<pid_t>(strtol(buf, nullptr, 10));
}

int StoreDirLock::acquire(const std::string& dir, const Logger& log) {
  // flock locks held through different descriptors conflict even within one process, so an earlier
  // hold by this object is dropped first.
  release();
  std::string path = dir + "/" + LOCK_FILE;
  int fd = SysCall::retry([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); });
  if (fd < 0) {
    if (log.log_enabled(LOG_ERR)) {
      log.logf(LOG_ERR, "open %s: %s", path.c_str(), SysCall::error_text());
    }
    return DS_ERR;
  }
  if (SysCall::retry([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      // The holder writes its id just after locking: give it a moment.
      pid_t pid = holder(dir);
      // Polls up to 20 more times, 1 ms apart, for a holder that has locked but not yet written
      // its id; a pid of 0 in the message means it never appeared.
      for (int i = 0; pid == 0 && i < 20; ++i) {
        usleep(1000);
        pid = holder(dir);
      }
      if (log.log_enabled(LOG_ERR)) {
        log.logf(LOG_ERR, "store directory %s is in use by process %ld", dir.c_str(),
                 static_cast<long>(pid));
      }
      return DS_BUSY;
    }
    if (log.log_enabled(LOG_ERR)) {
      log.logf(LOG_ERR, "flock %s: %s", path.c_str(), SysCall::error_text(err));
    }
    return DS_ERR;
  }
  char buf[32];
  int len = snprintf(buf, sizeof(buf), "%ld\n", static_cast<long>(getpid()));
  if (SysCall::retry([&] { return ::ftruncate(fd, 0); }) != 0 ||
      SysCall::retry([&] { return ::pwrite(fd, buf, static_cast<size_t>(len), 0); }) != len) {
    // The lock holds all the same; only the refusal's message lacks the id.
    if (log.log_enabled(LOG_WARN)) {
      log.logf(LOG_WARN, "cannot write the process id to %s: %s", path.c_str(),
               SysCall::error_text());
    }
  }
  fd_ = fd;
  return DS_OK;
}

}  // namespace nubix
