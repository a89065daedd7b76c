/*
 * Implements the HTTP operations of the sync service client, with the JSON shapes they send and
 * read. An operation builds a `SyncRequest`; most then go through `exchange`, which sends it,
 * checks status and content type, decodes the body and wipes it. The two Murlo calls that answer a
 * status send directly and leave those steps to `parse_murlo_status_response`. JSON records are
 * function-local statics, tied to their types by codecs in `orbel::core`. Decoding proves the
 * shape of a reply, while rules on values are checked afterwards, by the operation or by the share
 * checks at the end.
 */
#include "workspace_sync/sync_operations.hpp"

#include <string>
#include <utility>

#include "account/records.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/json/json_record.hpp"
#include "workspace_sync/reply_records.hpp"
#include "workspace_sync/sync_client_internal.hpp"

namespace orbel::desktop::workspace_sync {

// Bodies that exist only on the way out.
struct MurloGrantBody {
  std::string grant;
};
struct MurloPreferenceBody {
  bool enabled = false;
};

namespace {

using namespace core::json;

// Built on first use and then shared, as are the other records here, which avoids any dependence
// on the order of static initialisation between sources. The strings are the JSON names; the
// member pointers say where the values live.
const core::JsonRecord<ClaimWorkspaceRequest>& claim_request_record() {
  static const core::JsonRecord<ClaimWorkspaceRequest> record{
      "ClaimWorkspaceRequest", required("claimId", &ClaimWorkspaceRequest::claim_id),
      required("guestWorkspaceId", &ClaimWorkspaceRequest::guest_workspace_id),
      required("manifestHash", &ClaimWorkspaceRequest::manifest_hash)};
  return record;
}

const core::JsonRecord<RegisterDeviceRequest>& register_request_record() {
  static const core::JsonRecord<RegisterDeviceRequest> record{
      "RegisterDeviceRequest", required("deviceId", &RegisterDeviceRequest::device_id),
      required("name", &RegisterDeviceRequest::name),
      required("platform", &RegisterDeviceRequest::platform),
      required("appVersion", &RegisterDeviceRequest::app_version)};
  return record;
}

// Describes one change of a push. It serves both the single-change writer and, through the codec
// below, the elements of the `changes` list.
const core::JsonRecord<PushChange>& push_change_record() {
  static const core::JsonRecord<PushChange> record{
      "PushChange",
      required("changeId", &PushChange::change_id),
      required("deviceSequence", &PushChange::device_sequence),
      required("documentId", &PushChange::document_id),
      required("baseRevision", &PushChange::base_revision),
      required("isTombstone", &PushChange::is_tombstone),
      required("isPurge", &PushChange::is_purge),
      required("envelope", &PushChange::envelope),
      required("ciphertextHash", &PushChange::ciphertext_hash)};
  return record;
}

}  // namespace
}  // namespace orbel::desktop::workspace_sync

namespace orbel::core {
// The codec must be specialised before the push request's record uses a list of `PushChange`, as
// C++ does not allow a specialisation after the first use that would instantiate the template.
// That is why the workspace namespace is closed and reopened here. The record function is in an
// unnamed namespace, yet its qualified name can be used within this source.
template <>
struct JsonCodec<desktop::workspace_sync::PushChange>
    : JsonRecordCodec<desktop::workspace_sync::PushChange,
                      &desktop::workspace_sync::push_change_record> {};
}  // namespace orbel::core

