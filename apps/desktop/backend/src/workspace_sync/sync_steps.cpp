/*
 * Holds the steps that reach the sync service or the local repository outside the round's own
 * identity check: connecting, claiming, registering the device, refreshing the key version and
 * marking claims synced. Arguments are checked locally before a request is built, so a bad id,
 * digest or device name costs no network call. Connecting, claiming and registering hand their
 * error back. The steps that also write to the repository record it as a diagnostic and answer at
 * most a bool. They take a repository reference and no lock, so exclusive access to it is the
 * caller's business.
 */
#include "workspace_sync/sync_steps.hpp"

#include <utility>

#include "account/runtime.hpp"
#include "diagnostics/build_info.hpp"
#include "diagnostics/recording.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/sync/claim_journal.hpp"
#include "workspace_sync/reply_records.hpp"
#include "workspace_sync/sync_cycle.hpp"
#include "workspace_sync/sync_operations.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

// The form is strict: uppercase hex is refused rather than folded, so one digest has one accepted
// spelling.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Empty text counts as blank, because the loop finds nothing to object to; this is what makes an
// empty device name fail.
bool is_blank_ascii(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

// Decodes one UTF-8 scalar at `i`; false for a malformed sequence.
bool next_scalar(std::string_view text, std::size_t& i, char32_t& out) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  // The lead byte's high bits give the sequence length. A continuation byte (0x80 to 0xBF) in lead
  // position matches no pattern and gets 0, which is refused below.
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                       : (lead >> 3) == 0x1E ? 4 : 0;
  // The bounds check must precede the loop, which reads up to `length - 1` bytes past `i`; a
  // sequence cut off by the end of the text fails here.
  if (length == 0 || i + length > text.size()) return false;
  // The shift leaves just the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For
  // C3 A9, 0xC3 & 0x1F is 3, then (3 << 6) | 0x29 gives U+00E9.
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return false;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  // `i` and `out` change only on success; the caller's loop has no increment of its own and relies
  // on this advance.
  i += length;
  out = value;
  return true;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// At most 120 bytes of UTF-8, not only white space, no control character.
bool is_device_name(std::string_view name) {
  // The limit counts bytes, not characters: 40 three-byte characters just fit, 41 do not.
  if (name.size() > 120 || is_blank_ascii(name)) return false;
  bool visible = false;
  for (std::size_t i = 0; i < name.size();) {
    char32_t c = 0;
    if (!next_scalar(name, i, c)) return false;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    // Catches names the ASCII check lets through, such as one made only of ideographic spaces
    // (U+3000).
    if (!is_white_space(c)) visible = true;
  }
  return visible;
}

void record_claim_storage_error(const storage::StorageError& error) {
  (void)diagnostics::record_background_diagnostic("workspace_claim",
                                                  commands::storage_error_reason(error));
}

}  // namespace

commands::Result<SyncServiceConnection> connect_sync_service(
    const account::AccountSyncContext& context) {
  auto built =
      new_sync_service_client(context.config, context.account_user_id, context.sync_device_id);
  // Two layers are unwrapped: the outer one holds a construction error, the inner one is empty
  // when no service is configured. Both must be ruled out before the double dereference at the
  // end.
  if (!built) return std::unexpected(map_sync_error(std::move(built.error())));
  if (!built->has_value()) {
    return std::unexpected(
        commands::command_error("SYNC_NOT_CONFIGURED", "个人云同步尚未配置，请联系管理员。"));
  }
  return std::move(**built);
}

SyncResult<std::string> claim_remote_workspace(const SyncServiceConnection& connection,
                                               std::string_view claim_id,
                                               std::string_view guest_workspace_id,
                                               std::string_view manifest_hash) {
  if (!is_sync_id(claim_id) || !is_sync_id(guest_workspace_id) ||
      !is_lower_hex_digest(manifest_hash)) {
    return std::unexpected(SyncError::protocol());
  }
  auto reply = ORBEL_TRY(connection.client->claim_workspace(
      connection.device_id,
      ClaimWorkspaceRequest{std::string(claim_id), std::string(guest_workspace_id),
                            std::string(manifest_hash)}));
  // The exchange itself succeeded, but the workspace id in such a reply must not reach the caller,
  // so it is dropped in favour of an error.
  if (!reply.claimed) {
    return std::unexpected(SyncError::remote_rejected(std::string(kClaimNotInEffect), 200));
  }
  return std::move(reply.workspace_id);
}

SyncResult<void> register_sync_device(const SyncServiceConnection& connection,
                                      std::string_view name, std::string_view platform,
                                      std::string_view app_version) {
  if (!is_device_name(name) || !is_sync_id(platform, 40) || !is_sync_id(app_version, 40)) {
    return std::unexpected(SyncError::protocol());
  }
  return connection.client->register_device(
      connection.device_id, RegisterDeviceRequest{connection.device_id, std::string(name),
                                                  std::string(platform), std::string(app_version)});
}

bool register_device_and_push(const SyncServiceConnection& connection,
                              storage::DocumentRepository& repository,
                              std::string_view remote_workspace_id) {
  auto done = register_sync_device(connection, kSyncDeviceName, kSyncDevicePlatform,
                                   app_version());
  // The cycle runs only once registration has succeeded. Sharing `done` means whichever step
  // failed first is the one recorded, and just once.
  if (done) done = run_sync_cycle_on_repository(connection, repository, remote_workspace_id);
  if (!done) {
    record_sync_error(done.error());
    return false;
  }
  return true;
}

bool refresh_workspace_key_version(const SyncServiceConnection& connection,
                                   storage::DocumentRepository& repository,
                                   std::string_view account_user_id,
                                   std::string_view remote_workspace_id) {
  std::uint32_t version = 0;
  {
    auto reply = connection.client->fetch_recovery_key();
    // A failed fetch is carried over into `key`, so the single check below covers both the request
    // and the reading of its reply.
    auto key = reply ? read_workspace_key(std::move(*reply))
                     : SyncResult<WorkspaceKey>(std::unexpected(std::move(reply.error())));
    if (!key) {
      record_sync_error(key.error());
      return false;
    }
    // Only the version is kept; the key is wiped as it goes out of scope here.
    version = key->version();
  }
  // Reached only with a version taken from a readable key; after any earlier failure the stored
  // binding stays as it was.
  auto bound = storage::bind_account_profile_with_key_version(repository, account_user_id,
                                                              remote_workspace_id, version);
  if (!bound) {
    (void)diagnostics::record_background_diagnostic(
        "workspace_sync", commands::storage_error_reason(bound.error()));
    return false;
  }
  return true;
}

void reconcile_claim_journal(storage::DocumentRepository& repository) {
  auto ids = storage::list_unsynced_claim_ids(repository);
  if (!ids) {
    record_claim_storage_error(ids.error());
    return;
  }
  for (const std::string& claim_id : *ids) {
    auto entry = storage::get_claim_journal_entry(repository, claim_id);
    // An entry that cannot be read or is gone is passed over, so it does not hold up the remaining
    // claims.
    if (!entry || !entry->has_value()) continue;
    // The id list covers unsynced claims in general; only those already committed locally may be
    // marked, the others keep their status.
    if ((*entry)->status != storage::ClaimStatus::LocalCommitted) continue;
    // A failed mark does not end the loop, and the claim can be picked up by a later call.
    if (!storage::mark_claim_journal_synced(repository, claim_id)) {
      (void)diagnostics::record_background_diagnostic("workspace_claim",
                                                      "claim_synced_marker_failed");
    }
  }
}

}  // namespace orbel::desktop::workspace_sync
