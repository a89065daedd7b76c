/*
 * Checks the input rules for document tasks: instruction text, document and source ids, source
 * limits, the choice of an anchor block, and the test for a blank untitled document. Most tests
 * walk a table of named cases, and SCOPED_TRACE puts the case in the failure output. Refusals are
 * compared by error code and exact message, so rewording a message in the rules breaks these
 * tests. Where several rules could refuse the same input, the expected message also fixes which
 * one is checked first.
 */
#include "task_runtime/rules/input_rules_internal.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "orbel/core/document/block.hpp"

namespace orbel::desktop::task_runtime {
namespace {

// The count is in pieces, not bytes: 4000 times a three-byte Han character gives 4000 characters
// in 12,000 bytes, which tells a character limit from a byte limit.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The explicit length keeps the NUL and the b after it; built from the bare literal, the string
// would end at "a" and be valid input.
const std::string kNul("a\0b", 3);
// White space outside ASCII, three bytes in UTF-8, so trimming byte by byte with ASCII rules would
// leave it in place.
const std::string kIdeographicSpace = "\u3000";

// Blocks come from the core constructor rather than being filled by hand, so the version and
// content hash that the anchor test compares are the ones core assigns.
core::Block paragraph(const std::string& id, const std::string& content,
                      core::BlockKind kind = core::BlockKind::Paragraph) {
  core::BlockContent c;
  c.kind = kind;
  c.content = content;
  auto block = core::new_block_with_id(id, c);
  EXPECT_TRUE(block);
  return *block;
}

core::Document document_of(std::vector<core::Block> blocks, std::int64_t revision = 7) {
  core::Document d;
  d.id = "d1";
  d.workspace_id = "w1";
  d.title = "Notes";
  d.revision = revision;
  d.blocks = std::move(blocks);
  return d;
}

TEST(TaskInstruction, TrimsAndRefusesBlankNulAndOverlongTexts) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> trimmed;  // nothing: refused
  };
  const std::string han4000 = repeat("\u5B57", 4000);  // 12,000 bytes
  // The length is measured after trimming: the second case holds 4003 characters as given and
  // still passes, because 4000 remain.
  const Case cases[] = {
      {"4000 characters", han4000, han4000},
      {"4000 characters inside white space", " \t" + han4000 + kIdeographicSpace, han4000},
      {"4001 characters", han4000 + "\u5B57", std::nullopt},
      {"keyword framed by ideographic spaces", kIdeographicSpace + "改写" + kIdeographicSpace,
       "改写"},
      {"only spaces", "   \u3000\n", std::nullopt},
      {"empty", "", std::nullopt},
      {"NUL inside", kNul, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both validators get the same input and must agree on the outcome and the trimmed text; they
    // differ only in error code and in how the message begins.
    auto agent = validate_agent_instruction(c.input, kConversationTaskInstructionLabel);
    auto document = validate_document_task_instruction(c.input);
    if (c.trimmed) {
      ASSERT_TRUE(agent) << agent.error().message;
      ASSERT_TRUE(document);
      EXPECT_EQ(*agent, *c.trimmed);
      EXPECT_EQ(*document, *c.trimmed);
      continue;
    }
    ASSERT_FALSE(agent);
    EXPECT_EQ(agent.error().code, "INVALID_TASK");
    EXPECT_EQ(agent.error().message, "问题不能为空、不能包含空字符，且不能超过 4000 字符");
    EXPECT_FALSE(agent.error().diagnostic_id);
    ASSERT_FALSE(document);
    EXPECT_EQ(document.error().code, "INVALID_DOCUMENT_TASK");
    EXPECT_EQ(document.error().message, "Agent 指令不能为空、不能包含空字符，且不能超过 4000 字符");
  }
  // The label supplies just the opening words of the message; the rest is the same for each label.
  EXPECT_EQ(validate_agent_instruction("", kContinueTaskInstructionLabel).error().message,
            "继续任务的指令不能为空、不能包含空字符，且不能超过 4000 字符");
}

TEST(TaskDocumentId, IsTrimmedAndMustHoldSomethingWithoutNul) {
  EXPECT_EQ(validate_document_id("  doc-1\u3000").value(), "doc-1");
  // The NUL sits between two letters, so trimming cannot remove it and it has to be looked for
  // separately.
  for (const std::string& bad : {std::string(" \t"), std::string(""), kNul}) {
    auto result = validate_document_id(bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "INVALID_DOCUMENT_TASK");
    EXPECT_EQ(result.error().message, "当前文档 ID 无效");
  }
}

TEST(TaskSourceIds, CheckPlanArgumentsThenCountThenEachId) {
  const std::string hash(64, 'a');
  struct Case {
    const char* name;
    std::int64_t revision;
    std::string anchor;
    std::string anchor_hash;
    std::vector<std::string> ids;
    const char* code;  // nullptr: accepted
    const char* message;
  };
  constexpr const char* kPlan = "文档任务计划参数无效";
  constexpr const char* kCount = "单个任务最多可使用 16 份资料";
  constexpr const char* kIds = "资料 ID 必须非空且不能重复";
  std::vector<std::string> seventeen(17, " ");  // blank ids, yet the count fails first
  std::vector<std::string> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back("s" + std::to_string(i));
  // Ids are compared as given, so "s1" and "s1 " are two different ids, although an id of white
  // space alone is refused. The anchor hash must be exactly 64 lower-case hex characters without a
  // prefix, and revision 0 is the lowest one accepted.
  const Case cases[] = {
      {"revision 0 with distinct ids", 0, "b1", hash, {"s1", "s1 "}, nullptr, nullptr},
      {"sixteen ids", 3, "b1", hash, sixteen, nullptr, nullptr},
      {"negative revision", -1, "b1", hash, {}, "INVALID_DOCUMENT_TASK", kPlan},
      {"blank anchor", 1, " \u3000", hash, {}, "INVALID_DOCUMENT_TASK", kPlan},
      {"anchor holding NUL", 1, kNul, hash, {}, "INVALID_DOCUMENT_TASK", kPlan},
      {"upper-case hash", 1, "b1", std::string(64, 'A'), {}, "INVALID_DOCUMENT_TASK", kPlan},
      {"prefixed hash", 1, "b1", "sha256:" + hash, {}, "INVALID_DOCUMENT_TASK", kPlan},
      {"63-character hash", 1, "b1", hash.substr(1), {}, "INVALID_DOCUMENT_TASK", kPlan},
      {"bad plan before too many ids", -1, "b1", hash, seventeen, "INVALID_DOCUMENT_TASK", kPlan},
      {"seventeen ids", 1, "b1", hash, seventeen, "SOURCE_CONTEXT_TOO_LARGE", kCount},
      {"repeated id", 1, "b1", hash, {"s1", "s2", "s1"}, "INVALID_DOCUMENT_TASK", kIds},
      {"one-space id", 1, "b1", hash, {"s1", " "}, "INVALID_DOCUMENT_TASK", kIds},
      {"id holding NUL", 1, "b1", hash, {kNul}, "INVALID_DOCUMENT_TASK", kIds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = validate_task_source_ids(c.revision, c.anchor, c.anchor_hash, c.ids);
    // Accepted cases must leave the loop here: they have no error to read, and their expected code
    // and message are null.
    if (c.code == nullptr) {
      EXPECT_TRUE(result) << result.error().message;
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(TaskSourceLimits, CountAndTotalSize) {
  auto files_of = [](std::vector<std::int64_t> sizes) {
    std::vector<core::SourceFile> files;
    for (std::int64_t size : sizes) {
      core::SourceFile f;
      f.byte_size = size;
      files.push_back(f);
    }
    return files;
  };
  // 200 MiB, 200 * 1024 * 1024 bytes, and still allowed: 100 bytes below it plus 100 passes, plus
  // 101 is refused.
  constexpr std::int64_t kLimit = 209'715'200;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_TRUE(check_task_source_limits({}));
  EXPECT_TRUE(check_task_source_limits(files_of({kLimit - 100, 100})));

  struct Case {
    const char* name;
    std::vector<std::int64_t> sizes;
    const char* message;
  };
  // The first size of the overflow case is already far past 200 MiB, yet the overflow message is
  // expected, so the total is compared with the limit only after all sizes are added. The
  // seventeen files are empty, which leaves the count as the one reason to refuse them.
  const Case cases[] = {
      {"one byte over", {kLimit - 100, 101}, "任务资料总大小超过 200 MiB，请移除部分资料后重试"},
      {"overflowing sum", {kMax, 1}, "任务资料总大小超过本地执行器限制"},
      {"seventeen files", std::vector<std::int64_t>(17, 0), "单个任务最多可使用 16 份资料"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = check_task_source_limits(files_of(c.sizes));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "SOURCE_CONTEXT_TOO_LARGE");
    EXPECT_EQ(result.error().message, c.message);
  }

  const commands::CommandError too_large = resource_too_large_error();
  EXPECT_EQ(too_large.code, "DOCUMENT_AGENT_RESOURCE_TOO_LARGE");
  EXPECT_EQ(too_large.message, "参考资料处理量超过本地 Agent 上限，请缩小范围。");
  EXPECT_FALSE(too_large.diagnostic_id);
}

TEST(DocumentTaskPlan, RewriteKeywordsNeedABlockSelection) {
  const core::Document document = document_of({paragraph("b1", "one")});
  const core::Document empty = document_of({});
  struct Case {
    const char* instruction;
    bool needs_selection;
  };
  // Keywords match inside longer words and in either case: "expanded" and "Rewrites" count, while
  // "explain" shares only its first letters with "expand".
  const Case cases[] = {
      {"请把这一段改写得正式一些", true},
      {"把内容展开并补充例子", true},
      {"精简一下", true},
      {"Please EXPAND this", true},
      {"the expanded version", true},
      {"Rewrites welcome", true},
      {"SHORTEN it", true},
      {"explain this paragraph", false},
      {"在末尾补一段总结", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instruction);
    auto plan = classify_rewrite_instruction(document, c.instruction, std::nullopt);
    ASSERT_TRUE(plan);
    ASSERT_EQ(std::holds_alternative<DocumentTaskRequiresBlockSelection>(*plan), c.needs_selection);
    if (c.needs_selection) {
      EXPECT_EQ(std::get<DocumentTaskRequiresBlockSelection>(*plan).reason,
                "改写、缩短和扩写会修改已有内容，请先选择目标段落");
      // The keyword decides whatever the document holds, an empty one included.
      EXPECT_TRUE(classify_rewrite_instruction(empty, c.instruction, std::nullopt));
    }
  }
  // This word also occurs in the second case above, but it is no keyword: alone it gets past the
  // keyword check and fails because an empty document offers no block to anchor to.
  auto refused = classify_rewrite_instruction(empty, "补充", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "INVALID_DOCUMENT_TASK");
  EXPECT_EQ(refused.error().message, "当前文档没有可供 Agent 定位的内容");
}

TEST(DocumentTaskPlan, AnchorsEveryBlockAndPicksThePreferredOrTheLast) {
  // The three blocks cover the three forms of an excerpt: white space collapsed, a placeholder for
  // a blank block, and a cut after 180 characters with an ellipsis added.
  const core::Block a = paragraph("a", "  first \n\n paragraph\u3000");
  const core::Block b = paragraph("b", " \t ");
  const core::Block c = paragraph("c", repeat("\u5B57", 200), core::BlockKind::Heading1);
  const core::Document document = document_of({a, b, c}, 9);

  auto preferred = classify_rewrite_instruction(document, "add a summary", std::string("b"));
  ASSERT_TRUE(preferred);
  const auto& ready = std::get<DocumentTaskReady>(*preferred);
  EXPECT_EQ(ready.expected_revision, 9);
  EXPECT_EQ(ready.read_block_count, 3);
  ASSERT_EQ(ready.anchors.size(), 3u);
  EXPECT_EQ(ready.anchors[0], (DocumentTaskAnchor{"a", a.version, a.content_hash,
                                                  core::BlockKind::Paragraph, "first paragraph"}));
  EXPECT_EQ(ready.anchors[1].excerpt, "（空段落）");
  EXPECT_EQ(ready.anchors[2].excerpt, repeat("\u5B57", 180) + "…");
  EXPECT_EQ(ready.anchors[2].kind, core::BlockKind::Heading1);
  // A blank block can still be the anchor when it is the preferred one.
  EXPECT_EQ(ready.anchor, ready.anchors[1]);

  // No preference, an unknown id and an id with a trailing space all fall back to the last block;
  // the preferred id is not trimmed before it is compared.
  for (const std::optional<std::string>& missing :
       {std::optional<std::string>(), std::optional<std::string>("gone"),
        std::optional<std::string>("b ")}) {
    auto plan = classify_rewrite_instruction(document, "add a summary", missing);
    ASSERT_TRUE(plan);
    EXPECT_EQ(std::get<DocumentTaskReady>(*plan).anchor.block_id, "c");
  }
}

TEST(BlankUntitledDocument, OnlyTheFreshUntitledParagraph) {
  // A markdown source, where present, decides instead of the content: this block has empty content
  // but counts as text, and the next one holds text but counts as blank.
  core::Block sourced = paragraph("b1", "");
  sourced.markdown_source = "# text";
  core::Block blank_source = paragraph("b1", "text");
  blank_source.markdown_source = " \u3000";
  struct Case {
    const char* name;
    std::string title;
    std::vector<core::Block> blocks;
    bool blank;
  };
  // Each refused case departs from the fresh document in one respect. The title must match
  // exactly, so a single trailing space is enough to fail.
  const Case cases[] = {
      {"fresh", "未命名文档", {paragraph("b1", " \n")}, true},
      {"blank markdown source over text content", "未命名文档", {blank_source}, true},
      {"title with a trailing space", "未命名文档 ", {paragraph("b1", "")}, false},
      {"empty heading", "未命名文档", {paragraph("b1", "", core::BlockKind::Heading1)}, false},
      {"markdown source with text", "未命名文档", {sourced}, false},
      {"two blocks", "未命名文档", {paragraph("b1", ""), paragraph("b2", "")}, false},
      {"no block", "未命名文档", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::Document d = document_of(c.blocks);
    d.title = c.title;
    EXPECT_EQ(is_blank_untitled_document(d), c.blank);
  }
}

TEST(CollapseAndTruncate, CollapsesWhiteSpaceAndCutsByCharacters) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // White space is collapsed before characters are counted: the second text shrinks from 242
  // characters to 59 * 3 + 3 = 180 and is returned without an ellipsis. The ellipsis comes on top
  // of the limit, and a space left at the cut stays, as in "abc …" for limit 4.
  const Case cases[] = {
      {"200 characters", repeat("\u5B57", 200), 180, repeat("\u5B57", 180) + "…"},
      {"180 characters", " " + repeat("ab \n", 59) + "abc  ", 180, repeat("ab ", 59) + "abc"},
      {"runs of every white space", "a \t\n\u3000\u00A0b\u2028c", 180, "a b c"},
      {"blank", " \u3000 ", 180, ""},
      {"cut before a space", "abc def", 3, "abc…"},
      {"cut after a space", "abc def", 4, "abc …"},
      {"exactly the limit", "abc", 3, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(collapse_and_truncate_text(c.text, c.limit), c.expected);
  }
}

}  // namespace
}  // namespace orbel::desktop::task_runtime
