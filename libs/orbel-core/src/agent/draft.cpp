// The agent working draft: creation, validation with journal undo and replay, write
// authorisation, and the document operations derived from it.

#include "orbel/core/agent/draft.hpp"

#include "agent/draft_internal.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "orbel/core/agent/task_scope_validation.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/document/block_validation.hpp"
#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

namespace {

using Kind = DocumentAgentDraftError::Kind;

std::unexpected<DocumentAgentDraftError> fail(Kind kind, std::string detail) {
  return std::unexpected(DocumentAgentDraftError{kind, std::move(detail)});
}
// Rules about form and consistency all fail as InvalidPatch. A failure that needs another kind,
// such as ObjectNotInScope or TooLarge, goes through `fail` with that kind.
std::unexpected<DocumentAgentDraftError> bad(std::string detail) {
  return fail(Kind::InvalidPatch, std::move(detail));
}

// This record also shapes the block bytes that `state_hash` digests, so renaming or adding a field
// here changes the state hashes that stored journals are checked against.
const JsonRecord<DocumentAgentDraftBlock>& draft_block_record() {
  using namespace json;
  using B = DocumentAgentDraftBlock;
  static const JsonRecord<B> record{"DocumentAgentDraftBlock", deny_unknown_fields,
                                    required("block", &B::block), required("origin", &B::origin)};
  return record;
}

const JsonRecord<DocumentAgentDraftJournalEntry>& journal_entry_record() {
  using namespace json;
  using E = DocumentAgentDraftJournalEntry;
  // Only `createdBlockIds` may be absent from the stored text. Its value is not taken on trust:
  // `verify_draft_journal` compares it with the ids that the replay really inserts.
  static const JsonRecord<E> record{
      "DocumentAgentDraftJournalEntry",
      deny_unknown_fields,
      required("toolCallId", &E::tool_call_id),
      required("argumentHash", &E::argument_hash),
      required("inputRevision", &E::input_revision),
      required("outputRevision", &E::output_revision),
      required("inputHash", &E::input_hash),
      required("outputHash", &E::output_hash),
      required("forwardOperations", &E::forward_operations),
      required("inverseOperations", &E::inverse_operations),
      JsonField<E>("createdBlockIds", JsonFieldKind::Optional, &E::created_block_ids)};
  return record;
}

const JsonRecord<DocumentAgentDraft>& draft_record() {
  using namespace json;
  using D = DocumentAgentDraft;
  static const JsonRecord<D> record{"DocumentAgentDraft",
                                    deny_unknown_fields,
                                    required("draftVersion", &D::draft_version),
                                    required("documentId", &D::document_id),
                                    required("baseRevision", &D::base_revision),
                                    required("revision", &D::revision),
                                    required("blocks", &D::blocks),
                                    required("journal", &D::journal)};
  return record;
}

bool is_inserted(const DocumentAgentDraftBlock& b) {
  return std::holds_alternative<DraftBlockInserted>(b.origin);
}

// An id is compared byte for byte when duplicates are looked for, so one with surrounding white
// space or an embedded NUL is refused rather than trimmed. The length limit counts bytes, not
// characters.
bool valid_tool_call_id(std::string_view id) {
  return !id.empty() && trim_white_space(id).size() == id.size() &&
         id.find('\0') == std::string_view::npos && id.size() <= kMaxToolCallIdBytes;
}

// Hex digests compared without regard to letter case: stored hashes may be in either case.
bool same_hash(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to F are folded, so any other character must match exactly. Just the journal's state
    // hashes are compared this way; block content hashes are compared with plain equality.
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

using Blocks = std::vector<DocumentAgentDraftBlock>;

// The iterator points into the vector, so any insert or erase on `blocks` may invalidate it. Look
// the block up again after such a change.
Blocks::iterator find_draft_block(Blocks& blocks, std::string_view id) {
  return std::find_if(blocks.begin(), blocks.end(),
                      [&](const DocumentAgentDraftBlock& b) { return b.block.id == id; });
}
Blocks::const_iterator find_draft_block(const Blocks& blocks, std::string_view id) {
  return std::find_if(blocks.begin(), blocks.end(),
                      [&](const DocumentAgentDraftBlock& b) { return b.block.id == id; });
}

// The read scope's block ids and frozen block snapshots by id, so that a draft of many blocks
// is checked in linear time.
struct ReadIndex {
  // Both tables hold views and pointers into the ReadScope given to the constructor, which must
  // outlive the index and stay unchanged.
  std::unordered_set<std::string_view> readable;
  std::unordered_map<std::string_view, const FrozenBlock*> frozen;

  explicit ReadIndex(const ReadScope& read) {
    readable.reserve(read.block_ids.size());
    for (const std::string& id : read.block_ids) readable.insert(id);
    frozen.reserve(read.frozen_blocks.size());
    // `emplace` keeps the first snapshot when a block id is listed twice.
    for (const FrozenBlock& f : read.frozen_blocks) frozen.emplace(f.block_id, &f);
  }
  const FrozenBlock* frozen_block(std::string_view id) const {
    auto it = frozen.find(id);
    return it == frozen.end() ? nullptr : it->second;
  }
};

// A write mode or any listed id counts as write access. `check_draft_scope` refuses ids without a
// mode, so after it has passed this amounts to asking whether a mode is set.
bool has_write_access(const TaskScope& scope) {
  return scope.document_write_mode.has_value() || !scope.write_scope.note_ids.empty() ||
         !scope.write_scope.block_ids.empty();
}

// The scope a draft may be made or checked under. A stored draft is read back under its stored
// scope, so the scope is held to the stored-scope rules (a clock set back does not refuse it).
DraftResult<void> check_draft_scope(const TaskScope& scope) {
  if (auto valid = validate_stored_task_scope(scope); !valid) {
    return bad("the task scope is invalid: " + valid.error().message);
  }
  const WriteScope& write = scope.write_scope;
  // Without a mode the scope is read-only, and every write permission must be absent, the insert
  // anchor included. With a mode, exactly one note must be named, since a draft has a single
  // document id.
  if (!scope.document_write_mode) {
    if (!write.note_ids.empty() || !write.block_ids.empty() || write.allow_create_draft ||
        write.allow_insert_adjacent || write.insert_after_block_id) {
      return bad("a scope without write mode must have an empty write scope");
    }
  } else if (*scope.document_write_mode == DocumentWriteMode::ReplaceSelection) {
    return bad("selection replacement is not made through a draft");
  } else if (write.note_ids.size() != 1) {
    return bad("a draft writes exactly one document");
  }
  if (scope.read_scope.block_ids.empty()) return bad("a draft needs readable blocks");
  return {};
}

// The state hash: SHA-256 of the state JSON {"documentId","baseRevision","revision","blocks"},
// written block by block through `scratch` into the hash. The state of a large draft runs to
// megabytes and is hashed once per journal state; written whole, it would go out to memory and
// be read back each time.
std::string state_hash(std::string& scratch, std::string_view document_id,
                       std::int64_t base_revision, std::uint64_t revision, const Blocks& blocks) {
  // The size is tested after a whole block has been written, so `scratch` can grow past this by
  // the length of one block. Where the text is cut does not affect the digest.
  constexpr std::size_t kChunkBytes = 64 * 1024;
  Sha256 sha;
  scratch.clear();
  // The key names, their order and the missing white space are all part of the digest, so any
  // change to these literals makes the hashes in stored journals fail. The journal itself is not
  // hashed.
  scratch.append("{\"documentId\":");
  write_json_string(scratch, document_id);
  scratch.append(",\"baseRevision\":");
  write_json_i64(scratch, base_revision);
  scratch.append(",\"revision\":");
  write_json_u64(scratch, revision);
  scratch.append(",\"blocks\":[");
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) scratch.push_back(',');
    write_json(scratch, blocks[i]);
    if (scratch.size() >= kChunkBytes) {
      sha.update(scratch);
      scratch.clear();
    }
  }
  scratch.append("]}");
  sha.update(scratch);
  // Clearing the string leaves its storage for the next call, which is why `verify_draft_journal`
  // passes the same `scratch` for each state.
  scratch.clear();
  return hex_lower(sha.finish());
}

