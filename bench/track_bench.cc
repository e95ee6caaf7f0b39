// Throughput of whole tracks (63 sectors of 512 bytes, a hard disk's track)
// through transform_track on every path this processor runs, beside the same
// sectors put through Botan's and Crypto++'s IDEA in CFB mode, and beside
// Botan's IDEA in ECB mode (no chaining at all), all in the same run. With
// -DDRELLIC_BENCH_BOTAN3=ON, Botan 3's IDEA in ECB mode runs too: its AVX2
// code is the fastest IDEA of the peers. The run's context names the peers.
// Bytes counted are track bytes: a re-key does twice the cipher work on them.
#include <benchmark/benchmark.h>
#include <botan/block_cipher.h>
#include <botan/cipher_mode.h>
#include <botan/version.h>
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/cryptlib.h>
#include <cryptopp/idea.h>
#include <cryptopp/modes.h>

#include <array>
#include <string>
#include <vector>

#include "bench_keys.h"
#include "cipher/idea.h"
#include "cipher/sector.h"
#include "cipher/track.h"
#if defined(DRELLIC_HAVE_BOTAN3)
#include "botan3_peer.h"
#endif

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

// 8 sectors deciphered, as the view serves a 4 KiB request, on the path
// in use: with the key spread over the lanes at every call, and prepared
// once.
void eight_sectors(benchmark::State& state, bool prepared) {
  const IdeaKey schedule = schedule_of(old_key);
  TrackKey key;
  prepare_track_key(schedule, key);
  auto data = sample_track();
  const std::span<uint8_t> part(data.data(), 8 * size_t{sector_size});
  for (auto _ : state) {
    if (prepared)
      transform_sectors_prepared(part, 3, 8, sector_size, cylinder, head, serial, &key, nullptr, 0);
    else
      transform_sectors(part, 3, 8, sector_size, cylinder, head, serial, &schedule, nullptr, 0);
    benchmark::DoNotOptimize(data.data());
    benchmark::ClobberMemory();
  }
  wipe_track_key(key);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 8 * sector_size);
}
void BM_sectors8_decrypt_unprepared(benchmark::State& state) { eight_sectors(state, false); }
BENCHMARK(BM_sectors8_decrypt_unprepared);
void BM_sectors8_decrypt_prepared(benchmark::State& state) { eight_sectors(state, true); }
BENCHMARK(BM_sectors8_decrypt_prepared);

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

#if defined(DRELLIC_HAVE_BOTAN3)
// Botan 3 in ECB mode: encryption, decryption, and a re-key as two passes
// over the track (decryption under the old key, encryption under the new).
void botan3_ecb(benchmark::State& state, Job job) {
  const auto old_k = standard_key(old_key);
  const auto new_k = standard_key(new_key);
  Botan3Idea* old_cipher = botan3_idea_create(old_k.data());
  Botan3Idea* new_cipher = botan3_idea_create(new_k.data());
  // Botan 3 must agree with Botan 2 on a track before it is timed.
  auto botan2 = Botan::BlockCipher::create_or_throw("IDEA");
  botan2->set_key(new_k.data(), new_k.size());
  auto expected = sample_track();
  auto actual = expected;
  botan2->encrypt_n(expected.data(), expected.data(), track_size / 8);
  if (new_cipher) botan3_idea_encrypt_n(new_cipher, actual.data(), actual.data(), track_size / 8);
  if (!old_cipher || !new_cipher) {
    state.SkipWithError("Botan 3 has no IDEA");
  } else if (actual != expected) {
    state.SkipWithError("Botan 3 and Botan 2 disagree");
  } else {
    auto data = sample_track();
    for (auto _ : state) {
      if (job != Job::encrypt)
        botan3_idea_decrypt_n(old_cipher, data.data(), data.data(), track_size / 8);
      if (job != Job::decrypt)
        botan3_idea_encrypt_n(new_cipher, data.data(), data.data(), track_size / 8);
      benchmark::DoNotOptimize(data.data());
      benchmark::ClobberMemory();
    }
    count_track_bytes(state);
    state.SetLabel(botan3_idea_provider(new_cipher));
  }
  botan3_idea_destroy(old_cipher);
  botan3_idea_destroy(new_cipher);
}

void BM_peer_botan3_ecb_encrypt(benchmark::State& state) { botan3_ecb(state, Job::encrypt); }
BENCHMARK(BM_peer_botan3_ecb_encrypt);
void BM_peer_botan3_ecb_decrypt(benchmark::State& state) { botan3_ecb(state, Job::decrypt); }
BENCHMARK(BM_peer_botan3_ecb_decrypt);
void BM_peer_botan3_ecb_rekey(benchmark::State& state) { botan3_ecb(state, Job::rekey); }
BENCHMARK(BM_peer_botan3_ecb_rekey);
#endif

std::string peers() {
  std::string out = "Botan " + std::string(Botan::short_version_string()) + ", Crypto++ " +
                    std::to_string(CryptoPP::LibraryVersion());
#if defined(DRELLIC_HAVE_BOTAN3)
  out += ", Botan " + std::string(botan3_version());
#else
  out += " (no Botan 3: see bench/build-botan3.sh)";
#endif
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("peers", peers());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
