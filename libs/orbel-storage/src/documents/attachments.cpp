// Attachment rows: reading them (each row's path confined to the profile directory) and
// storing an image attachment with the change set of its block.

#include "orbel/storage/documents/attachments.hpp"

#include <variant>

#include "orbel/core/document/patch.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/json/json_record.hpp"
#include "orbel/storage/documents/documents.hpp"

namespace orbel::storage {

namespace {

// read_columns reads these columns by index, 0 to 7, so the order here and there must change
// together. The trailing space lets a condition be appended directly.
constexpr std::string_view kSelectAttachment =
    "SELECT id,workspace_id,document_id,block_id,local_path,content_hash,byte_size,media_type "
    "FROM attachments ";

// The condition becomes part of the SQL text as it stands, so callers pass fixed text and hand ids
// over as bound parameters.
std::string select_where(std::string_view condition) {
  return std::string(kSelectAttachment) + std::string(condition);
}

// Non-empty components other than "." and "..", separated by single "/", no "/" at either end.
bool is_plain_relative_path(std::string_view path) {
  if (path.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    // Without a further slash the component is the rest of the path. "a/b" yields "a", then "b",
    // and passes; "a//b" and "a/" both yield an empty component and are refused.
    const std::string_view component = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (component.empty() || component == "." || component == "..") return false;
    // A string_view can hold a NUL, but a C file call would stop reading there and open a
    // different path from the one checked.
    if (component.find('\0') != std::string_view::npos) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// The root needs its own case because nothing is left after its slash, and an empty remainder is
// refused. "/home/u" passes as "home/u"; "/home/u/" fails on its trailing slash.
bool is_plain_absolute_path(std::string_view path) {
  if (path == "/") return true;
  return path.size() > 1 && path.front() == '/' && is_plain_relative_path(path.substr(1));
}

// Checked before any query, so a malformed directory is reported as such. Otherwise
// attachment_path_is_confined would return false for each row and the error would blame the
// attachment.
StorageStatus check_profile_directory(std::string_view profile_directory) {
  if (is_plain_absolute_path(profile_directory)) return {};
  return std::unexpected(
      StorageError::invalid_data("profile directory must be an absolute path in plain form"));
}

StorageError metadata_invalid() {
  return StorageError::invalid_data("document attachment metadata is invalid");
}

// Empty text passes, so the caller has to check the length as well.
bool is_hex_digits(std::string_view text) {
  for (char c : text) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

// Reads the eight columns in order; NULL document and block ids read as "".
std::expected<Attachment, SqliteError> read_columns(const Row& row) {
  Attachment a;
  auto text = [&](int column, std::string& out) -> std::expected<void, SqliteError> {
    auto value = ORBEL_TRY(row.column_text(column));
    out = std::move(value);
    return {};
  };
  auto optional_text = [&](int column, std::string& out) -> std::expected<void, SqliteError> {
    auto value = ORBEL_TRY(row.column_optional_text(column));
    out = value.value_or(std::string());
    return {};
  };
  ORBEL_TRY(text(0, a.id));
  ORBEL_TRY(text(1, a.workspace_id));
  ORBEL_TRY(optional_text(2, a.document_id));
  ORBEL_TRY(optional_text(3, a.block_id));
  ORBEL_TRY(text(4, a.local_path));
  ORBEL_TRY(text(5, a.content_hash));
  auto size = ORBEL_TRY(row.column_i64(6));
  a.byte_size = size;
  ORBEL_TRY(text(7, a.media_type));
  return a;
}

// One stored row, refused when its path would lead out of the profile.
StorageResult<Attachment> map_attachment_row(std::string_view profile_directory, const Row& row) {
  auto attachment = ORBEL_TRY_AS(read_columns(row), StorageError);
  // A path outside the profile turns the row into an error that names the attachment, rather than
  // dropping the row silently.
  if (!attachment_path_is_confined(profile_directory, attachment.local_path)) {
    return std::unexpected(StorageError::invalid_data(
        "attachment " + attachment.id + " local path lies outside the profile directory"));
  }
  return attachment;
}

// `condition` must use ?1 for `key`, and it also carries the ORDER BY. The directory is checked
// even when no row would match.
StorageResult<std::vector<Attachment>> list_where(DocumentRepository& repository,
                                                  std::string_view profile_directory,
                                                  std::string_view condition,
                                                  std::string_view key) {
  ORBEL_TRY(check_profile_directory(profile_directory));
  return repository.connection().query_all(select_where(condition), {key}, [&](const Row& row) {
    return map_attachment_row(profile_directory, row);
  });
}

// The first insert_block of the change set whose block is the attachment's image block.
const core::InsertBlock* image_block_insert(const core::ChangeSet& change_set,
                                            std::string_view block_id) {
  for (const core::PatchOperation& operation : change_set.operations) {
    // get_if gives null for the other kinds of operation, which are passed over.
    const auto* insert = std::get_if<core::InsertBlock>(&operation);
    if (insert != nullptr && insert->block.id == block_id &&
        insert->block.kind == core::BlockKind::Image) {
      return insert;
    }
  }
  return nullptr;
}

// Ties the metadata to the change set before anything is written: same workspace and document, an
// image block inserted by this very change set, a 64-digit hex hash in either case, a size from 1
// to kMaxImageAttachmentBytes inclusive, and PNG or JPEG. The null test on `insert` must stay
// ahead of the last condition, which dereferences it.
bool attachment_fits_change_set(std::string_view profile_directory,
                                const core::ChangeSet& change_set, const Attachment& attachment) {
  const core::InsertBlock* insert = image_block_insert(change_set, attachment.block_id);
  return insert != nullptr && attachment.workspace_id == change_set.workspace_id &&
         attachment.document_id == change_set.document_id && !core::is_blank(attachment.id) &&
         !core::is_blank(attachment.block_id) && !attachment.local_path.empty() &&
         attachment_path_is_confined(profile_directory, attachment.local_path) &&
         attachment.content_hash.size() == 64 && is_hex_digits(attachment.content_hash) &&
         attachment.byte_size >= 1 && attachment.byte_size <= kMaxImageAttachmentBytes &&
         (attachment.media_type == "image/png" || attachment.media_type == "image/jpeg") &&
         image_block_references_attachment(attachment, insert->block.properties);
}

}  // namespace

// Accepts a plain relative path, or an absolute one strictly below the directory. With "/data/p",
// both "img/a.png" and "/data/p/img/a.png" pass, while "/data/p" itself and "/data/p/../x" do not.
bool attachment_path_is_confined(std::string_view profile_directory, std::string_view local_path) {
  if (!is_plain_absolute_path(profile_directory)) return false;
  if (local_path.empty()) return false;
  if (local_path.front() != '/') return is_plain_relative_path(local_path);
  // For the root the prefix is empty, so that the slash expected after it is the path's own first
  // character: "/a.png" leaves "a.png". With "/" as the prefix, the test would look for a slash at
  // index 1 and refuse it.
  const std::string_view prefix = profile_directory == "/" ? std::string_view() : profile_directory;
  // The slash after the prefix keeps siblings out: "/data/p2/a.png" starts with "/data/p" but has
  // '2' at index 7. The length test comes first so that this index is within the path and
  // something follows the slash.
  if (!local_path.starts_with(prefix) || local_path.size() <= prefix.size() + 1 ||
      local_path[prefix.size()] != '/') {
    return false;
  }
  return is_plain_relative_path(local_path.substr(prefix.size() + 1));
}

// A property that is missing or is not a JSON string counts as a mismatch, so as_string is reached
// only on strings.
bool image_block_references_attachment(const Attachment& attachment,
                                       const core::JsonObject& properties) {
  const core::JsonValue* id = properties.find("attachmentId");
  const core::JsonValue* media_type = properties.find("mediaType");
  return id != nullptr && id->is_string() && id->as_string() == attachment.id &&
         media_type != nullptr && media_type->is_string() &&
         media_type->as_string() == attachment.media_type;
}

// The query matches id and document together, so an attachment belonging to another document gives
// the same not-found error as an unknown id.
StorageResult<Attachment> get_document_attachment(DocumentRepository& repository,
                                                  std::string_view profile_directory,
                                                  std::string_view document_id,
                                                  std::string_view attachment_id) {
  ORBEL_TRY(check_profile_directory(profile_directory));
  auto found = ORBEL_TRY(repository.connection().query_optional(
      select_where("WHERE id=?1 AND document_id=?2"), {attachment_id, document_id},
      [&](const Row& row) { return map_attachment_row(profile_directory, row); }));
  if (!found)
    return std::unexpected(StorageError::not_found("attachment", std::string(attachment_id)));
  return std::move(*found);
}

StorageResult<std::vector<Attachment>> list_document_attachments(DocumentRepository& repository,
                                                                 std::string_view profile_directory,
                                                                 std::string_view document_id) {
  return list_where(repository, profile_directory, "WHERE document_id=?1 ORDER BY id", document_id);
}

// Selects by workspace alone, so rows with a NULL document id are listed too, with an empty
// document_id.
StorageResult<std::vector<Attachment>> list_workspace_attachments(
    DocumentRepository& repository, std::string_view profile_directory,
    std::string_view workspace_id) {
  return list_where(repository, profile_directory, "WHERE workspace_id=?1 ORDER BY id",
                    workspace_id);
}

// Looks the id up across all documents and workspaces, which lets insert_image_attachment notice
// an id already in use. No row is an empty optional here, not an error.
StorageResult<std::optional<Attachment>> find_attachment_by_id(Connection& conn,
                                                               std::string_view profile_directory,
                                                               std::string_view attachment_id) {
  ORBEL_TRY(check_profile_directory(profile_directory));
  return conn.query_optional(select_where("WHERE id=?1"), {attachment_id}, [&](const Row& row) {
    return map_attachment_row(profile_directory, row);
  });
}

// The metadata is checked before the transaction opens, so a refused attachment writes nothing.
// The change set and the attachment row are then stored within one write transaction.
StorageResult<CommittedChange> insert_image_attachment(DocumentRepository& repository,
                                                       std::string_view profile_directory,
                                                       const core::ChangeSet& change_set,
                                                       const Attachment& attachment) {
  const core::Clock& clock = repository.clock();
  ORBEL_TRY(check_profile_directory(profile_directory));
  if (!attachment_fits_change_set(profile_directory, change_set, attachment)) {
    return std::unexpected(metadata_invalid());
  }
  return run_write_transaction(
      repository.connection(), [&](Connection& conn) -> StorageResult<CommittedChange> {
        // Stored first because the attachment row names the block that this change set inserts.
        auto committed = store_change_set(conn, change_set, clock);
        if (!committed) return committed;
        auto stored = ORBEL_TRY(find_attachment_by_id(conn, profile_directory, attachment.id));
        if (stored) {
          // Repeating a call with the same attachment returns the committed change and adds no
          // second row; the same id with, say, another content hash is refused as already
          // existing.
          if (*stored != attachment) {
            return std::unexpected(StorageError::already_exists("attachment", attachment.id));
          }
          return committed;
        }
        // One reading of the clock serves both created_at and updated_at: ?9 is used twice, so
        // nine values fill ten columns.
        const std::string now = stored_timestamp_text(clock.now());
        ORBEL_TRY_AS(
            conn.execute("INSERT INTO attachments (id,workspace_id,document_id,block_id,local_path,"
                         "content_hash,byte_size,media_type,created_at,updated_at) VALUES "
                         "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?9)",
                         {attachment.id, attachment.workspace_id, attachment.document_id,
                          attachment.block_id, attachment.local_path, attachment.content_hash,
                          attachment.byte_size, attachment.media_type, now}),
            StorageError);
        return committed;
      });
}

}  // namespace orbel::storage

namespace orbel::core {
namespace {

// The record is built on the first call and shared by later ones. Its strings are the JSON key
// names, so renaming one changes the JSON format, while renaming a C++ member does not.
const JsonRecord<storage::Attachment>& attachment_json() {
  using namespace json;
  using A = storage::Attachment;
  static const JsonRecord<A> record{"Attachment",
                                    required("id", &A::id),
                                    required("workspaceId", &A::workspace_id),
                                    required("documentId", &A::document_id),
                                    required("blockId", &A::block_id),
                                    required("localPath", &A::local_path),
                                    required("contentHash", &A::content_hash),
                                    required("byteSize", &A::byte_size),
                                    required("mediaType", &A::media_type)};
  return record;
}

}  // namespace

ORBEL_DEFINE_JSON_CODEC(storage::Attachment, attachment_json)

}  // namespace orbel::core
