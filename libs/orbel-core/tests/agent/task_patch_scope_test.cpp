/*
 * Runs validate_scoped_patch over small documents and compares its outcome as text. A document is
 * built first, a scope is frozen from it, and the operations take their expected hashes from the
 * same blocks, so an unaltered set agrees and a case fails for what it changes. That makes the
 * order matter: a block edited after the scope was taken counts as stale. The tests go from the
 * operation limit and the action flags to inserts, the fixed anchor and text selections, and their
 * expected errors also show which check comes first.
 */
#include "orbel/core/agent/task_patch_scope.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orbel/core/document/block.hpp"
#include "orbel/core/markdown/markdown.hpp"

namespace orbel::core {
namespace {

using Kind = DomainError::Kind;

constexpr std::int64_t kFrozen = 1'700'000'000;
// Sixty seconds after the scopes are frozen, so they lie in the past for the validator. A scope
// frozen at kFrozen + 61 is one second ahead of this clock.
const FakeClock kClock(*Timestamp::from_unix(kFrozen + 60, 0));

// The text goes through the Markdown parser, so source, content and body agree from the start,
// which the selection rules later insist on. The caller gives the id, which lets expected messages
// name the block.
Block paragraph(std::string id, std::string text) {
  auto content = content_from_markdown_source(BlockKind::Paragraph, text);
  EXPECT_TRUE(content);
  auto block = new_block_with_id(std::move(id), std::move(*content));
  EXPECT_TRUE(block);
  return *block;
}

Document document_of(std::size_t blocks) {
  Document document;
  document.id = "d1";
  document.workspace_id = "w1";
  document.title = "Notes";
  document.revision = 3;
  for (std::size_t i = 0; i < blocks; ++i) {
    document.blocks.push_back(paragraph("b" + std::to_string(i), "text " + std::to_string(i)));
  }
  return document;
}

// A "blocks" scope that reads and writes every block of `document`, with no action allowed.
TaskScope blocks_scope(const Document& document) {
  TaskScope scope;
  scope.task_id = "t1";
  scope.instruction = "edit";
  scope.level = ScopeLevel::Blocks;
  scope.read_scope.frozen_at = *Timestamp::from_unix(kFrozen, 0);
  scope.read_scope.note_ids = {document.id};
  scope.read_scope.frozen_documents = {{document.id, document.revision}};
  scope.write_scope.note_ids = {document.id};
  for (const Block& block : document.blocks) {
    scope.read_scope.block_ids.push_back(block.id);
    // Version and hash are copied, not linked to the document: replacing a block afterwards makes
    // this snapshot stale.
    scope.read_scope.frozen_blocks.push_back({block.id, block.version, block.content_hash});
    // The write ids keep document order. The higher limit for whole rewrites depends on it, as the
    // swapped case in OperationLimit shows.
    scope.write_scope.block_ids.push_back(block.id);
  }
  return scope;
}

// A "document" task that may insert only after block `anchor`.
TaskScope document_scope(const Document& document, const std::string& anchor) {
  TaskScope scope = blocks_scope(document);
  scope.level = ScopeLevel::Document;
  // Only the write side shrinks. The read side still covers the whole document, so the anchor has
  // the frozen snapshot that the anchor check asks for.
  scope.write_scope.block_ids = {anchor};
  scope.write_scope.allow_insert_adjacent = true;
  scope.write_scope.insert_after_block_id = anchor;
  return scope;
}

ReplaceBlock replace(const Block& block, std::string text) {
  auto content = content_from_markdown_source(block.kind, text);
  EXPECT_TRUE(content);
  return ReplaceBlock{block.id, block.content_hash, std::move(*content)};
}

std::vector<PatchOperation> rewrite_all(const Document& document) {
  std::vector<PatchOperation> operations;
  for (const Block& block : document.blocks) operations.emplace_back(replace(block, "new"));
  return operations;
}

// A chain of `count` inserts after `anchor`, each after the block the previous one inserted.
std::vector<PatchOperation> insert_chain(const Block& anchor, std::size_t count) {
  std::vector<PatchOperation> operations;
  std::string after_id = anchor.id;
  std::string after_hash = anchor.content_hash;
  for (std::size_t i = 0; i < count; ++i) {
    Block block = paragraph("n" + std::to_string(i), "new " + std::to_string(i));
    operations.emplace_back(InsertBlock{after_id, after_hash, block});
    // Moves the guard on to the block just made. With anchor b1 and count 2, n0 follows b1 and n1
    // follows n0, each carrying the hash of the block before it.
    after_id = block.id;
    after_hash = block.content_hash;
  }
  return operations;
}

std::string outcome(const std::expected<CheckedPatch, DomainError>& result) {
  // Text of the whole error, payload included, so a case pins down which block or limit is named
  // and not just the kind.
  return result ? std::string("ok") : result.error().debug_string();
}

std::string error_of(const DomainError& error) { return error.debug_string(); }

TEST(TaskPatchScope, OperationLimit) {
  const Document hundred = document_of(100);
  const TaskScope rewrite_scope = blocks_scope(hundred);
  const std::string too_many_32 = error_of(DomainError::too_many_patch_operations(32));

  // 100 operations pass although the usual limit is 32, since every block is replaced, in order
  // and with its kind and properties unchanged.
  EXPECT_EQ(outcome(validate_scoped_patch(hundred, rewrite_scope, rewrite_all(hundred), kClock)),
            "ok");

  // One block more than 512, so even a complete rewrite is refused, and the error names 512 in
  // place of 32.
  const Document big = document_of(513);
  EXPECT_EQ(outcome(validate_scoped_patch(big, blocks_scope(big), rewrite_all(big), kClock)),
            error_of(DomainError::too_many_patch_operations(512)));

  // Each change takes away one condition of a complete rewrite. The 100 operations are then
  // measured against 32, and that limit is applied before other problems, such as a document task
  // without an anchor, are looked at.
  const struct {
    const char* name;
    std::function<void(std::vector<PatchOperation>&, TaskScope&)> change;
  } breaks_rewrite[] = {
      {"one kind changed",
       [](std::vector<PatchOperation>& ops, TaskScope&) {
         std::get<ReplaceBlock>(ops[7]).replacement.kind = BlockKind::Quote;
       }},
      {"last two swapped",
       [](std::vector<PatchOperation>& ops, TaskScope&) { std::swap(ops[98], ops[99]); }},
      {"properties differ",
       [](std::vector<PatchOperation>& ops, TaskScope&) {
         std::get<ReplaceBlock>(ops[0]).replacement.properties.insert_or_assign("x", 1);
       }},
      {"write scope lists another document too",
       [](std::vector<PatchOperation>&, TaskScope& s) { s.write_scope.note_ids.push_back("d2"); }},
      {"write scope block order differs",
       [](std::vector<PatchOperation>&, TaskScope& s) {
         std::swap(s.write_scope.block_ids[0], s.write_scope.block_ids[1]);
       }},
      {"level document",
       [](std::vector<PatchOperation>&, TaskScope& s) { s.level = ScopeLevel::Document; }},
  };
  for (const auto& c : breaks_rewrite) {
    std::vector<PatchOperation> operations = rewrite_all(hundred);
    TaskScope scope = rewrite_scope;
    c.change(operations, scope);
    EXPECT_EQ(outcome(validate_scoped_patch(hundred, scope, operations, kClock)), too_many_32)
        << c.name;
  }

  const Document small = document_of(3);
  // 33 is one above the limit. The scope does not allow a rename either, so the expected error
  // shows that the count is checked before the action flags.
  std::vector<PatchOperation> renames(33, RenameDocument{"Notes", "x"});
  EXPECT_EQ(outcome(validate_scoped_patch(small, blocks_scope(small), renames, kClock)),
            too_many_32);
}

TEST(TaskPatchScope, FrozenTimeDocumentAndActions) {
  // Fourteen blocks make three deletes too many without permission for large ones: 5 * 3 = 15 is
  // more than 14.
  const Document document = document_of(14);
  const TaskScope base = blocks_scope(document);
  auto with_actions = [&](ActionScope actions) {
    TaskScope scope = base;
    scope.action_scope = actions;
    return scope;
  };
  const ActionScope none{};
  // Filled by position: the third flag is for archiving and the fourth for deleting, as the cases
  // that switch off just one of them show. Reordering the struct's fields would silently change
  // what the cases below test.
  const ActionScope all{true, true, true, true, true};
  const auto& b0 = document.blocks[0];
  const std::vector<PatchOperation> three_deletes = {
      DeleteBlock{"b0", b0.content_hash}, DeleteBlock{"b1", document.blocks[1].content_hash},
      DeleteBlock{"b2", document.blocks[2].content_hash}};

  struct Case {
    const char* name;
    TaskScope scope;
    std::vector<PatchOperation> operations;
    std::string expected;
  };
  TaskScope future = base;
  future.read_scope.frozen_at = *Timestamp::from_unix(kFrozen + 61, 0);
  TaskScope elsewhere = base;
  elsewhere.write_scope.note_ids = {"d9"};
  // Where a scope is meant to pass, the expected text can be an error from a later step. Archived
  // to Deleted gets past the scope with allowDelete and then fails as stale, because the document
  // is not archived. The insert case fails with all action flags on, since that permission sits in
  // the write scope as allow_insert_adjacent, and a favorite change is refused with all of them on
  // too. The final case gives a wrong hash and no permission, and the permission error wins.
  const std::vector<Case> cases = {
      {"frozen one second in the future", future, {RenameDocument{"Notes", "x"}}, "ScopeNotFrozen"},
      {"document outside the write scope",
       elsewhere,
       {RenameDocument{"Notes", "x"}},
       "DocumentOutOfScope(\"d1\")"},
      {"favorite never allowed",
       with_actions(all),
       {SetDocumentFavorite{false, true}},
       "FavoriteOutOfScope"},
      {"archive needs allowArchive",
       with_actions(ActionScope{true, true, false, true, true}),
       {SetDocumentStatus{DocumentStatus::Active, DocumentStatus::Archived}},
       "ArchiveDocumentOutOfScope"},
      {"archived to deleted needs allowDelete only",
       with_actions(ActionScope{false, false, false, true, false}),
       {SetDocumentStatus{DocumentStatus::Archived, DocumentStatus::Deleted}},
       "StaleDocumentStatus"},
      {"delete refused without allowDelete",
       with_actions(ActionScope{true, true, true, false, true}),
       {SetDocumentStatus{DocumentStatus::Archived, DocumentStatus::Deleted}},
       "DeleteDocumentOutOfScope"},
      {"active to active passes the scope",
       with_actions(none),
       {SetDocumentStatus{DocumentStatus::Active, DocumentStatus::Active}},
       "NoOpDocumentStatus"},
      {"rename needs allowRename",
       with_actions(none),
       {RenameDocument{"Notes", "x"}},
       "RenameOutOfScope"},
      {"move document needs allowMove",
       with_actions(none),
       {MoveDocument{{}, "p"}},
       "MoveDocumentOutOfScope"},
      {"replace outside the write blocks",
       with_actions(all),
       {ReplaceBlock{"zz", "h", BlockContent{}}},
       "BlockOutOfScope(\"zz\")"},
      {"delete needs allowDelete",
       with_actions(none),
       {DeleteBlock{"b0", b0.content_hash}},
       "DeleteBlockOutOfScope"},
      {"move block needs allowMove",
       with_actions(none),
       {MoveBlock{"b0", b0.content_hash, "b1", document.blocks[1].content_hash}},
       "MoveBlockOutOfScope"},
      {"insert needs allowInsertAdjacent",
       with_actions(all),
       {InsertBlock{"b0", b0.content_hash, paragraph("n", "n")}},
       "InsertBlockOutOfScope"},
      {"three deletes in fourteen blocks",
       with_actions(ActionScope{false, false, false, true, false}), three_deletes,
       "LargeDeleteRequiresConfirmation"},
      {"three deletes with allowLargeDelete", with_actions(all), three_deletes, "ok"},
      {"scope errors before stale guards",
       with_actions(none),
       {DeleteBlock{"b0", "stale"}},
       "DeleteBlockOutOfScope"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(validate_scoped_patch(document, c.scope, c.operations, kClock)), c.expected)
        << c.name;
  }

  // Five times two deletes do not exceed ten blocks.
  const Document ten = document_of(10);
  TaskScope delete_scope = blocks_scope(ten);
  delete_scope.action_scope.allow_delete = true;
  const std::vector<PatchOperation> two_deletes = {DeleteBlock{"b0", ten.blocks[0].content_hash},
                                                   DeleteBlock{"b1", ten.blocks[1].content_hash}};
  EXPECT_EQ(outcome(validate_scoped_patch(ten, delete_scope, two_deletes, kClock)), "ok");
}

TEST(TaskPatchScope, InsertsAndDiffs) {
  const Document document = document_of(3);
  TaskScope scope = blocks_scope(document);
  scope.write_scope.block_ids = {"b1"};
  scope.write_scope.allow_insert_adjacent = true;
  scope.action_scope.allow_move = true;
  const Block& b1 = document.blocks[1];

  // An insert after a block inserted earlier in the same patch, though that block is not
  // writable; then a move of b1 after the new block.
  auto chain = insert_chain(b1, 2);
  const Block& second = std::get<InsertBlock>(chain[1]).block;
  // The move copies id and hash out of `second` before emplace_back may relocate the vector's
  // elements. After this line `second` must not be used.
  chain.emplace_back(MoveBlock{"b1", b1.content_hash, second.id, second.content_hash});
  auto checked = validate_scoped_patch(document, scope, chain, kClock);
  ASSERT_TRUE(checked) << checked.error().debug_string();
  ASSERT_EQ(checked->diff.size(), 3u);  // b1, n0, n1 in byte order
  // The moved block gets a diff as well, although its text is the same before and after.
  EXPECT_EQ(checked->diff[0],
            (BlockDiff{"b1", b1.content, b1.content, BlockKind::Paragraph, BlockKind::Paragraph}));
  EXPECT_EQ(checked->diff[1].block_id, "n0");
  EXPECT_EQ(checked->diff[1].before, "");
  EXPECT_EQ(checked->diff[1].after, "new 0");
  EXPECT_EQ(checked->applied.document.blocks.size(), 5u);

  // An insert anchored after a block that is neither writable nor inserted.
  auto stray = insert_chain(document.blocks[0], 1);
  EXPECT_EQ(outcome(validate_scoped_patch(document, scope, stray, kClock)),
            "BlockOutOfScope(\"b0\")");
  // Without an anchor, the first block of the document must be writable.
  std::vector<PatchOperation> first = {InsertBlock{{}, {}, paragraph("n", "n")}};
  EXPECT_EQ(outcome(validate_scoped_patch(document, scope, first, kClock)),
            "BlockOutOfScope(\"b0\")");
  // A deleted block's diff keeps its kind on both sides and has an empty `after`.
  // One delete of three blocks is over a fifth of the document.
  scope.action_scope.allow_delete = true;
  // 5 * 1 = 5 is more than 3, so allow_delete alone is not enough here, and the same operation
  // passes once the large-delete flag is added.
  const std::vector<PatchOperation> delete_b1 = {DeleteBlock{"b1", b1.content_hash}};
  EXPECT_EQ(outcome(validate_scoped_patch(document, scope, delete_b1, kClock)),
            "LargeDeleteRequiresConfirmation");
  scope.action_scope.allow_large_delete = true;
  auto deleted = validate_scoped_patch(document, scope, delete_b1, kClock);
  ASSERT_TRUE(deleted) << deleted.error().debug_string();
  EXPECT_EQ(
      deleted->diff,
      (std::vector<BlockDiff>{{"b1", b1.content, "", BlockKind::Paragraph, BlockKind::Paragraph}}));
}

TEST(TaskPatchScope, FixedInsertAnchor) {
  const Document document = document_of(3);
  const Block& anchor = document.blocks[1];
  const TaskScope base = document_scope(document, anchor.id);
  TaskScope renamer = base;
  renamer.action_scope.allow_rename = true;
  TaskScope no_anchor = base;
  no_anchor.write_scope.insert_after_block_id.reset();
  TaskScope unfrozen_anchor = base;
  unfrozen_anchor.read_scope.frozen_blocks.erase(unfrozen_anchor.read_scope.frozen_blocks.begin() +
                                                 1);
  TaskScope gone_anchor = base;
  gone_anchor.write_scope.insert_after_block_id = "gone";
  TaskScope blocks_level = base;
  // Keeps the anchor while the level changes, to show that the chain rule follows the anchor and
  // not the level.
  blocks_level.level = ScopeLevel::Blocks;

  auto with_rename = [](std::vector<PatchOperation> ops) {
    // Goes in front of the chain: a rename there is not counted as an insert, so one rename and 16
    // inserts pass as 17 operations.
    ops.insert(ops.begin(), RenameDocument{"Notes", "Renamed"});
    return ops;
  };
  auto second_after_anchor = insert_chain(anchor, 2);
  // Both inserts now name b1 with its correct hash, so nothing is stale. It is the broken chain
  // that is refused: n1 has to follow n0.
  std::get<InsertBlock>(second_after_anchor[1]).after_block_id = anchor.id;
  std::get<InsertBlock>(second_after_anchor[1]).expected_after_hash = anchor.content_hash;
  auto missing_hash = insert_chain(anchor, 1);
  std::get<InsertBlock>(missing_hash[0]).expected_after_hash.reset();

  // The chain must hold 1 to 16 inserts: an empty patch and a rename alone are refused just as 17
  // inserts are. Problems with the anchor itself are reported as InvalidTaskScope, problems with
  // the chain as InsertBlockOutOfScope. A chain that is right in itself can still fail on the
  // action flags, as the rename without allowRename does.
  const struct {
    const char* name;
    const TaskScope& scope;
    std::vector<PatchOperation> operations;
    std::string expected;
  } cases[] = {
      {"sixteen inserts", base, insert_chain(anchor, 16), "ok"},
      {"seventeen inserts", base, insert_chain(anchor, 17), "InsertBlockOutOfScope"},
      {"no operation", base, {}, "InsertBlockOutOfScope"},
      {"a document task without anchor", no_anchor, insert_chain(anchor, 1),
       "InvalidTaskScope(\"a document task requires a fixed insert anchor\")"},
      {"anchor no longer in the document", gone_anchor, insert_chain(anchor, 1),
       "InvalidTaskScope(\"a document task insert anchor must still exist in the frozen "
       "document\")"},
      {"anchor without snapshot", unfrozen_anchor, insert_chain(anchor, 1),
       "InvalidTaskScope(\"fixed insert anchor has no frozen Block snapshot\")"},
      {"leading rename without allowRename", base, with_rename(insert_chain(anchor, 16)),
       "RenameOutOfScope"},
      {"leading rename outside the sixteen", renamer, with_rename(insert_chain(anchor, 16)), "ok"},
      {"only a rename", renamer, {RenameDocument{"Notes", "Renamed"}}, "InsertBlockOutOfScope"},
      {"second insert after the anchor", base, second_after_anchor, "InsertBlockOutOfScope"},
      {"expected anchor hash missing", base, missing_hash, "InsertBlockOutOfScope"},
      {"a replace in the chain", base, {replace(anchor, "x")}, "InsertBlockOutOfScope"},
      {"blocks level with an anchor still needs the chain",
       blocks_level,
       {replace(anchor, "x")},
       "InsertBlockOutOfScope"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(validate_scoped_patch(document, c.scope, c.operations, kClock)), c.expected)
        << c.name;
  }
}

// A selection of "world" in the blocks' source "hello world" (bytes 6 to 11).
struct SelectionFixture {
  Document document = document_of(0);
  TaskScope scope;

