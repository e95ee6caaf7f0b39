// Throughput of whole tracks (63 sectors of 512 bytes, a hard disk's track)
// through transform_track on every path this processor runs, beside the same
// sectors put through Botan's and Crypto++'s IDEA in CFB mode, and beside
// Botan's IDEA in ECB mode (no chaining at all), all in the same run.
// Bytes counted are track bytes: a re-key does twice the cipher work on them.
#include <benchmark/benchmark.h>
#include <botan/block_cipher.h>
#include <botan/cipher_mode.h>
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/idea.h>
#include <cryptopp/modes.h>

#include <array>
#include <vector>

#include "bench_keys.h"
#include "cipher/idea.h"
#include "cipher/sector.h"
#include "cipher/track.h"

namespace {

constexpr uint16_t sector_size = 512;
constexpr uint16_t sectors_per_track = 63;
constexpr size_t track_size = size_t{sector_size} * sectors_per_track;
constexpr uint16_t cylinder = 300;
constexpr uint16_t head = 7;
constexpr VolumeSerial serial = {0x78, 0x56, 0x34, 0x12};

std::vector<uint8_t> sample_track() {
  std::vector<uint8_t> data(track_size);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  return data;
}

void count_track_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(track_size));
}

enum class Job { encrypt, decrypt, rekey };

// transform_track on one path; skipped when the processor lacks it.
void track(benchmark::State& state, CipherPath path, Job job) {
  const CipherPath saved = cipher_path();
  if (!force_cipher_path(path)) {
    state.SkipWithError("path not offered by this processor");
    return;
  }
  const IdeaKey old_schedule = schedule_of(old_key);
  const IdeaKey new_schedule = schedule_of(new_key);
  auto data = sample_track();
  for (auto _ : state) {
    transform_track(data, sectors_per_track, sector_size, cylinder, head, serial,
                    job == Job::encrypt ? nullptr : &old_schedule,
                    job == Job::decrypt ? nullptr : &new_schedule, 0);
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  count_track_bytes(state);
  force_cipher_path(saved);
}

#define TRACK_BENCH(path, job)                                                          \
  void BM_track_##job##_##path(benchmark::State& state) {                               \
    track(state, CipherPath::path, Job::job);                                           \
  }                                                                                     \
  BENCHMARK(BM_track_##job##_##path)

TRACK_BENCH(avx512, encrypt);
TRACK_BENCH(avx512, decrypt);
TRACK_BENCH(avx512, rekey);
TRACK_BENCH(avx2, encrypt);
TRACK_BENCH(avx2, decrypt);
TRACK_BENCH(avx2, rekey);
TRACK_BENCH(sse2, encrypt);
TRACK_BENCH(sse2, decrypt);
TRACK_BENCH(sse2, rekey);
TRACK_BENCH(scalar, encrypt);
TRACK_BENCH(scalar, decrypt);
TRACK_BENCH(scalar, rekey);

// The peers do what drellic does per sector: encipher the address for the
// working iv, then 64-bit CFB over the sector's 64 blocks.
template <Botan::Cipher_Dir direction>
void botan_cfb_track(benchmark::State& state) {
  const auto k = standard_key(direction == Botan::ENCRYPTION ? new_key : old_key);
  auto block = Botan::BlockCipher::create_or_throw("IDEA");
  block->set_key(k.data(), k.size());
  auto mode = Botan::Cipher_Mode::create_or_throw("IDEA/CFB", direction);
  mode->set_key(k.data(), k.size());
  auto data = sample_track();
  for (auto _ : state) {
    for (uint16_t s = 1; s <= sectors_per_track; ++s) {
      IdeaBlock iv = sector_iv(cylinder, head, s, serial);
      block->encrypt(iv.data());
      mode->start(iv.data(), iv.size());
      mode->process(data.data() + size_t{s - 1u} * sector_size, sector_size);
    }
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  count_track_bytes(state);
}

void BM_peer_botan_cfb_encrypt(benchmark::State& state) {
  botan_cfb_track<Botan::ENCRYPTION>(state);
}
BENCHMARK(BM_peer_botan_cfb_encrypt);

void BM_peer_botan_cfb_decrypt(benchmark::State& state) {
  botan_cfb_track<Botan::DECRYPTION>(state);
}
BENCHMARK(BM_peer_botan_cfb_decrypt);

template <typename Mode>
void cryptopp_cfb_track(benchmark::State& state, const Key& key) {
  const auto k = standard_key(key);
  CryptoPP::IDEA::Encryption block(k.data(), k.size());
  IdeaBlock start{};
  Mode mode(k.data(), k.size(), start.data());
  auto data = sample_track();
  for (auto _ : state) {
    for (uint16_t s = 1; s <= sectors_per_track; ++s) {
      IdeaBlock iv = sector_iv(cylinder, head, s, serial);
      block.ProcessBlock(iv.data());
      mode.Resynchronize(iv.data(), static_cast<int>(iv.size()));
      uint8_t* sector = data.data() + size_t{s - 1u} * sector_size;
      mode.ProcessData(sector, sector, sector_size);
    }
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  count_track_bytes(state);
}

void BM_peer_cryptopp_cfb_encrypt(benchmark::State& state) {
  cryptopp_cfb_track<CryptoPP::CFB_Mode<CryptoPP::IDEA>::Encryption>(state, new_key);
}
BENCHMARK(BM_peer_cryptopp_cfb_encrypt);

void BM_peer_cryptopp_cfb_decrypt(benchmark::State& state) {
  cryptopp_cfb_track<CryptoPP::CFB_Mode<CryptoPP::IDEA>::Decryption>(state, old_key);
}
BENCHMARK(BM_peer_cryptopp_cfb_decrypt);

// The upper reference: every block of the track independent, so the
// library runs its widest code (Botan's SSE2 IDEA) with no chaining.
void BM_peer_botan_ecb(benchmark::State& state) {
  const auto k = standard_key(new_key);
  auto block = Botan::BlockCipher::create_or_throw("IDEA");
  block->set_key(k.data(), k.size());
  auto data = sample_track();
  for (auto _ : state) {
    block->encrypt_n(data.data(), data.data(), track_size / 8);
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  count_track_bytes(state);
  state.SetLabel(block->provider());
}
BENCHMARK(BM_peer_botan_ecb);

}  // namespace

BENCHMARK_MAIN();