// Applies one inverse operation during the undo pass.
DraftResult<void> undo_operation(Blocks& blocks, const PatchOperation& operation) {
  if (const auto* del = std::get_if<DeleteBlock>(&operation)) {
    auto it = find_draft_block(blocks, del->block_id);
    // The hash must match and the block must have been inserted by the draft, so an inverse delete
    // can never remove a block that came from the document.
    if (it == blocks.end() || it->block.content_hash != del->expected_hash || !is_inserted(*it)) {
      return bad("an inverse delete does not match an inserted block");
    }
    blocks.erase(it);
    return {};
  }
  if (const auto* replace = std::get_if<ReplaceBlock>(&operation)) {
    if (!validate_block_content(replace->replacement)) {
      return bad("an inverse replacement is invalid");
    }
    auto it = find_draft_block(blocks, replace->block_id);
    // Each replace raises the version by one, so a block at version 1 has no replace to undo. A
    // block at version 3 goes back to 2 here.
    if (it == blocks.end() || it->block.content_hash != replace->expected_hash ||
        it->block.version < 2) {
      return bad("an inverse replace does not match its block");
    }
    auto restored = new_block_with_id(it->block.id, replace->replacement);
    if (!restored) return bad("an inverse replacement is invalid");
    restored->version = it->block.version - 1;
    // Only the block is exchanged. The entry's origin stays, so an existing block keeps its base
    // hash and order, and an inserted one is still known as inserted.
    it->block = std::move(*restored);
    return {};
  }
  return bad("an inverse operation must be replace_block or delete_block");
}

