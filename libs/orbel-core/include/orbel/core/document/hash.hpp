#pragma once
// Content hashes.
//
// The block content hash (`structured_block_hash`): SHA-256 over the compact JSON text
//   {"kind":"paragraph","content":"Hi","properties":{},"body":{...}}
// with members in exactly that order ("body" only when the block has one), `content` with its
// line endings normalised (CR LF and lone CR become LF; nothing else is normalised),
// `properties` in key order and the body in its written form; 64 lowercase hexadecimal digits,
// no prefix. It is not canonical JSON. It covers neither id, version, originalMarkdown nor
// markdownSource.
//
// The domain-separated hash (`domain_separated_hash`): SHA-256 over the canonical JSON of the
// envelope {"domain":<domain>,"payload":<payload>}, written "sha256:" and 64 lowercase
// hexadecimal digits (71 bytes).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orbel/core/document/block_body.hpp"
#include "orbel/core/json/canonical_json.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/core/document/model.hpp"

namespace orbel::core {

// The 32-byte SHA-256 digest (FIPS 180-4).
Sha256Digest sha256_digest(std::span<const std::uint8_t> bytes);
Sha256Digest sha256_digest(std::string_view bytes);

// `text` with every CR LF pair (scanned left to right, without overlap) and then every
// remaining CR replaced by LF: CR CR LF and LF CR both become two LFs.
std::string normalize_line_endings(std::string_view text);

// The block content hash; `body` null for a block without one, which gives the same as
// `legacy_block_payload_hash`. Cannot fail.
std::string structured_block_hash(BlockKind kind, std::string_view content,
                                  const JsonObject& properties, const BlockBody* body);
std::string structured_block_hash(BlockKind kind, std::string_view content,
                                  const JsonObject& properties,
                                  const std::optional<BlockBody>& body);

// The block content hash of a block without body: over {"kind":..,"content":..,"properties":..}.
std::string legacy_block_payload_hash(BlockKind kind, std::string_view content,
                                      const JsonObject& properties);

// The domain-separated hash of a payload already converted to a value tree.
std::expected<std::string, CanonicalJsonError> domain_separated_hash_of_value(
    std::string_view domain, const JsonValue& payload);

// The domain-separated hash of a record, through its ordinary JSON value form
// (`JsonCodec<T>::to_value`). Fails with NulInString or UnsupportedNumber when the envelope has
// no canonical form (a U+0000 in a text, a float, an integer above 2^63 - 1); nothing is hashed
// then. Callers replace the error with one of their own.
template <class T>
std::expected<std::string, CanonicalJsonError> domain_separated_hash(std::string_view domain,
                                                                     const T& payload) {
  return domain_separated_hash_of_value(domain, JsonCodec<T>::to_value(payload));
}

// A document-QA digest id: `prefix` ("fd_" or "ud_") followed by the 64 digits of a prefixed
// content hash with "sha256:" removed. `prefixed_hash` must be such a hash (`is_content_hash`);
// anything else is a bug and panics.
std::string document_qa_digest_id(std::string_view prefix, std::string_view prefixed_hash);

}  // namespace orbel::core
