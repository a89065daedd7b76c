#pragma once
// The stored copies of source files in the profile's sources directory: the generated names
// "{uuid}.source", the path and file checks every source operation applies, the durable write of
// a new file, and the deletion through a quarantine rename (".deleting-{uuid}.source") that a
// crash at any point leaves recoverable, with its start-up recovery, the purge of removed
// sources and the start-up clean-up of orphaned files.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "command/command_error.hpp"
#include "orbel/core/base/fs.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/sources/source_records.hpp"

namespace orbel::desktop::sources {

using commands::CommandError;
using commands::Result;

inline constexpr std::string_view kInvalidSourcePathMessage =
    "资料文件路径不在本地资料目录中，或文件名不是应用生成的 UUID";

// The path lies directly in `source_root` and is named "{uuid}.source" in the canonical
// lower-case hyphenated form.
bool is_generated_source_path(std::string_view source_root, std::string_view path);
// Present (true) or absent (false) regular file; a link, directory or other entry is the error
// "{path} is not a regular source file".
std::expected<bool, core::FsError> check_regular_source_file(const std::string& path);
// LOCAL_SOURCE_IO_ERROR with the system's text of the error.
CommandError source_io_error(const core::FsError& error);
// The stored path of a record when it is a generated source path (present or absent); else
// INVALID_SOURCE_PATH, or LOCAL_SOURCE_IO_ERROR when the entry is not a regular file.
Result<std::string> validate_source_path(std::string_view source_root,
                                         std::string_view stored_path);
// Creates `path` new (never replacing), writes `bytes` and syncs; on failure nothing remains.
Result<void> write_stored_source_file(core::Fs& fs, const std::string& path,
                                      std::string_view bytes);
// The source root joined with ".deleting-{uuid}.source" of the source file id; INVALID_SOURCE_FILE
// when the id is not a UUID.
Result<std::string> source_quarantine_path(std::string_view source_root,
                                           std::string_view source_file_id);

// The row deletion of a quarantined deletion.
using RowDeletion = std::function<storage::StorageStatus()>;
// Renames the stored file to its quarantine name, runs `delete_row`, then deletes the quarantine
// file; a failed row deletion renames the file back.
Result<void> quarantined_deletion(core::Fs& fs, std::string_view source_root,
                                  std::string_view source_file_id, const std::string& stored_path,
                                  const RowDeletion& delete_row);
// The quarantined deletion of unbound workspace knowledge removed from the library.
Result<void> delete_removed_knowledge_source(core::Fs& fs, std::string_view source_root,
                                             std::string_view source_file_id,
                                             const std::string& stored_path,
                                             storage::DocumentRepository& repository);
// Purges every removed source whose retention has ended; a failing file does not stop the others.
// Answers the number purged, or the first error.
Result<std::uint64_t> purge_source_file(storage::DocumentRepository& repository,
                                        std::string_view source_root);

struct SourceRecoveryError {
  enum class Kind : std::uint8_t { Storage, Io, InvalidPath };
  Kind kind = Kind::Io;
  storage::StorageError storage;
  core::FsError io;
  std::string source_file_id;  // InvalidPath
};
// Finishes or undoes every deletion that a previous run left behind in `source_root`; answers
// the number of quarantine files handled. Stops at the first error.
std::expected<std::uint64_t, SourceRecoveryError> recover_source_files(
    storage::DocumentRepository& repository, std::string_view source_root);
// The start-up reason of a recovery error: "source_recovery_io_failure",
// "source_recovery_invalid_path" or the storage reason.
std::string_view source_recovery_error_reason(const SourceRecoveryError& error);

// Removes the "*.source" and "*.attachment" files that no row of the workspace names, and every
// stale ".*.attachment.pending". Never fails: problems are recorded as diagnostics.
void run_startup_cleanup(storage::DocumentRepository& repository, std::string_view source_root);

}  // namespace orbel::desktop::sources
