// The guest claim bundle: reading a workspace out, checking it, importing it elsewhere.

#include "orbel/storage/workspace/guest_claim.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "orbel/core/document/block_body.hpp"
#include "orbel/core/document/change_set.hpp"
#include "orbel/core/document/patch_engine.hpp"
#include "orbel/core/document/stored_encoding.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/documents/notebook_mutations.hpp"
#include "orbel/storage/documents/notebooks.hpp"

namespace orbel::storage {

namespace {

// The std::unexpected return converts to each StorageResult or StorageStatus used below, so a
// check can report a failure in one return statement whatever its value type.
std::unexpected<StorageError> invalid(std::string message) {
  return std::unexpected(StorageError::invalid_data(std::move(message)));
}

// Accepts upper and lower case digits alike, but the length must be exact: 63 or 65 digits fail
// before a character is looked at.
bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The statement must take the workspace id as ?1 and yield one row with an integer first. The
// COUNT(*) queries passed here meet that even when nothing matches, since they then yield a single
// 0.
StorageResult<std::int64_t> count_rows(Connection& conn, std::string_view sql,
                                       std::string_view workspace_id) {
  auto n = ORBEL_TRY_AS(
      conn.query_one(sql, {workspace_id}, [](const Row& row) { return row.column_i64(0); }),
      StorageError);
  return n;
}

// The column order is a contract with `read_attachment`, which reads by index; a column added or
// moved here must be changed there too. The trailing space lets callers append their WHERE clause
// directly.
constexpr std::string_view kAttachmentColumns =
    "SELECT id,workspace_id,document_id,block_id,local_path,content_hash,byte_size,media_type "
    "FROM attachments ";

// Reads columns 0 to 7 of `kAttachmentColumns`. The first column that fails to read ends the
// function with that error, so a half-filled attachment is not returned.
std::expected<Attachment, SqliteError> read_attachment(const Row& row) {
  Attachment a;
  std::string* texts[] = {&a.id, &a.workspace_id};
  for (int i = 0; i < 2; ++i) {
    auto t = ORBEL_TRY(row.column_text(i));
    *texts[i] = std::move(t);
  }
  // A NULL document or block id becomes an empty string, so the two can't be told apart
  // afterwards. Bundle validation later refuses a blank id in either field.
  std::string* optional_texts[] = {&a.document_id, &a.block_id};
  for (int i = 0; i < 2; ++i) {
    auto t = ORBEL_TRY(row.column_optional_text(2 + i));
    *optional_texts[i] = t.value_or("");
  }
  auto path = ORBEL_TRY(row.column_text(4));
  a.local_path = std::move(path);
  auto hash = ORBEL_TRY(row.column_text(5));
  a.content_hash = std::move(hash);
  auto size = ORBEL_TRY(row.column_i64(6));
  a.byte_size = size;
  auto media = ORBEL_TRY(row.column_text(7));
  a.media_type = std::move(media);
  return a;
}

// Looks the id up across the whole table, not within one workspace. The import relies on this: an
// id already used by another workspace must show up as a conflict, not as a free id.
StorageResult<std::optional<Attachment>> find_attachment(Connection& conn, std::string_view id) {
  std::string sql = std::string(kAttachmentColumns) + "WHERE id=?1";
  auto found = ORBEL_TRY_AS(conn.query_optional(sql, {id}, read_attachment), StorageError);
  return found;
}

// An unknown document gives false, the same answer as a stored flag of 0, so a caller that needs
// to know whether the document exists must check that itself.
StorageResult<bool> document_is_inbox(Connection& conn, std::string_view id) {
  auto flag = ORBEL_TRY_AS(conn.query_optional("SELECT is_inbox FROM documents WHERE id=?1", {id},
                                               [](const Row& row) { return row.column_i64(0); }),
                           StorageError);
  return flag.value_or(0) != 0;
}

// True only for an Inbox that carries nothing: revision 0, no parent, no notebook, no child
// documents, and a single blank paragraph at version 1 without properties or original Markdown. An
// Inbox at revision 1 is no longer pristine, even if its text is blank again.
// `rebase_guest_documents` leaves a pristine Inbox out, so loosening a condition here would drop
// content on import.
bool is_pristine_inbox(const WorkspaceSnapshot& snapshot) {
  const core::Document* inbox = nullptr;
  for (const core::Document& d : snapshot.documents) {
    // A child would lose its parent if the Inbox were left out. The loop therefore runs through
    // the whole list and does not stop once the Inbox is found.
    if (d.parent_document_id == snapshot.inbox_document_id) return false;
    if (inbox == nullptr && d.id == snapshot.inbox_document_id) inbox = &d;
  }
  if (inbox == nullptr || inbox->blocks.size() != 1 || inbox->revision != 0 ||
      inbox->parent_document_id || inbox->notebook_id) {
    return false;
  }
  const core::Block& b = inbox->blocks.front();
  return b.kind == core::BlockKind::Paragraph && b.version == 1 && core::is_blank(b.content) &&
         b.properties.empty() && !b.original_markdown;
}

// Whether column `column` of the statement's current row is TEXT with exactly the bytes of
// `text`, looked at without a copy. Such a column passes the strict text read (it is TEXT, and
// equal to text that was valid UTF-8), so the copy can be skipped.
bool column_repeats(sqlite3_stmt* statement, int column, std::string_view text) {
  // The type must be asked first: sqlite3_column_text may convert a value of another type, and
  // after a conversion the reported type is no longer meaningful.
  if (sqlite3_column_type(statement, column) != SQLITE_TEXT) return false;
  const unsigned char* data = sqlite3_column_text(statement, column);
  // The size is taken after the text call, so it is the byte length of the UTF-8 form just
  // fetched. Comparing by size and memcmp also handles text with embedded zero bytes.
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, column));
  // SQLite can return a null pointer when memory runs out. That counts as no repeat, which sends
  // the caller to the ordinary read and its error handling.
  return data != nullptr && size == text.size() &&
         std::memcmp(data, text.data(), size) == 0;
}