// The forward operations of an entry as the patch that made them.
DraftResult<std::vector<DraftPatchOperation>> as_draft_operations(
    const std::vector<PatchOperation>& forward) {
  std::vector<DraftPatchOperation> operations;
  operations.reserve(forward.size());
  for (const PatchOperation& operation : forward) {
    if (const auto* replace = std::get_if<ReplaceBlock>(&operation)) {
      operations.push_back(
          DraftReplace{replace->block_id, replace->expected_hash, replace->replacement});
    } else if (const auto* insert = std::get_if<InsertBlock>(&operation)) {
      // Both anchor fields are optional in the document operation but required in a draft patch,
      // so they are tested before being dereferenced.
      if (!insert->after_block_id || !insert->expected_after_hash) {
        return bad("a journalled insert must name its anchor and its hash");
      }
      operations.push_back(DraftInsert{*insert->after_block_id, *insert->expected_after_hash,
                                       block_content_of(insert->block)});
    } else {
      return bad("a forward operation must be replace_block or insert_block");
    }
  }
  return operations;
}

// Applies one entry's forward operations during the replay pass; notes the inserted ids.
DraftResult<void> replay_operations(Blocks& blocks, const std::vector<PatchOperation>& forward,
                                    std::vector<std::string>& created) {
  // Within one entry a block may be replaced once and at most one block inserted. `replaced` and
  // `inserted` hold that rule and start afresh with the next entry.
  std::unordered_set<std::string> replaced;
  bool inserted = false;
  for (const PatchOperation& operation : forward) {
    if (const auto* insert = std::get_if<InsertBlock>(&operation)) {
      const Block& block = insert->block;
      // An inserted block must be new to the draft, start at version 1 and carry the hash of its
      // own content. The stored hash is recomputed here because later operations and the state
      // hash build on it.
      if (!insert->after_block_id || !insert->expected_after_hash || inserted ||
          is_blank(block.id) || find_draft_block(blocks, block.id) != blocks.end() ||
          block.version != 1 || block_hash(block) != block.content_hash ||
          !validate_block_content(block)) {
        return bad("a journalled insert is invalid");
      }
      // The anchor is looked up in the blocks as the earlier operations of this entry left them,
      // so its expected hash must already reflect a replace made earlier in the same entry.
      auto anchor = find_draft_block(blocks, *insert->after_block_id);
      if (anchor == blocks.end() || anchor->block.content_hash != *insert->expected_after_hash) {
        return bad("a journalled insert does not match its anchor");
      }
      inserted = true;
      created.push_back(block.id);
      // The insert may move the vector's storage, so `anchor` must not be used after this line.
      // `block` refers to the journal entry, not to `blocks`, and stays valid.
      blocks.insert(anchor + 1, DocumentAgentDraftBlock{block, DraftBlockInserted{}});
    } else if (const auto* replace = std::get_if<ReplaceBlock>(&operation)) {
      if (!replaced.insert(replace->block_id).second ||
          !validate_block_content(replace->replacement)) {
        return bad("a journalled replace is invalid");
      }
      auto it = find_draft_block(blocks, replace->block_id);
      if (it == blocks.end() || it->block.content_hash != replace->expected_hash) {
        return bad("a journalled replace does not match its block");
      }
      auto next = new_block_with_id(replace->block_id, replace->replacement);
      // Equal content hashes mean the replace would change nothing yet still raise the version.
      // The largest version is refused because adding one to it would overflow a signed integer.
      if (!next || next->content_hash == it->block.content_hash ||
          it->block.version == std::numeric_limits<std::int64_t>::max()) {
        return bad("a journalled replace changes nothing or cannot be versioned");
      }
      // This mirrors `undo_operation`, which takes one off. The two must stay in step, or an
      // undone and replayed draft no longer equals the stored one.
      next->version = it->block.version + 1;
      it->block = std::move(*next);
    } else {
      return bad("a forward operation must be replace_block or insert_block");
    }
  }
  return {};
}

}  // namespace

