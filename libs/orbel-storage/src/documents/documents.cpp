#include "orbel/storage/documents/documents.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "documents/document_rows_internal.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/base/panic.hpp"
#include "orbel/core/document/block_body.hpp"
#include "orbel/core/document/block_validation.hpp"
#include "orbel/core/document/stored_encoding.hpp"
#include "orbel/core/base/text.hpp"

namespace orbel::storage {

namespace {

constexpr std::string_view kSelectDocument =
    "SELECT workspace_id, parent_document_id, notebook_id, title, revision, status_json, "
    "is_favorite, created_at, updated_at FROM documents WHERE id = ?1";

constexpr std::string_view kSelectBlocks =
    "SELECT id, kind_json, content, properties_json, content_hash, version, original_markdown, "
    "markdown_source, body_json, position FROM blocks WHERE document_id = ?1 ORDER BY position";

constexpr std::string_view kMaxPosition =
    "SELECT COALESCE(MAX(position), 0) FROM blocks WHERE document_id = ?1";

constexpr std::string_view kShiftAll =
    "UPDATE blocks SET position = position + ?1 WHERE document_id = ?2";

constexpr std::string_view kUpsertBlock =
    "INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, "
    "content_hash, version, original_markdown, markdown_source, body_json, created_at, "
    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12) "
    "ON CONFLICT(id) DO UPDATE SET position = excluded.position, kind_json = excluded.kind_json, "
    "content = excluded.content, properties_json = excluded.properties_json, content_hash = "
    "excluded.content_hash, version = excluded.version, original_markdown = "
    "excluded.original_markdown, markdown_source = excluded.markdown_source, body_json = "
    "excluded.body_json, updated_at = excluded.updated_at WHERE blocks.document_id = "
    "excluded.document_id";

// Everything but `content`: a row whose text stays leaves its index entry alone.
constexpr std::string_view kUpdateBlockKeepingContent =
    "UPDATE blocks SET position = ?1, kind_json = ?2, properties_json = ?3, content_hash = ?4, "
    "version = ?5, original_markdown = ?6, markdown_source = ?7, body_json = ?8, updated_at = ?9 "
    "WHERE id = ?10 AND document_id = ?11";

constexpr std::string_view kStampAll = "UPDATE blocks SET updated_at = ?1 WHERE document_id = ?2";

// The same, but for the rows at positions ?3..?4.
constexpr std::string_view kStampAllBut =
    "UPDATE blocks SET updated_at = ?1 WHERE document_id = ?2 AND position NOT BETWEEN ?3 AND ?4";

// Rows beyond the new length are exactly the rows no longer listed: every listed block sits at
// 0..n-1 by now. One bound value, whatever the document's size.
constexpr std::string_view kDeleteBeyond =
    "DELETE FROM blocks WHERE document_id = ?1 AND position >= ?2";

constexpr std::string_view kInsertDocument =
    "INSERT INTO documents (id, workspace_id, parent_document_id, notebook_id, title, revision, "
    "status_json, is_favorite, is_inbox, sync_status, created_at, updated_at) VALUES (?1, ?2, "
    "?3, ?4, ?5, ?6, ?7, ?8, ?9, 'local', ?10, ?11)";

StorageError position_overflow() { return StorageError::invalid_data("Block position overflow"); }

// The texts a block is written as.
struct BlockTexts {
  std::string kind_json;
  std::string properties_json;
  std::optional<std::string> body_json;
};

BlockTexts texts_of(const core::Block& block) {
  BlockTexts texts;
  texts.kind_json = core::block_kind_json(block.kind);
  core::serialize_block_properties(texts.properties_json, block.properties);
  if (block.body) texts.body_json = core::serialize_block_body(*block.body);
  return texts;
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

bool same_optional(const std::optional<std::string>& a, const std::optional<std::string_view>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b;
}

// Whether the stored row already holds every column the block would be written with (except
// position and updated_at).
bool row_matches(const core::Block& block, const BlockTexts& texts,
                 const detail::StoredBlockView& row) {
  return block.version == row.version && block.content_hash == row.content_hash &&
         texts.kind_json == row.kind_json && texts.properties_json == row.properties_json &&
         same_optional(block.original_markdown, row.original_markdown) &&
         same_optional(block.markdown_source, row.markdown_source) &&
         same_optional(texts.body_json, row.body_json) && block.content == row.content;
}

StorageStatus upsert_block(Connection& conn, const core::Block& block, const BlockTexts& texts,
                           std::string_view document_id, std::int64_t position,
                           const std::string& now) {
  auto changed = ORBEL_TRY_AS(
      conn.execute(kUpsertBlock,
                   {block.id, document_id, position, texts.kind_json, block.content,
                    texts.properties_json, block.content_hash, block.version,
                    block.original_markdown, block.markdown_source, texts.body_json, now}),
      StorageError);
  // The upsert's WHERE leaves a row of another document untouched.
  if (changed == 0) return std::unexpected(StorageError::already_exists("block", block.id));
  return {};
}

// New rows go in many to a statement: SQLite opens a statement savepoint for each statement that
// fires the full-text triggers, and each savepoint makes both full-text tables write out what
// they hold so far, so one statement per row would cost a flush per row and table.
constexpr std::size_t kInsertBatch = 256;

// The upsert of kUpsertBlock for `rows` rows: ?1 the document, ?2 the time, then ten values per
// row.
std::string batch_upsert_sql(std::size_t rows) {
  std::string sql =
      "INSERT INTO blocks (id, document_id, position, kind_json, content, properties_json, "
      "content_hash, version, original_markdown, markdown_source, body_json, created_at, "
      "updated_at) VALUES ";
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t p = 3 + 10 * r;
    sql += fmt::format("{}(?{}, ?1, ?{}, ?{}, ?{}, ?{}, ?{}, ?{}, ?{}, ?{}, ?{}, ?2, ?2)",
                       r == 0 ? "" : ", ", p, p + 1, p + 2, p + 3, p + 4, p + 5, p + 6, p + 7,
                       p + 8, p + 9);
  }
  sql += kUpsertBlock.substr(kUpsertBlock.find(" ON CONFLICT"));
  return sql;
}

// New rows waiting for their statement, written in order.
class BlockInsertBatch {
 public:
  BlockInsertBatch(Connection& conn, std::string_view document_id, const std::string& now)
      : conn_(conn), document_id_(document_id), now_(now) {
    // As many rows as the connection's parameter limit lets one statement bind.
    const int limit = conn.limit(Limit::VariableNumber);
    const std::size_t fit = limit > 12 ? static_cast<std::size_t>(limit - 2) / 10 : 1;
    full_ = std::min(kInsertBatch, fit);
  }

