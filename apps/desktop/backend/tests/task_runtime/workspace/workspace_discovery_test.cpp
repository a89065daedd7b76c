// Workspace discovery: the input rules, the searches re-run over a stored workspace, and the
// proofs that every source document was found, pinned or approved.

#include "task_runtime/workspace/workspace_discovery_internal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "orbel/core/json/json_codec.hpp"
#include "task_runtime/workspace/workspace_test_support.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using testing::expect_error;
using Ids = std::vector<std::string>;

constexpr std::string_view kInvalid = "INVALID_WORKSPACE_DISCOVERY";
constexpr std::string_view kTooLarge = "WORKSPACE_DISCOVERY_TOO_LARGE";
// Shared by the two ways to break the approval rule: a source without proof, and an approval that
// does not apply.
constexpr std::string_view kExpansion = "WORKSPACE_SCOPE_EXPANSION_REQUIRED";
constexpr std::string_view kExpansionMessage = "追加搜索发现的来源必须逐篇选择“仅本次允许”";
constexpr std::string_view kBadQuery = "本地搜索词不能为空，且不能超过 512 UTF-8 字节";
constexpr std::string_view kCandidateCount = "本地候选总数必须在 1 至 64 篇之间";
constexpr std::string_view kNotInReadSet = "固定来源和一次性扩展必须属于最终读取集合";

// White space is trimmed first and the rest is measured in bytes.
TEST(LocalSearchQueryTest, TrimsAndBoundsTheQueryInBytes) {
  struct Case {
    std::string query;
    std::optional<std::string> accepted;
  };
  // The padded row is 516 bytes long and passes, because 512 remain after trimming. The last two
  // rows end in one three-byte character: 509 + 3 = 512 is accepted and 510 + 3 = 513 is not,
  // although both hold fewer than 512 characters.
  const std::vector<Case> cases = {
      {"  plan  ", "plan"},
      {"\u3000\u8BA1\u5212\u3000", "\u8BA1\u5212"},  // full-width spaces are white space
      {" \t\n\u3000", std::nullopt},
      {"", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"  " + std::string(512, 'q') + "  ", std::string(512, 'q')},
      {std::string(513, 'q'), std::nullopt},
      {std::string(509, 'q') + "\xE4\xB8\x80", std::string(509, 'q') + "\xE4\xB8\x80"},
      {std::string(510, 'q') + "\xE4\xB8\x80", std::nullopt},  // 513 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.size());
    auto result = validate_local_search_query(c.query);
    if (c.accepted) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(*result, *c.accepted);
    } else {
      ASSERT_FALSE(result);
      // Empty, blank, NUL and too long share one code and one message, so a caller cannot tell
      // them apart.
      expect_error(result.error(), kInvalid, kBadQuery);
    }
  }
}

TEST(DiscoveryDocumentIdsTest, KeepsFirstOccurrencesUntrimmedAndNamesTheListOnARefusal) {
  // An empty list is valid; documents need not be pinned.
  EXPECT_EQ(validate_discovery_document_ids({}, kPinnedDocumentsLabel).value(), Ids{});
  // IDs are compared and kept as given, so " a" keeps its space. Only an ID that is blank as a
  // whole is refused.
  EXPECT_EQ(
      validate_discovery_document_ids({"b", " a", "b", " a", "c"}, kPinnedDocumentsLabel).value(),
      (Ids{"b", " a", "c"}));
  // One bad id refuses the list, wherever it stands.
  auto blank = validate_discovery_document_ids({"a", "   "}, kPinnedDocumentsLabel);
  ASSERT_FALSE(blank);
  expect_error(blank.error(), kInvalid, "固定来源包含无效文档 ID");
  // The explicit length keeps the NUL in the string. The label passed in also begins the message,
  // which is how the two lists are told apart.
  auto nul = validate_discovery_document_ids({std::string("a\0", 2)}, kApprovedExpansionsLabel);
  ASSERT_FALSE(nul);
  expect_error(nul.error(), kInvalid, "一次性扩展包含无效文档 ID");
}

