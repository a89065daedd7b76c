// Opening one pulled change: format checks, then digests, then decryption, then the plaintext.

#include "workspace_sync/inbound_change.hpp"

#include <utility>

#include "orbel/core/base/try.hpp"
#include "orbel/core/crypto/crypto.hpp"

namespace orbel::desktop::workspace_sync {

namespace {

constexpr std::size_t kMaxIdentifier = 160;
// A SHA-256 digest has 32 bytes and each is written as two hex digits, which gives 64.
constexpr std::size_t kHexDigestSize = 64;

// Uppercase digits are refused because the digests that pass here are later compared as plain
// strings with the result of sha256_hex, with no case folding.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != kHexDigestSize) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

SyncError protocol() { return SyncError::protocol(); }

}  // namespace

bool is_sync_identifier(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxIdentifier) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The change is taken by value: the checks read it in place, and on success it is moved whole into
// the result. On a failure it is dropped with the call.
SyncResult<DecryptedPulledChange> decrypt_inbound_change(std::string_view user_id,
                                                         std::string_view workspace_id,
                                                         const WorkspaceKey& key,
                                                         PulledChange change) {
  // Metadata.
  if (change.server_seq < 1 || change.device_sequence < 1 || change.base_revision < 0) {
    return std::unexpected(protocol());
  }
  if (!is_sync_identifier(change.change_id) || !is_sync_identifier(change.device_id) ||
      !is_sync_identifier(change.document_id)) {
    return std::unexpected(protocol());
  }

  // Envelope header; the version first, so a newer envelope reads as an upgrade.
  const EncryptedEnvelope& envelope = change.encrypted.envelope;
  if (envelope.schema_version > kMaxEnvelopeSchemaVersion) {
    return std::unexpected(SyncError::upgrade_required(envelope.schema_version));
  }
  if (envelope.schema_version == 0) return std::unexpected(protocol());
  if (envelope.algorithm != kEnvelopeAlgorithm) return std::unexpected(protocol());
  // A change sealed under another key version ends here as Protocol instead of reaching the cipher
  // and coming back as a Decryption error.
  if (envelope.key_version != key.version()) return std::unexpected(protocol());
  if (!is_lower_hex_digest(envelope.aad_hash)) return std::unexpected(protocol());
  if (!is_lower_hex_digest(change.encrypted.ciphertext_hash)) return std::unexpected(protocol());
  const std::vector<std::uint8_t> nonce = ORBEL_TRY(decode_sync_base64(envelope.nonce));
  if (nonce.size() != kObjectNonceSize) return std::unexpected(protocol());
  const std::vector<std::uint8_t> sealed = ORBEL_TRY(decode_sync_base64(envelope.ciphertext));
  // Exactly 16 bytes pass, which is a tag with an empty plaintext behind it.
  if (sealed.size() < core::kAes256GcmTagSize) return std::unexpected(SyncError::integrity());

  // Digests, before the key is used.
  if (core::sha256_hex(sealed) != change.encrypted.ciphertext_hash) {
    return std::unexpected(SyncError::integrity());
  }
  // The associated data is rebuilt from the caller's user and workspace. The same bytes are hashed
  // here and handed to open() below, so both checks bind the change to one context.
  const SecretBytes aad = ORBEL_TRY(envelope_aad_json(
      user_id, workspace_id, change.change_id, envelope.key_version, envelope.schema_version));
  if (core::sha256_hex(aad.bytes()) != envelope.aad_hash) {
    return std::unexpected(SyncError::integrity());
  }

  // Decryption.
  auto cipher = aes256_gcm_from_key(key.bytes());
  if (!cipher) return std::unexpected(SyncError::decryption());
  auto plaintext = cipher->open(nonce, aad.bytes(), sealed);
  if (!plaintext) return std::unexpected(SyncError::decryption());

  // The plaintext and its record.
  InboundPlaintext inbound = ORBEL_TRY(read_inbound_plaintext(plaintext->text()));
  // The wipe has to follow the read, which still needs the text; nothing below touches the
  // decrypted buffer again.
  plaintext->wipe();
  // The version stands both outside and inside the sealed text, and the two must agree before it
  // decides which kinds are allowed.
  if (inbound.schema_version != envelope.schema_version) return std::unexpected(protocol());
  const std::optional<PayloadKind> kind = payload_kind_from_word(inbound.kind);
  if (!kind || !payload_kind_accepts(*kind, envelope.schema_version)) {
    return std::unexpected(protocol());
  }
  PulledPayload payload = ORBEL_TRY(read_pulled_payload(*kind, inbound.payload));
  // The envelope reference points into the change, so it must not be used once this move has
  // happened.
  return DecryptedPulledChange{std::move(change), std::move(payload)};
}

}  // namespace orbel::desktop::workspace_sync
