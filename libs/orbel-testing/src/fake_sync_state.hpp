#pragma once
// What the fake sync service holds, shared by its product endpoints (fake_sync_service.cpp) and
// its control endpoint (fake_sync_control_endpoint.cpp).

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "fake_sync_wire.hpp"
#include "orbel/testing/fake_sync_service.hpp"

namespace orbel::testing::sync_fake {

// An answer as the service sends it when nothing breaks it: JSON with a status.
struct Reply {
  int status = 200;
  std::string body;
};

struct ShareSlot {
  std::optional<FakeShare> share;
  std::set<std::string> operation_ids;  // every operation id a publish of the document used
  std::string token;                    // of the active share's URL
};

struct Workspace {
  std::string id;
  std::string owner;
  std::vector<StoredSyncChange> changes;  // changes[i].server_seq == i + 1; add by `append`
  // change id -> its index in `changes`: a push looks up every change it carries, and a linear
  // scan made a push's cost grow with everything the workspace ever held.
  std::unordered_map<std::string, std::size_t> change_index;
  std::map<std::uint32_t, RecoveryKey> keys;
  std::uint32_t current_key_version = 0;
  std::map<std::string, std::int64_t> acks;  // device id -> highest acknowledged sequence
  std::map<std::string, ShareSlot> shares;   // by document id

  // The held change of that id, or null.
  const StoredSyncChange* find_change(const std::string& change_id) const;
  // Stores `change` under the next server sequence; answers that sequence.
  std::int64_t append(StoredSyncChange change);
};

struct Account {
  std::optional<std::string> workspace_id;
  std::map<std::string, SyncDeviceRegistration> devices;
};

struct Claim {
  std::string user_id;
  std::string guest_workspace_id;
  std::string manifest_hash;
  std::string workspace_id;
};

struct Remembered {
  std::string fingerprint;  // the request the key first came with
  Reply reply;
  core::Timestamp at;
};

}  // namespace orbel::testing::sync_fake

namespace orbel::testing {

struct FakeSyncService::State {
  explicit State(FakeSyncServiceOptions given);

  FakeSyncServiceOptions options;
  core::SystemClock system_clock;
  const core::Clock* clock;
  std::string origin;  // set once the server listens

  mutable std::mutex mutex;
  std::condition_variable stopping_changed;
  // GUARDED_BY(mutex): everything below.
  bool stopping = false;
  std::map<std::string, std::string> tokens;  // bearer token -> account user id
  std::map<std::string, sync_fake::Account> accounts;
  std::map<std::string, sync_fake::Workspace> workspaces;
  std::map<std::string, sync_fake::Claim> claims;       // by claim id
  std::map<std::string, std::string> guest_claimed_by;  // guest workspace id -> account
  std::map<std::tuple<std::string, SyncOperation, std::string>, sync_fake::Remembered> keys;
  std::vector<SyncFault> faults;
  std::map<SyncOperation, std::size_t> counts;
  std::size_t fired = 0;
  std::vector<RecordedRequest> log;

  // Answers one request; runs on a server thread.
  ScriptedReply serve(const RecordedRequest& request);

  // REQUIRES: `mutex` held.
  std::string ensure_workspace_locked(const std::string& user_id);
  // The answer of the control endpoint (fake_sync_control_endpoint.cpp). REQUIRES: the request's
  // path starts with "/__control/" and carries the control token.
  ScriptedReply control(const RecordedRequest& request);
};

namespace sync_fake {

struct Route {
  SyncOperation operation = SyncOperation::Other;
  std::string document_id;  // share operations
};

// The operation `request` asks for, or the error for a known path asked with another method
// (405) or an unknown one (404, the Murlo endpoints among them).
std::expected<Route, ServiceError> route_of(const RecordedRequest& request);

bool is_pull_fault(SyncFaultKind kind);

// Runs the operation of `route` for the account `user`; `fault`, when a pull fault, bends the
// page. REQUIRES: `state.mutex` held.
std::expected<Reply, ServiceError> run_endpoint(FakeSyncService::State& state,
                                                const std::string& user,
                                                const RecordedRequest& request,
                                                const std::optional<SyncFault>& fault,
                                                const Route& route);

}  // namespace sync_fake

// An error answer as every endpoint sends it.
ScriptedReply error_reply(const sync_fake::ServiceError& error,
                          std::optional<std::string> retry_after = std::nullopt);

}  // namespace orbel::testing
