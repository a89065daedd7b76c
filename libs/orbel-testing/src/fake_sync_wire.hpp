#pragma once
// The fake sync service's side of the wire: its error answers, the strict reading of request
// bodies and queries, and its reply records.
//
// Request bodies are read member by member with the JSON tokenizer rather than through record
// declarations: a service takes only the object form (the record toolkit also takes the
// positional array form) and must keep the JSON text of each envelope exactly as it came.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_value.hpp"

namespace orbel::testing::sync_fake {

// An answer other than success.
struct ServiceError {
  int status = 400;
  std::string code = "INVALID_REQUEST";
};

inline ServiceError invalid_request() { return {400, "INVALID_REQUEST"}; }

// {"error":{"code":"<code>"}}
std::string error_body(std::string_view code);

// Ids of the protocol: 1 to 160 bytes of ASCII letters, digits, '-', '.', ':' and '_'.
bool is_protocol_id(std::string_view text);
// 64 lower-case hexadecimal digits.
bool is_lower_hex_digest(std::string_view text);

// One JSON object's members, each to be taken once by its reader; `finish` refuses what no
// reader took. Views point into the text given to `parse`, which must outlive the object.
class StrictObject {
 public:
  // A JSON object (no other value), no key twice at its top level, only whitespace around it.
  static std::expected<StrictObject, ServiceError> parse(std::string_view text);

  std::expected<std::string, ServiceError> string(std::string_view key);
  std::expected<std::int64_t, ServiceError> i64(std::string_view key);
  std::expected<std::uint32_t, ServiceError> u32(std::string_view key);
  std::expected<bool, ServiceError> boolean(std::string_view key);
  // The member's JSON text as sent.
  std::expected<std::string_view, ServiceError> raw(std::string_view key);
  // Absent is none; a null is refused, as clients leave absent members out.
  std::expected<std::optional<std::string>, ServiceError> optional_string(std::string_view key);
  std::expected<std::optional<std::int64_t>, ServiceError> optional_i64(std::string_view key);
  // Refuses members that no reader took.
  std::expected<void, ServiceError> finish() const;

 private:
  struct Member {
    std::string key;
    std::string_view text;
    core::JsonValue value;
    bool taken = false;
  };
  Member* take(std::string_view key);
  std::vector<Member> members_;
};

// The JSON texts of the elements of the array `text`.
std::expected<std::vector<std::string_view>, ServiceError> array_elements(std::string_view text);

// `text` (a JSON object) written again with member `key` set to `value_text`, the others kept
// in order with their texts.
std::string replace_member(std::string_view text, std::string_view key,
                           std::string_view value_text);

// The pairs of an application/x-www-form-urlencoded query, decoded; a malformed escape
// refuses the query.
std::expected<std::vector<std::pair<std::string, std::string>>, ServiceError> parse_query(
    std::string_view query);

// A JSON text held as it is: written unchanged, never read (a value read back through the tree
// would lose its member order).
struct RawJsonText {
  std::string text;
};

// Reply records, written through their declarations.
struct ClaimReply {
  std::string workspace_id;
  bool claimed = false;
};
struct RegisterReply {
  std::string id;
};
struct RecoveryKeyReply {
  std::string algorithm;
  std::uint32_t key_version = 0;
  std::string recovery_key;
};
struct PushReceiptReply {
  std::string change_id;
  std::int64_t server_seq = 0;
  bool duplicate = false;
};
struct PushReply {
  std::vector<PushReceiptReply> receipts;
  std::int64_t latest_server_seq = 0;
};
struct PulledChangeReply {
  std::int64_t server_seq = 0;
  std::string change_id;
  std::string device_id;
  std::int64_t device_sequence = 0;
  std::string document_id;
  std::int64_t base_revision = 0;
  bool is_tombstone = false;
  bool is_purge = false;
  RawJsonText envelope;
  std::string ciphertext_hash;
};
struct PullReply {
  std::vector<PulledChangeReply> changes;
  std::int64_t latest_server_seq = 0;
  bool has_more = false;
};
struct AckReply {
  std::int64_t server_seq = 0;
};
struct ShareMetadataReply {
  std::string share_id;
  std::string document_id;
  std::string operation_id;
  std::string status;
  std::int64_t generation = 0;
  std::int64_t published_revision = 0;
  std::string published_at;
  std::string updated_at;
};
struct ShareGetReply {
  std::optional<ShareMetadataReply> share;
};
struct SharePublishReply {
  ShareMetadataReply share;
  std::string url;
};
struct ShareRevokeReply {
  bool revoked = false;
};

}  // namespace orbel::testing::sync_fake

namespace orbel::core {

#define ORBEL_FAKE_SYNC_CODEC(Type) ORBEL_DECLARE_JSON_CODEC(::orbel::testing::sync_fake::Type)
ORBEL_FAKE_SYNC_CODEC(RawJsonText)
ORBEL_FAKE_SYNC_CODEC(ClaimReply)
ORBEL_FAKE_SYNC_CODEC(RegisterReply)
ORBEL_FAKE_SYNC_CODEC(RecoveryKeyReply)
ORBEL_FAKE_SYNC_CODEC(PushReceiptReply)
ORBEL_FAKE_SYNC_CODEC(PushReply)
ORBEL_FAKE_SYNC_CODEC(PulledChangeReply)
ORBEL_FAKE_SYNC_CODEC(PullReply)
ORBEL_FAKE_SYNC_CODEC(AckReply)
ORBEL_FAKE_SYNC_CODEC(ShareMetadataReply)
ORBEL_FAKE_SYNC_CODEC(ShareGetReply)
ORBEL_FAKE_SYNC_CODEC(SharePublishReply)
ORBEL_FAKE_SYNC_CODEC(ShareRevokeReply)
#undef ORBEL_FAKE_SYNC_CODEC

}  // namespace orbel::core
