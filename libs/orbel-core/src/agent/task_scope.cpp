// Task scope records (one declaration each), the scope hash and the read checks.

#include "orbel/core/agent/task_scope.hpp"

#include <algorithm>

#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/json/json_record.hpp"
#include "orbel/core/base/text.hpp"

namespace orbel::core {

namespace {

using Kind = DomainError::Kind;

// The strings stand without their enumerators, so each one is tied to a ScopeLevel value by
// position; reordering either side would change the meaning of stored text. The function-local
// static is built once on first use, thread-safely, and so does not depend on initialization order
// between source files.
const JsonEnum<ScopeLevel>& scope_level_enum() {
  static const JsonEnum<ScopeLevel> names({"blocks", "document", "collection", "workspace"});
  return names;
}

const JsonEnum<DocumentWriteMode>& write_mode_enum() {
  static const JsonEnum<DocumentWriteMode> names(
      {"replaceSelection", "editBlocks", "insertAfterAnchor"});
  return names;
}

// These strings end up in the text that task_scope_hash digests. Changing one alters the hash of
// scopes that use it, and their stored records then fail the hash comparison in
// validate_record_after_scope.
const JsonEnum<ReadMode>& read_mode_enum() {
  static const JsonEnum<ReadMode> names({"relevant", "full-coverage"});
  return names;
}

const JsonEnum<SourceParseStatus>& parse_status_enum() {
  static const JsonEnum<SourceParseStatus> names(
      {"pending", "parsing", "ready", "failed", "stale"});
  return names;
}

const JsonRecord<FrozenDocument>& frozen_document_record() {
  using namespace json;
  static const JsonRecord<FrozenDocument> record{
      "FrozenDocument", required("documentId", &FrozenDocument::document_id),
      required("revision", &FrozenDocument::revision)};
  return record;
}

// Version and content hash are both kept because check_block_read_scope compares both. A Block
// whose text changed under an unchanged version is still found stale.
const JsonRecord<FrozenBlock>& frozen_block_record() {
  using namespace json;
  static const JsonRecord<FrozenBlock> record{"FrozenBlock",
                                              required("blockId", &FrozenBlock::block_id),
                                              required("version", &FrozenBlock::version),
                                              required("contentHash", &FrozenBlock::content_hash)};
  return record;
}

// The chunk set hash is optional because the two accepted parse states differ:
// check_frozen_snapshots requires it for a ready file and forbids it for a failed one.
const JsonRecord<FrozenSourceFile>& frozen_source_file_record() {
  using namespace json;
  static const JsonRecord<FrozenSourceFile> record{
      "FrozenSourceFile",
      required("sourceFileId", &FrozenSourceFile::source_file_id),
      required("contentHash", &FrozenSourceFile::content_hash),
      required("chunkCount", &FrozenSourceFile::chunk_count),
      optional("chunkSetHash", &FrozenSourceFile::chunk_set_hash),
      required("parseStatus", &FrozenSourceFile::parse_status)};
  return record;
}

// The ID lists say what may be read, and the frozen lists say in which state. Validation requires
// them to match one to one, so code that adds an ID must add its snapshot as well.
const JsonRecord<ReadScope>& read_scope_record() {
  using namespace json;
  static const JsonRecord<ReadScope> record{
      "ReadScope",
      defaulted("noteIds", &ReadScope::note_ids),
      defaulted("blockIds", &ReadScope::block_ids),
      defaulted("sourceFileIds", &ReadScope::source_file_ids),
      defaulted("frozenDocuments", &ReadScope::frozen_documents),
      defaulted("frozenBlocks", &ReadScope::frozen_blocks),
      JsonField<ReadScope>("frozenSourceFiles", JsonFieldKind::Optional,
                           &ReadScope::frozen_source_files),
      required("mode", &ReadScope::mode),
      required("frozenAt", &ReadScope::frozen_at)};
  return record;
}

const JsonRecord<WriteScope>& write_scope_record() {
  using namespace json;
  static const JsonRecord<WriteScope> record{
      "WriteScope",
      defaulted("noteIds", &WriteScope::note_ids),
      defaulted("blockIds", &WriteScope::block_ids),
      required("allowCreateDraft", &WriteScope::allow_create_draft),
      required("allowInsertAdjacent", &WriteScope::allow_insert_adjacent),
      optional("insertAfterBlockId", &WriteScope::insert_after_block_id)};
  return record;
}

// "allowLargeDelete" is written only when true and reads as false when missing (null is still a
// wrong type): an optional member whose "absent" is false. The record reads this form and
// hands the plain flag on.
struct ConfirmedFlag {
  bool value = false;
  // Reports the flag itself, so a false value looks like an empty optional to the record and the
  // member is left out of the output.
  bool has_value() const { return value; }
};

// Stands in for ActionScope while reading and writing. It differs only in the type of the last
// flag, which lets the record treat that flag as an optional member.
struct ActionScopeForm {
  bool allow_rename = false;
  bool allow_move = false;
  bool allow_archive = false;
  bool allow_delete = false;
  ConfirmedFlag allow_large_delete;
};

}  // namespace

// A specialization cannot be declared inside the unnamed namespace, since that namespace does not
// enclose the primary template, so the namespace is closed above and reopened below. It must also
// come before action_scope_record, whose field list needs this codec.
template <>
struct JsonCodec<ConfirmedFlag> {
  static JsonStatus read(JsonIn& in, ConfirmedFlag& out) {
    return JsonCodec<bool>::read(in, out.value);
  }
  static void write(std::string& out, const ConfirmedFlag& flag) {
    JsonCodec<bool>::write(out, flag.value);
  }
  static JsonValue to_value(const ConfirmedFlag& flag) { return JsonValue(flag.value); }
};

namespace {

const JsonRecord<ActionScopeForm>& action_scope_record() {
  using namespace json;
  static const JsonRecord<ActionScopeForm> record{
      "ActionScope",
      required("allowRename", &ActionScopeForm::allow_rename),
      required("allowMove", &ActionScopeForm::allow_move),
      required("allowArchive", &ActionScopeForm::allow_archive),
      required("allowDelete", &ActionScopeForm::allow_delete),
      JsonField<ActionScopeForm>("allowLargeDelete", JsonFieldKind::Optional,
                                 &ActionScopeForm::allow_large_delete)};
  return record;
}

// The flags are passed by position and four of them are plain bools. Swapping two members in
// either struct would still compile but would exchange permissions, for example move and archive.
ActionScopeForm form_of(const ActionScope& scope) {
  return {scope.allow_rename, scope.allow_move, scope.allow_archive, scope.allow_delete,
          ConfirmedFlag{scope.allow_large_delete}};
}

// The record describes only the shape of the data. How the candidate, pinned and approved lists
// must relate to each other is checked in validate_workspace_discovery.
const JsonRecord<DiscoveryScope>& discovery_scope_record() {
  using namespace json;
  using D = DiscoveryScope;
  static const JsonRecord<DiscoveryScope> record{
      "DiscoveryScope",
      defaulted("collectionIds", &D::collection_ids),
      optional("query", &D::query),
      optional("maxResults", &D::max_results),
      JsonField<D>("additionalQueries", JsonFieldKind::Optional, &D::additional_queries),
      JsonField<D>("candidateNoteIds", JsonFieldKind::Optional, &D::candidate_note_ids),
      JsonField<D>("initialCandidateNoteIds", JsonFieldKind::Optional,
                   &D::initial_candidate_note_ids),
      JsonField<D>("pinnedNoteIds", JsonFieldKind::Optional, &D::pinned_note_ids),
      JsonField<D>("approvedExpansionNoteIds", JsonFieldKind::Optional,
                   &D::approved_expansion_note_ids)};
  return record;
}

// The start, end and source length are byte counts into the text returned by block_source_text.
// The content hash is compared with the Block's own field, while the source hash is recomputed
// from that text.
const JsonRecord<FrozenSelectionBlock>& selection_block_record() {
  using namespace json;
  using B = FrozenSelectionBlock;
  static const JsonRecord<FrozenSelectionBlock> record{"FrozenSelectionBlock",
                                                       required("blockId", &B::block_id),
                                                       required("contentHash", &B::content_hash),
                                                       required("sourceHash", &B::source_hash),
                                                       required("sourceLength", &B::source_length),
                                                       required("start", &B::start),
                                                       required("end", &B::end)};
  return record;
}

const JsonRecord<TaskSelectionSnapshot>& selection_snapshot_record() {
  using namespace json;
  static const JsonRecord<TaskSelectionSnapshot> record{
      "TaskSelectionSnapshot", required("documentId", &TaskSelectionSnapshot::document_id),
      required("documentRevision", &TaskSelectionSnapshot::document_revision),
      required("blocks", &TaskSelectionSnapshot::blocks)};
  return record;
}

const JsonRecord<ConversationSeed>& conversation_seed_record() {
  using namespace json;
  static const JsonRecord<ConversationSeed> record{
      "ConversationSeed", required("taskId", &ConversationSeed::task_id),
      required("messageId", &ConversationSeed::message_id),
      required("contentHash", &ConversationSeed::content_hash)};
  return record;
}

// What this record writes is also the input of the scope hash. Renaming a member, or adding one
// that is written for existing scopes, changes their hashes and makes stored task records fail
// validation.
const JsonRecord<TaskScope>& task_scope_record() {
  using namespace json;
  static const JsonRecord<TaskScope> record{
      "TaskScope",
      required("taskId", &TaskScope::task_id),
      required("instruction", &TaskScope::instruction),
      required("level", &TaskScope::level),
      required("discoveryScope", &TaskScope::discovery_scope),
      required("readScope", &TaskScope::read_scope),
      required("writeScope", &TaskScope::write_scope),
      required("actionScope", &TaskScope::action_scope),
      optional("documentWriteMode", &TaskScope::document_write_mode),
      optional("selectionSnapshot", &TaskScope::selection_snapshot),
      optional("conversationSeed", &TaskScope::conversation_seed)};
  return record;
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Shared by the three read checks, which differ only in the list and the error kind. The frozen
// test comes first, so an unfrozen scope is reported as such even when the ID is missing from the
// list too. An empty list grants nothing.
std::expected<void, DomainError> ensure_listed(const TaskScope& scope,
                                               const std::vector<std::string>& ids,
                                               std::string_view id, Kind out_of_scope,
                                               Timestamp now) {
  ORBEL_TRY(check_scope_frozen(scope, now));
  if (!contains(ids, id)) {
    return std::unexpected(DomainError::with_text(out_of_scope, std::string(id)));
  }
  return {};
}

DomainError invalid_scope(std::string reason) {
  return DomainError::with_text(Kind::InvalidTaskScope, std::move(reason));
}

// The selection's rule on one block: same id, hash, source length and source hash, and offsets
// that fit the source and sit on character boundaries.
bool selection_block_current(const Block& block, const FrozenSelectionBlock& selected) {
  if (block.id != selected.block_id || block.content_hash != selected.content_hash) return false;
  // The offsets were taken in the source text, so the comparison must use the same choice between
  // Markdown source and plain content that block_source_text makes.
  std::string_view source = block_source_text(block);
  // The length comparison is cheap and spares hashing a text that cannot match.
  if (source.size() != selected.source_length) return false;
  if (sha256_hex_of_str(source) != selected.source_hash) return false;
  // With start at most end and end at most the size, both offsets are in range before the boundary
  // test looks at the text.
  if (selected.start > selected.end || selected.end > source.size()) return false;
  // Offsets are bytes, so one can fall inside a character. In "aé", which takes 3 bytes, offsets
  // 0, 1 and 3 are boundaries, while 2 lies inside "é" and makes the selection stale.
  return is_utf8_char_boundary(source, selected.start) &&
         is_utf8_char_boundary(source, selected.end);
}

}  // namespace

std::string_view scope_level_name(ScopeLevel level) { return scope_level_enum().name_of(level); }

void serialize_task_scope(std::string& out, const TaskScope& scope) {
  task_scope_record().write(out, scope);
}

JsonResult<TaskScope> deserialize_task_scope(std::string_view text) {
  return read_json<TaskScope>(text);
}

JsonResult<TaskScope> deserialize_task_scope_value(const JsonValue& value) {
  return read_json_value<TaskScope>(value);
}

// Hashes the serialized JSON and not the fields in memory, so a field counts only if
// task_scope_record writes it. Two scopes that serialize to the same text have the same hash.
std::string task_scope_hash(const TaskScope& scope) {
  std::string text;
  serialize_task_scope(text, scope);
  return sha256_hex(text);
}

std::string sha256_hex_of_str(std::string_view text) { return sha256_hex(text); }

// Copies the file's present state by position, including its parse status. Whether that state is
// acceptable is decided later by check_frozen_snapshots.
FrozenSourceFile frozen_source_file_from(const SourceFile& file) {
  return {file.id, file.content_hash, file.chunk_count, file.chunk_set_hash, file.parse_status};
}

// One filled list or one present optional is enough. For the query and the result limit, presence
// counts and not the value.
bool discovery_scope_is_set(const DiscoveryScope& discovery) {
  return !discovery.collection_ids.empty() || discovery.query.has_value() ||
         discovery.max_results.has_value() || !discovery.additional_queries.empty() ||
         !discovery.candidate_note_ids.empty() || !discovery.initial_candidate_note_ids.empty() ||
         !discovery.pinned_note_ids.empty() || !discovery.approved_expansion_note_ids.empty();
}

// The result is a view into the Block and is valid only while the Block lives unchanged. A present
// Markdown source wins even if it is empty.
std::string_view block_source_text(const Block& block) {
  return block.markdown_source ? std::string_view(*block.markdown_source)
                               : std::string_view(block.content);
}

std::expected<void, DomainError> check_scope_frozen(const TaskScope& scope, Timestamp now) {
  // A freeze time equal to the current time passes; only one in the future counts as not frozen.
  if (scope.read_scope.frozen_at > now)
    return std::unexpected(DomainError::of(Kind::ScopeNotFrozen));
  // Repeats a rule of the scope validation, so the read checks also refuse a scope that never went
  // through it.
  if (is_blank(scope.task_id) || is_blank(scope.instruction)) {
    return std::unexpected(invalid_scope("task ID and initial instruction are required"));
  }
  return {};
}

std::expected<void, DomainError> ensure_document_readable(const TaskScope& scope,
                                                          std::string_view document_id,
                                                          Timestamp now) {
  return ensure_listed(scope, scope.read_scope.note_ids, document_id, Kind::DocumentReadOutOfScope,
                       now);
}

std::expected<void, DomainError> ensure_block_readable(const TaskScope& scope,
                                                       std::string_view block_id, Timestamp now) {
  return ensure_listed(scope, scope.read_scope.block_ids, block_id, Kind::BlockReadOutOfScope, now);
}

std::expected<void, DomainError> ensure_source_file_readable(const TaskScope& scope,
                                                             std::string_view source_file_id,
                                                             Timestamp now) {
  return ensure_listed(scope, scope.read_scope.source_file_ids, source_file_id,
                       Kind::SourceFileReadOutOfScope, now);
}

std::expected<void, DomainError> check_document_read_scope(const TaskScope& scope,
                                                           const Document& document,
                                                           Timestamp now) {
  // Being listed is tested before the snapshot, so a document outside the scope gives an
  // out-of-scope error and not a missing-snapshot error.
  ORBEL_TRY(ensure_document_readable(scope, document.id, now));
  const auto& frozen = scope.read_scope.frozen_documents;
  auto snapshot = std::find_if(frozen.begin(), frozen.end(), [&](const FrozenDocument& d) {
    return d.document_id == document.id;
  });
  // A listed document without a snapshot is refused, because there would be no revision to compare
  // with.
  if (snapshot == frozen.end()) {
    return std::unexpected(invalid_scope("document " + document.id + " has no frozen snapshot"));
  }
  // Any difference counts, in either direction. With a frozen revision of 7, both 8 and a restored
  // 6 are stale.
  if (snapshot->revision != document.revision) {
    return std::unexpected(
        DomainError::stale_read_document(document.id, snapshot->revision, document.revision));
  }
  return {};
}

// Follows the same steps as the document check, but compares the Block on its own. A new document
// revision does not by itself make an unchanged Block stale here.
std::expected<void, DomainError> check_block_read_scope(const TaskScope& scope, const Block& block,
                                                        Timestamp now) {
  ORBEL_TRY(ensure_block_readable(scope, block.id, now));
  const auto& frozen = scope.read_scope.frozen_blocks;
  auto snapshot = std::find_if(frozen.begin(), frozen.end(),
                               [&](const FrozenBlock& b) { return b.block_id == block.id; });
  if (snapshot == frozen.end()) {
    return std::unexpected(invalid_scope("Block " + block.id + " has no frozen snapshot"));
  }
  if (snapshot->version != block.version || snapshot->content_hash != block.content_hash) {
    return std::unexpected(
        DomainError::stale_read_block(block.id, snapshot->version, block.version));
  }
  return {};
}

std::expected<void, DomainError> check_selection_snapshot_current(const TaskScope& scope,
                                                                  const Document& document,
                                                                  Timestamp now) {
  // Without a selection there is nothing to compare, so the document is not examined and the call
  // succeeds.
  if (!scope.selection_snapshot) return {};
  const TaskSelectionSnapshot& selection = *scope.selection_snapshot;
  // Must come before blocks.front() is used below, which is undefined on an empty vector.
  if (selection.blocks.empty()) {
    return std::unexpected(
        invalid_scope("a frozen text selection must contain at least one Block"));
  }
  ORBEL_TRY(check_document_read_scope(scope, document, now));
  // The selection holds its own copy of the document ID and revision, separate from the frozen
  // document snapshot just checked, so both copies have to agree with the live document.
  if (selection.document_id != document.id || selection.document_revision != document.revision) {
    return std::unexpected(DomainError::stale_read_document(
        document.id, selection.document_revision, document.revision));
  }
  // Only the first selected Block is searched for by ID. The rest must follow it directly, which
  // the loop checks by position.
  const std::string& first_id = selection.blocks.front().block_id;
  auto first = std::find_if(document.blocks.begin(), document.blocks.end(),
                            [&](const Block& b) { return b.id == first_id; });
  if (first == document.blocks.end()) {
    return std::unexpected(DomainError::with_text(Kind::BlockNotFound, first_id));
  }
  const auto position = static_cast<std::size_t>(first - document.blocks.begin());
  // Keeps the index in the loop within the document. With 5 Blocks, the first match at position 3
  // and 3 Blocks selected, 5 - 3 = 2 is less than 3 and the selection is refused. The subtraction
  // cannot wrap, because a found position is below the size.
  if (document.blocks.size() - position < selection.blocks.size()) {
    return std::unexpected(invalid_scope("selected Blocks are no longer contiguous"));
  }
  for (std::size_t k = 0; k < selection.blocks.size(); ++k) {
    const Block& block = document.blocks[position + k];
    const FrozenSelectionBlock& selected = selection.blocks[k];
    // A Block inserted into the selected run is caught here or by the comparison below. If a and c
    // were selected and the document now holds a, b, c, then b is met at k = 1; it is refused as
    // out of scope if not listed, and otherwise because its ID is not c.
    ORBEL_TRY(check_block_read_scope(scope, block, now));
    if (!selection_block_current(block, selected)) {
      return std::unexpected(
          invalid_scope("the frozen text selection for Block " + selected.block_id + " is stale"));
    }
  }
  return {};
}

// ActionScope is absent from this list because its codec is written by hand below, going through
// ActionScopeForm.
ORBEL_DEFINE_JSON_CODEC(ScopeLevel, scope_level_enum)
ORBEL_DEFINE_JSON_CODEC(DocumentWriteMode, write_mode_enum)
ORBEL_DEFINE_JSON_CODEC(ReadMode, read_mode_enum)
ORBEL_DEFINE_JSON_CODEC(SourceParseStatus, parse_status_enum)
ORBEL_DEFINE_JSON_CODEC(FrozenDocument, frozen_document_record)
ORBEL_DEFINE_JSON_CODEC(FrozenBlock, frozen_block_record)
ORBEL_DEFINE_JSON_CODEC(FrozenSourceFile, frozen_source_file_record)
ORBEL_DEFINE_JSON_CODEC(ReadScope, read_scope_record)
ORBEL_DEFINE_JSON_CODEC(WriteScope, write_scope_record)
ORBEL_DEFINE_JSON_CODEC(DiscoveryScope, discovery_scope_record)
ORBEL_DEFINE_JSON_CODEC(FrozenSelectionBlock, selection_block_record)
ORBEL_DEFINE_JSON_CODEC(TaskSelectionSnapshot, selection_snapshot_record)
ORBEL_DEFINE_JSON_CODEC(ConversationSeed, conversation_seed_record)
ORBEL_DEFINE_JSON_CODEC(TaskScope, task_scope_record)

JsonStatus JsonCodec<ActionScope>::read(JsonIn& in, ActionScope& out) {
  // Reading goes into a local form, so a failed read returns before out is assigned and leaves it
  // as it was.
  ActionScopeForm form;
  ORBEL_TRY(action_scope_record().read(in, form));
  // Positional again, and it must mirror form_of: a flag moved in one place but not in the other
  // would be read back as a different permission.
  out = ActionScope{form.allow_rename, form.allow_move, form.allow_archive, form.allow_delete,
                    form.allow_large_delete.value};
  return {};
}

void JsonCodec<ActionScope>::write(std::string& out, const ActionScope& value) {
  action_scope_record().write(out, form_of(value));
}

JsonValue JsonCodec<ActionScope>::to_value(const ActionScope& value) {
  return action_scope_record().to_value(form_of(value));
}

}  // namespace orbel::core