  // `block` and `texts` must stay until the next `flush`.
  void add(const core::Block& block, const BlockTexts& texts, std::int64_t position) {
    rows_.push_back({&block, &texts, position});
  }

  StorageStatus flush() {
    std::size_t done = 0;
    while (done < rows_.size()) {
      const std::size_t left = rows_.size() - done;
      const std::size_t take = left >= full_ ? full_ : left >= kSmallBatch ? kSmallBatch : 1;
      ORBEL_TRY(write(done, take));
      done += take;
    }
    rows_.clear();
    return {};
  }

 private:
  struct PendingRow {
    const core::Block* block;
    const BlockTexts* texts;
    std::int64_t position;
  };

  StorageStatus write(std::size_t first, std::size_t count) {
    if (count == 1) {
      const PendingRow& row = rows_[first];
      return upsert_block(conn_, *row.block, *row.texts, document_id_, row.position, now_);
    }
    static const std::string kSmall = batch_upsert_sql(kSmallBatch);
    static const std::string kFull = batch_upsert_sql(kInsertBatch);
    if (count != kSmallBatch && count != kInsertBatch && other_.empty()) {
      other_ = batch_upsert_sql(count);
    }
    const std::string& sql =
        count == kSmallBatch ? kSmall : count == kInsertBatch ? kFull : other_;
    auto statement = ORBEL_TRY_AS(conn_.prepare_cached(sql), StorageError);
    ORBEL_TRY_AS(statement.bind(1, document_id_), StorageError);
    ORBEL_TRY_AS(statement.bind(2, now_), StorageError);
    for (std::size_t r = 0; r < count; ++r) {
      const PendingRow& row = rows_[first + r];
      const core::Block& block = *row.block;
      const BlockTexts& texts = *row.texts;
      const int p = 3 + 10 * static_cast<int>(r);
      ORBEL_TRY_AS(statement.bind(p, block.id), StorageError);
      ORBEL_TRY_AS(statement.bind(p + 1, row.position), StorageError);
      ORBEL_TRY_AS(statement.bind(p + 2, texts.kind_json), StorageError);
      ORBEL_TRY_AS(statement.bind(p + 3, block.content), StorageError);
      ORBEL_TRY_AS(statement.bind(p + 4, texts.properties_json), StorageError);
      ORBEL_TRY_AS(statement.bind(p + 5, block.content_hash), StorageError);
      ORBEL_TRY_AS(statement.bind(p + 6, block.version), StorageError);
      ORBEL_TRY_AS(statement.bind(p + 7, block.original_markdown), StorageError);
      ORBEL_TRY_AS(statement.bind(p + 8, block.markdown_source), StorageError);
      ORBEL_TRY_AS(statement.bind(p + 9, texts.body_json), StorageError);
    }
    auto changed = ORBEL_TRY_AS(statement.execute(), StorageError);
    if (changed == static_cast<std::int64_t>(count)) return {};
    // The upsert's WHERE left a row of another document untouched: name the first such id, as
    // the row-by-row write would have.
    for (std::size_t r = 0; r < count; ++r) {
      const std::string& id = rows_[first + r].block->id;
      auto owner = ORBEL_TRY_AS(
          conn_.query_optional("SELECT document_id FROM blocks WHERE id = ?1", {id},
                               [](const Row& found) { return found.column_text(0); }),
          StorageError);
      if (owner && *owner != document_id_) {
        return std::unexpected(StorageError::already_exists("block", id));
      }
    }
    return std::unexpected(StorageError::invalid_data("block rows were not all written"));
  }

  static constexpr std::size_t kSmallBatch = 16;