ORBEL_DEFINE_JSON_CODEC(DocumentAgentDraftBlock, draft_block_record)
ORBEL_DEFINE_JSON_CODEC(DocumentAgentDraftJournalEntry, journal_entry_record)
ORBEL_DEFINE_JSON_CODEC(DocumentAgentDraft, draft_record)

std::string_view draft_error_code(DocumentAgentDraftError::Kind kind) {
  // The switch has no default, so a compiler that warns on unhandled enumerators can point out a
  // new Kind. The return after it serves values outside the enumeration.
  switch (kind) {
    case Kind::ObjectNotInScope:
      return "OBJECT_NOT_IN_SCOPE";
    case Kind::StaleRevision:
      return "STALE_DRAFT_REVISION";
    case Kind::StaleHash:
      return "STALE_DRAFT_HASH";
    case Kind::IdempotencyConflict:
      return "TOOL_IDEMPOTENCY_CONFLICT";
    case Kind::InvalidPatch:
      return "INVALID_DRAFT_PATCH";
    case Kind::TooLarge:
      return "DRAFT_TOO_LARGE";
    case Kind::OperationLimitExceeded:
      return "DRAFT_OPERATION_LIMIT_EXCEEDED";
    case Kind::NoChanges:
      return "NO_DRAFT_CHANGES";
  }
  return "INVALID_DRAFT_PATCH";
}

std::string document_agent_draft_hash(std::string_view document_id, std::int64_t base_revision,
                                      std::uint64_t revision, const Blocks& blocks) {
  std::string scratch;
  return state_hash(scratch, document_id, base_revision, revision, blocks);
}

// The revision is part of the state, so the same blocks at revision 2 and revision 4 give
// different hashes.
std::string current_draft_hash(const DocumentAgentDraft& draft) {
  return document_agent_draft_hash(draft.document_id, draft.base_revision, draft.revision,
                                   draft.blocks);
}

