// Measuring and loading a task's workspace context. The size is counted in SQL so that a set
// that is too large is refused without reading one block into memory.

#include "orbel/storage/tasks/task_context.hpp"

#include <initializer_list>

#include "orbel/core/base/text.hpp"
#include "orbel/storage/documents/documents.hpp"

namespace orbel::storage {

namespace {

// "WITH selected(id) AS (VALUES (?2), (?3), ...)": one row per listed id, as a parameter.
std::string selected_ids_cte(std::size_t count) {
  // Numbering starts at ?2 because ?1 belongs to the workspace id, so a count of 2 gives "(VALUES
  // (?2), (?3))". A count of 0 would leave an empty VALUES list, which is not valid SQL;
  // measure_workspace_context refuses an empty selection before it gets here.
  std::string sql = "WITH selected(id) AS (VALUES ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) sql += ", ";
    sql += "(?" + std::to_string(i + 2) + ")";
  }
  // Closes the id list but adds no trailing comma or SELECT, so a caller can append either further
  // CTEs, as counting_sql does with its leading comma, or the final SELECT, as kPayloadBody does.
  sql += ")";
  return sql;
}

// "coalesce(length(CAST(a AS BLOB)), 0) + ...": the stored bytes of the columns of one row.
std::string stored_bytes(std::initializer_list<std::string_view> columns) {
  // The cast to BLOB makes length() count bytes where it would count characters for text, so one
  // accented letter stored in UTF-8 counts as 2. The coalesce matters as much: a single NULL
  // column would otherwise turn the whole row's sum into NULL, and sum() would then skip that row.
  std::string sum;
  for (std::string_view column : columns) {
    if (!sum.empty()) sum += " + ";
    sum += "coalesce(length(CAST(";
    sum += column;
    sum += " AS BLOB)), 0)";
  }
  return sum;
}

// The counting statement after its CTE of listed ids: found documents, blocks, stored bytes,
// bad documents, empty documents and bad blocks.
std::string counting_sql(std::size_t count) {
  // Both column sums are fixed text and are built once; between calls just the id list changes. A
  // column named here must also be selected by the matching CTE below, or the statement will not
  // prepare.
  static const std::string document_bytes =
      stored_bytes({"id", "workspace_id", "parent_document_id", "title", "status_json",
                    "created_at", "updated_at"});
  static const std::string block_bytes =
      stored_bytes({"id", "document_id", "kind_json", "content", "properties_json", "content_hash",
                    "original_markdown", "markdown_source", "body_json"});
  // The LEFT JOIN keeps a row of NULLs for a listed id that has no document, so a missing id is
  // counted as a bad document instead of vanishing. The typeof tests are needed because SQLite can
  // store a value of another type than the column declares, and because a plain comparison with
  // NULL is not true and would let the row pass. The status is compared with its JSON text, quotes
  // included.
  return selected_ids_cte(count) + R"sql(,
selected_documents AS (
  SELECT d.id, d.workspace_id, d.parent_document_id, d.title, d.revision, d.status_json,
         d.is_favorite, d.created_at, d.updated_at
  FROM selected LEFT JOIN documents AS d ON d.id = selected.id
),
selected_blocks AS (
  SELECT b.id, b.document_id, b.position, b.kind_json, b.content, b.properties_json,
         b.content_hash, b.version, b.original_markdown, b.markdown_source, b.body_json
  FROM blocks AS b WHERE b.document_id IN (SELECT id FROM selected)
)
SELECT
  (SELECT count(*) FROM selected_documents WHERE id IS NOT NULL),
  (SELECT count(*) FROM selected_blocks),
  (SELECT coalesce(sum()sql" +
         document_bytes + R"sql(), 0)
     FROM selected_documents WHERE id IS NOT NULL)
  + (SELECT coalesce(sum()sql" +
         block_bytes + R"sql(), 0) FROM selected_blocks),
  (SELECT count(*) FROM selected_documents
   WHERE id IS NULL OR typeof(id) <> 'text'
      OR typeof(workspace_id) <> 'text' OR workspace_id <> ?1
      OR typeof(title) <> 'text'
      OR typeof(status_json) <> 'text' OR status_json <> '"active"'
      OR typeof(created_at) <> 'text' OR typeof(updated_at) <> 'text'
      OR (parent_document_id IS NOT NULL AND typeof(parent_document_id) <> 'text')
      OR typeof(revision) <> 'integer' OR revision < 0
      OR typeof(is_favorite) <> 'integer' OR is_favorite NOT IN (0, 1)),
  (SELECT count(*) FROM selected_documents AS sd
   WHERE sd.id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM blocks WHERE document_id = sd.id)),
  (SELECT count(*) FROM selected_blocks
   WHERE typeof(id) <> 'text' OR typeof(document_id) <> 'text' OR typeof(kind_json) <> 'text'
      OR typeof(content) <> 'text' OR typeof(properties_json) <> 'text'
      OR typeof(content_hash) <> 'text'
      OR typeof(version) <> 'integer' OR version <= 0
      OR typeof(position) <> 'integer' OR position < 0
      OR (original_markdown IS NOT NULL AND typeof(original_markdown) <> 'text')
      OR (markdown_source IS NOT NULL AND typeof(markdown_source) <> 'text')
      OR (body_json IS NOT NULL AND (typeof(body_json) <> 'text' OR NOT json_valid(body_json)))
      OR length(content_hash) <> 64)
)sql";
}

// The payload statement after its CTE: blank titles, then blocks with a content hash of other
// characters than 0-9a-f or kind / properties that are not JSON.
constexpr std::string_view kPayloadBody = R"sql(
SELECT
  (SELECT count(*) FROM selected JOIN documents AS d ON d.id = selected.id
   WHERE trim(d.title) = ''),
  (SELECT count(*) FROM blocks AS b
   WHERE b.document_id IN (SELECT selected.id FROM selected JOIN documents AS d
                           ON d.id = selected.id)
     AND (b.content_hash GLOB '*[^0-9a-f]*' OR NOT json_valid(b.kind_json)
          OR NOT json_valid(b.properties_json)))
)sql";

// One row of the counting statement. The reader in measure_workspace_context fills the fields by
// column position, so a change to the SELECT order has to be made there too.
struct Counts {
  std::int64_t found = 0;
  std::int64_t blocks = 0;
  std::int64_t bytes = 0;
  std::int64_t bad_documents = 0;
  std::int64_t empty_documents = 0;
  std::int64_t bad_blocks = 0;
};

// One row of kPayloadBody, read in column order: blank titles first, then blocks with a malformed
// hash or JSON.
struct PayloadCounts {
  std::int64_t blank_titles = 0;
  std::int64_t bad_blocks = 0;
};

// Prepares `sql` and binds the workspace id and the listed ids (?1, then ?2 onwards).
StorageResult<Statement> prepare_bound(Connection& conn, const std::string& sql,
                                       std::string_view workspace_id,
                                       std::span<const std::string> ids) {
  // The SQL text depends on how many ids are listed and not on their values, so lists of equal
  // length share the same statement text.
  auto statement = ORBEL_TRY_AS(conn.prepare_cached(sql), StorageError);
  // The payload statement never mentions ?1, yet this bind still succeeds there: SQLite allots
  // parameters up to the highest number used, and that is at least ?2.
  ORBEL_TRY_AS(statement.bind(1, workspace_id), StorageError);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    ORBEL_TRY_AS(statement.bind(static_cast<int>(i + 2), ids[i]), StorageError);
  }
  return statement;
}

