// The one-block commands: update_block, insert_block, insert_mermaid_block, delete_block,
// move_block, set_todo_checked and merge_block_backward.

#include "editor/block_commands_internal.hpp"

#include "editor/editor_test_support.hpp"
#include "orbel/core/document/block_body.hpp"

namespace orbel::desktop::editor {
namespace {

using core::BlockKind;
using testing::EditorTest;
using testing::expect_error;

// Each test follows one pattern: `seed` stores a document from Markdown, a command runs on it with
// a block id and the content hash seen there, and the test reads either the returned document or
// the stored one. Two kinds of refusal are kept apart. Some errors come from the command's own
// checks and have a specific code, such as `BLOCK_NOT_FOUND`. The others surface at the commit as
// the general `INVALID_CHANGE`. Moving a check from one place to the other changes the code the
// caller sees.
class BlockCommands : public EditorTest {};

// --- update_block -------------------------------------------------------------------------

TEST_F(BlockCommands, UpdateKeepsPropertiesAndReadsTheSourceByTheBlocksKind) {
  auto document = seed("- [x] done\n\n```py\nold\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n");
  const auto& todo = document.blocks[0];
  auto result = update_block(state(), document.id, todo.id, "**still** done", todo.content_hash);
  ASSERT_TRUE(result) << result.error().message;
  // An update leaves the focus where it is, so it names no focus block.
  EXPECT_FALSE(result->focus_block_id);
  const auto& updated = result->document.blocks[0];
  EXPECT_EQ(updated.content, "still done");
  EXPECT_EQ(updated.properties, todo.properties);

  const auto& code = result->document.blocks[1];
  // `code` refers into the `result` that this statement replaces. It may serve as an argument here
  // but must not be read afterwards, which is why the next check goes through `result` again. The
  // same holds for `table` below.
  result = update_block(state(), document.id, code.id, "new *code*", code.content_hash);
  ASSERT_TRUE(result) << result.error().message;
  // The asterisks survive because code is not parsed as inline Markdown. The call passes no
  // language, so "py" can only come from the block as it was.
  EXPECT_EQ(result->document.blocks[1].body, core::BlockBody(core::CodeContent{"new *code*", "py"}));

  const auto& table = result->document.blocks[2];
  result = update_block(state(), document.id, table.id, "| x |\n|:---:|\n| y |", table.content_hash);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->document.blocks[2].kind, BlockKind::Table);
  // The plain text of a table is its cells, here header x and body y on separate lines. The
  // alignment row adds nothing to it.
  EXPECT_EQ(result->document.blocks[2].content, "x\ny");
  EXPECT_FALSE(result->document.blocks[2].original_markdown);
  // `update_block` takes no expected revision, so three updates in a row succeed and take the
  // document from revision 0 to 3. Only the block hash guards against a stale edit.
  EXPECT_EQ(result->document.revision, 3);
}

// The three sources hold no table, two tables and nothing at all. Each is refused with the same
// error, although the hash is current, and the count of 0 shows that no change set was written.
TEST_F(BlockCommands, UpdateOfATableNeedsExactlyOneTable) {
  auto document = seed("| a |\n|---|\n| 1 |\n");
  const auto& table = document.blocks[0];
  for (std::string_view source : {"just text", "| a |\n|---|\n\n| b |\n|---|\n", ""}) {
    expect_error(update_block(state(), document.id, table.id, std::string(source),
                              table.content_hash),
                 "INVALID_MARKDOWN_TABLE", "表格结构不完整，请检查分隔行和列数");
  }
  EXPECT_EQ(change_count(document.id), 0);
}

TEST_F(BlockCommands, UpdateRefusals) {
  auto document = seed("a\n");
  const auto& block = document.blocks[0];
  expect_error(update_block(state(), document.id, "missing", "x", block.content_hash),
               "BLOCK_NOT_FOUND", "目标段落不存在");
  // Each case spoils one input and keeps the others valid, so that the refusal can have only one
  // cause: an outdated hash, a text of 1'048'577 bytes (1024 * 1024 + 1, one byte over 1 MiB), or
  // a NUL inside the text. The NUL case passes its length of 3 explicitly, since a string built
  // from the bare literal would end after "a".
  struct Case {
    std::string content;
    std::string hash;
  };
  for (const Case& c : {Case{"x", "stale"}, Case{std::string(1'048'577, 'x'), block.content_hash},
                        Case{std::string("a\0b", 3), block.content_hash}}) {
    auto result = update_block(state(), document.id, block.id, c.content, c.hash);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "INVALID_CHANGE");
  }
  // Compares the whole stored document, so a refusal that still advanced the revision or touched a
  // hash would show up here.
  EXPECT_EQ(stored(document.id), document);
}

