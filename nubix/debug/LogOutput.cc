/*
 * Writes log lines to one file descriptor, either at once or through an in-memory buffer. open()
 * and reopen() open the new file outside the mutex, then install_locked() swaps it in after
 * flushing buffered lines to the old descriptor, and keeps the same descriptor number once one is
 * owned. write_line() builds a "[time] path level: " header and gives each line of text its own
 * prefix and header. The whole result is then written in one go or added to pending_, which
 * flush_locked() drains. The prefix and file name strings live in the caller and are read and
 * changed only under lock_.
 */
#include "nubix/debug/LogOutput.h"

#include <fcntl.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nubix {

namespace {

const size_t kBufferLimit = 64 * 1024;

// The coarse monotonic clock is cheap and does not jump with wall-clock changes; millisecond
// precision is enough for the one-second flush rule.
long long mono_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Writes "2026-12-16 06:09:48.123456" (26 characters) into buf; the
// seconds part is formatted once per second and thread.
const size_t kTimeLen = 26;

// buf needs 26 bytes and gets no NUL. localtime_r runs only when the second changes for this
// thread; otherwise the cached 19 characters are reused.
void format_time(char* buf) {
  static thread_local time_t cached_sec = -1;
  static thread_local char cached[20];
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  if (tv.tv_sec != cached_sec) {
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    char tmp[64];
    // Any length other than 19 would misalign the header, so a fixed placeholder of that length is
    // used instead.
    if (strftime(tmp, sizeof(tmp), "%Y-%m-%d %H:%M:%S", &tm) != 19) {
      memcpy(tmp, "0000-00-00 00:00:00", 19);
    }
    memcpy(cached, tmp, 19);
    cached_sec = tv.tv_sec;
  }
  memcpy(buf, cached, 19);
  buf[19] = '.';
  long us = static_cast<long>(tv.tv_usec);
  // Six microsecond digits are filled from the right, with leading zeros: tv_usec 123 gives
  // ".000123".
  for (int i = 25; i >= 20; --i) {
    buf[i] = static_cast<char>('0' + us % 10);
    us /= 10;
  }
}

// Appends the lines of text to out, each with the prefix and header.
void compose(std::string* out, const std::string& prefix, const char* head, size_t hlen,
             const char* text, size_t len) {
  size_t pos = 0;
  // The do-while gives empty text one empty line. Example: "a\nb" yields two lines, while "a\n"
  // yields one, because pos reaches len after the first.
  do {
    const void* found = memchr(text + pos, '\n', len - pos);
    size_t nl = found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - text) : len;
    out->append(prefix);
    out->append(head, hlen);
    out->append(text + pos, nl - pos);
    out->push_back('\n');
    pos = nl + 1;
  } while (pos < len);
}

}  // namespace

// Until open() succeeds, lines go to descriptor 1, which this object does not own and never
// closes.
LogOutput::LogOutput(std::string* prefix, std::string* file)
    : prefix_(prefix), file_(file), fd_(1), own_fd_(false), open_errno_(0), reopen_reported_(false),
      stdio_redirected_(false), buffered_(false), flush_level_(LOG_WARN), last_write_ms_(0) {}

LogOutput::~LogOutput() {
  if (own_fd_) close(fd_);
}

int LogOutput::open(const std::string& file) {
  int nfd = open_file(file);
  // errno is saved before anything else runs, since taking the lock or printing may change it.
  int err = nfd == -1 ? errno : 0;
  std::lock_guard<std::mutex> g(lock_);
  reopen_reported_ = false;
  if (err != 0) {
    fprintf(stderr, "nubix: cannot open log file '%s': %s; logging to standard error\n",
            file.c_str(), strerror(err));
    flush_locked();
    if (own_fd_) close(fd_);
    // Falls back to standard error. Anything buffered is flushed first to the descriptor being
    // dropped.
    fd_ = 2;
    own_fd_ = false;
    open_errno_ = err;
    return err;
  }
  install_locked(nfd);
  return 0;
}

int LogOutput::reopen(const std::string& file) {
  // The file is opened before the lock is taken: an open that blocks holds
  // up no writer.
  int nfd = open_file(file);
  int err = nfd == -1 ? errno : 0;
  bool report;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (err == 0) install_locked(nfd);
    report = err != 0 && !reopen_reported_;
    // Only the first of a run of failures is reported; a success clears the flag, so a later
    // failure is reported again.
    reopen_reported_ = err != 0;
  }
  if (report) {
    // In the log itself: in daemon mode standard error is the old log file.
    char text[512];
    int n = snprintf(text, sizeof(text),
                     "cannot reopen log file '%s': %s; still writing to the file open before",
                     file.c_str(), strerror(err));
    if (n > 0) {
      // Called after the lock is released, since write_line() takes lock_ itself and the mutex is
      // not recursive.
      write_line("/nubix/log", LOG_ERR, text,
                 static_cast<size_t>(n) < sizeof(text) ? static_cast<size_t>(n) : sizeof(text) - 1);
    }
  }
  return err;
}

