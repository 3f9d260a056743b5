// Drives Daemonizer for DaemonizerTest:
//   daemonize_helper notify <status>   report status, then print and exit
//   daemonize_helper die               exit without reporting
//   daemonize_helper nowait            daemonize(false)
//   daemonize_helper orphan            kill the parent, then report
//   daemonize_helper twice             report 0, then try to report 5
//   daemonize_helper nopipe            no descriptor left for the pipe
// The daemon prints what it saw on standard output.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nubix/util/Daemonizer.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const char* mode = argv[1];
  nubix::Daemonizer d;
  if (d.pipe_[0] != -1 || d.pipe_[1] != -1) return 2;
  d.notify_parent(9);  // no pipe yet: must do nothing

  if (strcmp(mode, "nopipe") == 0) {
    // Use up every descriptor; closing stdin then frees only one.
    struct rlimit lim = {32, 32};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 2;
    while (dup(2) >= 0) {
    }
  }

  bool wait = strcmp(mode, "nowait") != 0;
  pid_t shell_process = getpid();
  d.daemonize(wait);

  // Only the daemon gets here.
  bool new_session = getsid(0) == getpid();
  bool stdin_closed = fcntl(0, F_GETFD) < 0;
  if (strcmp(mode, "notify") == 0 && argc > 2) {
    d.notify_parent(atoi(argv[2]));
  } else if (strcmp(mode, "die") == 0) {
    printf("daemon dies\n");
    fflush(stdout);
    _exit(7);
  } else if (strcmp(mode, "orphan") == 0) {
    kill(shell_process, SIGKILL);
    for (int i = 0; i < 500 && getppid() == shell_process; ++i) usleep(10000);
    d.notify_parent(0);
  } else if (strcmp(mode, "twice") == 0) {
    d.notify_parent(0);
    d.notify_parent(5);
  }
  printf("daemon %s new_session=%d stdin_closed=%d pipe=%d,%d\n", mode, new_session,
         stdin_closed, d.pipe_[0], d.pipe_[1]);
  return 0;
}
