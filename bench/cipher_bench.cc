// Throughput of the cipher's inner routines, each beside the same work done
// by an independent library (Botan, Crypto++), in the same run:
//   block     one IDEA block encryption, chained as CFB chains them
//   sector    one 512-byte sector enciphered / deciphered under its own iv
//   rekey     decipher under the old key, encipher under the new one
//   v11_loop  the V1.1 key derivation's 2049 digests of a passphrase
#include <benchmark/benchmark.h>
#include <botan/block_cipher.h>
#include <botan/cipher_mode.h>
#include <botan/hash.h>
// Must stand before the MD5 header, which declares CryptoPP::Weak, used below, only when this is
// set.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/idea.h>
#include <cryptopp/md5.h>
#include <cryptopp/modes.h>

#include <array>
#include <cstring>
#include <memory>
#include <string_view>

#include "bench_keys.h"
#include "cipher/idea.h"
#include "cipher/md5.h"
#include "cipher/sector.h"

namespace {

constexpr size_t sector_size = 512;
// Sector numbers run from 1 to 18, not from 0.
constexpr uint16_t sectors_per_track = 18;
constexpr VolumeSerial serial = {0x78, 0x56, 0x34, 0x12};
constexpr std::string_view passphrase = "a passphrase of moderate length";

// A fixed pattern of 3, 10, 17 and so on, wrapping at 256, so that each sector benchmark starts
// from the same bytes.
std::array<uint8_t, sector_size> sample_sector() {
  std::array<uint8_t, sector_size> data{};
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  return data;
}

// The sector address walks over a track, as the conversion pass does.
uint16_t next_sector(uint16_t s) { return s == sectors_per_track ? 1 : static_cast<uint16_t>(s + 1); }

// The byte rate comes from this count, so a routine and its peers must pass the same figure for
// the same work, or their rates cannot be compared.
void count_bytes(benchmark::State& state, size_t per_iteration) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(per_iteration));
}

// ---- block function ----

void BM_idea_block(benchmark::State& state) {
  // The key is expanded outside the timed loop, here and in the peers, so only the block function
  // is measured.
  const IdeaKey key = schedule_of(old_key);
  std::array<uint8_t, 8> block{1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : state) {
    // Each output is the next input, so a call has to wait for the one before it: this times
    // latency, not blocks run side by side.
    idea_block(block.data(), block.data(), key);
    // Makes the result count as used; without it the compiler could drop the work.
    benchmark::DoNotOptimize(block);
  }
  count_bytes(state, 8);
}
BENCHMARK(BM_idea_block);

void BM_peer_botan_idea_block(benchmark::State& state) {
  auto cipher = Botan::BlockCipher::create_or_throw("IDEA");
  // The peers need each byte pair swapped to get the same key: old_key's 0x10, 0x32 becomes 0x32,
  // 0x10.
  const auto key = standard_key(old_key);
  cipher->set_key(key.data(), key.size());
  std::array<uint8_t, 8> block{1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : state) {
    // Works in place, which chains the blocks as BM_idea_block does.
    cipher->encrypt(block.data());
    benchmark::DoNotOptimize(block);
  }
  count_bytes(state, 8);
}
BENCHMARK(BM_peer_botan_idea_block);

void BM_peer_cryptopp_idea_block(benchmark::State& state) {
  const auto key = standard_key(old_key);
  CryptoPP::IDEA::Encryption cipher(key.data(), key.size());
  std::array<uint8_t, 8> block{1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : state) {
    cipher.ProcessBlock(block.data());
    benchmark::DoNotOptimize(block);
  }
  count_bytes(state, 8);
}
BENCHMARK(BM_peer_cryptopp_idea_block);

// ---- sectors ----

void BM_encrypt_sector(benchmark::State& state) {
  const IdeaKey key = schedule_of(new_key);
  auto data = sample_sector();
  uint16_t s = 1;
  for (auto _ : state) {
    // The data is not refilled between iterations: each one enciphers the previous output, which
    // keeps a copy out of the timing. Only `s` moves, so consecutive iterations have different
    // addresses.
    encrypt_sector(data, 40, 1, s, serial, key);
    benchmark::DoNotOptimize(data);
    s = next_sector(s);
  }
  count_bytes(state, sector_size);
}
BENCHMARK(BM_encrypt_sector);

