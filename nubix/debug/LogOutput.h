// Where the log's lines go: the log file (or standard output), its reopening
// for rotation, the pointing of standard output and error at it, the
// composing of lines and their optional buffering.
//
// Each line is composed with its prefix and header and written with one
// write(2) under a private lock, so lines of different threads never
// interleave. The lock is held only around composing and writing: no code
// outside this unit runs under it.
//
// Owned by the Log; every operation may be called from any thread.
#ifndef NUBIX_DEBUG_LOGOUTPUT_H
#define NUBIX_DEBUG_LOGOUTPUT_H

#include <cstddef>
#include <mutex>
#include <string>

#include "nubix/debug/Log.h"

namespace nubix {

class LogOutput {
 public:
  // prefix and file are the Log's prefix_ and logfile_, read and changed
  // under this unit's lock.
  LogOutput(std::string* prefix, std::string* file);
  ~LogOutput();

  LogOutput(const LogOutput&) = delete;
  LogOutput& operator=(const LogOutput&) = delete;

  // Opens file ("-" or empty: standard output). When it cannot be opened,
  // says so on standard error and writes to standard error instead.
  // Returns 0 or the errno of the failed open.
  int open(const std::string& file);

  // Reopens file after a rotation. When it cannot be opened, lines keep
  // going to the descriptor in use, and the failure is logged once (again
  // only after a reopen has succeeded). Returns 0 or the errno.
  int reopen(const std::string& file);

  void redirect_stdio();
  void set_prefix(const char* prefix);
  // The log file name that rotations reopen (not opened by setting it).
  std::string file();
  void set_file(const std::string& file);

  // Writes the lines of text (split at newlines), each with the prefix and
  // the header "[<time>] <path> <level>: ". Returns the bytes composed, or
  // -1 when they could not be written.
  int write_line(const char* path, log_level_t level, const char* text, size_t len);

  void set_buffered(bool on, log_level_t flush_level);
  void flush();
  void flush_for_crash();

  int fd() const { return fd_; }
  int open_errno() const { return open_errno_; }

 private:
  // The descriptor of file opened for appending, STDOUT for "-" or an
  // empty name, or -1 with errno.
  static int open_file(const std::string& file);
  void install_locked(int nfd);  // makes nfd (or STDOUT) the log's descriptor
  static const int STDOUT = -2;

  int write_out(const char* data, size_t len);  // with lock_ held
  int flush_locked();

  std::string* const prefix_;
  std::string* const file_;
  std::mutex lock_;  // serialises writes and descriptor changes
  int fd_;
  bool own_fd_;
  int open_errno_;        // of the last open, 0 when it succeeded
  bool reopen_reported_;  // a failed reopen was logged
  bool stdio_redirected_;
  bool buffered_;
  log_level_t flush_level_;
  std::string pending_;      // buffered lines
  long long last_write_ms_;  // monotonic time of the last write
};

}  // namespace nubix

#endif  // NUBIX_DEBUG_LOGOUTPUT_H
