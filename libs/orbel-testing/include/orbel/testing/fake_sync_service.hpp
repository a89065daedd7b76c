#pragma once
// A fake of the maker's sync service on 127.0.0.1 over TLS (a test authority, see test_ca.hpp),
// for tests of the sync client, the sync rounds and the share commands, in-process or shared by
// several devices through its own process (orbel-fake-sync, fake_sync_control.hpp).
//
// It keeps what the real service keeps, per account and per workspace: the workspace an
// account claimed, the server sequence (consecutive per workspace from 1), every pushed change
// with its metadata, the pushing device and its envelope exactly as pushed (the fake never opens
// an envelope), device registrations, acknowledgements per device, the recovery key per key
// version, every idempotency key with its first answer, the claims, and the public shares with
// their generations and operation ids. It reads what clients send as strictly as a service
// would: the declared content type, JSON bodies of exactly the documented members, the
// documented headers and query pairs, and at most 16 MiB a request.
//
// Answers it chose where the protocol leaves the service's side open:
// - no or an unknown bearer token: 401 ACCOUNT_TOKEN_INVALID;
// - a workspace that is not the caller's (another account's or none at all): 404
//   WORKSPACE_NOT_FOUND, the same answer for both, so an account learns nothing of another's;
// - a body or header outside the documented form: 400 INVALID_REQUEST; another content type:
//   415 UNSUPPORTED_MEDIA_TYPE; more than 16 MiB: 413 REQUEST_TOO_LARGE;
// - an idempotency key used again with another request: 422 IDEMPOTENCY_KEY_REUSED (the same
//   request again answers its first answer, status and bytes; a refused request is not kept,
//   so a corrected one may use its key); keys are scoped to the account and the sending device
//   ("x-kez-device-id", since every device acknowledges under the same key) and forgotten after
//   `idempotency_key_lifetime`, as services forget them, so a device may register again with a
//   new application version a day later; the keys of claim, registration and acknowledgement
//   must be the ones the protocol derives (else 400 INVALID_IDEMPOTENCY_KEY);
// - a push or acknowledgement from a device the account has not registered: 403
//   DEVICE_NOT_REGISTERED;
// - a change id the workspace already holds: its receipt again, "duplicate" true, when the change
//   is the same; 409 CHANGE_ID_CONFLICT when it differs; a "ciphertextHash" that is not the
//   SHA-256 of the decoded ciphertext: 400 CIPHERTEXT_HASH_MISMATCH;
// - a pull "limit" above 500 is served as 500; a page holding an envelope of a schema version
//   above "x-kez-sync-envelope-max-version": 426 CLIENT_UPGRADE_REQUIRED;
// - an acknowledgement beyond the workspace's last sequence: 409 ACK_OUT_OF_RANGE;
// - a guest workspace another account claimed: 409 GUEST_WORKSPACE_ALREADY_CLAIMED; an account
//   has one workspace: its first claim makes it (201), every later claim answers it (200);
// - shares: publishing over an active share needs its generation as "expectedGeneration" and,
//   when a token is sent, its token; publishing where no share is active must send neither
//   (409 SHARE_SNAPSHOT_CONFLICT, 409 SHARE_TOKEN_MISMATCH); Markdown above 4 MiB: 413
//   SHARE_TOO_LARGE; an operation id used before for the document: 409
//   SHARE_OPERATION_ID_REUSED; a republish keeps the share's URL, a publish after
//   a revoke makes a new one; another "x-kez-public-share-version": 426
//   PUBLIC_SHARE_UPGRADE_REQUIRED; a document id outside the id alphabet, or of dots alone
//   (which URL resolution would turn into another path): 400 INVALID_REQUEST;
// - the "claimed" member of a claim answer is what the test set (`set_claimed`); the claim
//   takes effect either way;
// - Murlo: every Murlo request must carry "x-kez-murlo-preference-version: 1" (else 400
//   INVALID_REQUEST); a link whose grant is "no-murlo-account" finds no Murlo account, any other
//   links the account (its workspace id answered); a sync while unlinked is 409
//   MURLO_NOT_LINKED, while switched off 409 MURLO_SYNC_DISABLED, and otherwise places the
//   changes queued with `queue_murlo_change` into the workspace feed, counting them imported;
//   every answer carries the preference block and the Kez·Murlo disclaimer.
// Every error is {"error":{"code":"..."}} as application/json.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orbel/core/base/time.hpp"
#include "orbel/testing/fake_http_server.hpp"

