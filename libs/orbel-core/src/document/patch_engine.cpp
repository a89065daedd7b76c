// The patch engine. Stage 1 looks at the list alone, stage 2 at the source document, stage 3
// applies the operations to a copy, stage 4 checks that the copy changed only what the targets
// allow. Every refusal returns before the copy is handed out, so a caller never sees a partly
// applied patch. The in-place form works on the caller's document, which a refusal leaves
// partly changed for the caller to drop.

#include "orbel/core/document/patch_engine.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "orbel/core/document/block.hpp"
#include "orbel/core/document/block_validation.hpp"
#include "orbel/core/base/text.hpp"

namespace orbel::core {

namespace {

using Kind = DomainError::Kind;
using Failure = std::unexpected<DomainError>;

constexpr std::string_view kAnchorHalves =
    "anchor ID and expected Hash must either both be present or both be absent";

Failure error(Kind kind) { return Failure(DomainError::of(kind)); }
Failure error(Kind kind, std::string text) {
  return Failure(DomainError::with_text(kind, std::move(text)));
}

// The anchor of an insertion or a move: both halves absent, or both present and non-blank.
bool anchor_is_well_formed(const std::optional<std::string>& id,
                           const std::optional<std::string>& hash) {
  if (id.has_value() != hash.has_value()) return false;
  return !id.has_value() || (is_non_blank(*id) && is_non_blank(*hash));
}

// What stage 1 learns about the list.
struct ListFacts {
  std::unordered_set<std::string> targets;  // every id a block operation names
  std::unordered_set<std::string> replaced;
  std::unordered_set<std::string> deleted;
  std::vector<std::string> inserted;  // in list order; unique by the DuplicateTarget check
  bool changes_layout = false;        // an insertion, deletion or move
};

// Names `id` as a target; a second naming is DuplicateTarget.
std::expected<void, DomainError> add_target(ListFacts& facts, const std::string& id) {
  if (!facts.targets.insert(id).second) return error(Kind::DuplicateTarget, id);
  return {};
}

// The ids of the source document, for the check that an inserted block is new: a scan for the
// first insertion of a list, a set built once from the second on (a paste inserts tens of
// thousands, and a scan per insertion grows with their product).
class SourceIds {
 public:
  explicit SourceIds(const Document& document) : document_(document) {}

  bool contains(const std::string& id) {
    if (++lookups_ == 1) return find_block(document_, id) != nullptr;
    if (lookups_ == 2) {
      ids_.reserve(document_.blocks.size());
      for (const Block& block : document_.blocks) ids_.insert(block.id);
    }
    return ids_.contains(id);
  }

