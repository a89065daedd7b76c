// cut_blocks, split_block and paste_markdown: what each leaves in the document, its focus, and
// its refusals.

#include "editor/range_commands_internal.hpp"

#include "editor/editor_test_support.hpp"
#include "orbel/core/document/block_body.hpp"

namespace orbel::desktop::editor {
namespace {

using core::BlockKind;
using testing::EditorTest;
using testing::expect_error;

class RangeCommands : public EditorTest {
 protected:
  // Cuts blocks [from, to] of `document` as seen.
  EditorResult<DocumentChangeResult> cut(const core::Document& document, std::size_t from,
                                         std::size_t to, std::string before, std::string after,
                                         std::optional<DocumentRangeReplacement> replacement = {}) {
    std::vector<std::string> block_ids, hashes;
    for (std::size_t k = from; k <= to; ++k) {
      block_ids.push_back(document.blocks[k].id);
      hashes.push_back(document.blocks[k].content_hash);
    }
    return cut_blocks(state(), document.id, block_ids, hashes, before, after, replacement,
                      document.revision);
  }
};

TEST_F(RangeCommands, APlainCutJoinsTheKeptPieces) {
  struct Case {
    std::string markdown;
    std::size_t from, to;
    std::string before, after;
    std::vector<std::string> texts;
    std::vector<BlockKind> kinds;
  };
  const std::vector<Case> cases = {
      // One block: both pieces come from it and nothing is deleted.
      {"abxcd\n", 0, 0, "ab", "cd", {"abcd"}, {BlockKind::Paragraph}},
      // From the start of a heading into a to-do: the to-do survives under the heading's id.
      {"# title\n\n- [x] task rest\n\nend\n", 0, 1, "", "rest", {"rest", "end"},
       {BlockKind::Todo, BlockKind::Paragraph}},
      // Text kept before the selection: the first block keeps its kind.
      {"# title\n\n- [ ] task rest\n", 0, 1, "ti", "rest", {"tirest"}, {BlockKind::Heading1}},
      // Everything, nothing kept: one empty paragraph.
      {"a\n\nb\n", 0, 1, "", "", {""}, {BlockKind::Paragraph}},
  };
  for (const Case& c : cases) {
    auto document = seed(c.markdown);
    auto result = cut(document, c.from, c.to, c.before, c.after);
    ASSERT_TRUE(result) << c.markdown << ": " << result.error().message;
    EXPECT_EQ(texts(result->document), c.texts) << c.markdown;
    EXPECT_EQ(kinds(result->document), c.kinds) << c.markdown;
    EXPECT_EQ(result->document.blocks[0].id, document.blocks[c.from].id) << c.markdown;
    EXPECT_EQ(result->focus_block_id, document.blocks[c.from].id) << c.markdown;
  }
}

TEST_F(RangeCommands, ACutTodoKeepsTheLastBlocksProperties) {
  auto document = seed("# title\n\n  - [x] task rest\n");
  auto result = cut(document, 0, 1, "", "rest");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->document.blocks[0].properties, document.blocks[1].properties);
}

TEST_F(RangeCommands, CuttingWholeBlocksFocusesNextToTheGap) {
  struct Case {
    std::size_t from, to;
    std::size_t focus;  // index before the cut
    std::vector<std::string> texts;
  };
  for (const Case& c : {Case{0, 1, 2, {"c", "d"}}, Case{1, 2, 0, {"a", "d"}},
                        Case{2, 3, 1, {"a", "b"}}}) {
    auto document = seed("a\n\nb\n\nc\n\nd\n");
    auto result = cut(document, c.from, c.to, "", "");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(texts(result->document), c.texts);
    EXPECT_EQ(result->focus_block_id, document.blocks[c.focus].id);
  }
}

TEST_F(RangeCommands, TypingOverASelectionStartingWithATableLeavesAParagraph) {
  auto document = seed("| a |\n|---|\n| 1 |\n\nlast words\n");
  auto result = cut(document, 0, 1, "", " words", InlineTextReplacement{"typed"});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(texts(result->document), (std::vector<std::string>{"typed words"}));
  EXPECT_EQ(kinds(result->document), (std::vector<BlockKind>{BlockKind::Paragraph}));
  EXPECT_EQ(result->focus_block_id, document.blocks[0].id);
}

TEST_F(RangeCommands, AParagraphBreakOverARangeContinuesTheLastBlocksStyle) {
  struct Case {
    std::string markdown;
    BlockKind tail_kind;
    core::JsonObject tail_properties;
  };
  for (const Case& c :
       {Case{"first\n\n## heading end\n", BlockKind::Paragraph, {}},
        Case{"first\n\n- [x] task end\n", BlockKind::Todo, {{"checked", core::JsonValue(false)}}},
        Case{"| a |\n|---|\n| 1 |\n\n| b |\n|---|\n| 2 |\n", BlockKind::Paragraph, {}}}) {
    auto document = seed(c.markdown);
    auto result = cut(document, 0, 1, "", "", ParagraphBreakReplacement{});
    ASSERT_TRUE(result) << c.markdown << ": " << result.error().message;
    ASSERT_EQ(result->document.blocks.size(), 2u) << c.markdown;
    const auto& tail = result->document.blocks[1];
    EXPECT_EQ(tail.kind, c.tail_kind) << c.markdown;
    EXPECT_EQ(tail.properties, c.tail_properties) << c.markdown;
    EXPECT_EQ(result->focus_block_id, tail.id);
    EXPECT_EQ(result->document.blocks[0].id, document.blocks[0].id);
  }
}

TEST_F(RangeCommands, PastingMarkdownOverARangeChainsItsBlocks) {
  auto document = seed("one\n\ntwo\n\nthree\n");
  auto result = cut(document, 0, 1, "o", "o",
                    StructuredMarkdownReplacement{"# H\n\n- item\n"});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(texts(result->document), (std::vector<std::string>{"o", "H", "item", "o", "three"}));
  EXPECT_EQ(result->document.blocks[0].id, document.blocks[0].id);
  EXPECT_EQ(result->focus_block_id, result->document.blocks[2].id);  // never the tail block

  // Nothing kept before: the first pasted block takes the first block's place and id.
  document = stored(document.id);
  std::vector<std::string> one{document.blocks[4].id};
  std::vector<std::string> one_hash{document.blocks[4].content_hash};
  result = cut_blocks(state(), document.id, one, one_hash, "", "", StructuredMarkdownReplacement{"pasted"},
                      document.revision);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->document.blocks[4].id, document.blocks[4].id);
  EXPECT_EQ(result->document.blocks[4].content, "pasted");
  EXPECT_EQ(result->focus_block_id, document.blocks[4].id);
}