// The decoded form of the last text read in a column. A workspace's blocks share a handful of
// kind and properties texts ("paragraph", "{}"): a row that repeats the text before it is
// neither copied nor decoded again. Reading and decoding are two steps, so that a row's columns
// are all read, in order, before any is decoded.
template <class T>
class LastDecoded {
 public:
  using Decode = core::JsonResult<T> (*)(std::string_view);
  explicit LastDecoded(Decode decode) : decode_(decode) {}

  // Call `read` and then `decoded` once per row. For the texts A, A, B the first row copies and
  // decodes A, the second only sets `repeated_`, and the third puts B into `pending_` for
  // decoding.
  StorageStatus read(const Row& row, sqlite3_stmt* statement, int column) {
    // The test for a value matters on the first row: `text_` starts out empty, so an empty column
    // would otherwise count as a repeat and `decoded` would dereference an empty optional.
    repeated_ = value_.has_value() && column_repeats(statement, column, text_);
    if (!repeated_) {
      auto text = ORBEL_TRY_AS(row.column_text(column), StorageError);
      pending_ = std::move(text);
    }
    return {};
  }
  StorageResult<T> decoded() {
    if (!repeated_) {
      // If decoding fails, the function returns here with `text_` and `value_` unchanged, so the
      // two still belong together.
      auto value = ORBEL_TRY_AS(decode_(pending_), StorageError);
      value_ = std::move(value);
      text_ = std::move(pending_);
    }
    // Returns a copy, because the kept value must survive for the next row that repeats the text.
    return *value_;
  }

 private:
  Decode decode_;
  std::string text_;  // the text `value_` was decoded from
  std::optional<T> value_;
  std::string pending_;
  bool repeated_ = false;
};

// Every document of the workspace with all its blocks, exactly as `load_workspace_documents`
// reads them (the heads in listing order, then every block row in one pass, each row's columns
// read in order before any is decoded, the same errors), with less work per row: the document
// id, kind and properties of a row that repeat the row before are neither copied nor decoded.
StorageResult<std::vector<core::Document>> load_bundle_documents(Connection& conn,
                                                                 std::string_view workspace_id) {
  std::vector<core::Document> documents = ORBEL_TRY(list_document_heads(conn, workspace_id));
  // The keys are views into the ids held by `documents`. That vector must not grow, shrink or be
  // reordered while the index is in use; appending to a document's block list is fine, since it
  // moves no document.
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) index.emplace(documents[i].id, i);
  Statement blocks = ORBEL_TRY_AS(
      conn.prepare_cached(
          "SELECT id, kind_json, content, properties_json, content_hash, version, "
          "original_markdown, markdown_source, body_json, position, document_id FROM blocks "
          "WHERE document_id IN (SELECT id FROM documents WHERE workspace_id = ?1) "
          "ORDER BY document_id, position"),
      StorageError);
  ORBEL_TRY_AS(blocks.bind_all({workspace_id}), StorageError);
  // `column_repeats` looks at this raw handle while `row` reads through the wrapper. Both refer to
  // the statement's current row, so what is learned from one holds for the other until the next
  // step.
  sqlite3_stmt* const statement = blocks.raw();
  LastDecoded<core::BlockKind> kinds(&core::deserialize_block_kind);
  LastDecoded<core::JsonObject> properties(&core::deserialize_block_properties);
  // An index equal to the size means that no row has been read yet. It can't be mistaken for a
  // document, since valid indexes end at size minus one.
  std::size_t at = documents.size();  // the document of the previous row
  for (;;) {
    if (ORBEL_TRY_AS(blocks.step(), StorageError) == StepResult::Done) break;
    const Row row = blocks.row();
    // Rows are sorted by document id, so a document's blocks arrive together and the lookup runs
    // only when the id changes: three documents of 100 blocks each take 3 lookups for 300 rows.
    if (at == documents.size() || !column_repeats(statement, 10, documents[at].id)) {
      auto document_id = ORBEL_TRY_AS(row.column_text(10), StorageError);
      auto found = index.find(document_id);
      if (found == index.end()) {
        // A block whose document is not among the listed heads fails the whole load. Skipping it
        // would yield a bundle that silently lacks content.
        return std::unexpected(StorageError::invalid_data(
            fmt::format("block row of unknown document {}", document_id)));
      }
      at = found->second;
    }
    core::Block block;
    auto id = ORBEL_TRY_AS(row.column_text(0), StorageError);
    block.id = std::move(id);
    ORBEL_TRY(kinds.read(row, statement, 1));
    auto content = ORBEL_TRY_AS(row.column_text(2), StorageError);
    block.content = std::move(content);
    ORBEL_TRY(properties.read(row, statement, 3));
    auto content_hash = ORBEL_TRY_AS(row.column_text(4), StorageError);
    block.content_hash = std::move(content_hash);
    auto version = ORBEL_TRY_AS(row.column_i64(5), StorageError);
    block.version = version;
    auto original_markdown = ORBEL_TRY_AS(row.column_optional_text(6), StorageError);
    block.original_markdown = std::move(original_markdown);
    auto markdown_source = ORBEL_TRY_AS(row.column_optional_text(7), StorageError);
    block.markdown_source = std::move(markdown_source);
    auto body_json = ORBEL_TRY_AS(row.column_optional_text(8), StorageError);
    ORBEL_TRY_AS(row.column_i64(9), StorageError);  // the rows come in its order; it must read
    block.kind = ORBEL_TRY(kinds.decoded());
    block.properties = ORBEL_TRY(properties.decoded());
    // A NULL body leaves `block.body` as a new block has it; only a stored body is decoded, and a
    // body that fails to decode fails the load.
    if (body_json) {
      auto body = ORBEL_TRY_AS(core::deserialize_block_body(*body_json), StorageError);
      block.body = std::move(body);
    }
    // Within a document the rows come by position, so appending alone puts the blocks in their
    // stored order.
    documents[at].blocks.push_back(std::move(block));
  }
  return documents;
}