 private:
  const Document& document_;
  std::size_t lookups_ = 0;
  std::unordered_set<std::string_view> ids_;
};

std::expected<void, DomainError> check_inserted_block(SourceIds& source_ids,
                                                      const InsertBlock& insert) {
  const Block& block = insert.block;
  if (is_blank(block.id)) {
    return Failure(DomainError::invalid_block("inserted Block ID must not be empty"));
  }
  if (block.version < 1) {
    return Failure(DomainError::invalid_block("inserted Block version must be positive"));
  }
  if (auto valid = validate_block_content(block); !valid) return Failure(valid.error());
  if (block_hash(block) != block.content_hash) {
    return Failure(DomainError::invalid_block("inserted Block Hash does not match its content"));
  }
  if (source_ids.contains(block.id)) return error(Kind::BlockAlreadyExists, block.id);
  return {};
}

// Stage 1: every operation of the list, in order, before any is applied.
std::expected<ListFacts, DomainError> check_list(const Document& document,
                                                 std::span<const PatchOperation> operations) {
  if (operations.empty()) return error(Kind::EmptyPatch);
  ListFacts facts;
  SourceIds source_ids(document);
  bool metadata_seen = false;
  for (const PatchOperation& operation : operations) {
    std::expected<void, DomainError> checked;
    if (const auto* replace = std::get_if<ReplaceBlock>(&operation)) {
      checked = add_target(facts, replace->block_id);
      facts.replaced.insert(replace->block_id);
    } else if (const auto* insert = std::get_if<InsertBlock>(&operation)) {
      if (!anchor_is_well_formed(insert->after_block_id, insert->expected_after_hash)) {
        return error(Kind::InvalidBlockAnchor, std::string(kAnchorHalves));
      }
      checked = check_inserted_block(source_ids, *insert);
      if (checked) checked = add_target(facts, insert->block.id);
      facts.inserted.push_back(insert->block.id);
      facts.changes_layout = true;
    } else if (const auto* remove = std::get_if<DeleteBlock>(&operation)) {
      checked = add_target(facts, remove->block_id);
      facts.deleted.insert(remove->block_id);
      facts.changes_layout = true;
    } else if (const auto* move = std::get_if<MoveBlock>(&operation)) {
      if (!anchor_is_well_formed(move->after_block_id, move->expected_after_hash)) {
        return error(Kind::InvalidBlockAnchor, std::string(kAnchorHalves));
      }
      if (move->after_block_id && *move->after_block_id == move->block_id) {
        return error(Kind::InvalidBlockAnchor, "a Block cannot be positioned after itself");
      }
      checked = add_target(facts, move->block_id);
      facts.changes_layout = true;
    } else {
      if (metadata_seen) return error(Kind::DuplicateDocumentMetadata);
      metadata_seen = true;
    }
    if (!checked) return Failure(checked.error());
  }
  return facts;
}

// Raises a block version by one, refusing to wrap.
std::expected<void, DomainError> bump_version(Block& block) {
  if (block.version == std::numeric_limits<std::int64_t>::max()) {
    return error(Kind::BlockVersionOverflow, block.id);
  }
  ++block.version;
  return {};
}

// The anchor of an inverse: the block before `index`, or none when `index` is the first.
std::pair<std::optional<std::string>, std::optional<std::string>> predecessor_of(
    const std::vector<Block>& blocks, std::size_t index) {
  if (index == 0) return {std::nullopt, std::nullopt};
  const Block& before = blocks[index - 1];
  return {before.id, before.content_hash};
}

// Stage 3 for one operation: changes `doc` and returns the operation that undoes the change.
class OperationApplier {
 public:
  explicit OperationApplier(Document& doc) : doc_(doc) {}

  std::expected<PatchOperation, DomainError> operator()(const ReplaceBlock& op) {
    if (auto valid = validate_block_content(op.replacement); !valid) {
      return Failure(valid.error());
    }
    auto index = find_guarded_block(doc_.blocks, op.block_id, op.expected_hash);
    if (!index) return Failure(index.error());
    Block& block = doc_.blocks[*index];
    BlockContent old_content = block_content_of(block);
    if (auto bumped = bump_version(block); !bumped) return Failure(bumped.error());
    block.kind = op.replacement.kind;
    block.content = op.replacement.content;
    block.properties = op.replacement.properties;
    block.original_markdown = op.replacement.original_markdown;
    block.markdown_source = op.replacement.markdown_source;
    block.body = op.replacement.body;
    refresh_block_hash(block);
    return ReplaceBlock{block.id, block.content_hash, std::move(old_content)};
  }

  std::expected<PatchOperation, DomainError> operator()(const InsertBlock& op) {
    std::size_t position = 0;
    if (op.after_block_id) {
      auto anchor = find_anchor(*op.after_block_id, *op.expected_after_hash);
      if (!anchor) return Failure(anchor.error());
      position = *anchor + 1;
    }
    doc_.blocks.insert(doc_.blocks.begin() + static_cast<std::ptrdiff_t>(position), op.block);
    last_inserted_ = position;
    return DeleteBlock{op.block.id, op.block.content_hash};
  }

  std::expected<PatchOperation, DomainError> operator()(const DeleteBlock& op) {
    auto index = find_guarded_block(doc_.blocks, op.block_id, op.expected_hash);
    if (!index) return Failure(index.error());
    auto [after_id, after_hash] = predecessor_of(doc_.blocks, *index);
    Block removed = std::move(doc_.blocks[*index]);
    doc_.blocks.erase(doc_.blocks.begin() + static_cast<std::ptrdiff_t>(*index));
    return InsertBlock{std::move(after_id), std::move(after_hash), std::move(removed)};
  }

