// CRC32 against zlib's crc32 over 64 KiB (the dispatching entry point, the
// 128-bit folding path and the two table paths alone), jenkins_hash against XXH32 at 16 B, 256 B and 4 KiB, and
// MD5 against OpenSSL's MD5 over 1 MiB. Ratios print at the end.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <xxhash.h>
#include <zlib.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/support/BenchRatio.h"
#include "nubix/util/CRC32.h"
#include "nubix/util/jenkins_hash.h"
#include "nubix/util/md5-rsa.h"

using namespace nubix;

namespace {

// Seeding with 1 makes every call return the same bytes for a given n, so each benchmark and its
// peer hash identical input; each byte is the low 8 bits of one generator draw.
std::vector<u_char> random_bytes(size_t n) {
  std::mt19937 rng(1);
  std::vector<u_char> v(n);
  for (auto& b : v) b = static_cast<u_char>(rng());
  return v;
}

// 64 KiB (65536 bytes) for the CRC runs and 1 MiB for MD5, so ratios compare equal amounts of
// work.
const size_t CRC_LEN = 64 * 1024;
const size_t MD5_LEN = 1024 * 1024;

// Goes through CRC32::compute, which picks a path at run time; the lines printed at the end say
// which folding instructions it could use.
void BM_CRC32(benchmark::State& state) {
  std::vector<u_char> d = random_bytes(CRC_LEN);
  for (auto _ : state) benchmark::DoNotOptimize(CRC32::compute(d.data(), d.size()));
  // Bytes per iteration times iterations lets the library report throughput next to the time.
  state.SetBytesProcessed(state.iterations() * d.size());
}
BENCHMARK(BM_CRC32);

void BM_CRC32_slice8(benchmark::State& state) {
  std::vector<u_char> d = random_bytes(CRC_LEN);
  for (auto _ : state) {
    // Each direct path starts from the all-ones CRC state, and DoNotOptimize keeps the result
    // alive so the call cannot be dropped.
    benchmark::DoNotOptimize(CRC32::extend_slice8(0xffffffffu, d.data(), d.size()));
  }
  state.SetBytesProcessed(state.iterations() * d.size());
}
BENCHMARK(BM_CRC32_slice8);

void BM_CRC32_braid(benchmark::State& state) {
  std::vector<u_char> d = random_bytes(CRC_LEN);
  for (auto _ : state) {
    benchmark::DoNotOptimize(CRC32::extend_braid(0xffffffffu, d.data(), d.size()));
  }
  state.SetBytesProcessed(state.iterations() * d.size());
}
BENCHMARK(BM_CRC32_braid);

void BM_CRC32_clmul128(benchmark::State& state) {
  std::vector<u_char> d = random_bytes(CRC_LEN);
  for (auto _ : state) {
    benchmark::DoNotOptimize(CRC32::extend_clmul(0xffffffffu, d.data(), d.size()));
  }
  state.SetBytesProcessed(state.iterations() * d.size());
}
BENCHMARK(BM_CRC32_clmul128);

void BM_zlib_crc32(benchmark::State& state) {
  std::vector<u_char> d = random_bytes(CRC_LEN);
  for (auto _ : state) {
    // zlib starts from 0; the cast to uInt loses nothing since 64 KiB fits.
    benchmark::DoNotOptimize(crc32(0L, d.data(), static_cast<uInt>(d.size())));
  }
  state.SetBytesProcessed(state.iterations() * d.size());
}
BENCHMARK(BM_zlib_crc32);

void BM_jenkins(benchmark::State& state) {
  // range(0) is 16, 256 or 4096 from the Arg list, and the library names the runs "BM_jenkins/16"
  // and so on, the names main rebuilds for the ratios.
  std::vector<u_char> d = random_bytes(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(jenkins_hash(d.data(), static_cast<u_int32_t>(d.size()), 0));
  }
  state.SetBytesProcessed(state.iterations() * d.size());
}
BENCHMARK(BM_jenkins)->Arg(16)->Arg(256)->Arg(4096);

void BM_XXH32(benchmark::State& state) {
  std::vector<u_char> d = random_bytes(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(XXH32(d.data(), d.size(), 0));
  state.SetBytesProcessed(state.iterations() * d.size());
}
BENCHMARK(BM_XXH32)->Arg(16)->Arg(256)->Arg(4096);

void BM_MD5(benchmark::State& state) {
  std::vector<u_char> d = random_bytes(MD5_LEN);
  unsigned char digest[16];
  for (auto _ : state) {
    // The context lives inside the loop, so init, one update over the whole buffer and final are
    // all timed each iteration.
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, d.data(), static_cast<unsigned int>(d.size()));
    MD5Final(digest, &ctx);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(state.iterations() * d.size());
}
BENCHMARK(BM_MD5);

void BM_OpenSSL_MD5(benchmark::State& state) {
  std::vector<u_char> d = random_bytes(MD5_LEN);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Allocated once outside the loop; EVP_DigestInit_ex resets it each iteration, so only the
  // digest work is timed.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_md5();
  for (auto _ : state) {
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, d.data(), d.size());
    EVP_DigestFinal_ex(ctx, digest, &len);
    benchmark::DoNotOptimize(digest);
  }
  EVP_MD_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * d.size());
}
BENCHMARK(BM_OpenSSL_MD5);

// Prints how many times faster ours is: the peer's CPU time over ours.
void ratio(const bench::RatioCollector& rep, const char* what, const std::string& ours,
           const std::string& peer) {
  // pair fills a and b with the two CPU times and fails if either run is absent, for example
  // filtered out; then nothing prints. Ours at 50 ns and the peer at 100 ns prints 2.00x.
  double a, b;
  if (!rep.pair(ours, peer, bench::CPU_TIME, &a, &b)) return;
  printf("ratio %s: %.2fx (%s %.1f ns, %s %.1f ns; above 1 is faster)\n", what, b / a,
         ours.c_str(), a, peer.c_str(), b);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // The last run of each benchmark.
  bench::RatioCollector rep(bench::PICK_LAST);
  // Results land in rep as they run; since it is built with PICK_LAST, a name run several times
  // keeps its last result.
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  printf("CRC32 folding: PCLMULQDQ %s, VPCLMULQDQ/AVX-512 %s\n",
         CRC32::have_clmul() ? "available" : "not available",
         CRC32::have_vclmul() ? "available" : "not available");
  ratio(rep, "CRC32 vs zlib crc32, 64 KiB", "BM_CRC32", "BM_zlib_crc32");
  ratio(rep, "CRC32 128-bit folding vs zlib crc32, 64 KiB", "BM_CRC32_clmul128", "BM_zlib_crc32");
  ratio(rep, "CRC32 interleaved table path vs zlib crc32, 64 KiB", "BM_CRC32_braid",
        "BM_zlib_crc32");
  ratio(rep, "CRC32 slicing-by-8 vs zlib crc32, 64 KiB", "BM_CRC32_slice8", "BM_zlib_crc32");
  // These strings must match the Arg values above, or pair finds no run and the line is skipped.
  for (const char* n : {"16", "256", "4096"}) {
    std::string what = std::string("jenkins_hash vs XXH32 at ") + n + " B";
    ratio(rep, what.c_str(), std::string("BM_jenkins/") + n, std::string("BM_XXH32/") + n);
  }
  ratio(rep, "MD5 vs OpenSSL MD5, 1 MiB", "BM_MD5", "BM_OpenSSL_MD5");
  return 0;
}
