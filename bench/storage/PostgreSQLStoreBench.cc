// The "postgresql" durable store against hand-written libpq code that runs
// the same statements on a table of the same layout (k bytea primary key,
// v bytea): prepared once, values bound in binary, binary results.
//
// The peer: a PostgreSQL server that this program starts for itself
// (tests/support/PostgreSQLServer.h: initdb defaults, so fsync and
// synchronous_commit on, shared_buffers 128MB), reached over TCP on
// 127.0.0.1 with a password from the libpq password file, as a daemon on
// the same machine would. Both sides use one connection each.
//
// What one iteration is, on both sides, for 16-byte keys and 100-byte
// values (the store keeps them marshalled with their type code and CRC,
// 108 bytes; the peer the 100 bytes):
//   Put/0   one INSERT ... ON CONFLICT DO UPDATE committing by itself (the
//           server syncs its log at each commit);
//   Put/100 the same inside transactions of TX_PUTS puts (BEGIN and COMMIT
//           counted, spread over the puts);
//   Get     one SELECT of a key of KEYS stored entries, in scrambled order.
// The ratios compare wall-clock time: the work is split between this
// process and the server's, so CPU time of this process alone would not
// show it; the CPU time of this process is compared too, as what the
// store adds on the client's side. The repetitions of all benchmarks run
// interleaved in random order (unless the command line says otherwise), so
// that a change in the load of a shared machine does not fall on one side.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/BenchRatio.h"
#include "bench/support/StoreBenchEntries.h"
#include "nubix/debug/Log.h"
#include "nubix/serialize/SerializeAction.h"
#include "nubix/storage/DurableStore.h"
#include "tests/support/PostgreSQLServer.h"

using namespace nubix;

namespace {

using namespace nubix::bench;

const u_int32_t KEYS = 5000;
const int TX_PUTS = 100;

test::PostgreSQLServer* server() {
  test::PostgreSQLServer* s = test::PostgreSQLServer::shared();
  if (!s->ok()) {
    fprintf(stderr, "cannot start PostgreSQL: %s\n", s->error().c_str());
    exit(1);
  }
  return s;
}

// ---- the store ----------------------------------------------------------

struct StoreRig {
  StoreRig() : store(new DurableStore("/bench/postgresql")) {
    StorageConfig c("bench", "postgresql", "", "");
    server()->configure(&c);
    c.schema_ = "bench_store";
    c.init_ = true;
    c.tidy_ = true;
    c.tidy_wait_ = 0;
    if (store->create_store(c, nullptr) != DS_OK) abort();
    StaticTypedDurableTable* t = nullptr;
    if (store->get_table(&t, "t", DS_CREATE, nullptr) != DS_OK) abort();
    table.reset(t);
  }
  void fill() {
    Key16 k;
    Value100 v;
    if (store->begin_transaction(nullptr) != DS_OK) abort();
    for (u_int32_t i = 0; i < KEYS; ++i) {
      make_key(i, k.k);
      make_value(i, v.v);
      if (table->put(k, &v, DS_CREATE) != DS_OK) abort();
    }
    if (store->end_transaction() != DS_OK) abort();
  }
  std::unique_ptr<DurableStore> store;
  std::unique_ptr<StaticTypedDurableTable> table;
};

// Argument: puts per transaction; 0: each put commits by itself.
void BM_StorePut(benchmark::State& state) {
  StoreRig rig;
  const u_int32_t per_tx = static_cast<u_int32_t>(state.range(0));
  Key16 k;
  Value100 v;
  u_int32_t i = 0;
  for (auto _ : state) {
    if (per_tx != 0 && i % per_tx == 0 && rig.store->begin_transaction(nullptr) != DS_OK) {
      state.SkipWithError("begin failed");
    }
    make_key(i % KEYS, k.k);
    make_value(i, v.v);
    if (rig.table->put(k, &v, DS_CREATE) != DS_OK) state.SkipWithError("put failed");
    ++i;
    if (per_tx != 0 && i % per_tx == 0 && rig.store->end_transaction() != DS_OK) {
      state.SkipWithError("commit failed");
    }
  }
  if (per_tx != 0 && i % per_tx != 0) rig.store->end_transaction();
}
BENCHMARK(BM_StorePut)->Arg(0)->Arg(TX_PUTS)->Repetitions(3)->UseRealTime();

void BM_StoreGet(benchmark::State& state) {
  StoreRig rig;
  rig.fill();
  Key16 k;
  Value100 v;
  u_int32_t i = 0;
  for (auto _ : state) {
    make_key((i * 7919u) % KEYS, k.k);
    if (rig.table->get(k, &v) != DS_OK) state.SkipWithError("get failed");
    ++i;
  }
}
BENCHMARK(BM_StoreGet)->Repetitions(3)->UseRealTime();

// ---- libpq by hand -------------------------------------------------------

struct DirectRig {
  DirectRig() {
    conn = PQconnectdb(server()->uri().c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
      fprintf(stderr, "%s", PQerrorMessage(conn));
      abort();
    }
    command("DROP SCHEMA IF EXISTS bench_direct CASCADE");
    command("CREATE SCHEMA bench_direct");
    command("CREATE TABLE bench_direct.t (k bytea PRIMARY KEY, v bytea NOT NULL)");
    prepare("put",
            "INSERT INTO bench_direct.t (k, v) VALUES ($1, $2) ON CONFLICT (k) DO UPDATE SET v = "
            "EXCLUDED.v",
            2);
    prepare("get", "SELECT v FROM bench_direct.t WHERE k = $1", 1);
  }
  ~DirectRig() { PQfinish(conn); }