  Connection& conn_;
  std::string_view document_id_;
  const std::string& now_;
  std::size_t full_ = kInsertBatch;
  std::string other_;  // the statement for `full_` rows under a lower parameter limit
  std::vector<PendingRow> rows_;
};

// The rewrite of every row: shift all rows out of 0..n-1, upsert each block at its index, drop
// what is left beyond n. Used when the list names an id twice, where only this order of
// statements gives the expected rows.
StorageStatus write_all_blocks(Connection& conn, const core::Document& document,
                               const std::string& now) {
  const std::string& document_id = document.id;
  auto highest = ORBEL_TRY_AS(
      conn.query_one(kMaxPosition, {document_id}, [](const Row& row) { return row.column_i64(0); }),
      StorageError);
  const auto n = static_cast<std::int64_t>(document.blocks.size());
  std::int64_t shift = 0;
  if (__builtin_add_overflow(highest, n, &shift) || __builtin_add_overflow(shift, 1, &shift)) {
    return std::unexpected(position_overflow());
  }
  ORBEL_TRY_AS(conn.execute(kShiftAll, {shift, document_id}), StorageError);
  for (std::size_t i = 0; i < document.blocks.size(); ++i) {
    const core::Block& block = document.blocks[i];
    ORBEL_TRY(
        upsert_block(conn, block, texts_of(block), document_id, static_cast<std::int64_t>(i), now));
  }
  ORBEL_TRY_AS(conn.execute(kDeleteBeyond, {document_id, n}), StorageError);
  return {};
}

// Every stored row of a document, as texts (nothing decoded), for a writer without a loaded copy.
struct StoredRowTexts {
  std::string id;
  std::int64_t position = 0;
  std::string kind_json;
  std::string content;
  std::string properties_json;
  std::string content_hash;
  std::int64_t version = 0;
  std::optional<std::string> original_markdown;
  std::optional<std::string> markdown_source;
  std::optional<std::string> body_json;
};

constexpr std::string_view kSelectRowTexts =
    "SELECT id, position, kind_json, content, properties_json, content_hash, version, "
    "original_markdown, markdown_source, body_json FROM blocks WHERE document_id = ?1";

StorageResult<std::vector<StoredRowTexts>> read_row_texts(Connection& conn,
                                                          std::string_view document_id) {
  return conn.query_all(
      kSelectRowTexts, {document_id}, [](const Row& row) -> StorageResult<StoredRowTexts> {
        StoredRowTexts texts;
        auto id = ORBEL_TRY_AS(row.column_text(0), StorageError);
        texts.id = std::move(id);
        auto position = ORBEL_TRY_AS(row.column_i64(1), StorageError);
        texts.position = position;
        for (auto [column, out] : {std::pair{2, &texts.kind_json}, std::pair{3, &texts.content},
                                   std::pair{4, &texts.properties_json},
                                   std::pair{5, &texts.content_hash}}) {
          auto text = ORBEL_TRY_AS(row.column_text(column), StorageError);
          *out = std::move(text);
        }
        auto version = ORBEL_TRY_AS(row.column_i64(6), StorageError);
        texts.version = version;
        for (auto [column, out] : {std::pair{7, &texts.original_markdown},
                                   std::pair{8, &texts.markdown_source},
                                   std::pair{9, &texts.body_json}}) {
          auto text = ORBEL_TRY_AS(row.column_optional_text(column), StorageError);
          *out = std::move(text);
        }
        return texts;
      });
}

detail::StoredBlockView view_of_row(const StoredRowTexts& row) {
  return {row.id,           row.position,      row.kind_json,
          row.content,      row.properties_json, row.content_hash,
          row.version,      view_of(row.original_markdown), view_of(row.markdown_source),
          view_of(row.body_json)};
}

// The documents row, its columns by position; status and timestamps still as text.
struct DocumentRowTexts {
  core::Document document;
  std::string status_json;
  std::string created_at;
  std::string updated_at;
};

StorageResult<DocumentRowTexts> read_document_row(const Row& row, std::string_view id) {
  DocumentRowTexts out;
  core::Document& doc = out.document;
  auto workspace = ORBEL_TRY_AS(row.column_text(0), StorageError);
  doc.workspace_id = std::move(workspace);
  auto parent = ORBEL_TRY_AS(row.column_optional_text(1), StorageError);
  doc.parent_document_id = std::move(parent);
  auto notebook = ORBEL_TRY_AS(row.column_optional_text(2), StorageError);
  doc.notebook_id = std::move(notebook);
  auto title = ORBEL_TRY_AS(row.column_text(3), StorageError);
  doc.title = std::move(title);
  auto revision = ORBEL_TRY_AS(row.column_i64(4), StorageError);
  doc.revision = revision;
  auto status = ORBEL_TRY_AS(row.column_text(5), StorageError);
  out.status_json = std::move(status);
  // Columns 6..8 are read in full before the favourite flag is judged, so that a column of the
  // wrong type is reported as the database failure it is.
  auto favorite_raw = ORBEL_TRY_AS(row.column_i64(6), StorageError);
  auto created = ORBEL_TRY_AS(row.column_text(7), StorageError);
  out.created_at = std::move(created);
  auto updated = ORBEL_TRY_AS(row.column_text(8), StorageError);
  out.updated_at = std::move(updated);
  if (favorite_raw != 0 && favorite_raw != 1) {
    return std::unexpected(StorageError::invalid_data(
        fmt::format("document {} has invalid favorite state {}", id, favorite_raw)));
  }
  doc.is_favorite = favorite_raw == 1;
  return out;
}

// Status and timestamps of a documents row, decoded into `doc`.
StorageStatus decode_document_texts(const DocumentRowTexts& texts, core::Document& doc) {
  auto status = ORBEL_TRY_AS(core::deserialize_document_status(texts.status_json), StorageError);
  doc.status = status;
  auto created = ORBEL_TRY(parse_stored_timestamp(texts.created_at));
  doc.created_at = created;
  auto updated = ORBEL_TRY(parse_stored_timestamp(texts.updated_at));
  doc.updated_at = updated;
  return {};
}

struct BlockRow {
  core::Block block;
  detail::StoredBlockSide side;
};

StorageResult<BlockRow> read_block_row(const Row& row) {
  BlockRow out;
  core::Block& block = out.block;
  detail::StoredBlockSide& side = out.side;
  for (auto [column, text_out] : {std::pair{0, &block.id}, std::pair{1, &side.kind_json},
                                  std::pair{2, &block.content},
                                  std::pair{3, &side.properties_json},
                                  std::pair{4, &block.content_hash}}) {
    auto text = ORBEL_TRY_AS(row.column_text(column), StorageError);
    *text_out = std::move(text);
  }
  auto version = ORBEL_TRY_AS(row.column_i64(5), StorageError);
  block.version = version;
  for (auto [column, text_out] : {std::pair{6, &block.original_markdown},
                                  std::pair{7, &block.markdown_source},
                                  std::pair{8, &side.body_json}}) {
    auto text = ORBEL_TRY_AS(row.column_optional_text(column), StorageError);
    *text_out = std::move(text);
  }
  auto position = ORBEL_TRY_AS(row.column_i64(9), StorageError);
  side.position = position;

  auto kind = ORBEL_TRY_AS(core::deserialize_block_kind(side.kind_json), StorageError);
  block.kind = kind;
  auto properties =
      ORBEL_TRY_AS(core::deserialize_block_properties(side.properties_json), StorageError);
  block.properties = std::move(properties);
  if (side.body_json) {
    auto body = ORBEL_TRY_AS(core::deserialize_block_body(*side.body_json), StorageError);
    block.body = std::move(body);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading

namespace detail {

StorageResult<std::optional<LoadedDocument>> load_document_with_rows(Connection& conn,
                                                                     std::string_view id) {
  auto head = ORBEL_TRY(conn.query_optional(
      kSelectDocument, {id}, [id](const Row& row) { return read_document_row(row, id); }));
  if (!head.has_value()) return std::optional<LoadedDocument>();
  DocumentRowTexts& texts = *head;

  auto rows = ORBEL_TRY(conn.query_all(kSelectBlocks, {id}, read_block_row));

  LoadedDocument loaded;
  loaded.document = std::move(texts.document);
  core::Document& doc = loaded.document;
  doc.id = std::string(id);
  doc.blocks.reserve(rows.size());
  loaded.rows.reserve(rows.size());
  for (BlockRow& row : rows) {
    doc.blocks.push_back(std::move(row.block));
    loaded.rows.push_back(std::move(row.side));
  }

  ORBEL_TRY(decode_document_texts(texts, doc));
  return std::optional<LoadedDocument>(std::move(loaded));
}

namespace {

struct DatabaseState {
  std::int64_t total_changes = 0;
  std::int64_t data_version = 0;
};

StorageResult<DatabaseState> database_state(Connection& conn) {
  auto version = ORBEL_TRY_AS(
      conn.query_one("PRAGMA data_version", {}, [](const Row& row) { return row.column_i64(0); }),
      StorageError);
  return DatabaseState{sqlite3_total_changes64(conn.raw()), version};
}

}  // namespace

}  // namespace detail

// The repository carries the cache, but its type is this area's: it is made here, when first
// asked for.
detail::DocumentCache& DocumentRepository::document_cache() {
  if (!document_cache_) document_cache_ = std::make_shared<detail::DocumentCache>();
  return *document_cache_;
}

namespace detail {

StorageResult<LoadedDocument*> cached_document(DocumentRepository& repository,
                                               std::string_view id) {
  DocumentCache& cache = repository.document_cache();
  if (cache.lent) {
    // Read before its document came back: it is no longer worth keeping.
    cache.entry.reset();
    cache.lent = false;
  }
  if (!cache.entry || cache.entry->document.id != id) return nullptr;
  auto now = ORBEL_TRY(database_state(repository.connection()));
  if (now.total_changes != cache.total_changes || now.data_version != cache.data_version) {
    cache.entry.reset();
    return nullptr;
  }
#ifndef NDEBUG
  auto fresh = ORBEL_TRY(load_document_with_rows(repository.connection(), id));
  if (!fresh || *fresh != *cache.entry) {
    panic(fmt::format("the kept copy of document {} differs from the stored one", id));
  }
#endif
  return &*cache.entry;
}

StorageStatus keep_document(DocumentRepository& repository, LoadedDocument loaded, bool lent) {
  DocumentCache& cache = repository.document_cache();
  cache.entry.reset();
  cache.lent = false;
  if (loaded.rows.size() > kMaxCachedBlocks) return {};
  auto now = ORBEL_TRY(database_state(repository.connection()));
  cache.entry = std::move(loaded);
  cache.total_changes = now.total_changes;
  cache.data_version = now.data_version;
  cache.lent = lent;
  return {};
}

LoadedDocument loaded_as_written(core::Document document) {
  LoadedDocument loaded;
  loaded.rows.reserve(document.blocks.size());
  std::int64_t position = 0;
  for (const core::Block& block : document.blocks) {
    BlockTexts texts = texts_of(block);
    loaded.rows.push_back({position++, std::move(texts.kind_json),
                           std::move(texts.properties_json), std::move(texts.body_json)});
  }
  loaded.document = std::move(document);
  loaded.canonical = true;
  return loaded;
}

LoadedDocument loaded_as_written(core::Document document, std::vector<StoredBlockSide> rows) {
  LoadedDocument loaded;
  loaded.document = std::move(document);
  loaded.rows = std::move(rows);
  loaded.canonical = true;
  return loaded;
}

std::vector<StoredBlockView> stored_block_views(const LoadedDocument& loaded) {
  std::vector<StoredBlockView> views;
  views.reserve(loaded.rows.size());
  for (std::size_t i = 0; i < loaded.rows.size(); ++i) {
    const core::Block& block = loaded.document.blocks[i];
    const StoredBlockSide& side = loaded.rows[i];
    views.push_back({block.id, side.position, side.kind_json, block.content,
                     side.properties_json, block.content_hash, block.version,
                     view_of(block.original_markdown), view_of(block.markdown_source),
                     view_of(side.body_json)});
  }
  return views;
}

// ---------------------------------------------------------------------------------------------
// Writing the blocks
//
// The result is the one a rewrite of every row gives (shift everything out of 0..n-1, upsert
// each block at its index, delete what is left beyond n), reached with fewer writes: a row that
// already holds its block's columns at its index only gets the new updated_at; one that holds
// them elsewhere only moves; one whose text stays keeps its `content` column, so the full-text
// trigger that follows `content` does not rebuild an index entry that would come out the same.

namespace {

enum class RowPlan : std::uint8_t {
  Keep,           // stored as it must be, at its index
  Move,           // stored as it must be, elsewhere
  Update,         // same text, other columns change
  UpdateContent,  // the text changes
  Insert,         // not stored for this document
};

}  // namespace

namespace {

// One row that changes its position: from `from` to `to`, or parked past every position.
struct RowMove {
  static constexpr std::int64_t kParked = -1;
  std::int64_t from = 0;
  std::int64_t to = kParked;
  bool done = false;
};

constexpr std::string_view kMoveRow =
    "UPDATE blocks SET position = ?1, updated_at = ?2 WHERE document_id = ?3 AND position = ?4";

// Moves every row of `moves` (sorted by `from`, targets distinct) where it goes. A row whose
// target another row still holds waits for it: each chain of rows moves from its end, and a
// cycle first parks its first row. Parked rows take `parking`, `parking` + 1, ... in turn.
StorageStatus move_rows(Connection& conn, std::string_view document_id, const std::string& now,
                        std::vector<RowMove>& moves, std::int64_t parking) {
  if (moves.empty()) return {};
  auto statement = ORBEL_TRY_AS(conn.prepare_cached(kMoveRow), StorageError);
  ORBEL_TRY_AS(statement.bind(2, now), StorageError);
  ORBEL_TRY_AS(statement.bind(3, document_id), StorageError);
  const auto move = [&](std::int64_t from, std::int64_t to) -> StorageStatus {
    ORBEL_TRY_AS(statement.bind(1, to), StorageError);
    ORBEL_TRY_AS(statement.bind(4, from), StorageError);
    ORBEL_TRY_AS(statement.execute(), StorageError);
    return {};
  };
  // The row that still stands at `position` and is yet to move, if any.
  const auto waiting_at = [&](std::int64_t position) -> std::size_t {
    auto it = std::lower_bound(moves.begin(), moves.end(), position,
                               [](const RowMove& m, std::int64_t p) { return m.from < p; });
    if (it == moves.end() || it->from != position || it->done) return moves.size();
    return static_cast<std::size_t>(it - moves.begin());
  };
  std::vector<std::size_t> chain;
  for (std::size_t start = 0; start < moves.size(); ++start) {
    if (moves[start].done) continue;
    chain.assign(1, start);
    bool cycle = false;
    while (moves[chain.back()].to != RowMove::kParked) {
      const std::size_t next = waiting_at(moves[chain.back()].to);
      if (next == moves.size()) break;
      if (next == start) {
        cycle = true;
        break;
      }
      // Targets are distinct, so a chain can only close on its first row.
      if (chain.size() == moves.size()) panic("block row moves do not form chains");
      chain.push_back(next);
    }
    std::int64_t parked_at = 0;
    if (cycle) {
      parked_at = parking++;
      ORBEL_TRY(move(moves[start].from, parked_at));
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      RowMove& row = moves[*it];
      const std::int64_t from = cycle && *it == start ? parked_at : row.from;
      const std::int64_t to = row.to == RowMove::kParked ? parking++ : row.to;
      ORBEL_TRY(move(from, to));
      row.done = true;
    }
  }
  return {};
}

StoredBlockSide side_of(BlockTexts texts, std::int64_t position) {
  return {position, std::move(texts.kind_json), std::move(texts.properties_json),
          std::move(texts.body_json)};
}

}  // namespace

StorageStatus write_document_blocks_over(Connection& conn, const core::Document& document,
                                         std::span<const StoredBlockView> stored,
                                         const std::string& now, const KnownRows& known,
                                         std::vector<StoredBlockSide>* written) {
  const std::vector<core::Block>& blocks = document.blocks;
  const std::size_t n = blocks.size();
  const std::string& document_id = document.id;
  const std::vector<core::Block>* stored_blocks = known.blocks;
  if (stored_blocks != nullptr && stored_blocks->size() != stored.size()) stored_blocks = nullptr;
  const bool knows_unchanged = known.unchanged.size() == stored.size();
  const bool moves_sides = known.sides.size() == stored.size();

  std::int64_t highest = 0;
  for (const StoredBlockView& row : stored) highest = std::max(highest, row.position);
  // The row of each block: as the caller pairs them, else by id (ids are unique among rows).
  const bool knows_rows = known.row_of_block.size() == n;
  std::unordered_map<std::string_view, std::size_t> stored_index;
  if (!knows_rows) {
    stored_index.reserve(stored.size());
    for (std::size_t k = 0; k < stored.size(); ++k) stored_index.emplace(stored[k].id, k);
  }
  const auto stored_row_of = [&](std::size_t i) -> std::optional<std::size_t> {
    if (knows_rows) {
      const std::int64_t k = known.row_of_block[i];
      if (k < 0) return std::nullopt;
      return static_cast<std::size_t>(k);
    }
    auto found = stored_index.find(blocks[i].id);
    if (found == stored_index.end()) return std::nullopt;
    return found->second;
  };

  // A list naming an id twice leaves fewer rows than blocks: no side texts stand for them.
  const auto rewrite_all = [&]() -> StorageStatus {
    if (written != nullptr) written->clear();
    return write_all_blocks(conn, document, now);
  };

  std::vector<RowPlan> plans(n, RowPlan::Insert);
  // The texts of each block; left empty for a block known to be stored as it must be (its
  // stored row's texts stand for them), and for a new row until it is written: a large new
  // document would otherwise hold every row's texts at once.
  std::vector<BlockTexts> texts(n);
  std::vector<std::int64_t> stored_of(n, -1);
  std::vector<std::int64_t> new_index_of_stored(stored.size(), -1);
  for (std::size_t i = 0; i < n; ++i) {
    const core::Block& block = blocks[i];
    const std::optional<std::size_t> found = stored_row_of(i);
    if (!found) continue;
    const std::size_t k = *found;
    if (new_index_of_stored[k] >= 0) {
      // The list names this id twice; only the plain rewrite gives the rows it asks for.
      return rewrite_all();
    }
    new_index_of_stored[k] = static_cast<std::int64_t>(i);
    stored_of[i] = static_cast<std::int64_t>(k);
    const StoredBlockView& row = stored[k];
    const bool same = (knows_unchanged && known.unchanged[k] != 0) ||
                      (stored_blocks != nullptr && block == (*stored_blocks)[k]);
    if (!same) texts[i] = texts_of(block);
    if (same || row_matches(block, texts[i], row)) {
      plans[i] = row.position == static_cast<std::int64_t>(i) ? RowPlan::Keep : RowPlan::Move;
    } else {
      plans[i] = block.content == row.content ? RowPlan::Update : RowPlan::UpdateContent;
    }
  }
  {
    // An unlisted id may still repeat inside the list; the rewrite handles that too.
    std::unordered_set<std::string_view> inserted;
    for (std::size_t i = 0; i < n; ++i) {
      if (plans[i] == RowPlan::Insert && !inserted.insert(blocks[i].id).second) {
        return rewrite_all();
      }
    }
  }

  // Every row whose position changes moves by a statement of its own, in an order in which its
  // new position is free by then: one UPDATE over all of them would have to move each row twice
  // (out of 0..n-1 and back), as SQLite checks the unique (document_id, position) pair row by row
  // in an order of its own. Rows no longer listed that sit inside 0..n-1 are parked past every
  // stored position and past n until the delete beyond n; so is the first row of a cycle (a block
  // moved down by one swaps two rows) until the rest of it has moved. The room for parking is
  // checked whatever moves, as a full renumbering would need it.
  const auto length = static_cast<std::int64_t>(n);
  std::int64_t parking = 0;
  if (__builtin_add_overflow(highest, length, &parking) ||
      __builtin_add_overflow(parking, 1, &parking)) {
    return std::unexpected(position_overflow());
  }
  std::vector<std::size_t> by_position(stored.size());
  for (std::size_t k = 0; k < stored.size(); ++k) by_position[k] = k;
  std::sort(by_position.begin(), by_position.end(),
            [&](std::size_t a, std::size_t b) { return stored[a].position < stored[b].position; });
  std::vector<RowMove> moves;  // by stored position
  std::size_t staying = 0;     // listed rows already at their index
  for (std::size_t k : by_position) {
    const std::int64_t target = new_index_of_stored[k];
    const std::int64_t position = stored[k].position;
    if (target >= 0 && position == target) {
      ++staying;
    } else if (target >= 0) {
      moves.push_back({position, target});
    } else if (position < length) {
      moves.push_back({position, RowMove::kParked});
    }
  }
  if (std::int64_t last = 0;
      __builtin_add_overflow(parking, static_cast<std::int64_t>(moves.size()), &last)) {
    return std::unexpected(position_overflow());
  }
  if (staying > 0) {
    // The rows that stay get the write's updated_at here, the moved ones with their move.
    const bool one_run = !moves.empty() && moves.back().from - moves.front().from + 1 ==
                                               static_cast<std::int64_t>(moves.size());
    auto stamped = one_run ? conn.execute(kStampAllBut,
                                          {now, document_id, moves.front().from, moves.back().from})
                           : conn.execute(kStampAll, {now, document_id});
    ORBEL_TRY_AS(std::move(stamped), StorageError);
  }
  ORBEL_TRY(move_rows(conn, document_id, now, moves, parking));

  // New rows wait in the batch; any other write first lets them go, so that the statements
  // still run in list order. The texts of a written new row are dropped unless the caller
  // keeps them.
  BlockInsertBatch batch(conn, document_id, now);
  std::vector<std::size_t> batched;
  const auto flush_batch = [&]() -> StorageStatus {
    ORBEL_TRY(batch.flush());
    if (written == nullptr) {
      for (std::size_t k : batched) texts[k] = {};
    }
    batched.clear();
    return {};
  };
  for (std::size_t i = 0; i < n; ++i) {
    const core::Block& block = blocks[i];
    const auto position = static_cast<std::int64_t>(i);
    if (plans[i] == RowPlan::Insert) {
      texts[i] = texts_of(block);
      batch.add(block, texts[i], position);
      batched.push_back(i);
      if (batched.size() == kInsertBatch) ORBEL_TRY(flush_batch());
      continue;
    }
    if (plans[i] == RowPlan::Update || plans[i] == RowPlan::UpdateContent) {
      ORBEL_TRY(flush_batch());
    }
    switch (plans[i]) {
      case RowPlan::Keep:
      case RowPlan::Move:
      case RowPlan::Insert:
        break;
      case RowPlan::Update: {
        const BlockTexts& t = texts[i];
        ORBEL_TRY_AS(conn.execute(kUpdateBlockKeepingContent,
                                  {position, t.kind_json, t.properties_json, block.content_hash,
                                   block.version, block.original_markdown, block.markdown_source,
                                   t.body_json, now, block.id, document_id}),
                     StorageError);
        break;
      }
      case RowPlan::UpdateContent:
        ORBEL_TRY(upsert_block(conn, block, texts[i], document_id, position, now));
        break;
    }
  }
  ORBEL_TRY(flush_batch());
  ORBEL_TRY_AS(conn.execute(kDeleteBeyond, {document_id, length}), StorageError);
  if (written != nullptr) {
    written->clear();
    written->reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto position = static_cast<std::int64_t>(i);
      if ((plans[i] == RowPlan::Keep || plans[i] == RowPlan::Move) && moves_sides) {
        StoredBlockSide side = std::move(*known.sides[static_cast<std::size_t>(stored_of[i])]);
        side.position = position;
        written->push_back(std::move(side));
      } else if (plans[i] == RowPlan::Keep || plans[i] == RowPlan::Move) {
        const StoredBlockView& row = stored[static_cast<std::size_t>(stored_of[i])];
        written->push_back(
            {position, std::string(row.kind_json), std::string(row.properties_json),
             row.body_json ? std::optional<std::string>(*row.body_json) : std::nullopt});
      } else {
        written->push_back(side_of(std::move(texts[i]), position));
      }
    }
  }
  return {};
}

RowsBeforeChange set_aside_targets(const LoadedDocument& loaded, const core::ChangeSet& change) {
  RowsBeforeChange before;
  for (const core::PatchOperation& operation : change.operations) {
    if (const auto* replace = std::get_if<core::ReplaceBlock>(&operation)) {
      before.target_ids.insert(replace->block_id);
    } else if (const auto* insert = std::get_if<core::InsertBlock>(&operation)) {
      before.target_ids.insert(insert->block.id);
    } else if (const auto* remove = std::get_if<core::DeleteBlock>(&operation)) {
      before.target_ids.insert(remove->block_id);
    } else if (const auto* move = std::get_if<core::MoveBlock>(&operation)) {
      before.target_ids.insert(move->block_id);
    }
  }
  const std::vector<core::Block>& blocks = loaded.document.blocks;
  before.others.reserve(blocks.size());
  for (std::size_t k = 0; k < blocks.size() && k < loaded.rows.size(); ++k) {
    if (before.target_ids.contains(blocks[k].id)) {
      before.target_blocks.push_back(blocks[k]);
      before.target_sides.push_back(loaded.rows[k]);
    } else {
      before.others.push_back(k);
    }
  }
  return before;
}

StorageStatus write_changed_blocks(Connection& conn, LoadedDocument& changed,
                                   RowsBeforeChange& before, const std::string& now,
                                   std::vector<StoredBlockSide>* written) {
  const core::Document& document = changed.document;
  const std::size_t stored_count = before.others.size() + before.target_blocks.size();
  std::vector<StoredBlockView> stored;
  std::vector<std::uint8_t> unchanged;
  std::vector<StoredBlockSide*> sides;
  stored.reserve(stored_count);
  unchanged.reserve(stored_count);
  sides.reserve(stored_count);
  // The row of each block in `stored`: the untouched ones in order, then the targets' rows.
  std::unordered_map<std::string_view, std::size_t> target_row;
  for (std::size_t t = 0; t < before.target_blocks.size(); ++t) {
    target_row.emplace(before.target_blocks[t].id, before.others.size() + t);
  }
  std::vector<std::int64_t> row_of_block(document.blocks.size(), -1);
  std::size_t next = 0;
  bool paired = stored_count == changed.rows.size();
  for (std::size_t i = 0; paired && i < document.blocks.size(); ++i) {
    const core::Block& block = document.blocks[i];
    if (before.target_ids.contains(block.id)) {
      if (auto found = target_row.find(block.id); found != target_row.end()) {
        row_of_block[i] = static_cast<std::int64_t>(found->second);
      }
      continue;
    }
    if (next == before.others.size()) {
      paired = false;
      break;
    }
    row_of_block[i] = static_cast<std::int64_t>(next);
    StoredBlockSide& side = changed.rows[before.others[next++]];
    stored.push_back({block.id, side.position, side.kind_json, block.content, side.properties_json,
                      block.content_hash, block.version, view_of(block.original_markdown),
                      view_of(block.markdown_source), view_of(side.body_json)});
    unchanged.push_back(changed.canonical ? 1 : 0);
    sides.push_back(&side);
  }
  if (!paired || next != before.others.size()) {
    // Not what an applied change leaves; the rows as stored decide.
    if (written != nullptr) written->clear();
    auto rows = ORBEL_TRY(read_row_texts(conn, document.id));
    std::vector<StoredBlockView> views;
    views.reserve(rows.size());
    for (const StoredRowTexts& row : rows) views.push_back(view_of_row(row));
    return write_document_blocks_over(conn, document, views, now);
  }
  for (std::size_t t = 0; t < before.target_blocks.size(); ++t) {
    const core::Block& block = before.target_blocks[t];
    StoredBlockSide& side = before.target_sides[t];
    stored.push_back({block.id, side.position, side.kind_json, block.content, side.properties_json,
                      block.content_hash, block.version, view_of(block.original_markdown),
                      view_of(block.markdown_source), view_of(side.body_json)});
    unchanged.push_back(0);
    sides.push_back(&side);
  }
  KnownRows known;
  known.unchanged = unchanged;
  known.sides = sides;
  known.row_of_block = row_of_block;
  return write_document_blocks_over(conn, document, stored, now, known, written);
}

}  // namespace detail

StorageResult<std::optional<core::Document>> load_document(Connection& conn,
                                                           std::string_view document_id) {
  auto loaded = ORBEL_TRY(detail::load_document_with_rows(conn, document_id));
  if (!loaded.has_value()) return std::optional<core::Document>();
  return std::optional<core::Document>(std::move(loaded->document));
}

StorageResult<std::optional<core::Document>> load_document_head(Connection& conn,
                                                                std::string_view document_id) {
  auto head = ORBEL_TRY(conn.query_optional(
      kSelectDocument, {document_id},
      [document_id](const Row& row) { return read_document_row(row, document_id); }));
  if (!head.has_value()) return std::optional<core::Document>();
  head->document.id = std::string(document_id);
  ORBEL_TRY(decode_document_texts(*head, head->document));
  return std::optional<core::Document>(std::move(head->document));
}

StorageResult<std::vector<core::Document>> list_document_heads(Connection& conn,
                                                               std::string_view workspace_id) {
  // The id comes last so that the row reader sees the columns of the single-document read.
  auto rows = ORBEL_TRY(conn.query_all(
      "SELECT workspace_id, parent_document_id, notebook_id, title, revision, status_json, "
      "is_favorite, created_at, updated_at, id FROM documents WHERE workspace_id = ?1 "
      "ORDER BY is_favorite DESC, updated_at DESC, id",
      {workspace_id}, [](const Row& row) -> StorageResult<DocumentRowTexts> {
        auto id = ORBEL_TRY_AS(row.column_text(9), StorageError);
        auto texts = read_document_row(row, id);
        if (!texts) return std::unexpected(std::move(texts).error());
        texts->document.id = std::move(id);
        return texts;
      }));
  std::vector<core::Document> heads;
  heads.reserve(rows.size());
  for (DocumentRowTexts& texts : rows) {
    ORBEL_TRY(decode_document_texts(texts, texts.document));
    heads.push_back(std::move(texts.document));
  }
  return heads;
}

StorageResult<std::vector<core::Document>> load_workspace_documents(Connection& conn,
                                                                    std::string_view workspace_id) {
  std::vector<core::Document> documents = ORBEL_TRY(list_document_heads(conn, workspace_id));
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) index.emplace(documents[i].id, i);
  // The document id comes last so that the row reader sees the columns of the single-document
  // read; rows arrive grouped by document, in position order.
  Statement blocks = ORBEL_TRY_AS(
      conn.prepare_cached(
          "SELECT id, kind_json, content, properties_json, content_hash, version, "
          "original_markdown, markdown_source, body_json, position, document_id FROM blocks "
          "WHERE document_id IN (SELECT id FROM documents WHERE workspace_id = ?1) "
          "ORDER BY document_id, position"),
      StorageError);
  ORBEL_TRY_AS(blocks.bind_all({workspace_id}), StorageError);
  std::size_t at = documents.size();  // the document of the previous row
  for (;;) {
    if (ORBEL_TRY_AS(blocks.step(), StorageError) == StepResult::Done) break;
    const Row row = blocks.row();
    std::string document_id = ORBEL_TRY_AS(row.column_text(10), StorageError);
    if (at == documents.size() || documents[at].id != document_id) {
      auto found = index.find(document_id);
      if (found == index.end()) {
        return std::unexpected(StorageError::invalid_data(
            fmt::format("block row of unknown document {}", document_id)));
      }
      at = found->second;
    }
    BlockRow read = ORBEL_TRY(read_block_row(row));
    documents[at].blocks.push_back(std::move(read.block));
  }
  return documents;
}

StorageResult<core::Document> require_document(Connection& conn, std::string_view document_id) {
  auto loaded = ORBEL_TRY(load_document(conn, document_id));
  if (!loaded.has_value()) {
    return std::unexpected(StorageError::not_found("document", std::string(document_id)));
  }
  return std::move(*loaded);
}

StorageResult<std::vector<core::Document>> load_listed_documents(
    Connection& conn, std::span<const std::string> document_ids) {
  std::vector<core::Document> documents;
  documents.reserve(document_ids.size());
  for (const std::string& id : document_ids) {
    auto document = ORBEL_TRY(load_document(conn, id));
    if (!document) return std::unexpected(StorageError::not_found("document", id));
    documents.push_back(std::move(*document));
  }
  return documents;
}

StorageResult<BorrowedDocument> borrow_document(DocumentRepository& repository,
                                                std::string_view document_id) {
  auto cached = ORBEL_TRY(detail::cached_document(repository, document_id));
  if (cached != nullptr) return BorrowedDocument(&cached->document);
  auto loaded = ORBEL_TRY(detail::load_document_with_rows(repository.connection(), document_id));
  if (!loaded.has_value()) {
    return std::unexpected(StorageError::not_found("document", std::string(document_id)));
  }
  if (loaded->document.blocks.size() > detail::kMaxCachedBlocks) {
    repository.document_cache().entry.reset();
    return BorrowedDocument(std::move(loaded->document));
  }
  ORBEL_TRY(detail::keep_document(repository, std::move(*loaded)));
  return BorrowedDocument(&repository.document_cache().entry->document);
}

void give_back_document(DocumentRepository& repository, core::Document document) {
  detail::DocumentCache& cache = repository.document_cache();
  if (!cache.entry || !cache.lent) return;
  cache.lent = false;
  detail::LoadedDocument& entry = *cache.entry;
  auto now = detail::database_state(repository.connection());
  if (entry.document.id != document.id || entry.document.revision != document.revision ||
      entry.rows.size() != document.blocks.size() || !now ||
      now->total_changes != cache.total_changes || now->data_version != cache.data_version) {
    cache.entry.reset();
    return;
  }
  entry.document = std::move(document);
}

StorageResult<core::Document> require_document(DocumentRepository& repository,
                                               std::string_view document_id) {
  auto borrowed = ORBEL_TRY(borrow_document(repository, document_id));
  return std::move(borrowed).take();
}

StorageStatus insert_document_row(Connection& conn, const core::Document& document,
                                  bool is_inbox) {
  const std::string status_json = core::document_status_json(document.status);
  const std::string created_at = stored_timestamp_text(document.created_at);
  const std::string updated_at = stored_timestamp_text(document.updated_at);
  ORBEL_TRY_AS(conn.execute(kInsertDocument,
                            {document.id, document.workspace_id, document.parent_document_id,
                             document.notebook_id, document.title, document.revision, status_json,
                             document.is_favorite, is_inbox, created_at, updated_at}),
               StorageError);
  return {};
}

StorageStatus write_document_blocks(Connection& conn, const core::Document& document,
                                    const core::Clock& clock) {
  const std::string now = stored_timestamp_text(clock.now());
  auto rows = ORBEL_TRY(read_row_texts(conn, document.id));
  std::vector<detail::StoredBlockView> views;
  views.reserve(rows.size());
  for (const StoredRowTexts& row : rows) views.push_back(view_of_row(row));
  return detail::write_document_blocks_over(conn, document, views, now);
}

// ---------------------------------------------------------------------------------------------
// Rules and values

StorageResult<std::string> normalize_document_title(std::string title) {
  const std::string_view trimmed = core::trim_white_space(title);
  if (trimmed.empty()) {
    return std::unexpected(StorageError::invalid_data("document title cannot be empty"));
  }
  if (trimmed.size() == title.size()) return title;
  return std::string(trimmed);
}

StorageStatus validate_blocks_for_write(std::span<const core::Block> blocks) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(blocks.size());
  for (const core::Block& block : blocks) {
    if (core::is_blank(block.id)) return std::unexpected(StorageError::empty_id("block"));
    if (!seen.insert(block.id).second) {
      return std::unexpected(
          StorageError::invalid_data(fmt::format("block ID {} appears more than once", block.id)));
    }
    if (block.version < 1) {
      return std::unexpected(StorageError::invalid_data(
          fmt::format("block {} has a non-positive version", block.id)));
    }
    ORBEL_TRY_AS(core::validate_block_content(block), StorageError);
    if (core::block_hash(block) != block.content_hash) {
      return std::unexpected(StorageError::invalid_data(
          fmt::format("block {} content hash does not match its content", block.id)));
    }
  }
  return {};
}

StorageStatus require_non_blank_field(std::string_view name, std::string_view value) {
  if (core::is_blank(value)) return std::unexpected(StorageError::empty_id(name));
  return {};
}

core::Document document_clone(const core::Document& document) { return document; }

// The model's own equality is this one: JsonObject compares members by key, JsonNumber keeps
// integers apart from floats, bodies compare variant and members.
bool document_eq(const core::Document& a, const core::Document& b) { return a == b; }

bool block_content_eq(const core::BlockContent& a, const core::BlockContent& b) { return a == b; }

}  // namespace orbel::storage
