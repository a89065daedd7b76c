// The Murlo side of the fake sync service: an account's link, its import preference, and the
// changes a Murlo sync places into the account's workspace feed.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>

#include "fake_sync_state.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/base/try.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::testing {
namespace sync_fake {
namespace {

constexpr std::string_view kDisclaimer =
    "导入的是 Kez·Murlo云端版本，可能不包含手机上的发言人改名和本地校对。";
// A link request with this grant takes the no-account branch: a 200 answer with a guide text, and
// no change to the caller's own record.
constexpr std::string_view kNoMurloAccountGrant = "no-murlo-account";
constexpr std::string_view kGuide = "该手机号尚未注册 Kez·Murlo，请先在手机上登录 Kez·Murlo。";

// Compares only the text ahead of the first ';', so "application/json; charset=utf-8" passes.
// Without a ';' the whole value is compared. The match is case-sensitive, and a missing header is
// refused with 415 as well.
std::expected<void, ServiceError> require_json(const RecordedRequest& request) {
  const auto type = request.header("content-type");
  if (!type || type->substr(0, type->find(';')) != "application/json") {
    return std::unexpected(ServiceError{415, "UNSUPPORTED_MEDIA_TYPE"});
  }
  return {};
}

// Writes the comma first, so the object must already hold a member; callers start from a literal
// one such as {"linked":true. The value is left for the caller to append.
void member(std::string& out, std::string_view key) {
  out.push_back(',');
  core::write_json_string(out, key);
  out.push_back(':');
}

// The preference block and the disclaimer, the tail of every answer.
void tail(std::string& out, const MurloAccount& account) {
  member(out, "syncEnabled");
  // An unlinked account reports false here even while its stored preference is on. Revoking clears
  // only the link, so linking again brings the old preference back.
  out += account.linked && account.sync_enabled ? "true" : "false";
  member(out, "preferenceSupported");
  out += "true";
  member(out, "automaticSyncAvailable");
  out += "false";
  // Left out of the answer until a first sync has set it.
  if (account.last_synced_at) {
    member(out, "lastSyncedAt");
    core::write_json_string(out, *account.last_synced_at);
  }
  member(out, "disclaimer");
  core::write_json_string(out, kDisclaimer);
  // Closes the object, so nothing may be appended once this has run.
  out.push_back('}');
}

// Returns an object that is still open; the caller adds its own members and then calls tail() to
// close it.
std::string head(const MurloAccount& account) {
  std::string out = account.linked ? R"({"linked":true)" : R"({"linked":false)";
  member(out, "status");
  core::write_json_string(out, account.status);
  return out;
}

std::string status_reply(const MurloAccount& account) {
  std::string out = head(account);
  member(out, "importedTasks");
  out += std::to_string(account.imported_tasks);
  tail(out, account);
  return out;
}

}  // namespace

// Takes no lock itself, yet edits shared state and calls ensure_workspace_locked, so the caller
// must already hold the state mutex.
std::expected<Reply, ServiceError> run_murlo_endpoint(FakeSyncService::State& state,
                                                      const std::string& user,
                                                      const RecordedRequest& request,
                                                      SyncOperation operation) {
  // An absent header compares unequal to "1" too, so leaving it out is refused like a wrong
  // version.
  if (request.header("x-kez-murlo-preference-version") != "1") {
    return std::unexpected(invalid_request());
  }
  // Creates a default record for a user not seen before, which lets a status request work before
  // any link.
  MurloAccount& account = state.murlo[user];
  // Handled ahead of the JSON checks because a status request must come without a body, while the
  // other operations must send an object.
  if (operation == SyncOperation::MurloStatus) {
    if (!request.body.empty()) return std::unexpected(invalid_request());
    return Reply{200, status_reply(account)};
  }
  ORBEL_TRY(require_json(request));
  auto body = ORBEL_TRY(StrictObject::parse(request.body));
  switch (operation) {
    case SyncOperation::MurloLink: {
      const std::string grant = ORBEL_TRY(body.string("grant"));
      ORBEL_TRY(body.finish());
      if (grant.empty()) return std::unexpected(invalid_request());
      if (grant == kNoMurloAccountGrant) {
        // The answer is built from a throwaway account, so a user who was already linked stays
        // linked after this grant.
        MurloAccount none;
        none.status = "murlo_account_not_found";
        std::string out = head(none);
        member(out, "guide");
        core::write_json_string(out, kGuide);
        tail(out, none);
        return Reply{200, std::move(out)};
      }
      // Any other non-empty grant links. After a revoke this restores "active" and keeps the
      // earlier import total and sync time.
      account.linked = true;
      account.status = "active";
      std::string out = head(account);
      member(out, "workspaceId");
      core::write_json_string(out, state.ensure_workspace_locked(user));
      tail(out, account);
      return Reply{200, std::move(out)};
    }
    case SyncOperation::MurloSync: {
      ORBEL_TRY(body.finish());
      // Both refusals come before the queue is touched, so the queued changes wait for a later
      // sync that is allowed.
      if (!account.linked) return std::unexpected(ServiceError{409, "MURLO_NOT_LINKED"});
      if (!account.sync_enabled) return std::unexpected(ServiceError{409, "MURLO_SYNC_DISABLED"});
      Workspace& workspace = state.workspaces.at(state.ensure_workspace_locked(user));
      const std::uint64_t imported = account.queued.size();
      // Numbering goes on from the highest sequence the workspace holds for the first queued
      // entry's device. If that device has 4 and 7, two queued changes get 8 and 9. One counter
      // serves the whole batch, so a batch is numbered as if from a single device.
      std::int64_t device_sequence = 0;
      for (const StoredSyncChange& held : workspace.changes) {
        if (!account.queued.empty() && held.device_id == account.queued.front().device_id) {
          device_sequence = std::max(device_sequence, held.device_sequence);
        }
      }
      for (MurloFeedChange& queued : account.queued) {
        StoredSyncChange change;
        // The sequence is the one-based position in the feed: with five changes held, the next
        // gets 6. It has to be read before the push_back.
        change.server_seq = static_cast<std::int64_t>(workspace.changes.size()) + 1;
        change.change_id = std::move(queued.change_id);
        change.device_id = std::move(queued.device_id);
        change.device_sequence = ++device_sequence;
        change.document_id = std::move(queued.document_id);
        change.envelope = std::move(queued.envelope);
        change.ciphertext_hash = std::move(queued.ciphertext_hash);
        workspace.changes.push_back(std::move(change));
      }
      // The loop moved the strings out of these entries, so they must go. A second sync with
      // nothing new queued then answers 200 with 0 imported.
      account.queued.clear();
      account.imported_tasks += imported;
      account.last_synced_at = core::format_rfc3339_millis(state.clock->now());
      std::string out = head(account);
      using Count = std::pair<std::string_view, std::uint64_t>;
      for (const auto& [key, count] :
           std::array<Count, 4>{Count{"imported", imported}, Count{"unchanged", 0},
                                Count{"unavailable", 0}, Count{"skipped", 0}}) {
        member(out, key);
        out += std::to_string(count);
      }
      member(out, "hasMore");
      // Only echoed: a sync does not reset the flag, so it stays until set_murlo_has_more changes
      // it.
      out += account.has_more ? "true" : "false";
      tail(out, account);
      return Reply{200, std::move(out)};
    }
    case SyncOperation::MurloPreference:
      account.sync_enabled = ORBEL_TRY(body.boolean("enabled"));
      ORBEL_TRY(body.finish());
      return Reply{200, status_reply(account)};
    case SyncOperation::MurloRevoke: {
      ORBEL_TRY(body.finish());
      // The queue, preference and import total survive; a sync after this gets MURLO_NOT_LINKED
      // until a new link.
      account.linked = false;
      account.status = "revoked";
      std::string out = R"({"revoked":true)";
      member(out, "linked");
      out += "false";
      member(out, "status");
      core::write_json_string(out, account.status);
      tail(out, account);
      return Reply{200, std::move(out)};
    }
    default:
      return std::unexpected(ServiceError{404, "NOT_FOUND"});
  }
}

}  // namespace sync_fake

void FakeSyncService::queue_murlo_change(const std::string& account_user_id,
                                         MurloFeedChange change) {
  // Works before the account is linked, as the record is created on demand and the change waits
  // for a sync.
  std::lock_guard lock(state_->mutex);
  state_->murlo[account_user_id].queued.push_back(std::move(change));
}

void FakeSyncService::set_murlo_has_more(const std::string& account_user_id, bool has_more) {
  std::lock_guard lock(state_->mutex);
  state_->murlo[account_user_id].has_more = has_more;
}

bool FakeSyncService::murlo_linked(const std::string& account_user_id) const {
  std::lock_guard lock(state_->mutex);
  // Uses find rather than [], so asking about an unknown account creates no record and yields
  // false.
  auto found = state_->murlo.find(account_user_id);
  return found != state_->murlo.end() && found->second.linked;
}

}  // namespace orbel::testing
