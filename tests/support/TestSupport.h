// Helpers shared by the tests: temporary directories, whole-file reads and
// writes, and a child-process runner that captures output and exit status.
#ifndef NUBIX_TESTS_SUPPORT_TESTSUPPORT_H
#define NUBIX_TESTS_SUPPORT_TESTSUPPORT_H

#include <string>
#include <vector>

namespace nubix {
namespace test {

// A fresh directory, removed with everything in it when the object dies.
class TempDir {
 public:
  explicit TempDir(const char* base = nullptr);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Removes a file tree; returns 0 or -1.
int remove_tree(const std::string& path);

bool read_file(const std::string& path, std::string* out);
bool write_file(const std::string& path, const std::string& data);

struct ChildResult {
  int status = -1;      // raw wait status
  int exit_code = -1;   // WEXITSTATUS, or -1 when killed by a signal
  int term_signal = 0;  // WTERMSIG, or 0
  std::string out;      // standard output
  std::string err;      // standard error
};

// Runs argv[0] with argv (no shell), feeding nothing on stdin, and waits at
// most timeout_ms (then kills it with SIGKILL).
ChildResult run_child(const std::vector<std::string>& argv, int timeout_ms = 30000);

// argv to run argv as the unprivileged user nobody (uid and gid 65534, no
// supplementary groups) through setpriv(1), with env ("NAME=value") set:
// what root may do, a daemon's user may not (write into a directory it
// does not own). The test must run as root.
std::vector<std::string> as_nobody(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& env = {});

// The directory of the running test executable.
std::string self_dir();

// Path of the log file the test main set up.
const std::string& test_log_path();

}  // namespace test
}  // namespace nubix

#endif  // NUBIX_TESTS_SUPPORT_TESTSUPPORT_H