namespace orbel::testing {

// The operations of the service, for faults and counters.
enum class SyncOperation {
  Claim,           // POST /v1/workspaces/claim
  RegisterDevice,  // POST /v1/devices/register
  RecoveryKey,     // GET /v1/keys/recovery
  GetShare,        // GET /v1/shares/{documentId}
  PublishShare,    // PUT /v1/shares/{documentId}
  RevokeShare,     // DELETE /v1/shares/{documentId}
  Push,            // POST /v1/sync/changes:push
  Pull,            // GET /v1/sync/changes:pull
  Ack,             // POST /v1/sync/acks
  MurloLink,        // POST /v1/murlo/link
  MurloSync,        // POST /v1/murlo/sync
  MurloStatus,      // GET /v1/murlo/status
  MurloPreference,  // POST /v1/murlo/preference
  MurloRevoke,      // POST /v1/murlo/revoke
  Other,           // anything else (unknown paths)
  Any,             // in a fault: every operation
};

// "claim", "registerDevice", ... ("other", "any"); and back.
const char* sync_operation_name(SyncOperation operation);
std::optional<SyncOperation> sync_operation_from_name(std::string_view name);

enum class SyncFaultKind {
  Status,            // `status` with {"error":{"code":`code`}} (and Retry-After when given)
  WrongContentType,  // the answer's body sent as text/plain
  MalformedJson,     // a 200 application/json body that is not JSON
  CutBody,           // the answer's length declared, half its body sent, the connection closed
  Delay,             // the answer sent after `delay` (the request takes effect after the wait)
  // Pull only; each changes the true page of the request:
  PullGap,                // a change left out (one change alone: its sequence raised by one)
  PullRepeat,             // the first change sent twice
  PullOutOfOrder,         // the first two changes swapped
  PullOverflow,           // one change more than the request's limit, when the workspace has it
  PullForeignEnvelope,    // the first change carries the envelope of another workspace's change
  PullForeignKeyVersion,  // the first change's envelope names the next key version
};

const char* sync_fault_kind_name(SyncFaultKind kind);
std::optional<SyncFaultKind> sync_fault_kind_from_name(std::string_view name);

// One fault and the requests it hits: the next `count` requests of `operation` (Any: of every
// operation but the control endpoint). Faults are tried in the order injected; a request takes
// at most one.
struct SyncFault {
  SyncFaultKind kind = SyncFaultKind::Status;
  SyncOperation operation = SyncOperation::Any;
  int count = 1;
  // Status: the status and error code, and the Retry-After value sent with it (for 429, 503).
  int status = 503;
  std::string code = "SERVICE_UNAVAILABLE";
  std::optional<std::string> retry_after{};
  // Delay: how long the answer waits (tests keep it a little past the client's timeout).
  std::chrono::milliseconds delay{0};
  // Status: whether the request takes effect (state changed, its answer kept for its
  // idempotency key) before the error replaces its answer. Under the other kinds the request
  // always takes effect: it is the reply that breaks (a push whose receipt is lost is
  // {CutBody, Push}).
  bool applied = false;
};

// A push whose receipt is lost after the change was stored.
SyncFault lost_push_receipt();

// The workspace key as the recovery-key endpoint answers it.
struct RecoveryKey {
  std::string algorithm = "AES-256-GCM";
  std::uint32_t key_version = 1;
  std::string recovery_key;  // Base64 of the key
  friend bool operator==(const RecoveryKey&, const RecoveryKey&) = default;
};

// A change as the workspace holds it.
struct StoredSyncChange {
  std::int64_t server_seq = 0;
  std::string change_id;
  std::string device_id;  // the device that pushed it ("x-kez-device-id")
  std::int64_t device_sequence = 0;
  std::string document_id;
  std::int64_t base_revision = 0;
  bool is_tombstone = false;
  bool is_purge = false;
  std::string envelope;  // the "envelope" value's JSON text exactly as pushed
  std::string ciphertext_hash;
  friend bool operator==(const StoredSyncChange&, const StoredSyncChange&) = default;
};

struct SyncDeviceRegistration {
  std::string device_id;
  std::string name;
  std::string platform;
  std::string app_version;
  friend bool operator==(const SyncDeviceRegistration&, const SyncDeviceRegistration&) = default;
};

// A document's public share as the service holds it.
struct FakeShare {
  std::string share_id;
  std::string document_id;
  std::string operation_id;
  std::string status;  // "active" or "revoked"
  std::int64_t generation = 0;
  std::int64_t published_revision = 0;
  std::string published_at;
  std::string updated_at;
  std::string url;
  std::string markdown;
};

// A change the Murlo side of the service places into an account's workspace feed at its next
// Murlo sync: an envelope the test sealed (the fake never opens one), under the service's own
// device id.
struct MurloFeedChange {
  std::string change_id;
  std::string document_id;
  std::string envelope;  // the envelope's JSON text
  std::string ciphertext_hash;
  std::string device_id = "murlo-cloud-importer";
};

struct FakeSyncServiceOptions {
  // The service's clock (share times, idempotency key lifetimes); none: the system clock. Must
  // outlive the service.
  const core::Clock* clock = nullptr;
  std::chrono::seconds idempotency_key_lifetime{std::chrono::hours(24)};
  // When not empty, the control endpoint under /__control/ answers requests that carry it in
  // "x-fake-sync-control" (fake_sync_control.hpp); empty: /__control/ is an unknown path.
  std::string control_token;
  // The "claimed" member of claim answers.
  bool claimed = true;
};

class FakeSyncService {
 public:
  // Starts listening at once; panics when it cannot.
  explicit FakeSyncService(FakeSyncServiceOptions options = {});
  // Lets delayed answers go and stops the server.
  ~FakeSyncService();
  FakeSyncService(const FakeSyncService&) = delete;
  FakeSyncService& operator=(const FakeSyncService&) = delete;