namespace orbel::desktop::workspace_sync {
namespace {

// Writing `changes` goes through the codec above for each element.
const core::JsonRecord<PushChangesRequest>& push_request_record() {
  static const core::JsonRecord<PushChangesRequest> record{
      "PushChangesRequest", required("workspaceId", &PushChangesRequest::workspace_id),
      required("changes", &PushChangesRequest::changes)};
  return record;
}

const core::JsonRecord<AcknowledgeChangesRequest>& ack_request_record() {
  static const core::JsonRecord<AcknowledgeChangesRequest> record{
      "AcknowledgeChangesRequest",
      required("workspaceId", &AcknowledgeChangesRequest::workspace_id),
      required("serverSeq", &AcknowledgeChangesRequest::server_seq)};
  return record;
}

// Only the capability token and the expected generation are optional; the other members are part
// of every publish request.
const core::JsonRecord<PublishPublicShareRequest>& publish_request_record() {
  static const core::JsonRecord<PublishPublicShareRequest> record{
      "PublishPublicShareRequest",
      required("workspaceId", &PublishPublicShareRequest::workspace_id),
      required("publishedRevision", &PublishPublicShareRequest::published_revision),
      required("markdown", &PublishPublicShareRequest::markdown),
      required("operationId", &PublishPublicShareRequest::operation_id),
      optional("capabilityToken", &PublishPublicShareRequest::capability_token),
      optional("expectedGeneration", &PublishPublicShareRequest::expected_generation)};
  return record;
}

const core::JsonRecord<MurloPreferenceBody>& murlo_preference_record() {
  static const core::JsonRecord<MurloPreferenceBody> record{
      "MurloPreferenceBody", required("enabled", &MurloPreferenceBody::enabled)};
  return record;
}

}  // namespace

// Asks only that the fields are there with the right types. A status of any text or a generation
// of 0 still decodes; `check_public_share_metadata` is what refuses them.
const core::JsonRecord<PublicShareMetadata>& public_share_metadata_record() {
  static const core::JsonRecord<PublicShareMetadata> record{
      "PublicShareMetadata",
      required("shareId", &PublicShareMetadata::share_id),
      required("documentId", &PublicShareMetadata::document_id),
      required("operationId", &PublicShareMetadata::operation_id),
      required("status", &PublicShareMetadata::status),
      required("generation", &PublicShareMetadata::generation),
      required("publishedRevision", &PublicShareMetadata::published_revision),
      required("publishedAt", &PublicShareMetadata::published_at),
      required("updatedAt", &PublicShareMetadata::updated_at)};
  return record;
}

// `share` may be empty, and that is an ordinary answer: `get_public_share` passes it on as an
// empty optional, not as an error.
const core::JsonRecord<PublicShareGetResponse>& public_share_get_response_record() {
  static const core::JsonRecord<PublicShareGetResponse> record{
      "PublicShareGetResponse", optional_null("share", &PublicShareGetResponse::share)};
  return record;
}

const core::JsonRecord<PublicSharePublishResult>& public_share_publish_result_record() {
  static const core::JsonRecord<PublicSharePublishResult> record{
      "PublicSharePublishResult", required("share", &PublicSharePublishResult::share),
      required("url", &PublicSharePublishResult::url)};
  return record;
}

const core::JsonRecord<PublicShareRevokeResponse>& public_share_revoke_response_record() {
  static const core::JsonRecord<PublicShareRevokeResponse> record{
      "PublicShareRevokeResponse", required("revoked", &PublicShareRevokeResponse::revoked)};
  return record;
}

// The four Murlo replies share a pattern: `linked`, `status` and `disclaimer` are required, while
// the preference fields and the last sync time are optional. They also set `deny_unknown_fields`,
// which the public share records do not, so a field added by the service must be added here as
// well.
const core::JsonRecord<MurloLinkResult>& murlo_link_result_record() {
  static const core::JsonRecord<MurloLinkResult> record{
      "MurloLinkResult",
      deny_unknown_fields,
      required("linked", &MurloLinkResult::linked),
      required("status", &MurloLinkResult::status),
      optional("workspaceId", &MurloLinkResult::workspace_id),
      optional("guide", &MurloLinkResult::guide),
      optional("syncEnabled", &MurloLinkResult::sync_enabled),
      optional("preferenceSupported", &MurloLinkResult::preference_supported),
      optional("automaticSyncAvailable", &MurloLinkResult::automatic_sync_available),
      optional("lastSyncedAt", &MurloLinkResult::last_synced_at),
      required("disclaimer", &MurloLinkResult::disclaimer)};
  return record;
}

// The counters and `hasMore` are required, so a reply without one of them is a protocol error and
// is not read as zero or false.
const core::JsonRecord<MurloSyncResult>& murlo_sync_result_record() {
  static const core::JsonRecord<MurloSyncResult> record{
      "MurloSyncResult",
      deny_unknown_fields,
      required("linked", &MurloSyncResult::linked),
      required("status", &MurloSyncResult::status),
      required("imported", &MurloSyncResult::imported),
      required("unchanged", &MurloSyncResult::unchanged),
      required("unavailable", &MurloSyncResult::unavailable),
      required("skipped", &MurloSyncResult::skipped),
      required("hasMore", &MurloSyncResult::has_more),
      optional("syncEnabled", &MurloSyncResult::sync_enabled),
      optional("preferenceSupported", &MurloSyncResult::preference_supported),
      optional("automaticSyncAvailable", &MurloSyncResult::automatic_sync_available),
      optional("lastSyncedAt", &MurloSyncResult::last_synced_at),
      required("disclaimer", &MurloSyncResult::disclaimer)};
  return record;
}

// Read for two operations, the status query and the change of preference, which both go through
// `parse_murlo_status_response`.
const core::JsonRecord<MurloStatusResult>& murlo_status_result_record() {
  static const core::JsonRecord<MurloStatusResult> record{
      "MurloStatusResult",
      deny_unknown_fields,
      required("linked", &MurloStatusResult::linked),
      required("status", &MurloStatusResult::status),
      required("importedTasks", &MurloStatusResult::imported_tasks),
      optional("syncEnabled", &MurloStatusResult::sync_enabled),
      optional("preferenceSupported", &MurloStatusResult::preference_supported),
      optional("automaticSyncAvailable", &MurloStatusResult::automatic_sync_available),
      optional("lastSyncedAt", &MurloStatusResult::last_synced_at),
      required("disclaimer", &MurloStatusResult::disclaimer)};
  return record;
}

const core::JsonRecord<MurloRevokeResult>& murlo_revoke_result_record() {
  static const core::JsonRecord<MurloRevokeResult> record{
      "MurloRevokeResult",
      deny_unknown_fields,
      required("revoked", &MurloRevokeResult::revoked),
      required("linked", &MurloRevokeResult::linked),
      required("status", &MurloRevokeResult::status),
      optional("syncEnabled", &MurloRevokeResult::sync_enabled),
      optional("preferenceSupported", &MurloRevokeResult::preference_supported),
      optional("automaticSyncAvailable", &MurloRevokeResult::automatic_sync_available),
      optional("lastSyncedAt", &MurloRevokeResult::last_synced_at),
      required("disclaimer", &MurloRevokeResult::disclaimer)};
  return record;
}

}  // namespace orbel::desktop::workspace_sync

