// Throughput of the crypto primitives on a 64 KiB buffer (a typical sealed document snapshot).
#include "orbel/core/crypto/base64.hpp"
#include "orbel/core/crypto/crypto.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

namespace oc = orbel::core;

// Fills the input deterministically, so every run measures the same bytes: index 0 gives 7, 1
// gives 138 and 2 wraps from 269 to 13. As 131 is odd, the pattern repeats only after 256 bytes.
std::vector<std::uint8_t> buffer(std::size_t size) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return out;
}

// Call this after the timing loop, when the iteration count is final; `size` is the bytes handled
// by one iteration.
void set_bytes(benchmark::State& state, std::size_t size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}

void BM_Sha256(benchmark::State& state) {
  const auto data = buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(oc::sha256(data));
  set_bytes(state, data.size());
}
// The 64-byte run exposes the fixed cost per call, which the 65,536-byte run spreads thin.
BENCHMARK(BM_Sha256)->Arg(64)->Arg(64 << 10);

void BM_HmacSha256(benchmark::State& state) {
  const auto key = buffer(32);
  const auto data = buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(oc::hmac_sha256(key, data));
  set_bytes(state, data.size());
}
BENCHMARK(BM_HmacSha256)->Arg(64)->Arg(64 << 10);

void BM_Blake3Keyed(benchmark::State& state) {
  std::array<std::uint8_t, 32> key{};
  const auto data = buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(oc::blake3_keyed(key, data));
  set_bytes(state, data.size());
}
BENCHMARK(BM_Blake3Keyed)->Arg(64)->Arg(64 << 10);

void BM_Aes256GcmSeal(benchmark::State& state) {
  const auto key = buffer(32);
  const auto nonce = buffer(12);
  // Additional data is authenticated but not encrypted; its 83 bytes are left out of the reported
  // rate, which weighs most at 64 bytes.
  const auto aad = buffer(83);
  const auto data = buffer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(oc::aes256_gcm_seal(key, nonce, aad, data));
  set_bytes(state, data.size());
}
BENCHMARK(BM_Aes256GcmSeal)->Arg(64)->Arg(64 << 10);

void BM_Aes256GcmOpen(benchmark::State& state) {
  const auto key = buffer(32);
  const auto nonce = buffer(12);
  const auto aad = buffer(83);
  // Sealed once, outside the timing. Key, nonce and additional data must match those given to the
  // open call, or the loop would time a failed authentication.
  const auto sealed =
      oc::aes256_gcm_seal(key, nonce, aad, buffer(static_cast<std::size_t>(state.range(0))))
          .value();
  for (auto _ : state) benchmark::DoNotOptimize(oc::aes256_gcm_open(key, nonce, aad, sealed));
  set_bytes(state, sealed.size());
}
BENCHMARK(BM_Aes256GcmOpen)->Arg(64)->Arg(64 << 10);

void BM_Base64Encode(benchmark::State& state) {
  const auto data = buffer(64 << 10);
  for (auto _ : state) benchmark::DoNotOptimize(oc::base64_encode(data));
  set_bytes(state, data.size());
}
BENCHMARK(BM_Base64Encode);

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = oc::base64_encode(buffer(64 << 10));
  for (auto _ : state) benchmark::DoNotOptimize(oc::base64_decode(text));
  // Counts encoded characters, about 87,400 for 65,536 raw bytes, whereas the encode benchmark
  // counts raw bytes; the two rates have different bases.
  set_bytes(state, text.size());
}
BENCHMARK(BM_Base64Decode);

}  // namespace

BENCHMARK_MAIN();
