// Throughput of the content checks, in bytes per second: the CRC-32 as the
// program computes it beside the one-byte table loop it must equal, the
// hashes that key and split candidate sets beside XXH3-128, and the two
// file-level operations over files in the page cache.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#define XXH_STATIC_LINKING_ONLY  // XXH3_state_t on the stack
#include <xxhash.h>

#include "content/content.h"
#include "content/split.h"

namespace {

std::vector<unsigned char> data_block(size_t n) {
  std::vector<unsigned char> v(n);
  uint32_t x = 12345;
  for (auto& c : v) {
    x = x * 1103515245u + 12345u;
    c = static_cast<unsigned char>(x >> 24);
  }
  return v;
}

void crc_bytewise(benchmark::State& state) {
  auto v = data_block(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(crc32_bytewise(0, v.data(), v.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void crc_slicing_by_8(benchmark::State& state) {
  auto v = data_block(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(crc32_update(0, v.data(), v.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// The hashes that key candidate files, fed as the reading engine feeds
// them: the bytes of a range of at most PIECE (256 KiB) in one call, a
// longer range in pieces of PIECE, with a state on the stack, as the
// engine keeps it (never one a member). Beside them, XXH3-128 from the
// xxHash library the system ships (built for SSE2), streaming and in one
// call. `range(1)` 1 for the program's AVX2 build of the hash, 0 for the
// build for any processor.
constexpr size_t ENGINE_PIECE = 256 << 10;

int pick_build(benchmark::State& state) {
  if (set_hash_avx2(int(state.range(1)))) return 1;
  state.SkipWithError("no AVX2 on this processor");
  return 0;
}

void hash_stream(benchmark::State& state) {
  auto v = data_block(size_t(state.range(0)));
  size_t piece = std::min(ENGINE_PIECE, v.size());
  if (!pick_build(state)) return;
  for (auto _ : state) {
    hash128 h;
    hash_start(h);
    for (size_t at = 0; at < v.size(); at += piece) hash_add(h, v.data() + at, std::min(piece, v.size() - at));
    uint64_t out[2];
    hash_end(h, out);
    benchmark::DoNotOptimize(out[0]);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  set_hash_avx2(1);
}

void hash_one_call(benchmark::State& state) {
  auto v = data_block(size_t(state.range(0)));
  if (!pick_build(state)) return;
  for (auto _ : state) {
    uint64_t out[2];
    hash_bytes(v.data(), v.size(), out);
    benchmark::DoNotOptimize(out[0]);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  set_hash_avx2(1);
}

void hash_buffer_key(benchmark::State& state) {
  auto v = data_block(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(buffer_key(v.data(), v.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void xxh3_stream(benchmark::State& state) {
  auto v = data_block(size_t(state.range(0)));
  size_t piece = std::min(ENGINE_PIECE, v.size());
  for (auto _ : state) {
    XXH3_state_t h;
    XXH3_128bits_reset(&h);
    for (size_t at = 0; at < v.size(); at += piece)
      XXH3_128bits_update(&h, v.data() + at, std::min(piece, v.size() - at));
    benchmark::DoNotOptimize(XXH3_128bits_digest(&h));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void xxh3_one_shot(benchmark::State& state) {
  auto v = data_block(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(XXH3_128bits(v.data(), v.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void memcmp_equal(benchmark::State& state) {
  auto a = data_block(size_t(state.range(0)));
  auto b = a;
  for (auto _ : state) benchmark::DoNotOptimize(memcmp(a.data(), b.data(), a.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

// Two identical files of `n` bytes in the temporary directory, removed at exit.
struct file_pair {
  std::string a, b;
  explicit file_pair(size_t n) {
    const char* tmp = getenv("TMPDIR");
    std::string dir = tmp && *tmp ? tmp : "/tmp";
    a = dir + "/sorv-bench-a-" + std::to_string(getpid());
    b = dir + "/sorv-bench-b-" + std::to_string(getpid());
    auto v = data_block(n);
    for (const std::string& p : {a, b}) {
      FILE* f = fopen(p.c_str(), "wb");
      if (f == nullptr || fwrite(v.data(), 1, v.size(), f) != v.size()) abort();
      fclose(f);
    }
  }
  ~file_pair() {
    unlink(a.c_str());
    unlink(b.c_str());
  }
};

void file_checksum(benchmark::State& state) {
  file_pair files(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(file_crc32(files.a.c_str(), uint64_t(state.range(0))));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void file_compare(benchmark::State& state) {
  file_pair files(size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(compare_files(files.a.c_str(), files.b.c_str(), uint64_t(state.range(0))));
  state.SetBytesProcessed(int64_t(state.iterations()) * 2 * state.range(0));  // both files read
}

BENCHMARK(crc_bytewise)->Arg(4096)->Arg(1 << 20);
BENCHMARK(crc_slicing_by_8)->Arg(4096)->Arg(1 << 20);
BENCHMARK(hash_stream)->ArgsProduct({{64, 4096, 1 << 20}, {0, 1}});
BENCHMARK(hash_one_call)->ArgsProduct({{64, 4096, 1 << 20}, {0, 1}});
BENCHMARK(hash_buffer_key)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(xxh3_stream)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(xxh3_one_shot)->Arg(64)->Arg(4096)->Arg(1 << 20);
BENCHMARK(memcmp_equal)->Arg(4096)->Arg(1 << 20);
BENCHMARK(file_checksum)->Arg(16 << 20);
BENCHMARK(file_compare)->Arg(16 << 20);

}  // namespace

BENCHMARK_MAIN();