  std::expected<PatchOperation, DomainError> operator()(const MoveBlock& op) {
    auto index = find_guarded_block(doc_.blocks, op.block_id, op.expected_hash);
    if (!index) return Failure(index.error());
    if (op.after_block_id) {
      auto anchor = find_guarded_block(doc_.blocks, *op.after_block_id, *op.expected_after_hash);
      if (!anchor) return Failure(anchor.error());
    }
    auto [before_id, before_hash] = predecessor_of(doc_.blocks, *index);
    const bool stays = op.after_block_id ? before_id == op.after_block_id : !before_id;
    if (stays) return error(Kind::NoOpBlockMove, op.block_id);

    Block moved = std::move(doc_.blocks[*index]);
    doc_.blocks.erase(doc_.blocks.begin() + static_cast<std::ptrdiff_t>(*index));
    if (auto bumped = bump_version(moved); !bumped) return Failure(bumped.error());
    std::size_t position = 0;
    if (op.after_block_id) {
      // Found above; looked up again because removing the moved block shifted it.
      auto anchor = find_guarded_block(doc_.blocks, *op.after_block_id, *op.expected_after_hash);
      if (!anchor) return Failure(anchor.error());
      position = *anchor + 1;
    }
    MoveBlock inverse{moved.id, moved.content_hash, std::move(before_id), std::move(before_hash)};
    doc_.blocks.insert(doc_.blocks.begin() + static_cast<std::ptrdiff_t>(position),
                       std::move(moved));
    return inverse;
  }

  std::expected<PatchOperation, DomainError> operator()(const RenameDocument& op) {
    if (doc_.title != op.expected_title) return error(Kind::StaleDocumentTitle);
    std::string_view trimmed = trim_white_space(op.title);
    if (trimmed.empty()) return error(Kind::InvalidDocumentTitle);
    std::string old_title = std::exchange(doc_.title, std::string(trimmed));
    return RenameDocument{doc_.title, std::move(old_title)};
  }

  std::expected<PatchOperation, DomainError> operator()(const SetDocumentFavorite& op) {
    if (doc_.is_favorite != op.expected_favorite) return error(Kind::StaleDocumentFavorite);
    if (doc_.is_favorite == op.favorite) return error(Kind::NoOpDocumentFavorite);
    const bool old_value = std::exchange(doc_.is_favorite, op.favorite);
    return SetDocumentFavorite{doc_.is_favorite, old_value};
  }

  std::expected<PatchOperation, DomainError> operator()(const SetDocumentStatus& op) {
    if (doc_.status != op.expected_status) return error(Kind::StaleDocumentStatus);
    if (doc_.status == op.status) return error(Kind::NoOpDocumentStatus);
    const DocumentStatus old_value = std::exchange(doc_.status, op.status);
    return SetDocumentStatus{doc_.status, old_value};
  }

  std::expected<PatchOperation, DomainError> operator()(const MoveDocument& op) {
    // std::optional equality: both absent, or both present with the same bytes.
    if (doc_.parent_document_id != op.expected_parent_document_id) {
      return error(Kind::StaleDocumentParent);
    }
    if (doc_.parent_document_id == op.parent_document_id) return error(Kind::NoOpDocumentMove);
    std::optional<std::string> old_parent =
        std::exchange(doc_.parent_document_id, op.parent_document_id);
    return MoveDocument{doc_.parent_document_id, std::move(old_parent)};
  }

  // `blocks`, one after another, after the block inserted last.
  void insert_after_last(std::vector<Block> blocks) {
    const std::size_t at = last_inserted_ + 1;
    const std::size_t count = blocks.size();
    doc_.blocks.insert(doc_.blocks.begin() + static_cast<std::ptrdiff_t>(at),
                       std::make_move_iterator(blocks.begin()),
                       std::make_move_iterator(blocks.end()));
    last_inserted_ = at + count - 1;
  }