// Whether `stored` is `copy` carried forward by nothing but its own change sets.
StorageResult<bool> local_document_descends_from(Connection& conn, const core::Document& copy,
                                                 const core::Document& stored) {
  // Replays the change sets recorded after the copy's revision and compares the outcome with the
  // stored document. An equal or lower stored revision is never a descendant; the caller deals
  // with identical documents before it asks.
  if (copy.id != stored.id || copy.workspace_id != stored.workspace_id ||
      stored.revision <= copy.revision) {
    return false;
  }
  struct Step {
    std::string payload;
    std::optional<std::string> undoes;
    std::int64_t base = 0;
    std::int64_t applied = 0;
  };
  // Selects the steps that lie wholly between the two revisions. With the copy at 3 and the stored
  // document at 5, these should be 3 to 4 and 4 to 5.
  auto steps = conn.query_all(
      "SELECT payload_json,undoes_change_id,base_revision,applied_revision FROM changesets "
      "WHERE document_id=?1 AND base_revision>=?2 AND applied_revision<=?3 "
      "ORDER BY applied_revision,change_id",
      {copy.id, copy.revision, stored.revision},
      [](const Row& row) -> std::expected<Step, SqliteError> {
        Step s;
        auto payload = ORBEL_TRY(row.column_text(0));
        auto undoes = ORBEL_TRY(row.column_optional_text(1));
        auto base = ORBEL_TRY(row.column_i64(2));
        auto applied = ORBEL_TRY(row.column_i64(3));
        s.payload = std::move(payload);
        s.undoes = std::move(undoes);
        s.base = base;
        s.applied = applied;
        return s;
      });
  if (!steps) return std::unexpected(StorageError(std::move(steps).error()));
  core::Document working = document_clone(copy);
  for (Step& step : *steps) {
    // Each step must start at the revision reached so far and raise it by one. From revision 3, a
    // list of 3 to 4 and then 5 to 6 stops at the second step, because 5 is not the current 4. A
    // second row for a step already taken fails the same way.
    if (step.base != working.revision || step.applied != working.revision + 1) return false;
    auto change = ORBEL_TRY_AS(core::deserialize_change_set(step.payload), StorageError);
    // The payload wins; the column fills in the undone change only where the payload names none.
    if (!change.undoes_change_id) change.undoes_change_id = std::move(step.undoes);
    auto applied = core::apply_change_set(working, change);
    // A change that can't be applied means the history does not fit this copy, so the answer is
    // no. A payload that can't be decoded is different: it is returned as an error just above.
    if (!applied) return false;
    working = std::move(applied->document);
  }
  // Replaying without trouble is not enough. This comparison catches stored content that the
  // change sets do not account for, including the case where the query found no steps.
  return document_eq(working, stored);
}

// Equal sizes plus every id present means the map has no missing and no extra key. That conclusion
// needs ids without duplicates, which bundle validation establishes before this is called.
bool mapping_matches(const ClaimPathMap& map, const std::vector<std::string>& ids) {
  if (map.size() != ids.size()) return false;
  return std::all_of(ids.begin(), ids.end(), [&map](const std::string& id) {
    return map.find(id) != map.end();
  });
}

// A path with an embedded zero byte is refused because an interface taking C strings would read
// only the part before it.
bool mapped_path_valid(std::string_view path) {
  return !core::is_blank(path) && path.find('\0') == std::string_view::npos;
}

}  // namespace

