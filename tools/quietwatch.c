// quietwatch: runs a command as its child, copies the child's standard
// output to its own, and when the child stays silent for too long, stops it
// and fails.
//
//   quietwatch [-v] <timeout> command [arguments...]
//
// The command is run with execv (no PATH search). Exit status: the child's
// exit code (or its signal number, plus 128 with a core), 1 on a usage
// error, a time-out or a failed read of the child's output.
//
// Single-threaded, and nothing runs in a signal handler: SIGCHLD is blocked
// and read from a signalfd, the silence limit is a poll deadline, so the
// child's output, its end and the time-out are all handled in one loop.
// When the child ends, whatever it wrote is still in the pipe and is copied
// before quietwatch exits.
//
// On a time-out the child gets SIGINT, one second later SIGTERM, and when it
// is still there KILL_GRACE_MS after that, SIGKILL; its output is copied
// meanwhile. A time-out always ends in status 1, however the child ends.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum {
  MAX_CHILD_ARGS = 254,  // with the command and the null: 256 entries
  READ_BUF_SIZE = 1024,
  INT_PAUSE_MS = 1000,   // from SIGINT to SIGTERM
  KILL_GRACE_MS = 2000,  // from SIGTERM to SIGKILL
};

static int verbose = 0;
static int timeout = 0;
static pid_t child_pid = 0;

// Where the watch stands; each step has its own deadline.
typedef enum {
  WATCHING,     // copying output; the deadline is the end of the silence limit
  INTERRUPTED,  // SIGINT sent; the deadline is the SIGTERM
  TERMINATED,   // SIGTERM sent; the deadline is the SIGKILL
} phase_t;

static void usage(const char* argv0) {
  printf("Usage: %s [-v] <timeout> command...\n\n", argv0);
  puts("Quietwatch - Execs a process and watches the stdout\n"
       "of the program. If there is a period of inactivity, the\n"
       "watcher will kill the child and itself and return an error.");
  putchar('\n');
  exit(1);
}

// A decimal number of seconds, digits only; -1 for anything else.
static int parse_timeout(const char* s) {
  long v = 0;
  if (*s == '\0') return -1;
  for (; *s != '\0'; ++s) {
    if (*s < '0' || *s > '9') return -1;
    v = v * 10 + (*s - '0');
    if (v > INT_MAX / 1000) return -1;  // deadlines are counted in ms
  }
  return (int)v;
}

static long long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return;  // nowhere to put it: the output is lost, not the watch
    p += k;
    n -= (size_t)k;
  }
}

// Copies one read's worth (at most READ_BUF_SIZE bytes) from the pipe to
// standard output. Returns the bytes copied, 0 at the pipe's end, -1 when
// the pipe is empty; exits on a read error.
static ssize_t copy_once(int fd) {
  char buf[READ_BUF_SIZE];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n >= 0) {
      write_all(1, buf, (size_t)n);
      return n;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -1;
    if (errno == EINTR) {
      fprintf(stderr, "ERROR: Program timed out, killing...\n");
      continue;
    }
    fprintf(stderr, "ERROR: Can't read from child: %s", strerror(errno));
    exit(1);
  }
}

// The status quietwatch passes on for the child's wait status.
static int child_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return WTERMSIG(st) + (WCOREDUMP(st) ? 128 : 0);
  return 1;
}

// The child has ended (st is its wait status): copies the rest of its output
// and exits. Everything the child wrote is in the pipe by now; the copy
// takes what the pipe holds at this moment and no more, since descendants
// of the child may still hold the pipe and go on writing.
static void finish(int out_fd, int st, phase_t phase) {
  int left = 0;
  if (out_fd >= 0 && ioctl(out_fd, FIONREAD, &left) == 0) {
    while (left > 0) {
      ssize_t n = copy_once(out_fd);
      if (n <= 0) break;
      left -= (int)n;
    }
  }
  if (phase != WATCHING) exit(1);
  int status = child_status(st);
  if (verbose) {
    if (status != 0) {
      fprintf(stderr, "WARNING: Child exited with non-zero exit code = %d\n", status);
    } else {
      static const char msg[] = "Child exited normally...\n";
      write_all(1, msg, sizeof(msg) - 1);
    }
  }
  exit(status);
}

// Reaps the child if it has ended; 1 and *st set when it has.
static int reap(int* st) {
  for (;;) {
    pid_t p = waitpid(child_pid, st, WNOHANG);
    if (p == child_pid) return 1;
    if (p < 0 && errno == EINTR) continue;
    return 0;
  }
}

