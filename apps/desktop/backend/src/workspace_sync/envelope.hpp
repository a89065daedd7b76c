#pragma once
// The encrypted envelope in which every synced object travels, and the primitives that sealing
// and opening share.
//
//   EncryptedEnvelope {"schemaVersion":N,"algorithm":"AES-256-GCM","keyVersion":K,
//                      "nonce":<Base64 of 12 bytes>,"aadHash":<64 hex>,
//                      "ciphertext":<Base64 of ciphertext and 16-byte tag>}
//   InboundPlaintext  {"schemaVersion":N,"kind":"changeSet"|...,"payload":<any JSON>}
//   associated data   {"schemaVersion":N,"userId":..,"workspaceId":..,"objectId":..,
//                      "keyVersion":K}   (this member order, never sorted; only its digest is sent)
//
// The nonce is a function of key, associated data and plaintext, so sealing the same object
// again gives the same bytes and a retried push carries identical envelopes.
//
// Secret material (key bytes, plaintexts, associated data) lives in `SecretBytes` or
// `WorkspaceKey`, which overwrite their whole buffer with zeros when released.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_value.hpp"
#include "workspace_sync/sync_error.hpp"

namespace orbel::desktop::workspace_sync {

// Bytes that are overwritten with zeros over the buffer's whole capacity when released (and
// when moved from). Move-only, so no copy of a secret is left behind unnoticed.
class SecretBytes {
 public:
  SecretBytes() = default;
  // Takes over `bytes` without copying them.
  explicit SecretBytes(std::vector<std::uint8_t> bytes) noexcept : bytes_(std::move(bytes)) {}
  // An empty buffer that can take `capacity` bytes without moving them.
  static SecretBytes with_capacity(std::size_t capacity);
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { wipe(); }

  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  std::string_view text() const noexcept {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  std::size_t size() const noexcept { return bytes_.size(); }
  std::size_t capacity() const noexcept { return bytes_.capacity(); }

  // Appends; the caller reserves enough capacity first when the buffer must not move (a move
  // would leave the old allocation unwiped, so growth wipes it before releasing it).
  void append(std::string_view text);
  // Zeros over the whole capacity, then empty (the allocation is kept).
  void wipe() noexcept;

 private:
  std::vector<std::uint8_t> bytes_;
};

inline constexpr std::size_t kWorkspaceKeySize = 32;

// The 32-byte workspace key with its version (never 0), held only in memory. Move-only; the
// bytes are wiped when the holder is done and when moved from.
class WorkspaceKey {
 public:
  WorkspaceKey(std::span<const std::uint8_t, kWorkspaceKeySize> bytes,
               std::uint32_t version) noexcept;
  WorkspaceKey(const WorkspaceKey&) = delete;
  WorkspaceKey& operator=(const WorkspaceKey&) = delete;
  WorkspaceKey(WorkspaceKey&& other) noexcept;
  WorkspaceKey& operator=(WorkspaceKey&& other) noexcept;
  ~WorkspaceKey();

  std::span<const std::uint8_t, kWorkspaceKeySize> bytes() const noexcept { return bytes_; }
  std::uint32_t version() const noexcept { return version_; }

