// SQL serialization on SQLite: insert and select of 10,000 ten-field records
// through SQLInsert / SQLExtract and SQLiteImplementation, each run in one
// transaction, against the same work done with hand-written prepared
// statements and bound values on the same table. The database file lives in
// $TMPDIR (default /tmp). Ratios print at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/support/BenchRatio.h"
#include "bench/support/TempPath.h"
#include "bench/support/TenFieldRecord.h"
#include "nubix/debug/Log.h"
#include "nubix/serialize/SQLSerialize.h"
#include "nubix/serialize/SQLiteImplementation.h"

using namespace nubix;

namespace {

using Rec = bench::TenFieldRecord;

// The number of rows written or read per timed iteration. It is also the multiplier for items
// processed.
const int RECORDS = 10000;

// A fresh database file with the record's table (made by SQLTableFormat)
// and an index on the key column f32; removed when the object dies.
class BenchDB {
 public:
  // Unlinking first removes any file left at this path, whose existing table would make the CREATE
  // fail. Any setup error aborts, since no benchmark can run without the table.
  BenchDB() : path_(bench::bench_tmp_path("bench_sql")) {
    unlink(path_.c_str());
    if (impl_.open(path_.c_str()) != 0) abort();
    Rec r;
    // SQLTableFormat only builds the CREATE TABLE text from the record's fields; exec_query runs
    // it.
    SQLTableFormat create("t", &impl_);
    if (create.action(&r) != 0 || impl_.exec_query(create.query()) != 0) abort();
    // With this index, each per-key SELECT finds its row through the index rather than scanning
    // all 10,000 rows.
    if (impl_.exec_query("CREATE INDEX t_f32 ON t(f32)") != 0) abort();
  }
  // Closes the connection before unlinking, so the file is no longer in use when it is removed.
  ~BenchDB() {
    impl_.close();
    unlink(path_.c_str());
  }
  SQLiteImplementation* impl() { return &impl_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  SQLiteImplementation impl_;
};

// Any SQLite error aborts at once; no message is reported.
void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) abort();
}

// Sets f32 to i, so the rows carry keys 0 to 9,999, one each; the select benchmarks look rows up
// by exactly these keys. BEGIN and COMMIT put all rows in one transaction, and their return values
// are not checked.
void insert_ours(SQLiteImplementation* impl, Rec* r) {
  impl->exec_query("BEGIN");
  for (int i = 0; i < RECORDS; ++i) {
    r->f32 = static_cast<u_int32_t>(i);
    // A new SQLInsert per row builds a full statement text with the values inline, which SQLite
    // then parses every time.
    SQLInsert ins("t", impl);
    if (ins.action(r) != 0 || impl->exec_query(ins.query()) != 0) abort();
  }
  impl->exec_query("COMMIT");
}

