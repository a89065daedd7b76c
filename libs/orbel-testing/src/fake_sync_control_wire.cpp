/*
 * Gives each control message its JSON form and converts between those messages and the fake
 * service's own types. Each accessor builds one static table that ties JSON names to struct
 * members, and the macros at the end bind the tables to the codec that read_json and
 * to_json_string use. Requests refuse unknown members, so a misspelt name in a test fails at once,
 * while plain answers do not. Faults and shares need more than a table: their converters map enum
 * values to names, fill in defaults and check ranges before a fault reaches the service.
 */
#include "fake_sync_control_wire.hpp"

#include "orbel/core/json/json_record.hpp"

namespace orbel::testing::sync_fake {

using namespace core::json;
using core::JsonRecord;

// The table is a function-local static: it is built on the first call, once even when threads
// race, and the returned reference stays valid for later calls. The accessors below follow the
// same pattern.
const JsonRecord<TokenGrant>& token_grant_record() {
  static const JsonRecord<TokenGrant> record{"TokenGrant", required("token", &TokenGrant::token),
                                             required("userId", &TokenGrant::user_id),
                                             deny_unknown_fields};
  return record;
}
const JsonRecord<UserRef>& user_ref_record() {
  static const JsonRecord<UserRef> record{"UserRef", required("userId", &UserRef::user_id),
                                          deny_unknown_fields};
  return record;
}
// The id is optional because a GET for a user without a workspace answers {"workspaceId": null},
// which a reader can tell from an error.
const JsonRecord<WorkspaceAnswer>& workspace_answer_record() {
  static const JsonRecord<WorkspaceAnswer> record{
      "WorkspaceAnswer", optional_null("workspaceId", &WorkspaceAnswer::workspace_id)};
  return record;
}
// No member has a default: a grant that lacks one is refused before control() looks for the
// workspace.
const JsonRecord<KeyGrant>& key_grant_record() {
  static const JsonRecord<KeyGrant> record{"KeyGrant",
                                           required("workspaceId", &KeyGrant::workspace_id),
                                           required("algorithm", &KeyGrant::algorithm),
                                           required("keyVersion", &KeyGrant::key_version),
                                           required("recoveryKey", &KeyGrant::recovery_key),
                                           deny_unknown_fields};
  return record;
}
const JsonRecord<ClaimedFlag>& claimed_flag_record() {
  static const JsonRecord<ClaimedFlag> record{
      "ClaimedFlag", required("claimed", &ClaimedFlag::claimed), deny_unknown_fields};
  return record;
}
// Serves both ways: as the body that adds a fault, and inside CountsAnswer for the faults still
// pending. Only kind must be present. fault_of settles what the left-out members mean, so {"kind":
// ...} alone is enough to read here.
const JsonRecord<FaultRecord>& fault_record() {
  static const JsonRecord<FaultRecord> record{"FaultRecord",
                                              required("kind", &FaultRecord::kind),
                                              defaulted("operation", &FaultRecord::operation),
                                              defaulted("count", &FaultRecord::count),
                                              defaulted("status", &FaultRecord::status),
                                              defaulted("code", &FaultRecord::code),
                                              optional("retryAfter", &FaultRecord::retry_after),
                                              defaulted("delayMs", &FaultRecord::delay_ms),
                                              defaulted("applied", &FaultRecord::applied),
                                              deny_unknown_fields};
  return record;
}
// The JSON name envelopeText marks a string that holds the envelope's text, unlike the product's
// pull reply, where the envelope is nested JSON. control() fills the struct by position, so a new
// member needs a place in the struct, in this table and in that list.
const JsonRecord<StoredChangeRecord>& stored_change_record() {
  static const JsonRecord<StoredChangeRecord> record{
      "StoredChangeRecord",
      required("serverSeq", &StoredChangeRecord::server_seq),
      required("changeId", &StoredChangeRecord::change_id),
      required("deviceId", &StoredChangeRecord::device_id),
      required("deviceSequence", &StoredChangeRecord::device_sequence),
      required("documentId", &StoredChangeRecord::document_id),
      required("baseRevision", &StoredChangeRecord::base_revision),
      required("isTombstone", &StoredChangeRecord::is_tombstone),
      required("isPurge", &StoredChangeRecord::is_purge),
      required("envelopeText", &StoredChangeRecord::envelope_text),
      required("ciphertextHash", &StoredChangeRecord::ciphertext_hash)};
  return record;
}
// The elements are read and written through the codec of StoredChangeRecord, so a change to that
// table changes this answer too.
const JsonRecord<ChangesAnswer>& changes_answer_record() {
  static const JsonRecord<ChangesAnswer> record{"ChangesAnswer",
                                                required("changes", &ChangesAnswer::changes)};
  return record;
}
// Null means that no acknowledgement is stored, which differs from a stored number.
const JsonRecord<AckAnswer>& ack_answer_record() {
  static const JsonRecord<AckAnswer> record{"AckAnswer",
                                            optional_null("serverSeq", &AckAnswer::server_seq)};
  return record;
}
// Headers travel as a list of name and value pairs, not as a JSON object, so their order and any
// repeated names survive.
const JsonRecord<HeaderRecord>& header_record() {
  static const JsonRecord<HeaderRecord> record{"HeaderRecord",
                                               required("name", &HeaderRecord::name),
                                               required("value", &HeaderRecord::value)};
  return record;
}
// The body is a JSON string, so what a client sent can be shown even when it was not valid JSON
// itself.
const JsonRecord<RequestRecord>& request_record() {
  static const JsonRecord<RequestRecord> record{"RequestRecord",
                                                required("method", &RequestRecord::method),
                                                required("path", &RequestRecord::path),
                                                required("query", &RequestRecord::query),
                                                required("headers", &RequestRecord::headers),
                                                required("body", &RequestRecord::body)};
  return record;
}
const JsonRecord<RequestsAnswer>& requests_answer_record() {
  static const JsonRecord<RequestsAnswer> record{"RequestsAnswer",
                                                 required("requests", &RequestsAnswer::requests)};
  return record;
}
const JsonRecord<DeviceRecord>& device_record() {
  static const JsonRecord<DeviceRecord> record{
      "DeviceRecord", required("deviceId", &DeviceRecord::device_id),
      required("name", &DeviceRecord::name), required("platform", &DeviceRecord::platform),
      required("appVersion", &DeviceRecord::app_version)};
  return record;
}
const JsonRecord<DevicesAnswer>& devices_answer_record() {
  static const JsonRecord<DevicesAnswer> record{"DevicesAnswer",
                                                required("devices", &DevicesAnswer::devices)};
  return record;
}
// Carries url and markdown as well, which the product's own share metadata leaves out, so a test
// can check what was published.
const JsonRecord<ShareRecord>& share_record() {
  static const JsonRecord<ShareRecord> record{
      "ShareRecord",
      required("shareId", &ShareRecord::share_id),
      required("documentId", &ShareRecord::document_id),
      required("operationId", &ShareRecord::operation_id),
      required("status", &ShareRecord::status),
      required("generation", &ShareRecord::generation),
      required("publishedRevision", &ShareRecord::published_revision),
      required("publishedAt", &ShareRecord::published_at),
      required("updatedAt", &ShareRecord::updated_at),
      required("url", &ShareRecord::url),
      required("markdown", &ShareRecord::markdown)};
  return record;
}
// Null covers an unknown workspace, an unknown document and a slot without a share. A revoked
// share is still a share, with its status changed.
const JsonRecord<ShareAnswer>& share_answer_record() {
  static const JsonRecord<ShareAnswer> record{"ShareAnswer",
                                              optional_null("share", &ShareAnswer::share)};
  return record;
}
const JsonRecord<CountRecord>& count_record() {
  static const JsonRecord<CountRecord> record{"CountRecord",
                                              required("operation", &CountRecord::operation),
                                              required("count", &CountRecord::count)};
  return record;
}
// The pending faults use the same record that a test posts to add one, so both sides read one
// format.
const JsonRecord<CountsAnswer>& counts_answer_record() {
  static const JsonRecord<CountsAnswer> record{
      "CountsAnswer", required("counts", &CountsAnswer::counts),
      required("faultsFired", &CountsAnswer::faults_fired),
      required("pendingFaults", &CountsAnswer::pending_faults)};
  return record;
}
// Only deviceId may be left out. It then reads as empty, and control() leaves the change's default
// device alone.
const JsonRecord<MurloChangeGrant>& murlo_change_grant_record() {
  static const JsonRecord<MurloChangeGrant> record{
      "MurloChangeGrant",
      required("userId", &MurloChangeGrant::user_id),
      required("changeId", &MurloChangeGrant::change_id),
      required("documentId", &MurloChangeGrant::document_id),
      required("envelopeText", &MurloChangeGrant::envelope_text),
      required("ciphertextHash", &MurloChangeGrant::ciphertext_hash),
      defaulted("deviceId", &MurloChangeGrant::device_id),
      deny_unknown_fields};
  return record;
}
const JsonRecord<MurloHasMore>& murlo_has_more_record() {
  static const JsonRecord<MurloHasMore> record{
      "MurloHasMore", required("userId", &MurloHasMore::user_id),
      required("hasMore", &MurloHasMore::has_more), deny_unknown_fields};
  return record;
}
// A table without members, written as {}. It is the answer of operations that have nothing to
// report.
const JsonRecord<Empty>& empty_record() {
  static const JsonRecord<Empty> record{"Empty"};
  return record;
}
// The three members are required, so a ready file that lacks one is refused when read and not
// taken as half filled.
const JsonRecord<ReadyRecord>& ready_record() {
  static const JsonRecord<ReadyRecord> record{
      "ReadyRecord", required("origin", &ReadyRecord::origin),
      required("caFile", &ReadyRecord::ca_file),
      required("controlToken", &ReadyRecord::control_token)};
  return record;
}

// Enum values become names here, and fault_of looks the names up again. A new kind or operation
// must therefore be known to both name functions.
FaultRecord fault_record_of(const SyncFault& fault) {
  FaultRecord record;
  record.kind = sync_fault_kind_name(fault.kind);
  record.operation = sync_operation_name(fault.operation);
  record.count = fault.count;
  record.status = fault.status;
  record.code = fault.code;
  record.retry_after = fault.retry_after;
  record.delay_ms = fault.delay.count();
  record.applied = fault.applied;
  return record;
}

// Filled by position. Most members are strings, so two swapped ones would still compile; keep this
// order, the struct's and that of share_of in step.
ShareRecord share_record_of(const FakeShare& share) {
  return {share.share_id,     share.document_id, share.operation_id,
          share.status,       share.generation,  share.published_revision,
          share.published_at, share.updated_at,  share.url,
          share.markdown};
}

// The inverse of share_record_of, with the same dependence on member order. It checks nothing and
// takes the status text as it is.
FakeShare share_of(const ShareRecord& record) {
  return {record.share_id,     record.document_id, record.operation_id,
          record.status,       record.generation,  record.published_revision,
          record.published_at, record.updated_at,  record.url,
          record.markdown};
}

// Takes the record by value because it fills the gaps in its own copy before checking.
std::optional<SyncFault> fault_of(FaultRecord record) {
  // Members left out read as zero or empty: they take the fault's own defaults.
  const SyncFault defaults;
  // Zero and empty stand for "left out", so an explicit count of 0 becomes the default count and
  // is not refused, while -1 stays and fails the check below. The same holds for a status of 0.
  if (record.operation.empty()) record.operation = sync_operation_name(defaults.operation);
  if (record.count == 0) record.count = defaults.count;
  if (record.status == 0) record.status = defaults.status;
  if (record.code.empty()) record.code = defaults.code;
  // The names are looked up after the defaults are in, so an empty operation has already become a
  // known name. An empty kind gets no default.
  const auto kind = sync_fault_kind_from_name(record.kind);
  const auto operation = sync_operation_from_name(record.operation);
  // The ranges are checked on the 64-bit values, before the casts to int below: a count up to
  // 1'000'000 and a status from 100 to 599 fit without loss. A status of 99 or 600 is refused, and
  // so is a negative delay.
  if (!kind || !operation || record.count < 1 || record.count > 1'000'000 || record.delay_ms < 0 ||
      record.status < 100 || record.status > 599) {
    return std::nullopt;
  }
  SyncFault fault;
  fault.kind = *kind;
  fault.operation = *operation;
  fault.count = static_cast<int>(record.count);
  fault.status = static_cast<int>(record.status);
  fault.code = record.code;
  // Absent stays absent, so a fault without a retry hint can be told from one with an empty hint.
  fault.retry_after = record.retry_after;
  fault.delay = std::chrono::milliseconds(record.delay_ms);
  fault.applied = record.applied;
  return fault;
}

}  // namespace orbel::testing::sync_fake

