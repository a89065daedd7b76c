/*
 * Tests the rules that turn block ids and a model's proposed blocks into edit targets, replacement
 * operations and frozen scopes. A follow-up takes the previous proposals as its new targets,
 * provided that the block structure and, for a selection, the text around it stayed as they were.
 * Results follow the order of the ids or targets given, and offsets are UTF-8 byte positions with
 * the end excluded. Command errors are compared as code plus full message, so a change of wording
 * breaks these tests.
 */
#include "agent/rules/edit_targets_internal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbel/core/document/block.hpp"

namespace orbel::desktop::agent {
namespace {

core::Block make_block(const std::string& id, const std::string& text,
                       core::BlockKind kind = core::BlockKind::Paragraph,
                       core::JsonObject properties = {}) {
  core::BlockContent content;
  content.kind = kind;
  content.content = text;
  content.properties = std::move(properties);
  auto block = core::new_block_with_id(id, content);
  // The message, and with it error(), is evaluated only when the check fails, so a successful
  // result is not asked for its error.
  EXPECT_TRUE(block) << block.error().debug_string();
  return *block;
}

core::Document document_of(std::vector<core::Block> blocks) {
  core::Document d;
  d.id = "d1";
  d.blocks = std::move(blocks);
  return d;
}

std::string message_of(const commands::CommandError& e) {
  return std::string(e.code) + " " + e.message;
}

TEST(ResolveEditTargets, CopiesInIdOrderOrFails) {
  const core::Document d =
      document_of({make_block("a", "one"), make_block("b", "two"), make_block("c", "three")});
  // Reversed against the document, which holds a before c, so a result in document order would
  // fail.
  const std::vector<std::string> ids = {"c", "a"};
  auto blocks = resolve_edit_target_blocks(d, ids);
  ASSERT_TRUE(blocks);
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ((*blocks)[0], d.blocks[2]);
  EXPECT_EQ((*blocks)[1], d.blocks[0]);
  // One unknown id fails the whole request although a exists; no partial list comes back.
  const std::vector<std::string> missing = {"a", "zz"};
  auto failed = resolve_edit_target_blocks(d, missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(message_of(failed.error()), "BLOCK_NOT_FOUND 目标段落不存在");
}

TEST(BlockFollowup, ContinuesFromTheProposalAndCountsItsText) {
  const core::Block target = make_block("a", "old text");
  core::Block changed_text = make_block("a", "新的 text");
  // Makes source and plain text differ in length, so the counts show which one is used: the text
  // has 7 characters, the source 11.
  changed_text.markdown_source = "**新的** text";
  // The counters are running totals that the call adds to. Starting at 5 and 7 shows that they are
  // not overwritten.
  std::uint64_t chars = 5;
  std::uint64_t bytes = 7;
  const std::vector<core::Block> targets = {target, make_block("b", "same")};
  const std::vector<core::Block> proposals = {changed_text, targets[1]};
  auto result = derive_block_followup_targets(targets, proposals, chars, bytes);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 2u);
  // The target is the whole proposal text: its Markdown source when it has one.
  EXPECT_EQ((*result)[0].block, changed_text);
  EXPECT_EQ((*result)[0].start, 0u);
  EXPECT_EQ((*result)[0].end, std::string("**新的** text").size());
  EXPECT_EQ((*result)[1].end, 4u);
  // The source has 2 CJK and 9 ASCII characters: 11 characters and 2 * 3 + 9 = 15 bytes. The block
  // "same" adds 4 to each, so the totals are 20 characters and 26 bytes.
  EXPECT_EQ(chars, 5u + 11u + 4u);
  EXPECT_EQ(bytes, 7u + 15u + 4u);

  struct Case {
    const char* name;
    core::Block proposal;
  };
  // A proposal may change the text but not id, kind or properties. Each row breaks one of these
  // and keeps the text, so the text cannot be the cause of the refusal.
  const Case cases[] = {
      {"another id", make_block("x", "old text")},
      {"a heading now", make_block("a", "old text", core::BlockKind::Heading1)},
      {"a property added",
       make_block("a", "old text", core::BlockKind::Paragraph, {{"indent", core::JsonValue(1)}})},
  };
  for (const Case& c : cases) {
    std::uint64_t ch = 0, by = 0;
    const std::vector<core::Block> one_target = {target};
    const std::vector<core::Block> one_proposal = {c.proposal};
    auto failed = derive_block_followup_targets(one_target, one_proposal, ch, by);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(message_of(failed.error()),
              "INVALID_AGENT_OUTPUT 上一版提案改变了段落结构，无法继续调整")
        << c.name;
  }

  // "old text" has 8 characters, so plain addition would wrap from UINT64_MAX - 2 round to 5 and
  // look small. The overflow has to be reported as a context that is too large.
  std::uint64_t near_full = UINT64_MAX - 2;
  std::uint64_t by = 0;
  const std::vector<core::Block> one = {target};
  auto overflow = derive_block_followup_targets(one, one, near_full, by);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(message_of(overflow.error()),
            "DOCUMENT_CONTEXT_TOO_LARGE 当前文档超过 Agent 上限（最多 512 段内容、1,024,000 UTF-8 "
            "字节）");
}

// Two CJK characters, three selected ones at [6, 15), two more: 21 bytes.
const std::string kFrozenText = "甲乙丙丁戊己庚";

core::FrozenSelectionBlock selection_of(const std::string& id, std::uint64_t start,
                                        std::uint64_t end) {
  core::FrozenSelectionBlock s;
  s.block_id = id;
  s.start = start;
  s.end = end;
  return s;
}

TEST(SelectionFollowup, MovesTheSelectionOntoTheProposalText) {
  const core::Block target = make_block("a", kFrozenText);
  struct Case {
    const char* name;
    std::string proposal_text;
    std::uint64_t start, end;
    std::uint64_t new_start, new_end;
  };
  // The text before and after the selection must survive, so the start stays and the new end is
  // the proposal's length minus the suffix. For 6 to 15 of 21 bytes the suffix is 6 bytes: with X
  // the proposal has 13 bytes, and the end is 13 - 6 = 7. The empty selection at 21 has no suffix,
  // so the 3 appended bytes become the range 21 to 24.
  const Case cases[] = {
      {"first attempt: the proposal is the target", kFrozenText, 6, 15, 6, 15},
      {"the selected part replaced by one character", "甲乙X己庚", 6, 15, 6, 7},
      {"by one CJK character", "甲乙子己庚", 6, 15, 6, 9},
      {"a selection at the very end", kFrozenText + "续", 21, 21, 21, 24},
      {"the whole text", "全新", 0, 21, 0, 6},
  };
  for (const Case& c : cases) {
    const std::vector<core::FrozenSelectionBlock> sel = {selection_of("a", c.start, c.end)};
    const std::vector<core::Block> targets = {target};
    const std::vector<core::Block> proposals = {make_block("a", c.proposal_text)};
    auto result = derive_selection_followup_targets(sel, targets, proposals);
    ASSERT_TRUE(result) << c.name << ": " << result.error().message;
    ASSERT_EQ(result->size(), 1u);
    EXPECT_EQ((*result)[0].start, c.new_start) << c.name;
    EXPECT_EQ((*result)[0].end, c.new_end) << c.name;
    // The returned block is the proposal, so the new offsets index its text and not the target's.
    EXPECT_EQ((*result)[0].block, proposals[0]) << c.name;
  }
}

TEST(SelectionFollowup, RefusesMismatchesBadOffsetsAndChangesOutsideTheSelection) {
  const core::Block target = make_block("a", kFrozenText);
  // A change to the text around the selection, to the kind or to a property is refused with this
  // same error.
  const std::string outside = "INVALID_AGENT_OUTPUT 上一版提案修改了选区外内容，无法继续调整";
  struct Case {
    const char* name;
    core::FrozenSelectionBlock selection;
    core::Block target;
    core::Block proposal;
    std::string expected;
  };
  // Characters take 3 bytes here, so 7 and 14 fall inside one, and 22 is past the 21 bytes; with
  // 22 as both offsets the start is reported. "甲乙庚" has 9 bytes, fewer than the 6 + 6 of prefix
  // and suffix, so it cannot hold both.
  const Case cases[] = {
      // The ids are compared before any offset, even an invalid one.
      {"selection on another block", selection_of("b", 7, 15), target, make_block("a", kFrozenText),
       "INVALID_TASK_SCOPE 精确选区与目标段落不匹配"},
      {"proposal for another block", selection_of("a", 6, 15), target, make_block("b", kFrozenText),
       "INVALID_TASK_SCOPE 精确选区与目标段落不匹配"},
      {"start inside a character, valid end", selection_of("a", 7, 15), target,
       make_block("a", kFrozenText), "INVALID_TASK_SCOPE 冻结选区起点无效"},
      {"start past the text", selection_of("a", 22, 22), target, make_block("a", kFrozenText),
       "INVALID_TASK_SCOPE 冻结选区起点无效"},
      {"end inside a character", selection_of("a", 6, 14), target, make_block("a", kFrozenText),
       "INVALID_TASK_SCOPE 冻结选区终点无效"},
      {"a prefix character changed", selection_of("a", 6, 15), target,
       make_block("a", "甲X丙丁戊己庚"), outside},
      {"a suffix character changed", selection_of("a", 6, 15), target,
       make_block("a", "甲乙丙丁戊己X"), outside},
      {"too short for prefix and suffix", selection_of("a", 6, 15), target,
       make_block("a", "甲乙庚"), outside},
      {"the kind changed", selection_of("a", 6, 15), target,
       make_block("a", kFrozenText, core::BlockKind::Quote), outside},
      {"a property changed", selection_of("a", 6, 15), target,
       make_block("a", kFrozenText, core::BlockKind::Paragraph, {{"indent", core::JsonValue(1)}}),
       outside},
  };
  for (const Case& c : cases) {
    const std::vector<core::FrozenSelectionBlock> sel = {c.selection};
    const std::vector<core::Block> targets = {c.target};
    const std::vector<core::Block> proposals = {c.proposal};
    auto result = derive_selection_followup_targets(sel, targets, proposals);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(message_of(result.error()), c.expected) << c.name;
  }
}

TEST(OutputMapping, ReplacesTargetsInOrder) {
  const std::vector<core::Block> targets = {make_block("a", "one"), make_block("b", "two")};
  core::BlockContent first;
  first.content = "uno";
  core::BlockContent second;
  second.kind = core::BlockKind::Quote;
  second.content = "dos";
  const std::vector<ProposedBlock> output = {{"a", first}, {"b", second}};
  auto operations = map_output_blocks_to_replacements(output, targets);
  ASSERT_TRUE(operations);
  ASSERT_EQ(operations->size(), 2u);
  // The hash is the target's own, from before the replacement, and not one of the new content.
  EXPECT_EQ(std::get<core::ReplaceBlock>((*operations)[0]),
            (core::ReplaceBlock{"a", targets[0].content_hash, first}));
  EXPECT_EQ(std::get<core::ReplaceBlock>((*operations)[1]),
            (core::ReplaceBlock{"b", targets[1].content_hash, second}));

  // The ids are the right ones in the wrong order. Output pairs with targets by position, so b in
  // the place of a counts as a block outside the selection.
  const std::vector<ProposedBlock> swapped = {{"b", second}, {"a", first}};
  auto failed = map_output_blocks_to_replacements(swapped, targets);
  ASSERT_FALSE(failed);
  EXPECT_EQ(message_of(failed.error()),
            "INVALID_AGENT_OUTPUT Agent 返回了选区外的段落，请重新生成");
}

TEST(ScopeRules, SnapshotAndCompleteness) {
  core::Document d = document_of({make_block("a", "one"), make_block("b", "two")});
  // New blocks have version 1, so a 4 on b shows that the snapshot reads the version from each
  // block. The ids below are reversed to show that the snapshot keeps their order.
  d.blocks[1].version = 4;
  const std::vector<std::string> ids = {"b", "a"};
  auto frozen = snapshot_selected_blocks(d, ids);
  ASSERT_TRUE(frozen);
  EXPECT_EQ(*frozen, (std::vector<core::FrozenBlock>{{"b", 4, d.blocks[1].content_hash},
                                                     {"a", 1, d.blocks[0].content_hash}}));
  const std::vector<std::string> missing = {"a", "q"};
  auto failed = snapshot_selected_blocks(d, missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, core::DomainError::Kind::BlockNotFound);
  // The error names the id that was not found, not the first one asked for.
  EXPECT_EQ(failed.error().id, "q");

  const core::Document other = document_of({make_block("c", "three")});
  const std::vector<core::Document> both = {d, other};
  struct Case {
    std::unordered_set<std::string> frozen;
    bool unfrozen;
  };
  // True means that some block of the documents is not frozen. With a and b frozen, c in the
  // second document is still found, so the search goes past the first document. A frozen id
  // without a block, such as extra, does no harm.
  const Case cases[] = {
      {{"a", "b", "c"}, false},
      {{"a", "b", "c", "extra"}, false},
      {{"a", "b"}, true},
      {{}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_unfrozen_source_block(both, c.frozen), c.unfrozen);
  }
  // Without blocks there is nothing left unfrozen, so even an empty frozen set is complete.
  const std::vector<core::Document> empty_documents = {document_of({}), document_of({})};
  EXPECT_FALSE(find_unfrozen_source_block(empty_documents, {}));
}

}  // namespace
}  // namespace orbel::desktop::agent