// --- insert_block -------------------------------------------------------------------------

TEST_F(BlockCommands, InsertPlacesAnEmptyBlockOfTheKindAndFocusesIt) {
  auto document = seed("a\n\nb\n");
  const auto& a = document.blocks[0];
  // The new block goes directly after the anchor: with `a` at index 0 it lands at index 1 and
  // pushes b to index 2. The 0 after the hash is the expected revision.
  auto result = insert_block(state(), document.id, a.id, a.content_hash, 0, BlockKind::ThematicBreak);
  ASSERT_TRUE(result) << result.error().message;
  const auto& rule = result->document.blocks[1];
  EXPECT_EQ(rule.kind, BlockKind::ThematicBreak);
  // A thematic break has no text, yet its source is not empty: it is "---" from the start.
  EXPECT_EQ(rule.markdown_source, "---");
  EXPECT_EQ(rule.version, 1);
  EXPECT_EQ(result->focus_block_id, rule.id);

  // With neither an anchor id nor a hash the block goes to the front of the document. The expected
  // revision is now 1 because the first insert was stored; passing 0 again would be a conflict.
  result = insert_block(state(), document.id, std::nullopt, std::nullopt, 1, BlockKind::Todo);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->document.blocks.front().kind, BlockKind::Todo);
  EXPECT_EQ(result->document.blocks.front().id, result->focus_block_id);
}

TEST_F(BlockCommands, InsertRefusals) {
  auto document = seed("a\n");
  const auto& a = document.blocks[0];
  // A table is refused by its kind alone: the anchor and its hash are valid here. An empty table
  // has no columns to start from, so tables have a command of their own.
  expect_error(insert_block(state(), document.id, a.id, a.content_hash, 0, BlockKind::Table),
               "INVALID_BLOCK", "请通过表格命令创建表格");
  // Both members are optional so that the cases can pass half an anchor. An id and its hash belong
  // together: either one without the other is refused, just like an outdated hash or an unknown
  // id.
  struct Anchor {
    std::optional<std::string> id;
    std::optional<std::string> hash;
  };
  // The anchor is checked by the commit only.
  for (const Anchor& anchor : {Anchor{a.id, std::nullopt}, Anchor{std::nullopt, a.content_hash},
                               Anchor{a.id, "stale"}, Anchor{"missing", a.content_hash}}) {
    auto result = insert_block(state(), document.id, anchor.id, anchor.hash, 0, BlockKind::Paragraph);
    ASSERT_FALSE(result);
    // An unknown anchor gives `INVALID_CHANGE` here, whereas `insert_mermaid_block` answers
    // `BLOCK_NOT_FOUND` for the same mistake.
    EXPECT_EQ(result.error().code, "INVALID_CHANGE");
  }
  EXPECT_EQ(change_count(document.id), 0);
}

// --- insert_mermaid_block -------------------------------------------------------------------

