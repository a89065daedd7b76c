// The envelope's wire form, its associated data and nonce, the strict Base64 reading and the
// cipher wrapper.

#include "workspace_sync/envelope.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "orbel/core/base/try.hpp"
#include "orbel/core/crypto/base64.hpp"
#include "orbel/core/json/json_record.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::core {

namespace {

using desktop::workspace_sync::EncryptedEnvelope;
using desktop::workspace_sync::InboundPlaintext;

// The quoted names are the wire format: renaming one makes existing envelopes unreadable, since a
// missing or unknown field is refused. The static is built on first call, which C++ makes
// thread-safe.
const JsonRecord<EncryptedEnvelope>& encrypted_envelope_record() {
  using namespace json;
  static const JsonRecord<EncryptedEnvelope> record{
      "EncryptedEnvelope",
      deny_unknown_fields,
      required("schemaVersion", &EncryptedEnvelope::schema_version),
      required("algorithm", &EncryptedEnvelope::algorithm),
      required("keyVersion", &EncryptedEnvelope::key_version),
      required("nonce", &EncryptedEnvelope::nonce),
      required("aadHash", &EncryptedEnvelope::aad_hash),
      required("ciphertext", &EncryptedEnvelope::ciphertext)};
  return record;
}

// Used for reading only. write_inbound_plaintext spells the same three names by hand, so both
// places must change together.
const JsonRecord<InboundPlaintext>& inbound_plaintext_record() {
  using namespace json;
  static const JsonRecord<InboundPlaintext> record{
      "InboundPlaintext", deny_unknown_fields,
      required("schemaVersion", &InboundPlaintext::schema_version),
      required("kind", &InboundPlaintext::kind), required("payload", &InboundPlaintext::payload)};
  return record;
}

}  // namespace

ORBEL_DEFINE_JSON_CODEC(EncryptedEnvelope, encrypted_envelope_record)

}  // namespace orbel::core

