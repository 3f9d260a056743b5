// Checked log: write_record of 100-byte records against one plain write(2)
// of the same prepared bytes, and the reader's speed over 100,000 records.
// The files live in $TMPDIR (default /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "bench/support/BenchRatio.h"
#include "bench/support/TempPath.h"
#include "nubix/debug/Log.h"
#include "nubix/io/FdIOClient.h"
#include "nubix/storage/CheckedLog.h"
#include "nubix/util/CRC32.h"

using namespace nubix;

namespace {

// Each record carries 100 payload bytes, and every benchmark in this file uses this size for both
// the writer and the hand-built peer.
const size_t RECORD_LEN = 100;
const int READ_RECORDS = 100000;

int open_log(const std::string& path) {
  // O_TRUNC makes each run start from an empty file, and O_APPEND puts every write at its end. If
  // the file cannot be opened, the run aborts, since nothing can be measured without it.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  if (fd < 0) abort();
  return fd;
}

void BM_CheckedLogWriteRecord(benchmark::State& state) {
  std::string path = bench::bench_tmp_path("bench_checkedlog_w");
  int fd = open_log(path);
  FdIOClient client(fd);
  CheckedLogWriter w(&client);
  char data[RECORD_LEN];
  for (size_t i = 0; i < RECORD_LEN; ++i) data[i] = static_cast<char>(i);
  // One iteration appends one 100-byte record, so the file grows by one record per iteration until
  // the benchmark ends and unlinks it.
  for (auto _ : state) w.write_record(data, RECORD_LEN);
  state.SetItemsProcessed(state.iterations());
  close(fd);
  unlink(path.c_str());
}
BENCHMARK(BM_CheckedLogWriteRecord)->Repetitions(5);

// The peer: the same 109 bytes, prepared once, in one write(2).
void BM_PlainWrite(benchmark::State& state) {
  std::string path = bench::bench_tmp_path("bench_checkedlog_p");
  int fd = open_log(path);
  u_char rec[CheckedLogFormat::HEADER_SIZE + RECORD_LEN];
  rec[0] = '*';
  rec[5] = rec[6] = rec[7] = 0;
  // Bytes 5 to 8 hold the length, with the three high bytes zeroed, so storing RECORD_LEN in
  // rec[8] alone holds only while it fits in one byte (at most 255).
  rec[8] = RECORD_LEN;
  for (size_t i = 0; i < RECORD_LEN; ++i) rec[CheckedLogFormat::DATA_OFFSET + i] = static_cast<u_char>(i);
  // The CRC covers the length field and the payload: 4 + 100 = 104 bytes from offset 5, leaving
  // out the '*' marker and the CRC slot. It is stored in bytes 1 to 4.
  CRC32::to_bytes(CRC32::compute(rec + 5, 4 + RECORD_LEN), rec + 1);
  for (auto _ : state) {
    // A short or failed write aborts the run rather than timing a partial record.
    if (write(fd, rec, sizeof(rec)) != static_cast<ssize_t>(sizeof(rec))) abort();
  }
  state.SetItemsProcessed(state.iterations());
  close(fd);
  unlink(path.c_str());
}
BENCHMARK(BM_PlainWrite)->Repetitions(5);

void BM_CheckedLogRead100k(benchmark::State& state) {
  std::string path = bench::bench_tmp_path("bench_checkedlog_r");
  {
    int fd = open_log(path);
    FdIOClient client(fd);
    CheckedLogWriter w(&client);
    // Only the first three bytes are set, and the rest of the array is zero-initialized.
    char data[RECORD_LEN] = {1, 2, 3};
    for (int i = 0; i < READ_RECORDS; ++i) w.write_record(data, RECORD_LEN);
    close(fd);
  }
  int fd = open(path.c_str(), O_RDONLY);
  ExpandableBuffer buf;
  for (auto _ : state) {
    // A fresh client and reader are built over the rewound descriptor on each iteration, so every
    // pass reads the whole file from its first record.
    lseek(fd, 0, SEEK_SET);
    FdIOClient client(fd);
    CheckedLogReader r(&client);
    int n = 0;
    while (r.read_record(&buf) == CheckedLogReader::NO_ERR) ++n;
    // The loop above stops at the first status other than NO_ERR, whether it is the end of the
    // file or a bad record. A count short of 100,000 therefore marks the whole run as failed.
    if (n != READ_RECORDS) state.SkipWithError("wrong record count");
  }
  // Counting 100,000 items per iteration makes the reported items per second a rate of records per
  // second.
  state.SetItemsProcessed(state.iterations() * READ_RECORDS);
  close(fd);
  unlink(path.c_str());
}
BENCHMARK(BM_CheckedLogRead100k)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Log output goes to /dev/null at warning level, which keeps log writes out of the timed loops.
  Log::init("/dev/null", LOG_WARN, "", "");
  benchmark::Initialize(&argc, argv);
  // The best of the repetitions, in CPU time.
  bench::RatioCollector rep(bench::PICK_BEST);
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  // The ratio divides the write_record time by the plain write time. For example, 1.3 us against
  // 1.2 us gives about 1.08, within the stated goal.
  rep.ratio("write_record vs plain write (goal <= 1.2)", "BM_CheckedLogWriteRecord",
            "BM_PlainWrite");
  // A benchmark filter on the command line may leave this benchmark out, so its result is only
  // used if it ran.
  if (rep.has("BM_CheckedLogRead100k")) {
    // One iteration reads all 100,000 records. At 20,000,000 ns per iteration (20 ms), this prints
    // 100,000 / 0.02 = 5,000,000 records per second.
    printf("CheckedLogReader: %.0f records per CPU second (100,000 records of %zu bytes)\n",
           READ_RECORDS / (rep.ns("BM_CheckedLogRead100k") * 1e-9), RECORD_LEN);
  }
  return 0;
}