TEST(DiscoveryInputJsonTest, ReadsTheObjectAndTheArrayForm) {
  using Input = WorkspaceTaskDiscoveryInput;
  // In the order query, additional queries, pinned, approved, which is also the order of the array
  // form below.
  const Input full{"q", {"r"}, {"p"}, {"a"}};
  EXPECT_EQ(
      core::read_json<Input>(R"({"query":"q","additionalQueries":["r"],"pinnedDocumentIds":["p"],)"
                             R"("approvedExpansionDocumentIds":["a"]})")
          .value(),
      full);
  // The three lists may be absent and are then empty; the query is required in both forms.
  EXPECT_EQ(core::read_json<Input>(R"({"query":"q"})").value(), (Input{"q", {}, {}, {}}));
  EXPECT_EQ(core::read_json<Input>(R"(["q"])").value(), (Input{"q", {}, {}, {}}));
  EXPECT_EQ(core::read_json<Input>(R"(["q",["r"],["p"],["a"]])").value(), full);
  auto missing = core::read_json<Input>(R"({"additionalQueries":[]})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing field `query`"), std::string::npos);
  EXPECT_FALSE(core::read_json<Input>(R"([])"));
  // Five elements for four fields: surplus elements are refused, not ignored.
  EXPECT_FALSE(core::read_json<Input>(R"(["q",[],[],[],[]])"));
}

class DiscoveryTest : public testing::WorkspaceFixture {
 protected:
  // `sources` is the final read set, the documents that need a proof. The input is taken by value
  // because discovery consumes it.
  commands::Result<WorkspaceDiscoveryOutcome> discover(WorkspaceTaskDiscoveryInput input,
                                                       const Ids& sources) {
    return discover_workspace_sources(repository().connection(), workspace(), std::move(input),
                                      sources);
  }
  // EXPECT_FALSE does not stop the test, so an unexpected success gives back an empty error. The
  // caller's comparison then fails, and no error is read from a result that has none.
  commands::CommandError refusal(WorkspaceTaskDiscoveryInput input, const Ids& sources) {
    auto result = discover(std::move(input), sources);
    EXPECT_FALSE(result);
    return result ? commands::CommandError{} : result.error();
  }
};

TEST_F(DiscoveryTest, InputRulesRefuseBeforeAnySearch) {
  struct Case {
    const char* name;
    WorkspaceTaskDiscoveryInput input;
    std::string_view code;
    std::string_view message;
  };
  // Four additional queries and the main one make five searches, one over the limit of four.
  // Duplicates are compared after trimming, so " plan " repeats "plan". The last two rows name
  // documents that are missing from the read set {"d1"}.
  const std::vector<Case> cases = {
      {"blank main query", {" ", {}, {}, {}}, kInvalid, kBadQuery},
      {"blank additional query", {"plan", {"more", "\u3000"}, {}, {}}, kInvalid, kBadQuery},
      {"four additional queries",
       {"q0", {"q1", "q2", "q3", "q4"}, {}, {}},
       kTooLarge,
       "每个工作区任务最多执行 4 轮本地搜索"},
      {"duplicate after trimming", {"plan", {" plan "}, {}, {}}, kInvalid, "本地搜索词不能重复"},
      {"two equal additional queries",
       {"plan", {"more", "more"}, {}, {}},
       kInvalid,
       "本地搜索词不能重复"},
      {"blank pinned id", {"plan", {}, {"  "}, {}}, kInvalid, "固定来源包含无效文档 ID"},
      {"blank approved id", {"plan", {}, {}, {""}}, kInvalid, "一次性扩展包含无效文档 ID"},
      {"pinned outside the read set", {"plan", {}, {"other"}, {}}, kInvalid, kNotInReadSet},
      {"approved outside the read set", {"plan", {"x"}, {}, {"other"}}, kInvalid, kNotInReadSet},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty workspace: a search would have answered too few candidates instead.
    expect_error(refusal(c.input, {"d1"}), c.code, c.message);
  }
  // Three additional queries, and queries that differ only in case, are fine.
  store("d1", {"plan for the week"});
  // One main and three additional queries use up the four searches. "plan", "Plan" and "PLAN"
  // count as different here.
  EXPECT_TRUE(discover({"plan", {"Plan", "PLAN", "week"}, {}, {}}, {"d1"}));
}

