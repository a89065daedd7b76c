// The scope check of a task patch, in the order its steps must run: the first failure decides
// the error the user sees, so the order is part of the behaviour.

#include "orbel/core/agent/task_patch_scope.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <variant>

#include "orbel/core/markdown/markdown.hpp"

namespace orbel::core {

namespace {

using Kind = DomainError::Kind;

std::unexpected<DomainError> fail(Kind kind) { return std::unexpected(DomainError::of(kind)); }

std::unexpected<DomainError> fail_scope(std::string reason) {
  return std::unexpected(DomainError::with_text(Kind::InvalidTaskScope, std::move(reason)));
}

std::unexpected<DomainError> fail_id(Kind kind, std::string id) {
  return std::unexpected(DomainError::with_text(kind, std::move(id)));
}

bool listed(std::span<const std::string> ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Step 1: a whole-document rewrite may replace every block once, in order, keeping each block's
// kind and properties; only then is the larger limit granted.
bool is_whole_document_rewrite(const Document& document, const TaskScope& scope,
                               std::span<const PatchOperation> operations) {
  const WriteScope& write = scope.write_scope;
  if (scope.level != ScopeLevel::Blocks || scope.selection_snapshot) return false;
  if (write.note_ids.size() != 1 || write.note_ids.front() != document.id) return false;
  const std::size_t n = document.blocks.size();
  // Block ids and operations are matched by position. In a three-block document, three
  // replacements in document order pass; with two swapped or one missing the answer is no. That is
  // not an error in itself: the patch then falls under the ordinary limit.
  if (write.block_ids.size() != n || operations.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const Block& block = document.blocks[i];
    if (write.block_ids[i] != block.id) return false;
    const auto* replace = std::get_if<ReplaceBlock>(&operations[i]);
    if (replace == nullptr || replace->block_id != block.id ||
        replace->expected_hash != block.content_hash || replace->replacement.kind != block.kind ||
        !(replace->replacement.properties == block.properties)) {
      return false;
    }
  }
  return true;
}

std::string property_text(const JsonObject& properties, std::string_view key) {
  const JsonValue* value = properties.find(key);
  // A missing key and a value that is not a string give the same empty result, so a code block
  // without a language property agrees with an empty `language`.
  if (value == nullptr || !value->is_string()) return {};
  return std::string(value->as_string());
}

// Whether the structured content of a selection replacement is what its new source `source`
// gives. A parse failure is returned as the error it is.
std::expected<bool, DomainError> structure_agrees(const BlockContent& replacement,
                                                  std::string_view source) {
  switch (replacement.kind) {
    case BlockKind::Table:
    case BlockKind::ThematicBreak: {
      // The source is parsed on its own and must give exactly one block: a table followed by a
      // paragraph yields two and disagrees, even if the table itself matches.
      auto blocks = ORBEL_TRY(parse_markdown_blocks(source));
      return blocks.size() == 1 && blocks.front().kind == replacement.kind &&
             blocks.front().content == replacement.content &&
             blocks.front().body == replacement.body;
    }
    case BlockKind::CodeBlock: {
      // For a code block the source is the code text itself, so it is compared directly and not
      // parsed. The language comes from the properties, which the caller has already matched
      // against the current block.
      const auto* code = replacement.body ? std::get_if<CodeContent>(&*replacement.body) : nullptr;
      return code != nullptr && code->text == source && replacement.content == source &&
             code->language == property_text(replacement.properties, "language");
    }
    default: {
      auto built = ORBEL_TRY(content_from_markdown_source(replacement.kind, source));
      return built.content == replacement.content && built.body == replacement.body;
    }
  }
}

// Step 4 for one selected block and its operation.
std::expected<void, DomainError> check_selection_replacement(const Document& document,
                                                             const FrozenSelectionBlock& selected,
                                                             const PatchOperation& operation) {
  const auto* replace = std::get_if<ReplaceBlock>(&operation);
  if (replace == nullptr) {
    return fail_scope("a text-selection proposal may contain only ReplaceBlock operations");
  }
  const Block* current = find_block(document, selected.block_id);
  if (current == nullptr) return fail_id(Kind::BlockNotFound, selected.block_id);
  const BlockContent& replacement = replace->replacement;
  const std::string& id = selected.block_id;
  // The hash is compared with the one frozen in the selection, kind and properties with the
  // current block. A replacement carrying `original_markdown` is refused as well, because the
  // range test below looks at `markdown_source` alone.
  if (replace->block_id != id || replace->expected_hash != selected.content_hash ||
      replacement.kind != current->kind || !(replacement.properties == current->properties) ||
      replacement.original_markdown) {
    return fail_scope("selection replacement for Block " + id +
                      " changes data outside its authorized source range");
  }
  if (!replacement.markdown_source) {
    return fail_scope("selection replacement for Block " + id +
                      " has no canonical Markdown source");
  }
  const std::string_view old_source = block_source_text(*current);
  const std::string_view new_source = *replacement.markdown_source;
  // check_selection_snapshot_current has made sure start <= end <= old_source.size().
  const auto start = static_cast<std::size_t>(selected.start);
  const std::string_view before = old_source.substr(0, start);
  // With old source "Hello world", start 6 and end 11, `before` is "Hello " and `after` is empty,
  // so "Hello there" passes and "Hi there" fails. Offsets count bytes of the block's source text.
  const std::string_view after = old_source.substr(static_cast<std::size_t>(selected.end));
  // The length test keeps prefix and suffix from sharing characters: for old source "aba" with the
  // middle selected, a new source "a" begins and ends with "a" but has length 1, less than 2.
  // "aa", which empties the selection, gets through.
  if (new_source.size() < before.size() + after.size() || !new_source.starts_with(before) ||
      !new_source.ends_with(after)) {
    return fail_scope("selection replacement for Block " + id +
                      " modifies Markdown outside the authorized range");
  }
  auto agrees = ORBEL_TRY(structure_agrees(replacement, new_source));
  if (!agrees) {
    return fail_scope(
        "a text-selection replacement's Markdown source and structured content "
        "disagree");
  }
  return {};
}

std::expected<void, DomainError> check_selection(const Document& document, const TaskScope& scope,
                                                 std::span<const PatchOperation> operations,
                                                 Timestamp now) {
  // Must come first, as the substring offsets used for the blocks rely on it. The dereference
  // below needs a snapshot to be present, which `validate_scoped_patch` tests before calling.
  ORBEL_TRY(check_selection_snapshot_current(scope, document, now));
  const auto& selected = scope.selection_snapshot->blocks;
  if (operations.size() != selected.size()) {
    return fail_scope("a text-selection proposal must replace every selected Block exactly once");
  }
  // Pairs by position, so the operations must follow the snapshot's block order.
  for (std::size_t i = 0; i < selected.size(); ++i) {
    ORBEL_TRY(check_selection_replacement(document, selected[i], operations[i]));
  }
  return {};
}

// Step 5: with a fixed anchor the patch may only insert a short chain of blocks after it.
std::expected<void, DomainError> check_insert_anchor(const Document& document,
                                                     const TaskScope& scope,
                                                     std::span<const PatchOperation> operations) {
  const auto& anchor = scope.write_scope.insert_after_block_id;
  if (!anchor) {
    if (scope.level == ScopeLevel::Document) {
      return fail_scope("a document task requires a fixed insert anchor");
    }
    return {};
  }
  if (scope.level == ScopeLevel::Document && find_block(document, *anchor) == nullptr) {
    return fail_scope("a document task insert anchor must still exist in the frozen document");
  }
  if (operations.empty()) return fail(Kind::InsertBlockOutOfScope);
  std::span<const PatchOperation> chain = operations;
  // A rename is accepted in front of the chain and nowhere else: later on it fails for not being
  // an insert. A rename alone leaves the chain empty and is refused.
  if (std::holds_alternative<RenameDocument>(chain.front())) {
    if (!scope.action_scope.allow_rename) return fail(Kind::RenameOutOfScope);
    chain = chain.subspan(1);
  }
  if (chain.empty() || chain.size() > kAnchoredInsertLimit) {
    return fail(Kind::InsertBlockOutOfScope);
  }
  const auto& frozen = scope.read_scope.frozen_blocks;
  // The first insert is held to the anchor's hash as frozen, not as it stands in `document`.
  auto snapshot = std::find_if(frozen.begin(), frozen.end(),
                               [&](const FrozenBlock& b) { return b.block_id == *anchor; });
  if (snapshot == frozen.end()) {
    return fail_scope("fixed insert anchor has no frozen Block snapshot");
  }
  const std::string* after_id = &*anchor;
  const std::string* after_hash = &snapshot->content_hash;
  for (const PatchOperation& operation : chain) {
    const auto* insert = std::get_if<InsertBlock>(&operation);
    // Every insert must hang on the one before. With anchor A, "B after A, C after B" passes,
    // while "B after A, C after A" fails, since by then the expected neighbour is B. The expected
    // hashes follow the same path.
    if (insert == nullptr || !insert->after_block_id || !insert->expected_after_hash ||
        *insert->after_block_id != *after_id || *insert->expected_after_hash != *after_hash) {
      return fail(Kind::InsertBlockOutOfScope);
    }
    after_id = &insert->block.id;
    after_hash = &insert->block.content_hash;
  }
  return {};
}

// Step 6: every operation inside the write and action scope, in list order.
std::expected<void, DomainError> check_write_and_action_scope(
    const Document& document, const TaskScope& scope, std::span<const PatchOperation> operations) {
  const WriteScope& write = scope.write_scope;
  const ActionScope& actions = scope.action_scope;
  const std::span<const std::string> writable(write.block_ids);
  // Holds the ids of blocks that earlier operations insert. They may serve as the neighbour of a
  // later insert or move, but replacing, deleting or moving them still needs an entry in the write
  // list.
  std::unordered_set<std::string_view> inserted;
  auto writable_or_inserted = [&](const std::string& id) {
    return inserted.contains(id) || listed(writable, id);
  };
  for (const PatchOperation& operation : operations) {
    std::expected<void, DomainError> ok;
    std::visit(
        [&](const auto& op) {
          using Op = std::decay_t<decltype(op)>;
          if constexpr (std::is_same_v<Op, ReplaceBlock>) {
            ok = require_block_in_write_scope(writable, op.block_id);
          } else if constexpr (std::is_same_v<Op, InsertBlock>) {
            if (!write.allow_insert_adjacent) {
              ok = fail(Kind::InsertBlockOutOfScope);
            } else if (op.after_block_id) {
              if (!writable_or_inserted(*op.after_block_id)) {
                ok = fail_id(Kind::BlockOutOfScope, *op.after_block_id);
              }
            } else if (!document.blocks.empty() && !writable.empty()) {
              // An insert that names no neighbour is judged by the document's first block,
              // provided the document has blocks and the write list has entries.
              ok = require_block_in_write_scope(writable, document.blocks.front().id);
            }
            // Recorded after the checks pass, so later operations can build on this block but
            // earlier ones cannot.
            if (ok) inserted.insert(op.block.id);
          } else if constexpr (std::is_same_v<Op, DeleteBlock>) {
            ok = require_block_in_write_scope(writable, op.block_id);
            // Place is tested before permission: a block outside the scope reports that error even
            // when deletion is forbidden too. Moves below keep the same order.
            if (ok && !actions.allow_delete) ok = fail(Kind::DeleteBlockOutOfScope);
          } else if constexpr (std::is_same_v<Op, MoveBlock>) {
            ok = require_block_in_write_scope(writable, op.block_id);
            if (ok && op.after_block_id && !writable_or_inserted(*op.after_block_id)) {
              ok = fail_id(Kind::BlockOutOfScope, *op.after_block_id);
            }
            if (ok && !actions.allow_move) ok = fail(Kind::MoveBlockOutOfScope);
          } else if constexpr (std::is_same_v<Op, RenameDocument>) {
            if (!actions.allow_rename) ok = fail(Kind::RenameOutOfScope);
          } else if constexpr (std::is_same_v<Op, SetDocumentFavorite>) {
            // No permission flag opens this: a favourite change is refused in every scope.
            ok = fail(Kind::FavoriteOutOfScope);
          } else if constexpr (std::is_same_v<Op, SetDocumentStatus>) {
            // Looks at both ends of the change, so bringing a document back from Deleted needs the
            // same permission as deleting it. Deleted is tested first: a change from Archived to
            // Deleted asks for `allow_delete` alone.
            auto either = [&](DocumentStatus s) {
              return op.expected_status == s || op.status == s;
            };
            if (either(DocumentStatus::Deleted)) {
              if (!actions.allow_delete) ok = fail(Kind::DeleteDocumentOutOfScope);
            } else if (either(DocumentStatus::Archived) && !actions.allow_archive) {
              ok = fail(Kind::ArchiveDocumentOutOfScope);
            }
          } else {
            // If the operation variant gains a type, compilation stops here until that type gets a
            // branch of its own.
            static_assert(std::is_same_v<Op, MoveDocument>);
            if (!actions.allow_move) ok = fail(Kind::MoveDocumentOutOfScope);
          }
        },
        operation);
    if (!ok) return ok;
  }
  return {};
}

}  // namespace

std::expected<void, DomainError> require_block_in_write_scope(
    std::span<const std::string> block_ids, std::string_view block_id) {
  if (listed(block_ids, block_id)) return {};
  return fail_id(Kind::BlockOutOfScope, std::string(block_id));
}

std::expected<CheckedPatch, DomainError> validate_scoped_patch(
    const Document& document, const TaskScope& scope, std::span<const PatchOperation> operations,
    const Clock& clock) {
  // One reading of the clock serves the frozen-scope and selection checks, so both judge the same
  // moment.
  const Timestamp now = clock.now();
  const std::size_t limit = is_whole_document_rewrite(document, scope, operations)
                                ? kTaskRewriteOperationLimit
                                : kTaskPatchOperationLimit;
  if (operations.size() > limit) {
    return std::unexpected(DomainError::too_many_patch_operations(limit));
  }
  if (scope.read_scope.frozen_at > now) return fail(Kind::ScopeNotFrozen);
  if (!listed(scope.write_scope.note_ids, document.id)) {
    return fail_id(Kind::DocumentOutOfScope, document.id);
  }
  if (scope.selection_snapshot) {
    ORBEL_TRY(check_selection(document, scope, operations, now));
  }
  // An anchored insert must pass both steps: the chain rule here, then `allow_insert_adjacent` and
  // a write list that includes the anchor.
  ORBEL_TRY(check_insert_anchor(document, scope, operations));
  ORBEL_TRY(check_write_and_action_scope(document, scope, operations));
  const auto deletes = static_cast<std::size_t>(std::count_if(
      operations.begin(), operations.end(),
      [](const PatchOperation& op) { return std::holds_alternative<DeleteBlock>(op); }));
  // More than a fifth of the blocks counts as a large delete; multiplying avoids the rounding of a
  // division. In 10 blocks, 2 deletes pass (10 > 10 is false) and 3 need the permission (15 > 10).
  // In 4 blocks a single delete needs it.
  if (deletes * 5 > document.blocks.size() && !scope.action_scope.allow_large_delete) {
    return fail(Kind::LargeDeleteRequiresConfirmation);
  }
  // Operations are applied after the scope checks have passed, and the unchanged `document` serves
  // as the old side of the diff. The diff has to be made before `applied` is moved into the
  // result.
  auto applied = ORBEL_TRY(apply_patch_operations(document, operations, clock));
  auto diff = ORBEL_TRY(block_diffs_of(document, applied.document, applied.target_block_ids));
  return CheckedPatch{std::move(applied), std::move(diff)};
}

}  // namespace orbel::core
