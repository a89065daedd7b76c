/*
 * Applies a change set to a copy of a document and returns the new document, the operations that
 * undo it and the ids of the targeted blocks. The identity and revision checks come first, then
 * check_list vets the whole operation list, and only then does apply_one change the copy, one
 * operation at a time. Each operation sees the result of those before it, so its expected hashes
 * must match the document at that point and not the starting one. The caller's document is never
 * modified, so an error halfway through simply discards the copy. The inverses are reversed at the
 * end so that the last change is undone first.
 */
#include "patch_apply.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>

#include "orbel/core/block.hpp"
#include "orbel/core/block_validation.hpp"
#include "orbel/core/text.hpp"

namespace orbel::storage::detail {

namespace {

using core::DomainError;
using Kind = core::DomainError::Kind;

// Joins several lambdas into one callable by inheriting their call operators, so std::visit picks
// the one that fits the operation's type. An operation type that no lambda accepts is a compile
// error, which forces new types to be handled in both check_list and apply_one.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
// Deduces the base types from the lambdas given in braces, whose types cannot be written out.
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

// Returns the index of the block only if its current hash is the one the operation was written
// against. A missing id and a changed block give different errors, so a caller can tell a deleted
// block from an edited one. The index is good only until the next insert or erase in the vector.
std::expected<std::size_t, DomainError> find_guarded_block(const std::vector<core::Block>& blocks,
                                                           const std::string& id,
                                                           const std::string& expected_hash) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].id != id) continue;
    if (blocks[i].content_hash != expected_hash) {
      return std::unexpected(
          DomainError::stale_block_hash(id, expected_hash, blocks[i].content_hash));
    }
    return i;
  }
  return std::unexpected(DomainError::with_text(Kind::BlockNotFound, id));
}

// An anchor is an id with the hash expected of that block. Both absent is valid and means the
// front of the document; both present must be non-blank; one without the other is refused.
// apply_one relies on this pairing when it dereferences the hash after testing only the id.
bool anchor_ok(const std::optional<std::string>& id, const std::optional<std::string>& hash) {
  if (id.has_value() != hash.has_value()) return false;
  return !id || (core::is_non_blank(*id) && core::is_non_blank(*hash));
}

DomainError bad_anchor() {
  return DomainError::with_text(
      Kind::InvalidBlockAnchor,
      "anchor ID and expected Hash must either both be present or both be absent");
}

std::expected<void, DomainError> bump_version(core::Block& block) {
  // The limit is tested before the increment because overflowing a signed integer is undefined
  // behaviour; on failure the version stays as it was.
  if (block.version == std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(DomainError::with_text(Kind::BlockVersionOverflow, block.id));
  }
  ++block.version;
  return {};
}

// What check_list learned about the list. The set all holds the id of each block that is replaced,
// inserted, deleted or moved, but not anchors, and reorders is set by operations that insert,
// delete or move, which is when an empty result has to be refused.
struct Targets {
  std::set<std::string> all;
  std::set<std::string> replaced;
  std::set<std::string> deleted;
  std::set<std::string> inserted;
  bool reorders = false;
};