DraftResult<DocumentAgentDraft> new_document_agent_draft(const TaskScope& scope,
                                                         const Document& document,
                                                         std::uint64_t max_draft_bytes,
                                                         Timestamp now) {
  ORBEL_TRY(check_draft_scope(scope));
  if (auto readable = check_document_read_scope(scope, document, now); !readable) {
    return fail(Kind::ObjectNotInScope, readable.error().message);
  }
  const std::unordered_set<std::string_view> readable_ids(scope.read_scope.block_ids.begin(),
                                                          scope.read_scope.block_ids.end());
  // The version, revision and journal keep their default values. The validation at the end
  // requires the current draft version and a revision equal to the journal's length, here 0.
  DocumentAgentDraft draft;
  draft.document_id = document.id;
  draft.base_revision = document.revision;
  for (const Block& block : document.blocks) {
    // Blocks outside the read scope are left out without an error, so a draft may hold only part
    // of its document.
    if (!readable_ids.contains(block.id)) continue;
    if (auto readable = check_block_read_scope(scope, block, now); !readable) {
      return fail(Kind::ObjectNotInScope, readable.error().message);
    }
    // The order counts the blocks kept, not their places in the document: if A and C of A, B, C
    // are readable, they get 0 and 1. The content hash at this moment becomes the base against
    // which later changes are measured.
    draft.blocks.push_back({block, DraftBlockExisting{block.content_hash, draft.blocks.size()}});
  }
  if (draft.blocks.empty()) return fail(Kind::ObjectNotInScope, "no readable block to draft");
  for (const std::string& id : scope.write_scope.block_ids) {
    if (find_draft_block(draft.blocks, id) == draft.blocks.end()) {
      return fail(Kind::ObjectNotInScope, "writable block " + id + " is not in the document");
    }
  }
  // The new draft passes the same checks as a stored one, so its document revision and blocks must
  // agree with the scope's frozen snapshots as well as with its read rules.
  ORBEL_TRY(validate_document_agent_draft_size(draft, scope, max_draft_bytes));
  return draft;
}

// The cheap checks on shape come first and the journal replay last. The replay works on a copy of
// all blocks and hashes whole states, so it is the costly part.
DraftResult<void> validate_document_agent_draft(const DocumentAgentDraft& draft,
                                                const TaskScope& scope) {
  ORBEL_TRY(check_draft_scope(scope));
  // Each accepted patch adds one journal entry and one revision, so the revision must equal the
  // journal's length. This also bounds the replay to `kMaxDraftPatches` entries.
  if (draft.draft_version != kDraftVersion || is_blank(draft.document_id) ||
      draft.base_revision < 0 || draft.revision != draft.journal.size() ||
      draft.revision > kMaxDraftPatches) {
    return bad("draft version, document, base revision or revision is invalid");
  }
  if (!has_write_access(scope)) {
    if (draft.revision != 0) return bad("a draft without write access never changes");
  } else if (scope.write_scope.note_ids.size() != 1 ||
             scope.write_scope.note_ids.front() != draft.document_id) {
    return bad("the draft is not of the writable document");
  }
  const ReadScope& read = scope.read_scope;
  auto frozen_document =
      std::find_if(read.frozen_documents.begin(), read.frozen_documents.end(),
                   [&](const FrozenDocument& d) { return d.document_id == draft.document_id; });
  if (frozen_document == read.frozen_documents.end() ||
      frozen_document->revision != draft.base_revision) {
    return bad("the draft's base is not the frozen document");
  }

  const ReadIndex index(read);
  std::unordered_set<std::string_view> seen;
  std::unordered_set<std::string_view> existing_ids;
  std::uint64_t existing = 0;
  for (const DocumentAgentDraftBlock& entry : draft.blocks) {
    const Block& block = entry.block;
    if (!validate_block_content(block) || is_blank(block.id) || block.version < 1 ||
        block_hash(block) != block.content_hash || !seen.insert(block.id).second) {
      return bad("draft block " + block.id + " is invalid");
    }
    // Existing blocks must keep their original order, with inserted ones allowed between them:
    // orders 0, (inserted), 1 pass, while 1, 0 fail at the first block. The frozen hash is
    // compared with the base hash, not the current content, because the block may since have been
    // replaced.
    if (const auto* origin = std::get_if<DraftBlockExisting>(&entry.origin)) {
      const FrozenBlock* frozen = index.frozen_block(block.id);
      if (origin->authorized_order != existing || !index.readable.contains(block.id) || !frozen ||
          frozen->content_hash != origin->base_hash) {
        return bad("draft block " + block.id + " does not match its frozen base");
      }
      existing_ids.insert(block.id);
      ++existing;
    } else if (index.readable.contains(block.id)) {
      // An inserted block that took a readable id could pass for a document block in the lookups
      // by id.
      return bad("inserted block " + block.id + " reuses a readable id");
    }
  }
  if (existing == 0) return bad("a draft keeps at least one block of its document");
  for (const std::string& id : scope.write_scope.block_ids) {
    if (!existing_ids.contains(id)) {
      return bad("writable block " + id + " is missing from the draft");
    }
  }

  std::unordered_set<std::string_view> tool_calls;
  for (std::size_t i = 0; i < draft.journal.size(); ++i) {
    const DocumentAgentDraftJournalEntry& entry = draft.journal[i];
    const std::size_t forward = entry.forward_operations.size();
    // Entry i must lead from revision i to i + 1, so the first goes from 0 to 1. Tool call ids are
    // unique across the journal, and there is one inverse operation for each forward one.
    if (!valid_tool_call_id(entry.tool_call_id) || !tool_calls.insert(entry.tool_call_id).second ||
        !is_hex64(entry.argument_hash) || !is_hex64(entry.input_hash) ||
        !is_hex64(entry.output_hash) || entry.input_revision != i ||
        entry.output_revision != i + 1 || forward < 1 || forward > kMaxDraftPatchOperations ||
        entry.inverse_operations.size() != forward) {
      return bad("journal entry " + std::to_string(i) + " is malformed");
    }
  }
  return verify_draft_journal(draft, scope);
}

