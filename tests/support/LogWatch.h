// Looks for lines written to the test log after a point in a test.
#ifndef NUBIX_TESTS_SUPPORT_LOGWATCH_H
#define NUBIX_TESTS_SUPPORT_LOGWATCH_H

#include <string>

#include "tests/support/TestSupport.h"

namespace nubix {
namespace test {

class LogWatch {
 public:
  LogWatch() { mark(); }

  void mark() {
    std::string all;
    read_file(test_log_path(), &all);
    start_ = all.size();
  }

  // The log text written since the last mark().
  std::string since() const {
    std::string all;
    read_file(test_log_path(), &all);
    return all.size() > start_ ? all.substr(start_) : std::string();
  }

  bool contains(const std::string& text) const {
    return since().find(text) != std::string::npos;
  }

  // Number of lines since the mark that contain text.
  int count(const std::string& text) const {
    std::string s = since();
    int n = 0;
    for (size_t pos = s.find(text); pos != std::string::npos; pos = s.find(text, pos + 1)) ++n;
    return n;
  }

 private:
  size_t start_;
};

}  // namespace test
}  // namespace nubix

#endif  // NUBIX_TESTS_SUPPORT_LOGWATCH_H
