// The working-draft tools: read_draft and the idempotent apply_draft_patch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "executor_test_support.hpp"

namespace orbel::desktop::agent::testing {
namespace {

class DraftToolsTest : public ExecutorFixture {
 protected:
  std::string insert_patch(std::string_view after, std::string_view markdown) const {
    return R"({"draftRevision":)" + std::to_string(state_.draft.revision) +
           R"(,"operations":[{"operation":"insert_block","afterBlockId":")" + std::string(after) +
           R"(","expectedAfterHash":")" + draft_hash_of(after) +
           R"(","kind":"paragraph","markdown":")" + std::string(markdown) +
           R"(","properties":{}}]})";
  }
};

TEST_F(DraftToolsTest, ReadDraftShowsRequestedBlocksAndTheDiffSummary) {
  const core::JsonValue untouched = result_of(run("read_draft", R"({"blockIds":[]})").text);
  EXPECT_EQ(member(untouched, "blocks"), json("[]"));
  EXPECT_EQ(member(untouched, "diffSummary"),
            json(R"({"insertionCount":0,"operationCount":0,"replacementCount":0})"));
  EXPECT_EQ(member(untouched, "draftRevision"), core::JsonValue(0));
  EXPECT_EQ(member(untouched, "draftHash"),
            core::JsonValue(core::current_draft_hash(state_.draft)));
  const core::JsonValue plain =
      result_of(run("read_draft", R"({"blockIds":[],"includeDiffSummary":false})").text);
  EXPECT_TRUE(member(plain, "diffSummary").is_null());
  EXPECT_TRUE(member(plain, "blocks").is_array());

  ASSERT_EQ(outcome_of(run("apply_draft_patch", replace_patch("d1-b1", "Rewritten"), "c1").text),
            "ok");
  const ToolCallAnswer inserted = run("apply_draft_patch", insert_patch("d1-b1", "Added"), "c2");
  ASSERT_EQ(outcome_of(inserted.text), "ok") << inserted.text;
  const std::string new_id =
      member(result_of(inserted.text), "createdBlockIds").as_array()[0].as_string();

  // The inserted block is readable though the read scope never named it; request order holds.
  const core::JsonValue read =
      result_of(run("read_draft", R"({"blockIds":[")" + new_id + R"(","d1-b1","d1-b5"]})").text);
  const auto& blocks = member(read, "blocks").as_array();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(member(blocks[0], "blockId"), core::JsonValue(new_id));
  EXPECT_EQ(member(blocks[0], "markdown"), core::JsonValue("Added"));
  EXPECT_EQ(member(blocks[1], "markdown"), core::JsonValue("Rewritten"));
  EXPECT_EQ(member(blocks[1], "version"), core::JsonValue(2));
  EXPECT_EQ(member(blocks[2], "markdown"), core::JsonValue("paragraph 5"));
  EXPECT_EQ(member(read, "diffSummary"),
            json(R"({"insertionCount":1,"operationCount":2,"replacementCount":1})"));
  EXPECT_EQ(member(read, "draftRevision"), core::JsonValue(2));

  // Hostile ids: a stored block outside the read scope, a block of another workspace, a made-up id.
  for (std::string_view id : {"d1-b20", "x1-b0", "nope"}) {
    EXPECT_EQ(outcome_of(run("read_draft", R"({"blockIds":[")" + std::string(id) + R"("]})").text),
              "OBJECT_NOT_IN_SCOPE")
        << id;
  }
}

