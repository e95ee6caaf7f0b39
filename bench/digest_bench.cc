// Keyed digests of 512-byte sectors, as the journal takes one of every
// sector a pass converts: SipHash-2-4 with 128-bit output (data, then the
// place masked in, as the "DRLJRNL2" journal's digests are made) and
// HighwayHash-128 of the data and its place (as the "DRLJRNL3" journal's
// are) beside the other keyed hashes Debian carries. Every candidate here
// is a keyed pseudorandom function. Left out: XXH3 with a secret (its
// secret is not a key against chosen input), and UMAC, Poly1305 and GMAC
// (universal hashes that need a fresh nonce or key per message; under one
// fixed nonce the digests of two sectors would tell their difference).
// Bytes counted are sector bytes; "cpb" is core cycles per byte, at the
// core clock measured at start (a virtual machine often has no cycle
// counter), and includes the benchmark's own loop.
#include <benchmark/benchmark.h>
#include <highwayhash/highwayhash_target.h>
#include <highwayhash/instruction_sets.h>
#include <nettle/aes.h>
#include <nettle/cmac.h>
#include <nettle/hmac.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr size_t sector_size = 512;
constexpr size_t sectors = 63;

std::vector<uint8_t> sample_sectors() {
  std::vector<uint8_t> data(sector_size * sectors);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  return data;
}

// The core's clock: a chain of dependent additions runs one a cycle on
// every x86-64 core. The best of a few runs, so that a preempted one does
// not count.
double measure_core_hz() {
#if defined(__x86_64__)
  constexpr uint64_t adds = uint64_t{1} << 26;
  double best = 0;
  for (int run = 0; run < 7; ++run) {
    uint64_t v = 0;
    auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < adds / 8; ++i)
      asm volatile("add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                   "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
                   : "+r"(v));
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::max(best, static_cast<double>(adds) / took.count());
  }
  return best;
#else
  return 0;
#endif
}

double core_hz = 0;

template <class Digest>
void over_sectors(benchmark::State& state, const Digest& digest) {
  const auto data = sample_sectors();
  std::array<uint8_t, 16> out{};
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (size_t s = 0; s < sectors; ++s) {
      digest(data.data() + s * sector_size, s, out.data());
      benchmark::DoNotOptimize(out.data());
    }
    benchmark::ClobberMemory();
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const double bytes = static_cast<double>(state.iterations() * sectors * sector_size);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  if (core_hz > 0) state.counters["cpb"] = took.count() * core_hz / bytes;
}

const std::array<uint8_t, 32> key = [] {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xA5 ^ (i * 29));
  return k;
}();

// The place as the journal binds it: track (4) and sector (2).
std::array<uint8_t, 6> place_of(size_t s) {
  return {static_cast<uint8_t>(s), 0, 0, 0, static_cast<uint8_t>(s), 0};
}

// The "DRLJRNL2" digest: SipHash-2-4 (128-bit) of the data under one half
// of the key, masked by that of the place under the other.
void BM_sector_siphashx24_masked(benchmark::State& state) {
  over_sectors(state, [](const uint8_t* sector, size_t s, uint8_t* out) {
    std::array<uint8_t, 6> place = place_of(s);
    std::array<uint8_t, 16> mask{};
    crypto_shorthash_siphashx24(out, sector, sector_size, key.data());
    crypto_shorthash_siphashx24(mask.data(), place.data(), place.size(), key.data() + 16);
    for (size_t i = 0; i < 16; ++i) out[i] ^= mask[i];
  });
}
BENCHMARK(BM_sector_siphashx24_masked);

void BM_sector_siphashx24(benchmark::State& state) {
  over_sectors(state, [](const uint8_t* sector, size_t, uint8_t* out) {
    crypto_shorthash_siphashx24(out, sector, sector_size, key.data());
  });
}
BENCHMARK(BM_sector_siphashx24);

// SipHash-2-4, 64-bit output.
void BM_sector_siphash24(benchmark::State& state) {
  over_sectors(state, [](const uint8_t* sector, size_t, uint8_t* out) {
    crypto_shorthash(out, sector, sector_size, key.data());
  });
}
BENCHMARK(BM_sector_siphash24);

// Keyed BLAKE2b with a 16-byte output.
void BM_sector_blake2b_keyed(benchmark::State& state) {
  over_sectors(state, [](const uint8_t* sector, size_t, uint8_t* out) {
    crypto_generichash(out, 16, sector, sector_size, key.data(), key.size());
  });
}
BENCHMARK(BM_sector_blake2b_keyed);

// HMAC-SHA256 (nettle, SHA-NI where the processor has it), truncated to 16
// bytes; the key's inner and outer states are made once.
void BM_sector_hmac_sha256(benchmark::State& state) {
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, key.size(), key.data());
  over_sectors(state, [&](const uint8_t* sector, size_t, uint8_t* out) {
    hmac_sha256_update(&ctx, sector_size, sector);
    hmac_sha256_digest(&ctx, 16, out);
  });
}
BENCHMARK(BM_sector_hmac_sha256);

