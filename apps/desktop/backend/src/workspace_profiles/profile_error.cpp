/*
 * Builds the error values of the profile code and turns them into names, reason codes and log
 * lines. Each factory sets a kind together with the payload that belongs to it, and the kinds
 * without a nested error go through of_kind. One table serves the free lookup functions, and
 * through them reason_code and to_string.
 */
#include "workspace_profiles/profile_error.hpp"

#include <array>
#include <utility>

namespace orbel::desktop::workspace_profiles {
namespace {

struct KindNames {
  std::string_view name;
  std::string_view reason;
};

// Indexed by the numeric value of Kind, so the rows must stay in the enum's order and a new kind
// needs its row at the same position. For example, FilesystemUnsafe has the value 5 and finds the
// sixth row.
constexpr std::array<KindNames, 13> kKinds{{
    {"Io", "profile_io_failed"},
    {"Storage", "profile_storage_invalid"},
    {"SqliteRebase", "profile_sqlite_rebase_failed"},
    {"Metadata", "profile_metadata_invalid"},
    {"Identifier", "profile_identifier_invalid"},
    {"FilesystemUnsafe", "profile_filesystem_unsafe"},
    {"LegacyProfileConflict", "legacy_profile_conflict"},
    {"LegacyWorkspaceChanged", "legacy_workspace_changed"},
    {"AccountProfileMergeRequired", "account_profile_merge_required"},
    {"AccountProfileMissing", "account_profile_missing"},
    {"SourceGuestProfileMismatch", "source_guest_profile_mismatch"},
    {"ClaimIdConflict", "profile_claim_id_conflict"},
    {"ClaimUnrecoverable", "profile_claim_unrecoverable"},
}};

}  // namespace

std::string_view profile_error_kind_name(ProfileError::Kind kind) {
  return kKinds[static_cast<std::size_t>(kind)].name;
}

std::string_view profile_error_reason_code(ProfileError::Kind kind) {
  return kKinds[static_cast<std::size_t>(kind)].reason;
}

ProfileError ProfileError::io_error(core::FsError error) {
  ProfileError out;
  out.kind = Kind::Io;
  out.io = std::move(error);
  return out;
}

ProfileError ProfileError::already_exists(std::string_view operation, std::string_view path,
                                          std::string_view detail) {
  ProfileError out = io_error(
      core::fs_check_error(core::FsErrorKind::AlreadyExists, operation, path, detail));
  // The text is kept in message as well as inside the FsError, so callers can compare it directly;
  // to_string still prints the io payload, which it prefers over message.
  out.message = std::string(detail);
  return out;
}

ProfileError ProfileError::storage_error(storage::StorageError error) {
  ProfileError out;
  out.kind = Kind::Storage;
  out.storage = std::move(error);
  return out;
}

ProfileError ProfileError::sqlite_rebase(storage::SqliteError error) {
  ProfileError out;
  out.kind = Kind::SqliteRebase;
  out.sqlite = std::move(error);
  return out;
}

ProfileError ProfileError::metadata(std::string_view message) {
  return of_kind(Kind::Metadata, message);
}

ProfileError ProfileError::identifier() { return of_kind(Kind::Identifier); }

ProfileError ProfileError::filesystem_unsafe(std::string_view message) {
  return of_kind(Kind::FilesystemUnsafe, message);
}

ProfileError ProfileError::of_kind(Kind kind, std::string_view message) {
  ProfileError out;
  out.kind = kind;
  out.message = std::string(message);
  return out;
}

std::string_view ProfileError::reason_code() const noexcept {
  return profile_error_reason_code(kind);
}

bool ProfileError::is_not_found() const noexcept {
  // A default-constructed error has kind Io with no payload, so io is tested before it is read.
  return kind == Kind::Io && io && io->kind == core::FsErrorKind::NotFound;
}

bool ProfileError::is_already_exists() const noexcept {
  return kind == Kind::Io && io && io->kind == core::FsErrorKind::AlreadyExists;
}

std::string ProfileError::to_string() const {
  std::string out(profile_error_kind_name(kind));
  std::string detail;
  // The payload that is present decides the detail, not the kind. With no payload and an empty
  // message, as for identifier(), the result is the bare kind name without a colon.
  if (io) {
    detail = io->to_string();
  } else if (storage) {
    detail = storage->to_string();
  } else if (sqlite) {
    detail = sqlite->to_string();
  } else {
    detail = message;
  }
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  return out;
}

}  // namespace orbel::desktop::workspace_profiles