TEST_F(BlockCommands, MermaidAppendsTheStarterFlowchart) {
  auto document = seed("a\n\nb\n");
  const auto& last = document.blocks[1];
  // Anchored on the last block, so the diagram becomes block 2 of 3.
  auto result = insert_mermaid_block(state(), document.id, last.id, last.content_hash, 0);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_EQ(result->document.blocks.size(), 3u);
  const auto& diagram = result->document.blocks[2];
  const std::string expected =
      "flowchart LR\n    A[\"主题\"]\n    B[\"分支一\"]\n    C[\"分支二\"]\n\n    A --> B\n    A --> C\n";
  // Counts UTF-8 bytes, not characters: 68 ASCII bytes plus 8 Chinese characters of 3 bytes each
  // make 92. This pins the literal itself, so an accidental change to its spaces, labels or
  // encoding fails here before the comparisons below.
  EXPECT_EQ(expected.size(), 92u);
  EXPECT_EQ(diagram.content, expected);
  // The source of a code block is the bare code without the ``` fences. The language is kept
  // beside it, both in the body and in the properties, and the two must agree.
  EXPECT_EQ(diagram.markdown_source, expected);
  EXPECT_EQ(diagram.body, core::BlockBody(core::CodeContent{expected, "mermaid"}));
  EXPECT_EQ(diagram.properties, (core::JsonObject{{"language", core::JsonValue("mermaid")}}));
  EXPECT_EQ(result->focus_block_id, diagram.id);
}

// Unlike `insert_block`, this command looks at the anchor itself before the commit, so it can tell
// a vanished anchor from a changed one. The id is looked up first: "missing" comes with the wrong
// hash "h" and is still answered as not found.
TEST_F(BlockCommands, MermaidNeedsItsAnchorAsSeen) {
  auto document = seed("a\n");
  expect_error(insert_mermaid_block(state(), document.id, "missing", "h", 0), "BLOCK_NOT_FOUND",
               "插入位置已不存在");
  expect_error(insert_mermaid_block(state(), document.id, document.blocks[0].id, "stale", 0),
               "STALE_BLOCK_HASH", "插入位置已变化，请重试");
  EXPECT_EQ(change_count(document.id), 0);
}

// --- delete_block -------------------------------------------------------------------------

TEST_F(BlockCommands, DeleteFocusesTheNeighbourBeforeElseAfter) {
  // Deleting b (1) focuses a (0) and deleting c (2) focuses b (1). Only a (0), which has nothing
  // before it, passes the focus on to the block after it, b (1).
  struct Case {
    std::size_t deleted;
    std::size_t focus;  // index in the document before the delete
  };
  for (const Case& c : {Case{1, 0}, Case{0, 1}, Case{2, 1}}) {
    // Seeded anew for each case, since every delete stores a change and the calls expect revision
    // 0. This copy also keeps the ids from before the delete, which the focus check needs.
    auto document = seed("a\n\nb\n\nc\n");
    const auto& target = document.blocks[c.deleted];
    auto result = delete_block(state(), document.id, target.id, target.content_hash, 0);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->document.blocks.size(), 2u);
    EXPECT_EQ(result->focus_block_id, document.blocks[c.focus].id) << c.deleted;
  }
  auto document = seed("a\n");
  expect_error(delete_block(state(), document.id, "missing", "h", 0), "BLOCK_NOT_FOUND",
               "目标段落不存在");
}

// A document never becomes empty: the patch rules refuse the deletion of its only block, so
// the command cannot answer its "no focus" case and fails at the commit instead.
TEST_F(BlockCommands, TheOnlyBlockStays) {
  auto document = seed("a\n");
  auto result = delete_block(state(), document.id, document.blocks[0].id,
                             document.blocks[0].content_hash, 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "INVALID_CHANGE");
  EXPECT_EQ(stored(document.id), document);
}

// --- move_block ---------------------------------------------------------------------------