  void command(const char* sql) {
    PGresult* r = PQexec(conn, sql);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) {
      fprintf(stderr, "%s: %s", sql, PQresultErrorMessage(r));
      abort();
    }
    PQclear(r);
  }
  void prepare(const char* name, const char* sql, int n) {
    PGresult* r = PQprepare(conn, name, sql, n, nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) abort();
    PQclear(r);
  }
  bool put(const u_char* k, const u_char* v) {
    const char* values[] = {reinterpret_cast<const char*>(k), reinterpret_cast<const char*>(v)};
    const int lengths[] = {KEY_SIZE, VALUE_SIZE};
    const int formats[] = {1, 1};
    PGresult* r = PQexecPrepared(conn, "put", 2, values, lengths, formats, 0);
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok;
  }
  bool get(const u_char* k, u_char* v) {
    const char* values[] = {reinterpret_cast<const char*>(k)};
    const int lengths[] = {KEY_SIZE};
    const int formats[] = {1};
    PGresult* r = PQexecPrepared(conn, "get", 1, values, lengths, formats, 1);
    bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 &&
              PQgetlength(r, 0, 0) == static_cast<int>(VALUE_SIZE);
    if (ok) memcpy(v, PQgetvalue(r, 0, 0), VALUE_SIZE);
    PQclear(r);
    return ok;
  }
  void fill() {
    u_char k[KEY_SIZE], v[VALUE_SIZE];
    command("BEGIN");
    for (u_int32_t i = 0; i < KEYS; ++i) {
      make_key(i, k);
      make_value(i, v);
      if (!put(k, v)) abort();
    }
    command("COMMIT");
  }

  PGconn* conn = nullptr;
};

void BM_DirectPut(benchmark::State& state) {
  DirectRig rig;
  const u_int32_t per_tx = static_cast<u_int32_t>(state.range(0));
  u_char k[KEY_SIZE], v[VALUE_SIZE];
  u_int32_t i = 0;
  for (auto _ : state) {
    if (per_tx != 0 && i % per_tx == 0) rig.command("BEGIN");
    make_key(i % KEYS, k);
    make_value(i, v);
    if (!rig.put(k, v)) state.SkipWithError("put failed");
    ++i;
    if (per_tx != 0 && i % per_tx == 0) rig.command("COMMIT");
  }
  if (per_tx != 0 && i % per_tx != 0) rig.command("COMMIT");
}
BENCHMARK(BM_DirectPut)->Arg(0)->Arg(TX_PUTS)->Repetitions(3)->UseRealTime();

void BM_DirectGet(benchmark::State& state) {
  DirectRig rig;
  rig.fill();
  u_char k[KEY_SIZE], v[VALUE_SIZE];
  u_int32_t i = 0;
  for (auto _ : state) {
    make_key((i * 7919u) % KEYS, k);
    if (!rig.get(k, v)) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(v);
    ++i;
  }
}
BENCHMARK(BM_DirectGet)->Repetitions(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  Log::init("/dev/null", LOG_WARN, "", "");
  bench::initialize_interleaved(argc, argv);
  server();  // started before any timing
  bench::RatioCollector rep(bench::PICK_BEST);
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  const std::string tx = "/" + std::to_string(TX_PUTS);
  rep.ratio("postgresql store put vs libpq put", "BM_StorePut/0", "BM_DirectPut/0",
            bench::REAL_TIME);
  rep.ratio("postgresql store put in transactions vs libpq", "BM_StorePut" + tx,
            "BM_DirectPut" + tx, bench::REAL_TIME);
  rep.ratio("postgresql store get vs libpq get", "BM_StoreGet", "BM_DirectGet", bench::REAL_TIME);
  rep.ratio("client CPU, store put vs libpq put", "BM_StorePut/0", "BM_DirectPut/0");
  rep.ratio("client CPU, store get vs libpq get", "BM_StoreGet", "BM_DirectGet");
  const std::string names[] = {"BM_StorePut/0",  "BM_StorePut" + tx,  "BM_StoreGet",
                               "BM_DirectPut/0", "BM_DirectPut" + tx, "BM_DirectGet"};
  for (const std::string& b : names) {
    if (rep.has(b)) {
      printf("rate %s: %.0f per second (wall clock)\n", b.c_str(),
             1e9 / rep.ns(b, bench::REAL_TIME));
    }
  }
  return 0;
}