DraftResult<void> validate_document_agent_draft_size(const DocumentAgentDraft& draft,
                                                     const TaskScope& scope,
                                                     std::uint64_t max_draft_bytes) {
  ORBEL_TRY(validate_document_agent_draft(draft, scope));
  return draft_internal::check_valid_draft_size(draft, max_draft_bytes);
}

DraftResult<void> draft_internal::check_valid_draft_size(const DocumentAgentDraft& draft,
                                                         std::uint64_t max_draft_bytes) {
  if (max_draft_bytes == 0) return fail(Kind::TooLarge, "the draft limit is 0");
  // The limit applies to the whole JSON text, journal included, so a draft grows with each patch
  // even when its blocks get shorter. A text of exactly the limit passes.
  if (write_document_agent_draft(draft).size() > max_draft_bytes) {
    return fail(Kind::TooLarge, "the draft exceeds its byte limit");
  }
  return {};
}

// Works on a copy of the stored blocks: it undoes the journal from the newest entry to revision 0,
// compares the result with the frozen snapshots, then replays each entry forward under the scope's
// write rules. An empty journal runs neither pass, so the stored blocks must themselves equal the
// frozen base.
DraftResult<void> verify_draft_journal(const DocumentAgentDraft& draft, const TaskScope& scope) {
  Blocks blocks = draft.blocks;
  // One entry's output state is the next one's input state (and the undone base is where the
  // replay starts), so each state's hash is kept until the blocks change or the revision does.
  std::string state;
  // Keyed by revision alone, so it must be reset before the blocks are changed. With two entries,
  // five states are hashed instead of eight: 2, 1 and 0 on the way back, then 1 and 2 on the way
  // forward.
  std::optional<std::pair<std::uint64_t, std::string>> last_hash;
  auto state_matches = [&](std::uint64_t revision, std::string_view expected) {
    if (!last_hash || last_hash->first != revision) {
      last_hash.emplace(
          revision, state_hash(state, draft.document_id, draft.base_revision, revision, blocks));
    }
    return same_hash(last_hash->second, expected);
  };

  std::uint64_t revision = draft.revision;
  for (auto entry = draft.journal.rbegin(); entry != draft.journal.rend(); ++entry) {
    if (entry->output_revision != revision || !state_matches(revision, entry->output_hash)) {
      return bad("the journal does not end at the draft's state");
    }
    last_hash.reset();
    // The inverse operations run from front to back as stored, so the entry must list them in an
    // order that works that way. For example, a block is deleted only while it still has its
    // expected hash.
    for (const PatchOperation& operation : entry->inverse_operations) {
      ORBEL_TRY(undo_operation(blocks, operation));
    }
    revision = entry->input_revision;
    if (!state_matches(revision, entry->input_hash)) {
      return bad("an undone journal entry does not reach its input state");
    }
  }
  if (revision != 0) return bad("the journal does not undo to the frozen base");
  const ReadIndex index(scope.read_scope);
  for (const DocumentAgentDraftBlock& entry : blocks) {
    const auto* origin = std::get_if<DraftBlockExisting>(&entry.origin);
    const FrozenBlock* frozen = index.frozen_block(entry.block.id);
    // An entry without an existing origin is an insert that no journal entry undid. The version is
    // compared too, since a block with the right content but a wrong version would show a replace
    // missing from the journal.
    if (!origin || !frozen || frozen->version != entry.block.version ||
        frozen->content_hash != entry.block.content_hash ||
        origin->base_hash != entry.block.content_hash) {
      return bad("the undone draft is not the frozen base");
    }
  }

  for (const DocumentAgentDraftJournalEntry& entry : draft.journal) {
    if (entry.input_revision != revision || !state_matches(revision, entry.input_hash)) {
      return bad("a replayed journal entry does not start at its input state");
    }
    auto operations = ORBEL_TRY(as_draft_operations(entry.forward_operations));
    // Authorisation sees the blocks as they stand before the entry and so must run before
    // `replay_operations`. Run afterwards, it would find blocks that the entry itself inserted and
    // treat them as writable.
    ORBEL_TRY(authorize_draft_operations(blocks, scope, operations));
    std::vector<std::string> created;
    last_hash.reset();
    ORBEL_TRY(replay_operations(blocks, entry.forward_operations, created));
    // The order counts as well as the ids. The cast selects the comparison of plain string
    // vectors.
    if (created != static_cast<const std::vector<std::string>&>(entry.created_block_ids)) {
      return bad("a replayed journal entry created other blocks");
    }
    revision = entry.output_revision;
    if (!state_matches(revision, entry.output_hash)) {
      return bad("a replayed journal entry does not reach its output state");
    }
  }
  // The last output hash has already matched by now; this compares the blocks themselves with the
  // stored ones.
  if (revision != draft.revision || blocks != draft.blocks) {
    return bad("the replayed journal does not give the stored blocks");
  }
  return {};
}