  // "https://127.0.0.1:<port>/", as KEZ_ORBEL_SYNC_URL names it.
  std::string origin() const;
  // origin() without its '/' + `path` ("/v1/..." ).
  std::string url(std::string_view path) const;
  const std::string& ca_file() const;

  // Requests carrying "authorization: Bearer <token>" act for the account. A token may be
  // given again for another account.
  void accept_token(std::string token, std::string account_user_id);
  // The account's workspace, made (with a fresh random key of version 1) when it has none, as
  // if the account had claimed one.
  std::string ensure_workspace(const std::string& account_user_id);
  std::optional<std::string> workspace_of(const std::string& account_user_id) const;
  // Stores `key` under its version and makes it the one the endpoint answers. Answers false
  // when the workspace does not exist.
  bool set_recovery_key(const std::string& workspace_id, RecoveryKey key);
  std::optional<RecoveryKey> recovery_key(const std::string& workspace_id,
                                          std::uint32_t key_version) const;
  void set_claimed(bool claimed);

  void inject(SyncFault fault);
  void clear_faults();
  // Faults not yet used up.
  std::vector<SyncFault> pending_faults() const;

  // What the service holds (empty or none when the workspace, device or share is unknown).
  std::vector<StoredSyncChange> changes(const std::string& workspace_id) const;
  std::optional<std::int64_t> acknowledged(const std::string& workspace_id,
                                           const std::string& device_id) const;
  std::vector<SyncDeviceRegistration> devices(const std::string& account_user_id) const;
  std::optional<FakeShare> share(const std::string& workspace_id,
                                 const std::string& document_id) const;
  // The workspace a claim id was answered with.
  std::optional<std::string> claim_workspace(const std::string& claim_id) const;

  // Murlo: a change for the account's next Murlo sync; whether that sync answers "hasMore";
  // whether the account is linked now.
  void queue_murlo_change(const std::string& account_user_id, MurloFeedChange change);
  void set_murlo_has_more(const std::string& account_user_id, bool has_more);
  bool murlo_linked(const std::string& account_user_id) const;

  // Every request but the control endpoint's, in arrival order.
  std::vector<RecordedRequest> requests() const;
  // Requests per operation, and faults that replaced or changed an answer.
  std::map<SyncOperation, std::size_t> request_counts() const;
  std::size_t faults_fired() const;

  // What the service holds; defined and used by its own sources only.
  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace orbel::testing
