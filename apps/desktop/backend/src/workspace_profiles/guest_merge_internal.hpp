#pragma once
// Moving a workspace's stored files and stored paths between profiles.
//
// A profile keeps its knowledge-source files ("{uuid}.source") and document images
// ("{uuid}.attachment", the UUID in lowercase hyphenated form) side by side in its "sources"
// directory, and the rows of source_files and attachments name them by full path. When data
// leaves its profile (a claim, a merge into an account profile, a legacy recovery), the files
// are copied with `merge_guest_source_files` / `merge_guest_attachments` and the paths are
// rewritten with `rebase_profile_database`.
//
// Paths are compared component by component over '/': a trailing or doubled '/' makes no
// difference. ('\' is an ordinary file-name byte on Linux, not a second separator.)
//
// Nothing here takes a lock; callers hold the profile store. All steps that change files go
// through the caller's `core::Fs`.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/base/fs.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/storage/documents/attachments.hpp"
#include "orbel/storage/sources/source_records.hpp"
#include "workspace_profiles/managed_access_internal.hpp"
#include "workspace_profiles/profile_error.hpp"

namespace orbel::desktop::workspace_profiles {

// Stored paths longer than this (in bytes) are refused by the merges and the rebase.
inline constexpr std::size_t kMaxStoredPathBytes = 16384;
// A rebase refuses a table with more rows than this, before reading any.
inline constexpr std::int64_t kMaxRebasedRows = 100'000;

// The file name of `path` when it is an application-owned, canonical stored name:
// "{uuid}.source" with the UUID in lowercase hyphenated form. FilesystemUnsafe otherwise, in
// this order: "stored source filename is invalid" (no final component, or not UTF-8), "... is
// not application-owned" (not ending in ".source"), "... is not a UUID", "... is not
// canonical". The UUID is not compared with any record.
ProfileResult<std::string> check_stored_source_filename(std::string_view path);
// The same for "{uuid}.attachment" and the messages "stored attachment filename is ...".
ProfileResult<std::string> check_stored_attachment_filename(std::string_view path);

// Copies the stored file of every record, in order, from `source_directory` into
// `destination_directory` as "{source_file_id}.source", checking first that the record is
// valid, its file lies directly in the source directory under a canonical name and still has
// the record's size and SHA-256, and afterwards that the copy has them too. A destination file
// that already holds exactly those bytes is taken as the copy (not written, not registered for
// removal); one with other bytes is "source merge destination collision". Both directories must
// be directories. On success the destination is flushed and the returned set maps every record
// id to its new path; the caller keeps the set once its database import committed, and
// releases it in every case. On failure the files this call wrote are removed again and the
// error is returned. Never changes the source directory or a database.
ProfileResult<StagedFileSet> merge_guest_source_files(
    core::Fs& fs, const std::string& source_directory, const std::string& destination_directory,
    std::span<const storage::SourceFile> records);

// As `merge_guest_source_files` for image attachments ("{id}.attachment"), whose records must
// have a document and block id, 1 to 20 MiB and the media type "image/png" or "image/jpeg"
// ("attachment merge metadata is invalid").
ProfileResult<StagedFileSet> merge_guest_attachments(
    core::Fs& fs, const std::string& source_directory, const std::string& destination_directory,
    std::span<const storage::Attachment> records);

// Rewrites the profile database at `database_path` so that every stored source and attachment
// path whose directory is one of `former_directories` names the same file in `new_directory`
// (rows already there are left as they are; any other directory is FilesystemUnsafe "stored
// source path is outside the claimed profile"). With `remove_external_agent_data`, first
// deletes the grants of external local agents, their invocations and the tasks they created.
// The database is first created or migrated (`prepare_profile_database`, committed on its own);
// then one deferred transaction on a connection of its own does the rest, all or nothing.
// Engine failures are SqliteRebase; the row checks are Metadata / FilesystemUnsafe with fixed
// texts (at most 100000 rows per table, checked before any is read). Running it again on a
// rebased database changes nothing. The database must not be open elsewhere in the process.
ProfileStatus rebase_profile_database(const std::string& database_path,
                                      std::span<const std::string> former_directories,
                                      const std::string& new_directory,
                                      bool remove_external_agent_data, const core::Clock& clock);
// `rebase_profile_database` with the one former directory `former_directory`.
ProfileStatus rebase_profile_database_sources(const std::string& database_path,
                                              const std::string& former_directory,
                                              const std::string& new_directory,
                                              bool remove_external_agent_data,
                                              const core::Clock& clock);

// Deletes, in one transaction on a connection of its own, every local agent invocation, every
// task created by an external agent and every local agent integration (grant) of the profile
// database at `database_path`, which must exist. Engine failures are SqliteRebase. Changes
// nothing else; running it again finds nothing to delete.
ProfileStatus remove_external_agent_data(const std::string& database_path);

// Copies the tree at `source_directory` into the new directory `target_directory` (which must
// not exist yet): directories recursively, files by `copy_managed_file`; a link anywhere is
// FilesystemUnsafe "symbolic links are not allowed in source storage", and a directory more
// than 64 levels below the root "source directory nesting is too deep" (checked before it is
// looked at). The target is flushed after its entries. The first failure stops the copy and
// leaves what was copied (the caller discards the directory it was building).
ProfileStatus copy_source_tree(core::Fs& fs, const std::string& source_directory,
                               const std::string& target_directory, std::uint32_t depth = 0);

// Feeds the tree at `directory` into `state`: fingerprint_field('d', label) for each directory
// and fingerprint_file(label) for each file, in sorted order, labels "sources" and
// "sources/{relative path}" ('/' between components). Links and nesting as for
// `copy_source_tree`. On failure `state` holds a partial feed that the caller discards.
ProfileStatus fingerprint_source_tree(core::Sha256& state, const std::string& directory,
                                      std::string_view prefix = {}, std::uint32_t depth = 0);

}  // namespace orbel::desktop::workspace_profiles