// The whole list, before anything changes.
std::expected<Targets, DomainError> check_list(const core::Document& document,
                                               const std::vector<core::PatchOperation>& ops) {
  if (ops.empty()) return std::unexpected(DomainError::of(Kind::EmptyPatch));
  Targets targets;
  bool metadata = false;
  // A block may be the target of one operation per change set: replacing B and then moving B fails
  // with DuplicateTarget. Anchors are not claimed, so B may be replaced and also serve as the
  // anchor of an insert.
  auto claim = [&](const std::string& id) -> std::expected<void, DomainError> {
    if (!targets.all.insert(id).second) {
      return std::unexpected(DomainError::with_text(Kind::DuplicateTarget, id));
    }
    return {};
  };
  // The four document operations share this one flag, so a rename together with a favorite change
  // is refused, not just two renames.
  auto one_metadata = [&]() -> std::expected<void, DomainError> {
    if (metadata) return std::unexpected(DomainError::of(Kind::DuplicateDocumentMetadata));
    metadata = true;
    return {};
  };
  for (const core::PatchOperation& op : ops) {
    auto checked = std::visit(
        Overload{
            [&](const core::ReplaceBlock& o) -> std::expected<void, DomainError> {
              if (auto c = claim(o.block_id); !c) return c;
              targets.replaced.insert(o.block_id);
              return {};
            },
            [&](const core::InsertBlock& o) -> std::expected<void, DomainError> {
              if (!anchor_ok(o.after_block_id, o.expected_after_hash)) {
                return std::unexpected(bad_anchor());
              }
              if (core::is_blank(o.block.id)) {
                return std::unexpected(
                    DomainError::invalid_block("inserted Block ID must not be empty"));
              }
              if (o.block.version < 1) {
                return std::unexpected(
                    DomainError::invalid_block("inserted Block version must be positive"));
              }
              if (auto valid = core::validate_block_content(o.block); !valid) {
                return std::unexpected(valid.error());
              }
              // The hash comes with the operation, so it is recomputed here. The inverse delete
              // and any later operation anchored on this block compare against the stored value,
              // and a wrong one would make them fail as stale.
              if (core::block_hash(o.block) != o.block.content_hash) {
                return std::unexpected(
                    DomainError::invalid_block("inserted Block Hash does not match its content"));
              }
              // Checked against the starting document, so an id that the same change set deletes
              // still cannot be inserted again. Two inserts of one new id pass this test and are
              // caught by claim instead.
              if (core::find_block(document, o.block.id) != nullptr) {
                return std::unexpected(
                    DomainError::with_text(Kind::BlockAlreadyExists, o.block.id));
              }
              if (auto c = claim(o.block.id); !c) return c;
              targets.inserted.insert(o.block.id);
              targets.reorders = true;
              return {};
            },
            [&](const core::DeleteBlock& o) -> std::expected<void, DomainError> {
              if (auto c = claim(o.block_id); !c) return c;
              targets.deleted.insert(o.block_id);
              targets.reorders = true;
              return {};
            },
            [&](const core::MoveBlock& o) -> std::expected<void, DomainError> {
              if (!anchor_ok(o.after_block_id, o.expected_after_hash)) {
                return std::unexpected(bad_anchor());
              }
              // apply_one takes the block out before it looks up the anchor for the final
              // position, so a block anchored on itself could not be found there.
              if (o.after_block_id && *o.after_block_id == o.block_id) {
                return std::unexpected(DomainError::with_text(
                    Kind::InvalidBlockAnchor, "a Block cannot be positioned after itself"));
              }
              if (auto c = claim(o.block_id); !c) return c;
              targets.reorders = true;
              return {};
            },
            [&](const core::RenameDocument&) { return one_metadata(); },
            [&](const core::SetDocumentFavorite&) { return one_metadata(); },
            [&](const core::SetDocumentStatus&) { return one_metadata(); },
            [&](const core::MoveDocument&) { return one_metadata(); },
        },
        op);
    if (!checked) return std::unexpected(checked.error());
  }
  return targets;
}

