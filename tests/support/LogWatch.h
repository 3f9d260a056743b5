// LogWatch: the one way tests read the test log back: the lines written
// after a point in a test (mark, since, contains, count), or the whole log.
#ifndef NUBIX_TESTS_SUPPORT_LOGWATCH_H
#define NUBIX_TESTS_SUPPORT_LOGWATCH_H

#include <string>

#include "tests/support/TestSupport.h"

namespace nubix {
namespace test {

class LogWatch {
 public:
  LogWatch() { mark(); }

  // The whole test log as it is now.
  static std::string all() {
    std::string text;
    read_file(test_log_path(), &text);
    return text;
  }

  void mark() { start_ = all().size(); }

  // The log text written since the last mark().
  std::string since() const {
    std::string text = all();
    return text.size() > start_ ? text.substr(start_) : std::string();
  }

  bool contains(const std::string& text) const {
    return since().find(text) != std::string::npos;
  }

  // Number of times text was logged since the mark.
  int count(const std::string& text) const { return count_in(since(), text); }
  // Number of times text stands in the whole log.
  static int count_all(const std::string& text) { return count_in(all(), text); }

 private:
  static int count_in(const std::string& log, const std::string& text) {
    int n = 0;
    for (size_t pos = log.find(text); pos != std::string::npos; pos = log.find(text, pos + 1)) ++n;
    return n;
  }

  size_t start_;
};

}  // namespace test
}  // namespace nubix

#endif  // NUBIX_TESTS_SUPPORT_LOGWATCH_H
