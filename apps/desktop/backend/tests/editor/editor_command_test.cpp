// apply_editor_command: the selection checks shared by every variant, then each variant.

#include "editor/editor_command_internal.hpp"

#include "editor/editor_test_support.hpp"
#include "orbel/core/document/block_body.hpp"

namespace orbel::desktop::editor {
namespace {

using core::BlockKind;
using testing::EditorTest;
using testing::expect_error;

class EditorCommand : public EditorTest {
 protected:
  // The selection of blocks [from, to] with their stored sources.
  static std::vector<EditorSelectionBlockInput> select(const core::Document& document,
                                                       std::size_t from, std::size_t to) {
    std::vector<EditorSelectionBlockInput> out;
    for (std::size_t k = from; k <= to; ++k) {
      const auto& block = document.blocks[k];
      out.push_back({block.id, block.content_hash,
                     block.markdown_source ? *block.markdown_source : block.content});
    }
    return out;
  }

  EditorResult<DocumentChangeResult> apply(const core::Document& document,
                                           std::vector<EditorSelectionBlockInput> selection,
                                           BlockEditorCommand command) {
    return apply_editor_command(state(), document.id, selection, command, document.revision);
  }
};

TEST_F(EditorCommand, SelectionChecksComeFirst) {
  auto document = seed("a\n\nb\n\nc\n\n| t |\n|---|\n| 1 |\n");
  const BlockEditorCommand heading = SetBlockKindCommand{BlockKind::Heading1};
  expect_error(apply_editor_command(state(), "no-such-document", {}, heading, 0),
               "INVALID_EDITOR_SELECTION", "没有可修改的所选内容");
  auto missing = select(document, 0, 0);
  missing[0].block_id = "missing";
  expect_error(apply(document, missing, heading), "BLOCK_NOT_FOUND", "目标段落不存在");
  expect_error(apply(document, {select(document, 3, 3)[0], select(document, 0, 0)[0]}, heading),
               "INVALID_EDITOR_SELECTION", "所选段落范围无效，请重新选择");
  expect_error(apply(document, {select(document, 0, 0)[0], select(document, 2, 2)[0]}, heading),
               "STALE_EDITOR_SELECTION", "所选段落已变化，未执行格式修改");
  auto stale = select(document, 0, 1);
  stale[1].expected_hash = "stale";
  expect_error(apply(document, stale, heading), "STALE_EDITOR_SELECTION",
               "所选段落已变化，未执行格式修改");
  expect_error(apply(document, select(document, 2, 3), heading), "UNSUPPORTED_EDITOR_SELECTION",
               "表格与普通段落不能一起转换样式");
  expect_error(apply_editor_command(state(), document.id, select(document, 0, 0), heading, 4),
               "REVISION_CONFLICT", "文档已变化：预期 revision 4，当前为 0");
  EXPECT_EQ(change_count(document.id), 0);
}

TEST_F(EditorCommand, SetBlockKindRebuildsEachBlockUnderTheNewKind) {
  auto document = seed("plain\n");
  auto result = apply(document, select(document, 0, 0), SetBlockKindCommand{BlockKind::Heading1});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->document.blocks[0].kind, BlockKind::Heading1);
  EXPECT_EQ(result->document.blocks[0].content, "plain");
  EXPECT_EQ(result->focus_block_id, document.blocks[0].id);
  expect_error(apply(result->document, select(result->document, 0, 0),
                     SetBlockKindCommand{BlockKind::Heading1}),
               "UNCHANGED_EDITOR_SELECTION", "所选内容已经是目标格式");
}

TEST_F(EditorCommand, SetBlockKindCarriesIndentOnlyBetweenListKinds) {
  struct Case {
    std::string markdown;
    BlockKind kind;
    core::JsonObject properties;
  };
  for (const Case& c :
       {Case{"  - [x] task\n", BlockKind::UnorderedListItem, {{"indent", core::JsonValue(1)}}},
        Case{"  - item\n", BlockKind::Paragraph, {}},
        Case{"    - item\n", BlockKind::Todo,
             {{"checked", core::JsonValue(false)}, {"indent", core::JsonValue(2)}}},
        Case{"  - item\n", BlockKind::OrderedListItem,
             {{"indent", core::JsonValue(1)}, {"ordinal", core::JsonValue(1)}}},
        Case{"---\n", BlockKind::Paragraph, {}}}) {
    auto document = seed(c.markdown);
    auto result = apply(document, select(document, 0, 0), SetBlockKindCommand{c.kind});
    ASSERT_TRUE(result) << c.markdown << ": " << result.error().message;
    EXPECT_EQ(result->document.blocks[0].kind, c.kind);
    EXPECT_EQ(result->document.blocks[0].properties, c.properties) << c.markdown;
  }
}

TEST_F(EditorCommand, SetBlockKindRefusesKindsOnlyInsertCommandsMake) {
  auto document = seed("a\n");
  for (BlockKind kind : {BlockKind::Table, BlockKind::ThematicBreak, BlockKind::Image,
                         BlockKind::FileReference}) {
    expect_error(apply(document, select(document, 0, 0), SetBlockKindCommand{kind}),
                 "INVALID_BLOCK_KIND", "该 Markdown 类型只能通过插入命令创建");
  }
}

TEST_F(EditorCommand, CodeBlockKindMergesTheSelectionIntoOneCodeBlock) {
  for (const BlockEditorCommand& command :
       {BlockEditorCommand{SetBlockKindCommand{BlockKind::CodeBlock}},
        BlockEditorCommand{MergeAsCodeBlockCommand{}}}) {
    auto document = seed("one\n\n**two**\n\nthree\n\nafter\n");
    auto result = apply(document, select(document, 0, 2), command);
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_EQ(result->document.blocks.size(), 2u);
    const auto& code = result->document.blocks[0];
    EXPECT_EQ(code.id, document.blocks[0].id);
    EXPECT_EQ(code.body, core::BlockBody(core::CodeContent{"one\n**two**\nthree", ""}));
    EXPECT_EQ(code.properties, (core::JsonObject{{"language", core::JsonValue("")}}));
    EXPECT_EQ(result->document.blocks[1].content, "after");
  }
  auto document = seed("a\n\n---\n\n```\nx\n```\n");
  expect_error(apply(document, select(document, 0, 1), MergeAsCodeBlockCommand{}),
               "UNSUPPORTED_EDITOR_SELECTION", "表格或分隔线不能合并为代码块");
  expect_error(apply(document, select(document, 2, 2), MergeAsCodeBlockCommand{}),
               "UNCHANGED_EDITOR_SELECTION", "所选内容已经是目标格式");
}

TEST_F(EditorCommand, ReplaceMarkdownSourcesStoresOnlyWhatChanged) {
  auto document = seed("a\n\n- b\n\nc\n");
  auto selection = select(document, 0, 2);
  selection[1].markdown_source = "*b*";
  auto result = apply(document, selection, ReplaceMarkdownSourcesCommand{});
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->document.blocks[1].markdown_source, "*b*");
  EXPECT_EQ(result->document.blocks[0].version, 1);
  EXPECT_EQ(result->document.blocks[2].version, 1);
  expect_error(apply(result->document, select(result->document, 0, 2),
                     ReplaceMarkdownSourcesCommand{}),
               "UNCHANGED_EDITOR_SELECTION", "所选内容已经是目标格式");