void BM_decrypt_sector(benchmark::State& state) {
  const IdeaKey key = schedule_of(old_key);
  auto data = sample_sector();
  uint16_t s = 1;
  for (auto _ : state) {
    // The sample was never enciphered, but deciphering takes any bytes and the timing does not
    // depend on a meaningful result.
    decrypt_sector(data, 40, 1, s, serial, key);
    benchmark::DoNotOptimize(data);
    s = next_sector(s);
  }
  count_bytes(state, sector_size);
}
BENCHMARK(BM_decrypt_sector);

void BM_rekey_sector(benchmark::State& state) {
  const IdeaKey old_schedule = schedule_of(old_key);
  const IdeaKey new_schedule = schedule_of(new_key);
  auto data = sample_sector();
  uint16_t s = 1;
  for (auto _ : state) {
    // Both steps need the same address, so `s` moves on only after the second.
    decrypt_sector(data, 40, 1, s, serial, old_schedule);
    encrypt_sector(data, 40, 1, s, serial, new_schedule);
    benchmark::DoNotOptimize(data);
    s = next_sector(s);
  }
  // The sector is counted once though it passes through the cipher twice: the rate is that of
  // converted data, not of cipher work.
  count_bytes(state, sector_size);
}
BENCHMARK(BM_rekey_sector);

// The peers do the same per sector: encipher the address once for the iv,
// then 64-bit CFB over the 64 blocks (one block encryption fewer than
// drellic, which also leaves the enciphered last block behind).
template <Botan::Cipher_Dir direction>
void botan_sector(benchmark::State& state, const Key& key) {
  // The block cipher, which makes the iv, and the mode, which handles the data, are separate
  // objects and both need this key.
  const auto k = standard_key(key);
  auto block = Botan::BlockCipher::create_or_throw("IDEA");
  block->set_key(k.data(), k.size());
  auto mode = Botan::Cipher_Mode::create_or_throw("IDEA/CFB", direction);
  mode->set_key(k.data(), k.size());
  auto data = sample_sector();
  uint16_t s = 1;
  for (auto _ : state) {
    IdeaBlock iv = sector_iv(40, 1, s, serial);
    // Enciphers the address in place, so it must come before start() takes it as the iv. It is an
    // encryption in both directions.
    block->encrypt(iv.data());
    // A new start for each sector keeps the chaining of one from running into the next.
    mode->start(iv.data(), iv.size());
    mode->process(data.data(), data.size());
    benchmark::DoNotOptimize(data);
    s = next_sector(s);
  }
  count_bytes(state, sector_size);
}

// Uses the key of BM_encrypt_sector, and the deciphering twin that of BM_decrypt_sector, so that
// each pair does the same work.
void BM_peer_botan_encrypt_sector(benchmark::State& state) {
  botan_sector<Botan::ENCRYPTION>(state, new_key);
}
BENCHMARK(BM_peer_botan_encrypt_sector);

void BM_peer_botan_decrypt_sector(benchmark::State& state) {
  botan_sector<Botan::DECRYPTION>(state, old_key);
}
BENCHMARK(BM_peer_botan_decrypt_sector);

template <typename Mode>
void cryptopp_sector(benchmark::State& state, const Key& key) {
  const auto k = standard_key(key);
  // The Encryption class even when Mode deciphers, because the iv is the enciphered address either
  // way.
  CryptoPP::IDEA::Encryption block(k.data(), k.size());
  // Only satisfies the constructor: Resynchronize replaces this iv before any data is processed.
  IdeaBlock start{};
  Mode mode(k.data(), k.size(), start.data());
  auto data = sample_sector();
  uint16_t s = 1;
  for (auto _ : state) {
    IdeaBlock iv = sector_iv(40, 1, s, serial);
    block.ProcessBlock(iv.data());
    // Restarts the chaining under this sector's iv while keeping the key, so no key setup falls
    // into the loop.
    mode.Resynchronize(iv.data(), static_cast<int>(iv.size()));
    mode.ProcessData(data.data(), data.data(), data.size());
    benchmark::DoNotOptimize(data);
    s = next_sector(s);
  }
  count_bytes(state, sector_size);
}

