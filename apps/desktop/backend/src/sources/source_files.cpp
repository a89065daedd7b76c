// Stored source files: names, checks, the durable write, quarantined deletion and recovery.

#include "sources/source_files.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

#include "diagnostics/recording.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/path.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/storage/documents/attachments.hpp"
#include "orbel/storage/sources/source_repository.hpp"

namespace orbel::desktop::sources {

namespace {

// Keeps stored source files in step with their database rows. A deletion renames the file to a
// quarantine name that carries the row's id, deletes the row, then unlinks the file; if the row
// deletion fails, the file is renamed back. After a stop in between, recovery reads the id from
// the quarantine name and finishes or undoes the deletion by the state of the row. Recovery has to
// run before the startup cleanup, which would take a quarantine file for an orphan and remove it.
constexpr std::string_view kSourceSuffix = ".source";
constexpr std::string_view kQuarantinePrefix = ".deleting-";

CommandError invalid_source_path() {
  return commands::command_error("INVALID_SOURCE_PATH", kInvalidSourcePathMessage);
}

// The system's text of an error: "No such file or directory (os error 2)", or our own detail.
std::string system_text(const core::FsError& error) {
  if (error.os_error != 0) {
    return std::string(std::strerror(error.os_error)) + " (os error " +
           std::to_string(error.os_error) + ")";
  }
  return error.detail.empty() ? error.to_string() : error.detail;
}

// Stays at the maximum instead of wrapping round to 0.
std::uint64_t saturating_add(std::uint64_t count) {
  return count == std::numeric_limits<std::uint64_t>::max() ? count : count + 1;
}

// Recovery reads this kind as a rule that does not fit the row and goes on to the next case; other
// kinds stop it.
bool is_invalid_data(const storage::StorageError& error) {
  return error.kind == storage::StorageError::Kind::InvalidData;
}

// The entries of a directory by name (".", ".." left out).
std::expected<std::vector<std::string>, core::FsError> list_directory(const std::string& dir) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return std::unexpected(core::fs_os_error(errno, "read_dir", dir));
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on an error, and sets errno only for the error, so
    // errno must be cleared before each call.
    errno = 0;
    dirent* entry = ::readdir(handle);
    if (entry == nullptr) {
      // Saved before closedir, which may overwrite errno.
      const int error = errno;
      ::closedir(handle);
      if (error != 0) return std::unexpected(core::fs_os_error(error, "read_dir", dir));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

SourceRecoveryError recovery_io(core::FsError error) {
  SourceRecoveryError e;
  e.kind = SourceRecoveryError::Kind::Io;
  e.io = std::move(error);
  return e;
}
SourceRecoveryError recovery_storage(storage::StorageError error) {
  SourceRecoveryError e;
  e.kind = SourceRecoveryError::Kind::Storage;
  e.storage = std::move(error);
  return e;
}

}  // namespace

// Judges the text alone and does not touch the disk. The parent must be the source root and the
// name a UUID followed by .source, which confines a path read from a row to the form that
// create_source_file makes.
bool is_generated_source_path(std::string_view source_root, std::string_view path) {
  if (path.find('/') == std::string_view::npos) return false;
  if (!core::paths_equal(core::parent_of(path), source_root)) return false;
  const std::string_view name = core::file_name_of(path);
  if (!core::is_valid_utf8(name) || name.size() <= kSourceSuffix.size() ||
      !name.ends_with(kSourceSuffix)) {
    return false;
  }
  const std::string_view stem = name.substr(0, name.size() - kSourceSuffix.size());
  auto uuid = core::parse_uuid(stem);
  // The stem must print back exactly as it was written, so one UUID has one accepted file name.
  return uuid && uuid->to_string() == stem;
}

// Answers true for a regular file, false when nothing is there and an error for the rest. stat
// follows links and lstat does not: a dangling link is missing to the first but present to the
// second, so it ends as an error and not as absent.
std::expected<bool, core::FsError> check_regular_source_file(const std::string& path) {
  struct stat followed {};
  const bool exists = ::stat(path.c_str(), &followed) == 0;
  if (!exists && errno != ENOENT && errno != ENOTDIR) {
    return std::unexpected(core::fs_os_error(errno, "stat", path));
  }
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) {
    const int error = errno;
    // Absent needs both calls to agree. A file that stat saw but lstat does not has vanished in
    // between and is an error, and so is ENOTDIR, where a parent in the path is not a directory.
    if (error == ENOENT && !exists) return false;
    return std::unexpected(core::fs_os_error(error, "lstat", path));
  }
  // Only a regular file counts: a link, directory, FIFO, socket or device never does.
  if (!S_ISREG(own.st_mode) || !exists) {
    return std::unexpected(core::fs_check_error(core::FsErrorKind::NotRegularFile, "check", path,
                                                path + " is not a regular source file"));
  }
  return true;
}

CommandError source_io_error(const core::FsError& error) {
  return commands::command_error("LOCAL_SOURCE_IO_ERROR", system_text(error));
}

// The answer of the disk check is dropped, so a missing file passes. The parse then fails when it
// reads the file, while a deletion can still remove a row whose file is gone.
Result<std::string> validate_source_path(std::string_view source_root,
                                         std::string_view stored_path) {
  if (!is_generated_source_path(source_root, stored_path)) {
    return std::unexpected(invalid_source_path());
  }
  const std::string path(stored_path);
  ORBEL_TRY_AS(check_regular_source_file(path), source_io_error);
  return path;
}

Result<void> write_stored_source_file(core::Fs& fs, const std::string& path,
                                      std::string_view bytes) {
  auto file = ORBEL_TRY_AS(fs.create_exclusive(path, 0600), source_io_error);
  auto written = file->append(bytes);
  // Each step runs only if the one before it succeeded. The first failure removes the file, so a
  // caller that gets an error has nothing to clean up.
  if (written) written = file->sync();
  if (written) written = file->close();
  if (!written) {
    (void)fs.unlink(path);
    return std::unexpected(source_io_error(written.error()));
  }
  return {};
}

// Built from the row's id and not from the stored file's name, so that recovery can find the row
// from the quarantine name alone. Parsing the id and printing it again keeps separators and other
// text out of the path.
Result<std::string> source_quarantine_path(std::string_view source_root,
                                           std::string_view source_file_id) {
  auto uuid = core::parse_uuid(source_file_id);
  if (!uuid) {
    return std::unexpected(
        commands::command_error("INVALID_SOURCE_FILE", "资料 ID 无效，无法创建安全删除隔离区"));
  }
  return core::join_path(
      source_root, std::string(kQuarantinePrefix) + uuid->to_string() + std::string(kSourceSuffix));
}

// The row deletion is the deciding step: before it the move can be undone, after it the file is
// only a leftover. A missing file does not stop the call. With neither file there, just the row is
// deleted; with only a quarantine file from an earlier attempt, the row goes first and then that
// file.
Result<void> quarantined_deletion(core::Fs& fs, std::string_view source_root,
                                  std::string_view source_file_id, const std::string& stored_path,
                                  const RowDeletion& delete_row) {
  auto quarantine = ORBEL_TRY(source_quarantine_path(source_root, source_file_id));
  if (!is_generated_source_path(source_root, stored_path)) {
    return std::unexpected(invalid_source_path());
  }
  auto stored_present = ORBEL_TRY_AS(check_regular_source_file(stored_path), source_io_error);
  auto quarantine_present = ORBEL_TRY_AS(check_regular_source_file(quarantine), source_io_error);
  bool q = quarantine_present;
  // With both files there the rename has no free target, so nothing is changed here. Recovery
  // settles this case by keeping the stored file.
  if (stored_present && q) {
    return std::unexpected(commands::command_error(
        "SOURCE_DELETE_CONFLICT", "资料原文件和删除隔离文件同时存在，请重启应用完成安全恢复"));
  }
  if (stored_present) {
    auto renamed = core::rename_no_replace(fs, stored_path, quarantine);
    if (renamed) {
      q = true;
    } else if (renamed.error().kind != core::FsErrorKind::NotFound) {
      return std::unexpected(source_io_error(renamed.error()));
    } else {
      // The file went away between the check and the rename, so both places are looked at again.
      // If the stored file is back, the rename error is returned; otherwise the deletion goes on,
      // and q tells whether there is a file to unlink.
      auto again = ORBEL_TRY_AS(check_regular_source_file(stored_path), source_io_error);
      auto again_q = ORBEL_TRY_AS(check_regular_source_file(quarantine), source_io_error);
      if (again) return std::unexpected(source_io_error(renamed.error()));
      q = again_q;
    }
  }
  auto deleted = delete_row();
  if (deleted) {
    // The row is gone for good; a quarantine file left behind is deleted at the next start.
    if (q) (void)fs.unlink(quarantine);
    return {};
  }
  CommandError mapped = commands::map_storage_error(std::move(deleted).error());
  if (q) {
    // Moves the file back without overwriting anything at the stored path. If that fails too, both
    // messages are joined, because the row still exists while its file is left under the
    // quarantine name.
    if (auto restored = core::rename_no_replace(fs, quarantine, stored_path); !restored) {
      return std::unexpected(commands::command_error("SOURCE_DELETE_ROLLBACK_FAILED",
                                                     "资料 metadata 删除失败（" + mapped.message +
                                                         "），且原文件回滚失败：" +
                                                         system_text(restored.error())));
    }
  }
  return std::unexpected(std::move(mapped));
}

Result<void> delete_removed_knowledge_source(core::Fs& fs, std::string_view source_root,
                                             std::string_view source_file_id,
                                             const std::string& stored_path,
                                             storage::DocumentRepository& repository) {
  return quarantined_deletion(
      fs, source_root, source_file_id, stored_path, [&]() -> storage::StorageStatus {
        ORBEL_TRY(storage::delete_workspace_knowledge_source(repository, source_file_id));
        return {};
      });
}

// Goes through the whole list even after a failure, so one bad file does not hold up the others.
// If there was a failure, the first error is returned in place of the count, and the records
// purged by then stay purged.
Result<std::uint64_t> purge_source_file(storage::DocumentRepository& repository,
                                        std::string_view source_root) {
  auto files = ORBEL_TRY_AS(storage::list_purgeable_removed_source_files(repository),
                            commands::map_storage_error);
  std::optional<CommandError> first_error;
  std::uint64_t purged = 0;
  for (const storage::SourceFile& file : files) {
    auto path = validate_source_path(source_root, file.local_path);
    Result<void> done;
    if (!path) {
      done = std::unexpected(std::move(path).error());
    } else {
      done = quarantined_deletion(
          core::default_fs(), source_root, file.id, *path, [&]() -> storage::StorageStatus {
            ORBEL_TRY(storage::purge_removed_source_record(repository, file.id));
            return {};
          });
    }
    if (done) {
      purged = saturating_add(purged);
    } else if (!first_error) {
      first_error = std::move(done).error();
    }
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return purged;
}

// Settles each quarantine file by the state of its row. Without a row, or with the stored file in
// place, the quarantine file is dropped. Otherwise a row that may be deleted goes together with
// its file, and one that must stay gets its file back. An error ends the loop; what was settled
// before it stays settled, and a later run can take up the rest.
std::expected<std::uint64_t, SourceRecoveryError> recover_source_files(
    storage::DocumentRepository& repository, std::string_view source_root) {
  const std::string root(source_root);
  auto names = list_directory(root);
  if (!names) {
    // A profile that never stored a source has no directory yet: nothing to recover.
    if (names.error().kind == core::FsErrorKind::NotFound) return 0;
    return std::unexpected(recovery_io(std::move(names).error()));
  }
  core::Fs& fs = core::default_fs();
  std::uint64_t handled = 0;
  for (const std::string& name : *names) {
    // 17 is the length of the prefix (10) plus that of the suffix (7). Skipping shorter names
    // keeps the length computed below from wrapping.
    if (!core::is_valid_utf8(name) || name.size() < 17 || !name.starts_with(kQuarantinePrefix) ||
        !name.ends_with(kSourceSuffix)) {
      continue;
    }
    const std::string_view middle = std::string_view(name).substr(
        kQuarantinePrefix.size(), name.size() - kQuarantinePrefix.size() - kSourceSuffix.size());
    auto uuid = core::parse_uuid(middle);
    if (!uuid) continue;
    const std::string id = uuid->to_string();
    const std::string quarantine = core::join_path(root, name);

    auto present = ORBEL_TRY_AS(check_regular_source_file(quarantine), recovery_io);
    if (!present) {
      return std::unexpected(
          recovery_io(core::fs_check_error(core::FsErrorKind::NotFound, "recover", quarantine,
                                           quarantine + " disappeared during source recovery")));
    }
    auto remove_quarantine = [&]() -> std::expected<void, SourceRecoveryError> {
      ORBEL_TRY_AS(fs.unlink(quarantine), recovery_io);
      return {};
    };
    auto row = storage::get_source_file(repository, id);
    if (!row) {
      if (row.error().kind != storage::StorageError::Kind::NotFound) {
        return std::unexpected(recovery_storage(std::move(row).error()));
      }
      // The row deletion had committed: only the quarantine file is left.
      ORBEL_TRY(remove_quarantine());
      handled = saturating_add(handled);
      continue;
    }
    // The row's path is about to become the target of a rename, so it must have the generated form
    // first.
    if (!is_generated_source_path(root, row->local_path)) {
      SourceRecoveryError e;
      e.kind = SourceRecoveryError::Kind::InvalidPath;
      e.source_file_id = id;
      return std::unexpected(std::move(e));
    }
    auto restore = [&]() -> std::expected<void, SourceRecoveryError> {
      // Looks once more right before the rename. If a file has appeared at the stored path, it is
      // kept and the quarantine copy is dropped.
      auto stored = ORBEL_TRY_AS(check_regular_source_file(row->local_path), recovery_io);
      if (stored) return remove_quarantine();
      ORBEL_TRY_AS(core::rename_no_replace(fs, quarantine, row->local_path), recovery_io);
      return {};
    };
    auto stored = ORBEL_TRY_AS(check_regular_source_file(row->local_path), recovery_io);
    std::expected<void, SourceRecoveryError> step;
    if (stored) {
      step = remove_quarantine();  // the stored file wins
    } else if (row->lifecycle == storage::SourceLifecycle::WorkspaceKnowledge) {
      // The row is still in the library, so its deletion did not commit and the move is undone.
      step = restore();
    } else if (auto tombstone = storage::require_pending_deletion_tombstone(repository, id)) {
      // A tombstone still waiting for an upload's outcome is kept with its file.
      auto reconciling =
          ORBEL_TRY_AS(storage::list_purgeable_removed_source_files(repository), recovery_storage);
      // The list holds the removed rows that can be purged now, so finding the id in it decides
      // between finishing the deletion and restoring the file.
      const bool purgeable = std::any_of(reconciling.begin(), reconciling.end(),
                                         [&](const storage::SourceFile& f) { return f.id == id; });
      if (!purgeable) {
        step = restore();
      } else if (auto purged = storage::purge_removed_source_record(repository, id); !purged) {
        return std::unexpected(recovery_storage(std::move(purged).error()));
      } else {
        step = remove_quarantine();
      }
    } else if (!is_invalid_data(tombstone.error())) {
      // InvalidData means the row is no tombstone, and it is tried as a temporary source next.
      // Another error stops recovery with the file still in quarantine.
      return std::unexpected(recovery_storage(std::move(tombstone).error()));
    } else if (auto deletable = storage::ensure_temporary_source_deletable(repository, id)) {
      // The row goes before the file, as in a normal deletion. A stop between the two leaves a
      // quarantine file without a row, which the next run removes.
      ORBEL_TRY_AS(storage::delete_temporary_source_file_record(repository, id), recovery_storage);
      step = remove_quarantine();
    } else if (is_invalid_data(deletable.error())) {
      step = restore();
    } else {
      return std::unexpected(recovery_storage(std::move(deletable).error()));
    }
    if (!step) return std::unexpected(step.error());
    // Counts restored files as well as removed ones.
    handled = saturating_add(handled);
  }
  return handled;
}

std::string_view source_recovery_error_reason(const SourceRecoveryError& error) {
  switch (error.kind) {
    case SourceRecoveryError::Kind::Io:
      return "source_recovery_io_failure";
    case SourceRecoveryError::Kind::InvalidPath:
      return "source_recovery_invalid_path";
    case SourceRecoveryError::Kind::Storage:
      return commands::storage_error_reason(error.storage);
  }
  return "source_recovery_io_failure";
}

// Failures are recorded as diagnostics and not returned. If the sources or the attachments cannot
// be listed, nothing is removed: with an incomplete set of referenced paths, files in use would
// look like orphans.
void run_startup_cleanup(storage::DocumentRepository& repository, std::string_view source_root) {
  constexpr std::string_view kSource = "startup_cleanup";
  const std::string root(source_root);
  std::set<std::string> referenced;
  auto files = storage::list_workspace_source_files(repository, repository.default_workspace_id(),
                                                    std::nullopt);
  if (!files) {
    diagnostics::record_background_diagnostic(kSource,
                                              commands::storage_error_reason(files.error()));
    return;
  }
  for (const storage::SourceFile& file : *files) referenced.insert(file.local_path);
  // The sources directory lies in the profile directory, which confines attachment paths.
  auto attachments = storage::list_workspace_attachments(repository, core::parent_of(root),
                                                         repository.default_workspace_id());
  if (!attachments) {
    diagnostics::record_background_diagnostic(kSource,
                                              commands::storage_error_reason(attachments.error()));
    return;
  }
  for (const storage::Attachment& attachment : *attachments)
    referenced.insert(attachment.local_path);
  auto names = list_directory(root);
  if (!names) {
    if (names.error().kind != core::FsErrorKind::NotFound) {
      diagnostics::record_background_diagnostic(kSource, "source_directory_read_failed");
    }
    return;
  }
  constexpr std::string_view kPending = ".attachment.pending";
  bool removed_any = false;
  for (const std::string& name : *names) {
    const std::string path = core::join_path(root, name);
    // Pending attachment files are removed without asking whether a row names them.
    const bool stale =
        name.starts_with('.') && name.size() >= kPending.size() && name.ends_with(kPending);
    std::string_view extension;
    const std::size_t dot = name.rfind('.');
    // A dot in first place does not start an extension: .source alone has none, while
    // .deleting-x.source has the extension source.
    if (dot != std::string::npos && dot != 0) extension = std::string_view(name).substr(dot + 1);
    // The set is scanned with paths_equal, as its own lookup would compare the plain strings. A
    // quarantine file has the source extension and its path is in no row, so it counts as an
    // orphan here; recovery must have settled it before.
    const bool orphan =
        (extension == "source" || extension == "attachment") &&
        std::none_of(referenced.begin(), referenced.end(),
                     [&](const std::string& p) { return core::paths_equal(p, path); });
    if (!stale && !orphan) continue;
    if (auto gone = core::default_fs().unlink(path); !gone) {
      diagnostics::record_background_diagnostic(kSource, "orphan_profile_file_remove_failed");
    } else {
      removed_any = true;
    }
  }
  // One sync at the end makes the removals durable together, and it is skipped when nothing was
  // removed.
  if (removed_any) (void)core::default_fs().sync_dir(root);
}

}  // namespace orbel::desktop::sources