// A single message covers the structural failures found by the counting statement; it does not
// tell which document or which rule was at fault.
StorageError invalid_documents() {
  return StorageError::invalid_data(
      "workspace context contains missing, inactive, foreign, empty, or malformed documents");
}

}  // namespace

// Both limits are inclusive. The document count is not tested here, since
// measure_workspace_context refuses a longer list before it measures anything.
bool workspace_context_within_limits(const WorkspaceContextMeasure& measure) {
  return measure.blocks <= kWorkspaceContextMaxBlocks && measure.bytes <= kWorkspaceContextMaxBytes;
}

// Checks the id list, then the stored rows by counting, then the size, and last the text of
// titles, hashes and JSON. A selection over the limits is not an error: its measure is returned
// and the caller must test it with workspace_context_within_limits.
StorageResult<WorkspaceContextMeasure> measure_workspace_context(
    Connection& conn, std::string_view workspace_id, std::span<const std::string> document_ids) {
  if (document_ids.empty() || document_ids.size() > kWorkspaceContextMaxDocuments) {
    return std::unexpected(
        StorageError::invalid_data("workspace context must select 1 to " +
                                   std::to_string(kWorkspaceContextMaxDocuments) + " documents"));
  }
  // A repeated id has to be refused here because the counts would not reveal it: {a, a} joins the
  // same document twice, so found is 2 and equals the list size. The nested scan is quadratic, but
  // the list length is already capped.
  for (std::size_t i = 0; i < document_ids.size(); ++i) {
    const std::string& id = document_ids[i];
    bool repeated = false;
    for (std::size_t j = 0; j < i && !repeated; ++j) repeated = document_ids[j] == id;
    if (core::is_blank(id) || repeated) {
      return std::unexpected(StorageError::invalid_data(
          "workspace context document IDs must be non-empty and unique"));
    }
  }
  ORBEL_TRY(ensure_record_exists(conn, "workspaces", workspace_id));

  auto counting =
      ORBEL_TRY(prepare_bound(conn, counting_sql(document_ids.size()), workspace_id, document_ids));
  auto counts =
      ORBEL_TRY_AS(counting.query_one([](const Row& row) -> std::expected<Counts, SqliteError> {
        Counts c;
        std::int64_t* fields[] = {&c.found,         &c.blocks,          &c.bytes,
                                  &c.bad_documents, &c.empty_documents, &c.bad_blocks};
        // The column index picks the target field, so this array must keep the order of the
        // counting SELECT.
        for (int i = 0; i < 6; ++i) {
          auto value = ORBEL_TRY(row.column_i64(i));
          *fields[i] = value;
        }
        return c;
      }),
                   StorageError);
  // Missing ids already show up in bad_documents, as their id is NULL; the comparison with found
  // states the same demand directly. A document without blocks is refused as well.
  if (counts.found != static_cast<std::int64_t>(document_ids.size()) || counts.bad_documents != 0 ||
      counts.empty_documents != 0 || counts.bad_blocks != 0) {
    return std::unexpected(invalid_documents());
  }
  // The sign is tested before the casts below, because a negative count turned into an unsigned
  // 64-bit value would become huge: -1 would read as 18446744073709551615.
  if (counts.blocks < 0) {
    return std::unexpected(StorageError::invalid_data("workspace Block count overflow"));
  }
  if (counts.bytes < 0) {
    return std::unexpected(StorageError::invalid_data("workspace context byte count overflow"));
  }
  const WorkspaceContextMeasure measure{document_ids.size(),
                                        static_cast<std::uint64_t>(counts.blocks),
                                        static_cast<std::uint64_t>(counts.bytes)};
  // Returning here skips the scan of titles, hashes and JSON for a selection that will not be
  // loaded. A measure over the limits therefore says nothing about whether those payloads are well
  // formed.
  if (!workspace_context_within_limits(measure)) return measure;

  auto payload = ORBEL_TRY(
      prepare_bound(conn, selected_ids_cte(document_ids.size()) + std::string(kPayloadBody),
                    workspace_id, document_ids));
  auto malformed = ORBEL_TRY_AS(
      payload.query_one([](const Row& row) -> std::expected<PayloadCounts, SqliteError> {
        auto titles = ORBEL_TRY(row.column_i64(0));
        auto blocks = ORBEL_TRY(row.column_i64(1));
        return PayloadCounts{titles, blocks};
      }),
      StorageError);
  // Unlike the size limits, a malformed payload is an error, so a measure within the limits is
  // returned only after this check.
  if (malformed.blank_titles != 0 || malformed.bad_blocks != 0) {
    return std::unexpected(StorageError::invalid_data(
        "workspace context contains malformed document or Block payloads"));
  }
  return measure;
}

// Yields the documents, or an empty optional when the selection is too large; bad ids and
// malformed rows come back as errors. Callers have to keep these three outcomes apart.
StorageResult<std::optional<std::vector<core::Document>>> load_workspace_task_context(
    DocumentRepository& repository, std::string_view workspace_id,
    std::span<const std::string> document_ids) {
  Connection& conn = repository.connection();
  // Measuring and loading share one transaction and so one view of the database. Without it
  // another connection could add blocks after the measurement, and the load could exceed the
  // limits just checked.
  auto transaction = ORBEL_TRY_AS(conn.transaction(TransactionMode::Deferred), StorageError);
  auto measure = ORBEL_TRY(measure_workspace_context(conn, workspace_id, document_ids));
  std::optional<std::vector<core::Document>> documents;
  if (workspace_context_within_limits(measure)) {
    auto loaded = ORBEL_TRY(load_listed_documents(conn, document_ids));
    documents = std::move(loaded);
  }
  // The commit also runs when nothing was loaded; it ends the read transaction in both cases.
  ORBEL_TRY_AS(transaction.commit(), StorageError);
  return documents;
}

}  // namespace orbel::storage
