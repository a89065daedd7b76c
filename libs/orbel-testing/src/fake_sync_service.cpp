/*
 * Runs the fake sync service on a FakeHttpServer in HTTPS mode and gives tests the means to script
 * and inspect it. A request goes from the server's handler to State::serve, which records it,
 * checks size, token and route, picks at most one injected fault, and lets run_endpoint build the
 * answer that the fault may then spoil. Handler and test-facing methods share one State, guarded
 * by its mutex; lookups hand out copies, so results stay valid after the lock is gone. A bearer
 * token must be registered through accept_token before requests carrying it get past the check.
 */
#include "orbel/testing/fake_sync_service.hpp"

#include <algorithm>
#include <utility>

#include "fake_sync_state.hpp"
#include "fake_sync_wire.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/random.hpp"
#include "orbel/core/crypto/base64.hpp"

namespace orbel::testing {

using sync_fake::Account;
using sync_fake::Reply;
using sync_fake::ServiceError;
using sync_fake::Workspace;

namespace {

// 16u << 20 is 16,777,216 bytes. A body of exactly this size still passes, since serve refuses
// only larger ones.
constexpr std::size_t kMaxRequestBytes = 16u << 20;

struct Names {
  SyncOperation operation;
  const char* name;
};
// Read in both directions, by operation and by name, so each name must be unique or the later row
// could not be found by name.
constexpr Names kOperationNames[] = {
    {SyncOperation::Claim, "claim"},
    {SyncOperation::RegisterDevice, "registerDevice"},
    {SyncOperation::RecoveryKey, "recoveryKey"},
    {SyncOperation::GetShare, "getShare"},
    {SyncOperation::PublishShare, "publishShare"},
    {SyncOperation::RevokeShare, "revokeShare"},
    {SyncOperation::Push, "push"},
    {SyncOperation::Pull, "pull"},
    {SyncOperation::Ack, "ack"},
    {SyncOperation::Other, "other"},
    {SyncOperation::Any, "any"},
};

struct FaultNames {
  SyncFaultKind kind;
  const char* name;
};
constexpr FaultNames kFaultNames[] = {
    {SyncFaultKind::Status, "status"},
    {SyncFaultKind::WrongContentType, "wrongContentType"},
    {SyncFaultKind::MalformedJson, "malformedJson"},
    {SyncFaultKind::CutBody, "cutBody"},
    {SyncFaultKind::Delay, "delay"},
    {SyncFaultKind::PullGap, "pullGap"},
    {SyncFaultKind::PullRepeat, "pullRepeat"},
    {SyncFaultKind::PullOutOfOrder, "pullOutOfOrder"},
    {SyncFaultKind::PullOverflow, "pullOverflow"},
    {SyncFaultKind::PullForeignEnvelope, "pullForeignEnvelope"},
    {SyncFaultKind::PullForeignKeyVersion, "pullForeignKeyVersion"},
};

// 32 random bytes give the 256 bits that AES-256 needs; the key is kept as base64 text.
RecoveryKey fresh_key(std::uint32_t version) {
  const auto bytes = core::secure_random_bytes(32);
  return RecoveryKey{"AES-256-GCM", version, core::base64_encode(bytes)};
}

ScriptedReply json_reply(const Reply& reply) {
  return ScriptedReply{reply.status, {}, reply.body, "application/json"};
}

}  // namespace

// --- names -----------------------------------------------------------------------------------

const char* sync_operation_name(SyncOperation operation) {
  for (const Names& entry : kOperationNames) {
    if (entry.operation == operation) return entry.name;
  }
  // An operation without a row in the table also comes out as "other", so the name does not always
  // lead back to the same operation.
  return "other";
}

std::optional<SyncOperation> sync_operation_from_name(std::string_view name) {
  for (const Names& entry : kOperationNames) {
    if (name == entry.name) return entry.operation;
  }
  // Unlike the lookup by operation, an unknown name has no fallback, so the caller can tell a typo
  // from "other".
  return std::nullopt;
}

const char* sync_fault_kind_name(SyncFaultKind kind) {
  for (const FaultNames& entry : kFaultNames) {
    if (entry.kind == kind) return entry.name;
  }
  return "status";
}

std::optional<SyncFaultKind> sync_fault_kind_from_name(std::string_view name) {
  for (const FaultNames& entry : kFaultNames) {
    if (name == entry.name) return entry.kind;
  }
  return std::nullopt;
}

// A CutBody fault acts on the finished reply, so the push endpoint has already run when the client
// receives a broken answer. That lets a test check how a client retries a push whose outcome it
// never learned.
SyncFault lost_push_receipt() {
  SyncFault fault;
  fault.kind = SyncFaultKind::CutBody;
  fault.operation = SyncOperation::Push;
  return fault;
}

ScriptedReply error_reply(const ServiceError& error, std::optional<std::string> retry_after) {
  ScriptedReply reply{error.status, {}, sync_fake::error_body(error.code), "application/json"};
  if (retry_after) reply.headers.push_back({"Retry-After", *retry_after});
  return reply;
}

// --- the state -------------------------------------------------------------------------------

FakeSyncService::State::State(FakeSyncServiceOptions given)
    : options(std::move(given)), clock(options.clock ? options.clock : &system_clock) {}

// The caller must hold the mutex. Repeated calls return the same id; only the first one for a user
// creates a workspace.
std::string FakeSyncService::State::ensure_workspace_locked(const std::string& user_id) {
  Account& account = accounts[user_id];
  if (account.workspace_id) return *account.workspace_id;
  Workspace workspace;
  workspace.id = "ws-" + core::new_uuid_v7_string();
  workspace.owner = user_id;
  // The key map and current_key_version must agree, so a new workspace starts with version 1 in
  // both.
  workspace.keys[1] = fresh_key(1);
  workspace.current_key_version = 1;
  account.workspace_id = workspace.id;
  // Copied before the move: workspace.id is moved from once emplace has run, and the id is still
  // needed as the return value.
  const std::string id = workspace.id;
  workspaces.emplace(id, std::move(workspace));
  return id;
}

ScriptedReply FakeSyncService::State::serve(const RecordedRequest& request) {
  // Control calls branch off before the lock and the log, so they appear in neither the recorded
  // requests nor the counts. With no control token set, such a path is treated like any other
  // request.
  if (!options.control_token.empty() && request.path.starts_with("/__control/")) {
    if (request.header("x-fake-sync-control") != options.control_token) {
      return error_reply({401, "CONTROL_TOKEN_INVALID"});
    }
    return control(request);
  }

  std::unique_lock lock(mutex);
  // Recorded before any check, so requests refused for size, token or route are logged and counted
  // too.
  log.push_back(request);
  auto route = sync_fake::route_of(request);
  const SyncOperation operation = route ? route->operation : SyncOperation::Other;
  ++counts[operation];

  if (request.body.size() > kMaxRequestBytes) return error_reply({413, "REQUEST_TOO_LARGE"});
  const auto authorization = request.header("authorization");
  // The scheme must be spelled exactly "Bearer " and is 7 characters long, hence substr(7). A
  // missing header or another scheme ends up as an unknown token.
  auto token = authorization && authorization->starts_with("Bearer ")
                   ? tokens.find(authorization->substr(7))
                   : tokens.end();
  if (token == tokens.end()) return error_reply({401, "ACCOUNT_TOKEN_INVALID"});
  // Copied because a Delay fault gives up the lock below, and accept_token may reassign this entry
  // meanwhile.
  const std::string user = token->second;
  // The routing error waits until here, so a bad token on an unknown path gets 401 rather than the
  // routing error.
  if (!route) return error_reply(route.error());

  std::optional<SyncFault> fault;
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (it->operation != SyncOperation::Any && it->operation != operation) continue;
    // A pull fault injected for Any operation is passed over, not used up, until a pull arrives.
    if (sync_fake::is_pull_fault(it->kind) && operation != SyncOperation::Pull) continue;
    // The copy must come first, since erase ends the life of the entry. A fault with count 2 fires
    // on two matching requests and is removed at the second; the break keeps it to one fault per
    // request.
    fault = *it;
    if (--it->count <= 0) faults.erase(it);
    ++fired;
    break;
  }