// Checks permission only; expected hashes and content are not looked at here. `blocks` must be the
// state before the operations are applied.
DraftResult<void> authorize_draft_operations(const Blocks& blocks, const TaskScope& scope,
                                             const std::vector<DraftPatchOperation>& operations) {
  const WriteScope& write = scope.write_scope;
  bool any_insert = false;
  for (const DraftPatchOperation& operation : operations) {
    const auto* insert = std::get_if<DraftInsert>(&operation);
    any_insert = any_insert || insert;
    // For an insert the anchor is the block that must be writable, for a replace the block itself.
    // Either may be listed in the write scope or be a block that the draft inserted earlier.
    const std::string& target =
        insert ? insert->after_block_id : std::get<DraftReplace>(operation).block_id;
    if (contains(write.block_ids, target)) continue;
    auto it = find_draft_block(blocks, target);
    if (it == blocks.end() || !is_inserted(*it)) {
      return fail(Kind::ObjectNotInScope, "block " + target + " is not writable");
    }
  }
  if (any_insert && !write.allow_insert_adjacent) {
    return fail(Kind::ObjectNotInScope, "the scope does not allow insertion");
  }
  if (scope.document_write_mode == DocumentWriteMode::InsertAfterAnchor) {
    for (const DraftPatchOperation& operation : operations) {
      if (!std::holds_alternative<DraftInsert>(operation)) {
        return fail(Kind::ObjectNotInScope, "insertion mode allows inserts only");
      }
    }
    if (!write.insert_after_block_id) return bad("insertion mode has no anchor");
    auto anchor = find_draft_block(blocks, *write.insert_after_block_id);
    if (anchor == blocks.end()) return bad("the insert anchor is not in the draft");
    // Moves past the blocks already inserted after the anchor. With anchor A, inserted X and Y,
    // then existing B, only an insert after Y is accepted, so successive inserts read in the order
    // they were made.
    auto last = anchor;
    while (last + 1 != blocks.end() && is_inserted(*(last + 1))) ++last;
    for (const DraftPatchOperation& operation : operations) {
      // The `std::get` cannot throw here, because the loop above has already refused every
      // operation that is not an insert.
      if (std::get<DraftInsert>(operation).after_block_id != last->block.id) {
        return fail(Kind::ObjectNotInScope, "inserts must follow the anchor's inserted run");
      }
    }
  }
  return {};
}