namespace orbel::core {

using namespace ::orbel::testing::sync_fake;

// Each line ties a type to its table and must match a declaration in the header. A new message
// needs four things: the struct, its accessor, a line here and a line there. The codecs belong to
// orbel::core, hence the namespace around them.
ORBEL_DEFINE_JSON_CODEC(TokenGrant, token_grant_record)
ORBEL_DEFINE_JSON_CODEC(UserRef, user_ref_record)
ORBEL_DEFINE_JSON_CODEC(WorkspaceAnswer, workspace_answer_record)
ORBEL_DEFINE_JSON_CODEC(KeyGrant, key_grant_record)
ORBEL_DEFINE_JSON_CODEC(ClaimedFlag, claimed_flag_record)
ORBEL_DEFINE_JSON_CODEC(FaultRecord, fault_record)
ORBEL_DEFINE_JSON_CODEC(StoredChangeRecord, stored_change_record)
ORBEL_DEFINE_JSON_CODEC(ChangesAnswer, changes_answer_record)
ORBEL_DEFINE_JSON_CODEC(AckAnswer, ack_answer_record)
ORBEL_DEFINE_JSON_CODEC(HeaderRecord, header_record)
ORBEL_DEFINE_JSON_CODEC(RequestRecord, request_record)
ORBEL_DEFINE_JSON_CODEC(RequestsAnswer, requests_answer_record)
ORBEL_DEFINE_JSON_CODEC(DeviceRecord, device_record)
ORBEL_DEFINE_JSON_CODEC(DevicesAnswer, devices_answer_record)
ORBEL_DEFINE_JSON_CODEC(ShareRecord, share_record)
ORBEL_DEFINE_JSON_CODEC(ShareAnswer, share_answer_record)
ORBEL_DEFINE_JSON_CODEC(CountRecord, count_record)
ORBEL_DEFINE_JSON_CODEC(CountsAnswer, counts_answer_record)
ORBEL_DEFINE_JSON_CODEC(MurloChangeGrant, murlo_change_grant_record)
ORBEL_DEFINE_JSON_CODEC(MurloHasMore, murlo_has_more_record)
ORBEL_DEFINE_JSON_CODEC(Empty, empty_record)
ORBEL_DEFINE_JSON_CODEC(ReadyRecord, ready_record)

}  // namespace orbel::core