// Reads the default workspace in the form the importer expects: notebooks first, then documents
// with their blocks. It does not validate; `build_guest_claim_bundle` does that once the bundle is
// complete.
StorageResult<WorkspaceSnapshot> build_workspace_snapshot(DocumentRepository& repository) {
  Connection& conn = repository.connection();
  const std::string& workspace_id = repository.default_workspace_id();
  WorkspaceSnapshot snapshot;
  // Validation refuses notebooks in a version 1 snapshot, so a snapshot that may carry them has to
  // say 2.
  snapshot.schema_version = 2;
  snapshot.source_workspace_id = workspace_id;
  snapshot.inbox_document_id = repository.inbox_document_id();

  // Deleted notebooks are read too, as there is no filter on deleted_at. The importer needs them
  // to record the deletion in the target workspace.
  auto notebooks = conn.query_all(
      "SELECT id, name, created_at, updated_at, deleted_at FROM notebooks WHERE workspace_id = "
      "?1 ORDER BY created_at, id",
      {workspace_id}, [&workspace_id](const Row& row) -> StorageResult<Notebook> {
        Notebook n;
        n.workspace_id = workspace_id;
        auto id = ORBEL_TRY_AS(row.column_text(0), StorageError);
        auto name = ORBEL_TRY_AS(row.column_text(1), StorageError);
        n.id = std::move(id);
        n.name = std::move(name);
        // Columns 2 and 3 hold the two required times, in the order of this array. Either one
        // failing to parse fails the whole snapshot.
        core::Timestamp* times[] = {&n.created_at, &n.updated_at};
        for (int i = 0; i < 2; ++i) {
          auto text = ORBEL_TRY_AS(row.column_text(2 + i), StorageError);
          auto t = ORBEL_TRY(parse_stored_timestamp(text));
          *times[i] = t;
        }
        auto deleted = ORBEL_TRY_AS(row.column_optional_text(4), StorageError);
        if (deleted) {
          auto t = ORBEL_TRY(parse_stored_timestamp(*deleted));
          n.deleted_at = t;
        }
        return n;
      });
  if (!notebooks) return std::unexpected(std::move(notebooks).error());
  snapshot.notebooks = std::move(*notebooks);

  snapshot.documents = ORBEL_TRY(load_bundle_documents(conn, workspace_id));
  return snapshot;
}

// Finds the image block that names this attachment and returns a copy of the attachment pointing
// at it. The incoming `block_id` is not consulted, so a row with an outdated one leaves here with
// the block's present id. The result is empty when no block refers to the attachment, and an error
// when the reference is ambiguous or contradictory.
StorageResult<std::optional<Attachment>> resolve_attachment_image_block(
    const WorkspaceSnapshot& snapshot, const Attachment& attachment) {
  const core::Document* owner = nullptr;
  const core::Block* block = nullptr;
  std::size_t candidates = 0;
  for (const core::Document& d : snapshot.documents) {
    for (const core::Block& b : d.blocks) {
      if (b.kind != core::BlockKind::Image) continue;
      const core::JsonValue* id = b.properties.find("attachmentId");
      // A missing `attachmentId`, or one that is not a string, makes the block no candidate but is
      // not an error.
      if (id == nullptr || !id->is_string() || id->as_string() != attachment.id) continue;
      if (++candidates == 1) {
        owner = &d;
        block = &b;
      }
    }
  }
  // Being unreferenced is left for the caller to judge: the builder omits such an attachment,
  // while validation refuses a bundle that contains one.
  if (candidates == 0) return std::optional<Attachment>();
  if (candidates > 1) {
    return invalid("guest claim attachment " + attachment.id +
                   " is referenced by multiple active image blocks");
  }
  const core::JsonValue* media = block->properties.find("mediaType");
  // The block must sit in the document the attachment names and declare the same media type. An
  // attachment row with a NULL document id, read as an empty string, therefore fails here if an
  // image block refers to it.
  if (owner->id != attachment.document_id || media == nullptr || !media->is_string() ||
      media->as_string() != attachment.media_type) {
    return invalid("guest claim attachment " + attachment.id +
                   " has an inconsistent active image reference");
  }
  Attachment resolved = attachment;
  resolved.block_id = block->id;
  return std::optional<Attachment>(std::move(resolved));
}

// Assembles snapshot, sources and attachments, then passes the result through the same validation
// an import applies. Each count is checked before its rows are loaded, so a workspace over a bound
// is refused without reading those rows into memory.
StorageResult<CheckedWorkspaceSnapshotBundle> build_guest_claim_bundle(
    DocumentRepository& repository) {
  Connection& conn = repository.connection();
  const std::string& workspace_id = repository.default_workspace_id();
  WorkspaceSnapshotBundle bundle;
  // Validation allows attachments only from version 3 on.
  bundle.schema_version = 3;
  auto snapshot = ORBEL_TRY(build_workspace_snapshot(repository));
  bundle.snapshot = std::move(snapshot);

  auto sources = ORBEL_TRY(
      count_rows(conn, "SELECT COUNT(*) FROM source_files WHERE workspace_id=?1", workspace_id));
  if (sources > static_cast<std::int64_t>(kMaxBundleSources)) {
    return invalid("guest claim source count exceeds its local bound");
  }
  auto chunks = count_rows(conn,
                           "SELECT COUNT(*) FROM source_chunks WHERE source_file_id IN (SELECT "
                           "source_file_id FROM source_files WHERE workspace_id=?1)",
                           workspace_id);
  if (!chunks) return std::unexpected(std::move(chunks).error());
  if (*chunks > static_cast<std::int64_t>(kMaxBundleSourceChunks)) {
    return invalid("guest claim source chunk count exceeds its local bound");
  }
  std::vector<SourceFile> files = ORBEL_TRY(list_workspace_source_files(conn, workspace_id));
  std::vector<SourceChunk> file_chunks =
      ORBEL_TRY(list_workspace_source_chunks(conn, workspace_id));
  bundle.sources.reserve(files.size());
  // Both lists are ordered by file id: each file's chunks are the next run of the chunk list.
  auto next_chunk = file_chunks.begin();
  for (SourceFile& file : files) {
    // The file is moved into `source` here, so the loop below must compare against
    // `source.source.id` and not against `file`.
    GuestClaimSource source{std::move(file), {}};
    // Takes chunks while they belong to this file. For files a, b, c and chunks of a, a, c, file a
    // takes two, b ends up with an empty list, and c takes the last one.
    while (next_chunk != file_chunks.end() && next_chunk->source_file_id == source.source.id) {
      source.chunks.push_back(std::move(*next_chunk++));
    }
    bundle.sources.push_back(std::move(source));
  }
  // The cursor stops at a chunk whose file id matches no file and never gets past it, so an orphan
  // always shows up as a remainder here.
  if (next_chunk != file_chunks.end()) {
    return invalid("guest claim source chunk has no source file");
  }

  auto attachments = ORBEL_TRY(
      count_rows(conn, "SELECT COUNT(*) FROM attachments WHERE workspace_id=?1", workspace_id));
  if (attachments > static_cast<std::int64_t>(kMaxBundleAttachments)) {
    return invalid("guest claim attachment count exceeds its local bound");
  }
  std::string sql = std::string(kAttachmentColumns) + "WHERE workspace_id=?1 ORDER BY id";
  auto rows = ORBEL_TRY_AS(conn.query_all(sql, {workspace_id}, read_attachment), StorageError);
  // Attachments without an image block are left out, and the kept ones carry the block id found in
  // the snapshot, as validation demands.
  for (const Attachment& row : rows) {
    auto resolved = ORBEL_TRY(resolve_attachment_image_block(bundle.snapshot, row));
    if (resolved) bundle.attachments.push_back(std::move(*resolved));
  }
  return check_workspace_snapshot_bundle(std::move(bundle));
}