TEST_F(BlockCommands, MoveEndsAtTheTargetIndex) {
  // `to` is the index the block has once the move is done, not the gap it is dropped into. For 0
  // -> 2, taking out a leaves b, c, and placing it at index 2 gives b, c, a. Read as "before the
  // old index 2", the same call would give b, a, c, which is the result of 0 -> 1.
  struct Case {
    std::size_t from;
    std::uint64_t to;
    std::vector<std::string> order;
  };
  for (const Case& c : {Case{0, 2, {"b", "c", "a"}}, Case{2, 0, {"c", "a", "b"}},
                        Case{0, 1, {"b", "a", "c"}}, Case{2, 1, {"a", "c", "b"}}}) {
    auto document = seed("a\n\nb\n\nc\n");
    const auto& moved = document.blocks[c.from];
    auto result = move_block(state(), document.id, moved.id, moved.content_hash, c.to, 0);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(texts(result->document), c.order) << c.from << " -> " << c.to;
    EXPECT_EQ(result->focus_block_id, moved.id);
  }
}

TEST_F(BlockCommands, MoveRefusals) {
  auto document = seed("a\n\nb\n\nc\n");
  const auto& first = document.blocks[0];
  expect_error(move_block(state(), document.id, "missing", "h", 0, 0), "BLOCK_NOT_FOUND",
               "目标段落不存在");
  // Three blocks have the indexes 0 to 2, so 3 is the first one out of range. There is no "one
  // past the end" for appending.
  expect_error(move_block(state(), document.id, first.id, first.content_hash, 3, 0),
               "INVALID_BLOCK_POSITION", "目标位置超出文档范围");
  expect_error(move_block(state(), document.id, first.id, first.content_hash, 0, 0),
               "UNCHANGED_BLOCK_POSITION", "段落已位于目标位置");
  // The target 2 is valid and differs from the current index, so the call gets past the position
  // checks and only the hash is left to fail, at the commit.
  auto stale = move_block(state(), document.id, first.id, "stale", 2, 0);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, "INVALID_CHANGE");
  EXPECT_EQ(change_count(document.id), 0);
}

// --- set_todo_checked ---------------------------------------------------------------------

TEST_F(BlockCommands, CheckingATodoChangesOnlyCheckedAndTheText) {
  // The block is built by hand to carry a second property, `ordinal`. If the command built the
  // properties afresh instead of changing `checked` within them, the 4 would be lost and the
  // comparison below would fail.
  auto todo = testing::inline_block(BlockKind::Todo, "task",
                                    core::JsonObject{{"checked", core::JsonValue(false)},
                                                     {"ordinal", core::JsonValue(4)}});
  auto document = seed_blocks({todo});
  auto result = set_todo_checked(state(), document.id, todo.id, "task *now*", true,
                                 todo.content_hash, 0);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->document.blocks[0].properties,
            (core::JsonObject{{"checked", core::JsonValue(true)}, {"ordinal", core::JsonValue(4)}}));
  // The text is passed along with the tick and parsed as inline Markdown, so an edit in progress
  // and the new state land in one change.
  EXPECT_EQ(result->document.blocks[0].content, "task now");
  EXPECT_EQ(result->focus_block_id, todo.id);
}

TEST_F(BlockCommands, CheckingRefusals) {
  auto document = seed("plain\n\n- [ ] task\n");
  const auto& paragraph = document.blocks[0];
  const auto& todo = document.blocks[1];
  expect_error(set_todo_checked(state(), document.id, "missing", "x", true, "h", 0),
               "BLOCK_NOT_FOUND", "目标段落不存在");
  // Both remaining refusals use current hashes, so they come from the kind of the block and from
  // the NUL in the text, not from a stale block.
  expect_error(set_todo_checked(state(), document.id, paragraph.id, "plain", true,
                                paragraph.content_hash, 0),
               "INVALID_BLOCK_KIND", "只有待办段落可以切换完成状态");
  expect_error(set_todo_checked(state(), document.id, todo.id, std::string("\0", 1), true,
                                todo.content_hash, 0),
               "INVALID_BLOCK", "段落内容无效，请调整后重试");
  EXPECT_EQ(change_count(document.id), 0);
}