  // Without applied, the error goes out before the endpoint runs and nothing is changed. With
  // applied, the request is carried out first and the same error is sent from the switch below.
  if (fault && fault->kind == SyncFaultKind::Status && !fault->applied) {
    return error_reply({fault->status, fault->code}, fault->retry_after);
  }
  if (fault && fault->kind == SyncFaultKind::Delay) {
    // The wait releases the mutex, so other requests and test calls go on during the delay. The
    // predicate lets the destructor end it early; either way the endpoint still runs afterwards.
    stopping_changed.wait_for(lock, fault->delay, [this] { return stopping; });
  }

  auto answer = sync_fake::run_endpoint(*this, user, request, fault, *route);
  // An endpoint error goes out unspoiled, although the fault has already been used up and counted
  // as fired.
  if (!answer) return error_reply(answer.error());
  ScriptedReply reply = json_reply(*answer);
  if (!fault) return reply;
  switch (fault->kind) {
    case SyncFaultKind::Status:
      return error_reply({fault->status, fault->code}, fault->retry_after);
    case SyncFaultKind::WrongContentType:
      reply.content_type = "text/plain";
      break;
    case SyncFaultKind::MalformedJson:
      reply.status = 200;
      // An array and object left open, so no JSON parser accepts it, while status 200 claims
      // success.
      reply.body = "{\"receipts\":[";
      break;
    case SyncFaultKind::CutBody:
      // Half the body, rounded down: 101 bytes give a cut at 50.
      reply.cut_at = reply.body.size() / 2;
      break;
    default:
      break;
  }
  return reply;
}

