// A durable put on the "filesysdb" store (a transaction of one put, ended
// durably: the value is written to a temporary file, synced, renamed over
// the entry's file, and the table directory is synced) against the same
// bytes written by hand with write + fsync + rename, with and without the
// directory sync that makes the rename itself survive a power loss, and
// puts grouped eight to a durable transaction (one directory sync).
// Wall-clock time, as most of it is spent waiting for the disk. Files
// live in $TMPDIR (/tmp): use a disk-backed directory for real figures.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/support/BenchRatio.h"
#include "bench/support/TempPath.h"
#include "nubix/debug/Log.h"
#include "nubix/serialize/SerializeAction.h"
#include "nubix/storage/DurableStore.h"
#include "nubix/storage/KeyValueTable.h"

using namespace nubix;

namespace {

const u_int32_t KEYS = 64;
const size_t VALUE_SIZE = 100;

struct Key : public SerializableObject {
  u_int32_t k = 0;
  void serialize(SerializeAction* a) override { a->process("k", &k); }
};

struct Value100 : public SerializableObject {
  u_char v[VALUE_SIZE];
  void serialize(SerializeAction* a) override { a->process("v", v, VALUE_SIZE); }
};

int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

void remove_dir(const std::string& dir) { nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

std::string fresh_dir(const char* name) {
  std::string dir = bench::bench_tmp_path(name);
  remove_dir(dir);
  if (mkdir(dir.c_str(), 0700) != 0) abort();
  return dir;
}

// Puts of puts_per_tx to a transaction ended durably; time per put.
void store_put(benchmark::State& state, u_int32_t puts_per_tx) {
  std::string dir = fresh_dir("bench_durable_fs");
  {
    DurableStore store("/bench/durable");
    StorageConfig c("bench", "filesysdb", "bench", dir);
    c.max_nondurable_transactions_ = 0;
    if (store.create_store(c, nullptr) != DS_OK) abort();
    StaticTypedDurableTable* t = nullptr;
    if (store.get_table(&t, "t", DS_CREATE, nullptr) != DS_OK) abort();
    std::unique_ptr<StaticTypedDurableTable> table(t);
    Key k;
    Value100 v;
    u_int32_t i = 0;
    for (auto _ : state) {
      k.k = i % KEYS;
      v.v[0] = static_cast<u_char>(i);
      if (store.begin_transaction(nullptr) != DS_OK || table->put(k, &v, DS_CREATE) != DS_OK) {
        state.SkipWithError("put failed");
      }
      ++i;
      if (i % puts_per_tx == 0 && store.end_transaction() != DS_OK) state.SkipWithError("end failed");
    }
    if (store.is_transaction_open()) store.end_transaction();
  }
  remove_dir(dir);
}

void BM_StoreDurablePut(benchmark::State& state) { store_put(state, 1); }
BENCHMARK(BM_StoreDurablePut)->Repetitions(3)->UseRealTime();

// The directory sync shared by the puts of one transaction.
void BM_StoreDurableTx8(benchmark::State& state) { store_put(state, 8); }
BENCHMARK(BM_StoreDurableTx8)->Repetitions(3)->UseRealTime();

// The same stored bytes (the value's stored form) under the same names.
void hand_put(benchmark::State& state, bool sync_dir) {
  std::string dir = fresh_dir("bench_durable_hand");
  Value100 v;
  ExpandableBuffer bytes;
  u_int32_t i = 0;
  for (auto _ : state) {
    v.v[0] = static_cast<u_char>(i);
    KeyValueTable::encode_value(0, &v, &bytes);
    char name[32];
    snprintf(name, sizeof(name), "/%08x", i % KEYS);
    std::string path = dir + name, tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, bytes.raw_buf(), bytes.len()) != static_cast<ssize_t>(bytes.len()) ||
        fdatasync(fd) != 0 || close(fd) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
      state.SkipWithError("write failed");
    }
    if (sync_dir) {
      int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd < 0 || fsync(dfd) != 0) state.SkipWithError("directory sync failed");
      close(dfd);
    }
    ++i;
  }
  remove_dir(dir);
}

void BM_HandWriteSyncRename(benchmark::State& state) { hand_put(state, false); }
BENCHMARK(BM_HandWriteSyncRename)->Repetitions(3)->UseRealTime();

void BM_HandWriteSyncRenameSyncDir(benchmark::State& state) { hand_put(state, true); }
BENCHMARK(BM_HandWriteSyncRenameSyncDir)->Repetitions(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  Log::init("/dev/null", LOG_WARN, "", "");
  benchmark::Initialize(&argc, argv);
  bench::RatioCollector rep(bench::PICK_BEST);
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  rep.ratio("filesysdb durable put vs write + fsync + rename", "BM_StoreDurablePut",
            "BM_HandWriteSyncRename", bench::REAL_TIME);
  rep.ratio("filesysdb durable put vs write + fsync + rename + directory fsync",
            "BM_StoreDurablePut", "BM_HandWriteSyncRenameSyncDir", bench::REAL_TIME);
  rep.ratio("filesysdb put, 8 to a durable transaction, vs write + fsync + rename",
            "BM_StoreDurableTx8", "BM_HandWriteSyncRename", bench::REAL_TIME);
  return 0;
}
