/*
 * Runs and watches the crash tests' child processes. fork() or exec() opens a pipe, starts the
 * child and keeps the pipe's read end. The child writes 32-bit reports with crash_report(), and
 * next() reads them in order into reports_. kill_after() or wait() reaps the child and then drains
 * whatever reports are still in the pipe. The other functions read seed, count and descriptor
 * settings from the environment, and self_argv() builds the command line for rerunning this test
 * program on one of its own tests.
 */
#include "tests/support/CrashChild.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace nubix {
namespace test {

std::mt19937 crash_rng() {
  const char* env = getenv("NUBIX_CRASH_SEED");
  unsigned seed;
  if (env != nullptr && *env != '\0') {
    seed = static_cast<unsigned>(strtoul(env, nullptr, 10));
  } else {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // Seed from the clock, truncated to unsigned. For example, tv_sec 2 and tv_nsec 5000 give 2 *
    // 1000003 + 5 = 2000011.
    seed = static_cast<unsigned>(ts.tv_sec * 1000003u + ts.tv_nsec / 1000);
  }
  // Flushed at once so that the seed is in the output even if the test is killed soon after.
  printf("crash seed %u (NUBIX_CRASH_SEED=%u replays it)\n", seed, seed);
  fflush(stdout);
  ::testing::Test::RecordProperty("crash_seed", std::to_string(seed));
  return std::mt19937(seed);
}

int env_count(const char* name, int dflt) {
  const char* env = getenv(name);
  // atoi gives 0 for text that is not a number, so an unset, zero, negative or non-numeric value
  // falls back to dflt; "-3", for example, gives dflt.
  int n = env != nullptr ? atoi(env) : 0;
  return n > 0 ? n : dflt;
}

int crash_report_fd() {
  const char* env = getenv("NUBIX_REPORT_FD");
  return env != nullptr ? atoi(env) : -1;
}

void crash_report(int fd, u_int32_t value) {
  // _exit skips the test's exit handlers, so the child's only sign of the failure is status 9.
  if (::write(fd, &value, sizeof(value)) != sizeof(value)) _exit(9);
}

std::vector<std::string> self_argv(const std::string& test_name) {
  char buf[4096];
  // readlink adds no terminating NUL, so only n bytes are used. On failure the link path itself is
  // used, which execve still resolves.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  std::string exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "/proc/self/exe";
  return {exe, "--gtest_filter=" + test_name, "--gtest_also_run_disabled_tests"};
}

CrashChild::~CrashChild() {
  // A child still running is killed without delay and reaped here.
  if (pid_ > 0) kill_after(0);
  if (read_fd_ >= 0) close(read_fd_);
}

bool CrashChild::fork(const std::function<void(int)>& body) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    close(fds[0]);
    body(fds[1]);
    // _exit keeps the child from returning into gtest and running the parent's tests or exit
    // handlers.
    _exit(1);
  }
  // The parent drops its write end so that read() sees end of file once the child, the last
  // writer, is gone.
  close(fds[1]);
  read_fd_ = fds[0];
  reports_.clear();
  return true;
}

bool CrashChild::exec(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& out) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  // Built before the fork: the child of a threaded test only execs.
  std::vector<std::string> all_env(env);
  all_env.push_back("NUBIX_REPORT_FD=" + std::to_string(fds[1]));
  for (char** e = environ; *e != nullptr; ++e) all_env.push_back(*e);
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : all_env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    close(fds[0]);
    // Only the child's copy loses close-on-exec, so only the started program inherits the write
    // end.
    fcntl(fds[1], F_SETFD, 0);  // kept across the exec
    if (!out.empty()) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) dup2(fd, 1);
    }
    execve(args[0], args.data(), envp.data());
    // Status 127 means execve failed.
    _exit(127);
  }
  close(fds[1]);
  read_fd_ = fds[0];
  reports_.clear();
  return true;
}

bool CrashChild::next(u_int32_t* value) {
  for (;;) {
    ssize_t n = read(read_fd_, value, sizeof(*value));
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 (the child ended) or a partial report ends the reading, and the partial bytes
    // are dropped.
    if (n != sizeof(*value)) return false;
    reports_.push_back(*value);
    return true;
  }
}

int CrashChild::kill_after(long delay_us) {
  if (pid_ <= 0) return -1;  // never kill(-1, ...)
  if (delay_us > 0) {
    // The delay is split into seconds and nanoseconds; 1500000 us becomes {1, 500000000}.
    struct timespec ts = {delay_us / 1000000, (delay_us % 1000000) * 1000L};
    // An interrupted nanosleep leaves the remaining time in ts, so the sleep resumes for only what
    // is left.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
  ::kill(pid_, SIGKILL);
  return wait();
}

int CrashChild::wait() {
  if (pid_ <= 0) return -1;
  int status = -1;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  u_int32_t v;
  // Drains the reports written before the child ended, which stops at end of file now that the
  // child is gone.
  while (next(&v)) {
  }
  close(read_fd_);
  read_fd_ = -1;
  return status;
}

}  // namespace test
}  // namespace nubix