  document = seed("a\n\n```\nx\n```\n");
  selection = select(document, 0, 1);
  selection[0].markdown_source = "changed";
  expect_error(apply(document, selection, ReplaceMarkdownSourcesCommand{}),
               "UNSUPPORTED_EDITOR_SELECTION", "代码块或分隔线不能应用行内格式");
  EXPECT_EQ(change_count(document.id), 0);
}

TEST_F(EditorCommand, IndentListStepsTheLevelWithinZeroToSix) {
  struct Case {
    std::string markdown;
    std::int8_t delta;
    std::optional<std::int64_t> indent;  // after; none: the key is absent
  };
  for (const Case& c : {Case{"- a\n", 1, 1}, Case{"  - a\n", -1, std::nullopt},
                        Case{"    - [ ] a\n", 1, 3}, Case{"   1. a\n", 1, 2}}) {
    auto document = seed(c.markdown);
    auto result = apply(document, select(document, 0, 0), IndentListCommand{{c.delta}});
    ASSERT_TRUE(result) << c.markdown << ": " << result.error().message;
    const core::JsonValue* indent = result->document.blocks[0].properties.find("indent");
    if (c.indent) {
      ASSERT_NE(indent, nullptr) << c.markdown;
      EXPECT_EQ(*indent, core::JsonValue(*c.indent)) << c.markdown;
    } else {
      EXPECT_EQ(indent, nullptr) << c.markdown;
    }
  }
  auto document = seed("- a\n\n            - deep\n\nplain\n");
  expect_error(apply(document, select(document, 0, 0), IndentListCommand{{-1}}),
               "UNCHANGED_EDITOR_SELECTION", "所选内容已经是目标格式");
  expect_error(apply(document, select(document, 1, 1), IndentListCommand{{1}}),
               "UNCHANGED_EDITOR_SELECTION", "所选内容已经是目标格式");
  expect_error(apply(document, select(document, 0, 0), IndentListCommand{{2}}),
               "INVALID_LIST_SELECTION", "只有列表内容可以调整层级");
  expect_error(apply(document, select(document, 1, 2), IndentListCommand{{-1}}),
               "INVALID_LIST_SELECTION", "只有列表内容可以调整层级");
}

TEST_F(EditorCommand, SetImageLayoutOnOneImage) {
  auto document = seed_blocks({testing::image_block(), testing::image_block("0190a0f0-0000-7000-8000-000000000002")});
  auto result = apply(document, select(document, 0, 0), SetImageLayoutCommand{"left", "small"});
  ASSERT_TRUE(result) << result.error().message;
  const auto& properties = result->document.blocks[0].properties;
  EXPECT_EQ(*properties.find("imageAlign"), core::JsonValue("left"));
  EXPECT_EQ(*properties.find("imageSize"), core::JsonValue("small"));
  EXPECT_EQ(*properties.find("attachmentId"), *document.blocks[0].properties.find("attachmentId"));

  document = stored(document.id);
  struct Case {
    std::size_t from, to;
    std::string alignment, size;
  };
  for (const Case& c : {Case{0, 1, "left", "small"}, Case{0, 0, "middle", "small"},
                        Case{0, 0, "left", "huge"}}) {
    expect_error(apply(document, select(document, c.from, c.to),
                       SetImageLayoutCommand{c.alignment, c.size}),
                 "INVALID_IMAGE_LAYOUT", "图片布局参数无效");
  }
  auto paragraph = seed("a\n");
  expect_error(apply(paragraph, select(paragraph, 0, 0), SetImageLayoutCommand{"left", "small"}),
               "INVALID_IMAGE_LAYOUT", "图片布局参数无效");
}

}  // namespace
}  // namespace orbel::desktop::editor
