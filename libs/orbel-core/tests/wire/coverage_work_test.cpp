/*
 * Checks a model's coverage work against what was scheduled and stored: whether a turn's tool
 * calls fit the scheduled action, whether a unit's finalization fits the stored fragment digests,
 * and whether an answer's citations point at usable digests. The helpers build fragment maps, turn
 * them into digests and wrap JSON as tool calls. The digest tests fill in only `fragment_digests`
 * of a checkpoint and then refer to the digests by the ids that were computed for them.
 */
#include "orbel/core/wire/coverage_work.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbel::core {
namespace {

// Has the form of a SHA-256 name, the prefix and 64 hex digits, but is not computed from any text.
const std::string kHash = "sha256:" + std::string(64, 'a');

// Relevance and evidence are set separately, so a test can build a relevant fragment that has no
// evidence to cite.
DocumentQaFragmentMap map_of(std::string unit, std::string fragment, bool relevant,
                             bool evidence = true) {
  DocumentQaFragmentMap map;
  map.resource_id = "r";
  map.unit_id = std::move(unit);
  map.fragment_id = std::move(fragment);
  map.expected_fragment_hash = kHash;
  map.relevance = relevant ? DocumentQaRelevance::Relevant : DocumentQaRelevance::NoMatch;
  if (evidence) map.evidence.push_back({0, 3});
  return map;
}

// Takes the digest out of the result without a test, so the map has to be one that
// `make_fragment_digest` accepts.
StoredFragmentDigest digest_of(const DocumentQaFragmentMap& map) {
  return *make_fragment_digest(to_json_value(map));
}

// The hash is taken in its own statement because the arguments are moved away in the next. The
// call id is the same for each call built here.
DocumentAgentModelToolCall call(std::string name, JsonValue arguments) {
  std::string hash = tool_call_argument_hash(arguments);
  return {"c1", std::move(name), std::move(arguments), std::move(hash)};
}

JsonValue results(std::vector<JsonValue> items) {
  return JsonValue(JsonObject{{"results", JsonArray(std::move(items))}});
}

TEST(CoverageWork, TurnsMatchTheScheduledAction) {
  CoverageScheduleAction batch =
      CoverageMapBatch{{{"r", "u1", "f1", kHash, 10}, {"r", "u1", "f2", kHash, 10}}};
  // The batch lists f1 before f2, and the turn has to hold one call with both maps in that order;
  // swapping them or leaving one out is refused.
  auto m1 = to_json_value(map_of("u1", "f1", false, false));
  auto m2 = to_json_value(map_of("u1", "f2", false, false));
  std::vector<DocumentAgentModelToolCall> in_order{call("submit_fragment_maps", results({m1, m2}))};
  std::vector<DocumentAgentModelToolCall> swapped{call("submit_fragment_maps", results({m2, m1}))};
  std::vector<DocumentAgentModelToolCall> short_turn{call("submit_fragment_maps", results({m1}))};
  // Repeats the accepted call, so the number of calls is the one thing wrong with this turn.
  std::vector<DocumentAgentModelToolCall> two_calls{in_order[0], in_order[0]};
  EXPECT_TRUE(coverage_turn_matches_action(batch, in_order));
  EXPECT_FALSE(coverage_turn_matches_action(batch, swapped));
  EXPECT_FALSE(coverage_turn_matches_action(batch, short_turn));
  EXPECT_FALSE(coverage_turn_matches_action(batch, two_calls));
  EXPECT_FALSE(coverage_turn_matches_action(batch, {}));

  CoverageScheduleAction units = CoverageFinalizeUnits{{{"r", "u1"}}};
  JsonValue unit(JsonObject{{"resourceId", "r"}, {"unitId", "u1"}});
  std::vector<DocumentAgentModelToolCall> finalize{
      call("finalize_coverage_units", results({unit}))};
  EXPECT_TRUE(coverage_turn_matches_action(units, finalize));
  // The finalize call that fits `units` is refused for the batch: the scheduled action decides
  // which tool may be called.
  EXPECT_FALSE(coverage_turn_matches_action(batch, finalize));

  // Empty arguments are enough for a match, so the content of the answer is not judged at this
  // point. The two actions below refuse the same call.
  std::vector<DocumentAgentModelToolCall> answer{call("submit_answer", JsonValue(JsonObject{}))};
  EXPECT_TRUE(coverage_turn_matches_action(CoverageSubmitAnswer{}, answer));
  EXPECT_FALSE(coverage_turn_matches_action(CoverageIncomplete{}, answer));
  EXPECT_FALSE(coverage_turn_matches_action(CoverageWorkBudgetExhausted{}, answer));
}

TEST(CoverageWork, FinalizationsNameTheirUnitsDigestsInOrder) {
  CoverageRuntimeCheckpoint runtime;
  auto d1 = digest_of(map_of("u1", "f1", false, false));
  auto d2 = digest_of(map_of("u1", "f2", true));
  auto other = digest_of(map_of("u2", "f1", false, false));
  // The digest of u2 sits between those of u1, so the digests of a unit must be picked by unit and
  // not by position. The ids are then expected in stored order, d1 before d2.
  runtime.fragment_digests = {d1, other, d2};
  using S = DocumentQaUnitStatus;
  EXPECT_TRUE(unit_finalization_matches_digests(
      runtime, {"r", "u1", S::Relevant, "s", {d1.digest_id, d2.digest_id}}));
  EXPECT_FALSE(unit_finalization_matches_digests(
      runtime, {"r", "u1", S::Relevant, "s", {d2.digest_id, d1.digest_id}}));
  // One relevant digest, d2, makes the whole unit relevant, although d1 is a no-match.
  EXPECT_FALSE(unit_finalization_matches_digests(
      runtime, {"r", "u1", S::NoMatch, "s", {d1.digest_id, d2.digest_id}}));
  EXPECT_FALSE(
      unit_finalization_matches_digests(runtime, {"r", "u1", S::Relevant, "s", {d1.digest_id}}));
  EXPECT_TRUE(
      unit_finalization_matches_digests(runtime, {"r", "u2", S::NoMatch, "s", {other.digest_id}}));
  EXPECT_FALSE(
      unit_finalization_matches_digests(runtime, {"r", "u2", S::Relevant, "s", {other.digest_id}}));
  // A unit without stored digests cannot be finalized, even with an empty id list that leaves
  // nothing to compare.
  EXPECT_FALSE(unit_finalization_matches_digests(runtime, {"r", "u9", S::NoMatch, "s", {}}));
}

TEST(CoverageWork, AnswerCitationsNameRelevantDigestsWithEvidence) {
  CoverageRuntimeCheckpoint none_relevant;
  none_relevant.fragment_digests = {digest_of(map_of("u1", "f1", false, false))};
  // With no relevant digest stored, an answer without citations is valid, and citing the no-match
  // digest is refused although its id exists.
  EXPECT_TRUE(coverage_answer_citations_valid(none_relevant, {}));
  auto stray = AnswerCitation(CoverageDigestCitation{none_relevant.fragment_digests[0].digest_id});
  EXPECT_FALSE(coverage_answer_citations_valid(none_relevant, std::vector{stray}));

  CoverageRuntimeCheckpoint relevant;
  auto good = digest_of(map_of("u1", "f1", true));
  auto bare = digest_of(map_of("u1", "f2", true, false));
  relevant.fragment_digests = {good, bare};
  // One relevant digest with evidence is enough to make an empty citation list invalid.
  EXPECT_FALSE(coverage_answer_citations_valid(relevant, {}));
  EXPECT_TRUE(coverage_answer_citations_valid(
      relevant, std::vector{AnswerCitation(CoverageDigestCitation{good.digest_id})}));
  EXPECT_FALSE(coverage_answer_citations_valid(
      relevant, std::vector{AnswerCitation(CoverageDigestCitation{bare.digest_id})}));
  // Names the same fragment, hash and range 0 to 3 as the evidence behind `good`, but cites the
  // fragment directly and not through its digest.
  EXPECT_FALSE(coverage_answer_citations_valid(
      relevant,
      std::vector{AnswerCitation(DocumentAgentAnswerCitation{"r", "u1", "f1", kHash, 0, 3})}));
  // Digest ids compare byte for byte: decoding lowercases them first.
  std::string upper = good.digest_id;
  // Leaves the first three characters alone. Digits have no case, so the copy differs from the
  // stored id through the letters after them.
  for (std::size_t i = 3; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_FALSE(coverage_answer_citations_valid(
      relevant, std::vector{AnswerCitation(CoverageDigestCitation{upper})}));
  // An answer the model sent with that uppercase id decodes to the stored id and so is valid,
  // rather than failing the same comparison on every later step.
  std::vector<std::string> offered{"submit_answer"};
  JsonValue arguments(JsonObject{
      {"answer", "yes"}, {"citations", JsonArray{JsonObject{{"fragmentDigestId", upper}}}}});
  auto decoded = parse_tool_call_arguments(offered, "submit_answer", arguments);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(coverage_answer_citations_valid(relevant,
                                              std::get<SubmitAnswerArguments>(*decoded).citations));
}

}  // namespace
}  // namespace orbel::core