static void run_child(int out[2], const sigset_t* old_mask, const char* command, char** vec) {
  sigprocmask(SIG_SETMASK, old_mask, NULL);
  // dup2 closes the old standard output; the read end is close-on-exec.
  if (out[1] != 1) dup2(out[1], 1);
  if (verbose) fprintf(stderr, "Executing %s...\n", command);
  execv(command, vec);
  fprintf(stderr, "ERROR: can't execute \"%s\"\n", command);
  _exit(1);
}

int main(int argc, char** argv) {
  const char* argv0 = argc > 0 ? argv[0] : "quietwatch";
  int arg = 1;
  if (arg < argc && strcmp(argv[arg], "-v") == 0) {
    verbose = 1;
    ++arg;
  }
  if (argc - arg < 2) usage(argv0);
  timeout = parse_timeout(argv[arg]);
  if (timeout < 0) usage(argv0);
  const char* command = argv[arg + 1];

  int nargs = argc - (arg + 2);
  if (nargs > MAX_CHILD_ARGS) {
    fprintf(stderr, "WARNING: too many arguments, truncating...\n");
    nargs = MAX_CHILD_ARGS;
  }
  char* vec[MAX_CHILD_ARGS + 2];
  vec[0] = argv[arg + 1];
  for (int i = 0; i < nargs; ++i) vec[i + 1] = argv[arg + 2 + i];
  vec[nargs + 1] = NULL;

  // SIGCHLD is blocked before the fork so that an early end is not missed.
  sigset_t chld, old_mask;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  int out[2];
  int sfd = -1;
  if (sigprocmask(SIG_BLOCK, &chld, &old_mask) != 0 ||
      (sfd = signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK)) < 0 || pipe2(out, O_CLOEXEC) != 0) {
    fprintf(stderr, "ERROR: can't set up the watch: %s\n", strerror(errno));
    return 1;
  }
  fflush(stdout);
  child_pid = fork();
  if (child_pid < 0) {
    fprintf(stderr, "ERROR: can't fork: %s\n", strerror(errno));
    return 1;
  }
  if (child_pid == 0) run_child(out, &old_mask, command, vec);

  // Only the child writes to the pipe; with our copy of the write end closed
  // the read end sees its end once the child and its descendants are done.
  close(out[1]);
  int out_fd = out[0];
  fcntl(out_fd, F_SETFL, fcntl(out_fd, F_GETFL) | O_NONBLOCK);

  phase_t phase = WATCHING;
  long long deadline = timeout > 0 ? now_ms() + timeout * 1000LL : -1;
  for (;;) {
    struct pollfd fds[2] = {{sfd, POLLIN, 0}, {out_fd, POLLIN, 0}};
    int wait_ms = -1;
    if (deadline >= 0) {
      long long left = deadline - now_ms();
      wait_ms = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : (int)left;
    }
    int n = poll(fds, out_fd >= 0 ? 2 : 1, wait_ms);
    if (n < 0 && errno != EINTR) {
      fprintf(stderr, "ERROR: Can't read from child: %s", strerror(errno));
      return 1;
    }
    if (n > 0 && out_fd >= 0 && fds[1].revents != 0) {
      ssize_t got = copy_once(out_fd);
      // Every return of the read restarts the silence period.
      if (got >= 0 && phase == WATCHING && timeout > 0) deadline = now_ms() + timeout * 1000LL;
      if (got == 0) {
        close(out_fd);
        out_fd = -1;
      }
    }
    if (n > 0 && fds[0].revents != 0) {
      struct signalfd_siginfo si;
      while (read(sfd, &si, sizeof(si)) == (ssize_t)sizeof(si)) {
      }
      int st;
      if (reap(&st)) finish(out_fd, st, phase);
    }
    if (deadline < 0 || now_ms() < deadline) continue;

    switch (phase) {
      case WATCHING:
        if (verbose) fprintf(stderr, "ERROR: Timeout (%d seconds) waiting for child...\n", timeout);
        kill(child_pid, SIGINT);
        phase = INTERRUPTED;
        deadline = now_ms() + INT_PAUSE_MS;
        break;
      case INTERRUPTED:
        kill(child_pid, SIGTERM);
        phase = TERMINATED;
        deadline = now_ms() + KILL_GRACE_MS;
        break;
      case TERMINATED: {
        if (verbose) {
          fprintf(stderr, "ERROR: Child ignored SIGINT and SIGTERM, sending SIGKILL...\n");
        }
        kill(child_pid, SIGKILL);
        int st;
        while (waitpid(child_pid, &st, 0) < 0 && errno == EINTR) {
        }
        finish(out_fd, st, phase);
      }
    }
  }
}
