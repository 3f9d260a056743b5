// SQLite implementations on different threads share nothing: each thread's
// statements give its own results. Run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nubix/serialize/SQLiteImplementation.h"
#include "tests/support/OnThreads.h"

namespace nubix {
namespace {

// THREADS is also the size of dbs below, so every thread index the callbacks receive must be lower
// than it.
const int THREADS = 4;
const int ROUNDS = 200;

TEST(SQLiteThreadTest, ImplementationsOnSeveralThreads) {
  // There is one connection slot per thread index, and only the callbacks given that index touch
  // it, so no two threads share a connection.
  std::vector<std::unique_ptr<SQLiteImplementation>> dbs(THREADS);
  test::on_threads(
      THREADS, ROUNDS,
      [&](int t) {
        dbs[t].reset(new SQLiteImplementation("/test/sql/threads"));
        // If the in-memory open fails, the table is never created, so every later round for this
        // thread fails its checks instead of the setup stopping.
        if (dbs[t]->open(":memory:") != 0) return;
        dbs[t]->exec_query("CREATE TABLE t (k INTEGER, v TEXT)");
      },
      [&](int t, int i) {
        SQLiteImplementation* db = dbs[t].get();
        // The row for round i stores the thread's own index as its text value. The select must
        // find exactly one row holding that text, which only holds while each round index is
        // inserted once per thread.
        const std::string ins =
            "INSERT INTO t VALUES(" + std::to_string(i) + ", '" + std::to_string(t) + "')";
        const std::string sel = "SELECT v FROM t WHERE k = " + std::to_string(i);
        return db->exec_query(ins.c_str()) == 0 && db->exec_query(sel.c_str()) == 0 &&
               db->num_tuples() == 1 && std::to_string(t) == db->result_field(0, 0);
      });
}

}  // namespace
}  // namespace nubix