TEST_F(RangeCommands, CutRefusalsInCheckOrder) {
  auto document = seed("a\n\nb\n\nc\n\n---\n");
  const auto& blocks = document.blocks;
  auto call = [&](std::vector<std::string> ids, std::vector<std::string> hashes,
                  std::string before = "", std::string after = "",
                  std::optional<DocumentRangeReplacement> replacement = {}) {
    return cut_blocks(state(), document.id, ids, hashes, before, after, replacement, 0);
  };
  const auto h = [&](std::size_t k) { return blocks[k].content_hash; };
  const auto id = [&](std::size_t k) { return blocks[k].id; };
  expect_error(call({}, {}), "INVALID_BLOCK_RANGE", "文档选区无效，请重新选择");
  expect_error(call({id(0)}, {h(0), h(1)}), "INVALID_BLOCK_RANGE", "文档选区无效，请重新选择");
  expect_error(call({id(0), "missing"}, {h(0), h(1)}), "BLOCK_NOT_FOUND", "目标段落不存在");
  expect_error(call({id(1), id(0)}, {h(1), h(0)}), "INVALID_BLOCK_RANGE",
               "文档选区顺序无效，请重新选择");
  expect_error(call({id(0), id(2)}, {h(0), h(2)}), "STALE_BLOCK_RANGE",
               "所选段落已变化，未执行剪切");
  expect_error(call({id(0), id(1)}, {h(0), "stale"}), "STALE_BLOCK_RANGE",
               "所选段落已变化，未执行剪切");
  expect_error(call({id(2), id(3)}, {h(2), h(3)}, "", "x"), "INVALID_ATOMIC_BLOCK_RANGE",
               "表格、分隔线或附件必须作为完整内容选择");
  expect_error(call({id(3)}, {h(3)}, "x", ""), "INVALID_ATOMIC_BLOCK_RANGE",
               "表格、分隔线或附件必须作为完整内容选择");
  expect_error(call({id(0)}, {h(0)}, "", "", StructuredMarkdownReplacement{"  \n\n"}),
               "EMPTY_MARKDOWN", "没有可粘贴的 Markdown 内容");
  expect_error(call({id(0)}, {h(0)}, "", "", StructuredMarkdownReplacement{std::string("a\0", 2)}),
               "MARKDOWN_PASTE_FAILED", "Markdown 内容无法粘贴，请检查格式后重试");
  expect_error(call({id(0)}, {h(0)}, std::string("\0", 1), ""), "INVALID_BLOCK",
               "段落内容无效，请调整后重试");
  auto revision = cut_blocks(state(), document.id, {id(0)}, {h(0)}, "", "", std::nullopt, 7);
  expect_error(revision, "REVISION_CONFLICT", "文档已变化：预期 revision 7，当前为 0");
  EXPECT_EQ(stored(document.id), document);
  EXPECT_EQ(change_count(document.id), 0);
}

