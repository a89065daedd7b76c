// Task source files and task citations.

#include "orbel/storage/sources/task_sources.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "orbel/core/agent/resource_workspace.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/storage/database/stored_time.hpp"
#include "orbel/storage/sqlite/columns.hpp"
#include "orbel/storage/sources/source_repository.hpp"

namespace orbel::storage {

namespace {

// A new binding starts with a literal 0 in used_chunk_count. That count changes later through
// kMarkUsed, once citations exist.
constexpr std::string_view kInsertBinding =
    "INSERT INTO task_source_files (task_id, source_file_id, ordinal, frozen_content_hash, "
    "frozen_chunk_count, frozen_chunk_set_hash, frozen_parse_status, usage_status, "
    "used_chunk_count, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 0, ?9)";
// The ORDER BY matters to verify_task_source_links, which compares row i with entry i of the
// frozen Scope list.
constexpr std::string_view kSelectLinks =
    "SELECT source_file_id, ordinal, frozen_content_hash, frozen_chunk_count, "
    "frozen_chunk_set_hash, frozen_parse_status FROM task_source_files WHERE task_id = ?1 "
    "ORDER BY ordinal";
constexpr std::string_view kSelectUsage =
    "SELECT source_file_id, ordinal, usage_status, used_chunk_count FROM task_source_files "
    "WHERE task_id = ?1 ORDER BY ordinal";
// Matching on both ids means a proposal that belongs to another task gives no row, just like one
// that does not exist.
constexpr std::string_view kProposalOwned =
    "SELECT 1 FROM task_proposals WHERE proposal_id = ?1 AND task_id = ?2";
constexpr std::string_view kStoredProposal =
    "SELECT document_id, proposal_json FROM task_proposals WHERE proposal_id = ?1 AND task_id = ?2";
// EXISTS yields one row holding 0 or 1, so the caller can use query_one and compare the value with
// 1 instead of handling an empty result.
constexpr std::string_view kAssistantAnswer =
    "SELECT EXISTS(SELECT 1 FROM task_messages WHERE message_id = ?1 AND task_id = ?2 "
    "AND role = 'assistant')";
// Citations carry the text chunk_id, while load_source_chunk_by_rowid needs the rowid, so this
// lookup bridges the two.
constexpr std::string_view kChunkRowid = "SELECT rowid FROM source_chunks WHERE chunk_id = ?1";
constexpr std::string_view kInsertCitation =
    "INSERT INTO task_citations (citation_id, task_id, proposal_id, message_id, task_attempt, "
    "source_file_id, chunk_id, target_block_id, sequence, file_name, heading, page_number, "
    "excerpt, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";
// The count is recomputed from task_citations rather than added to, so running it again gives the
// same value. Citations of chunks A, A and B give 2. Rows in state 'failed' or 'stale' are left
// untouched by the last condition.
constexpr std::string_view kMarkUsed =
    "UPDATE task_source_files SET usage_status = 'used', used_chunk_count = "
    "(SELECT COUNT(DISTINCT chunk_id) FROM task_citations WHERE task_id = ?1 AND "
    "source_file_id = ?2) WHERE task_id = ?1 AND source_file_id = ?2 AND usage_status IN "
    "('available', 'used')";
// citation_id breaks ties between equal timestamps, which keeps the order stable. The column order
// is tied to the read_columns call in list_task_citations, where created_at is column 12 counting
// from zero.
constexpr std::string_view kSelectCitations =
    "SELECT citation_id, proposal_id, message_id, task_attempt, source_file_id, chunk_id, "
    "target_block_id, sequence, file_name, heading, page_number, excerpt, created_at "
    "FROM task_citations WHERE task_id = ?1 ORDER BY created_at, citation_id";

// The position of a name is the numeric value of its SourceUsageStatus, and the array is used in
// both directions: by index when writing text, by search when reading. Reordering either side
// alone would silently change the meaning of stored rows.
constexpr std::string_view kUsage[] = {"available", "used", "failed", "stale"};
// Positions must equal the values of core::SourceParseStatus, because verify_task_source_links
// casts the found index to that enum.
constexpr std::string_view kParse[] = {"pending", "parsing", "ready", "failed", "stale"};

StorageError invalid(std::string message) { return StorageError::invalid_data(std::move(message)); }

// Text leaves the switch and shares the final return, which also serves as the result for a value
// outside the listed formats.
core::ResourceMediaType media_type_of(SourceFileFormat format) {
  switch (format) {
    case SourceFileFormat::Pdf:
      return core::ResourceMediaType::Pdf;
    case SourceFileFormat::Docx:
      return core::ResourceMediaType::Docx;
    case SourceFileFormat::Pptx:
      return core::ResourceMediaType::Pptx;
    case SourceFileFormat::Markdown:
      return core::ResourceMediaType::Markdown;
    case SourceFileFormat::Text:
      break;
  }
  return core::ResourceMediaType::Text;
}

std::string_view capitalised(SourceParseStatus status) { return source_parse_status_name(status); }

// One task_source_files row reduced to its frozen columns. The parse status stays as text here so
// that an unknown name can be reported by verify_task_source_links with its own message.
struct Link {
  std::string source_file_id;
  std::int64_t ordinal = 0;
  std::string content_hash;
  std::int64_t chunk_count = 0;
  std::optional<std::string> chunk_set_hash;
  std::string parse_status;
};

// Fields are filled by position from column 0, so their order has to follow the select list of
// kSelectLinks.
std::expected<Link, SqliteError> read_link(const Row& row) {
  Link link;
  ORBEL_TRY(read_columns(row, 0, link.source_file_id, link.ordinal, link.content_hash,
                         link.chunk_count, link.chunk_set_hash, link.parse_status));
  return link;
}

// The block a block operation names (the replaced, inserted, deleted or moved one).
const std::string* changed_block(const core::PatchOperation& operation) {
  if (const auto* op = std::get_if<core::ReplaceBlock>(&operation)) return &op->block_id;
  // For an insert the id comes from the new block carried by the operation, so a citation can
  // support a block that the proposal itself introduces.
  if (const auto* op = std::get_if<core::InsertBlock>(&operation)) return &op->block.id;
  if (const auto* op = std::get_if<core::DeleteBlock>(&operation)) return &op->block_id;
  if (const auto* op = std::get_if<core::MoveBlock>(&operation)) return &op->block_id;
  // Operations of other kinds name no block, and the null result makes proposal_changes_block skip
  // them.
  return nullptr;
}

bool proposal_changes_block(const core::PatchProposal& proposal, std::string_view block_id) {
  return std::any_of(proposal.operations.begin(), proposal.operations.end(),
                     [&](const core::PatchOperation& op) {
                       const std::string* changed = changed_block(op);
                       return changed && *changed == block_id;
                     });
}

// Ties a proposal to a task through its own id, its document, the Scope embedded in it and the
// task's primary document. All of them must agree; one difference is enough to refuse it.
bool proposal_matches_task(const core::PatchProposal& proposal, std::string_view proposal_id,
                           std::string_view document_id, const core::TaskRecord& task) {
  if (proposal.id != proposal_id || proposal.document_id != document_id) return false;
  auto scope = core::deserialize_task_scope_value(core::JsonValue(proposal.task_scope));
  // A Scope that cannot be decoded counts as a mismatch, and its decoding error is not passed on.
  // Otherwise the embedded Scope must equal the task's Scope as a whole, not just name the same
  // task.
  if (!scope || scope->task_id != task.task_id || !(*scope == task.scope)) return false;
  // A task without a primary document matches no proposal.
  return task.primary_document_id && *task.primary_document_id == document_id;
}

StorageError out_of_scope_block(const std::string& block_id) {
  return StorageError(
      core::DomainError::with_text(core::DomainError::Kind::BlockOutOfScope, block_id));
}

// Rule 11 of a citation: the block it supports.
StorageStatus check_target_block(Connection& conn, const core::TaskRecord& task,
                                 const core::TaskCitation& citation,
                                 const core::PatchProposal* proposal) {
  // Without a proposal the target is optional, but a given target must be listed in the task's
  // write scope. With a proposal the rules below apply instead, and the deciding list is the
  // blocks the proposal changes.
  if (!citation.proposal_id) {
    if (!citation.target_block_id) return {};
    const auto& writable = task.scope.write_scope.block_ids;
    if (std::find(writable.begin(), writable.end(), *citation.target_block_id) == writable.end()) {
      return std::unexpected(out_of_scope_block(*citation.target_block_id));
    }
    return {};
  }
  if (!citation.target_block_id) {
    return std::unexpected(
        invalid("proposal citation must target a Block changed by that proposal"));
  }
  const std::string& target = *citation.target_block_id;
  if (proposal) {
    // The proposal in memory supplies its own document id, so that comparison holds trivially
    // here. The document is still tied to the task by the primary document check.
    if (!proposal_matches_task(*proposal, *citation.proposal_id, proposal->document_id, task) ||
        !proposal_changes_block(*proposal, target)) {
      return std::unexpected(out_of_scope_block(target));
    }
    return {};
  }
  struct Stored {
    std::string document_id;
    std::string json;
  };
  // The caller passed no proposal, so the stored one is read by proposal id and task id together.
  // The document_id column is fetched as well, so it can be compared with the document named
  // inside the JSON.
  auto stored =
      ORBEL_TRY_AS(conn.query_optional(kStoredProposal, {*citation.proposal_id, task.task_id},
                                       [](const Row& row) -> std::expected<Stored, SqliteError> {
                                         auto document = ORBEL_TRY(row.column_text(0));
                                         auto json = ORBEL_TRY(row.column_text(1));
                                         return Stored{std::move(document), std::move(json)};
                                       }),
                   StorageError);
  // No stored proposal for this task means no block can be shown to be changed, so the answer is
  // the same out-of-scope error as for a wrong target.
  if (!stored) return std::unexpected(out_of_scope_block(target));
  auto decoded = ORBEL_TRY_AS(core::deserialize_patch_proposal(stored->json), StorageError);
  if (!proposal_matches_task(decoded, *citation.proposal_id, stored->document_id, task) ||
      !proposal_changes_block(decoded, target)) {
    return std::unexpected(out_of_scope_block(target));
  }
  return {};
}

// Runs every check before the single INSERT, so a citation that fails a check writes no row of its
// own. Rows inserted for earlier citations of the same batch are not undone here; no transaction
// is opened in this function. seen_ids is shared across the batch.
StorageStatus check_and_insert_citation(Connection& conn, const core::TaskRecord& task,
                                        const core::TaskCitation& citation,
                                        const core::PatchProposal* proposal,
                                        std::unordered_set<std::string>& seen_ids) {
  ORBEL_TRY_AS(core::validate_task_citation(citation), StorageError);
  // The insert into seen_ids doubles as the duplicate test: second is false when the id already
  // appeared in this batch. When a proposal is passed in, the citation must name exactly that
  // proposal; one without a proposal_id is refused.
  const bool identity_ok =
      citation.task_id == task.task_id && seen_ids.insert(citation.citation_id).second &&
      (!proposal || (citation.proposal_id && *citation.proposal_id == proposal->id));
  if (!identity_ok)
    return std::unexpected(invalid("citation identity does not match the task or proposal"));

  // Needed only when the caller gave no proposal, since a given one has already been matched by id
  // above. Checking ownership before check_target_block lets a foreign proposal be reported as a
  // task mismatch rather than as a block out of scope.
  if (!proposal && citation.proposal_id) {
    auto owned =
        ORBEL_TRY_AS(conn.query_optional(kProposalOwned, {*citation.proposal_id, task.task_id},
                                         [](const Row& row) { return row.column_i64(0); }),
                     StorageError);
    if (!owned) {
      return std::unexpected(
          StorageError::proposal_task_mismatch(task.task_id, *citation.proposal_id));
    }
  }
  // The message must be an assistant message of this same task, and the citation must carry the
  // task's current attempt. For example, a citation from attempt 1 is refused once the task is at
  // attempt 2. Without a message_id the attempt is not compared.
  if (citation.message_id) {
    auto answer =
        ORBEL_TRY_AS(conn.query_one(kAssistantAnswer, {*citation.message_id, task.task_id},
                                    [](const Row& row) { return row.column_i64(0); }),
                     StorageError);
    if (answer != 1 || citation.task_attempt != task.attempt) {
      return std::unexpected(invalid("citation message or task attempt does not match the answer"));
    }
  }
  // A conversation task has no proposal to support, so its citation needs a message and must leave
  // both the proposal and the target block unset.
  if (task.task_purpose == core::TaskPurpose::Conversation &&
      (!citation.message_id || citation.proposal_id || citation.target_block_id)) {
    return std::unexpected(invalid(
        "conversation citations must belong to one assistant answer and cannot target a proposal"));
  }

  auto source = ORBEL_TRY(load_source_file(conn, citation.source_file_id));
  if (!source)
    return std::unexpected(StorageError::not_found("source file", citation.source_file_id));
  // The file as stored now is compared with the task's Scope, so existing in the database is not
  // enough for a source to be cited.
  ORBEL_TRY(check_stored_source_read_scope(task.scope, *source));
  // The Scope may also hold files whose parsing failed; this check keeps them from being cited.
  if (source->parse_status != SourceParseStatus::Ready) {
    return std::unexpected(invalid("source file " + citation.source_file_id +
                                   " cannot be cited while it is " +
                                   std::string(capitalised(source->parse_status))));
  }

  auto rowid = ORBEL_TRY_AS(conn.query_optional(kChunkRowid, {citation.chunk_id},
                                                [](const Row& row) { return row.column_i64(0); }),
                            StorageError);
  if (!rowid) return std::unexpected(StorageError::not_found("source chunk", citation.chunk_id));
  auto chunk = ORBEL_TRY(load_source_chunk_by_rowid(conn, *rowid));
  // The citation stores its own copies of file name, heading and page, so they are compared with
  // the source and chunk before being saved. The excerpt must occur in the chunk text as one
  // unbroken run of bytes: a change of case or spacing makes the citation fail.
  const bool locator_ok =
      chunk.source_file_id == source->id && citation.file_name == source->file_name &&
      citation.heading == chunk.heading && citation.page_number == chunk.page_number &&
      chunk.text.find(citation.excerpt) != std::string::npos;
  if (!locator_ok) {
    return std::unexpected(
        invalid("citation source, locator, or excerpt does not match its frozen chunk"));
  }
  ORBEL_TRY(check_target_block(conn, task, citation, proposal));

  // The values are listed in the order of placeholders ?1 to ?14 in kInsertCitation, so both lists
  // have to change together.
  ORBEL_TRY_AS(conn.execute(kInsertCitation,
                            {citation.citation_id, citation.task_id, citation.proposal_id,
                             citation.message_id, citation.task_attempt, citation.source_file_id,
                             citation.chunk_id, citation.target_block_id, citation.sequence,
                             citation.file_name, citation.heading, citation.page_number,
                             citation.excerpt, stored_timestamp_text(citation.created_at)}),
               StorageError);
  return {};
}

}  // namespace

// Indexes the name table directly without a range check, so the status must be one of the values
// that kUsage covers.
std::string_view source_usage_status_text(SourceUsageStatus status) {
  return kUsage[static_cast<std::size_t>(status)];
}

// Copies the stored record into the core type so that the core read-scope rule is applied here
// instead of being repeated.
StorageStatus check_stored_source_read_scope(const core::TaskScope& scope, const SourceFile& file) {
  core::LoadedSourceFile loaded;
  loaded.id = file.id;
  loaded.file_name = file.file_name;
  loaded.media_type = media_type_of(file.format);
  loaded.content_hash = file.content_hash;
  loaded.chunk_count = file.chunk_count;
  loaded.chunk_set_hash = file.chunk_set_hash;
  // The cast between the storage enum and the core enum carries only the number, so both must give
  // the same value to the same status.
  loaded.parse_status = static_cast<core::SourceParseStatus>(file.parse_status);
  // A stored scope is checked without the frozen-before-now rule (a clock set back must not make
  // a stored task unreadable), which its own freezing instant passes.
  ORBEL_TRY_AS(core::check_source_file_read_scope(scope, loaded, scope.read_scope.frozen_at),
               StorageError);
  return {};
}

// Writes one binding per frozen file, numbered 0, 1, 2 and so on in Scope order.
// verify_task_source_links later relies on exactly this numbering.
StorageStatus insert_task_source_file(Connection& conn, const core::TaskRecord& task) {
  const std::string created = stored_timestamp_text(task.created_at);
  std::int64_t ordinal = 0;
  for (const core::FrozenSourceFile& frozen : task.scope.read_scope.frozen_source_files) {
    std::string_view status;
    std::string_view usage;
    if (frozen.parse_status == core::SourceParseStatus::Ready) {
      status = "ready";
      usage = "available";
    } else if (frozen.parse_status == core::SourceParseStatus::Failed) {
      // A failed file is still bound, so the links mirror the full Scope. Its usage starts as
      // 'failed', a state that kMarkUsed does not change.
      status = "failed";
      usage = "failed";
    } else {
      // Pending, parsing and stale entries are refused, since a binding records a finished parse
      // result. Bindings inserted earlier in the loop are not removed here.
      return std::unexpected(
          invalid("source file " + frozen.source_file_id + " is not in a terminal task state"));
    }
    ORBEL_TRY_AS(conn.execute(kInsertBinding,
                              {task.task_id, frozen.source_file_id, ordinal, frozen.content_hash,
                               frozen.chunk_count, frozen.chunk_set_hash, status, usage, created}),
                 StorageError);
    ++ordinal;
  }
  return {};
}

// Compares the stored bindings with the Scope position by position, so a missing, extra, reordered
// or altered link is reported as an error.
StorageStatus verify_task_source_links(Connection& conn, const core::TaskRecord& task) {
  auto links = ORBEL_TRY_AS(conn.query_all(kSelectLinks, {task.task_id}, read_link), StorageError);
  const auto& frozen = task.scope.read_scope.frozen_source_files;
  // Equal sizes are established first, because the loop below indexes links with positions taken
  // from frozen.
  if (links.size() != frozen.size()) {
    return std::unexpected(
        invalid("task " + task.task_id + " source links do not match its immutable Scope"));
  }
  for (std::size_t i = 0; i < frozen.size(); ++i) {
    const Link& link = (links)[i];
    const core::FrozenSourceFile& entry = frozen[i];
    // The ordinal must equal the index, so a gap is caught even if the number of rows is right:
    // ordinals 0 and 2 fail at index 1.
    bool same = link.source_file_id == entry.source_file_id &&
                link.ordinal == static_cast<std::int64_t>(i) &&
                link.content_hash == entry.content_hash && link.chunk_count == entry.chunk_count &&
                link.chunk_set_hash == entry.chunk_set_hash;
    if (same) {
      // The status text is looked up only after the other fields agree, so a row wrong in several
      // ways is reported as a corrupt link. A name missing from the table gets its own message.
      const auto* name = std::find(std::begin(kParse), std::end(kParse), link.parse_status);
      if (name == std::end(kParse)) {
        return std::unexpected(
            invalid("unknown persisted source parse status " + link.parse_status));
      }
      // The offset in the table becomes the enum value; "ready", for instance, is found at offset
      // 2.
      same = static_cast<core::SourceParseStatus>(name - std::begin(kParse)) == entry.parse_status;
    }
    if (!same) {
      return std::unexpected(invalid("task " + task.task_id + " source snapshot link is corrupt"));
    }
  }
  return {};
}

// Joins each binding with the source file as it is stored now, not with the frozen values. The
// list comes back in ordinal order, or not at all: a missing file or an unknown usage name fails
// the whole call. A task without bindings gives an empty list.
StorageResult<std::vector<TaskSourceFile>> list_task_source_usage(Connection& conn,
                                                                  std::string_view task_id) {
  struct Usage {
    std::string source_file_id;
    std::int64_t ordinal = 0;
    std::string usage;
    std::int64_t used = 0;
  };
  auto rows =
      ORBEL_TRY_AS(conn.query_all(kSelectUsage, {task_id},
                                  [](const Row& row) -> std::expected<Usage, SqliteError> {
                                    auto id = ORBEL_TRY(row.column_text(0));
                                    auto ordinal = ORBEL_TRY(row.column_i64(1));
                                    auto usage = ORBEL_TRY(row.column_text(2));
                                    auto used = ORBEL_TRY(row.column_i64(3));
                                    return Usage{std::move(id), ordinal, std::move(usage), used};
                                  }),
                   StorageError);
  std::vector<TaskSourceFile> files;
  files.reserve(rows.size());
  for (Usage& row : rows) {
    auto source = ORBEL_TRY(load_source_file(conn, row.source_file_id));
    if (!source) return std::unexpected(StorageError::not_found("source file", row.source_file_id));
    const auto* name = std::find(std::begin(kUsage), std::end(kUsage), row.usage);
    if (name == std::end(kUsage)) {
      return std::unexpected(invalid("unknown persisted source usage status " + row.usage));
    }
    // The search result minus the table start is the status value, so "failed" becomes 2. The
    // source is moved out of its optional, which is not read again afterwards.
    files.push_back(TaskSourceFile{std::string(task_id), row.ordinal, std::move(*source),
                                   static_cast<SourceUsageStatus>(name - std::begin(kUsage)),
                                   row.used});
  }
  return files;
}

// Works in two passes: all citations are checked and inserted, then the usage of each cited source
// is updated. The order matters because kMarkUsed counts rows in task_citations. An empty span
// changes nothing.
StorageStatus record_task_citations(Connection& conn, const core::TaskRecord& task,
                                    std::span<const core::TaskCitation> citations,
                                    const core::PatchProposal* proposal) {
  std::unordered_set<std::string> seen_ids;
  // A set, so a source cited several times gets one update rather than one per citation.
  std::set<std::string> cited_sources;
  for (const core::TaskCitation& citation : citations) {
    ORBEL_TRY(check_and_insert_citation(conn, task, citation, proposal, seen_ids));
    cited_sources.insert(citation.source_file_id);
  }
  for (const std::string& source : cited_sources) {
    ORBEL_TRY_AS(conn.execute(kMarkUsed, {task.task_id, source}), StorageError);
  }
  return {};
}

// Binds a batch to one answer and hands it to record_task_citations. Any message id or attempt
// already in the citations is overwritten, on a copy, since the span is read-only.
StorageStatus record_message_citations(Connection& conn, const core::TaskRecord& task,
                                       std::string_view message_id,
                                       std::span<const core::TaskCitation> citations,
                                       const core::PatchProposal* proposal) {
  std::vector<core::TaskCitation> bound(citations.begin(), citations.end());
  for (core::TaskCitation& citation : bound) {
    citation.message_id = std::string(message_id);
    citation.task_attempt = task.attempt;
    // Validating in this loop covers the whole batch before the first insert, so a malformed last
    // citation stops the call while the table is still unchanged.
    ORBEL_TRY_AS(core::validate_task_citation(citation), StorageError);
  }
  return record_task_citations(conn, task, bound, proposal);
}

StorageResult<std::vector<core::TaskCitation>> list_task_citations(Connection& conn,
                                                                   std::string_view task_id) {
  // The task id is not among the selected columns, so it is put into each citation from this
  // string.
  const std::string task(task_id);
  auto rows = ORBEL_TRY_AS(
      conn.query_all(kSelectCitations, {task_id},
                     [&](const Row& row) -> std::expected<core::TaskCitation, SqliteError> {
                       core::TaskCitation c;
                       c.task_id = task;
                       std::string created;
                       ORBEL_TRY(read_columns(row, 0, c.citation_id, c.proposal_id, c.message_id,
                                              c.task_attempt, c.source_file_id, c.chunk_id,
                                              c.target_block_id, c.sequence, c.file_name, c.heading,
                                              c.page_number, c.excerpt, created));
                       auto parsed = core::parse_rfc3339(created);
                       // A timestamp that cannot be parsed is reported as a conversion error on
                       // column 12, the zero-based place of created_at, so it travels the same
                       // path as other column errors.
                       if (!parsed) {
                         SqliteError error;
                         error.kind = SqliteErrorKind::Conversion;
                         error.message = "citation created_at is not RFC 3339: " + parsed.error();
                         error.column = 12;
                         return std::unexpected(std::move(error));
                       }
                       c.created_at = *parsed;
                       return c;
                     }),
      StorageError);
  // Rows are validated on the way out as well as on the way in; a single invalid row fails the
  // whole list rather than being skipped.
  for (const core::TaskCitation& citation : rows) {
    ORBEL_TRY_AS(core::validate_task_citation(citation), StorageError);
  }
  return rows;
}

}  // namespace orbel::storage

