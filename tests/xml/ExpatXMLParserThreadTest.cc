// Parser objects on different threads, and SQLite implementations likewise,
// share nothing: each thread's parses and statements give its own results,
// the failing ones logging while others run. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "nubix/serialize/SQLiteImplementation.h"
#include "nubix/xml/ExpatXMLParser.h"
#include "tests/support/Gate.h"

namespace nubix {
namespace {

const int THREADS = 4;
const int ROUNDS = 200;

TEST(ExpatXMLParserThreadTest, ParsersOnSeveralThreads) {
  test::Gate gate;
  std::vector<int> good(THREADS, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      gate.wait();
      ExpatXMLParser p("/test/xml/threads");
      const std::string tag = "t" + std::to_string(t);
      for (int i = 0; i < ROUNDS; ++i) {
        XMLDocument doc;
        const std::string text = "<" + tag + " i=\"" + std::to_string(i) + "\"><c/></" + tag + ">";
        const bool ok = p.parse(&doc, i % 2 == 0 ? text : text.substr(0, text.size() - 1));
        if (ok && i % 2 == 0 && doc.root()->tag() == tag &&
            *doc.root()->attr("i") == std::to_string(i)) {
          ++good[t];
        } else if (!ok && i % 2 == 1) {
          ++good[t];
        }
      }
    });
  }
  gate.open();
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(ROUNDS, good[t]) << t;
}

TEST(ExpatXMLParserThreadTest, SQLiteImplementationsOnSeveralThreads) {
  test::Gate gate;
  std::vector<int> good(THREADS, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      gate.wait();
      SQLiteImplementation db("/test/sql/threads");
      if (db.open(":memory:") != 0 || db.exec_query("CREATE TABLE t (k INTEGER, v TEXT)") != 0) {
        return;
      }
      for (int i = 0; i < ROUNDS; ++i) {
        const std::string ins =
            "INSERT INTO t VALUES(" + std::to_string(i) + ", '" + std::to_string(t) + "')";
        const std::string sel = "SELECT v FROM t WHERE k = " + std::to_string(i);
        if (db.exec_query(ins.c_str()) == 0 && db.exec_query(sel.c_str()) == 0 &&
            db.num_tuples() == 1 && std::to_string(t) == db.result_field(0, 0)) {
          ++good[t];
        }
      }
    });
  }
  gate.open();
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(ROUNDS, good[t]) << t;
}

}  // namespace
}  // namespace nubix