 private:
  // The anchor of an insertion: the block inserted last when it is the one named (a paste
  // chains each block after the one before, and a search from the top for each grows with
  // their product), else the search of `find_guarded_block`. Ids are unique in the document
  // while the operations apply, so the block found is the one the search would find.
  std::expected<std::size_t, DomainError> find_anchor(const std::string& id,
                                                      const std::string& expected_hash) {
    if (last_inserted_ < doc_.blocks.size() && doc_.blocks[last_inserted_].id == id) {
      const Block& block = doc_.blocks[last_inserted_];
      if (block.content_hash != expected_hash) {
        return Failure(DomainError::stale_block_hash(id, expected_hash, block.content_hash));
      }
      return last_inserted_;
    }
    return find_guarded_block(doc_.blocks, id, expected_hash);
  }

  Document& doc_;
  std::size_t last_inserted_ = std::numeric_limits<std::size_t>::max();
};

// Stage 3 over the whole list. A chain of insertions, each after the block the one before it
// inserted with that block's hash (what a paste sends), goes into the list in one step once its
// first block is in: one at a time, each would move every block after it again.
std::expected<void, DomainError> apply_operations(Document& document,
                                                  std::span<const PatchOperation> operations,
                                                  std::vector<PatchOperation>& inverses) {
  OperationApplier apply_one(document);
  for (std::size_t i = 0; i < operations.size(); ++i) {
    auto inverse = std::visit(apply_one, operations[i]);
    if (!inverse) return Failure(inverse.error());
    inverses.push_back(std::move(*inverse));
    const auto* previous = std::get_if<InsertBlock>(&operations[i]);
    if (previous == nullptr) continue;
    std::vector<Block> chain;
    for (std::size_t next = i + 1; next < operations.size(); ++next) {
      const auto* insert = std::get_if<InsertBlock>(&operations[next]);
      if (insert == nullptr || !insert->after_block_id ||
          *insert->after_block_id != previous->block.id ||
          *insert->expected_after_hash != previous->block.content_hash) {
        break;
      }
      chain.push_back(insert->block);
      inverses.emplace_back(DeleteBlock{insert->block.id, insert->block.content_hash});
      previous = insert;
    }
    i += chain.size();
    if (!chain.empty()) apply_one.insert_after_last(std::move(chain));
  }
  return {};
}

// What stage 2 records of the source: where each id stands, and the non-target blocks in
// document order (as indices into the source's blocks).
struct SourceFacts {
  std::unordered_map<std::string_view, std::size_t> index;
  std::vector<std::size_t> non_targets;
};

// The smaller of a failing id found so far and `id`, so that a failure is reported for the
// byte-first id without sorting when every id passes.
void keep_first(std::optional<std::string_view>& first, std::string_view id) {
  if (!first || id < *first) first = id;
}

// Stage 4's block rules, one by one, in their order, so that a failure names its fault. Only
// reached when `result_plainly_sound` did not vouch for the result.
std::expected<void, DomainError> check_result_blocks(const Document& source, const Document& result,
                                                     const ListFacts& facts,
                                                     const SourceFacts& kept) {
  std::unordered_map<std::string_view, std::size_t> result_index;
  result_index.reserve(result.blocks.size());
  for (std::size_t i = 0; i < result.blocks.size(); ++i) {
    if (!result_index.emplace(result.blocks[i].id, i).second) {
      return error(Kind::NonTargetChanged, "the resulting document contains duplicate Block IDs");
    }
  }

  std::optional<std::string_view> failed;
  for (const Block& block : source.blocks) {
    auto found = result_index.find(block.id);
    bool ok = false;
    if (facts.deleted.contains(block.id)) {
      ok = found == result_index.end();
    } else if (found != result_index.end()) {
      ok = facts.replaced.contains(block.id) ||
           result.blocks[found->second].content_hash == block.content_hash;
    }
    if (!ok) keep_first(failed, block.id);
  }
  if (failed) return error(Kind::NonTargetChanged, std::string(*failed));

  for (const std::string& id : facts.inserted) {
    if (!result_index.contains(id)) keep_first(failed, id);
  }
  if (failed) return error(Kind::NonTargetChanged, std::string(*failed));

  std::unordered_set<std::string_view> inserted(facts.inserted.begin(), facts.inserted.end());
  std::size_t next = 0;
  bool order_kept = true;
  for (const Block& block : result.blocks) {
    if (!kept.index.contains(block.id) && !inserted.contains(block.id)) {
      return error(Kind::NonTargetChanged, "unexpected Block membership");
    }
    if (facts.targets.contains(block.id)) continue;
    if (next >= kept.non_targets.size() || source.blocks[kept.non_targets[next]].id != block.id) {
      order_kept = false;
    }
    ++next;
  }
  if (!order_kept || next != kept.non_targets.size()) {
    return error(Kind::NonTargetChanged, "non-target Block order");
  }
  return {};
}

// One pass that implies every rule of `check_result_blocks`: the non-target blocks stand in the
// result as in the source (same ids and hashes, same order), and the target blocks in the
// result are the targets less the deleted ones, once each, the moved ones with their hashes.
// Spares building an index of the result on every patch.
bool result_plainly_sound(const Document& source, const Document& result, const ListFacts& facts,
                          const SourceFacts& kept) {
  std::vector<const Block*> present_targets;
  std::size_t next = 0;
  for (const Block& block : result.blocks) {
    if (facts.targets.contains(block.id)) {
      present_targets.push_back(&block);
      continue;
    }
    if (next == kept.non_targets.size()) return false;
    const Block& original = source.blocks[kept.non_targets[next++]];
    if (original.id != block.id || original.content_hash != block.content_hash) return false;
  }
  if (next != kept.non_targets.size()) return false;
  if (present_targets.size() != facts.targets.size() - facts.deleted.size()) return false;
  auto by_id = [](const Block* a, const Block* b) { return a->id < b->id; };
  std::sort(present_targets.begin(), present_targets.end(), by_id);
  // A set, not a search of the list per block: a paste inserts tens of thousands.
  const std::unordered_set<std::string_view> inserted(facts.inserted.begin(),
                                                      facts.inserted.end());
  for (std::size_t i = 0; i < present_targets.size(); ++i) {
    const Block& block = *present_targets[i];
    if (i > 0 && present_targets[i - 1]->id == block.id) return false;
    if (facts.deleted.contains(block.id)) return false;
    if (inserted.contains(block.id) || facts.replaced.contains(block.id)) continue;
    // A moved block: it keeps its hash.
    auto found = kept.index.find(block.id);
    if (found == kept.index.end()) return false;
    if (source.blocks[found->second].content_hash != block.content_hash) return false;
  }
  return true;
}

std::expected<AppliedPatch, DomainError> apply_at(const Document& document,
                                                  std::span<const PatchOperation> operations,
                                                  Timestamp updated_at) {
  auto facts = check_list(document, operations);
  if (!facts) return Failure(facts.error());

  // Stage 2. The views point into the caller's document, which nothing here changes.
  SourceFacts kept;
  kept.index.reserve(document.blocks.size());
  kept.non_targets.reserve(document.blocks.size());
  for (std::size_t i = 0; i < document.blocks.size(); ++i) {
    const std::string& id = document.blocks[i].id;
    if (!kept.index.emplace(id, i).second) {
      return error(Kind::NonTargetChanged, "the source document contains duplicate Block IDs");
    }
    if (!facts->targets.contains(id)) kept.non_targets.push_back(i);
  }

  // Stage 3.
  AppliedPatch applied{document, {}, {}};
  applied.inverse_operations.reserve(operations.size());
  if (auto done = apply_operations(applied.document, operations, applied.inverse_operations);
      !done) {
    return Failure(done.error());
  }

  // Stage 4.
  if (facts->changes_layout && applied.document.blocks.empty()) {
    return error(Kind::EmptyDocument);
  }
  if (!result_plainly_sound(document, applied.document, *facts, kept)) {
    if (auto checked = check_result_blocks(document, applied.document, *facts, kept); !checked) {
      return Failure(checked.error());
    }
  }
  if (applied.document.revision == std::numeric_limits<std::int64_t>::max()) {
    return error(Kind::RevisionOverflow);
  }
  ++applied.document.revision;
  applied.document.updated_at = updated_at;
  std::reverse(applied.inverse_operations.begin(), applied.inverse_operations.end());
  applied.target_block_ids.assign(facts->targets.begin(), facts->targets.end());
  std::sort(applied.target_block_ids.begin(), applied.target_block_ids.end());
  return applied;
}

// Stage 4 in place compares the result's non-target blocks with the source's by a print of
// their id and hash each, the source itself being gone by then. An edit hashes every block's id
// and hash twice, so the hash reads eight bytes a step (std::hash's mixing showed in profiles of
// one-block edits); it guards against our own faults, not against chosen input.
std::uint64_t text_print(std::string_view text) {
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ text.size();
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, 8);
    h = (h ^ word) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 31;
  }
  if (n > 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, n);
    h = (h ^ word) * 0x94D049BB133111EBULL;
  }
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ULL;
  return h ^ (h >> 32);
}

