// Sealing and opening a 1 MiB sync payload beside the same crypto passes called directly.
//
//   BM_SealEnvelope   associated data, nonce, AES-256-GCM, Base64 and both digests
//   BM_SealDirect     SHA-256 of the plaintext, keyed BLAKE3 of the nonce input, AES-256-GCM,
//                     SHA-256 of the ciphertext, Base64 of the ciphertext
//   BM_OpenEnvelope   every check of a pulled change, the decryption and the plaintext read
//   BM_OpenDirect     Base64 decoding, SHA-256 of ciphertext and associated data, AES-256-GCM,
//                     and parsing the plaintext as JSON (the record read is the envelope's own
//                     extra work)
//
// The envelope's own work should stay within 1.3x of the direct passes.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "orbel/core/base/memory.hpp"
#include "orbel/core/crypto/base64.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/storage/sync/sync_records.hpp"
#include "workspace_sync/envelope.hpp"
#include "workspace_sync/inbound_change.hpp"

namespace {

namespace oc = orbel::core;
namespace ws = orbel::desktop::workspace_sync;

constexpr std::size_t kPayloadSize = std::size_t{1} << 20;

ws::WorkspaceKey bench_key() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return ws::WorkspaceKey(bytes, 2);
}

// A plaintext of about 1 MiB: a document snapshot whose document has a long title.
ws::SecretBytes bench_plaintext() {
  orbel::storage::PulledDocumentSnapshot pulled;
  pulled.snapshot.snapshot_id = "snapshot-1";
  pulled.snapshot.document_id = "document-1";
  pulled.snapshot.document.id = "document-1";
  pulled.snapshot.document.workspace_id = "workspace-1";
  for (std::size_t i = 0; pulled.snapshot.document.title.size() < kPayloadSize; ++i) {
    pulled.snapshot.document.title.push_back(static_cast<char>('a' + i % 26));
  }
  pulled.snapshot.blocks_hash = "hash";
  pulled.snapshot.device_id = "device-1";
  const std::string payload = orbel::storage::write_pulled_document_snapshot_json(pulled);
  return ws::write_inbound_plaintext(1, "documentSnapshot", payload);
}

void set_bytes(benchmark::State& state, std::size_t size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}

void BM_SealEnvelope(benchmark::State& state) {
  const ws::WorkspaceKey key = bench_key();
  const ws::SecretBytes plaintext = bench_plaintext();
  for (auto _ : state) {
    auto sealed = ws::seal_envelope(key, "user-1", "workspace-1", "change-1", 1, plaintext.bytes());
    benchmark::DoNotOptimize(sealed);
  }
  set_bytes(state, plaintext.size());
}
BENCHMARK(BM_SealEnvelope)->Unit(benchmark::kMicrosecond);

void BM_SealDirect(benchmark::State& state) {
  const ws::WorkspaceKey key = bench_key();
  const ws::SecretBytes plaintext = bench_plaintext();
  const std::string aad =
      R"({"schemaVersion":1,"userId":"user-1","workspaceId":"workspace-1","objectId":"change-1","keyVersion":2})";
  for (auto _ : state) {
    const auto digest = oc::sha256(plaintext.bytes());
    std::vector<std::uint8_t> nonce_input(31 + aad.size() + 1 + digest.size());
    std::copy(digest.begin(), digest.end(), nonce_input.end() - 32);
    const auto nonce_hash = oc::blake3_keyed(key.bytes(), nonce_input);
    const std::span<const std::uint8_t> nonce(nonce_hash.data(), 12);
    auto sealed = oc::aes256_gcm_seal(key.bytes(), nonce, oc::byte_span(aad), plaintext.bytes());
    benchmark::DoNotOptimize(oc::sha256_hex(*sealed));
    benchmark::DoNotOptimize(oc::base64_encode(*sealed));
  }
  set_bytes(state, plaintext.size());
}
BENCHMARK(BM_SealDirect)->Unit(benchmark::kMicrosecond);

ws::PulledChange bench_change(const ws::WorkspaceKey& key, const ws::SecretBytes& plaintext) {
  ws::PulledChange change;
  change.server_seq = 1;
  change.change_id = "change-1";
  change.device_id = "device-1";
  change.device_sequence = 1;
  change.document_id = "document-1";
  change.encrypted =
      *ws::seal_envelope(key, "user-1", "workspace-1", "change-1", 1, plaintext.bytes());
  return change;
}

void BM_OpenEnvelope(benchmark::State& state) {
  const ws::WorkspaceKey key = bench_key();
  const ws::SecretBytes plaintext = bench_plaintext();
  const ws::PulledChange change = bench_change(key, plaintext);
  for (auto _ : state) {
    // The pull step hands each change over; the copy that stands in for it is not timed.
    state.PauseTiming();
    ws::PulledChange pulled = change;
    state.ResumeTiming();
    auto opened = ws::decrypt_inbound_change("user-1", "workspace-1", key, std::move(pulled));
    if (!opened) state.SkipWithError("the change did not open");
    benchmark::DoNotOptimize(opened);
  }
  set_bytes(state, plaintext.size());
}
BENCHMARK(BM_OpenEnvelope)->Unit(benchmark::kMicrosecond);

void BM_OpenDirect(benchmark::State& state) {
  const ws::WorkspaceKey key = bench_key();
  const ws::SecretBytes plaintext = bench_plaintext();
  const ws::PulledChange change = bench_change(key, plaintext);
  const std::string aad =
      R"({"schemaVersion":1,"userId":"user-1","workspaceId":"workspace-1","objectId":"change-1","keyVersion":2})";
  for (auto _ : state) {
    const auto nonce = *oc::base64_decode(change.encrypted.envelope.nonce);
    const auto sealed = *oc::base64_decode(change.encrypted.envelope.ciphertext);
    benchmark::DoNotOptimize(oc::sha256_hex(sealed));
    benchmark::DoNotOptimize(oc::sha256_hex(aad));
    auto opened = oc::aes256_gcm_open(key.bytes(), nonce, oc::byte_span(aad), sealed);
    if (!opened) state.SkipWithError("the direct open failed");
    const std::string_view text(reinterpret_cast<const char*>(opened->data()), opened->size());
    benchmark::DoNotOptimize(oc::parse_json(text));
  }
  set_bytes(state, plaintext.size());
}
BENCHMARK(BM_OpenDirect)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // The allocator settings of the application process.
  (void)oc::keep_large_buffers_mapped();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
