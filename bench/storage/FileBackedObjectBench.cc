// FileBackedObject::serialize / unserialize of a ten-field record (the
// record of the marshalling benchmark) against Marshal into a buffer plus
// one pwrite(2), and pread(2) plus Unmarshal. The object writes field by
// field through its stream; OpenScope keeps one descriptor for the call and
// the position cache saves every lseek. The files live in $TMPDIR (/tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench/support/BenchRatio.h"
#include "bench/support/TempPath.h"
#include "bench/support/TenFieldRecord.h"
#include "nubix/debug/Log.h"
#include "nubix/serialize/MarshalSerialize.h"
#include "nubix/storage/FileBackedObject.h"

using namespace nubix;

namespace {

using Rec = bench::TenFieldRecord;

// Marshals *r into buf (room for 512 bytes) and returns its size.
size_t marshal_rec(benchmark::State& state, Rec* r, u_char* buf) {
  MarshalSize sz(Serialize::CONTEXT_LOCAL, 0);
  sz.action(r);
  Marshal m(Serialize::CONTEXT_LOCAL, buf, sz.size(), 0);
  if (m.action(r) != 0) state.SkipWithError("marshal failed");
  return sz.size();
}

// A file holding one serialized record; removed at the end.
struct RecFile {
  RecFile() : path(bench::bench_tmp_path("bench_filebacked")) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) abort();
    close(fd);
    FileBackedObject o(path, 0);
    Rec r;
    bench::fill_ten_field_record(&r);
    if (o.serialize(&r, 0) != 0) abort();
    size = static_cast<int>(o.size());
  }
  ~RecFile() { unlink(path.c_str()); }
  std::string path;
  int size;
};

void BM_FileBackedSerialize(benchmark::State& state) {
  RecFile f;
  FileBackedObject o(f.path, 0);
  Rec r;
  bench::fill_ten_field_record(&r);
  for (auto _ : state) {
    // Over the stored record: the absolute offset is 0, where a freshly
    // opened descriptor already stands.
    if (o.serialize(&r, -f.size) != 0) state.SkipWithError("serialize failed");
  }
}
BENCHMARK(BM_FileBackedSerialize)->Repetitions(3);

void BM_MarshalPwrite(benchmark::State& state) {
  RecFile f;
  int fd = open(f.path.c_str(), O_RDWR);
  Rec r;
  bench::fill_ten_field_record(&r);
  u_char buf[512];
  for (auto _ : state) {
    size_t n = marshal_rec(state, &r, buf);
    if (pwrite(fd, buf, n, 0) != static_cast<ssize_t>(n)) abort();
  }
  close(fd);
}
BENCHMARK(BM_MarshalPwrite)->Repetitions(3);

// The peer with the object's descriptor discipline: open, pwrite, close.
void BM_MarshalOpenPwriteClose(benchmark::State& state) {
  RecFile f;
  Rec r;
  bench::fill_ten_field_record(&r);
  u_char buf[512];
  for (auto _ : state) {
    size_t n = marshal_rec(state, &r, buf);
    int fd = open(f.path.c_str(), O_RDWR | O_CLOEXEC);
    if (pwrite(fd, buf, n, 0) != static_cast<ssize_t>(n)) abort();
    close(fd);
  }
}
BENCHMARK(BM_MarshalOpenPwriteClose)->Repetitions(3);

void BM_FileBackedUnserialize(benchmark::State& state) {
  RecFile f;
  FileBackedObject o(f.path, 0);
  for (auto _ : state) {
    Rec r;
    if (o.unserialize(&r) != 0) state.SkipWithError("unserialize failed");
  }
}
BENCHMARK(BM_FileBackedUnserialize)->Repetitions(3);

// With the caller's OpenScope: one open, no seek.
void BM_FileBackedUnserializeOpenScope(benchmark::State& state) {
  RecFile f;
  FileBackedObject o(f.path, 0);
  for (auto _ : state) {
    Rec r;
    FileBackedObject::OpenScope scope(&o);
    if (o.unserialize(&r) != 0) state.SkipWithError("unserialize failed");
  }
}
BENCHMARK(BM_FileBackedUnserializeOpenScope)->Repetitions(3);

void BM_PreadUnmarshal(benchmark::State& state) {
  RecFile f;
  int fd = open(f.path.c_str(), O_RDONLY);
  u_char buf[512];
  for (auto _ : state) {
    Rec r;
    ssize_t n = pread(fd, buf, sizeof(buf), 0);
    if (n != f.size) abort();
    Unmarshal u(Serialize::CONTEXT_LOCAL, buf, static_cast<size_t>(n), 0);
    if (u.action(&r) != 0) state.SkipWithError("unmarshal failed");
  }
  close(fd);
}
BENCHMARK(BM_PreadUnmarshal)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  Log::init("/dev/null", LOG_WARN, "", "");
  benchmark::Initialize(&argc, argv);
  // The best of the repetitions, in CPU time.
  bench::RatioCollector rep(bench::PICK_BEST);
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  rep.ratio("serialize vs Marshal + pwrite", "BM_FileBackedSerialize", "BM_MarshalPwrite");
  rep.ratio("serialize vs Marshal + open/pwrite/close", "BM_FileBackedSerialize",
            "BM_MarshalOpenPwriteClose");
  rep.ratio("unserialize vs pread + Unmarshal", "BM_FileBackedUnserialize", "BM_PreadUnmarshal");
  rep.ratio("unserialize under OpenScope vs pread + Unmarshal",
            "BM_FileBackedUnserializeOpenScope", "BM_PreadUnmarshal");
  return 0;
}