std::uint64_t id_and_hash_print(std::uint64_t id_print, const Block& block) {
  return (id_print * 0x9E3779B97F4A7C15ULL) ^ text_print(block.content_hash);
}

// A set of ids (views that must outlive it) in one open-addressed table: a node set allocates
// per block, which an edit of a large document would pay on every keystroke.
class IdSet {
 public:
  explicit IdSet(std::size_t expected) {
    std::size_t capacity = 16;
    while (capacity < expected * 2) capacity *= 2;
    slots_.resize(capacity);
    mask_ = capacity - 1;
  }

  // False when `id` is already in.
  bool insert(std::string_view id, std::uint64_t print) {
    for (std::size_t i = print & mask_;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (!slot.used) {
        slot = {print, id, true};
        return true;
      }
      if (slot.print == print && slot.id == id) return false;
    }
  }

  bool contains(std::string_view id, std::uint64_t print) const {
    for (std::size_t i = print & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (!slot.used) return false;
      if (slot.print == print && slot.id == id) return true;
    }
  }

 private:
  struct Slot {
    std::uint64_t print = 0;
    std::string_view id;
    bool used = false;
  };
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

// `result_plainly_sound` against what stage 2 recorded of the source: the prints of its
// non-target blocks in order, and the hash of each target it holds.
bool in_place_result_sound(const Document& result, const ListFacts& facts, const IdSet& targets,
                           const std::vector<std::uint64_t>& non_target_prints,
                           const std::unordered_map<std::string, std::string>& target_hashes) {
  std::vector<const Block*> present_targets;
  std::size_t next = 0;
  for (const Block& block : result.blocks) {
    const std::uint64_t id_print = text_print(block.id);
    if (targets.contains(block.id, id_print)) {
      present_targets.push_back(&block);
      continue;
    }
    if (next == non_target_prints.size()) return false;
    if (non_target_prints[next++] != id_and_hash_print(id_print, block)) return false;
  }
  if (next != non_target_prints.size()) return false;
  if (present_targets.size() != facts.targets.size() - facts.deleted.size()) return false;
  auto by_id = [](const Block* a, const Block* b) { return a->id < b->id; };
  std::sort(present_targets.begin(), present_targets.end(), by_id);
  // A set, not a search of the list per block: a paste inserts tens of thousands.
  const std::unordered_set<std::string_view> inserted(facts.inserted.begin(),
                                                      facts.inserted.end());
  for (std::size_t i = 0; i < present_targets.size(); ++i) {
    const Block& block = *present_targets[i];
    if (i > 0 && present_targets[i - 1]->id == block.id) return false;
    if (facts.deleted.contains(block.id)) return false;
    if (inserted.contains(block.id) || facts.replaced.contains(block.id)) continue;
    auto found = target_hashes.find(block.id);
    if (found == target_hashes.end() || found->second != block.content_hash) return false;
  }
  return true;
}

std::expected<AppliedInPlace, DomainError> apply_in_place_at(
    Document& document, std::span<const PatchOperation> operations, Timestamp updated_at) {
  auto facts = check_list(document, operations);
  if (!facts) return Failure(facts.error());

  // The targets by the same print (views into `facts`, which outlives every use).
  IdSet targets(facts->targets.size());
  for (const std::string& id : facts->targets) targets.insert(id, text_print(id));

  // Stage 2, recorded before anything changes (the views die with the first operation).
  std::vector<std::uint64_t> non_target_prints;
  non_target_prints.reserve(document.blocks.size());
  std::unordered_map<std::string, std::string> target_hashes;
  {
    IdSet seen(document.blocks.size());
    for (const Block& block : document.blocks) {
      const std::uint64_t id_print = text_print(block.id);
      if (!seen.insert(block.id, id_print)) {
        return error(Kind::NonTargetChanged, "the source document contains duplicate Block IDs");
      }
      if (targets.contains(block.id, id_print)) {
        target_hashes.emplace(block.id, block.content_hash);
      } else {
        non_target_prints.push_back(id_and_hash_print(id_print, block));
      }
    }
  }

  // Stage 3.
  AppliedInPlace applied;
  applied.inverse_operations.reserve(operations.size());
  if (auto done = apply_operations(document, operations, applied.inverse_operations); !done) {
    return Failure(done.error());
  }

  // Stage 4. Without the source the fault cannot be named: the operations of stage 3 never
  // touch a non-target block, so this is a check that they kept to that.
  if (facts->changes_layout && document.blocks.empty()) return error(Kind::EmptyDocument);
  if (!in_place_result_sound(document, *facts, targets, non_target_prints, target_hashes)) {
    return error(Kind::NonTargetChanged, "non-target Block order");
  }
  if (document.revision == std::numeric_limits<std::int64_t>::max()) {
    return error(Kind::RevisionOverflow);
  }
  ++document.revision;
  document.updated_at = updated_at;
  std::reverse(applied.inverse_operations.begin(), applied.inverse_operations.end());
  applied.target_block_ids.assign(facts->targets.begin(), facts->targets.end());
  std::sort(applied.target_block_ids.begin(), applied.target_block_ids.end());
  return applied;
}

}  // namespace