void BM_peer_cryptopp_encrypt_sector(benchmark::State& state) {
  cryptopp_sector<CryptoPP::CFB_Mode<CryptoPP::IDEA>::Encryption>(state, new_key);
}
BENCHMARK(BM_peer_cryptopp_encrypt_sector);

void BM_peer_cryptopp_decrypt_sector(benchmark::State& state) {
  cryptopp_sector<CryptoPP::CFB_Mode<CryptoPP::IDEA>::Decryption>(state, old_key);
}
BENCHMARK(BM_peer_cryptopp_decrypt_sector);

// ---- the V1.1 digest loop: K = MD5(P), then 2048 times K = MD5(K || P) ----

constexpr int v11_rounds = 2048;
// The extra one is the first digest, of the passphrase alone.
constexpr size_t v11_digests = v11_rounds + 1;

const uint8_t* passphrase_bytes() { return reinterpret_cast<const uint8_t*>(passphrase.data()); }

void count_digests(benchmark::State& state) {
  // Each digest takes the passphrase and all but the first also take the 16 bytes of K, hence the
  // 16 subtracted. With this 31-byte passphrase that is 2049 * 47 - 16 = 96287 bytes an iteration.
  // MD5's padding is not counted.
  count_bytes(state, v11_digests * 16 + v11_digests * passphrase.size() - 16);
  // The more telling figure: 47 bytes and their padding fit one 64-byte MD5 block, so the cost
  // goes by digests rather than by bytes.
  state.counters["digests/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * v11_digests, benchmark::Counter::kIsRate);
}

void BM_v11_digest_loop(benchmark::State& state) {
  const auto length = static_cast<uint16_t>(passphrase.size());
  Md5Digest k{};
  for (auto _ : state) {
    Md5Context ctx;
    md5_init(ctx);
    md5_update(ctx, passphrase_bytes(), length);
    md5_final(k.data(), ctx);
    for (int i = 0; i < v11_rounds; ++i) {
      // The context is set up afresh for each digest, or a round would go on from the finished
      // state of the last.
      md5_init(ctx);
      // K goes in before the passphrase, and has been taken in by the time md5_final overwrites
      // the same array.
      md5_update(ctx, k.data(), static_cast<uint16_t>(k.size()));
      md5_update(ctx, passphrase_bytes(), length);
      md5_final(k.data(), ctx);
    }
    benchmark::DoNotOptimize(k);
  }
  count_digests(state);
}
BENCHMARK(BM_v11_digest_loop);

void BM_peer_botan_v11_digest_loop(benchmark::State& state) {
  auto md5 = Botan::HashFunction::create_or_throw("MD5");
  std::array<uint8_t, 16> k{};
  for (auto _ : state) {
    md5->update(passphrase_bytes(), passphrase.size());
    // final() also resets the object, so the next update starts a new digest with no call to match
    // md5_init.
    md5->final(k.data());
    for (int i = 0; i < v11_rounds; ++i) {
      md5->update(k.data(), k.size());
      md5->update(passphrase_bytes(), passphrase.size());
      md5->final(k.data());
    }
    benchmark::DoNotOptimize(k);
  }
  count_digests(state);
}
BENCHMARK(BM_peer_botan_v11_digest_loop);

void BM_peer_cryptopp_v11_digest_loop(benchmark::State& state) {
  CryptoPP::Weak::MD5 md5;
  std::array<uint8_t, 16> k{};
  for (auto _ : state) {
    md5.Update(passphrase_bytes(), passphrase.size());
    // Final restarts the hash as well, so one object serves all 2049 digests.
    md5.Final(k.data());
    for (int i = 0; i < v11_rounds; ++i) {
      md5.Update(k.data(), k.size());
      md5.Update(passphrase_bytes(), passphrase.size());
      md5.Final(k.data());
    }
    benchmark::DoNotOptimize(k);
  }
  count_digests(state);
}
BENCHMARK(BM_peer_cryptopp_v11_digest_loop);

}  // namespace

// Supplies the main that runs the functions registered with BENCHMARK above.
BENCHMARK_MAIN();