// --- merge_block_backward -----------------------------------------------------------------

TEST_F(BlockCommands, MergeJoinsTheSourceOntoThePreviousBlock) {
  auto document = seed("# a\n\nb\n\nc\n");
  const auto& heading = document.blocks[0];
  const auto& b = document.blocks[1];
  // The arguments run: current id, previous id, the current block's source, current hash, previous
  // hash. Ids and hashes are all strings, so the compiler does not notice a swapped pair.
  auto result = merge_block_backward(state(), document.id, b.id, heading.id, "*b*", b.content_hash,
                                     heading.content_hash, 0);
  ASSERT_TRUE(result) << result.error().message;
  // The previous block survives with its id and kind while b disappears and c moves up to index 1.
  // The sources are joined, "a" + "*b*" = "a*b*", and the text "ab" is read from the result. The
  // "# " is not part of a heading's source; the kind stands for it.
  EXPECT_EQ(texts(result->document), (std::vector<std::string>{"ab", "c"}));
  EXPECT_EQ(result->document.blocks[0].kind, BlockKind::Heading1);
  EXPECT_EQ(result->document.blocks[0].markdown_source, "a*b*");
  EXPECT_EQ(result->focus_block_id, heading.id);
}

TEST_F(BlockCommands, MergeOntoACodeBlockAppendsToItsCode) {
  auto document = seed("```js\nlet a\n```\n\nb\n");
  const auto& code = document.blocks[0];
  const auto& b = document.blocks[1];
  auto result = merge_block_backward(state(), document.id, b.id, code.id, " = 1", b.content_hash,
                                     code.content_hash, 0);
  ASSERT_TRUE(result) << result.error().message;
  // "let a" and " = 1" are joined as they are: no line break is put between them and the leading
  // space is not trimmed.
  EXPECT_EQ(result->document.blocks[0].body, core::BlockBody(core::CodeContent{"let a = 1", "js"}));
}

TEST_F(BlockCommands, MergeRefusals) {
  auto document = seed("a\n\nb\n\nc\n");
  const auto& a = document.blocks[0];
  const auto& b = document.blocks[1];
  const auto& c = document.blocks[2];
  expect_error(merge_block_backward(state(), document.id, "missing", a.id, "", "h",
                                    a.content_hash, 0),
               "BLOCK_NOT_FOUND", "目标段落不存在");
  // The named previous block must sit directly before the current one. `a` is the first block and
  // has none, and in the next call `a` is two places before `c`. Both are refused on position
  // although every hash is current.
  expect_error(merge_block_backward(state(), document.id, a.id, a.id, "a", a.content_hash,
                                    a.content_hash, 0),
               "STALE_BLOCK_POSITION", "前一个段落已变化，请重试");
  expect_error(merge_block_backward(state(), document.id, c.id, a.id, "c", c.content_hash,
                                    a.content_hash, 0),
               "STALE_BLOCK_POSITION", "前一个段落已变化，请重试");
  expect_error(merge_block_backward(state(), document.id, b.id, a.id, "b", b.content_hash,
                                    "stale", 0),
               "STALE_BLOCK_HASH", "前一个段落已变化，请重试");
  // The two hashes are checked in different places: a stale previous block gets its own
  // `STALE_BLOCK_HASH`, while a stale current block is only found at the commit.
  auto stale_current = merge_block_backward(state(), document.id, b.id, a.id, "b", "stale",
                                            a.content_hash, 0);
  ASSERT_FALSE(stale_current);
  EXPECT_EQ(stale_current.error().code, "INVALID_CHANGE");
  EXPECT_EQ(stored(document.id), document);
}

}  // namespace
}  // namespace orbel::desktop::editor