namespace orbel::core {
namespace ws = desktop::workspace_sync;
// Ties the reply types to their records, which is how `decode_record` can read them by type alone.
// A new reply type that goes through `decode_record` needs its codec as well as its record.
ORBEL_DEFINE_JSON_CODEC(ws::PublicShareMetadata, ws::public_share_metadata_record)
ORBEL_DEFINE_JSON_CODEC(ws::PublicShareGetResponse, ws::public_share_get_response_record)
ORBEL_DEFINE_JSON_CODEC(ws::PublicSharePublishResult, ws::public_share_publish_result_record)
ORBEL_DEFINE_JSON_CODEC(ws::PublicShareRevokeResponse, ws::public_share_revoke_response_record)
ORBEL_DEFINE_JSON_CODEC(ws::MurloLinkResult, ws::murlo_link_result_record)
ORBEL_DEFINE_JSON_CODEC(ws::MurloSyncResult, ws::murlo_sync_result_record)
ORBEL_DEFINE_JSON_CODEC(ws::MurloStatusResult, ws::murlo_status_result_record)
ORBEL_DEFINE_JSON_CODEC(ws::MurloRevokeResult, ws::murlo_revoke_result_record)
}  // namespace orbel::core

namespace orbel::desktop::workspace_sync {
namespace {

using Method = account::AccountHttpMethod;

// Ends in a slash because `share_path` appends the document id directly.
constexpr std::string_view kSharesPath = "/v1/shares/";
// The body of Murlo calls without parameters. Sending an empty object instead of no body means
// that the request still carries its JSON content type.
constexpr std::string_view kEmptyObject = "{}";

// A reply record of ours, read by the toolkit; the reader's message is not kept.
template <class T>
SyncResult<T> decode_record(std::string_view body) {
  // Any reading failure, whether broken JSON or a missing required field, becomes the same
  // Protocol error.
  auto decoded = core::read_json<T>(body);
  if (!decoded) return std::unexpected(SyncError::protocol());
  return std::move(*decoded);
}

// The reply rule around one exchange: send, check status and content type, decode, and wipe
// the body on every path.
template <class T, class Decode>
SyncResult<T> exchange(const HttpSyncServiceClient& client, SyncRequest request,
                       std::initializer_list<std::uint16_t> success, Decode decode) {
  auto reply = ORBEL_TRY(client.send(std::move(request)));
  // Declared after `reply`, so it is destroyed first and wipes the string while that still exists.
  // From here on a refused status, a wrong content type and a failed decoding all leave through
  // this wipe.
  WipedBody wiped(reply.body);
  ORBEL_TRY(check_json_reply(reply, success));
  // The decoder is given a view into the body that is about to be wiped, so `T` must own its data
  // and keep no view of the text.
  return decode(std::string_view(reply.body));
}

// An id placed into a URL path: it must be an id, and not one of dots alone, which URL
// resolution would turn into another path of the service (with the user's token).
SyncResult<std::string> share_path(std::string_view document_id) {
  // An id of "a.b" gets past the dot test because of its letters, while ".", ".." and an empty id
  // do not. Unchecked, "/v1/shares/.." would resolve to "/v1/". The id is appended without
  // escaping, so this check is all that guards the path, and it fails before any request is sent.
  if (!is_sync_id(document_id) || document_id.find_first_not_of('.') == std::string_view::npos) {
    return std::unexpected(SyncError::protocol());
  }
  std::string path(kSharesPath);
  path += document_id;
  return path;
}

// The headers shared by the operations that change workspace or device state: claim, register,
// push and acknowledge. The device id is copied, so the list does not depend on the caller's view.
SyncHeaderList device_and_key(std::string_view device_id, std::string idempotency_key) {
  return {{"x-kez-device-id", std::string(device_id)},
          {"idempotency-key", std::move(idempotency_key)}};
}

// Only whether the text parses counts; the parsed time is dropped.
bool is_strict_date_time(std::string_view text) { return core::parse_rfc3339(text).has_value(); }

}  // namespace

// Goes through the codec, so a change is written by the same record as inside a whole push
// request.
std::string write_push_change_json(const PushChange& change) {
  return core::to_json_string(change);
}

// Also used by `push_changes` for its body, so the text a caller gets here is the text that is
// sent for the same request.
std::string write_push_changes_request_json(const PushChangesRequest& request) {
  std::string out;
  push_request_record().write(out, request);
  return out;
}

std::string write_publish_public_share_request_json(const PublishPublicShareRequest& request) {
  std::string out;
  publish_request_record().write(out, request);
  return out;
}

// --- the fourteen operations -------------------------------------------------------------------

SyncResult<ClaimWorkspaceResponse> HttpSyncServiceClient::claim_workspace(
    std::string_view device_id, ClaimWorkspaceRequest request) {
  // The claim id is both a body field and the idempotency key, so repeating a claim with the same
  // id repeats the key. It is copied, not moved, because the body is written from `request`
  // afterwards. The empty string puts a value into the optional; without it the dereference below
  // would be undefined.
  SyncRequest frame{.method = Method::Post,
                    .path = "/v1/workspaces/claim",
                    .headers = device_and_key(device_id, request.claim_id),
                    .json_body = std::string()};
  claim_request_record().write(*frame.json_body, request);
  auto response = ORBEL_TRY(exchange<ClaimWorkspaceResponse>(*this, std::move(frame), {200, 201},
                                                             read_claim_workspace_response));
  // The decoded workspace id is checked here, so that callers do not get a claim result whose id
  // breaks the id rule.
  if (!is_sync_id(response.workspace_id)) return std::unexpected(SyncError::protocol());
  return response;
}

SyncResult<void> HttpSyncServiceClient::register_device(std::string_view device_id,
                                                        RegisterDeviceRequest request) {
  // The idempotency key depends on the device id alone: device "d1" always sends
  // "sync-register-d1", whatever name, platform or app version the body holds.
  SyncRequest frame{.method = Method::Post,
                    .path = "/v1/devices/register",
                    .headers = device_and_key(device_id, "sync-register-" + std::string(device_id)),
                    .json_body = std::string()};
  register_request_record().write(*frame.json_body, request);
  auto response = ORBEL_TRY(exchange<RegisterDeviceResponse>(*this, std::move(frame), {200},
                                                             read_register_device_response));
  // The reply must name the device that was registered, byte for byte; its other fields are not
  // passed on.
  if (response.id != device_id) return std::unexpected(SyncError::protocol());
  return {};
}

SyncResult<RecoveryKeyResponse> HttpSyncServiceClient::fetch_recovery_key() {
  // Returns the reply as decoded. Algorithm, key version and key length are judged by
  // `read_workspace_key`, which also consumes the key text.
  return exchange<RecoveryKeyResponse>(
      *this, SyncRequest{.method = Method::Get, .path = "/v1/keys/recovery"}, {200},
      read_recovery_key_response);
}

SyncResult<std::optional<PublicShareMetadata>> HttpSyncServiceClient::get_public_share(
    std::string_view document_id) {
  auto path = ORBEL_TRY(share_path(document_id));
  // The version header goes with all three public share operations. The metadata returned here has
  // only been decoded; `fetch_public_share` adds the checks on its values.
  auto response = ORBEL_TRY(exchange<PublicShareGetResponse>(
      *this,
      SyncRequest{
          .method = Method::Get, .path = std::move(path), .headers = public_share_version_header()},
      {200}, decode_record<PublicShareGetResponse>));
  return std::move(response.share);
}

SyncResult<PublicSharePublishResult> HttpSyncServiceClient::publish_public_share(
    std::string_view document_id, PublishPublicShareRequest request) {
  auto path = ORBEL_TRY(share_path(document_id));
  // The path was settled first, so a bad document id costs neither serialisation nor a request.
  // Both 200 and 201 count as success, and the result does not tell the caller which one came.
  SyncRequest frame{.method = Method::Put,
                    .path = std::move(path),
                    .headers = public_share_version_header(),
                    .json_body = write_publish_public_share_request_json(request)};
  return exchange<PublicSharePublishResult>(*this, std::move(frame), {200, 201},
                                            decode_record<PublicSharePublishResult>);
}

SyncResult<bool> HttpSyncServiceClient::revoke_public_share_remote(
    std::string_view document_id, std::int64_t expected_generation,
    std::string_view expected_operation_id) {
  auto path = ORBEL_TRY(share_path(document_id));
  // The expectations travel in the query, as this request has no body: generation 3 and operation
  // "op-1" give `expectedGeneration=3&expectedOperationId=op-1`.
  SyncRequest frame{.method = Method::Delete,
                    .path = std::move(path),
                    .query = {{"expectedGeneration", std::to_string(expected_generation)},
                              {"expectedOperationId", std::string(expected_operation_id)}},
                    .headers = public_share_version_header()};
  auto response = ORBEL_TRY(exchange<PublicShareRevokeResponse>(
      *this, std::move(frame), {200}, decode_record<PublicShareRevokeResponse>));
  // False is a valid answer and not an error, so the caller has to look at the value as well as at
  // the result's success.
  return response.revoked;
}

SyncResult<PushResponse> HttpSyncServiceClient::push_changes(std::string_view device_id,
                                                             std::string_view idempotency_key,
                                                             PushChangesRequest request) {
  // Here the caller supplies the idempotency key, while claim, register and acknowledge derive
  // theirs from their arguments. A retry of the same push should therefore bring the same key. The
  // reply is not compared with the changes sent; that is left to the caller.
  SyncRequest frame{.method = Method::Post,
                    .path = "/v1/sync/changes:push",
                    .headers = device_and_key(device_id, std::string(idempotency_key)),
                    .json_body = write_push_changes_request_json(request)};
  return exchange<PushResponse>(*this, std::move(frame), {200}, read_push_response);
}

SyncResult<PullResponse> HttpSyncServiceClient::pull_changes(PullChangesQuery query) {
  // Asks for one page: an `after` of 40 and a `limit` of 100 are sent as `after=40&limit=100`,
  // with no range check here. The header tells the service the highest envelope schema version
  // this build reads. No device id is sent.
  SyncRequest frame{
      .method = Method::Get,
      .path = "/v1/sync/changes:pull",
      .query = {{"workspaceId", std::move(query.workspace_id)},
                {"after", std::to_string(query.after)},
                {"limit", std::to_string(query.limit)}},
      .headers = {{"x-kez-sync-envelope-max-version", std::to_string(kMaxEnvelopeSchemaVersion)}}};
  return exchange<PullResponse>(*this, std::move(frame), {200}, read_pull_response);
}

SyncResult<std::int64_t> HttpSyncServiceClient::acknowledge_changes(
    std::string_view device_id, AcknowledgeChangesRequest request) {
  // Workspace "w1" at sequence 42 gives "sync-ack-w1-42". Repeating an acknowledgement repeats its
  // key, while a later sequence gets a new one. Built before the body, from the same two fields,
  // so key and body cannot disagree.
  std::string key = "sync-ack-" + request.workspace_id + "-" + std::to_string(request.server_seq);
  SyncRequest frame{.method = Method::Post,
                    .path = "/v1/sync/acks",
                    .headers = device_and_key(device_id, std::move(key)),
                    .json_body = std::string()};
  ack_request_record().write(*frame.json_body, request);
  auto response =
      ORBEL_TRY(exchange<AckResponse>(*this, std::move(frame), {200}, read_ack_response));
  // Returned without being compared to the sequence sent; the sync cycle makes that comparison
  // before it records anything.
  return response.server_seq;
}

SyncResult<MurloLinkResult> HttpSyncServiceClient::link_murlo(std::string grant) {
  // `grant` is a by-value parameter, so this wipes the operation's own copy when it returns; a
  // copy kept by the caller is the caller's to wipe.
  WipedBody wiped_grant(grant);
  // Reserved for the longest escaping up front, so the body never moves and leaves a copy.
  std::string body;
  body.reserve(grant.size() * 6 + 16);
  body.append("{\"grant\":");
  core::write_json(body, grant);
  body.push_back('}');
  return exchange<MurloLinkResult>(*this,
                                   SyncRequest{.method = Method::Post,
                                               .path = "/v1/murlo/link",
                                               .headers = murlo_preference_version_header(),
                                               .json_body = std::move(body)},
                                   {200}, decode_record<MurloLinkResult>);
}

SyncResult<MurloSyncResult> HttpSyncServiceClient::sync_murlo() {
  // Makes one request and does not loop: when `hasMore` comes back true, it is the caller that
  // decides whether to sync again.
  return exchange<MurloSyncResult>(*this,
                                   SyncRequest{.method = Method::Post,
                                               .path = "/v1/murlo/sync",
                                               .headers = murlo_preference_version_header(),
                                               .json_body = std::string(kEmptyObject)},
                                   {200}, decode_record<MurloSyncResult>);
}

SyncResult<MurloStatusResult> HttpSyncServiceClient::get_murlo_status() {
  // Only the sending happens here. The reply is moved into the parser, which applies the reply
  // rule and the wipe that `exchange` provides for other operations.
  auto reply = ORBEL_TRY(send(SyncRequest{.method = Method::Get,
                                          .path = "/v1/murlo/status",
                                          .headers = murlo_preference_version_header()}));
  return parse_murlo_status_response(std::move(reply));
}

SyncResult<MurloStatusResult> HttpSyncServiceClient::set_murlo_preference(bool enabled) {
  std::string body;
  // Gives `{"enabled":true}` or `{"enabled":false}`. The service answers with the full status, so
  // the caller sees the state after the change without a second request.
  murlo_preference_record().write(body, MurloPreferenceBody{enabled});
  auto reply = ORBEL_TRY(send(SyncRequest{.method = Method::Post,
                                          .path = "/v1/murlo/preference",
                                          .headers = murlo_preference_version_header(),
                                          .json_body = std::move(body)}));
  return parse_murlo_status_response(std::move(reply));
}

SyncResult<MurloRevokeResult> HttpSyncServiceClient::revoke_murlo() {
  // The answer has a `revoked` flag next to `linked` and `status`, and these are passed on as they
  // came, without a check that they agree.
  return exchange<MurloRevokeResult>(*this,
                                     SyncRequest{.method = Method::Post,
                                                 .path = "/v1/murlo/revoke",
                                                 .headers = murlo_preference_version_header(),
                                                 .json_body = std::string(kEmptyObject)},
                                     {200}, decode_record<MurloRevokeResult>);
}

SyncResult<MurloStatusResult> parse_murlo_status_response(account::AuthorizedResponse reply) {
  // The reply is taken by value, so the function owns the body it wipes and can be used without a
  // client. As in `exchange`, the holder is set up before the first check that can fail.
  WipedBody wiped(reply.body);
  ORBEL_TRY(check_json_reply(reply, {200}));
  return decode_record<MurloStatusResult>(reply.body);
}

// --- checked share reading -----------------------------------------------------------------------

SyncResult<std::optional<PublicShareMetadata>> fetch_public_share(
    const SyncServiceConnection& connection, std::string_view document_id) {
  // Checked before the client is called, so the id rule holds for any implementation of the client
  // interface.
  if (!is_sync_id(document_id)) return std::unexpected(SyncError::protocol());
  auto share = ORBEL_TRY(connection.client->get_public_share(document_id));
  // An empty result skips the checks and is returned as "no share". A share that fails them is an
  // error and is not turned into an empty result.
  if (share) ORBEL_TRY(check_public_share_metadata(*share, document_id));
  return share;
}

SyncResult<void> check_public_share_metadata(const PublicShareMetadata& share,
                                             std::string_view expected_document_id) {
  // A well-formed reply about another document is refused too. Generations start at 1 and
  // revisions at 0, so generation 1 with revision 0 passes and generation 0 does not. A revoked
  // share passes as well, so callers must look at `status` before treating it as live. The error
  // does not tell which condition failed.
  const bool ok = is_sync_id(share.share_id) && is_sync_id(share.document_id) &&
                  is_sync_id(share.operation_id) && share.document_id == expected_document_id &&
                  (share.status == "active" || share.status == "revoked") && share.generation > 0 &&
                  share.published_revision >= 0 && is_strict_date_time(share.published_at) &&
                  is_strict_date_time(share.updated_at);
  if (!ok) return std::unexpected(SyncError::protocol());
  return {};
}

}  // namespace orbel::desktop::workspace_sync
