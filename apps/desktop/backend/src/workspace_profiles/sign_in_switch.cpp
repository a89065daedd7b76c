#include "workspace_profiles/sign_in_switch.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include "diagnostics/diagnosed_error.hpp"
#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "sources/source_files.hpp"
#include "workspace_profiles/managed_files_internal.hpp"
#include "workspace_profiles/profile_switch.hpp"
#include "workspace_profiles/rotation_internal.hpp"
#include "workspace_profiles/startup.hpp"

namespace orbel::desktop::workspace_profiles {

namespace {

using RepositorySlot = core::MutexGuard<storage::DocumentRepository>;

commands::CommandError identity_mismatch(std::string_view reason) {
  return commands::command_error_with_diagnostic_text("WORKSPACE_PROFILE_ERROR",
                                                      "账号工作区身份校验失败，已停止读取。",
                                                      "workspace_profile", reason);
}

// The steps this build cannot take without the sync service: the workspace stays as it is.
commands::CommandError needs_sync_service(ProfileError::Kind kind) {
  return workspace_profile_command_error(ProfileError::of_kind(kind));
}

bool same_directory(const std::string& a, const std::string& b) {
  return std::filesystem::path(a).lexically_normal() == std::filesystem::path(b).lexically_normal();
}

commands::Result<storage::ProfileState> read_state(storage::DocumentRepository& repository) {
  auto state = ORBEL_TRY_AS(storage::get_profile_state(repository), commands::map_storage_error);
  return state;
}

commands::Result<void> unlock(storage::DocumentRepository& repository) {
  ORBEL_TRY_AS(storage::set_profile_lock_status(repository, false), commands::map_storage_error);
  return {};
}

bool belongs_to(const storage::ProfileState& state, const std::string& user_id) {
  return state.profile_kind == storage::StoredProfileKind::Account &&
         state.account_user_id.has_value() && *state.account_user_id == user_id;
}

commands::Result<void> own_account_path(RepositorySlot& slot, const std::string& user_id) {
  auto state = ORBEL_TRY(read_state(*slot));
  if (!belongs_to(state, user_id))
    return std::unexpected(identity_mismatch("active_account_identity_mismatch"));
  return unlock(*slot);
}

commands::Result<void> guest_path(commands::AppState& app, ActiveProfileState& profiles,
                                  RepositorySlot& slot, const std::string& user_id,
                                  const std::optional<WorkspaceProfile>& account_profile) {
  auto pristine = ORBEL_TRY_AS(is_pristine_guest_workspace(*slot), commands::map_storage_error);
  // The first claim of the guest by this account.
  if (!account_profile)
    return std::unexpected(needs_sync_service(ProfileError::Kind::AccountProfileMissing));
  auto repository = ORBEL_TRY(open_profile_repository(*account_profile, *profiles.store().clock));
  auto state = ORBEL_TRY_AS(storage::ensure_profile_state(repository), commands::map_storage_error);
  // An account profile whose database still says guest: a claim into it was cut short.
  if (state.profile_kind != storage::StoredProfileKind::Account) {
    return std::unexpected(needs_sync_service(ProfileError::Kind::ClaimUnrecoverable));
  }
  if (!belongs_to(state, user_id)) {
    return std::unexpected(identity_mismatch("cached_account_identity_mismatch"));
  }
  // A guest with content of its own is merged into the account workspace.
  if (!pristine)
    return std::unexpected(needs_sync_service(ProfileError::Kind::AccountProfileMergeRequired));
  // The untouched guest stays as it is, for the next signed-out session.
  ORBEL_TRY(unlock(repository));
  return install_workspace_profile(app, profiles, slot, *account_profile, std::move(repository));
}

}  // namespace

ProfileResult<std::optional<WorkspaceProfile>> find_account_profile(const ProfileStore& store,
                                                                    const std::string& hash) {
  auto lock = ORBEL_TRY(lock_profile_store(*store.fs, store.root));
  ORBEL_TRY(recover_profile_transitions(store));
  const std::string path = account_profile_path(store.profiles_directory, hash);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<WorkspaceProfile>();
    return std::unexpected(ProfileError::of_kind(ProfileError::Kind::Io,
                                                 "inspect " + path + ": " + std::strerror(errno)));
  }
  auto opened = ORBEL_TRY(open_profile(path, hash));
  return std::optional<WorkspaceProfile>(std::move(opened));
}

commands::Result<WorkspaceProfile> active_workspace_profile_snapshot(ActiveProfileState& profiles) {
  auto guard = ORBEL_TRY(commands::lock_state_mutex(profiles.active_profile));
  return *guard;
}