// AES-128-CMAC (nettle, AES-NI where the processor has it): one block
// after the other, so the rounds' latency bounds it.
void BM_sector_cmac_aes128(benchmark::State& state) {
  cmac_aes128_ctx ctx;
  cmac_aes128_set_key(&ctx, key.data());
  over_sectors(state, [&](const uint8_t* sector, size_t, uint8_t* out) {
    cmac_aes128_update(&ctx, sector_size, sector);
    cmac_aes128_digest(&ctx, 16, out);
  });
}
BENCHMARK(BM_sector_cmac_aes128);

void hh_key(highwayhash::HHKey& k) {
  for (size_t i = 0; i < 4; ++i) {
    uint64_t word = 0;
    for (size_t b = 0; b < 8; ++b) word |= uint64_t{key[8 * i + b]} << (8 * b);
    k[i] = word;
  }
}

// HighwayHash with 128-bit output of the data alone, on the widest
// instruction set it finds.
void BM_sector_highwayhash128(benchmark::State& state) {
  highwayhash::HHKey k;
  hh_key(k);
  over_sectors(state, [&](const uint8_t* sector, size_t, uint8_t* out) {
    highwayhash::HHResult128 result;
    highwayhash::InstructionSets::Run<highwayhash::HighwayHash>(
        k, reinterpret_cast<const char*>(sector), sector_size, &result);
    __builtin_memcpy(out, result, 16);
  });
}
BENCHMARK(BM_sector_highwayhash128);

// The "DRLJRNL3" digest: HighwayHash-128 of the data followed by its place,
// in one pass over both.
void BM_sector_highwayhash128_placed(benchmark::State& state) {
  highwayhash::HHKey k;
  hh_key(k);
  over_sectors(state, [&](const uint8_t* sector, size_t s, uint8_t* out) {
    std::array<uint8_t, 6> place = place_of(s);
    const highwayhash::StringView parts[2] = {
        {reinterpret_cast<const char*>(sector), sector_size},
        {reinterpret_cast<const char*>(place.data()), place.size()}};
    highwayhash::HHResult128 result;
    highwayhash::InstructionSets::Run<highwayhash::HighwayHashCat>(k, parts, size_t{2}, &result);
    __builtin_memcpy(out, result, 16);
  });
}
BENCHMARK(BM_sector_highwayhash128_placed);

// The other way to bind the place: a second digest of it, masked in.
void BM_sector_highwayhash128_masked(benchmark::State& state) {
  highwayhash::HHKey k, k2;
  hh_key(k);
  for (size_t i = 0; i < 4; ++i) k2[i] = ~k[i];
  over_sectors(state, [&](const uint8_t* sector, size_t s, uint8_t* out) {
    std::array<uint8_t, 6> place = place_of(s);
    highwayhash::HHResult128 result, mask;
    highwayhash::InstructionSets::Run<highwayhash::HighwayHash>(
        k, reinterpret_cast<const char*>(sector), sector_size, &result);
    highwayhash::InstructionSets::Run<highwayhash::HighwayHash>(
        k2, reinterpret_cast<const char*>(place.data()), place.size(), &mask);
    result[0] ^= mask[0];
    result[1] ^= mask[1];
    __builtin_memcpy(out, result, 16);
  });
}
BENCHMARK(BM_sector_highwayhash128_masked);

// The SSE4.1 implementation, for an x86-64 processor without AVX2.
void BM_sector_highwayhash128_sse41(benchmark::State& state) {
  highwayhash::HHKey k;
  hh_key(k);
  over_sectors(state, [&](const uint8_t* sector, size_t, uint8_t* out) {
    highwayhash::HHResult128 result;
    highwayhash::HighwayHash<HH_TARGET_SSE41>()(k, reinterpret_cast<const char*>(sector),
                                                sector_size, &result);
    __builtin_memcpy(out, result, 16);
  });
}
BENCHMARK(BM_sector_highwayhash128_sse41);

// The portable implementation, for a processor without SSE4.1 or AVX2.
void BM_sector_highwayhash128_portable(benchmark::State& state) {
  highwayhash::HHKey k;
  hh_key(k);
  over_sectors(state, [&](const uint8_t* sector, size_t, uint8_t* out) {
    highwayhash::HHResult128 result;
    highwayhash::HighwayHash<HH_TARGET_Portable>()(k, reinterpret_cast<const char*>(sector),
                                                   sector_size, &result);
    __builtin_memcpy(out, result, 16);
  });
}
BENCHMARK(BM_sector_highwayhash128_portable);

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  core_hz = measure_core_hz();
  benchmark::AddCustomContext("core_clock_ghz", std::to_string(core_hz / 1e9));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