namespace orbel::desktop::workspace_sync {

namespace {

// The length 31 is 30 visible characters plus the trailing zero byte, which separates the label
// from the context hashed after it. Without the explicit length the view would stop before that
// byte and every derived nonce would differ.
constexpr std::string_view kNonceLabel{"kez-orbel-sync-object-nonce-v1\0", 31};
// Counts Base64 characters, not decoded bytes: at four characters for three bytes it admits at
// most 18,874,368 bytes.
constexpr std::size_t kMaxBase64Text = 25'165'824;
// A floor for first reservations, not a limit; longer texts reserve more.
constexpr std::size_t kMinimumBuffer = 128;

}  // namespace

// ---- SecretBytes ----

SecretBytes SecretBytes::with_capacity(std::size_t capacity) {
  SecretBytes out;
  out.bytes_.reserve(capacity);
  return out;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
  other.bytes_.clear();
}

// The old content is wiped before the vector assignment, which would otherwise release that memory
// with its bytes intact. Without the self check, a self-move would wipe the very content it should
// keep.
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

void SecretBytes::append(std::string_view text) {
  if (bytes_.size() + text.size() > bytes_.capacity()) {
    // Grow by hand so that the old allocation is wiped, not just released.
    std::vector<std::uint8_t> grown;
    // Doubling keeps repeated appends cheap, and the exact sum covers a large text. With capacity
    // 128 and size 120, adding 20 bytes reserves 256 (140 would do), while adding 200 reserves
    // 320.
    grown.reserve(std::max(bytes_.capacity() * 2, bytes_.size() + text.size()));
    grown.assign(bytes_.begin(), bytes_.end());
    // Only after the copy above and before the move below: earlier loses the content, later would
    // wipe the new buffer.
    wipe();
    bytes_ = std::move(grown);
  }
  bytes_.insert(bytes_.end(), text.begin(), text.end());
}

// Covers the whole allocation, not just the current content: 20 bytes in a buffer of 128 cause 128
// bytes to be overwritten. The allocation itself is kept, now with size zero.
void SecretBytes::wipe() noexcept {
  if (bytes_.capacity() == 0) return;
  // Only elements up to size() may be written: extend over the whole capacity first (no
  // reallocation happens within it).
  bytes_.resize(bytes_.capacity());
  core::secure_wipe(std::span<std::uint8_t>(bytes_));
  bytes_.clear();
}

// ---- WorkspaceKey ----

WorkspaceKey::WorkspaceKey(std::span<const std::uint8_t, kWorkspaceKeySize> bytes,
                           std::uint32_t version) noexcept
    : version_(version) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

// The key sits in an array inside the object, so a move has to copy it; the wipe keeps the source
// from retaining a second copy. The source's version number is left as it was.
WorkspaceKey::WorkspaceKey(WorkspaceKey&& other) noexcept
    : bytes_(other.bytes_), version_(other.version_) {
  core::secure_wipe(std::span<std::uint8_t>(other.bytes_));
}

// The previous key is overwritten in place and needs no wipe of its own. The self check keeps a
// self-move from erasing the key.
WorkspaceKey& WorkspaceKey::operator=(WorkspaceKey&& other) noexcept {
  if (this != &other) {
    bytes_ = other.bytes_;
    version_ = other.version_;
    core::secure_wipe(std::span<std::uint8_t>(other.bytes_));
  }
  return *this;
}

WorkspaceKey::~WorkspaceKey() { core::secure_wipe(std::span<std::uint8_t>(bytes_)); }

// ---- Associated data and nonce ----

SyncResult<SecretBytes> envelope_aad_json(std::string_view user_id, std::string_view workspace_id,
                                          std::string_view object_id, std::uint32_t key_version,
                                          std::uint32_t schema_version) {
  // The JSON writer appends to a std::string; written in a scratch whose capacity is reserved
  // for the whole text, then moved byte for byte into the wiped buffer, and wiped itself.
  std::string scratch;
  scratch.reserve(kMinimumBuffer + 2 * (user_id.size() + workspace_id.size() + object_id.size()));
  // Field order and the absence of spaces are part of the format, because AES-GCM authenticates
  // these exact bytes and an opener must rebuild them identically. Example:
  // {"schemaVersion":1,"userId":"u","workspaceId":"w","objectId":"o","keyVersion":2}.
  scratch.append("{\"schemaVersion\":");
  core::write_json_u64(scratch, schema_version);
  scratch.append(",\"userId\":");
  core::write_json_string(scratch, user_id);
  scratch.append(",\"workspaceId\":");
  core::write_json_string(scratch, workspace_id);
  scratch.append(",\"objectId\":");
  core::write_json_string(scratch, object_id);
  scratch.append(",\"keyVersion\":");
  core::write_json_u64(scratch, key_version);
  scratch.push_back('}');
  SecretBytes out = SecretBytes::with_capacity(std::max(kMinimumBuffer, scratch.size()));
  out.append(scratch);
  // Extended to the full capacity so that the wipe also reaches bytes beyond the text's end.
  scratch.resize(scratch.capacity());
  core::secure_wipe(std::span<char>(scratch.data(), scratch.size()));
  return out;
}

// The nonce is derived, not random: the same key, context and plaintext give the same nonce, so
// sealing an unchanged object again repeats the same result. A changed plaintext changes the hash
// input, which matters because AES-GCM must not use one nonce for two different messages under the
// same key.
ObjectNonce derive_object_nonce(std::span<const std::uint8_t, kWorkspaceKeySize> key,
                                std::span<const std::uint8_t> context,
                                std::span<const std::uint8_t> plaintext) {
  // The plaintext enters as a digest of fixed 32 bytes, so the end of the variable-length context
  // is unambiguous.
  core::Sha256Digest digest = core::sha256(plaintext);
  core::Blake3Digest output{};
  {
    core::Blake3 hasher(key);  // wipes its key and state when destroyed
    hasher.update(core::byte_span(kNonceLabel));
    hasher.update(context);
    const std::uint8_t zero = 0;
    hasher.update(std::span<const std::uint8_t>(&zero, 1));
    hasher.update(digest);
    output = hasher.finish();
  }
  ObjectNonce nonce{};
  // Takes the leading bytes of the longer hash output.
  std::copy_n(output.begin(), nonce.size(), nonce.begin());
  // The digest could confirm a guess at the plaintext, so it is wiped along with the unused hash
  // bytes. The nonce is not secret and travels in the envelope.
  core::secure_wipe(std::span<std::uint8_t>(digest));
  core::secure_wipe(std::span<std::uint8_t>(output));
  return nonce;
}

// ---- Base64 ----

SyncResult<std::vector<std::uint8_t>> decode_sync_base64(std::string_view text) {
  // The size check runs before decoding, so an oversized text costs no allocation. Empty, too long
  // and malformed texts give the same protocol error.
  if (text.empty() || text.size() > kMaxBase64Text) return std::unexpected(SyncError::protocol());
  // The decoder takes exactly the texts the encoder writes (padding required, no whitespace,
  // zero trailing bits), so encoding the bytes again would give `text` back: no second pass.
  auto decoded = core::base64_decode(text);
  if (!decoded) return std::unexpected(SyncError::protocol());
  return std::move(*decoded);
}

// ---- Cipher ----

std::expected<Aes256GcmCipher, core::CryptoError> aes256_gcm_from_key(
    std::span<const std::uint8_t> key) {
  // The span has no fixed length here, so the size is checked at run time.
  if (key.size() != core::kAes256GcmKeySize) {
    return std::unexpected(core::CryptoError{core::CryptoError::Kind::InvalidKeyLength,
                                             "AES-256-GCM needs a 32-byte key"});
  }
  Aes256GcmCipher cipher;
  // The cipher keeps its own copy of the key and does not depend on how long the caller's span
  // lives.
  cipher.key_ = SecretBytes(std::vector<std::uint8_t>(key.begin(), key.end()));
  return cipher;
}

std::expected<std::vector<std::uint8_t>, core::CryptoError> Aes256GcmCipher::seal(
    std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
    std::span<const std::uint8_t> plaintext) const {
  return core::aes256_gcm_seal(key_.bytes(), nonce, aad, plaintext);
}

std::expected<SecretBytes, core::CryptoError> Aes256GcmCipher::open(
    std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
    std::span<const std::uint8_t> sealed) const {
  // A failed authentication returns here, so no plaintext reaches the caller. `aad` and `nonce`
  // must equal those used for sealing.
  auto plaintext = ORBEL_TRY(core::aes256_gcm_open(key_.bytes(), nonce, aad, sealed));
  return SecretBytes(std::move(plaintext));
}

// ---- Plaintext ----

SecretBytes write_inbound_plaintext(std::uint32_t schema_version, std::string_view kind,
                                    std::string_view payload_json) {
  // `payload_json` is inserted verbatim and must already be one JSON value; nothing here checks
  // it. Version 1, kind "note" and payload {"a":1} give
  // {"schemaVersion":1,"kind":"note","payload":{"a":1}}. The plain string `head` holds just the
  // version and kind, never the payload.
  std::string head = "{\"schemaVersion\":";
  core::write_json_u64(head, schema_version);
  head.append(",\"kind\":");
  core::write_json_string(head, kind);
  head.append(",\"payload\":");
  // The extra 1 is the closing brace, so the three appends fit the first allocation and the
  // payload is not copied again by growth.
  SecretBytes out =
      SecretBytes::with_capacity(std::max(kMinimumBuffer, head.size() + payload_json.size() + 1));
  out.append(head);
  out.append(payload_json);
  out.append("}");
  return out;
}

SyncResult<InboundPlaintext> read_inbound_plaintext(std::string_view text) {
  core::JsonReadOptions options;
  // Bounds the nesting accepted from the text; deeper input is refused like other malformed JSON.
  options.max_depth = 127;
  InboundPlaintext out;
  auto status = core::read_json_text(
      text, options,
      [](core::JsonIn& in, void* target) {
        return core::inbound_plaintext_record().read(in, *static_cast<InboundPlaintext*>(target));
      },
      &out);
  // The reader's details are dropped, so callers cannot tell a syntax error from a missing field.
  if (!status) return std::unexpected(SyncError::protocol());
  return out;
}

// ---- Sealing ----

SyncResult<EncryptedObject> seal_envelope(const WorkspaceKey& key, std::string_view user_id,
                                          std::string_view workspace_id, std::string_view object_id,
                                          std::uint32_t schema_version,
                                          std::span<const std::uint8_t> plaintext) {
  // The key version comes from the key itself, both here and in the envelope, so the two cannot
  // disagree.
  SecretBytes aad =
      ORBEL_TRY(envelope_aad_json(user_id, workspace_id, object_id, key.version(), schema_version));
  // The same associated data feeds the nonce and the cipher. Since it names the object, equal
  // plaintexts in two objects get different nonce inputs, and a ciphertext moved to another object
  // fails to open.
  ObjectNonce nonce = derive_object_nonce(key.bytes(), aad.bytes(), plaintext);
  auto cipher = aes256_gcm_from_key(key.bytes());
  if (!cipher) return std::unexpected(SyncError::encryption());
  auto sealed = cipher->seal(nonce, aad.bytes(), plaintext);
  if (!sealed) return std::unexpected(SyncError::encryption());
  EncryptedObject out;
  out.envelope.schema_version = schema_version;
  out.envelope.algorithm = std::string(kEnvelopeAlgorithm);
  out.envelope.key_version = key.version();
  out.envelope.nonce = core::base64_encode(nonce);
  // The envelope carries only a hash of the associated data, so an opener must rebuild the data
  // from the ids and versions.
  out.envelope.aad_hash = core::sha256_hex(aad.bytes());
  out.envelope.ciphertext = core::base64_encode(*sealed);
  // Taken over the raw sealed bytes, not their Base64 text.
  out.ciphertext_hash = core::sha256_hex(*sealed);
  return out;
}

core::JsonResult<EncryptedEnvelope> read_encrypted_envelope_json(std::string_view text) {
  // Keeps the JSON reader's own error, unlike read_inbound_plaintext, which folds it into a
  // protocol error.
  return core::read_json<EncryptedEnvelope>(text);
}

std::string write_encrypted_envelope_json(const EncryptedEnvelope& envelope) {
  return core::to_json_string(envelope);
}

}  // namespace orbel::desktop::workspace_sync
