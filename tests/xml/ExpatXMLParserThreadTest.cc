// Parser objects on different threads share nothing: each thread's parses
// give its own results, the failing ones logging while others run. Run
// under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nubix/xml/ExpatXMLParser.h"
#include "tests/support/OnThreads.h"

namespace nubix {
namespace {

const int THREADS = 4;
const int ROUNDS = 200;

TEST(ExpatXMLParserThreadTest, ParsersOnSeveralThreads) {
  std::vector<std::unique_ptr<ExpatXMLParser>> parsers(THREADS);
  test::on_threads(
      THREADS, ROUNDS, [&](int t) { parsers[t].reset(new ExpatXMLParser("/test/xml/threads")); },
      [&](int t, int i) {
        const std::string tag = "t" + std::to_string(t);
        const std::string text = "<" + tag + " i=\"" + std::to_string(i) + "\"><c/></" + tag + ">";
        XMLDocument doc;
        if (i % 2 == 1) return !parsers[t]->parse(&doc, text.substr(0, text.size() - 1));
        return parsers[t]->parse(&doc, text) && doc.root()->tag() == tag &&
               *doc.root()->attr("i") == std::to_string(i);
      });
}

}  // namespace
}  // namespace nubix
