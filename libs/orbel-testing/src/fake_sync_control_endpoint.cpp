// The control endpoint: how a test steers a fake sync service that runs in another process.

#include <mutex>
#include <string>

#include "fake_sync_control_wire.hpp"
#include "fake_sync_state.hpp"
#include "orbel/core/json/json_codec.hpp"

namespace orbel::testing {

using namespace sync_fake;

namespace {

// The value goes through its type's JsonRecord codec, so a type without one does not compile here.
// The empty second member means no extra headers.
template <class T>
ScriptedReply ok(const T& value) {
  return ScriptedReply{200, {}, core::to_json_string(value), "application/json"};
}

// A body that is not valid JSON, or that the type's record refuses, comes back as nullopt, which
// the operations in control() turn into a 400.
template <class T>
std::optional<T> body_of(const RecordedRequest& request) {
  auto parsed = core::read_json<T>(request.body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The first pair with the name wins. Repeated or unknown names are ignored here, while the product
// endpoints refuse them. A query that cannot be parsed looks the same as a missing name.
std::optional<std::string> query_value(const RecordedRequest& request, std::string_view name) {
  auto pairs = parse_query(request.query);
  if (!pairs) return std::nullopt;
  for (auto& [key, value] : *pairs) {
    if (key == name) return value;
  }
  return std::nullopt;
}

}  // namespace

// Dispatches on method and on the path after "/__control/": "/__control/acks" gives "acks". The
// caller must have matched that prefix, because substr throws on a path shorter than it. A known
// name with the wrong method falls through to the last 404, not to a 405.
ScriptedReply FakeSyncService::State::control(const RecordedRequest& request) {
  const std::string what = request.path.substr(std::string_view("/__control/").size());
  const ScriptedReply bad = error_reply(invalid_request());
  // Held to the end of the call, so each operation sees and changes the state as one step, and
  // ensure_workspace_locked runs with the mutex already taken.
  std::lock_guard lock(mutex);
  const bool post = request.method == "POST";
  const bool get = request.method == "GET";

  if (post && what == "tokens") {
    auto grant = body_of<TokenGrant>(request);
    if (!grant) return bad;
    tokens[grant->token] = grant->user_id;
    return ok(Empty{});
  }
  if (what == "workspaces" && (post || get)) {
    std::optional<std::string> user;
    if (post) {
      if (auto ref = body_of<UserRef>(request)) user = ref->user_id;
    } else {
      user = query_value(request, "userId");
    }
    // Both methods end here: an unreadable POST body and a GET without userId each leave the user
    // empty.
    if (!user) return bad;
    if (post) return ok(WorkspaceAnswer{ensure_workspace_locked(*user)});
    // Looking up with find keeps the GET free of side effects: an unknown user answers null and
    // gets no account.
    auto account = accounts.find(*user);
    return ok(
        WorkspaceAnswer{account == accounts.end() ? std::nullopt : account->second.workspace_id});
  }
  if (post && what == "recovery-keys") {
    auto grant = body_of<KeyGrant>(request);
    if (!grant) return bad;
    auto workspace = workspaces.find(grant->workspace_id);
    if (workspace == workspaces.end()) return error_reply({404, "WORKSPACE_NOT_FOUND"});
    // The current version and its key are set together, since the product's recovery endpoint
    // looks the key up by the current version.
    workspace->second.current_key_version = grant->key_version;
    workspace->second.keys[grant->key_version] =
        RecoveryKey{grant->algorithm, grant->key_version, grant->recovery_key};
    return ok(Empty{});
  }
  if (post && what == "claimed") {
    auto flag = body_of<ClaimedFlag>(request);
    if (!flag) return bad;
    // Later claim replies carry this flag. Claim replies already remembered under an idempotency
    // key keep the old one.
    options.claimed = flag->claimed;
    return ok(Empty{});
  }
  if (what == "faults" && request.method == "DELETE") {
    // Drops the faults still waiting. The count of fired faults stays as it was.
    faults.clear();
    return ok(Empty{});
  }
  if (post && what == "faults") {
    auto record = body_of<FaultRecord>(request);
    // An unreadable record and a readable one with bad values both end as an empty fault, so one
    // check refuses them.
    auto fault = record ? fault_of(*record) : std::nullopt;
    if (!fault) return bad;
    faults.push_back(std::move(*fault));
    return ok(Empty{});
  }
  if (get && what == "changes") {
    const auto id = query_value(request, "workspaceId");
    if (!id) return bad;
    ChangesAnswer answer;
    // An unknown workspace answers an empty list, not a 404.
    if (auto workspace = workspaces.find(*id); workspace != workspaces.end()) {
      for (const StoredSyncChange& change : workspace->second.changes) {
        // Filled by position, so the order must follow the members of StoredChangeRecord.
        answer.changes.push_back({change.server_seq, change.change_id, change.device_id,
                                  change.device_sequence, change.document_id, change.base_revision,
                                  change.is_tombstone, change.is_purge, change.envelope,
                                  change.ciphertext_hash});
      }
    }
    return ok(answer);
  }
  if (get && what == "acks") {
    const auto id = query_value(request, "workspaceId");
    const auto device = query_value(request, "deviceId");
    if (!id || !device) return bad;
    AckAnswer answer;
    // An unknown workspace and a device that has acknowledged nothing both answer null.
    if (auto workspace = workspaces.find(*id); workspace != workspaces.end()) {
      if (auto ack = workspace->second.acks.find(*device); ack != workspace->second.acks.end()) {
        answer.server_seq = ack->second;
      }
    }
    return ok(answer);
  }
  if (get && what == "requests") {
    RequestsAnswer answer;
    for (const RecordedRequest& seen : log) {
      // The headers start empty because the log's header type differs from the wire's; the loop
      // below converts them one by one.
      RequestRecord record{seen.method, seen.path, seen.query, {}, seen.body};
      for (const auto& header : seen.headers) record.headers.push_back({header.name, header.value});
      answer.requests.push_back(std::move(record));
    }
    return ok(answer);
  }
  if (get && what == "devices") {
    const auto user = query_value(request, "userId");
    if (!user) return bad;
    DevicesAnswer answer;
    if (auto account = accounts.find(*user); account != accounts.end()) {
      for (const auto& [id, device] : account->second.devices) {
        answer.devices.push_back(
            {device.device_id, device.name, device.platform, device.app_version});
      }
    }
    return ok(answer);
  }
  if (get && what == "shares") {
    const auto id = query_value(request, "workspaceId");
    const auto document = query_value(request, "documentId");
    if (!id || !document) return bad;
    ShareAnswer answer;
    if (auto workspace = workspaces.find(*id); workspace != workspaces.end()) {
      auto slot = workspace->second.shares.find(*document);
      // A slot can exist without a share: a refused first publish leaves an empty one behind.
      if (slot != workspace->second.shares.end() && slot->second.share) {
        answer.share = share_record_of(*slot->second.share);
      }
    }
    return ok(answer);
  }
  if (get && what == "counts") {
    CountsAnswer answer;
    for (const auto& [operation, count] : counts) {
      answer.counts.push_back({sync_operation_name(operation), count});
    }
    answer.faults_fired = fired;
    for (const SyncFault& fault : faults) answer.pending_faults.push_back(fault_record_of(fault));
    return ok(answer);
  }
  if (post && what == "murlo-changes") {
    auto grant = body_of<MurloChangeGrant>(request);
    if (!grant) return bad;
    MurloFeedChange change{grant->change_id, grant->document_id, grant->envelope_text,
                           grant->ciphertext_hash};
    // An empty id leaves the change's own default device in place.
    if (!grant->device_id.empty()) change.device_id = grant->device_id;
    // Indexing creates the user's feed on first use, so changes can be queued before has_more is
    // set, or after.
    murlo[grant->user_id].queued.push_back(std::move(change));
    return ok(Empty{});
  }
  if (post && what == "murlo-has-more") {
    auto flag = body_of<MurloHasMore>(request);
    if (!flag) return bad;
    murlo[flag->user_id].has_more = flag->has_more;
    return ok(Empty{});
  }
  return error_reply({404, "NOT_FOUND"});
}

}  // namespace orbel::testing