namespace orbel::storage {

// Recomputes the chunk count and set hash of the Scope's source files from the stored chunks and
// compares them with the file record. It only reads, and stops at the first file that does not
// fit.
StorageStatus verify_scope_source_chunks(Connection& conn, const core::TaskRecord& task) {
  for (const std::string& id : task.scope.read_scope.source_file_ids) {
    auto file = ORBEL_TRY(load_source_file(conn, id));
    if (!file) return std::unexpected(StorageError::not_found("source file", id));
    const SourceFile& source = *file;
    if (source.workspace_id != task.workspace_id) {
      return std::unexpected(invalid("Scope source file " + id +
                                     " does not belong to task workspace " + task.workspace_id));
    }
    // A file still being parsed, or marked stale, has no final chunk set to compare, so it is
    // refused before any hashing.
    if (source.parse_status != SourceParseStatus::Ready &&
        source.parse_status != SourceParseStatus::Failed) {
      return std::unexpected(
          invalid("source file " + id + " must finish parsing before a task can freeze it"));
    }
    ORBEL_TRY(check_stored_source_read_scope(task.scope, source));
    // For a failed parse the workspace and Scope checks above are enough; its chunks are not
    // walked or hashed.
    if (source.parse_status == SourceParseStatus::Failed) continue;
    // Row by row: a large source is hashed without holding all of its text. The walk has
    // validated each chunk already.
    core::ChunkSetHasher hasher;
    std::int64_t count = 0;
    // Chunks enter the hasher in the order of the walk. An error from the hasher is returned
    // through the callback.
    ORBEL_TRY(
        for_each_source_chunk(conn, id, [&](const core::SourceChunkView& chunk) -> StorageStatus {
          ORBEL_TRY_AS(hasher.add_validated(chunk), StorageError);
          ++count;
          return {};
        }));
    auto set_hash = ORBEL_TRY_AS(hasher.finish(), StorageError);
    // Both values must agree with the file record. If it says 12 chunks and the walk meets 11, the
    // file is reported as corrupt; the same happens when the count is right but the hash differs.
    if (count != source.chunk_count || source.chunk_set_hash != set_hash) {
      return std::unexpected(invalid("source file " + id + " has corrupt extracted chunks"));
    }
  }
  return {};
}

}  // namespace orbel::storage