// Carries out one operation on doc and returns the operation that reverses it. The list must have
// passed check_list, and doc must be a copy that can be thrown away, since some errors are raised
// after doc has already been changed.
std::expected<core::PatchOperation, DomainError> apply_one(core::Document& doc,
                                                           const core::PatchOperation& op) {
  using Result = std::expected<core::PatchOperation, DomainError>;
  return std::visit(
      Overload{
          [&](const core::ReplaceBlock& o) -> Result {
            if (auto valid = core::validate_block_content(o.replacement); !valid) {
              return std::unexpected(valid.error());
            }
            core::Block* block = core::find_block(doc, o.block_id);
            if (block == nullptr) {
              return std::unexpected(DomainError::with_text(Kind::BlockNotFound, o.block_id));
            }
            if (block->content_hash != o.expected_hash) {
              return std::unexpected(
                  DomainError::stale_block_hash(o.block_id, o.expected_hash, block->content_hash));
            }
            // The old content is saved before the fields are overwritten, because the inverse
            // needs it.
            core::BlockContent old = core::block_content_of(*block);
            block->kind = o.replacement.kind;
            block->content = o.replacement.content;
            block->properties = o.replacement.properties;
            block->original_markdown = o.replacement.original_markdown;
            block->markdown_source = o.replacement.markdown_source;
            block->body = o.replacement.body;
            if (auto bumped = bump_version(*block); !bumped) return std::unexpected(bumped.error());
            // The hash is refreshed before the inverse is built, so the inverse expects the hash
            // the block has after the replacement, not o.expected_hash.
            core::refresh_block_hash(*block);
            return core::ReplaceBlock{o.block_id, block->content_hash, std::move(old)};
          },
          [&](const core::InsertBlock& o) -> Result {
            std::size_t at = 0;
            if (o.after_block_id) {
              auto anchor = find_guarded_block(doc.blocks, *o.after_block_id,
                                               *o.expected_after_hash);
              if (!anchor) return std::unexpected(anchor.error());
              // The new block goes right behind its anchor: in [A, B] with anchor A at index 0, at
              // becomes 1 and the result is [A, X, B]. Without an anchor at stays 0.
              at = *anchor + 1;
            }
            doc.blocks.insert(doc.blocks.begin() + static_cast<std::ptrdiff_t>(at), o.block);
            return core::DeleteBlock{o.block.id, o.block.content_hash};
          },
          [&](const core::DeleteBlock& o) -> Result {
            auto index = find_guarded_block(doc.blocks, o.block_id, o.expected_hash);
            if (!index) return std::unexpected(index.error());
            core::InsertBlock inverse;
            // The left neighbour is read before the erase and becomes the anchor for putting the
            // block back. Deleting B from [A, B, C] gives an insert after A; deleting A gives an
            // insert without an anchor, at the front.
            if (*index > 0) {
              inverse.after_block_id = doc.blocks[*index - 1].id;
              inverse.expected_after_hash = doc.blocks[*index - 1].content_hash;
            }
            inverse.block = std::move(doc.blocks[*index]);
            doc.blocks.erase(doc.blocks.begin() + static_cast<std::ptrdiff_t>(*index));
            return inverse;
          },
          [&](const core::MoveBlock& o) -> Result {
            auto index = find_guarded_block(doc.blocks, o.block_id, o.expected_hash);
            if (!index) return std::unexpected(index.error());
            if (o.after_block_id) {
              auto anchor = find_guarded_block(doc.blocks, *o.after_block_id,
                                               *o.expected_after_hash);
              if (!anchor) return std::unexpected(anchor.error());
            }
            std::optional<std::string> before_id;
            std::optional<std::string> before_hash;
            if (*index > 0) {
              before_id = doc.blocks[*index - 1].id;
              before_hash = doc.blocks[*index - 1].content_hash;
            }
            // The block is already in place when it should go first and is first, or when the
            // anchor is its present left neighbour. In [A, B, C], moving B after A is refused.
            if ((!o.after_block_id && *index == 0) ||
                (o.after_block_id && before_id && *o.after_block_id == *before_id)) {
              return std::unexpected(DomainError::with_text(Kind::NoOpBlockMove, o.block_id));
            }
            core::Block moved = std::move(doc.blocks[*index]);
            doc.blocks.erase(doc.blocks.begin() + static_cast<std::ptrdiff_t>(*index));
            // The move raises the version but leaves content_hash alone, so the inverse below can
            // still name the block by the same hash.
            if (auto bumped = bump_version(moved); !bumped) return std::unexpected(bumped.error());
            std::size_t at = 0;
            if (o.after_block_id) {
              // The anchor is looked up again because the erase may have shifted it. Moving A
              // after C in [A, B, C]: C was at index 2, is at 1 once A is out, so at is 2 and the
              // result is [B, C, A]. The earlier index would give 3, past the end of the two
              // remaining blocks.
              auto anchor = find_guarded_block(doc.blocks, *o.after_block_id,
                                               *o.expected_after_hash);
              if (!anchor) return std::unexpected(anchor.error());
              at = *anchor + 1;
            }
            // Built before the insert, which moves the block away and with it the id and hash read
            // here.
            core::MoveBlock inverse{moved.id, moved.content_hash, before_id, before_hash};
            doc.blocks.insert(doc.blocks.begin() + static_cast<std::ptrdiff_t>(at),
                              std::move(moved));
            return inverse;
          },
          [&](const core::RenameDocument& o) -> Result {
            if (doc.title != o.expected_title) {
              return std::unexpected(DomainError::of(Kind::StaleDocumentTitle));
            }
            // The title is stored without its surrounding white space, so "  Notes " becomes
            // "Notes", and one made only of white space is refused. The inverse uses the trimmed
            // form because that is what the document will hold.
            const std::string_view trimmed = core::trim_white_space(o.title);
            if (trimmed.empty()) {
              return std::unexpected(DomainError::of(Kind::InvalidDocumentTitle));
            }
            core::RenameDocument inverse{std::string(trimmed), doc.title};
            doc.title = std::string(trimmed);
            return inverse;
          },
          [&](const core::SetDocumentFavorite& o) -> Result {
            // The stale test comes before the no-op test. If the document is a favorite and the
            // operation expects false but asks for true, the caller hears that its view is out of
            // date, not that nothing would change. Status and parent follow the same order.
            if (doc.is_favorite != o.expected_favorite) {
              return std::unexpected(DomainError::of(Kind::StaleDocumentFavorite));
            }
            if (doc.is_favorite == o.favorite) {
              return std::unexpected(DomainError::of(Kind::NoOpDocumentFavorite));
            }
            core::SetDocumentFavorite inverse{o.favorite, doc.is_favorite};
            doc.is_favorite = o.favorite;
            return inverse;
          },
          [&](const core::SetDocumentStatus& o) -> Result {
            if (doc.status != o.expected_status) {
              return std::unexpected(DomainError::of(Kind::StaleDocumentStatus));
            }
            if (doc.status == o.status) {
              return std::unexpected(DomainError::of(Kind::NoOpDocumentStatus));
            }
            core::SetDocumentStatus inverse{o.status, doc.status};
            doc.status = o.status;
            return inverse;
          },
          [&](const core::MoveDocument& o) -> Result {
            if (doc.parent_document_id != o.expected_parent_document_id) {
              return std::unexpected(DomainError::of(Kind::StaleDocumentParent));
            }
            if (doc.parent_document_id == o.parent_document_id) {
              return std::unexpected(DomainError::of(Kind::NoOpDocumentMove));
            }
            // Takes both parents before the assignment below overwrites the old one.
            core::MoveDocument inverse{o.parent_document_id, doc.parent_document_id};
            doc.parent_document_id = o.parent_document_id;
            return inverse;
          },
      },
      op);
}