// Reads the repository anew, so the result reflects its state at the time of this call and takes
// nothing from an earlier bundle.
StorageResult<CheckedWorkspaceSnapshotBundle> retain_merged_guest_claim(
    DocumentRepository& repository) {
  return build_guest_claim_bundle(repository);
}

// Takes the bundle by value and moves it into the checked type only after validation, so the
// content wrapped is the content that was checked.
StorageResult<CheckedWorkspaceSnapshotBundle> check_workspace_snapshot_bundle(
    WorkspaceSnapshotBundle bundle) {
  ORBEL_TRY(validate_workspace_snapshot_bundle(bundle));
  return CheckedWorkspaceSnapshotBundle(std::move(bundle));
}

// Checks the bundle against itself without a database and stops at the first failure. The order
// matters: documents and blocks come first, because the parent walk and the attachment checks
// build on them. The sets and maps hold views into the bundle, which must stay unchanged during
// the call.
StorageStatus validate_workspace_snapshot_bundle(const WorkspaceSnapshotBundle& bundle) {
  const WorkspaceSnapshot& snapshot = bundle.snapshot;
  if (bundle.schema_version < 1 || bundle.schema_version > 3) {
    return invalid("unsupported guest claim bundle schema");
  }
  // Version 1 bundles pair only with version 1 snapshots; bundles of version 2 or 3 may hold a
  // snapshot of version 1 or 2.
  if (bundle.schema_version == 1 && snapshot.schema_version != 1) {
    return invalid("guest claim bundle v1 requires a v1 workspace snapshot");
  }
  if (bundle.schema_version < 3 && !bundle.attachments.empty()) {
    return invalid("guest claim attachments require a v3 bundle");
  }
  if (snapshot.schema_version < 1 || snapshot.schema_version > 2) {
    return invalid("unsupported workspace sync snapshot schema");
  }
  if (snapshot.schema_version == 1 &&
      (!snapshot.notebooks.empty() ||
       std::any_of(snapshot.documents.begin(), snapshot.documents.end(),
                   [](const core::Document& d) { return d.notebook_id.has_value(); }))) {
    return invalid("workspace sync snapshot v1 cannot contain notebooks");
  }
  ORBEL_TRY(require_non_blank_field("source workspace", snapshot.source_workspace_id));
  ORBEL_TRY(require_non_blank_field("inbox document", snapshot.inbox_document_id));
  if (snapshot.documents.empty() || snapshot.documents.size() > kMaxBundleDocuments) {
    return invalid("workspace sync snapshot document count is invalid");
  }
  std::map<std::string_view, bool> notebooks;  // id -> live
  for (const Notebook& n : snapshot.notebooks) {
    ORBEL_TRY(require_non_blank_field("notebook", n.id));
    // The name limit counts Unicode scalars, not bytes, so an é stored as one code point uses one
    // unit although it takes two bytes in UTF-8.
    if (n.workspace_id != snapshot.source_workspace_id || core::is_blank(n.name) ||
        core::utf8_scalar_count(n.name) > kMaxNotebookNameChars ||
        n.name.find('\0') != std::string::npos || notebooks.count(n.id) != 0) {
      return invalid("workspace sync snapshot notebook metadata is invalid");
    }
    notebooks.emplace(n.id, !n.deleted_at.has_value());
  }
  std::map<std::string_view, const core::Document*> documents;
  // Hashed: a large workspace has hundreds of thousands of blocks, and only equality matters.
  std::unordered_set<std::string_view> block_ids;
  std::size_t block_total = 0;
  for (const core::Document& d : snapshot.documents) block_total += d.blocks.size();
  // The reservation is capped just above the limit, so a bundle with far too many blocks can't
  // demand a huge table before it is refused. The total is then reset and counted again document
  // by document in the loop.
  block_ids.reserve(std::min(block_total, kMaxBundleBlocks + 1));
  block_total = 0;
  for (const core::Document& d : snapshot.documents) {
    ORBEL_TRY(require_non_blank_field("document", d.id));
    if (d.workspace_id != snapshot.source_workspace_id || d.revision < 0) {
      return invalid("workspace sync snapshot document metadata is invalid");
    }
    if (d.parent_document_id) {
      ORBEL_TRY(require_non_blank_field("parent document", *d.parent_document_id));
      // A document that is its own parent is caught at once. Longer cycles have to wait for the
      // walk below, when the ids of the whole snapshot are known.
      if (*d.parent_document_id == d.id) {
        return invalid("workspace sync snapshot contains a hierarchy cycle");
      }
    }
    if (d.notebook_id) {
      auto found = notebooks.find(*d.notebook_id);
      // Naming a deleted notebook is refused just like naming an unknown one; the map's flag tells
      // the two kinds of known notebook apart.
      if (found == notebooks.end() || !found->second) {
        return invalid("workspace sync snapshot references an unavailable notebook");
      }
    }
    // Only the success of the normalization counts. The normalized title is discarded, and the
    // bundle keeps the title as it came.
    if (auto title = normalize_document_title(d.title); !title) {
      return std::unexpected(std::move(title).error());
    }
    ORBEL_TRY(validate_blocks_for_write(d.blocks));
    block_total += d.blocks.size();
    bool repeated_block = false;
    for (const core::Block& b : d.blocks) {
      // Block ids must be unique across the whole snapshot, not merely within a document, because
      // the importer looks up a block's owner by its id alone.
      if (!block_ids.insert(b.id).second) repeated_block = true;
    }
    if (block_total > kMaxBundleBlocks || repeated_block) {
      return invalid("workspace sync snapshot Block IDs or count are invalid");
    }
    if (!documents.emplace(d.id, &d).second) {
      return invalid("workspace sync snapshot repeats a document ID");
    }
  }
  if (documents.count(snapshot.inbox_document_id) == 0) {
    return invalid("workspace sync snapshot is missing its Inbox");
  }
  // Walks from each document up to its root. With A under B, B under C and C under B, the walk
  // from A sees A, B, C and then B again, which is a cycle. `seen` can't outgrow the document
  // count, so the walk ends. It runs after the map is full, so a child may precede its parent in
  // the list.
  for (const auto& [id, document] : documents) {
    std::set<std::string_view> seen{id};
    const core::Document* at = document;
    while (at->parent_document_id) {
      auto parent = documents.find(*at->parent_document_id);
      if (parent == documents.end()) {
        return invalid("workspace sync snapshot references a missing parent");
      }
      if (!seen.insert(parent->first).second) {
        return invalid("workspace sync snapshot contains a hierarchy cycle");
      }
      at = parent->second;
    }
  }

  if (bundle.sources.size() > kMaxBundleSources) {
    return invalid("guest claim source count exceeds its local bound");
  }
  std::set<std::string_view> source_ids;
  std::set<std::string_view> chunk_ids;
  std::size_t chunk_total = 0;
  for (const GuestClaimSource& s : bundle.sources) {
    ORBEL_TRY_AS(validate_source_file_record(s.source), StorageError);
    ORBEL_TRY(require_non_blank_field("source file", s.source.id));
    if (s.source.workspace_id != snapshot.source_workspace_id ||
        !source_ids.insert(s.source.id).second ||
        std::any_of(s.chunks.begin(), s.chunks.end(), [&s](const SourceChunk& c) {
          return c.source_file_id != s.source.id;
        })) {
      return invalid("guest claim source metadata is invalid");
    }
    chunk_total += s.chunks.size();
    // The running total spans the sources read so far, and it is tested before this source's
    // chunks are validated and hashed one by one.
    if (chunk_total > kMaxBundleSourceChunks) {
      return invalid("guest claim source chunk count exceeds its local bound");
    }
    for (const SourceChunk& c : s.chunks) {
      ORBEL_TRY_AS(validate_source_chunk(c), StorageError);
      ORBEL_TRY(require_non_blank_field("source chunk", c.id));
      if (!chunk_ids.insert(c.id).second) return invalid("guest claim repeats a source chunk ID");
    }
    // The count in the file's metadata must equal the chunks actually carried, so a truncated or
    // padded chunk list is noticed.
    if (s.source.chunk_count != static_cast<std::int64_t>(s.chunks.size())) {
      return invalid("guest claim source chunk count does not match its metadata");
    }
    // A source may lack the set hash only if it has no chunks. If a hash is given it is always
    // recomputed and compared, even for an empty list.
    if (!s.source.chunk_set_hash) {
      if (!s.chunks.empty()) return invalid("guest claim source chunks require a canonical set Hash");
    } else {
      auto hash = ORBEL_TRY_AS(source_chunk_set_hash(s.chunks), StorageError);
      if (hash != *s.source.chunk_set_hash) {
        return invalid("guest claim source chunk Hash does not match its metadata");
      }
    }
  }

  if (bundle.attachments.size() > kMaxBundleAttachments) {
    return invalid("guest claim attachment count exceeds its local bound");
  }
  std::set<std::string_view> attachment_ids;
  std::set<std::string_view> attachment_blocks;
  for (const Attachment& a : bundle.attachments) {
    ORBEL_TRY(require_non_blank_field("attachment", a.id));
    ORBEL_TRY(require_non_blank_field("attachment document", a.document_id));
    ORBEL_TRY(require_non_blank_field("attachment block", a.block_id));
    // Resolves the reference again instead of relying on the bundle's own `block_id`: the
    // attachment must be named by exactly one image block, and its `block_id` must be that block's
    // id.
    auto resolved = ORBEL_TRY(resolve_attachment_image_block(snapshot, a));
    if (!resolved || resolved->block_id != a.block_id ||
        a.workspace_id != snapshot.source_workspace_id || core::is_blank(a.local_path) ||
        a.local_path.size() > 16384 || a.local_path.find('\0') != std::string::npos ||
        !is_hex64(a.content_hash) || a.byte_size < 1 || a.byte_size > kMaxImageAttachmentBytes ||
        (a.media_type != "image/jpeg" && a.media_type != "image/png") ||
        !attachment_ids.insert(a.id).second || !attachment_blocks.insert(a.block_id).second) {
      return invalid("guest claim attachment metadata is invalid");
    }
  }
  return {};
}

