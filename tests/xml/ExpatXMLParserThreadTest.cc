// Parser objects on different threads, and SQLite implementations likewise,
// share nothing: each thread's parses and statements give its own results,
// the failing ones logging while others run. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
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

// Runs round(t, i) for ROUNDS rounds on each of THREADS threads started
// together, after setup(t) on the thread; every round must give true.
void on_threads(const std::function<void(int)>& setup, const std::function<bool(int, int)>& round) {
  test::Gate gate;
  std::vector<int> good(THREADS, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      gate.wait();
      setup(t);
      for (int i = 0; i < ROUNDS; ++i) good[t] += round(t, i) ? 1 : 0;
    });
  }
  gate.open();
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < THREADS; ++t) EXPECT_EQ(ROUNDS, good[t]) << t;
}

TEST(ExpatXMLParserThreadTest, ParsersOnSeveralThreads) {
  std::vector<std::unique_ptr<ExpatXMLParser>> parsers(THREADS);
  on_threads([&](int t) { parsers[t].reset(new ExpatXMLParser("/test/xml/threads")); },
             [&](int t, int i) {
               const std::string tag = "t" + std::to_string(t);
               const std::string text =
                   "<" + tag + " i=\"" + std::to_string(i) + "\"><c/></" + tag + ">";
               XMLDocument doc;
               if (i % 2 == 1) return !parsers[t]->parse(&doc, text.substr(0, text.size() - 1));
               return parsers[t]->parse(&doc, text) && doc.root()->tag() == tag &&
                      *doc.root()->attr("i") == std::to_string(i);
             });
}

TEST(ExpatXMLParserThreadTest, SQLiteImplementationsOnSeveralThreads) {
  std::vector<std::unique_ptr<SQLiteImplementation>> dbs(THREADS);
  on_threads(
      [&](int t) {
        dbs[t].reset(new SQLiteImplementation("/test/sql/threads"));
        if (dbs[t]->open(":memory:") != 0) return;
        dbs[t]->exec_query("CREATE TABLE t (k INTEGER, v TEXT)");
      },
      [&](int t, int i) {
        SQLiteImplementation* db = dbs[t].get();
        const std::string ins =
            "INSERT INTO t VALUES(" + std::to_string(i) + ", '" + std::to_string(t) + "')";
        const std::string sel = "SELECT v FROM t WHERE k = " + std::to_string(i);
        return db->exec_query(ins.c_str()) == 0 && db->exec_query(sel.c_str()) == 0 &&
               db->num_tuples() == 1 && std::to_string(t) == db->result_field(0, 0);
      });
}

}  // namespace
}  // namespace nubix
