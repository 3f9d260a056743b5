// The "berkeleydb" durable store against direct Berkeley DB calls on a
// btree in an environment with the same settings (transactions, log
// written to the system at each commit but not synced, page checksums),
// and against SQLite (prepared insert / select, WAL mode, synchronous =
// NORMAL: the same durability against a process crash), for 100-byte
// values under 16-byte keys. Puts commit one by one; gets read keys in a
// scrambled order from KEYS stored entries. Files live in $TMPDIR (/tmp).
#include <benchmark/benchmark.h>
#include <db.h>
#include <ftw.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench/support/BenchRatio.h"
#include "bench/support/StoreBenchEntries.h"
#include "bench/support/TempPath.h"
#include "nubix/debug/Log.h"
#include "nubix/serialize/SerializeAction.h"
#include "nubix/storage/DurableStore.h"

using namespace nubix;

namespace {

using namespace nubix::bench;

// Puts cycle through key i % KEYS: the first 20,000 iterations insert, and later ones overwrite.
// Gets draw only from these 20,000 filled keys.
const u_int32_t KEYS = 20000;

// Errors are ignored and 0 is returned, so nftw keeps walking past an entry it cannot remove.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

// Removes a scratch directory and what is in it.
void remove_dir(const std::string& dir) {
  // FTW_DEPTH visits a directory's contents before the directory itself, so remove() finds it
  // already empty. FTW_PHYS removes symbolic links themselves instead of following them.
  nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// An empty scratch directory.
std::string fresh_dir(const char* name) {
  std::string dir = bench::bench_tmp_path(name);
  // Leftovers from an earlier run are removed first. If the directory still exists afterward,
  // mkdir fails and the run aborts.
  remove_dir(dir);
  if (mkdir(dir.c_str(), 0700) != 0) abort();
  return dir;
}

// ---- the store ----------------------------------------------------------

struct StoreRig {
  StoreRig() : dir(fresh_dir("bench_durable_bdb")), store(new DurableStore("/bench/durable")) {
    StorageConfig c("bench", "berkeleydb", "bench", dir);
    if (store->create_store(c, nullptr) != DS_OK) abort();
    StaticTypedDurableTable* t = nullptr;
    // get_table hands back a raw pointer, and the unique_ptr takes ownership of it.
    if (store->get_table(&t, "t", DS_CREATE, nullptr) != DS_OK) abort();
    table.reset(t);
  }
  ~StoreRig() {
    // The destructor body runs before the members are destroyed. Without these resets, remove_dir
    // would delete the files while the table and store still held them open. The table is also
    // released before its store.
    table.reset();
    store.reset();
    remove_dir(dir);
  }
  std::string dir;
  std::unique_ptr<DurableStore> store;
  std::unique_ptr<StaticTypedDurableTable> table;
};

void BM_StorePut(benchmark::State& state) {
  StoreRig rig;
  Key16 k;
  Value100 v;
  u_int32_t i = 0;
  for (auto _ : state) {
    make_key(i % KEYS, k.k);
    make_value(i, v.v);
    if (rig.table->put(k, &v, DS_CREATE) != DS_OK) state.SkipWithError("put failed");
    ++i;
  }
}
BENCHMARK(BM_StorePut)->Repetitions(3);

void BM_StoreGet(benchmark::State& state) {
  StoreRig rig;
  Key16 k;
  Value100 v;
  for (u_int32_t i = 0; i < KEYS; ++i) {
    make_key(i, k.k);
    make_value(i, v.v);
    if (rig.table->put(k, &v, DS_CREATE) != DS_OK) abort();
  }
  u_int32_t i = 0;
  for (auto _ : state) {
    // 7919 shares no factor with 20,000, so the first 20,000 gets touch each key once in scrambled
    // order: 0, 7919, 15838, then 23757 % 20000 = 3757.
    make_key((i * 7919u) % KEYS, k.k);
    if (rig.table->get(k, &v) != DS_OK) state.SkipWithError("get failed");
    ++i;
  }
}
BENCHMARK(BM_StoreGet)->Repetitions(3);

// ---- Berkeley DB directly ------------------------------------------------

struct DirectRig {
  DirectRig() : dir(fresh_dir("bench_durable_direct")) {
    if (db_env_create(&env, 0) != 0) abort();
    // Commits write the log but do not sync it, which matches the store's settings described
    // above.
    env->set_flags(env, DB_TXN_WRITE_NOSYNC, 1);
    env->log_set_config(env, DB_LOG_AUTO_REMOVE, 1);
    env->set_lk_detect(env, DB_LOCK_DEFAULT);
    u_int32_t flags = DB_CREATE | DB_INIT_MPOOL | DB_INIT_LOG | DB_INIT_TXN | DB_INIT_LOCK | DB_RECOVER;
    if (env->open(env, dir.c_str(), flags, 0600) != 0) abort();
    if (db_create(&db, env, 0) != 0) abort();
    // Page checksums must be set before db->open.
    db->set_flags(db, DB_CHKSUM);
    if (db->open(db, nullptr, "t.db", nullptr, DB_BTREE, DB_CREATE | DB_AUTO_COMMIT, 0600) != 0) abort();
  }
  ~DirectRig() {
    // The database handle is closed before the environment it was opened in.
    db->close(db, 0);
    env->txn_checkpoint(env, 0, 0, 0);
    env->close(env, 0);
    remove_dir(dir);
  }
  int put(const u_char* k, const u_char* v) {
    DBT kd, vd;
    // Zeroed DBTs carry no flags, so Berkeley DB takes data and size exactly as set below.
    memset(&kd, 0, sizeof(kd));
    memset(&vd, 0, sizeof(vd));
    kd.data = const_cast<u_char*>(k);
    kd.size = KEY_SIZE;
    vd.data = const_cast<u_char*>(v);
    vd.size = VALUE_SIZE;
    return db->put(db, nullptr, &kd, &vd, 0);
  }
  std::string dir;
  DB_ENV* env = nullptr;
  DB* db = nullptr;
};

void BM_DirectPut(benchmark::State& state) {
  DirectRig rig;
  u_char k[KEY_SIZE], v[VALUE_SIZE];
  u_int32_t i = 0;
  for (auto _ : state) {
    make_key(i % KEYS, k);
    make_value(i, v);
    if (rig.put(k, v) != 0) state.SkipWithError("put failed");
    ++i;
  }
}
BENCHMARK(BM_DirectPut)->Repetitions(3);

void BM_DirectGet(benchmark::State& state) {
  DirectRig rig;
  u_char k[KEY_SIZE], v[VALUE_SIZE];
  for (u_int32_t i = 0; i < KEYS; ++i) {
    make_key(i, k);
    make_value(i, v);
    if (rig.put(k, v) != 0) abort();
  }
  u_int32_t i = 0;
  for (auto _ : state) {
    make_key((i * 7919u) % KEYS, k);
    DBT kd, vd;
    memset(&kd, 0, sizeof(kd));
    memset(&vd, 0, sizeof(vd));
    kd.data = k;
    kd.size = KEY_SIZE;
    vd.data = v;
    vd.ulen = VALUE_SIZE;
    // With DB_DBT_USERMEM, Berkeley DB copies the value into v, up to ulen bytes, instead of
    // allocating memory of its own.
    vd.flags = DB_DBT_USERMEM;
    if (rig.db->get(rig.db, nullptr, &kd, &vd, 0) != 0) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(v);
    ++i;
  }
}
BENCHMARK(BM_DirectGet)->Repetitions(3);

// ---- SQLite --------------------------------------------------------------

struct SqliteRig {
  SqliteRig() : path(bench::bench_tmp_path("bench_durable_sqlite")) {
    // The database file and its WAL files are removed first. Otherwise the CREATE TABLE below
    // would fail on an existing table and abort.
    remove_files();
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) abort();
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    // With WITHOUT ROWID, rows are stored in a b-tree keyed on k itself.
    exec("CREATE TABLE t (k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID");
    // INSERT OR REPLACE overwrites a row once the keys wrap around after KEYS puts.
    if (sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO t (k, v) VALUES (?, ?)", -1, &ins, nullptr) != SQLITE_OK) abort();
    if (sqlite3_prepare_v2(db, "SELECT v FROM t WHERE k = ?", -1, &sel, nullptr) != SQLITE_OK) abort();
  }
  ~SqliteRig() {
    // Both statements are finalized before sqlite3_close, which refuses to close a connection with
    // live statements.
    sqlite3_finalize(ins);
    sqlite3_finalize(sel);
    sqlite3_close(db);
    remove_files();
  }
  void remove_files() {
    for (const char* s : {"", "-wal", "-shm"}) unlink((path + s).c_str());
  }
  void exec(const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) abort();
  }
  int put(const u_char* k, const u_char* v) {
    // SQLITE_STATIC makes SQLite use k and v without copying them. This holds here because the
    // step runs before the caller's buffers change.
    sqlite3_bind_blob(ins, 1, k, KEY_SIZE, SQLITE_STATIC);
    sqlite3_bind_blob(ins, 2, v, VALUE_SIZE, SQLITE_STATIC);
    int r = sqlite3_step(ins);
    // Resetting after each step lets the prepared statement run again on the next call.
    sqlite3_reset(ins);
    return r == SQLITE_DONE ? 0 : -1;
  }
  std::string path;
  sqlite3* db = nullptr;
  sqlite3_stmt* ins = nullptr;
  sqlite3_stmt* sel = nullptr;
};

void BM_SqlitePut(benchmark::State& state) {
  SqliteRig rig;
  u_char k[KEY_SIZE], v[VALUE_SIZE];
  u_int32_t i = 0;
  for (auto _ : state) {
    make_key(i % KEYS, k);
    make_value(i, v);
    if (rig.put(k, v) != 0) state.SkipWithError("insert failed");
    ++i;
  }
}
BENCHMARK(BM_SqlitePut)->Repetitions(3);

void BM_SqliteGet(benchmark::State& state) {
  SqliteRig rig;
  u_char k[KEY_SIZE], v[VALUE_SIZE];
  for (u_int32_t i = 0; i < KEYS; ++i) {
    make_key(i, k);
    make_value(i, v);
    if (rig.put(k, v) != 0) abort();
  }
  u_int32_t i = 0;
  for (auto _ : state) {
    make_key((i * 7919u) % KEYS, k);
    sqlite3_bind_blob(rig.sel, 1, k, KEY_SIZE, SQLITE_STATIC);
    if (sqlite3_step(rig.sel) != SQLITE_ROW) state.SkipWithError("select failed");
    // The blob pointer stays valid only until the reset below, so the value is copied out first.
    memcpy(v, sqlite3_column_blob(rig.sel, 0), VALUE_SIZE);
    benchmark::DoNotOptimize(v);
    sqlite3_reset(rig.sel);
    ++i;
  }
}
BENCHMARK(BM_SqliteGet)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  Log::init("/dev/null", LOG_WARN, "", "");
  benchmark::Initialize(&argc, argv);
  bench::RatioCollector rep(bench::PICK_BEST);
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  // Each ratio divides the store's time by the peer's, using CPU time of the best repetition.
  rep.ratio("berkeleydb store put vs direct Berkeley DB put", "BM_StorePut", "BM_DirectPut");
  rep.ratio("berkeleydb store get vs direct Berkeley DB get", "BM_StoreGet", "BM_DirectGet");
  rep.ratio("berkeleydb store put vs SQLite insert", "BM_StorePut", "BM_SqlitePut");
  rep.ratio("berkeleydb store get vs SQLite select", "BM_StoreGet", "BM_SqliteGet");
  for (const char* b : {"BM_StorePut", "BM_StoreGet", "BM_DirectPut", "BM_DirectGet", "BM_SqlitePut",
                        "BM_SqliteGet"}) {
    // The rate is 1e9 divided by nanoseconds per operation. For example, 5,000 ns gives 200,000
    // per second.
    if (rep.has(b)) printf("rate %s: %.0f per second (CPU time)\n", b, 1e9 / rep.ns(b));
  }
  return 0;
}