// Changes only the workspace of each copy; document and block ids stay as they are, which lets a
// repeated import recognize what it stored before. Leaving out a pristine Inbox orphans nothing,
// since an Inbox with children does not count as pristine.
std::vector<core::Document> rebase_guest_documents(const WorkspaceSnapshotBundle& bundle,
                                                   std::string_view target_workspace_id) {
  const bool skip_inbox = is_pristine_inbox(bundle.snapshot);
  std::vector<core::Document> out;
  out.reserve(bundle.snapshot.documents.size());
  for (const core::Document& d : bundle.snapshot.documents) {
    if (skip_inbox && d.id == bundle.snapshot.inbox_document_id) continue;
    core::Document copy = document_clone(d);
    copy.workspace_id = std::string(target_workspace_id);
    out.push_back(std::move(copy));
  }
  return out;
}

namespace {

// The import of a bundle that has passed `validate_workspace_snapshot_bundle`.
StorageStatus import_valid_bundle(DocumentRepository& repository,
                                  const WorkspaceSnapshotBundle& bundle,
                                  const ClaimPathMap& source_paths,
                                  const ClaimPathMap& attachment_paths) {
  const core::Clock& clock = repository.clock();
  // Phase A: everything that needs no database.
  const std::string target = repository.default_workspace_id();
  // A bundle is meant for another workspace than its own, so one whose source is the target is
  // refused before the database is touched.
  if (bundle.snapshot.source_workspace_id == target) {
    return invalid("claimed guest bundle must come from another profile");
  }
  std::vector<std::string> source_ids;
  for (const GuestClaimSource& s : bundle.sources) source_ids.push_back(s.source.id);
  // This exact match is what allows the lookups below to dereference `find` without comparing
  // against `end`.
  if (!mapping_matches(source_paths, source_ids)) {
    return invalid("guest claim source path mapping is incomplete");
  }
  std::vector<std::string> attachment_ids;
  for (const Attachment& a : bundle.attachments) attachment_ids.push_back(a.id);
  if (!mapping_matches(attachment_paths, attachment_ids)) {
    return invalid("guest claim attachment path mapping is incomplete");
  }
  std::vector<Notebook> notebooks = bundle.snapshot.notebooks;
  for (Notebook& n : notebooks) n.workspace_id = target;
  std::vector<core::Document> documents = rebase_guest_documents(bundle, target);
  std::vector<GuestClaimSource> sources = bundle.sources;
  for (GuestClaimSource& s : sources) {
    s.source.workspace_id = target;
    const std::string& path = source_paths.find(s.source.id)->second;
    if (!mapped_path_valid(path)) return invalid("guest claim source path mapping is invalid");
    s.source.local_path = path;
    // The bundle was validated with its original paths, so the record is checked again now that
    // workspace and path have been replaced.
    ORBEL_TRY_AS(validate_source_file_record(s.source), StorageError);
  }
  std::vector<Attachment> attachments = bundle.attachments;
  for (Attachment& a : attachments) {
    a.workspace_id = target;
    const std::string& path = attachment_paths.find(a.id)->second;
    if (!mapped_path_valid(path)) return invalid("guest claim attachment path mapping is invalid");
    a.local_path = path;
  }

  // Phase B: one write transaction.
  Connection& conn = repository.connection();
  const std::string device = repository.default_device_id();
  // An immediate transaction takes SQLite's write lock at the start, so no other connection can
  // write between the conflict checks and the inserts that depend on them.
  auto transaction = ORBEL_TRY_AS(conn.transaction(TransactionMode::Immediate), StorageError);
  // Documents, sources and attachments are first compared with what is stored and inserted only
  // after the conflict checks; notebooks are written as they are checked. Rows equal to stored
  // ones are skipped, so importing the same bundle with the same paths again adds nothing for
  // them. A conflict returns an error and leaves the transaction uncommitted.
  auto body = [&]() -> StorageStatus {
    for (const Notebook& n : notebooks) {
      auto stored = ORBEL_TRY(load_notebook(conn, n.id));
      if (stored) {
        // The stored notebook is compared with the rebased copy, so a notebook of the same id in
        // another workspace is a conflict, not a match.
        if (*stored != n) return std::unexpected(StorageError::already_exists("notebook", n.id));
        continue;
      }
      ORBEL_TRY(upsert_notebook(conn, n));
      // A deleted notebook is recorded as a single deletion, without a creation before it. The
      // time passed along is the deletion time if there is one, otherwise the creation time.
      NotebookMutationOperation operation = n.deleted_at
                                                ? NotebookMutationOperation(DeleteNotebook{n})
                                                : NotebookMutationOperation(CreateNotebook{n});
      ORBEL_TRY(record_notebook_mutation(conn, device, std::move(operation),
                                         n.deleted_at.value_or(n.created_at)));
    }
    std::vector<const core::Document*> new_documents;
    // An unknown document is queued for insertion. A known one passes if it equals the copy or
    // descends from it: with the copy at revision 3 and the stored document at 5, matching change
    // sets make it acceptable, and the newer stored version is left untouched.
    for (const core::Document& d : documents) {
      auto stored = ORBEL_TRY(load_document(conn, d.id));
      if (!stored) {
        new_documents.push_back(&d);
        continue;
      }
      auto inbox = ORBEL_TRY(document_is_inbox(conn, d.id));
      // This test comes before the equality check, so a stored Inbox with the same id is a
      // conflict even when its content is identical.
      if (inbox) return std::unexpected(StorageError::already_exists("document", d.id));
      if (document_eq(*stored, d)) continue;
      auto descends = ORBEL_TRY(local_document_descends_from(conn, d, *stored));
      if (!descends) return std::unexpected(StorageError::already_exists("document", d.id));
    }
    for (const core::Document* d : new_documents) {
      for (const core::Block& b : d->blocks) {
        auto owner =
            ORBEL_TRY_AS(conn.query_optional("SELECT document_id FROM blocks WHERE id=?1", {b.id},
                                             [](const Row& row) { return row.column_text(0); }),
                         StorageError);
        // Only documents about to be inserted are checked, since the blocks of an already stored
        // document are expected to exist. Finding an owner here names the colliding block before
        // an insert is tried.
        if (owner) return std::unexpected(StorageError::already_exists("block", b.id));
      }
    }
    std::vector<const GuestClaimSource*> new_sources;
    for (const GuestClaimSource& s : sources) {
      auto stored = ORBEL_TRY(load_source_file(conn, s.source.id));
      if (!stored) {
        new_sources.push_back(&s);
        continue;
      }
      auto stored_chunks = ORBEL_TRY(list_source_file_chunks(conn, s.source.id));
      // The comparison uses the rebased source, with the target workspace and the mapped path. The
      // chunk lists are compared element by element, so their order counts too.
      if (*stored != s.source || stored_chunks != s.chunks) {
        return std::unexpected(StorageError::already_exists("source file", s.source.id));
      }
    }
    for (const GuestClaimSource* s : new_sources) {
      for (const SourceChunk& c : s->chunks) {
        auto owner =
            conn.query_optional("SELECT source_file_id FROM source_chunks WHERE chunk_id=?1",
                                {c.id}, [](const Row& row) { return row.column_text(0); });
        // Two layers are unwrapped here: the outer one tells whether the query ran, the inner one
        // whether the chunk id is already taken.
        if (!owner) return std::unexpected(StorageError(std::move(owner).error()));
        if (*owner) return std::unexpected(StorageError::already_exists("source chunk", c.id));
      }
    }
    std::vector<const Attachment*> new_attachments;
    for (const Attachment& a : attachments) {
      auto stored = ORBEL_TRY(find_attachment(conn, a.id));
      if (!stored) {
        new_attachments.push_back(&a);
      } else if (*stored != a) {
        return std::unexpected(StorageError::already_exists("attachment", a.id));
      }
    }
    // The inserts start only now, after the last conflict check. Each document row goes in before
    // its blocks and each source before its chunks, so the row that others refer to by id is
    // written first.
    for (const core::Document* d : new_documents) {
      ORBEL_TRY(insert_document_row(conn, *d, false));
      ORBEL_TRY(write_document_blocks(conn, *d, clock));
    }
    for (const GuestClaimSource* s : new_sources) {
      ORBEL_TRY(insert_source_file_row(conn, s->source));
      for (const SourceChunk& c : s->chunks) {
        ORBEL_TRY(insert_source_chunk_row(conn, c));
      }
    }
    // The new attachments share one import time, bound once as ?9 and used for both created_at and
    // updated_at.
    const std::string now = stored_timestamp_text(clock.now());
    for (const Attachment* a : new_attachments) {
      ORBEL_TRY_AS(
          conn.execute(
              "INSERT INTO attachments "
              "(id,workspace_id,document_id,block_id,local_path,content_hash,"
              "byte_size,media_type,created_at,updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?9)",
              {a->id, a->workspace_id, a->document_id, a->block_id, a->local_path, a->content_hash,
               a->byte_size, a->media_type, now}),
          StorageError);
    }
    return {};
  };
  ORBEL_TRY(body());  // the guard rolls back
  // Nothing becomes permanent before this point, and a commit that fails is returned as an error
  // rather than taken for a finished import.
  ORBEL_TRY_AS(transaction.commit(), StorageError);
  return {};
}

}  // namespace

// For a bundle of unknown state: validation comes first, because the import dereferences lookups
// and compares id lists on the strength of it.
StorageStatus import_claimed_guest_bundle(DocumentRepository& repository,
                                          const WorkspaceSnapshotBundle& bundle,
                                          const ClaimPathMap& source_paths,
                                          const ClaimPathMap& attachment_paths) {
  ORBEL_TRY(validate_workspace_snapshot_bundle(bundle));
  return import_valid_bundle(repository, bundle, source_paths, attachment_paths);
}

// Skips validation because the checked type stands for a bundle that has passed it, which saves
// hashing the chunks and walking the documents a second time.
StorageStatus import_claimed_guest_bundle(DocumentRepository& repository,
                                          const CheckedWorkspaceSnapshotBundle& bundle,
                                          const ClaimPathMap& source_paths,
                                          const ClaimPathMap& attachment_paths) {
  return import_valid_bundle(repository, *bundle, source_paths, attachment_paths);
}

}  // namespace orbel::storage