DraftResult<std::vector<PatchOperation>> draft_to_patch_operations(const DocumentAgentDraft& draft,
                                                                   const TaskScope& scope) {
  ORBEL_TRY(validate_document_agent_draft(draft, scope));
  return draft_internal::patch_operations_of_valid_draft(draft, scope);
}

// Skips the validation, and with it the journal replay, so the caller must have validated this
// same draft under this same scope beforehand.
DraftResult<std::vector<PatchOperation>> valid_draft_to_patch_operations(
    const DocumentAgentDraft& draft, const TaskScope& scope) {
  return draft_internal::patch_operations_of_valid_draft(draft, scope);
}

// Derives the operations from the final blocks, not from the journal. A block replaced three times
// gives one ReplaceBlock, and an unchanged draft gives an empty list rather than an error.
DraftResult<std::vector<PatchOperation>> draft_internal::patch_operations_of_valid_draft(
    const DocumentAgentDraft& draft, const TaskScope& scope) {
  std::vector<PatchOperation> operations;
  for (std::size_t i = 0; i < draft.blocks.size(); ++i) {
    const DocumentAgentDraftBlock& entry = draft.blocks[i];
    if (const auto* origin = std::get_if<DraftBlockExisting>(&entry.origin)) {
      // A block edited and then put back to its base content needs no operation, even though its
      // version has risen.
      if (entry.block.content_hash == origin->base_hash) continue;
      operations.push_back(
          ReplaceBlock{entry.block.id, origin->base_hash, block_content_of(entry.block)});
    } else {
      if (i == 0) return bad("an inserted block cannot open the draft");
      // The anchor is the block just before, with its current hash, so the operations must be
      // applied in this order. If A was replaced and X and Y follow it, the list is: replace A,
      // insert X after A's new hash, insert Y after X.
      const Block& before = draft.blocks[i - 1].block;
      operations.push_back(InsertBlock{before.id, before.content_hash, entry.block});
    }
  }
  // The limit is on the net operations, not on the patches made. The number in the message is
  // written out by hand, so change it together with the constant.
  if (operations.size() > kMaxDraftDocumentOperations) {
    return fail(Kind::OperationLimitExceeded, "the draft needs more than 32 document operations");
  }
  if (scope.document_write_mode == DocumentWriteMode::InsertAfterAnchor) {
    for (const PatchOperation& operation : operations) {
      if (!std::holds_alternative<InsertBlock>(operation)) {
        return fail(Kind::ObjectNotInScope, "insertion mode allows inserts only");
      }
    }
  }
  return operations;
}

std::string write_document_agent_draft(const DocumentAgentDraft& draft) {
  return to_json_string(draft);
}

// Reads the JSON form only. The hashes, scope and journal are checked by
// `validate_document_agent_draft`, which needs the task scope as well.
JsonResult<DocumentAgentDraft> read_document_agent_draft(std::string_view text) {
  return read_json<DocumentAgentDraft>(text);
}

}  // namespace orbel::core