// A follow-on block copies the stored properties of the block it continues; when the block
// model refuses them, each command names the block it could not make.
TEST_F(RangeCommands, AFollowOnBlockTheModelRefusesNamesTheCommandsStep) {
  auto document = seed("first\n\n- [ ] task end\n");
  auto updated = repository().connection().query_one(
      "UPDATE blocks SET properties_json = '{\"checked\":false,\"indent\":9}' WHERE id = ?1 "
      "RETURNING 1",
      {document.blocks[1].id}, [](const storage::Row& row) { return row.column_i64(0); });
  ASSERT_TRUE(updated);
  document = stored(document.id);
  expect_error(cut(document, 0, 1, "", "end", ParagraphBreakReplacement{}), "INVALID_BLOCK",
               "换段后的段落内容无效，请重试");
  expect_error(cut(document, 0, 1, "", "end", StructuredMarkdownReplacement{"pasted"}),
               "INVALID_BLOCK", "粘贴后的段落内容无效，请重试");
  const auto& todo = document.blocks[1];
  expect_error(paste_markdown(state(), document.id, todo.id, "", "pasted", "end",
                              todo.content_hash, 0),
               "INVALID_BLOCK", "粘贴后的段落内容无效，请重试");
  expect_error(split_block(state(), document.id, todo.id, "task", "end", todo.content_hash, 0),
               "INVALID_BLOCK", "段落内容无效，请调整后重试");
  EXPECT_EQ(change_count(document.id), 0);
}

TEST_F(RangeCommands, AnEmptySelectionIsRefusedBeforeTheDocumentIsRead) {
  expect_error(cut_blocks(state(), "no-such-document", {}, {}, "", "", std::nullopt, 0),
               "INVALID_BLOCK_RANGE", "文档选区无效，请重新选择");
}

// --- split_block --------------------------------------------------------------------------

TEST_F(RangeCommands, SplitInsertsAFollowOnBlock) {
  struct Case {
    std::string markdown;
    std::string before, after;
    BlockKind tail_kind;
    bool copies_properties;
  };
  for (const Case& c : {Case{"- [x] buy milk\n", "buy ", "milk", BlockKind::Todo, false},
                        Case{"3. third item\n", "third", " item", BlockKind::OrderedListItem, true},
                        Case{"## head line\n", "head", " line", BlockKind::Paragraph, false},
                        Case{"words\n", "words", "", BlockKind::Paragraph, true}}) {
    auto document = seed(c.markdown);
    const auto& block = document.blocks[0];
    auto result = split_block(state(), document.id, block.id, c.before, c.after,
                              block.content_hash, 0);
    ASSERT_TRUE(result) << c.markdown << ": " << result.error().message;
    ASSERT_EQ(result->document.blocks.size(), 2u);
    const auto& head = result->document.blocks[0];
    const auto& tail = result->document.blocks[1];
    EXPECT_EQ(head.id, block.id);
    EXPECT_EQ(head.kind, block.kind);
    EXPECT_EQ(head.properties, block.properties) << c.markdown;
    EXPECT_EQ(tail.kind, c.tail_kind) << c.markdown;
    EXPECT_EQ(tail.markdown_source, c.after) << c.markdown;
    if (c.copies_properties) {
      EXPECT_EQ(tail.properties, block.properties) << c.markdown;
    }
    EXPECT_EQ(result->focus_block_id, tail.id);
  }
  // A checked to-do's continuation is unchecked.
  auto document = seed("- [x] buy milk\n");
  auto result = split_block(state(), document.id, document.blocks[0].id, "buy", " milk",
                            document.blocks[0].content_hash, 0);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->document.blocks[1].properties.find("checked")->as_bool(), false);
}