int LogOutput::open_file(const std::string& file) {
  // An empty name or "-" means standard output; the STDOUT value makes install_locked() point at
  // descriptor 1 without opening anything.
  if (file == "-" || file.empty()) return STDOUT;
  return ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

void LogOutput::install_locked(int nfd) {
  // Buffered lines belong to the old file and go out before the switch.
  flush_locked();
  open_errno_ = 0;
  if (nfd == STDOUT) {
    if (own_fd_) close(fd_);
    fd_ = 1;
    own_fd_ = false;
    return;
  }
  if (own_fd_) {
    // Keep the descriptor number: others may hold it (redirected stdio).
    dup3(nfd, fd_, O_CLOEXEC);
    close(nfd);
  } else {
    fd_ = nfd;
    own_fd_ = true;
  }
  // dup3 kept fd_ the same, but a newly owned descriptor must also be copied onto 1 and 2 when
  // stdio follows the log.
  if (stdio_redirected_) {
    dup2(fd_, 1);
    dup2(fd_, 2);
  }
}

void LogOutput::redirect_stdio() {
  std::lock_guard<std::mutex> g(lock_);
  // When the output already is standard output or standard error, there is nothing to redirect.
  if (fd_ == 1 || fd_ == 2) return;
  // Pending stdio data is written to the old targets before the descriptors change under it.
  fflush(stdout);
  fflush(stderr);
  dup2(fd_, 1);
  dup2(fd_, 2);
  stdio_redirected_ = true;
}

void LogOutput::set_prefix(const char* prefix) {
  std::lock_guard<std::mutex> g(lock_);
  *prefix_ = prefix != nullptr ? prefix : "";
}

std::string LogOutput::file() {
  std::lock_guard<std::mutex> g(lock_);
  return *file_;
}

void LogOutput::set_file(const std::string& file) {
  std::lock_guard<std::mutex> g(lock_);
  *file_ = file;
}

int LogOutput::write_line(const char* path, log_level_t level, const char* text, size_t len) {
  // "[<time>] <path> <level>: "; every line of text gets its own header and
  // all of them go out in one write.
  char head[160];
  size_t hlen = 0;
  head[hlen++] = '[';
  format_time(head + hlen);
  hlen += kTimeLen;
  head[hlen++] = ']';
  head[hlen++] = ' ';
  const char* p = path != nullptr ? path : "/";
  // The path is capped at 100 bytes so the header fits in 160: 1 + 26 + 2 + 100 + 1 + 6 ("notice")
  // + 2 = 138.
  size_t plen = strnlen(p, 100);
  memcpy(head + hlen, p, plen);
  hlen += plen;
  head[hlen++] = ' ';
  const char* lname = level2str(level);
  size_t llen = strlen(lname);
  memcpy(head + hlen, lname, llen);
  hlen += llen;
  head[hlen++] = ':';
  head[hlen++] = ' ';

  // The header is built before the lock, so threads contend only for composing and writing.
  std::lock_guard<std::mutex> g(lock_);
  if (!buffered_) {
    // Reused per thread, so a line costs no allocation once warm.
    static thread_local std::string out;
    out.clear();
    compose(&out, *prefix_, head, hlen, text, len);
    return write_out(out.data(), out.size()) < 0 ? -1 : static_cast<int>(out.size());
  }
  size_t before = pending_.size();
  compose(&pending_, *prefix_, head, hlen, text, len);
  int n = static_cast<int>(pending_.size() - before);
  // A flush comes with a high enough level, at 64 KiB, or a second after the last write. The line
  // that triggers it is included.
  if (level >= flush_level_ || pending_.size() >= kBufferLimit ||
      mono_ms() - last_write_ms_ >= 1000) {
    if (flush_locked() < 0) return -1;
  }
  return n;
}

int LogOutput::write_out(const char* p, size_t left) {
  // Stamped before writing, so even a failed write restarts the one-second interval.
  last_write_ms_ = mono_ms();
  while (left > 0) {
    ssize_t w = write(fd_, p, left);
    if (w < 0) {
      // A write interrupted by a signal is retried; a partial write continues from where it
      // stopped.
      if (errno == EINTR) continue;
      return -1;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return 0;
}

int LogOutput::flush_locked() {
  if (pending_.empty()) return 0;
  int ret = write_out(pending_.data(), pending_.size());
  // Cleared even when the write failed, so lines that could not be written are dropped rather than
  // kept.
  pending_.clear();
  return ret;
}

void LogOutput::flush() {
  std::lock_guard<std::mutex> g(lock_);
  flush_locked();
}

void LogOutput::flush_for_crash() {
  // The failing thread may already hold lock_, so it is only tried. The buffer is written either
  // way but cleared only under the lock.
  bool locked = lock_.try_lock();
  if (!pending_.empty()) {
    const char* p = pending_.data();
    size_t left = pending_.size();
    while (left > 0) {
      ssize_t w = write(fd_, p, left);
      // No EINTR retry here: on any error or zero-length write, what is left is given up.
      if (w <= 0) break;
      p += w;
      left -= static_cast<size_t>(w);
    }
    if (locked) pending_.clear();
  }
  if (locked) lock_.unlock();
}

void LogOutput::set_buffered(bool on, log_level_t flush_level) {
  std::lock_guard<std::mutex> g(lock_);
  if (!on) flush_locked();
  buffered_ = on;
  flush_level_ = flush_level;
  // Reserves room for a full buffer plus one more burst, so that growing pending_ seldom
  // reallocates.
  if (on) pending_.reserve(kBufferLimit + 4096);
}

}  // namespace nubix
