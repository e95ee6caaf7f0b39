// Keyed digests of 512-byte sectors, as the journal takes one of every
// sector a pass converts: today's SipHash-2-4 with 128-bit output (data,
// then the place masked in, as sector_digest does) beside the keyed hashes
// Debian carries. Every candidate here is a keyed pseudorandom function;
// XXH3 with a secret is not one (its secret is not a key against chosen
// input), so it is left out. Bytes counted are sector bytes.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdint>
#include <vector>
#if defined(DRELLIC_HAVE_HIGHWAYHASH)
#include <highwayhash/highwayhash_target.h>
#include <highwayhash/instruction_sets.h>
#endif

namespace {

constexpr size_t sector_size = 512;
constexpr size_t sectors = 63;

std::vector<uint8_t> sample_sectors() {
  std::vector<uint8_t> data(sector_size * sectors);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  return data;
}

template <class Digest>
void over_sectors(benchmark::State& state, const Digest& digest) {
  const auto data = sample_sectors();
  std::array<uint8_t, 16> out{};
  for (auto _ : state) {
    for (size_t s = 0; s < sectors; ++s) {
      digest(data.data() + s * sector_size, s, out.data());
      benchmark::DoNotOptimize(out.data());
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sectors * sector_size));
}

const std::array<uint8_t, 32> key = [] {
  std::array<uint8_t, 32> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(0xA5 ^ (i * 29));
  return k;
}();

// What sector_digest does: SipHash-2-4 (128-bit) of the data under one half
// of the key, masked by that of the place under the other.
void BM_sector_siphashx24_masked(benchmark::State& state) {
  over_sectors(state, [](const uint8_t* sector, size_t s, uint8_t* out) {
    std::array<uint8_t, 6> place{static_cast<uint8_t>(s), 0, 0, 0, static_cast<uint8_t>(s), 0};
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

#if defined(DRELLIC_HAVE_HIGHWAYHASH)
// HighwayHash with 128-bit output, on the widest instruction set it finds.
void BM_sector_highwayhash128(benchmark::State& state) {
  highwayhash::HHKey hh_key;
  for (size_t i = 0; i < 4; ++i) {
    uint64_t word = 0;
    for (size_t b = 0; b < 8; ++b) word |= uint64_t{key[8 * i + b]} << (8 * b);
    hh_key[i] = word;
  }
  over_sectors(state, [&](const uint8_t* sector, size_t, uint8_t* out) {
    highwayhash::HHResult128 result;
    highwayhash::InstructionSets::Run<highwayhash::HighwayHash>(
        hh_key, reinterpret_cast<const char*>(sector), sector_size, &result);
    __builtin_memcpy(out, result, 16);
  });
}
BENCHMARK(BM_sector_highwayhash128);
#endif

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