bool has_duplicate_ids(const std::vector<core::Block>& blocks) {
  // The views point into the ids of blocks, which stays unchanged while the set lives, so no
  // string is copied.
  std::unordered_set<std::string_view> seen;
  seen.reserve(blocks.size());
  for (const core::Block& block : blocks) {
    if (!seen.insert(block.id).second) return true;
  }
  return false;
}

}  // namespace

std::expected<AppliedPatch, core::DomainError> apply_change_set(
    const core::Document& document, const core::ChangeSet& change_set) {
  if (change_set.document_id != document.id || change_set.workspace_id != document.workspace_id) {
    return std::unexpected(DomainError::of(Kind::ChangeSetDocumentMismatch));
  }
  // A change set built on revision 4 is refused once the document is at 5, even if the blocks it
  // touches are unchanged.
  if (change_set.base_revision != document.revision) {
    return std::unexpected(
        DomainError::revision_conflict(change_set.base_revision, document.revision));
  }
  auto targets = check_list(document, change_set.operations);
  if (!targets) return std::unexpected(targets.error());
  // Lookups by id stop at the first match, so with two blocks of the same id an operation could
  // reach the wrong one.
  if (has_duplicate_ids(document.blocks)) {
    return std::unexpected(DomainError::with_text(
        Kind::NonTargetChanged, "the source document contains duplicate Block IDs"));
  }

  AppliedPatch applied;
  applied.document = document;
  for (const core::PatchOperation& op : change_set.operations) {
    auto inverse = apply_one(applied.document, op);
    if (!inverse) return std::unexpected(inverse.error());
    applied.inverse_operations.push_back(std::move(*inverse));
  }
  // Tested after all operations, so deleting the only block and inserting another in the same
  // change set is fine in either order. A change set that only replaces content or edits metadata
  // is not held to this.
  if (targets->reorders && applied.document.blocks.empty()) {
    return std::unexpected(DomainError::of(Kind::EmptyDocument));
  }
  if (applied.document.revision == std::numeric_limits<std::int64_t>::max()) {
    return std::unexpected(DomainError::of(Kind::RevisionOverflow));
  }
  // The revision rises by one per change set, however many operations it has, and the inverses do
  // not restore it.
  ++applied.document.revision;
  applied.document.updated_at = change_set.created_at;
  // Operations 1, 2, 3 are undone as 3, 2, 1, so each inverse finds the block order that its own
  // operation left behind, including the neighbours it uses as anchors.
  std::reverse(applied.inverse_operations.begin(), applied.inverse_operations.end());
  // The ids come from an ordered set, so they are sorted and unique and do not follow the order of
  // the operations. With only document operations the list is empty.
  applied.target_block_ids.assign(targets->all.begin(), targets->all.end());
  return applied;
}

}  // namespace orbel::storage::detail
