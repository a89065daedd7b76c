// The sync service's reply records and their strict readers.

#include "workspace_sync/reply_records.hpp"

#include <array>
#include <span>
#include <utility>

#include "orbel/core/base/try.hpp"
#include "orbel/core/json/json_record.hpp"

namespace orbel::desktop::workspace_sync {

// Moving a short string usually copies its inline characters and may leave them in the source, so
// the source is wiped as well.
SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
  other.wipe();
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
  // Without this test a self-assignment would wipe the very text it is meant to keep.
  if (this != &other) {
    // The old secret is overwritten before the move, because the assignment may free its buffer or
    // hand it to the other string with the characters still in it.
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

void SecretText::wipe() noexcept {
  // Only characters up to size() may be written: extend over the whole capacity first (no
  // reallocation happens within it), so a short string's inline buffer is covered too.
  text_.resize(text_.capacity());
  // After the resize, size() equals the capacity: a text of 5 characters in a buffer of 15 has all
  // 15 overwritten. clear() alone would reset the length and leave the rest of the characters in
  // memory.
  core::secure_wipe(std::span<char>(text_.data(), text_.size()));
  text_.clear();
}

}  // namespace orbel::desktop::workspace_sync

namespace orbel::core {

using desktop::workspace_sync::AckResponse;
using desktop::workspace_sync::ClaimWorkspaceResponse;
using desktop::workspace_sync::PulledChange;
using desktop::workspace_sync::PullResponse;
using desktop::workspace_sync::PushReceipt;
using desktop::workspace_sync::PushResponse;
using desktop::workspace_sync::RecoveryKeyResponse;
using desktop::workspace_sync::RegisterDeviceResponse;
using desktop::workspace_sync::SecretText;

ORBEL_DECLARE_JSON_CODEC(SecretText)

JsonStatus JsonCodec<SecretText>::read(JsonIn& in, SecretText& out) {
  // Reading may replace the buffer, so an earlier secret is overwritten first; a failed read does
  // not leave it behind either.
  out.wipe();
  // Reads straight into the wiped type's own buffer, so this codec makes no ordinary string copy
  // of the secret.
  return in.read_string(out.buffer());
}
void JsonCodec<SecretText>::write(std::string& out, const SecretText& value) {
  write_json_string(out, value.text());
}
JsonValue JsonCodec<SecretText>::to_value(const SecretText& value) {
  return JsonValue(value.text());
}

namespace {

const JsonRecord<ClaimWorkspaceResponse>& claim_workspace_response_record() {
  using namespace json;
  // Built on the first call and shared from then on; initialisation of a function-local static is
  // thread-safe. The other record functions here work the same way.
  static const JsonRecord<ClaimWorkspaceResponse> record{
      "ClaimWorkspaceResponse", required("workspaceId", &ClaimWorkspaceResponse::workspace_id),
      required("claimed", &ClaimWorkspaceResponse::claimed)};
  return record;
}

const JsonRecord<RegisterDeviceResponse>& register_device_response_record() {
  using namespace json;
  static const JsonRecord<RegisterDeviceResponse> record{
      "RegisterDeviceResponse", required("id", &RegisterDeviceResponse::id)};
  return record;
}

const JsonRecord<RecoveryKeyResponse>& recovery_key_response_record() {
  using namespace json;
  // The only record here that refuses unknown members, so an additional field in this reply makes
  // the whole reply fail.
  static const JsonRecord<RecoveryKeyResponse> record{
      "RecoveryKeyResponse", deny_unknown_fields,
      required("algorithm", &RecoveryKeyResponse::algorithm),
      required("keyVersion", &RecoveryKeyResponse::key_version),
      required("recoveryKey", &RecoveryKeyResponse::recovery_key)};
  return record;
}

const JsonRecord<PushReceipt>& push_receipt_record() {
  using namespace json;
  static const JsonRecord<PushReceipt> record{"PushReceipt",
                                              required("changeId", &PushReceipt::change_id),
                                              required("serverSeq", &PushReceipt::server_seq),
                                              required("duplicate", &PushReceipt::duplicate)};
  return record;
}

}  // namespace

// Stands before push_response_record, whose receipts are read through it: an explicit
// specialisation must be declared before its first use.
template <>
struct JsonCodec<PushReceipt> : JsonRecordCodec<PushReceipt, &push_receipt_record> {};

namespace {

const JsonRecord<PushResponse>& push_response_record() {
  using namespace json;
  static const JsonRecord<PushResponse> record{
      "PushResponse", required("receipts", &PushResponse::receipts),
      required("latestServerSeq", &PushResponse::latest_server_seq)};
  return record;
}

const JsonRecord<PullResponse>& pull_response_record() {
  using namespace json;
  static const JsonRecord<PullResponse> record{
      "PullResponse", required("changes", &PullResponse::changes),
      required("latestServerSeq", &PullResponse::latest_server_seq),
      required("hasMore", &PullResponse::has_more)};
  return record;
}

const JsonRecord<AckResponse>& ack_response_record() {
  using namespace json;
  static const JsonRecord<AckResponse> record{"AckResponse",
                                              required("serverSeq", &AckResponse::server_seq)};
  return record;
}

// The keys of a pulled change in their declared order; the last two form the encrypted object.
constexpr std::array<std::string_view, 10> kPulledChangeKeys = {
    "serverSeq",    "changeId",    "deviceId", "deviceSequence", "documentId",
    "baseRevision", "isTombstone", "isPurge",  "envelope",       "ciphertextHash"};
// Position of "isPurge" in the key list, counted from zero. It is the one key that may be missing.
// Reordering the list means changing this constant and the switch in read_pulled_change_member
// too.
constexpr std::size_t kIsPurge = 7;

// State of one read, passed to the member callback. Bit i of `seen` stands for key i of
// kPulledChangeKeys, so "documentId" at index 4 sets the value 16; the ten keys fit easily into 32
// bits.
struct PulledChangeReading {
  PulledChange* out;
  std::uint32_t seen = 0;
};

template <class T>
JsonStatus assign(JsonResult<T> result, T& out) {
  // On failure the error is passed on and `out` keeps its former value.
  out = ORBEL_TRY(std::move(result));
  return {};
}

// One member of a pulled change. Members of the eight own fields are read at once; "envelope"
// and "ciphertextHash" are read in place as well (a failure is the same refusal whenever it is
// found), and a member of any other name is held back whole, which counts its depth, then
// dropped.
JsonStatus read_pulled_change_member(void* context, std::string_view key, JsonIn& in) {
  // The cast relies on JsonCodec<PulledChange>::read passing a PulledChangeReading; void* carries
  // no type to check.
  auto& reading = *static_cast<PulledChangeReading*>(context);
  PulledChange& out = *reading.out;
  std::size_t index = 0;
  while (index < kPulledChangeKeys.size() && kPulledChangeKeys[index] != key) ++index;
  if (index == kPulledChangeKeys.size()) {
    // The value must be read even though it is not wanted, so that the input moves on to the next
    // member. This returns before the duplicate test, so a repeated unknown name is accepted.
    JsonValue held;
    return in.read_value(held);
  }
  const std::uint32_t bit = std::uint32_t{1} << index;
  // A repeated known key is refused, so the last one does not silently win: a second "deviceId"
  // has index 2 and finds the bit of value 4 already set.
  if (reading.seen & bit) return std::unexpected(JsonError::duplicate_field(key));
  reading.seen |= bit;
  // The case numbers are positions in kPulledChangeKeys.
  switch (index) {
    case 0:
      return assign(in.read_i64(), out.server_seq);
    case 1:
      return in.read_string(out.change_id);
    case 2:
      return in.read_string(out.device_id);
    case 3:
      return assign(in.read_i64(), out.device_sequence);
    case 4:
      return in.read_string(out.document_id);
    case 5:
      return assign(in.read_i64(), out.base_revision);
    case 6:
      return assign(in.read_bool(), out.is_tombstone);
    case 7:
      return assign(in.read_bool(), out.is_purge);
    case 8:
      return JsonCodec<desktop::workspace_sync::EncryptedEnvelope>::read(in,
                                                                         out.encrypted.envelope);
    // Only index 9, "ciphertextHash", can get here, since unknown names returned above.
    default:
      return in.read_string(out.encrypted.ciphertext_hash);
  }
}

}  // namespace

JsonStatus JsonCodec<PulledChange>::read(JsonIn& in, PulledChange& out) {
  PulledChangeReading reading{&out};
  // "isPurge" may be absent and then means false. Without this reset a reused `out` could keep
  // true from an earlier read; the other fields need none, because their absence is refused below.
  out.is_purge = false;
  // An array is refused: a pulled change has no positional form.
  ORBEL_TRY(in.read_map(read_pulled_change_member, &reading, "struct PulledChange"));
  // Missing keys are reported in list order, whatever the order of the input: a change lacking
  // both "envelope" and "changeId" is reported as lacking "changeId".
  for (std::size_t i = 0; i < kPulledChangeKeys.size(); ++i) {
    if (i == kIsPurge) continue;
    if (!(reading.seen & (std::uint32_t{1} << i))) {
      return std::unexpected(JsonError::missing_field(kPulledChangeKeys[i]));
    }
  }
  return {};
}

// Writes the members flat and in the order of kPulledChangeKeys, with the envelope and its hash
// beside the others and not inside an object of their own. "isPurge" is written even when false,
// though the reader accepts its absence.
void JsonCodec<PulledChange>::write(std::string& out, const PulledChange& value) {
  out.append("{\"serverSeq\":");
  write_json_i64(out, value.server_seq);
  out.append(",\"changeId\":");
  write_json_string(out, value.change_id);
  out.append(",\"deviceId\":");
  write_json_string(out, value.device_id);
  out.append(",\"deviceSequence\":");
  write_json_i64(out, value.device_sequence);
  out.append(",\"documentId\":");
  write_json_string(out, value.document_id);
  out.append(",\"baseRevision\":");
  write_json_i64(out, value.base_revision);
  out.append(value.is_tombstone ? ",\"isTombstone\":true" : ",\"isTombstone\":false");
  out.append(value.is_purge ? ",\"isPurge\":true" : ",\"isPurge\":false");
  out.append(",\"envelope\":");
  write_json(out, value.encrypted.envelope);
  out.append(",\"ciphertextHash\":");
  write_json_string(out, value.encrypted.ciphertext_hash);
  out.push_back('}');
}

// Holds the same ten members under the same names as write, so a field added to one belongs in the
// other and in the key list.
JsonValue JsonCodec<PulledChange>::to_value(const PulledChange& value) {
  return JsonObject{
      {"serverSeq", value.server_seq},
      {"changeId", value.change_id},
      {"deviceId", value.device_id},
      {"deviceSequence", value.device_sequence},
      {"documentId", value.document_id},
      {"baseRevision", value.base_revision},
      {"isTombstone", value.is_tombstone},
      {"isPurge", value.is_purge},
      {"envelope", to_json_value(value.encrypted.envelope)},
      {"ciphertextHash", value.encrypted.ciphertext_hash},
  };
}

// These codecs take the address of a record function as a template argument, so they follow those
// functions. They must also precede the read_reply calls below, which use them.
template <>
struct JsonCodec<ClaimWorkspaceResponse>
    : JsonRecordCodec<ClaimWorkspaceResponse, &claim_workspace_response_record> {};
template <>
struct JsonCodec<RegisterDeviceResponse>
    : JsonRecordCodec<RegisterDeviceResponse, &register_device_response_record> {};
template <>
struct JsonCodec<RecoveryKeyResponse>
    : JsonRecordCodec<RecoveryKeyResponse, &recovery_key_response_record> {};
template <>
struct JsonCodec<PushResponse> : JsonRecordCodec<PushResponse, &push_response_record> {};
// Its changes go through the hand-written PulledChange codec above, so one change with a missing
// or repeated key fails the whole page.
template <>
struct JsonCodec<PullResponse> : JsonRecordCodec<PullResponse, &pull_response_record> {};
template <>
struct JsonCodec<AckResponse> : JsonRecordCodec<AckResponse, &ack_response_record> {};

}  // namespace orbel::core

namespace orbel::desktop::workspace_sync {

namespace {

// Depth 127 for everything read or held back; skipped members checked without a limit.
template <class T>
SyncResult<T> read_reply(std::string_view body) {
  core::JsonReadOptions options;
  // Unknown members of a pulled change are read as values and so count against this depth; the
  // option below concerns only members the reader skips.
  options.max_depth = 127;
  options.skip_without_depth_limit = true;
  auto record = core::read_json<T>(body, options);
  // The reader's error, with its field name, is dropped here: callers see the same Protocol error
  // for malformed JSON, a missing field or a wrong type.
  if (!record) return std::unexpected(SyncError::protocol());
  return std::move(*record);
}

}  // namespace

// The record functions are local to this source file, so these plain functions are how other code
// reaches the readers.
SyncResult<ClaimWorkspaceResponse> read_claim_workspace_response(std::string_view body) {
  return read_reply<ClaimWorkspaceResponse>(body);
}
SyncResult<RegisterDeviceResponse> read_register_device_response(std::string_view body) {
  return read_reply<RegisterDeviceResponse>(body);
}
SyncResult<RecoveryKeyResponse> read_recovery_key_response(std::string_view body) {
  return read_reply<RecoveryKeyResponse>(body);
}
SyncResult<PushResponse> read_push_response(std::string_view body) {
  return read_reply<PushResponse>(body);
}
// Checks the form of the reply only. Whether the sequences follow on and the page size fits is
// tested by check_page and open_page during the pull.
SyncResult<PullResponse> read_pull_response(std::string_view body) {
  return read_reply<PullResponse>(body);
}
SyncResult<AckResponse> read_ack_response(std::string_view body) {
  return read_reply<AckResponse>(body);
}

}  // namespace orbel::desktop::workspace_sync