TEST_F(RangeCommands, SplittingCodeGivesTwoCodeBlocksOfItsLanguage) {
  auto document = seed("```sh\necho a\necho b\n```\n");
  const auto& code = document.blocks[0];
  auto result = split_block(state(), document.id, code.id, "echo a", "echo b", code.content_hash, 0);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->document.blocks[0].body, core::BlockBody(core::CodeContent{"echo a", "sh"}));
  EXPECT_EQ(result->document.blocks[1].body, core::BlockBody(core::CodeContent{"echo b", "sh"}));
}

TEST_F(RangeCommands, SplitRefusals) {
  auto document = seed("ab\n\n---\n");
  const auto& paragraph = document.blocks[0];
  expect_error(split_block(state(), document.id, "missing", "a", "b", "h", 0), "BLOCK_NOT_FOUND",
               "目标段落不存在");
  expect_error(split_block(state(), document.id, document.blocks[1].id, "", "",
                           document.blocks[1].content_hash, 0),
               "INVALID_BLOCK", "段落内容无效，请调整后重试");
  auto stale = split_block(state(), document.id, paragraph.id, "a", "b", "stale", 0);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code, "INVALID_CHANGE");
  EXPECT_EQ(change_count(document.id), 0);
}

// --- paste_markdown -----------------------------------------------------------------------

TEST_F(RangeCommands, PasteAtTheCaret) {
  struct Case {
    std::string before, markdown, after;
    std::vector<std::string> texts;
    std::optional<std::size_t> focus;  // index after the paste; none: the target block
  };
  for (const Case& c : {Case{"", "pasted", "", {"pasted", "next"}, std::nullopt},
                        Case{"keep", "pasted", "", {"keep", "pasted", "next"}, 1},
                        Case{"keep", "# a\n\nb\n", "tail", {"keep", "a", "b", "tail", "next"}, 2},
                        Case{"", "# a\n\nb\n", "tail", {"a", "b", "tail", "next"}, 1}}) {
    auto document = seed("target\n\nnext\n");
    const auto& target = document.blocks[0];
    auto result = paste_markdown(state(), document.id, target.id, c.before, c.markdown, c.after,
                                 target.content_hash, 0);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(texts(result->document), c.texts);
    EXPECT_EQ(result->document.blocks[0].id, target.id);
    const std::string focus = c.focus ? result->document.blocks[*c.focus].id : target.id;
    EXPECT_EQ(result->focus_block_id, focus);
  }
}

TEST_F(RangeCommands, PasteRefusals) {
  auto document = seed("target\n");
  const auto& target = document.blocks[0];
  expect_error(paste_markdown(state(), document.id, "missing", "", "x", "", "h", 0),
               "BLOCK_NOT_FOUND", "目标段落不存在");
  for (std::string_view empty : {"", "\n\n", " \t\n"}) {
    expect_error(paste_markdown(state(), document.id, target.id, "", std::string(empty), "",
                                target.content_hash, 0),
                 "EMPTY_MARKDOWN", "没有可粘贴的 Markdown 内容");
  }
  expect_error(paste_markdown(state(), document.id, target.id, "", std::string("x\0", 2), "",
                              target.content_hash, 0),
               "MARKDOWN_PASTE_FAILED", "Markdown 内容无法粘贴，请检查格式后重试");
  EXPECT_EQ(change_count(document.id), 0);
}

}  // namespace
}  // namespace orbel::desktop::editor
