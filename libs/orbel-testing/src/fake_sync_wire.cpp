/*
 * Turns untrusted request text into checked values and reply structs into JSON. A body goes
 * through `StrictObject::parse`, its members are taken one at a time by the typed readers, and
 * `finish` then refuses leftovers, so it has to come after the last reader. `array_elements` and
 * `raw` hand out views into the caller's text instead of copies, which keeps the exact bytes of
 * nested JSON. Malformed bodies, arrays and queries all end in the same 400 answer. Replies take
 * the opposite path: a record declares the member names, and a codec in `orbel::core` binds that
 * record to its struct.
 */
#include "fake_sync_wire.hpp"

#include <limits>

#include "orbel/core/base/try.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_record.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::testing::sync_fake {

namespace {

using core::JsonReader;
using core::JsonValue;

// The reader's own refusal, as the service answers it.
template <class T>
std::expected<T, ServiceError> or_invalid(core::JsonResult<T> result) {
  // The reader's own error detail is dropped here, so a caller sees one 400 code whatever the
  // syntax error was.
  if (!result) return std::unexpected(invalid_request());
  // A `JsonResult<void>` holds no value to move out, so success needs its own branch.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace

// The inner object of an error answer. It and `ErrorBody` are used only in this file, so the
// header does not declare their codecs.
struct RemoteError {
  std::string code;
};
struct ErrorBody {
  RemoteError error;
};

// Declared ahead of their definitions further down, where the other records are built.
const core::JsonRecord<RemoteError>& remote_error_record();
const core::JsonRecord<ErrorBody>& error_body_record();

}  // namespace orbel::testing::sync_fake

namespace orbel::core {
// The codecs are declared in `orbel::core`, so the fake's namespace closes and reopens around
// them. They come before `error_body`, whose `to_json_string` call needs them.
ORBEL_DECLARE_JSON_CODEC(::orbel::testing::sync_fake::RemoteError)
ORBEL_DECLARE_JSON_CODEC(::orbel::testing::sync_fake::ErrorBody)
}  // namespace orbel::core

namespace orbel::testing::sync_fake {

// The nesting of the two structs gives the nesting of the JSON. Going through the codec also means
// `code` is written as a JSON string instead of being pasted in.
std::string error_body(std::string_view code) {
  return core::to_json_string(ErrorBody{RemoteError{std::string(code)}});
}

// Works on bytes, with explicit ASCII ranges, so the locale plays no part and every byte of a
// multi-byte UTF-8 character is refused. An id of 160 bytes passes, one of 161 does not.
bool is_protocol_id(std::string_view text) {
  if (text.empty() || text.size() > 160) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Upper-case digits are refused, so a digest has a single accepted spelling and two of them can be
// compared as plain strings. 64 digits stand for 32 bytes.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ---- strict objects -------------------------------------------------------------------------

std::expected<StrictObject, ServiceError> StrictObject::parse(std::string_view text) {
  // `reader` walks `text` in place, so its offsets can be used directly to cut member texts out of
  // `text`.
  JsonReader reader(text);
  if (reader.peek_after_whitespace() != '{') return std::unexpected(invalid_request());
  ORBEL_TRY(or_invalid(reader.enter_nested()));
  reader.eat();
  StrictObject object;
  bool first = true;
  // `first` lets `next_key` tell the opening member from later ones, which need a comma before
  // them.
  while (ORBEL_TRY(or_invalid(reader.next_key(first)))) {
    reader.eat();  // the key's opening quote
    std::string key(ORBEL_TRY(or_invalid(reader.parse_string())));
    ORBEL_TRY(or_invalid(reader.parse_colon()));
    // Skips the blanks after the colon before the offset is noted. For `{"a": 12}` the member's
    // text is then `12`, without the leading space.
    reader.peek_after_whitespace();
    const std::size_t start = reader.offset();
    JsonValue value;
    ORBEL_TRY(or_invalid(reader.parse_value(value)));
    // Keys are compared after string parsing, not by their raw spelling. Each new key is checked
    // against all earlier ones, so the cost grows with the square of the member count.
    for (const Member& seen : object.members_) {
      if (seen.key == key) return std::unexpected(invalid_request());
    }
    // The member keeps both forms: `text` for `raw`, which needs the bytes as sent, and `value`
    // for the typed readers.
    object.members_.push_back(
        {std::move(key), text.substr(start, reader.offset() - start), std::move(value), false});
  }
  ORBEL_TRY(or_invalid(reader.end_object()));
  reader.leave_nested();
  // Refuses anything but whitespace after the closing brace, such as a second object.
  ORBEL_TRY(or_invalid(reader.finish()));
  return object;
}

// Finds a member not yet taken and marks it. A second read of the same key therefore gets null,
// which the readers answer like an absent member. The pointer leads into `members_`, which does
// not change after `parse`.
StrictObject::Member* StrictObject::take(std::string_view key) {
  for (Member& member : members_) {
    if (member.key == key && !member.taken) {
      member.taken = true;
      return &member;
    }
  }
  return nullptr;
}

// An absent member, one already taken and one of another type all give the same refusal. The
// member counts as taken even when its type is wrong.
std::expected<std::string, ServiceError> StrictObject::string(std::string_view key) {
  const Member* member = take(key);
  if (member == nullptr || !member->value.is_string()) return std::unexpected(invalid_request());
  return member->value.as_string();
}

std::expected<std::int64_t, ServiceError> StrictObject::i64(std::string_view key) {
  const Member* member = take(key);
  if (member == nullptr || !member->value.is_number()) return std::unexpected(invalid_request());
  const auto& number = member->value.as_number();
  // A fraction such as 1.5 becomes an empty optional here, as does an integer that `as_i64` cannot
  // represent, and both are refused just below.
  const auto value = number.is_integer() ? number.as_i64() : std::nullopt;
  if (!value) return std::unexpected(invalid_request());
  return *value;
}

std::expected<std::uint32_t, ServiceError> StrictObject::u32(std::string_view key) {
  const Member* member = take(key);
  if (member == nullptr || !member->value.is_number()) return std::unexpected(invalid_request());
  const auto& number = member->value.as_number();
  const auto value = number.is_integer() ? number.as_u64() : std::nullopt;
  // Read as 64 bits first so the range can be checked before narrowing: 4294967295 passes, while
  // 4294967296 is refused instead of wrapping to 0.
  if (!value || *value > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(invalid_request());
  }
  return static_cast<std::uint32_t>(*value);
}

std::expected<bool, ServiceError> StrictObject::boolean(std::string_view key) {
  const Member* member = take(key);
  if (member == nullptr || !member->value.is_bool()) return std::unexpected(invalid_request());
  return member->value.as_bool();
}

// No type is checked, so a `null` comes back as the text `null`. The view can be passed on to
// `parse` or `array_elements`, as long as the body's text stays alive.
std::expected<std::string_view, ServiceError> StrictObject::raw(std::string_view key) {
  const Member* member = take(key);
  if (member == nullptr) return std::unexpected(invalid_request());
  return member->text;
}

std::expected<std::optional<std::string>, ServiceError> StrictObject::optional_string(
    std::string_view key) {
  // Looks for the key without regard to `taken`. A present member then goes through `string`, so a
  // wrong type or a second read is an error and not mistaken for absence.
  for (const Member& member : members_) {
    if (member.key == key) return ORBEL_TRY(string(key));
  }
  return std::nullopt;
}

std::expected<std::optional<std::int64_t>, ServiceError> StrictObject::optional_i64(
    std::string_view key) {
  for (const Member& member : members_) {
    if (member.key == key) return ORBEL_TRY(i64(key));
  }
  return std::nullopt;
}

// Reports members the caller never asked for. Without this call an unknown member in a body would
// pass unnoticed.
std::expected<void, ServiceError> StrictObject::finish() const {
  for (const Member& member : members_) {
    if (!member.taken) return std::unexpected(invalid_request());
  }
  return {};
}

// The views point into `text` and keep each element's inner spacing: `[1, {"a": 2}]` gives `1` and
// `{"a": 2}`. An empty array gives an empty vector.
std::expected<std::vector<std::string_view>, ServiceError> array_elements(std::string_view text) {
  JsonReader reader(text);
  if (reader.peek_after_whitespace() != '[') return std::unexpected(invalid_request());
  ORBEL_TRY(or_invalid(reader.enter_nested()));
  reader.eat();
  std::vector<std::string_view> elements;
  bool first = true;
  while (ORBEL_TRY(or_invalid(reader.has_next_element(first)))) {
    reader.peek_after_whitespace();
    const std::size_t start = reader.offset();
    // Elements are skipped, not built into values, since only their extent is needed.
    ORBEL_TRY(or_invalid(reader.skip_value()));
    elements.push_back(text.substr(start, reader.offset() - start));
  }
  ORBEL_TRY(or_invalid(reader.end_array()));
  reader.leave_nested();
  ORBEL_TRY(or_invalid(reader.finish()));
  return elements;
}

// Given `{"a":1, "b":2}`, key `b` and value `3`, the result is `{"a":1,"b":3}`: blanks between
// members go, but those inside a kept value stay. A key that is not present is not added.
// `value_text` is inserted unchecked, so it must be valid JSON itself.
std::string replace_member(std::string_view text, std::string_view key,
                           std::string_view value_text) {
  // Checks the whole text up front. Anything that is not a strict object, including one with a
  // repeated key, is returned unchanged.
  auto object = StrictObject::parse(text);
  if (!object) return std::string(text);
  std::string out = "{";
  bool first = true;
  // Members keep their order and their texts; only `key`'s value changes.
  JsonReader reader(text);
  // The second walk needs its own reader because `StrictObject` does not expose its members for
  // iteration.
  reader.peek_after_whitespace();
  (void)reader.enter_nested();
  reader.eat();
  bool first_key = true;
  while (true) {
    auto more = reader.next_key(first_key);
    if (!more || !*more) break;
    reader.eat();
    auto name = reader.parse_string();
    if (!name) break;
    std::string member_key(*name);
    (void)reader.parse_colon();
    reader.peek_after_whitespace();
    const std::size_t start = reader.offset();
    if (!reader.skip_value()) break;
    if (!first) out.push_back(',');
    first = false;
    // The key was decoded by `parse_string`, so it has to be escaped again on the way out.
    core::write_json_string(out, member_key);
    out.push_back(':');
    out.append(member_key == key ? value_text : text.substr(start, reader.offset() - start));
  }
  out.push_back('}');
  return out;
}

// ---- queries ----------------------------------------------------------------------------------

namespace {

// The -1 for a character that is no hex digit lets `form_decode` test both digits before combining
// them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Turns `a%2Fb+c` into `a/b c`: `2F` is 2 * 16 + 15 = 47, the slash. The decoded bytes are not
// checked to be valid UTF-8.
std::expected<std::string, ServiceError> form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%') {
      // Both digits must lie inside the text. `%41` has size 3 and passes at i = 0, while `%4` has
      // size 2 and is refused before the reads below could run past the end.
      if (i + 2 >= text.size()) return std::unexpected(invalid_request());
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) return std::unexpected(invalid_request());
      out.push_back(static_cast<char>(high * 16 + low));
      // Steps over the two digits; the loop's own increment steps over the percent sign.
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

// Splits first and decodes after, so an escaped `&` or `=` stays part of its name or value.
// `a=1&&b=x%26y&c` gives (a, 1), (b, x&y) and (c, empty). Repeated names are kept in order,
// leaving it to the caller to accept or refuse them.
std::expected<std::vector<std::pair<std::string, std::string>>, ServiceError> parse_query(
    std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first `=` separates, so `a=b=c` has the value `b=c`.
    const std::size_t eq = pair.find('=');
    auto name = ORBEL_TRY(form_decode(pair.substr(0, eq)));
    auto value =
        eq == std::string_view::npos ? std::string() : ORBEL_TRY(form_decode(pair.substr(eq + 1)));
    pairs.emplace_back(std::move(name), std::move(value));
  }
  return pairs;
}

// ---- reply records ----------------------------------------------------------------------------

using namespace core::json;
using core::JsonRecord;

// Like the accessors below, this builds its record on the first call and returns the same object
// from then on. C++ makes that initialisation safe when several server threads arrive at once.
const JsonRecord<RemoteError>& remote_error_record() {
  static const JsonRecord<RemoteError> record{"RemoteError", required("code", &RemoteError::code)};
  return record;
}
const JsonRecord<ErrorBody>& error_body_record() {
  static const JsonRecord<ErrorBody> record{"ErrorBody", required("error", &ErrorBody::error)};
  return record;
}
// The quoted names are what clients see on the wire. Renaming a C++ field leaves the JSON alone;
// changing a string here changes the protocol.
const JsonRecord<ClaimReply>& claim_reply_record() {
  static const JsonRecord<ClaimReply> record{"ClaimWorkspaceResponse",
                                             required("workspaceId", &ClaimReply::workspace_id),
                                             required("claimed", &ClaimReply::claimed)};
  return record;
}
const JsonRecord<RegisterReply>& register_reply_record() {
  static const JsonRecord<RegisterReply> record{"RegisterDeviceResponse",
                                                required("id", &RegisterReply::id)};
  return record;
}
const JsonRecord<RecoveryKeyReply>& recovery_key_reply_record() {
  static const JsonRecord<RecoveryKeyReply> record{
      "RecoveryKeyResponse", required("algorithm", &RecoveryKeyReply::algorithm),
      required("keyVersion", &RecoveryKeyReply::key_version),
      required("recoveryKey", &RecoveryKeyReply::recovery_key)};
  return record;
}
const JsonRecord<PushReceiptReply>& push_receipt_reply_record() {
  static const JsonRecord<PushReceiptReply> record{
      "PushReceipt", required("changeId", &PushReceiptReply::change_id),
      required("serverSeq", &PushReceiptReply::server_seq),
      required("duplicate", &PushReceiptReply::duplicate)};
  return record;
}
// `receipts` holds structs with a record of their own, so the shape of each receipt is set in
// `push_receipt_reply_record`.
const JsonRecord<PushReply>& push_reply_record() {
  static const JsonRecord<PushReply> record{
      "PushResponse", required("receipts", &PushReply::receipts),
      required("latestServerSeq", &PushReply::latest_server_seq)};
  return record;
}
// `envelope` is a `RawJsonText`, so its stored text goes into the reply without being rebuilt from
// a tree.
const JsonRecord<PulledChangeReply>& pulled_change_reply_record() {
  static const JsonRecord<PulledChangeReply> record{
      "PulledChange",
      required("serverSeq", &PulledChangeReply::server_seq),
      required("changeId", &PulledChangeReply::change_id),
      required("deviceId", &PulledChangeReply::device_id),
      required("deviceSequence", &PulledChangeReply::device_sequence),
      required("documentId", &PulledChangeReply::document_id),
      required("baseRevision", &PulledChangeReply::base_revision),
      required("isTombstone", &PulledChangeReply::is_tombstone),
      required("isPurge", &PulledChangeReply::is_purge),
      required("envelope", &PulledChangeReply::envelope),
      required("ciphertextHash", &PulledChangeReply::ciphertext_hash)};
  return record;
}
const JsonRecord<PullReply>& pull_reply_record() {
  static const JsonRecord<PullReply> record{
      "PullResponse", required("changes", &PullReply::changes),
      required("latestServerSeq", &PullReply::latest_server_seq),
      required("hasMore", &PullReply::has_more)};
  return record;
}
const JsonRecord<AckReply>& ack_reply_record() {
  static const JsonRecord<AckReply> record{"AckResponse",
                                           required("serverSeq", &AckReply::server_seq)};
  return record;
}
const JsonRecord<ShareMetadataReply>& share_metadata_reply_record() {
  static const JsonRecord<ShareMetadataReply> record{
      "PublicShareMetadata",
      required("shareId", &ShareMetadataReply::share_id),
      required("documentId", &ShareMetadataReply::document_id),
      required("operationId", &ShareMetadataReply::operation_id),
      required("status", &ShareMetadataReply::status),
      required("generation", &ShareMetadataReply::generation),
      required("publishedRevision", &ShareMetadataReply::published_revision),
      required("publishedAt", &ShareMetadataReply::published_at),
      required("updatedAt", &ShareMetadataReply::updated_at)};
  return record;
}
// `share` is the one `std::optional` among the reply fields, hence `optional_null` where the
// others use `required`.
const JsonRecord<ShareGetReply>& share_get_reply_record() {
  static const JsonRecord<ShareGetReply> record{"PublicShareGetResponse",
                                                optional_null("share", &ShareGetReply::share)};
  return record;
}
const JsonRecord<SharePublishReply>& share_publish_reply_record() {
  static const JsonRecord<SharePublishReply> record{"PublicSharePublishResult",
                                                    required("share", &SharePublishReply::share),
                                                    required("url", &SharePublishReply::url)};
  return record;
}
const JsonRecord<ShareRevokeReply>& share_revoke_reply_record() {
  static const JsonRecord<ShareRevokeReply> record{"PublicShareRevokeResponse",
                                                   required("revoked", &ShareRevokeReply::revoked)};
  return record;
}

}  // namespace orbel::testing::sync_fake

namespace orbel::core {

using namespace ::orbel::testing::sync_fake;

// Only written: a value read back through the tree would lose its member order.
JsonStatus JsonCodec<RawJsonText>::read(JsonIn& in, RawJsonText&) {
  return std::unexpected(in.custom("a raw JSON text is not read back"));
}
// Appends with no quoting and no check, so `text` must hold exactly one complete JSON value or the
// reply around it becomes malformed.
void JsonCodec<RawJsonText>::write(std::string& out, const RawJsonText& value) {
  out.append(value.text);
}
// Text that does not parse yields a default `JsonValue` instead of an error, as this signature has
// no way to report one.
JsonValue JsonCodec<RawJsonText>::to_value(const RawJsonText& value) {
  auto parsed = parse_json(value.text);
  return parsed ? std::move(*parsed) : JsonValue();
}

// Binds each struct to its record accessor. A new reply type needs a line here as well as one in
// the header's list of declarations.
ORBEL_DEFINE_JSON_CODEC(RemoteError, remote_error_record)
ORBEL_DEFINE_JSON_CODEC(ErrorBody, error_body_record)
ORBEL_DEFINE_JSON_CODEC(ClaimReply, claim_reply_record)
ORBEL_DEFINE_JSON_CODEC(RegisterReply, register_reply_record)
ORBEL_DEFINE_JSON_CODEC(RecoveryKeyReply, recovery_key_reply_record)
ORBEL_DEFINE_JSON_CODEC(PushReceiptReply, push_receipt_reply_record)
ORBEL_DEFINE_JSON_CODEC(PushReply, push_reply_record)
ORBEL_DEFINE_JSON_CODEC(PulledChangeReply, pulled_change_reply_record)
ORBEL_DEFINE_JSON_CODEC(PullReply, pull_reply_record)
ORBEL_DEFINE_JSON_CODEC(AckReply, ack_reply_record)
ORBEL_DEFINE_JSON_CODEC(ShareMetadataReply, share_metadata_reply_record)
ORBEL_DEFINE_JSON_CODEC(ShareGetReply, share_get_reply_record)
ORBEL_DEFINE_JSON_CODEC(SharePublishReply, share_publish_reply_record)
ORBEL_DEFINE_JSON_CODEC(ShareRevokeReply, share_revoke_reply_record)

}  // namespace orbel::core
