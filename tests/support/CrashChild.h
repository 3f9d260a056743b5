// The child process of the crash and power-cut tests: it runs a workload
// and reports each step it finished (a 32-bit number) on a pipe, until the
// test kills it. The child is a fork of the test running a function, or
// another program (or this test program running one of its own disabled
// tests, see self_argv()) started with extra environment, which finds the
// pipe's descriptor in NUBIX_REPORT_FD.
//
// The random kill times come from crash_rng(): its seed is printed, and
// NUBIX_CRASH_SEED=<seed> replays a run.
//
// One object per child; used by the test's thread only.
#ifndef NUBIX_TESTS_SUPPORT_CRASHCHILD_H
#define NUBIX_TESTS_SUPPORT_CRASHCHILD_H

#include <sys/types.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace nubix {
namespace test {

// A generator seeded from NUBIX_CRASH_SEED or else the clock; the seed is
// printed (and recorded as the test's "crash_seed" property).
std::mt19937 crash_rng();

// The positive number in the environment variable name, or dflt.
int env_count(const char* name, int dflt);

// The report descriptor a child started by CrashChild::exec() writes to
// (-1 when there is none).
int crash_report_fd();

// Writes one report; a child that cannot report ends with status 9.
void crash_report(int fd, u_int32_t value);

// argv that runs the test test_name (e.g. "PowerCutChild.DISABLED_Log")
// of this test program alone.
std::vector<std::string> self_argv(const std::string& test_name);

class CrashChild {
 public:
  CrashChild() = default;
  ~CrashChild();
  CrashChild(const CrashChild&) = delete;
  CrashChild& operator=(const CrashChild&) = delete;

  // Forks a child that runs body(report fd); body must not return (the
  // child ends with status 1 if it does). False when the fork failed.
  bool fork(const std::function<void(int)>& body);
  // Starts argv with env ("NAME=value") added to this process's own, its
  // standard output going to the file out (appended; "" keeps ours).
  bool exec(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& out = "");

  // Waits for the next report; false when the child ended first.
  bool next(u_int32_t* value);
  // Sleeps delay_us, kills the child with SIGKILL and reaps it; returns its
  // wait status (it may have ended by itself before). Reports written
  // before its end are collected in reports().
  int kill_after(long delay_us);
  // Reaps a child that ends by itself; its wait status.
  int wait();
  const std::vector<u_int32_t>& reports() const { return reports_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1;
  std::vector<u_int32_t> reports_;
};

}  // namespace test
}  // namespace nubix

#endif  // NUBIX_TESTS_SUPPORT_CRASHCHILD_H
