#pragma once
// ProfileError: the one error of every workspace-profile operation (managed paths, bookkeeping
// files, the profile store and its transitions).
//
// A plain value: a `kind` in fixed order, and the payload that kind carries. The English texts
// (`message`) are for logs and tests; users only ever see the kind's reason code, through the
// start-up failure or the command error of a profile switch.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orbel/core/base/fs.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::desktop::workspace_profiles {

struct ProfileError {
  enum class Kind : std::uint8_t {
    Io,                           // io: the failed file-system step
    Storage,                      // storage: the workspace database refused
    SqliteRebase,                 // sqlite: rewriting stored paths in a profile database failed
    Metadata,                     // message: a bookkeeping file or record is not acceptable
    Identifier,                   // (none): an account subject that cannot name a profile
    FilesystemUnsafe,             // message: a link, wrong kind of entry or bad name was met
    LegacyProfileConflict,        // message (optional)
    LegacyWorkspaceChanged,       // message (optional)
    AccountProfileMergeRequired,  // message (optional)
    AccountProfileMissing,        // message (optional)
    SourceGuestProfileMismatch,   // message (optional)
    ClaimIdConflict,              // message (optional)
    ClaimUnrecoverable,           // message (optional)
  };

  Kind kind = Kind::Io;
  std::optional<core::FsError> io;               // Io
  std::optional<storage::StorageError> storage;  // Storage
  std::optional<storage::SqliteError> sqlite;    // SqliteRebase
  std::string message;                           // the fixed English text, where the kind has one

  // Io from a failed step. The FsError keeps the system's error kind (NotFound, AlreadyExists).
  static ProfileError io_error(core::FsError error);
  // Io of kind AlreadyExists with the fixed text `detail` (e.g. "profile target exists").
  static ProfileError already_exists(std::string_view operation, std::string_view path,
                                     std::string_view detail);
  static ProfileError storage_error(storage::StorageError error);
  static ProfileError sqlite_rebase(storage::SqliteError error);
  static ProfileError metadata(std::string_view message);
  static ProfileError identifier();
  static ProfileError filesystem_unsafe(std::string_view message);
  // Any kind with an optional fixed text (for the transition kinds).
  static ProfileError of_kind(Kind kind, std::string_view message = {});

  // The snake_case reason code of the kind ("profile_io_failed", ...), carried by start-up
  // failures and by the command error of a profile switch.
  std::string_view reason_code() const noexcept;
  // True for Io whose step failed because nothing was at the path.
  bool is_not_found() const noexcept;
  // True for Io whose step failed because something was already at the path.
  bool is_already_exists() const noexcept;
  // One English line for logs: kind name, then the payload.
  std::string to_string() const;
};

// "Io", "Storage", ... (the kind's name as written above).
std::string_view profile_error_kind_name(ProfileError::Kind kind);
// The reason code of `kind` (see ProfileError::reason_code).
std::string_view profile_error_reason_code(ProfileError::Kind kind);

template <class T>
using ProfileResult = std::expected<T, ProfileError>;
using ProfileStatus = std::expected<void, ProfileError>;

}  // namespace orbel::desktop::workspace_profiles