// --- the face --------------------------------------------------------------------------------

FakeSyncService::FakeSyncService(FakeSyncServiceOptions options)
    : state_(std::make_shared<State>(std::move(options))),
      server_(std::make_unique<FakeHttpServer>(FakeHttpServer::Scheme::Https)) {
  // Set before the handler is installed, so serve does not run with an empty origin.
  state_->origin = server_->base_url() + "/";
  std::shared_ptr<State> state = state_;
  // The handler captures its own shared_ptr instead of this, which keeps the State alive for as
  // long as the handler exists.
  server_->set_handler([state](const RecordedRequest& request) { return state->serve(request); });
}

// The order matters. The flag is set under the mutex so that a delayed request cannot miss it
// between testing and sleeping, the notify wakes it, and only then is the server dropped.
// Otherwise a request in a long Delay fault would sit out its full time.
FakeSyncService::~FakeSyncService() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->stopping_changed.notify_all();
  server_.reset();
}

std::string FakeSyncService::origin() const { return state_->origin; }

std::string FakeSyncService::url(std::string_view path) const { return server_->url(path); }

const std::string& FakeSyncService::ca_file() const { return server_->ca_file(); }

void FakeSyncService::accept_token(std::string token, std::string account_user_id) {
  std::lock_guard lock(state_->mutex);
  // Registering a known token again moves it to the new account.
  state_->tokens[std::move(token)] = std::move(account_user_id);
}

std::string FakeSyncService::ensure_workspace(const std::string& account_user_id) {
  std::lock_guard lock(state_->mutex);
  return state_->ensure_workspace_locked(account_user_id);
}

// Empty both for an unknown account and for one that has no workspace yet; unlike
// ensure_workspace, it creates nothing.
std::optional<std::string> FakeSyncService::workspace_of(const std::string& account_user_id) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->accounts.find(account_user_id);
  if (found == state_->accounts.end()) return std::nullopt;
  return found->second.workspace_id;
}

bool FakeSyncService::set_recovery_key(const std::string& workspace_id, RecoveryKey key) {
  std::lock_guard lock(state_->mutex);
  auto found = state_->workspaces.find(workspace_id);
  if (found == state_->workspaces.end()) return false;
  // The given version becomes current even if it is lower than the present one. Keys of other
  // versions stay and can still be read; one of the same version is replaced.
  found->second.current_key_version = key.key_version;
  found->second.keys[key.key_version] = std::move(key);
  return true;
}