TEST_F(DiscoveryTest, CollectsCandidatesInSearchOrderAndProvesEachSource) {
  store("m1", {"apricot harvest"});
  store("m2", {"apricot jam"});
  store("x1", {"blueberry pie"});
  store("x2", {"blueberry and apricot"});  // found by both searches: an initial candidate
  store("p1", {"unrelated"});

  // The queries carry spaces and p1 is pinned twice, so the outcome has to show both cleaned up.
  // m2 is left out of the sources.
  auto outcome =
      discover({" apricot ", {"blueberry "}, {"p1", "p1"}, {"x1"}}, {"m1", "x1", "p1", "x2"});
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->query, "apricot");
  EXPECT_EQ(outcome->additional_queries, Ids{"blueberry"});
  const Ids& initial = outcome->initial_candidate_document_ids;
  ASSERT_EQ(initial.size(), 3u);
  // Compared as a set, since the test does not fix how hits rank within one search. m2 is present
  // although it is no source: candidates are what was found, not what was chosen.
  EXPECT_EQ((std::set<std::string>(initial.begin(), initial.end())),
            (std::set<std::string>{"m1", "m2", "x2"}));
  // Main hits come first, then what an additional search newly found, then pinned documents. x2
  // was found by both searches and stays in its first place.
  Ids expected = initial;
  expected.push_back("x1");
  expected.push_back("p1");
  EXPECT_EQ(outcome->candidate_document_ids, expected);
  EXPECT_EQ(outcome->pinned_document_ids, Ids{"p1"});
  EXPECT_EQ(outcome->approved_expansion_document_ids, Ids{"x1"});

  // The scope is built from the cleaned outcome and not from the raw input, so it carries
  // "apricot" without its spaces.
  const core::DiscoveryScope scope = build_workspace_discovery_scope(workspace(), *outcome);
  EXPECT_EQ(scope.collection_ids, Ids{workspace()});
  EXPECT_EQ(scope.query, "apricot");
  EXPECT_EQ(scope.max_results, 16u);
  // Copied into Ids because the comparison needs the same container type on both sides; the order
  // is compared too.
  EXPECT_EQ(Ids(scope.candidate_note_ids.begin(), scope.candidate_note_ids.end()), expected);
  EXPECT_EQ(Ids(scope.initial_candidate_note_ids.begin(), scope.initial_candidate_note_ids.end()),
            initial);
}