//----------------------------------------------------------------------------
void BM_SQLInsertOurs(benchmark::State& state) {
  Rec r;
  bench::fill_ten_field_record(&r);
  for (auto _ : state) {
    // Creating the database and destroying it, which happens at the closing brace while timing is
    // still paused, stay out of the measurement.
    state.PauseTiming();
    {
      BenchDB db;
      state.ResumeTiming();
      insert_ours(db.impl(), &r);
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_SQLInsertOurs)->Unit(benchmark::kMillisecond);

void BM_SQLInsertPrepared(benchmark::State& state) {
  Rec r;
  bench::fill_ten_field_record(&r);
  for (auto _ : state) {
    state.PauseTiming();
    {
      BenchDB db;
      // Our connection is closed, so during the timed part only the raw handle uses the file.
      db.impl()->close();
      sqlite3* h;
      if (sqlite3_open(db.path().c_str(), &h) != SQLITE_OK) abort();
      state.ResumeTiming();
      sqlite3_stmt* st;
      // The eleven placeholders bind in column order, so this relies on SQLTableFormat having
      // created exactly these columns, in this order.
      if (sqlite3_prepare_v2(h, "INSERT INTO t VALUES(?,?,?,?,?,?,?,?,?,?,?)", -1, &st,
                             nullptr) != SQLITE_OK) {
        abort();
      }
      exec(h, "BEGIN");
      for (int i = 0; i < RECORDS; ++i) {
        r.f32 = static_cast<u_int32_t>(i);
        // SQLite integers are signed 64-bit, so a u_int64_t above INT64_MAX is stored as a
        // negative number and read back through the same cast.
        sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(r.f64));
        sqlite3_bind_int64(st, 2, r.f32);
        sqlite3_bind_int(st, 3, r.f16);
        sqlite3_bind_int(st, 4, r.f8);
        sqlite3_bind_int64(st, 5, r.s64);
        sqlite3_bind_int(st, 6, r.s32);
        // The flag is stored as the text TRUE or FALSE; BM_SQLSelectPrepared reads it back by its
        // first letter.
        sqlite3_bind_text(st, 7, r.flag ? "TRUE" : "FALSE", -1, SQLITE_STATIC);
        // SQLITE_STATIC tells SQLite not to copy the bound data. That works because r and the
        // literals outlive each step.
        sqlite3_bind_text(st, 8, r.name.data(), static_cast<int>(r.name.size()), SQLITE_STATIC);
        sqlite3_bind_blob(st, 9, r.blob.buf(), static_cast<int>(r.blob.len()), SQLITE_STATIC);
        sqlite3_bind_int64(st, 10, r.nested.x);
        sqlite3_bind_int64(st, 11, static_cast<sqlite3_int64>(r.nested.y));
        if (sqlite3_step(st) != SQLITE_DONE) abort();
        // Reset after each step so the same prepared statement can run again; the bindings stay
        // until the next iteration overwrites them.
        sqlite3_reset(st);
      }
      exec(h, "COMMIT");
      sqlite3_finalize(st);
      // Finalizing is timed, but closing the connection is not.
      state.PauseTiming();
      sqlite3_close(h);
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_SQLInsertPrepared)->Unit(benchmark::kMillisecond);

//----------------------------------------------------------------------------
void BM_SQLSelectOurs(benchmark::State& state) {
  // The table is filled with 10,000 rows through insert_ours once, before the loop, so only the
  // reads are timed.
  BenchDB db;
  Rec r;
  bench::fill_ten_field_record(&r);
  insert_ours(db.impl(), &r);
  SQLiteImplementation* impl = db.impl();
  char q[64];
  for (auto _ : state) {
    impl->exec_query("BEGIN");
    for (int i = 0; i < RECORDS; ++i) {
      // One new statement text per key. 64 bytes holds the fixed text plus a key of up to 5
      // digits.
      snprintf(q, sizeof(q), "SELECT * FROM t WHERE f32 = %d", i);
      // Keys are unique, so anything other than exactly one row means the table is wrong.
      if (impl->exec_query(q) != 0 || impl->num_tuples() != 1) abort();
      Rec got;
      SQLExtract ex(impl);
      // A few fields are checked against what was inserted, so a broken extraction cannot pass as
      // a fast one. On a mismatch the run fails and stops the inner loop.
      if (ex.action(&got) != 0 || got.f32 != static_cast<u_int32_t>(i) ||
          got.nested.y != r.nested.y || got.blob.len() != Rec::BLOB_LEN) {
        state.SkipWithError("wrong record read back");
        break;
      }
    }
    // COMMIT runs even after the break, so the transaction does not stay open.
    impl->exec_query("COMMIT");
  }
  state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_SQLSelectOurs)->Unit(benchmark::kMillisecond);

void BM_SQLSelectPrepared(benchmark::State& state) {
  BenchDB db;
  Rec r;
  bench::fill_ten_field_record(&r);
  insert_ours(db.impl(), &r);
  // Our connection is closed, so the raw handle is the only one used while timing.
  db.impl()->close();
  sqlite3* h;
  if (sqlite3_open(db.path().c_str(), &h) != SQLITE_OK) abort();
  sqlite3_stmt* st;
  if (sqlite3_prepare_v2(h, "SELECT * FROM t WHERE f32 = ?", -1, &st, nullptr) != SQLITE_OK) {
    abort();
  }
  for (auto _ : state) {
    exec(h, "BEGIN");
    for (int i = 0; i < RECORDS; ++i) {
      sqlite3_bind_int(st, 1, i);
      // Each key must return a row; the reset after extraction lets the same statement be bound
      // with the next key.
      if (sqlite3_step(st) != SQLITE_ROW) abort();
      Rec got;
      got.f64 = static_cast<u_int64_t>(sqlite3_column_int64(st, 0));
      got.f32 = static_cast<u_int32_t>(sqlite3_column_int64(st, 1));
      got.f16 = static_cast<u_int16_t>(sqlite3_column_int(st, 2));
      got.f8 = static_cast<u_int8_t>(sqlite3_column_int(st, 3));
      got.s64 = sqlite3_column_int64(st, 4);
      got.s32 = sqlite3_column_int(st, 5);
      const unsigned char* flag = sqlite3_column_text(st, 6);
      // A NULL column, or text not starting with 'T', reads as false.
      got.flag = flag != nullptr && flag[0] == 'T';
      got.name.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, 7)),
                      static_cast<size_t>(sqlite3_column_bytes(st, 7)));
      const void* blob = sqlite3_column_blob(st, 8);
      size_t n = static_cast<size_t>(sqlite3_column_bytes(st, 8));
      // The blob is copied because sqlite3_column_blob's pointer is only valid until the statement
      // is stepped or reset. malloc(1) when n is 0 keeps the buffer non-null.
      u_char* copy = static_cast<u_char*>(malloc(n == 0 ? 1 : n));
      memcpy(copy, blob, n);
      got.blob.set_buf(copy, n, true);
      got.nested.x = static_cast<u_int32_t>(sqlite3_column_int64(st, 9));
      got.nested.y = static_cast<u_int64_t>(sqlite3_column_int64(st, 10));
      sqlite3_reset(st);
      // Only f64 is passed to DoNotOptimize; the other column reads still have visible effects
      // through the string assign and the malloc.
      benchmark::DoNotOptimize(got.f64);
    }
    exec(h, "COMMIT");
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_SQLSelectPrepared)->Unit(benchmark::kMillisecond);

// Where the time of ours goes: building the statement texts alone.
void BM_SQLInsertTextOnly(benchmark::State& state) {
  // impl is never opened, since only the building of the statement texts is timed and no SQL runs.
  SQLiteImplementation impl;
  Rec r;
  bench::fill_ten_field_record(&r);
  for (auto _ : state) {
    for (int i = 0; i < RECORDS; ++i) {
      r.f32 = static_cast<u_int32_t>(i);
      SQLInsert ins("t", &impl);
      ins.action(&r);
      benchmark::DoNotOptimize(ins.query());
    }
  }
  state.SetItemsProcessed(state.iterations() * RECORDS);
}
BENCHMARK(BM_SQLInsertTextOnly)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Logging goes to /dev/null at warning level, so no log output adds I/O to the timings.
  Log::init("/dev/null", LOG_WARN, "", "");
  benchmark::Initialize(&argc, argv);
  // The best of the repetitions, in CPU time.
  bench::RatioCollector rep(bench::PICK_BEST);
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  // Each ratio names our run first and the prepared-statement run second, under the names
  // registered above.
  rep.ratio("insert 10,000 SQLInsert vs prepared (goal <= 2)", "BM_SQLInsertOurs",
            "BM_SQLInsertPrepared");
  rep.ratio("select 10,000 SQLExtract vs prepared (goal <= 2)", "BM_SQLSelectOurs",
            "BM_SQLSelectPrepared");
  return 0;
}
