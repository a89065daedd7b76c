#pragma once
// Task scopes: the frozen, immutable description of what one AI task may read, write and do, and
// the checks every read of a document, block or text selection makes against it.
//
// A scope is built when a task is planned, stored with the task beside its scope hash and never
// changed. It carries snapshots of the documents, blocks and source files the task may read,
// taken when the scope froze, so that a later change to any of them is detected on read.
//
// JSON form (compact, members in the order of the structs below, camelCase keys):
//   TaskScope       {"taskId":..,"instruction":..,"level":"document","discoveryScope":{..},
//                    "readScope":{..},"writeScope":{..},"actionScope":{..}
//                    [,"documentWriteMode":..][,"selectionSnapshot":{..}]
//                    [,"conversationSeed":{..}]}
//   ReadScope       {"noteIds":[..],"blockIds":[..],"sourceFileIds":[..],"frozenDocuments":[..],
//                    "frozenBlocks":[..][,"frozenSourceFiles":[..]],"mode":"relevant",
//                    "frozenAt":"2024-05-01T10:00:00.5Z"}
//   WriteScope      {"noteIds":[..],"blockIds":[..],"allowCreateDraft":false,
//                    "allowInsertAdjacent":true[,"insertAfterBlockId":..]}
//   ActionScope     {"allowRename":..,"allowMove":..,"allowArchive":..,"allowDelete":..
//                    [,"allowLargeDelete":true]}
//   DiscoveryScope  {"collectionIds":[..][,"query":..][,"maxResults":16]
//                    [,"additionalQueries":[..]][,"candidateNoteIds":[..]]
//                    [,"initialCandidateNoteIds":[..]][,"pinnedNoteIds":[..]]
//                    [,"approvedExpansionNoteIds":[..]]}
//   FrozenDocument {"documentId","revision"}; FrozenBlock {"blockId","version","contentHash"};
//   FrozenSourceFile {"sourceFileId","contentHash","chunkCount"[,"chunkSetHash"],"parseStatus"};
//   TaskSelectionSnapshot {"documentId","documentRevision","blocks"};
//   FrozenSelectionBlock {"blockId","contentHash","sourceHash","sourceLength","start","end"};
//   ConversationSeed {"taskId","messageId","contentHash"}.
// Absent optional members are left out, never null; so are the `SparseList` lists while empty
// and "allowLargeDelete" while false. "frozenAt" has the fewest of 0/3/6/9 fraction digits.
//
// Readers: members in any order, unknown members skipped, a repeated member refused ("duplicate
// field `x`"), a missing required member refused ("missing field `x`"). Lists read as empty when
// missing (null is refused); required members: taskId, instruction, level, discoveryScope,
// readScope, writeScope, actionScope; readScope's mode and frozenAt; writeScope's two flags;
// actionScope's four flags other than allowLargeDelete (false when missing); every member of the
// frozen records, the selection and the seed except "chunkSetHash". Every member of
// DiscoveryScope may be missing. The positional form is accepted ("struct TaskScope with 10
// elements"). Enumerations are names, compared byte for byte, or {"name":null}.
//
// The checks are pure: they read their arguments and the `now` they are given, change nothing
// and answer the first failing rule as a `DomainError`.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbel/core/agent/source_rules.hpp"
#include "orbel/core/document/domain_error.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/base/time.hpp"