std::optional<RecoveryKey> FakeSyncService::recovery_key(const std::string& workspace_id,
                                                         std::uint32_t key_version) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->workspaces.find(workspace_id);
  if (found == state_->workspaces.end()) return std::nullopt;
  auto key = found->second.keys.find(key_version);
  if (key == found->second.keys.end()) return std::nullopt;
  return key->second;
}

void FakeSyncService::set_claimed(bool claimed) {
  std::lock_guard lock(state_->mutex);
  state_->options.claimed = claimed;
}

void FakeSyncService::inject(SyncFault fault) {
  std::lock_guard lock(state_->mutex);
  // A count of zero or less is dropped here, because serve lowers the count only after a match and
  // would fire such a fault once.
  if (fault.count > 0) state_->faults.push_back(std::move(fault));
}

void FakeSyncService::clear_faults() {
  std::lock_guard lock(state_->mutex);
  state_->faults.clear();
}

std::vector<SyncFault> FakeSyncService::pending_faults() const {
  std::lock_guard lock(state_->mutex);
  // Each count in the copy is what remains, not what was injected.
  return state_->faults;
}

std::vector<StoredSyncChange> FakeSyncService::changes(const std::string& workspace_id) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->workspaces.find(workspace_id);
  // An unknown workspace and one without changes both give an empty list.
  if (found == state_->workspaces.end()) return {};
  return found->second.changes;
}

// Empty means an unknown workspace or a device with no recorded acknowledgement, which differs
// from an acknowledgement of 0.
std::optional<std::int64_t> FakeSyncService::acknowledged(const std::string& workspace_id,
                                                          const std::string& device_id) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->workspaces.find(workspace_id);
  if (found == state_->workspaces.end()) return std::nullopt;
  auto ack = found->second.acks.find(device_id);
  if (ack == found->second.acks.end()) return std::nullopt;
  return ack->second;
}

std::vector<SyncDeviceRegistration> FakeSyncService::devices(
    const std::string& account_user_id) const {
  std::lock_guard lock(state_->mutex);
  std::vector<SyncDeviceRegistration> out;
  auto found = state_->accounts.find(account_user_id);
  if (found == state_->accounts.end()) return out;
  for (const auto& [id, registration] : found->second.devices) out.push_back(registration);
  return out;
}

std::optional<FakeShare> FakeSyncService::share(const std::string& workspace_id,
                                                const std::string& document_id) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->workspaces.find(workspace_id);
  if (found == state_->workspaces.end()) return std::nullopt;
  auto slot = found->second.shares.find(document_id);
  if (slot == found->second.shares.end()) return std::nullopt;
  return slot->second.share;
}

std::optional<std::string> FakeSyncService::claim_workspace(const std::string& claim_id) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->claims.find(claim_id);
  if (found == state_->claims.end()) return std::nullopt;
  return found->second.workspace_id;
}

std::vector<RecordedRequest> FakeSyncService::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

std::map<SyncOperation, std::size_t> FakeSyncService::request_counts() const {
  std::lock_guard lock(state_->mutex);
  return state_->counts;
}

std::size_t FakeSyncService::faults_fired() const {
  std::lock_guard lock(state_->mutex);
  return state_->fired;
}

}  // namespace orbel::testing

namespace orbel::testing::sync_fake {

// The pointer leads into the changes vector, so a later append may invalidate it. Use it under the
// same lock and before adding anything.
const StoredSyncChange* Workspace::find_change(const std::string& change_id) const {
  const auto found = change_index.find(change_id);
  return found == change_index.end() ? nullptr : &changes[found->second];
}

// Sequences start at 1 and follow the position: the change at index 4 gets 5. Removing or
// reordering entries would break both this and the index.
std::int64_t Workspace::append(StoredSyncChange change) {
  change.server_seq = static_cast<std::int64_t>(changes.size()) + 1;
  // Must precede the push_back: size() is still the new entry's position, and change_id has not
  // been moved away. For a repeated id, emplace keeps the first position.
  change_index.emplace(change.change_id, changes.size());
  changes.push_back(std::move(change));
  return changes.back().server_seq;
}

}  // namespace orbel::testing::sync_fake