  SelectionFixture() {
    document.blocks = {paragraph("b0", "hello world"), paragraph("b1", "second *line*")};
    scope = blocks_scope(document);
    scope.document_write_mode = DocumentWriteMode::ReplaceSelection;
    auto select = [](const Block& block, std::uint64_t start, std::uint64_t end) {
      // Start is included and end is not, both in bytes of the source: 6 to 11 picks the 5 bytes
      // of "world". The hash and length of the whole source are kept beside them, so the range is
      // tied to exactly this text.
      std::string_view source = block_source_text(block);
      return FrozenSelectionBlock{
          block.id, block.content_hash, sha256_hex_of_str(source), source.size(), start, end};
    };
    scope.selection_snapshot = TaskSelectionSnapshot{
        document.id,
        document.revision,
        {select(document.blocks[0], 6, 11), select(document.blocks[1], 0, 6)}};
  }
};

TEST(TaskPatchScope, TextSelection) {
  const SelectionFixture f;
  const Block& b0 = f.document.blocks[0];
  const Block& b1 = f.document.blocks[1];
  const std::string outside =
      "InvalidTaskScope(\"selection replacement for Block b0 changes data outside its authorized "
      "source range\")";
  const std::string disagree =
      "InvalidTaskScope(\"a text-selection replacement's Markdown source and structured content "
      "disagree\")";

  // Starts from a replacement that is allowed: "hello there" keeps the 6 bytes before the range,
  // and "other *line*" keeps the end of b1 though the new word is one byte shorter. The change
  // then touches the b0 operation alone.
  auto edit = [&](std::function<void(ReplaceBlock&)> change) {
    ReplaceBlock first = replace(b0, "hello there");
    change(first);
    return std::vector<PatchOperation>{first, replace(b1, "other *line*")};
  };
  // A replacement is compared with the selected block at the same position, so swapped operations
  // are reported against b0. The two disagree cases change content or body but leave the source as
  // it was, within its range. The NUL case gives length 7 for the 6 bytes of "hello " and the NUL;
  // with that prefix kept, it gets past the range check and is refused as invalid Markdown.
  const struct {
    const char* name;
    std::vector<PatchOperation> operations;
    std::string expected;
  } cases[] = {
      {"only the selected ranges change", edit([](ReplaceBlock&) {}), "ok"},
      {"a byte before start changes",
       edit([&](ReplaceBlock& r) { r = replace(b0, "Hello there"); }),
       "InvalidTaskScope(\"selection replacement for Block b0 modifies Markdown outside the "
       "authorized range\")"},
      {"operations in another order",
       {replace(b1, "other *line*"), replace(b0, "hello there")},
       "InvalidTaskScope(\"selection replacement for Block b0 changes data outside its "
       "authorized source range\")"},
      {"one operation too few",
       {replace(b0, "hello there")},
       "InvalidTaskScope(\"a text-selection proposal must replace every selected Block exactly "
       "once\")"},
      {"not a replacement",
       {DeleteBlock{"b0", b0.content_hash}, replace(b1, "other *line*")},
       "InvalidTaskScope(\"a text-selection proposal may contain only ReplaceBlock "
       "operations\")"},
      {"kind changed", edit([](ReplaceBlock& r) { r.replacement.kind = BlockKind::Quote; }),
       outside},
      {"original Markdown added",
       edit([](ReplaceBlock& r) { r.replacement.original_markdown = "x"; }), outside},
      {"stale expected hash", edit([](ReplaceBlock& r) { r.expected_hash = "x"; }), outside},
      {"no Markdown source", edit([](ReplaceBlock& r) { r.replacement.markdown_source.reset(); }),
       "InvalidTaskScope(\"selection replacement for Block b0 has no canonical Markdown "
       "source\")"},
      {"content disagrees with the source",
       edit([](ReplaceBlock& r) { r.replacement.content = "hello here"; }), disagree},
      {"body disagrees with the source", edit([](ReplaceBlock& r) { r.replacement.body.reset(); }),
       disagree},
      {"source with a NUL byte",
       edit([](ReplaceBlock& r) { r.replacement.markdown_source = std::string("hello \0", 7); }),
       "InvalidBlock(\"Markdown contains a NUL byte\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(validate_scoped_patch(f.document, f.scope, c.operations, kClock)), c.expected)
        << c.name;
  }

  // A stale selection is refused by the selection check first.
  Document moved = f.document;
  // Same id and again version 1, so just the hash gives the change away; this is why the error
  // shows equal versions.
  moved.blocks[0] = paragraph("b0", "hello world!");
  EXPECT_EQ(outcome(validate_scoped_patch(moved, f.scope, edit([](ReplaceBlock&) {}), kClock)),
            "StaleReadBlock { block_id: \"b0\", expected_version: 1, actual_version: 1 }");
}

TEST(TaskPatchScope, SelectionOfCodeAndTableBlocks) {
  // Built by hand, so its parts have to be kept in step here. The language is stored twice, as a
  // property and in the body, and the two must agree; markdown_source is the bare code with no
  // fence around it.
  BlockContent code_content;
  code_content.kind = BlockKind::CodeBlock;
  code_content.content = "let x = 1;";
  code_content.properties.insert_or_assign("language", "rust");
  code_content.markdown_source = "let x = 1;";
  code_content.body = CodeContent{"let x = 1;", "rust"};
  auto code = new_block_with_id("c0", code_content);
  ASSERT_TRUE(code) << code.error().debug_string();
  auto table_blocks = parse_markdown_blocks("| a | b |\n|---|---|\n| 1 | 2 |");
  ASSERT_TRUE(table_blocks);
  ASSERT_EQ(table_blocks->size(), 1u);
  Block table = table_blocks->front();
  table.id = "t0";

  Document document = document_of(0);
  document.blocks = {*code, table};
  // document_write_mode is left at its default. The selection rules apply all the same once the
  // snapshot below is set.
  TaskScope scope = blocks_scope(document);
  // With the range from 0 to the full length no byte lies outside it, so these cases test whether
  // source and structured content agree.
  auto select_all = [](const Block& block) {
    std::string_view source = block_source_text(block);
    return FrozenSelectionBlock{
        block.id, block.content_hash, sha256_hex_of_str(source), source.size(), 0, source.size()};
  };
  scope.selection_snapshot =
      TaskSelectionSnapshot{document.id, document.revision, {select_all(*code), select_all(table)}};

  // Starts from code_content, whose language property stays "rust". Passing "go" therefore changes
  // the body alone and makes the two disagree.
  auto code_replacement = [&](std::string text, std::string language) {
    BlockContent c = code_content;
    c.content = text;
    c.markdown_source = text;
    c.body = CodeContent{text, std::move(language)};
    return ReplaceBlock{"c0", code->content_hash, std::move(c)};
  };
  auto table_replacement = [&](std::string_view markdown) {
    auto parsed = parse_markdown_blocks(markdown);
    EXPECT_TRUE(parsed);
    BlockContent c = block_content_of(parsed->front());
    // The table's own properties are carried over and original_markdown is cleared, since a
    // selection replacement that adds original Markdown is refused, as TextSelection shows.
    c.properties = table.properties;
    c.original_markdown.reset();
    c.markdown_source = std::string(markdown);
    return ReplaceBlock{"t0", table.content_hash, std::move(c)};
  };
  const std::string new_table = "| a | b |\n|---|---|\n| 3 | 4 |";

  const struct {
    const char* name;
    std::vector<PatchOperation> operations;
    std::string expected;
  } cases[] = {
      {"code and table agree",
       {code_replacement("let y = 2;", "rust"), table_replacement(new_table)},
       "ok"},
      {"code language differs from its property",
       {code_replacement("let y = 2;", "go"), table_replacement(new_table)},
       "InvalidTaskScope(\"a text-selection replacement's Markdown source and structured content "
       "disagree\")"},
      {"table content differs from what its source parses to",
       {code_replacement("let y = 2;", "rust"),
        [&] {
          // One trailing space in content, with the source untouched, is enough for a refusal. The
          // lambda is called on the spot, so the entry can be altered after it is built.
          ReplaceBlock r = table_replacement(new_table);
          r.replacement.content += " ";
          return r;
        }()},
       "InvalidTaskScope(\"a text-selection replacement's Markdown source and structured content "
       "disagree\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(validate_scoped_patch(document, scope, c.operations, kClock)), c.expected)
        << c.name;
  }
}

TEST(TaskPatchScope, RequireBlockInWriteScope) {
  // "b" does not match "B": ids are compared with regard to case, and the error carries the id
  // that was asked for.
  const std::vector<std::string> ids = {"a", "B"};
  EXPECT_TRUE(require_block_in_write_scope(ids, "a"));
  EXPECT_EQ(require_block_in_write_scope(ids, "b").error(),
            DomainError::with_text(Kind::BlockOutOfScope, "b"));
  // An empty list permits nothing; it does not mean that there is no limit.
  EXPECT_FALSE(require_block_in_write_scope({}, "a"));
}

}  // namespace
}  // namespace orbel::core