namespace orbel::core {

// What a task works on, in this order.
enum class ScopeLevel : std::uint8_t {
  Blocks,      // "blocks": explicit blocks of one document
  Document,    // "document": one document, written only after a fixed anchor block
  Collection,  // "collection"
  Workspace,   // "workspace": a workspace task that discovers its documents
};
std::string_view scope_level_name(ScopeLevel level);

// How a task writes its one document, in this order: "replaceSelection", "editBlocks",
// "insertAfterAnchor".
enum class DocumentWriteMode : std::uint8_t { ReplaceSelection, EditBlocks, InsertAfterAnchor };

// How much of its reads a task must cover: "relevant", "full-coverage".
enum class ReadMode : std::uint8_t { Relevant, FullCoverage };

// A list that its record leaves out of the JSON while it is empty and reads as empty when the
// member is missing. Otherwise an ordinary vector.
template <class T>
struct SparseList : std::vector<T> {
  SparseList() = default;
  SparseList(std::vector<T> items) : std::vector<T>(std::move(items)) {}  // NOLINT
  SparseList(std::initializer_list<T> items) : std::vector<T>(items) {}
  bool has_value() const { return !this->empty(); }  // for the record writer
  friend bool operator==(const SparseList&, const SparseList&) = default;
};

struct FrozenDocument {
  std::string document_id;
  std::int64_t revision = 0;  // the document's revision when the scope froze
  friend bool operator==(const FrozenDocument&, const FrozenDocument&) = default;
};

struct FrozenBlock {
  std::string block_id;
  std::int64_t version = 0;  // the block's version when the scope froze
  std::string content_hash;  // its content hash then
  friend bool operator==(const FrozenBlock&, const FrozenBlock&) = default;
};

struct FrozenSourceFile {
  std::string source_file_id;
  std::string content_hash;  // 64 lowercase hexadecimal digits
  std::int64_t chunk_count = 0;
  std::optional<std::string> chunk_set_hash;  // 64 lowercase hexadecimal digits
  SourceParseStatus parse_status = SourceParseStatus::Pending;
  friend bool operator==(const FrozenSourceFile&, const FrozenSourceFile&) = default;
};

// What the task may read, and the snapshots taken when the scope froze.
struct ReadScope {
  std::vector<std::string> note_ids;  // document ids, in stored order
  std::vector<std::string> block_ids;
  std::vector<std::string> source_file_ids;
  std::vector<FrozenDocument> frozen_documents;
  std::vector<FrozenBlock> frozen_blocks;
  SparseList<FrozenSourceFile> frozen_source_files;
  ReadMode mode = ReadMode::Relevant;
  Timestamp frozen_at;  // the instant the scope froze
  friend bool operator==(const ReadScope&, const ReadScope&) = default;
};

// What the task may write.
struct WriteScope {
  std::vector<std::string> note_ids;   // documents it may write
  std::vector<std::string> block_ids;  // blocks it may change
  bool allow_create_draft = false;
  bool allow_insert_adjacent = false;
  std::optional<std::string> insert_after_block_id;  // the fixed insert anchor
  friend bool operator==(const WriteScope&, const WriteScope&) = default;
};

// The document actions the task may take.
struct ActionScope {
  bool allow_rename = false;
  bool allow_move = false;
  bool allow_archive = false;
  bool allow_delete = false;
  bool allow_large_delete = false;  // the separately confirmed right to delete over 20%
  friend bool operator==(const ActionScope&, const ActionScope&) = default;
};

// How a workspace task found its documents. The empty one (no collection, no query, no
// maxResults, every list empty) means the task has no discovery.
struct DiscoveryScope {
  std::vector<std::string> collection_ids;
  std::optional<std::string> query;
  std::optional<std::uint64_t> max_results;
  SparseList<std::string> additional_queries;
  SparseList<std::string> candidate_note_ids;
  SparseList<std::string> initial_candidate_note_ids;
  SparseList<std::string> pinned_note_ids;
  SparseList<std::string> approved_expansion_note_ids;
  friend bool operator==(const DiscoveryScope&, const DiscoveryScope&) = default;
};

// One block of a frozen text selection. The block's source text is its markdownSource when it
// has one, else its content; the offsets are bytes into that text.
struct FrozenSelectionBlock {
  std::string block_id;
  std::string content_hash;
  std::string source_hash;  // SHA-256 of the source text, 64 lowercase hexadecimal digits
  std::uint64_t source_length = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive
  friend bool operator==(const FrozenSelectionBlock&, const FrozenSelectionBlock&) = default;
};

// The text selection a task was started on, its blocks in document order.
struct TaskSelectionSnapshot {
  std::string document_id;
  std::int64_t document_revision = 0;
  std::vector<FrozenSelectionBlock> blocks;
  friend bool operator==(const TaskSelectionSnapshot&, const TaskSelectionSnapshot&) = default;
};

// The stored assistant answer a conversation task starts from.
struct ConversationSeed {
  std::string task_id;
  std::string message_id;
  std::string content_hash;  // 64 hexadecimal digits
  friend bool operator==(const ConversationSeed&, const ConversationSeed&) = default;
};

// Equality is field by field: texts byte for byte, lists element by element in order,
// `frozen_at` to the nanosecond.
struct TaskScope {
  std::string task_id;
  std::string instruction;  // the task's initial instruction
  ScopeLevel level = ScopeLevel::Blocks;
  DiscoveryScope discovery_scope;
  ReadScope read_scope;
  WriteScope write_scope;
  ActionScope action_scope;
  std::optional<DocumentWriteMode> document_write_mode;
  std::optional<TaskSelectionSnapshot> selection_snapshot;
  std::optional<ConversationSeed> conversation_seed;
  friend bool operator==(const TaskScope&, const TaskScope&) = default;
};

// Appends the compact JSON text of a scope. Cannot fail.
void serialize_task_scope(std::string& out, const TaskScope& scope);
// Reads a scope from the whole of `text` (refusals end " at line L column C"), or from a parsed
// value (the form a patch proposal carries).
JsonResult<TaskScope> deserialize_task_scope(std::string_view text);
JsonResult<TaskScope> deserialize_task_scope_value(const JsonValue& value);

// The scope hash: SHA-256 over `serialize_task_scope` of the scope (declared member order, the
// omissions above; no canonical ordering, no domain), as 64 lowercase hexadecimal digits.
// Cannot fail: the writer cannot.
std::string task_scope_hash(const TaskScope& scope);

// SHA-256 of the bytes of `text` as 64 lowercase hexadecimal digits, no prefix.
std::string sha256_hex_of_str(std::string_view text);

// The snapshot of a source file record a scope freezes: its id, content hash, chunk count,
// chunk-set hash (when it has one) and parse status.
FrozenSourceFile frozen_source_file_from(const SourceFile& file);

// False exactly for the empty discovery scope.
bool discovery_scope_is_set(const DiscoveryScope& discovery);

// The text a selection's offsets index: the block's markdownSource when present, else its
// content. The view lives as long as `block`.
std::string_view block_source_text(const Block& block);

// ---------------------------------------------------------------------------------------------
// Checks. `now` is the current UTC time, which the caller reads from its clock.

// The scope is frozen and names its task: `ScopeNotFrozen` when "frozenAt" lies after `now`
// (equal passes); `InvalidTaskScope` "task ID and initial instruction are required" when either
// is blank (Unicode White_Space).
std::expected<void, DomainError> check_scope_frozen(const TaskScope& scope, Timestamp now);

// `check_scope_frozen`, then the id must be listed (byte for byte) in the read scope's
// "noteIds" (`DocumentReadOutOfScope`), "blockIds" (`BlockReadOutOfScope`) or "sourceFileIds"
// (`SourceFileReadOutOfScope`), each with the id.
std::expected<void, DomainError> ensure_document_readable(const TaskScope& scope,
                                                          std::string_view document_id,
                                                          Timestamp now);
std::expected<void, DomainError> ensure_block_readable(const TaskScope& scope,
                                                       std::string_view block_id, Timestamp now);
std::expected<void, DomainError> ensure_source_file_readable(const TaskScope& scope,
                                                             std::string_view source_file_id,
                                                             Timestamp now);

// The document is readable and unchanged since the scope froze: `ensure_document_readable`;
// a frozen snapshot of it must exist (`InvalidTaskScope` "document {id} has no frozen
// snapshot"); its revision must equal the frozen one (`StaleReadDocument` with the id, the
// frozen revision as expected and the document's as actual).
std::expected<void, DomainError> check_document_read_scope(const TaskScope& scope,
                                                           const Document& document, Timestamp now);

// The block is readable and unchanged: `ensure_block_readable`; a frozen snapshot must exist
// (`InvalidTaskScope` "Block {id} has no frozen snapshot"); version and content hash must equal
// the frozen ones (`StaleReadBlock` with the id, the frozen and the current version, which are
// equal when only the hash moved).
std::expected<void, DomainError> check_block_read_scope(const TaskScope& scope, const Block& block,
                                                        Timestamp now);

// The scope's frozen text selection still matches `document`; succeeds at once without a
// selection. Otherwise, in order: no selected block is `InvalidTaskScope` "a frozen text
// selection must contain at least one Block"; `check_document_read_scope`; another document id
// or revision than the selection's is `StaleReadDocument` (expected the selection's revision);
// the first selected block missing from the document is `BlockNotFound`; fewer blocks from its
// position on than selected is `InvalidTaskScope` "selected Blocks are no longer contiguous".
// Then each document block from that position, paired with a selected block in order, must pass
// `check_block_read_scope` (its error as it is) and carry the selected id, content hash, source
// length and source hash (exact, so upper-case digits never match), with start <= end <= source
// length and both offsets on character boundaries; else `InvalidTaskScope` "the frozen text
// selection for Block {selected id} is stale".
std::expected<void, DomainError> check_selection_snapshot_current(const TaskScope& scope,
                                                                  const Document& document,
                                                                  Timestamp now);

ORBEL_DECLARE_JSON_CODEC(ScopeLevel)
ORBEL_DECLARE_JSON_CODEC(DocumentWriteMode)
ORBEL_DECLARE_JSON_CODEC(ReadMode)
ORBEL_DECLARE_JSON_CODEC(SourceParseStatus)
ORBEL_DECLARE_JSON_CODEC(FrozenDocument)
ORBEL_DECLARE_JSON_CODEC(FrozenBlock)
ORBEL_DECLARE_JSON_CODEC(FrozenSourceFile)
ORBEL_DECLARE_JSON_CODEC(ReadScope)
ORBEL_DECLARE_JSON_CODEC(WriteScope)
ORBEL_DECLARE_JSON_CODEC(ActionScope)
ORBEL_DECLARE_JSON_CODEC(DiscoveryScope)
ORBEL_DECLARE_JSON_CODEC(FrozenSelectionBlock)
ORBEL_DECLARE_JSON_CODEC(TaskSelectionSnapshot)
ORBEL_DECLARE_JSON_CODEC(ConversationSeed)
ORBEL_DECLARE_JSON_CODEC(TaskScope)

// A sparse list reads and writes as the plain list does.
template <class T>
struct JsonCodec<SparseList<T>> {
  static JsonStatus read(JsonIn& in, SparseList<T>& out) {
    return JsonCodec<std::vector<T>>::read(in, out);
  }
  static void write(std::string& out, const SparseList<T>& value) {
    JsonCodec<std::vector<T>>::write(out, value);
  }
  static JsonValue to_value(const SparseList<T>& value) {
    return JsonCodec<std::vector<T>>::to_value(value);
  }
};

}  // namespace orbel::core
