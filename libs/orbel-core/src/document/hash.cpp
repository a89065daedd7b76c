// Content hashes: the block content hash and the domain-separated hash.

#include "orbel/core/document/hash.hpp"

#include "orbel/core/json/json_writer.hpp"
#include "orbel/core/base/panic.hpp"

namespace orbel::core {

namespace {

// {"kind":..,"content":..,"properties":.. without the closing brace.
void write_block_payload_head(std::string& out, BlockKind kind, std::string_view content,
                              const JsonObject& properties) {
  // The hash covers these exact bytes, so key order, spacing and key names are fixed: a change to
  // any of them changes the hash of every block.
  out.append("{\"kind\":");
  write_json_string(out, block_kind_name(kind));
  out.append(",\"content\":");
  // Makes a text with CRLF hash like the same text with LF. Only content is treated so; properties
  // are written as they are.
  write_json_string(out, normalize_line_endings(content));
  out.append(",\"properties\":");
  JsonCodec<JsonObject>::write(out, properties);
}

}  // namespace

Sha256Digest sha256_digest(std::span<const std::uint8_t> bytes) { return sha256(bytes); }
Sha256Digest sha256_digest(std::string_view bytes) { return sha256(bytes); }

std::string normalize_line_endings(std::string_view text) {
  std::string out;
  // The result is never longer than the input, so one allocation is enough.
  out.reserve(text.size());
  // From one CR to the next in whole runs: a chunk of megabytes is copied, not pushed bytewise.
  std::size_t start = 0;
  for (std::size_t cr = text.find('\r'); cr != std::string_view::npos;
       cr = text.find('\r', start)) {
    out.append(text.substr(start, cr - start));
    out.push_back('\n');
    start = cr + 1;
    // Takes CRLF as one line end, while a lone CR also becomes LF: "a\r\nb\rc" gives "a\nb\nc".
    if (start < text.size() && text[start] == '\n') ++start;
  }
  out.append(text.substr(start));
  return out;
}

std::string legacy_block_payload_hash(BlockKind kind, std::string_view content,
                                      const JsonObject& properties) {
  std::string payload;
  payload.reserve(128);
  write_block_payload_head(payload, kind, content, properties);
  payload.push_back('}');
  return sha256_hex(payload);
}

std::string structured_block_hash(BlockKind kind, std::string_view content,
                                  const JsonObject& properties, const BlockBody* body) {
  // A block without a body hashes as if bodies did not exist, with no "body" key at all, not even
  // a null one.
  if (body == nullptr) return legacy_block_payload_hash(kind, content, properties);
  std::string payload;
  payload.reserve(128);
  write_block_payload_head(payload, kind, content, properties);
  payload.append(",\"body\":");
  serialize_block_body(payload, *body);
  payload.push_back('}');
  return sha256_hex(payload);
}

std::string structured_block_hash(BlockKind kind, std::string_view content,
                                  const JsonObject& properties,
                                  const std::optional<BlockBody>& body) {
  return structured_block_hash(kind, content, properties, body ? &*body : nullptr);
}

std::expected<std::string, CanonicalJsonError> domain_separated_hash_of_value(
    std::string_view domain, const JsonValue& payload) {
  // The envelope's two keys are already in byte order, so it is written here directly rather
  // than copied into a value tree first.
  std::string bytes = "{\"domain\":";
  // A failure in either canonical write ends the function with that error, so a partly built
  // envelope is never hashed.
  ORBEL_TRY(write_canonical_json_string(domain, bytes));
  bytes.append(",\"payload\":");
  ORBEL_TRY(write_canonical_json(payload, bytes));
  bytes.push_back('}');
  // Unlike the block hashes above, which are bare hex, this one carries the algorithm prefix.
  return "sha256:" + sha256_hex(bytes);
}

std::string document_qa_digest_id(std::string_view prefix, std::string_view prefixed_hash) {
  // The check has to come before the cut below, which drops the seven characters of "sha256:"
  // without looking at them.
  if (!is_content_hash(prefixed_hash))
    panic("a document-QA digest id needs a prefixed content hash");
  std::string id(prefix);
  id.append(prefixed_hash.substr(7));
  return id;
}

}  // namespace orbel::core