commands::Result<storage::DocumentRepository> open_profile_repository(
    const WorkspaceProfile& profile, const core::Clock& clock) {
  auto repository =
      ORBEL_TRY_AS(storage::open_workspace_database(profile.database_path, true, clock),
                   commands::map_storage_error);
  const std::string& sources_directory = profile.sources_directory;
  if (auto recovered = sources::recover_source_files(repository, sources_directory); !recovered) {
    return std::unexpected(commands::command_error_with_diagnostic_text(
        "PROFILE_SOURCE_RECOVERY_FAILED", "工作区资料恢复失败", "profile_source_recovery",
        sources::source_recovery_error_reason(recovered.error())));
  }
  if (auto purged = sources::purge_source_file(repository, sources_directory); !purged) {
    return std::unexpected(commands::command_error_with_diagnostic_text(
        "PROFILE_REMOVED_SOURCE_CLEANUP_FAILED", "已移除资料清理失败",
        "profile_removed_source_cleanup", purged.error().code));
  }
  sources::run_startup_cleanup(repository, sources_directory);
  return repository;
}

commands::Result<void> install_workspace_profile(commands::AppState& state,
                                                 ActiveProfileState& profiles, RepositorySlot& slot,
                                                 WorkspaceProfile profile,
                                                 storage::DocumentRepository repository) {
  auto source_root = ORBEL_TRY(commands::lock_state_mutex(state.source_root));
  auto active = ORBEL_TRY(commands::lock_state_mutex(profiles.active_profile));
  *slot = std::move(repository);
  *source_root = profile.sources_directory;
  *active = std::move(profile);
  return {};
}

commands::Result<void> activate_profile(commands::AppState& state, ActiveProfileState& profiles,
                                        RepositorySlot& slot, WorkspaceProfile profile) {
  auto repository = ORBEL_TRY(open_profile_repository(profile, *profiles.store().clock));
  ORBEL_TRY_AS(storage::ensure_profile_state(repository), commands::map_storage_error);
  return install_workspace_profile(state, profiles, slot, std::move(profile),
                                   std::move(repository));
}

commands::Result<void> restore_active_profile(commands::AppState& state,
                                              ActiveProfileState& profiles, RepositorySlot& slot) {
  auto guest =
      ORBEL_TRY_AS(resolve_active_profile(profiles.store()), workspace_profile_command_error);
  return activate_profile(state, profiles, slot, std::move(guest));
}

storage::StorageResult<bool> is_pristine_guest_workspace(storage::DocumentRepository& repository) {
  auto& conn = repository.connection();
  auto count = [&](std::string_view sql) {
    return conn.query_one(sql, {}, [](const storage::Row& row) { return row.column_i64(0); });
  };
  for (std::string_view sql :
       {"SELECT count(*) FROM notebooks", "SELECT count(*) FROM source_files",
        "SELECT count(*) FROM attachments"}) {
    auto rows = ORBEL_TRY_AS(count(sql), storage::StorageError);
    if (rows != 0) return false;
  }
  auto documents = ORBEL_TRY_AS(count("SELECT count(*) FROM documents"), storage::StorageError);
  if (documents != 1 || repository.inbox_document_id().empty()) return false;
  auto inbox = storage::require_document(repository, repository.inbox_document_id());
  if (!inbox) {
    // The one document is not the inbox.
    if (inbox.error().kind == storage::StorageError::Kind::NotFound) return false;
    return std::unexpected(std::move(inbox.error()));
  }
  if (inbox->parent_document_id || inbox->notebook_id || inbox->revision != 0 ||
      inbox->blocks.size() != 1) {
    return false;
  }
  const core::Block& block = inbox->blocks.front();
  return block.kind == core::BlockKind::Paragraph && block.version == 1 &&
         core::is_blank(block.content) && block.properties.empty() && !block.original_markdown;
}

commands::Result<void> apply_account_session_to_workspace(commands::AppState& state,
                                                          ActiveProfileState& profiles,
                                                          const std::string& account_user_id,
                                                          const std::string& context_user_id) {
  if (context_user_id != account_user_id) {
    return std::unexpected(
        commands::command_error("ACCOUNT_SESSION_CHANGED", "登录账号已发生变化，请重试。"));
  }
  auto transition = ORBEL_TRY(commands::write_profile_transition(state));
  auto hash = ORBEL_TRY_AS(account_subject_hash(account_user_id), workspace_profile_command_error);
  auto account_profile =
      ORBEL_TRY_AS(find_account_profile(profiles.store(), hash), workspace_profile_command_error);
  auto slot = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  auto active = ORBEL_TRY(active_workspace_profile_snapshot(profiles));

  if (!active.is_guest()) {
    if (account_profile && same_directory(account_profile->directory, active.directory)) {
      return own_account_path(slot, account_user_id);
    }
    // Another account's data stays on disk, locked until that account signs in again.
    if (auto leaving = storage::get_profile_state(*slot);
        leaving && leaving->profile_kind == storage::StoredProfileKind::Account) {
      ORBEL_TRY_AS(storage::set_profile_lock_status(*slot, true), commands::map_storage_error);
    }
    ORBEL_TRY(restore_active_profile(state, profiles, slot));
  }
  return guest_path(state, profiles, slot, account_user_id, account_profile);
}

}  // namespace orbel::desktop::workspace_profiles