 private:
  std::array<std::uint8_t, kWorkspaceKeySize> bytes_{};
  std::uint32_t version_ = 0;
};

inline constexpr std::string_view kEnvelopeAlgorithm = "AES-256-GCM";
// The highest envelope schema version this client reads (announced on every pull).
inline constexpr std::uint32_t kMaxEnvelopeSchemaVersion = 3;

struct EncryptedEnvelope {
  std::uint32_t schema_version = 0;
  std::string algorithm;
  std::uint32_t key_version = 0;
  std::string nonce;       // Base64 of the 12 nonce bytes
  std::string aad_hash;    // sha256 hex of the associated data
  std::string ciphertext;  // Base64 of the ciphertext followed by the tag
  friend bool operator==(const EncryptedEnvelope&, const EncryptedEnvelope&) = default;
};

// The envelope with the digest of its raw ciphertext (tag included, not of the Base64 text).
struct EncryptedObject {
  EncryptedEnvelope envelope;
  std::string ciphertext_hash;
  friend bool operator==(const EncryptedObject&, const EncryptedObject&) = default;
};

// The sealed record: `payload` stays a generic value until kind and version are known.
struct InboundPlaintext {
  std::uint32_t schema_version = 0;
  std::string kind;
  core::JsonValue payload;
};

// The associated data of an envelope, compact, in its fixed member order. Only a failing
// writer fails (Protocol).
SyncResult<SecretBytes> envelope_aad_json(std::string_view user_id, std::string_view workspace_id,
                                          std::string_view object_id, std::uint32_t key_version,
                                          std::uint32_t schema_version);

inline constexpr std::size_t kObjectNonceSize = core::kAes256GcmNonceSize;
using ObjectNonce = std::array<std::uint8_t, kObjectNonceSize>;

// The first 12 bytes of keyed BLAKE3 over the label "kez-orbel-sync-object-nonce-v1\0", the
// context (the associated data when sealing), one zero byte and SHA-256 of the plaintext. The
// intermediate digest, the hash output and the hasher are wiped before returning.
ObjectNonce derive_object_nonce(std::span<const std::uint8_t, kWorkspaceKeySize> key,
                                std::span<const std::uint8_t> context,
                                std::span<const std::uint8_t> plaintext);

// The envelope's Base64 members read strictly: 1 to 25,165,824 characters of the standard
// alphabet with canonical padding, exactly the text that encoding the bytes again gives.
// Anything else is Protocol. The caller checks the decoded length.
SyncResult<std::vector<std::uint8_t>> decode_sync_base64(std::string_view text);

// AES-256-GCM under one key. The key copy is wiped on release, and every operation's expanded
// key schedule is wiped by the crypto wrappers before they return. Move-only.
class Aes256GcmCipher {
 public:
  Aes256GcmCipher(Aes256GcmCipher&&) noexcept = default;
  Aes256GcmCipher& operator=(Aes256GcmCipher&&) noexcept = default;
  Aes256GcmCipher(const Aes256GcmCipher&) = delete;
  Aes256GcmCipher& operator=(const Aes256GcmCipher&) = delete;
  ~Aes256GcmCipher() = default;

  // Ciphertext followed by the 16-byte tag.
  std::expected<std::vector<std::uint8_t>, core::CryptoError> seal(
      std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
      std::span<const std::uint8_t> plaintext) const;
  // The plaintext, only when the tag verifies.
  std::expected<SecretBytes, core::CryptoError> open(std::span<const std::uint8_t> nonce,
                                                     std::span<const std::uint8_t> aad,
                                                     std::span<const std::uint8_t> sealed) const;

 private:
  friend std::expected<Aes256GcmCipher, core::CryptoError> aes256_gcm_from_key(
      std::span<const std::uint8_t> key);
  Aes256GcmCipher() = default;
  SecretBytes key_;
};

// Refuses a key of any length but 32 (InvalidKeyLength); opening maps that to Decryption,
// sealing to Encryption.
std::expected<Aes256GcmCipher, core::CryptoError> aes256_gcm_from_key(
    std::span<const std::uint8_t> key);

// The compact plaintext {"schemaVersion":N,"kind":..,"payload":<payload_json>}, in a buffer of
// at least 128 bytes reserved up front. `payload_json` must be one compact JSON value.
SecretBytes write_inbound_plaintext(std::uint32_t schema_version, std::string_view kind,
                                    std::string_view payload_json);

// Reads decrypted bytes as an InboundPlaintext: one JSON value with only JSON whitespace around
// it, at most 127 levels deep, all three members required and no other or repeated member at
// the top (the array [schemaVersion, kind, payload] reads the same). Inside the payload a
// repeated member keeps its last value. Any failure is Protocol.
SyncResult<InboundPlaintext> read_inbound_plaintext(std::string_view text);

// Seals `plaintext` for one object: the associated data of (user, workspace, object, the key's
// version, schema version), the derived nonce, AES-256-GCM, the Base64 members and the two
// digests. The associated data is wiped before returning. A cipher failure is Encryption, a
// writer failure Protocol.
SyncResult<EncryptedObject> seal_envelope(const WorkspaceKey& key, std::string_view user_id,
                                          std::string_view workspace_id, std::string_view object_id,
                                          std::uint32_t schema_version,
                                          std::span<const std::uint8_t> plaintext);

// Reads an envelope from the whole of `text` by its strict rules (six members, none other,
// none twice, or the array of six); for tests and tools.
core::JsonResult<EncryptedEnvelope> read_encrypted_envelope_json(std::string_view text);
std::string write_encrypted_envelope_json(const EncryptedEnvelope& envelope);

}  // namespace orbel::desktop::workspace_sync

namespace orbel::core {
ORBEL_DECLARE_JSON_CODEC(desktop::workspace_sync::EncryptedEnvelope)
}  // namespace orbel::core