std::expected<AppliedPatch, DomainError> apply_change_set(const Document& document,
                                                          const ChangeSet& change_set) {
  if (change_set.document_id != document.id || change_set.workspace_id != document.workspace_id) {
    return error(Kind::ChangeSetDocumentMismatch);
  }
  if (change_set.base_revision != document.revision) {
    return Failure(DomainError::revision_conflict(change_set.base_revision, document.revision));
  }
  return apply_at(document, change_set.operations, change_set.created_at);
}

std::expected<AppliedInPlace, DomainError> apply_change_set_in_place(Document& document,
                                                                     const ChangeSet& change_set) {
  if (change_set.document_id != document.id || change_set.workspace_id != document.workspace_id) {
    return error(Kind::ChangeSetDocumentMismatch);
  }
  if (change_set.base_revision != document.revision) {
    return Failure(DomainError::revision_conflict(change_set.base_revision, document.revision));
  }
  return apply_in_place_at(document, change_set.operations, change_set.created_at);
}

std::expected<AppliedPatch, DomainError> apply_patch_operations(
    const Document& document, std::span<const PatchOperation> operations, const Clock& clock) {
  // Read once, before the work: the change is stamped with the time of the call.
  return apply_at(document, operations, clock.now());
}

std::expected<std::size_t, DomainError> find_guarded_block(std::span<const Block> blocks,
                                                           std::string_view block_id,
                                                           std::string_view expected_hash) {
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].id != block_id) continue;
    if (blocks[i].content_hash != expected_hash) {
      return Failure(DomainError::stale_block_hash(
          std::string(block_id), std::string(expected_hash), blocks[i].content_hash));
    }
    return i;
  }
  return error(Kind::BlockNotFound, std::string(block_id));
}

std::vector<std::string> operation_referenced_block_ids(const PatchOperation& operation) {
  std::vector<std::string> ids;
  if (const auto* replace = std::get_if<ReplaceBlock>(&operation)) {
    ids.push_back(replace->block_id);
  } else if (const auto* remove = std::get_if<DeleteBlock>(&operation)) {
    ids.push_back(remove->block_id);
  } else if (const auto* insert = std::get_if<InsertBlock>(&operation)) {
    if (insert->after_block_id) ids.push_back(*insert->after_block_id);
  } else if (const auto* move = std::get_if<MoveBlock>(&operation)) {
    ids.push_back(move->block_id);
    if (move->after_block_id && *move->after_block_id != move->block_id) {
      ids.push_back(*move->after_block_id);
    }
  }
  return ids;
}

}  // namespace orbel::core