TEST_F(DiscoveryTest, ExpansionsMustBeApprovedOneByOneAndOnlyWhenAnAdditionalSearchFoundThem) {
  store("m1", {"apricot harvest"});
  store("x1", {"blueberry pie"});
  store("p1", {"unrelated"});
  struct Case {
    const char* name;
    WorkspaceTaskDiscoveryInput input;
    Ids sources;
    bool passes;
  };
  // A source passes if the main search found it, if it is pinned, or if an additional search found
  // it and it is approved. An approval in turn has to be needed: naming m1, which the main search
  // found, or p1, which is pinned or found by no search, is refused even though the document
  // exists.
  const std::vector<Case> cases = {
      {"found by the main search", {"apricot", {}, {}, {}}, {"m1"}, true},
      {"found only by an additional search", {"apricot", {"blueberry"}, {}, {}}, {"x1"}, false},
      {"the same, approved", {"apricot", {"blueberry"}, {}, {"x1"}}, {"x1"}, true},
      {"an approved initial candidate", {"apricot", {"blueberry"}, {}, {"m1"}}, {"m1"}, false},
      {"an approved pinned document", {"apricot", {}, {"p1"}, {"p1"}}, {"p1"}, false},
      {"an approved document no search found", {"apricot", {}, {}, {"p1"}}, {"p1"}, false},
      {"found by no search, not pinned", {"apricot", {}, {}, {}}, {"m1", "p1"}, false},
      {"found by no search, pinned", {"apricot", {}, {"p1"}, {}}, {"m1", "p1"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = discover(c.input, c.sources);
    if (c.passes) {
      EXPECT_TRUE(outcome) << outcome.error().message;
    } else {
      ASSERT_FALSE(outcome);
      expect_error(outcome.error(), kExpansion, kExpansionMessage);
    }
  }
}

TEST_F(DiscoveryTest, CandidatesRunFromOneToSixtyFour) {
  store("lonely", {"nothing to find"});
  // No hit and no pinned document leave zero candidates, below the minimum of one.
  expect_error(refusal({"apricot", {}, {}, {}}, {"lonely"}), kTooLarge, kCandidateCount);
  // A pinned document alone is a candidate.
  EXPECT_TRUE(discover({"apricot", {}, {"lonely"}, {}}, {"lonely"}));

  // Four searches of 16 new documents each fill the list exactly.
  const Ids a = store_many("a", 17, "apricot");  // one more than a search answers
  // The IDs are kept because b[0] serves as the source below. Each further word has exactly 16
  // documents, so none of them is cut off by the limit of one search.
  const Ids b = store_many("b", 16, "blueberry");
  store_many("c", 16, "cherry");
  store_many("d", 16, "damson");
  // Only an additional search finds b[0], so it needs an approval to pass as a source. The
  // candidate list is full whatever the number of sources.
  auto full = discover({"apricot", {"blueberry", "cherry", "damson"}, {}, {b[0]}}, {b[0]});
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(full->initial_candidate_document_ids.size(), 16u);
  // 4 × 16 = 64, the upper limit. Pinning "lonely", which no search finds, makes it 65.
  EXPECT_EQ(full->candidate_document_ids.size(), 64u);

  // One pinned document more is one too many.
  expect_error(refusal({"apricot", {"blueberry", "cherry", "damson"}, {"lonely"}, {}}, {"lonely"}),
               kTooLarge, kCandidateCount);
}

TEST_F(DiscoveryTest, TheCandidateCommandSearchesDocumentsOnly) {
  // No hits is a valid answer for this command, whereas discovery over sources refuses an empty
  // candidate list.
  auto empty = discover_workspace_task_candidates(state_, "apricot");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->empty());

  store("m1", {"apricot harvest"});
  // Together with m1, 21 documents match, and the answer stops at 16.
  store_many("a", 20, "apricot");
  auto hits = discover_workspace_task_candidates(state_, "  apricot ");
  ASSERT_TRUE(hits) << hits.error().message;
  EXPECT_EQ(hits->size(), 16u);
  for (const storage::WorkspaceSearchHit& hit : *hits) {
    EXPECT_EQ(hit.kind, storage::WorkspaceSearchHitKind::Document);
    EXPECT_TRUE(hit.document_id);
    EXPECT_TRUE(hit.block_id);
  }

  // Queries pass the same rule as in discovery, with the same code and message.
  auto blank = discover_workspace_task_candidates(state_, "\u3000");
  ASSERT_FALSE(blank);
  expect_error(blank.error(), kInvalid, kBadQuery);

  // A poisoned repository lock is reported by its name.
  state_.document_repository.poison_for_testing();
  // The query is valid, so the refusal comes from the lock and not from the input rule.
  auto poisoned = discover_workspace_task_candidates(state_, "apricot");
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().code, "LOCAL_STATE_UNAVAILABLE");
}

}  // namespace
}  // namespace orbel::desktop::task_runtime
