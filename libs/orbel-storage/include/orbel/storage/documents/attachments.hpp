#pragma once
// Attachments: files the workspace keeps beside the database (images inserted into documents),
// one `attachments` row each recording where the file is, its content hash, size and media
// type, and the document and block it belongs to. An image attachment is stored together with
// the change set that inserts its image block, so a block never points at a row that was not
// stored and a stored row never lacks its block. An image block names its attachment through
// its properties "attachmentId" and "mediaType".
//
// The profile directory. A row's `local_path` must lie inside the directory of the profile that
// owns the database, because later code reads and deletes the file it names. Every function
// here that writes or reads rows takes that directory as `profile_directory`: an absolute path
// in plain form ("/", then non-empty components other than "." and "..", no trailing "/"). A
// `local_path` is accepted when it is
//   - relative: non-empty components other than "." and "..", separated by single "/" (it is
//     then taken relative to the profile directory), or
//   - absolute: `profile_directory`, then "/", then such a relative path.
// The check is on the text alone (nothing is resolved on disk); callers open the files without
// following links. A path that fails it is refused when written ("document attachment metadata
// is invalid"), and a stored row whose path fails it is refused when read (InvalidData
// "attachment {id} local path lies outside the profile directory"), so it is never handed to
// code that would read or delete the file. A `profile_directory` not in plain absolute form is
// InvalidData "profile directory must be an absolute path in plain form" before any SQL.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/base/time.hpp"
#include "orbel/core/document/change_set.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

// One row of `attachments` (remote_blob_id, sync_status and the time stamps are not read).
struct Attachment {
  std::string id;
  std::string workspace_id;
  std::string document_id;   // "" when the document was deleted (the column is NULL)
  std::string block_id;      // "" when the block was deleted (the column is NULL)
  std::string local_path;    // where the file is stored in the profile (see the top of this file)
  std::string content_hash;  // 64 hexadecimal digits, either letter case
  std::int64_t byte_size = 0;
  std::string media_type;  // "image/png" or "image/jpeg" for images stored here
  friend bool operator==(const Attachment&, const Attachment&) = default;
};

// Limits of a new image attachment.
inline constexpr std::int64_t kMaxImageAttachmentBytes = 20 * 1024 * 1024;

// Whether `local_path` lies inside `profile_directory` by the rules at the top of this file.
// `profile_directory` must itself be in plain absolute form (false otherwise).
bool attachment_path_is_confined(std::string_view profile_directory, std::string_view local_path);

// The attachment `attachment_id` of document `document_id`; NotFound "attachment" with the
// attachment id when there is none (also when it belongs to another document). One statement.
StorageResult<Attachment> get_document_attachment(DocumentRepository& repository,
                                                  std::string_view profile_directory,
                                                  std::string_view document_id,
                                                  std::string_view attachment_id);

// Every attachment of the document, or of the workspace, ordered by id. The first row that
// cannot be read (a wrong column type, a path outside the profile) fails the whole list.
StorageResult<std::vector<Attachment>> list_document_attachments(DocumentRepository& repository,
                                                                 std::string_view profile_directory,
                                                                 std::string_view document_id);
StorageResult<std::vector<Attachment>> list_workspace_attachments(
    DocumentRepository& repository, std::string_view profile_directory,
    std::string_view workspace_id);

// Stores `change_set`, which inserts the image block of `attachment`, and the attachment's row
// in one write transaction of its own, and answers the change set's CommittedChange.
//
// First, without touching the database, every one of these must hold, else InvalidData
// "document attachment metadata is invalid" (no transaction begun): the change set holds an
// insert_block of a block with id `attachment.block_id` and kind image (the first such one
// counts); the attachment's workspace and document are the change set's; its id and block id
// are not blank; its local path is not empty and lies inside `profile_directory`; its content
// hash is 64 hexadecimal digits of either case; its size is 1 to 20 MiB; its media type is
// exactly "image/png" or "image/jpeg"; the image block's properties hold "attachmentId" and
// "mediaType" as JSON strings equal to the attachment's id and media type.
//
// Then: the change set is stored (`store_change_set`; a stored equal one is replayed); a row with
// the attachment's id equal in all eight fields is left as it is, one that differs is
// AlreadyExists "attachment" with the id, and a missing one is inserted with created_at =
// updated_at = now. Any failure rolls everything back, the change set included.
StorageResult<CommittedChange> insert_image_attachment(DocumentRepository& repository,
                                                       std::string_view profile_directory,
                                                       const core::ChangeSet& change_set,
                                                       const Attachment& attachment);

// Inner (one statement): the stored row with `attachment_id`, or none.
StorageResult<std::optional<Attachment>> find_attachment_by_id(Connection& conn,
                                                               std::string_view profile_directory,
                                                               std::string_view attachment_id);

// Whether image block `properties` point at `attachment`: "attachmentId" is a JSON string equal
// to its id and "mediaType" one equal to its media type.
bool image_block_references_attachment(const Attachment& attachment,
                                       const core::JsonObject& properties);

}  // namespace orbel::storage

namespace orbel::core {
// {"id","workspaceId","documentId","blockId","localPath","contentHash","byteSize","mediaType"},
// compact, in this order, every member always written.
ORBEL_DECLARE_JSON_CODEC(storage::Attachment)
}  // namespace orbel::core
