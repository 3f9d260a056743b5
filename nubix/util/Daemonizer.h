// Turns the calling process into a background daemon with one fork. With
// wait_for_notify the process started from the shell stays until the
// daemon reports its start-up status through a pipe, and exits with that
// status, so a start script learns whether the daemon really came up.
//
// Status pipe: one message of 4 bytes, the status as a 32-bit signed
// integer in host byte order, written once by the daemon.
//
// The object owns the pipe's descriptors (-1 while there is none). Called
// from the only thread of the process (a fork copies only the caller).
#ifndef NUBIX_UTIL_DAEMONIZER_H
#define NUBIX_UTIL_DAEMONIZER_H

#include <string>

namespace nubix {

class Daemonizer {
 public:
  // Closes standard input, forks and returns only in the daemon, which
  // runs in a new session. The parent exits: at once with 0, or, with
  // wait_for_notify, with the status the daemon reports (1 after
  // "error reading from daemon pipe: ..." when the daemon ends without
  // reporting). A failing pipe() or fork() prints its message and exits 1.
  void daemonize(bool wait_for_notify);

  // Sends status to the waiting parent and closes the pipe. Without a pipe
  // (no daemonize(true), or a second call) it does nothing. A parent that
  // is already gone is not an error, and the write never raises SIGPIPE.
  void notify_parent(int status);

  int pipe_[2] = {-1, -1};
  // Where the waiting parent writes its messages: the shell's standard
  // error when the process has already sent its own into a log file
  // (-1: standard error). The daemon closes it.
  int parent_stderr_ = -1;
  // Printed (with a line end) by the waiting parent when the daemon
  // reports a status other than 0; nothing when empty.
  std::string failure_note_;
};

}  // namespace nubix

#endif  // NUBIX_UTIL_DAEMONIZER_H
