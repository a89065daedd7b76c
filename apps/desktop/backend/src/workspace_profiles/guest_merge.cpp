// Copying stored files between profiles and rebasing the paths that name them.

#include "workspace_profiles/guest_merge_internal.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/path.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "workspace_profiles/bookkeeping_internal.hpp"
#include "workspace_profiles/profile_store.hpp"

namespace orbel::desktop::workspace_profiles {

namespace {

// The parent of a stored path, or none when it has no parent component.
std::optional<std::string> stored_parent(std::string_view path) {
  // Trailing slashes are dropped first, so "/a/b/" and "/a/b" both give "/a". "/b" gives "/", and
  // a bare "b" gives none. This works on the text alone and never touches the disk.
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::size_t slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  if (slash == 0) return std::string("/");
  return std::string(trimmed.substr(0, slash));
}

// Accepts only a name made of a UUID and `suffix`, and returns that name so that a rebase can join
// it to another directory. `kind` only fills the message, as in "stored source filename is not a
// UUID".
ProfileResult<std::string> check_stored_filename(std::string_view path, std::string_view suffix,
                                                 std::string_view kind) {
  auto unsafe = [kind](std::string_view what) {
    return std::unexpected(ProfileError::filesystem_unsafe("stored " + std::string(kind) +
                                                           " filename " + std::string(what)));
  };
  std::string_view name = core::file_name_of(path);
  if (name.empty() || !core::is_valid_utf8(name)) return unsafe("is invalid");
  if (name.size() < suffix.size() || !name.ends_with(suffix)) {
    return unsafe("is not application-owned");
  }
  auto uuid = core::parse_uuid(name.substr(0, name.size() - suffix.size()));
  if (!uuid) return unsafe("is not a UUID");
  // The UUID is written out again and compared with the stored name, so each id has just one
  // accepted spelling. A name that parses but is spelled differently is refused.
  if (uuid->to_string() + std::string(suffix) != name) return unsafe("is not canonical");
  return std::string(name);
}

bool is_lower_hex64(std::string_view text) { return is_lowercase_sha256_hex(text); }

// The size the file system reports for the regular file `path`.
ProfileResult<std::uint64_t> file_size(const std::string& path) {
  auto info = ORBEL_TRY_AS(core::inspect_path(path), ProfileError::io_error);
  return info.size;
}

// What one merge needs to know of one record, after the record's own checks.
struct MergeItem {
  // Becomes the file name in the destination, with the suffix added. The name in `local_path` need
  // not contain the same id.
  std::string id;
  std::string content_hash;
  std::int64_t byte_size = 0;
  std::string local_path;
};

// The texts that differ between the two merges.
struct MergeTexts {
  // Must match the suffix that `check_name` demands, so that a merged file passes the same check
  // when its new path is read later.
  std::string_view suffix;
  std::string_view outside;
  std::string_view mismatch;
  std::string_view repeated;
  std::string_view collision;
  std::string_view copy_failed;
  ProfileResult<std::string> (*check_name)(std::string_view);
};

constexpr MergeTexts kSourceTexts{
    ".source",
    "stored source path is outside the source profile",
    "source file no longer matches its metadata",
    "source merge repeats a source ID",
    "source merge destination collision",
    "copied source file failed integrity verification",
    check_stored_source_filename,
};
constexpr MergeTexts kAttachmentTexts{
    ".attachment",
    "stored attachment path is outside the source profile",
    "attachment file no longer matches its metadata",
    "attachment merge repeats an attachment ID",
    "attachment merge destination collision",
    "copied attachment failed integrity verification",
    check_stored_attachment_filename,
};

// Copies `source` to the new file `destination` through a hidden name beside it, so that a
// crash in the middle of the copy never leaves a torn file under the destination's name (a
// later merge would take it for a different file and refuse the whole merge). The hidden name
// is fixed, so the next merge clears what a crash left there.
ProfileStatus copy_into_place(core::Fs& fs, const std::string& source,
                              const std::string& destination) {
  // For "/s/x.source" the hidden name is "/s/.x.source.merging". Being in the same directory, it
  // can be moved into place by a plain rename.
  const std::string partial = join_path(core::parent_of(destination),
                                        "." + std::string(core::file_name_of(destination)) +
                                            ".merging");
  ORBEL_TRY(remove_managed_file(fs, partial));
  ProfileStatus placed = copy_managed_file(fs, source, partial);
  if (placed) {
    // The no-replace rename fails if something took the destination's name after the caller found
    // it free, so a file that appeared meanwhile is not overwritten.
    if (auto moved = core::rename_no_replace(fs, partial, destination); !moved) {
      placed = std::unexpected(ProfileError::io_error(std::move(moved).error()));
    }
  }
  // The result is ignored on purpose: the error worth reporting is the one that stopped the copy
  // or the rename.
  if (!placed) (void)remove_managed_file(fs, partial);
  return placed;
}

// One record through steps 3.5 to 3.12 of a merge (the record checks are the caller's).
ProfileStatus merge_one(core::Fs& fs, const std::string& source_directory,
                        const std::string& destination_directory, const MergeItem& item,
                        const MergeTexts& texts, StagedFileSet& set) {
  ORBEL_TRY(texts.check_name(item.local_path));
  auto parent = stored_parent(item.local_path);
  // The file must lie directly in the source directory. With "/g/sources", the path
  // "/g/sources/x.source" passes, while "/g/sources/sub/x.source" has the parent "/g/sources/sub"
  // and is refused.
  if (!parent || !core::paths_equal(*parent, source_directory)) {
    return std::unexpected(ProfileError::filesystem_unsafe(texts.outside));
  }
  ORBEL_TRY(require_managed_file(item.local_path));
  auto size = ORBEL_TRY(file_size(item.local_path));
  // The sign is tested before the cast, because -1 would turn into the largest unsigned 64-bit
  // value. Comparing sizes first also avoids hashing a file that cannot match.
  if (item.byte_size < 0 || size != static_cast<std::uint64_t>(item.byte_size)) {
    return std::unexpected(ProfileError::metadata(texts.mismatch));
  }
  auto digest = ORBEL_TRY(sha256_file_hex(item.local_path));
  if (digest != item.content_hash) return std::unexpected(ProfileError::metadata(texts.mismatch));

  const std::string destination =
      join_path(destination_directory, item.id + std::string(texts.suffix));
  // Recorded for new and already present files alike, so the set maps every merged id to its new
  // path. A second record with the same id fails here, before its file is copied.
  if (!set.stored_paths.emplace(item.id, destination).second) {
    return std::unexpected(ProfileError::metadata(texts.repeated));
  }
  auto kind = ORBEL_TRY(probe_path(destination));
  if (kind == core::FileKind::Missing) {
    // Added before the copy starts, so that a failure during the copy or the check after it still
    // leaves the file listed for `release_staged_files`.
    set.add(destination);
    ORBEL_TRY(copy_into_place(fs, item.local_path, destination));
    // Size and hash are read back from the destination rather than assumed from the copy. This
    // catches a source that changed after it was checked, as well as a faulty copy.
    auto copy_size = ORBEL_TRY(file_size(destination));
    auto copy_digest = ORBEL_TRY(sha256_file_hex(destination));
    if (copy_size != size || copy_digest != item.content_hash) {
      return std::unexpected(ProfileError::metadata(texts.copy_failed));
    }
    return {};
  }
  // A file already under this name is accepted if its size and hash match, which lets a merge be
  // repeated. It is not added to the set, so a later failure does not list a file that this run
  // did not create.
  ORBEL_TRY(require_managed_file(destination));
  auto existing_size = ORBEL_TRY(file_size(destination));
  auto existing_digest = ORBEL_TRY(sha256_file_hex(destination));
  if (existing_size != size || existing_digest != item.content_hash) {
    return std::unexpected(ProfileError::metadata(texts.collision));
  }
  return {};
}

// The frame shared by both merges: the directory checks, the set, the flush, the clean-up.
template <class Record>
ProfileResult<StagedFileSet> run_merge(
    core::Fs& fs, const std::string& source_directory, const std::string& destination_directory,
    std::span<const Record> records, const MergeTexts& texts,
    const std::function<ProfileResult<MergeItem>(const Record&)>& check_record) {
  ORBEL_TRY(require_managed_directory(source_directory));
  ORBEL_TRY(require_managed_directory(destination_directory));
  StagedFileSet set(fs, destination_directory);
  // Once the set exists, errors must leave through this helper. A bare ORBEL_TRY in the loop would
  // return without calling `release_staged_files`. The two directory checks above can use it
  // because nothing has been copied by then.
  auto fail = [&set](ProfileError error) -> ProfileResult<StagedFileSet> {
    release_staged_files(set);
    return std::unexpected(std::move(error));
  };
  for (const Record& record : records) {
    auto item = check_record(record);
    if (!item) return fail(std::move(item).error());
    if (auto ok = merge_one(fs, source_directory, destination_directory, *item, texts, set); !ok) {
      return fail(std::move(ok).error());
    }
  }
  // One flush covers all the files placed by the loop. It has to succeed before the set is
  // returned, so that a caller does not store paths to files whose names could be lost in a crash.
  if (auto ok = sync_managed_directory(fs, destination_directory); !ok) {
    return fail(std::move(ok).error());
  }
  return set;
}

ProfileError rebase_error(storage::SqliteError error) {
  return ProfileError::sqlite_rebase(std::move(error));
}

// Step 7 / 8 of a rebase for one table.
struct RebaseTable {
  // The statements share a contract with `rebase_table`: the select returns the id and then the
  // path, and the update takes the id as ?1, the old path as ?2 and the new path as ?3.
  std::string_view count_sql;
  std::string_view select_sql;
  std::string_view update_sql;
  std::string_view too_many;
  std::string_view too_long;
  std::string_view no_parent;
  std::string_view outside;
  std::string_view changed;
  ProfileResult<std::string> (*check_name)(std::string_view);
};

constexpr RebaseTable kSourceTable{
    "SELECT COUNT(*) FROM source_files",
    "SELECT source_file_id, local_path FROM source_files ORDER BY source_file_id",
    "UPDATE source_files SET local_path = ?3 WHERE source_file_id = ?1 AND local_path = ?2",
    "source path row count exceeds migration bounds",
    "stored source path exceeds migration bounds",
    "stored source path has no parent",
    "stored source path is outside the claimed profile",
    "source path changed during profile migration",
    check_stored_source_filename,
};
constexpr RebaseTable kAttachmentTable{
    "SELECT COUNT(*) FROM attachments",
    "SELECT id, local_path FROM attachments ORDER BY id",
    "UPDATE attachments SET local_path = ?3 WHERE id = ?1 AND local_path = ?2",
    "attachment path row count exceeds migration bounds",
    "stored attachment path exceeds migration bounds",
    "stored attachment path has no parent",
    "stored attachment path is outside the claimed profile",
    "attachment path changed during profile migration",
    check_stored_attachment_filename,
};

// Moves every stored path of one table from a former directory to `new_directory`, keeping the
// file name. It changes rows only, not files, and relies on the caller's transaction to undo
// earlier updates when a later row fails.
ProfileStatus rebase_table(storage::Connection& conn, const RebaseTable& table,
                           std::span<const std::string> former_directories,
                           const std::string& new_directory) {
  auto count =
      ORBEL_TRY_AS(conn.query_one(table.count_sql, {},
                                  [](const storage::Row& row) { return row.column_i64(0); }),
                   rebase_error);
  // Counted first because the select below loads all rows into memory. A count equal to the limit
  // is still accepted.
  if (count > kMaxRebasedRows) return std::unexpected(ProfileError::metadata(table.too_many));
  struct PathRow {
    std::string id;
    std::string path;
  };
  auto rows = ORBEL_TRY_AS(
      conn.query_all(table.select_sql, {},
                     [](const storage::Row& row) -> std::expected<PathRow, storage::SqliteError> {
                       auto id = ORBEL_TRY(row.column_text(0));
                       auto path = ORBEL_TRY(row.column_text(1));
                       return PathRow{std::move(id), std::move(path)};
                     }),
      rebase_error);
  for (const PathRow& row : rows) {
    // The length is counted in bytes. An embedded NUL is refused as well, since file-system calls
    // that take C strings would stop at it and use a shorter path than the one checked here.
    if (row.path.size() > kMaxStoredPathBytes || row.path.find('\0') != std::string::npos) {
      return std::unexpected(ProfileError::filesystem_unsafe(table.too_long));
    }
    auto name = ORBEL_TRY(table.check_name(row.path));
    auto parent = stored_parent(row.path);
    if (!parent) return std::unexpected(ProfileError::filesystem_unsafe(table.no_parent));
    // A row already in the new directory needs no update, which is what makes a second rebase
    // harmless. Its file name has still been checked above.
    if (core::paths_equal(*parent, new_directory)) continue;
    // A path in neither the new directory nor a former one stops the whole rebase instead of being
    // skipped, so no row is left pointing into some other place.
    if (std::none_of(former_directories.begin(), former_directories.end(),
                     [&parent](const std::string& d) {
                       return core::paths_equal(*parent, d);
                     })) {
      return std::unexpected(ProfileError::filesystem_unsafe(table.outside));
    }
    // With former directory "/p/guest/sources" and new directory "/p/account/sources",
    // "/p/guest/sources/x.source" becomes "/p/account/sources/x.source", where x stands for the
    // UUID.
    const std::string new_path = join_path(new_directory, name);
    auto changed =
        ORBEL_TRY_AS(conn.execute(table.update_sql, {row.id, row.path, new_path}), rebase_error);
    // The update also matches on the old path, so it changes no row if the value is no longer the
    // one that was read. Any count other than one is an error, and the transaction is not
    // committed.
    if (changed != 1) return std::unexpected(ProfileError::metadata(table.changed));
  }
  return {};
}

// Tasks are picked by the kind in their origin JSON. Where that key is missing, json_extract gives
// NULL, the comparison is not true and the task stays. Malformed JSON makes the statement fail,
// and with it the caller's transaction.
ProfileStatus delete_external_agent_rows(storage::Connection& conn) {
  for (std::string_view sql :
       {std::string_view("DELETE FROM local_agent_invocations"),
        std::string_view("DELETE FROM tasks WHERE json_extract(origin_json, '$.kind') = "
                         "'externalAgent'"),
        std::string_view("DELETE FROM local_agent_integrations")}) {
    ORBEL_TRY_AS(conn.execute(sql), rebase_error);
  }
  return {};
}

// A connection of the rebase's own: read-write, no busy timeout or journal mode of its own,
// foreign keys on so that deletions follow the schema's rules, the log cut back as every writer
// of a workspace database cuts it.
ProfileResult<storage::Connection> open_rebase_connection(const std::string& database_path) {
  auto conn = ORBEL_TRY_AS(
      storage::Connection::open(database_path, storage::OpenMode::ReadWriteCreate), rebase_error);
  // Has to be set before `in_transaction` begins, because SQLite ignores a change to foreign key
  // enforcement inside an open transaction.
  ORBEL_TRY_AS(conn.set_foreign_keys(true), rebase_error);
  ORBEL_TRY_AS(conn.set_journal_size_limit(storage::kJournalSizeLimitBytes), rebase_error);
  return conn;
}

ProfileStatus in_transaction(storage::Connection& conn,
                             const std::function<ProfileStatus()>& body) {
  // A deferred transaction takes its locks when the statements need them, so a conflict with
  // another connection shows up as an error from the body or the commit, not from this line.
  auto transaction =
      ORBEL_TRY_AS(conn.transaction(storage::TransactionMode::Deferred), rebase_error);
  ORBEL_TRY(body());  // the guard rolls back
  ORBEL_TRY_AS(transaction.commit(), rebase_error);
  return {};
}

ProfileStatus probe_tree_directory(const std::string& directory) {
  return require_managed_directory(directory);
}

constexpr std::string_view kSourceNestingTooDeep = "source directory nesting is too deep";
constexpr std::string_view kSourceLinksNotAllowed =
    "symbolic links are not allowed in source storage";

}  // namespace

ProfileResult<std::string> check_stored_source_filename(std::string_view path) {
  return check_stored_filename(path, ".source", "source");
}

ProfileResult<std::string> check_stored_attachment_filename(std::string_view path) {
  return check_stored_filename(path, ".attachment", "attachment");
}

ProfileResult<StagedFileSet> merge_guest_source_files(
    core::Fs& fs, const std::string& source_directory, const std::string& destination_directory,
    std::span<const storage::SourceFile> records) {
  return run_merge<storage::SourceFile>(
      fs, source_directory, destination_directory, records, kSourceTexts,
      [](const storage::SourceFile& r) -> ProfileResult<MergeItem> {
        // These checks run for each record just before its file is merged, not for the whole list
        // up front. A bad record late in the list therefore fails after earlier files were copied,
        // and `run_merge` then releases those.
        if (!storage::validate_source_file_record(r)) {
          return std::unexpected(ProfileError::metadata("source merge metadata is invalid"));
        }
        // The id is used to build a file name, so it must parse as a UUID; that rules out
        // separators and other path parts.
        if (!core::parse_uuid(r.id)) return std::unexpected(ProfileError::metadata(kExpectedUuid));
        if (!is_lower_hex64(r.content_hash)) {
          return std::unexpected(ProfileError::metadata(kExpectedSha256));
        }
        if (r.local_path.size() > kMaxStoredPathBytes ||
            r.local_path.find('\0') != std::string::npos) {
          return std::unexpected(
              ProfileError::filesystem_unsafe("stored source path exceeds merge bounds"));
        }
        return MergeItem{r.id, r.content_hash, r.byte_size, r.local_path};
      });
}

ProfileResult<StagedFileSet> merge_guest_attachments(
    core::Fs& fs, const std::string& source_directory, const std::string& destination_directory,
    std::span<const storage::Attachment> records) {
  return run_merge<storage::Attachment>(
      fs, source_directory, destination_directory, records, kAttachmentTexts,
      [](const storage::Attachment& r) -> ProfileResult<MergeItem> {
        if (!core::parse_uuid(r.id)) return std::unexpected(ProfileError::metadata(kExpectedUuid));
        if (!is_lower_hex64(r.content_hash)) {
          return std::unexpected(ProfileError::metadata(kExpectedSha256));
        }
        // An attachment needs at least one byte and both its document and block ids, and must be a
        // PNG or JPEG within the size limit. A path that is too long gives this same metadata
        // error, whereas the source merge reports it as FilesystemUnsafe.
        if (r.document_id.empty() || r.block_id.empty() || r.byte_size < 1 ||
            r.byte_size > storage::kMaxImageAttachmentBytes ||
            (r.media_type != "image/png" && r.media_type != "image/jpeg") ||
            r.local_path.size() > kMaxStoredPathBytes ||
            r.local_path.find('\0') != std::string::npos) {
          return std::unexpected(ProfileError::metadata("attachment merge metadata is invalid"));
        }
        return MergeItem{r.id, r.content_hash, r.byte_size, r.local_path};
      });
}

ProfileStatus rebase_profile_database(const std::string& database_path,
                                      std::span<const std::string> former_directories,
                                      const std::string& new_directory,
                                      bool remove_external_agent_data, const core::Clock& clock) {
  ORBEL_TRY(prepare_profile_database(database_path, clock));
  auto conn = ORBEL_TRY(open_rebase_connection(database_path));
  // The deletions and both tables share one transaction. If an attachment path is refused, the
  // source paths already rewritten and the rows already deleted come back too, so the database is
  // either fully rebased or unchanged.
  return in_transaction(conn, [&]() -> ProfileStatus {
    if (remove_external_agent_data) {
      ORBEL_TRY(delete_external_agent_rows(conn));
    }
    ORBEL_TRY(rebase_table(conn, kSourceTable, former_directories, new_directory));
    return rebase_table(conn, kAttachmentTable, former_directories, new_directory);
  });
}

ProfileStatus rebase_profile_database_sources(const std::string& database_path,
                                              const std::string& former_directory,
                                              const std::string& new_directory,
                                              bool remove_external_agent_data,
                                              const core::Clock& clock) {
  const std::string former[] = {former_directory};
  // The span refers to the local array, which is fine because the call finishes before the array
  // goes out of scope.
  return rebase_profile_database(database_path, former, new_directory, remove_external_agent_data,
                                 clock);
}

ProfileStatus remove_external_agent_data(const std::string& database_path) {
  // This route does not go through `prepare_profile_database`, so the file is checked here, ahead
  // of a connection that is opened in ReadWriteCreate mode.
  ORBEL_TRY(require_managed_file(database_path));
  auto conn = ORBEL_TRY(open_rebase_connection(database_path));
  return in_transaction(conn, [&]() { return delete_external_agent_rows(conn); });
}

// Unlike `copy_profile_tree`, this creates its own target directory and skips no names. The depth
// is tested before the directory is made, so a level that is too deep leaves no empty target. A
// failure leaves whatever was copied so far.
ProfileStatus copy_source_tree(core::Fs& fs, const std::string& source_directory,
                               const std::string& target_directory, std::uint32_t depth) {
  if (depth > kMaxProfileNesting) {
    return std::unexpected(ProfileError::filesystem_unsafe(kSourceNestingTooDeep));
  }
  ORBEL_TRY(probe_tree_directory(source_directory));
  ORBEL_TRY(create_managed_directory(fs, target_directory));
  auto entries = ORBEL_TRY(list_profile_entries(source_directory));
  for (const ProfileEntry& entry : entries) {
    const std::string child = join_path(target_directory, entry.name);
    if (entry.is_symbolic_link) {
      return std::unexpected(ProfileError::filesystem_unsafe(kSourceLinksNotAllowed));
    }
    if (entry.is_directory) {
      ORBEL_TRY(copy_source_tree(fs, entry.path, child, depth + 1));
    } else
      ORBEL_TRY(copy_managed_file(fs, entry.path, child));
  }
  // Subdirectories are flushed by their own calls before this one, so the tree reaches the disk
  // from the leaves upwards.
  return sync_managed_directory(fs, target_directory);
}

ProfileStatus fingerprint_source_tree(core::Sha256& state, const std::string& directory,
                                      std::string_view prefix, std::uint32_t depth) {
  if (depth > kMaxProfileNesting) {
    return std::unexpected(ProfileError::filesystem_unsafe(kSourceNestingTooDeep));
  }
  ORBEL_TRY(probe_tree_directory(directory));
  // The directory adds its own entry before its contents, so an empty directory still changes the
  // fingerprint. The top level is labelled "sources", and a subdirectory with prefix "a/b" is
  // labelled "sources/a/b".
  fingerprint_field(state, 'd',
                    prefix.empty() ? std::string("sources") : "sources/" + std::string(prefix));
  // Entries are hashed in the order the listing returns them, so the result depends on that order
  // as well as on names and contents.
  auto entries = ORBEL_TRY(list_profile_entries(directory));
  for (const ProfileEntry& entry : entries) {
    // Labels are built from names relative to the top directory, so they do not depend on where
    // the tree lies. In prefix "a", the entry "x.source" becomes "a/x.source" and is hashed under
    // "sources/a/x.source".
    const std::string relative =
        prefix.empty() ? entry.name : std::string(prefix) + "/" + entry.name;
    if (entry.is_symbolic_link) {
      return std::unexpected(ProfileError::filesystem_unsafe(kSourceLinksNotAllowed));
    }
    if (entry.is_directory) {
      ORBEL_TRY(fingerprint_source_tree(state, entry.path, relative, depth + 1));
    } else
      ORBEL_TRY(fingerprint_file(state, "sources/" + relative, entry.path));
  }
  return {};
}

}  // namespace orbel::desktop::workspace_profiles