TEST_F(DraftToolsTest, PatchesReplayPerCallIdAndArgumentHash) {
  const std::string patch = replace_patch("d1-b0", "Alpha, revised");
  const ToolCallAnswer first = run("apply_draft_patch", patch, "c1");
  ASSERT_EQ(outcome_of(first.text), "ok") << first.text;
  const core::DocumentAgentDraft after_first = state_.draft;

  // The same call again (the arguments' member order does not matter) is answered from the
  // journal: the same hash, revision and ids, replayed, the draft untouched.
  const ToolCallAnswer again = run("apply_draft_patch", patch, "c1");
  const core::JsonValue a = result_of(first.text);
  const core::JsonValue b = result_of(again.text);
  EXPECT_EQ(member(a, "replayed"), core::JsonValue(false));
  EXPECT_EQ(member(b, "replayed"), core::JsonValue(true));
  for (std::string_view key : {"draftHash", "draftRevision", "createdBlockIds"}) {
    EXPECT_EQ(member(a, key), member(b, key)) << key;
  }
  EXPECT_EQ(state_.draft, after_first);
  EXPECT_EQ(state_.draft.revision, 1u);

  // The same id with other arguments conflicts; other faults keep their own codes.
  struct Case {
    std::string what;
    std::string arguments;
    std::string id;
    std::string code;
  };
  const std::string stale_revision = R"({"draftRevision":0,"operations":[{"operation":)"
                                     R"("replace_block","blockId":"d1-b1","expectedHash":")" +
                                     draft_hash_of("d1-b1") +
                                     R"(","kind":"paragraph","markdown":"x","properties":{}}]})";
  std::string stale_hash = replace_patch("d1-b1", "y");
  stale_hash.replace(stale_hash.find(draft_hash_of("d1-b1")), 64, std::string(64, 'f'));
  const std::string two_inserts =
      R"({"draftRevision":1,"operations":[)"
      R"({"operation":"insert_block","afterBlockId":"d1-b0","expectedAfterHash":")" +
      draft_hash_of("d1-b0") + R"(","kind":"paragraph","markdown":"a","properties":{}},)" +
      R"({"operation":"insert_block","afterBlockId":"d1-b1","expectedAfterHash":")" +
      draft_hash_of("d1-b1") + R"(","kind":"paragraph","markdown":"b","properties":{}}]})";
  const std::vector<Case> cases = {
      {"same id, other arguments", replace_patch("d1-b1", "other"), "c1",
       "TOOL_IDEMPOTENCY_CONFLICT"},
      {"built on an older revision", stale_revision, "c2", "STALE_DRAFT_REVISION"},
      {"expected hash no longer holds", stale_hash, "c3", "STALE_DRAFT_HASH"},
      {"content as it already is", replace_patch("d1-b0", "Alpha, revised"), "c4",
       "NO_DRAFT_CHANGES"},
      // Decoding already bounds a patch to one insert, before the draft sees it.
      {"two inserts", two_inserts, "c5", "TOOL_ARGUMENT_LIMIT_EXCEEDED"},
      {"readable but not writable", replace_patch("d1-b9", "z"), "c6", "OBJECT_NOT_IN_SCOPE"},
      {"outside the read scope", replace_patch("d1-b20", "z"), "c7", "OBJECT_NOT_IN_SCOPE"},
      {"another workspace's block", replace_patch("x1-b0", "z"), "c8", "OBJECT_NOT_IN_SCOPE"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome_of(run("apply_draft_patch", c.arguments, c.id).text), c.code) << c.what;
    EXPECT_EQ(state_.draft, after_first) << c.what;
  }
}

TEST_F(DraftToolsTest, SixteenPatchesAtMostAndTheDraftByteLimit) {
  std::vector<std::string> patches;
  for (int i = 0; i < 16; ++i) {
    patches.push_back(replace_patch("d1-b2", "version " + std::to_string(i)));
    ASSERT_EQ(outcome_of(run("apply_draft_patch", patches.back(), "p" + std::to_string(i)).text),
              "ok")
        << i;
  }
  EXPECT_EQ(outcome_of(run("apply_draft_patch", replace_patch("d1-b2", "seventeen"), "p16").text),
            "DRAFT_OPERATION_LIMIT_EXCEEDED");
  const ToolCallAnswer replay = run("apply_draft_patch", patches[3], "p3");
  EXPECT_EQ(member(result_of(replay.text), "replayed"), core::JsonValue(true)) << replay.text;
  EXPECT_EQ(member(result_of(replay.text), "draftRevision"), core::JsonValue(4));
  EXPECT_EQ(state_.draft.revision, 16u);
}

TEST_F(DraftToolsTest, APatchThatWouldOutgrowTheDraftLimitIsRefused) {
  const std::uint64_t size = core::write_document_agent_draft(state_.draft).size();
  const core::DocumentAgentDraft before = state_.draft;
  auto sources = source_reader();
  const ToolEnvironment tight{size + 10, *sources, nullptr, clock_};
  const ToolCallAnswer answer = execute_tool_call(
      state_, offered_,
      tool_call("apply_draft_patch", replace_patch("d1-b3", std::string(64, 'w')), "c1"),
      kResultLimit, tight);
  EXPECT_EQ(outcome_of(answer.text), "DRAFT_TOO_LARGE");
  EXPECT_EQ(state_.draft, before);
}

}  // namespace
}  // namespace orbel::desktop::agent::testing
