/*
 * Exercises the gate between a model's tool calls and a coverage run. One half compares decoded
 * calls with the scheduled action, first pair by pair and then as whole turns. The other half
 * checks an answer's citations against the digests kept in the checkpoint, and rebuilds a run's
 * frozen resources from its stored task and the checkpoint's hashes. Failures are compared by
 * error kind, since the kind tells a model's mistake from a broken checkpoint or a changed
 * document.
 */
#include "agent/coverage/coverage_calls_internal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coverage_test_support.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_value.hpp"

namespace orbel::desktop::agent {
namespace {

using testing::outcome;

const std::string kHash = "sha256:" + std::string(64, 'a');

core::CoverageFragmentWork work(const char* fragment) {
  return {"r:000", "u:000:000", fragment, kHash, 10};
}

// Copies the three ids and the hash a batch is matched on, and leaves relevance, claims and
// evidence at their defaults for the caller to set.
core::DocumentQaFragmentMap map_of(const core::CoverageFragmentWork& w) {
  core::DocumentQaFragmentMap map;
  map.resource_id = w.resource_id;
  map.unit_id = w.unit_id;
  map.fragment_id = w.fragment_id;
  map.expected_fragment_hash = w.fragment_hash;
  return map;
}

TEST(CoverageSchedule, OnlyTheScheduledCallMatches) {
  const auto a = work("f:000:000:000");
  const auto b = work("f:000:000:001");
  const core::CoverageScheduleAction batch = core::CoverageMapBatch{{a, b}};
  const core::CoverageScheduleAction units =
      core::CoverageFinalizeUnits{{{"r:000", "u:000:000"}, {"r:000", "u:000:001"}}};
  const core::CoverageScheduleAction answer = core::CoverageSubmitAnswer{};

  auto maps = [](std::vector<core::DocumentQaFragmentMap> results) {
    return core::DocumentAgentToolArguments{core::SubmitFragmentMapsArguments{std::move(results)}};
  };
  // Status is value-initialised and the digest id list is empty. A finalization built this way
  // still matches its phase, so the schedule check settles which units are named and in which
  // order; the digests are judged later, when the call is recorded.
  auto finalize = [](std::vector<std::pair<const char*, const char*>> ids) {
    core::FinalizeCoverageUnitsArguments arguments;
    for (auto [r, u] : ids) arguments.results.push_back({r, u, {}, "s", {}});
    return core::DocumentAgentToolArguments{arguments};
  };
  core::DocumentQaFragmentMap other_hash = map_of(b);
  other_hash.expected_fragment_hash = "sha256:" + std::string(64, 'b');

  // Order and length count as much as content: for the batch {a, b}, the maps {a, b} match while
  // {b, a} and {a} do not. An answer matches only the answer action, so it is refused both during
  // mapping and when the action is CoverageIncomplete.
  struct Case {
    const char* label;
    core::DocumentAgentToolArguments call;
    core::CoverageScheduleAction action;
    bool matches;
  } cases[] = {
      {"maps in order", maps({map_of(a), map_of(b)}), batch, true},
      {"maps in the other order", maps({map_of(b), map_of(a)}), batch, false},
      {"one map short", maps({map_of(a)}), batch, false},
      {"another fragment hash", maps({map_of(a), other_hash}), batch, false},
      {"maps in the answer phase", maps({map_of(a), map_of(b)}), answer, false},
      {"units in order", finalize({{"r:000", "u:000:000"}, {"r:000", "u:000:001"}}), units, true},
      {"units in the other order", finalize({{"r:000", "u:000:001"}, {"r:000", "u:000:000"}}),
       units, false},
      {"units in a map phase", finalize({{"r:000", "u:000:000"}}), batch, false},
      {"the answer", core::SubmitAnswerArguments{"a", {}}, answer, true},
      {"the answer in a map phase", core::SubmitAnswerArguments{"a", {}}, batch, false},
      {"an answer against incomplete coverage", core::SubmitAnswerArguments{"a", {}},
       core::CoverageIncomplete{}, false},
      {"a reading tool", core::ReadBlocksArguments{{"b1"}}, answer, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(coverage_call_matches_schedule(c.call, c.action), c.matches) << c.label;
  }
}

TEST(CoverageSchedule, ATurnIsScheduledOnlyAsOneDecodableMatchingCall) {
  const std::vector<std::string> tools{"submit_fragment_maps", "finalize_coverage_units",
                                       "submit_answer"};
  // The parse result is dereferenced unchecked, so the argument text has to be valid JSON. What a
  // case wants to fail must fail later, in decoding the arguments for the named tool.
  auto call = [](const char* name, std::string arguments_json) {
    core::DocumentAgentModelToolCall c;
    c.id = "call-1";
    c.name = name;
    c.arguments = *core::parse_json(arguments_json);
    return c;
  };
  const auto answer = call("submit_answer", R"({"answer":"done","citations":[]})");
  const auto read = call("read_blocks", R"({"blockIds":["b1"]})");
  // Well-formed JSON for a tool that is offered, in the very phase that asks for it. What stops it
  // is the decoding of its arguments: the answer is empty and there are no citations.
  const auto broken = call("submit_answer", R"({"answer":""})");

  core::DocumentAgentRuntimeCheckpoint single;
  // read_blocks is not even in the tools list and there are two calls, yet the turn passes: the
  // limits on count, tool and phase apply only once a coverage runtime exists.
  EXPECT_TRUE(is_scheduled_coverage_call(single, tools, std::vector{read, read}))
      << "a run without a coverage runtime takes any turn";

  core::DocumentAgentRuntimeCheckpoint coverage;
  coverage.coverage_runtime = core::CoverageRuntimeCheckpoint{1, 1, 0, {}, {}, {}};
  EXPECT_FALSE(is_scheduled_coverage_call(coverage, tools, std::vector{answer}))
      << "nothing scheduled";
  coverage.coverage_runtime->scheduled = testing::phase(core::CoverageSubmitAnswer{});
  EXPECT_TRUE(is_scheduled_coverage_call(coverage, tools, std::vector{answer}));
  EXPECT_FALSE(is_scheduled_coverage_call(coverage, tools, std::vector{answer, answer}))
      << "two calls, the first matching";
  // An empty turn is refused too, so the single-call rule means exactly one, not at most one.
  EXPECT_FALSE(is_scheduled_coverage_call(coverage, tools, {}));
  EXPECT_FALSE(is_scheduled_coverage_call(coverage, tools, std::vector{broken}))
      << "arguments that do not decode";
  EXPECT_FALSE(is_scheduled_coverage_call(coverage, tools, std::vector{read}))
      << "a tool the run does not offer";
}

// Ids reach the coverage checks lowercased by decoding, whatever case the model wrote.
TEST(CoverageSchedule, DecodingLowercasesDigestIds) {
  const std::vector<std::string> tools{"submit_fragment_maps", "finalize_coverage_units",
                                       "submit_answer"};
  const std::string upper = "fd_" + std::string(32, 'A') + std::string(32, 'b');
  const std::string lower = "fd_" + std::string(32, 'a') + std::string(32, 'b');
  auto units = core::parse_tool_call_arguments(
      tools, "finalize_coverage_units",
      *core::parse_json(R"({"results":[{"resourceId":"r:000","unitId":"u:000:000",)"
                        R"("status":"relevant","summary":"s","fragmentDigestIds":[")" +
                        upper + R"("]}]})"));
  ASSERT_TRUE(units);
  EXPECT_EQ(std::get<core::FinalizeCoverageUnitsArguments>(*units).results[0].fragment_digest_ids,
            std::vector<std::string>{lower});
  auto answer = core::parse_tool_call_arguments(
      tools, "submit_answer",
      *core::parse_json(R"({"answer":"a","citations":[{"fragmentDigestId":")" + upper + R"("}]})"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<core::CoverageDigestCitation>(
                std::get<core::SubmitAnswerArguments>(*answer).citations[0])
                .fragment_digest_id,
            lower);
  EXPECT_TRUE(digest_ids_equal(upper, lower));
  EXPECT_FALSE(digest_ids_equal(lower, "fd_" + std::string(64, 'a')));
}

// A coverage runtime with digests of three kinds: relevant with evidence, relevant without
// evidence (a stored map need not have passed today's argument checks), and no_match.
core::DocumentAgentRuntimeCheckpoint runtime_with(std::vector<core::StoredFragmentDigest> digests) {
  core::DocumentAgentRuntimeCheckpoint checkpoint;
  checkpoint.coverage_runtime = core::CoverageRuntimeCheckpoint{1, 1, 0, {}, {}, {}};
  checkpoint.coverage_runtime->fragment_digests = std::move(digests);
  return checkpoint;
}

// The id and payload hash repeat one digit rather than being computed from the map, so a case can
// name a digest by its letter. The map is that of one fixed fragment whatever the digit.
core::StoredFragmentDigest digest(char digit, core::DocumentQaRelevance relevance,
                                  std::vector<core::DocumentQaEvidenceRange> evidence) {
  core::DocumentQaFragmentMap map = map_of(work("f:000:000:000"));
  map.relevance = relevance;
  map.evidence = std::move(evidence);
  return {"fd_" + std::string(64, digit), "sha256:" + std::string(64, digit),
          core::to_json_value(map)};
}

core::AnswerCitation cite(std::string id) { return core::CoverageDigestCitation{std::move(id)}; }

TEST(CoverageCitations, OnlyVerifiedRelevantDigestsMayBeCited) {
  using R = core::DocumentQaRelevance;
  const auto relevant = digest('a', R::Relevant, {{0, 3}});
  const auto bare = digest('b', R::Relevant, {});
  const auto no_match = digest('c', R::NoMatch, {});
  // Names the same fragment, hash and bytes 0 to 3 as the relevant digest. It is refused for its
  // form alone: a coverage run takes citations by digest id.
  const core::AnswerCitation full =
      core::DocumentAgentAnswerCitation{"r:000", "u:000:000", "f:000:000:000", kHash, 0, 3};

  // Once a relevant digest with evidence is stored, an empty citation list is refused; with only
  // no_match digests or none at all it is accepted. The list is judged as a whole, so one bad
  // citation after a good one still fails it.
  struct Case {
    const char* label;
    std::vector<core::StoredFragmentDigest> digests;
    std::vector<core::AnswerCitation> citations;
    const char* outcome;
  } cases[] = {
      {"the relevant digest", {relevant, no_match}, {cite(relevant.digest_id)}, "ok"},
      {"its id in upper case", {relevant}, {cite("fd_" + std::string(64, 'A'))}, "ok"},
      {"nothing cited beside a relevant digest", {relevant, no_match}, {}, "ProtocolViolation"},
      {"nothing cited, nothing relevant", {no_match}, {}, "ok"},
      {"nothing cited, nothing stored", {}, {}, "ok"},
      {"a citation, nothing stored", {}, {cite(relevant.digest_id)}, "ProtocolViolation"},
      {"a no_match digest", {relevant, no_match}, {cite(no_match.digest_id)}, "ProtocolViolation"},
      {"a relevant digest without evidence",
       {relevant, bare},
       {cite(bare.digest_id)},
       "ProtocolViolation"},
      {"an unknown digest", {relevant}, {cite("fd_" + std::string(64, 'd'))}, "ProtocolViolation"},
      {"a full citation", {relevant}, {full}, "ProtocolViolation"},
      {"a good citation then a bad one",
       {relevant, no_match},
       {cite(relevant.digest_id), cite(no_match.digest_id)},
       "ProtocolViolation"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(check_digest_citations(runtime_with(c.digests), c.citations)), c.outcome)
        << c.label;
  }
  // Without a coverage runtime the check has no digests to compare with, and reports the caller's
  // state rather than a mistake in the model's answer.
  EXPECT_EQ(outcome(check_digest_citations(core::DocumentAgentRuntimeCheckpoint{}, {})),
            "RuntimeInvariant");
}

// ---------------------------------------------------------------------------------------------
// The run's resource reader, over a stored task and run.

class RunReaderTest : public ::testing::Test, protected testing::CoverageRunFixture {};

TEST_F(RunReaderTest, RestoresTheFrozenResourcesOfTheCheckpoint) {
  auto reader = load_run_resource_reader(repository(), run(), checkpoint());
  ASSERT_TRUE(reader) << reader.error().detail;
  ASSERT_TRUE(*reader);
  EXPECT_EQ((*reader)->frozen_resources(), workspace());
  EXPECT_EQ((*reader)->selection(), selection());

  // No hashes at all is a valid state that gives success with an empty reader; the cases below
  // show that some hashes without others is an invariant error.
  core::DocumentAgentRuntimeCheckpoint none;
  auto no_reader = load_run_resource_reader(repository(), run(), none);
  ASSERT_TRUE(no_reader);
  EXPECT_FALSE(*no_reader);

  auto with = [&](auto change) {
    core::DocumentAgentRuntimeCheckpoint c = checkpoint();
    change(c);
    return outcome(load_run_resource_reader(repository(), run(), c));
  };
  using C = core::DocumentAgentRuntimeCheckpoint;
  EXPECT_EQ(with([](C& c) {
              c.resource_selection_hash.reset();
              c.coverage_ledger_hash.reset();
            }),
            "RuntimeInvariant")
      << "a manifest hash without a selection hash";
  EXPECT_EQ(with([](C& c) {
              c.resource_selection_hash.reset();
              c.resource_manifest_hash.reset();
            }),
            "RuntimeInvariant")
      << "a ledger hash without a selection hash";
  EXPECT_EQ(with([](C& c) { c.resource_selection_hash = "sha256:" + std::string(64, '0'); }),
            "RuntimeInvariant");
  EXPECT_EQ(with([](C& c) { c.resource_manifest_hash.reset(); }), "RuntimeInvariant");
  EXPECT_EQ(with([](C& c) { c.resource_manifest_hash = "sha256:" + std::string(64, '0'); }),
            "RuntimeInvariant");

  // Has to come last: it changes the stored document, after which the same untouched checkpoint no
  // longer loads. The hashes still agree with each other, hence ResourceStale and not
  // RuntimeInvariant.
  bump_document_revision();
  EXPECT_EQ(outcome(load_run_resource_reader(repository(), run(), checkpoint())), "ResourceStale");
}

TEST_F(RunReaderTest, AStoreFailureIsCarriedWhole) {
  core::AgentRun other = run();
  // Only the task id changes, so the load fails in the store. The result must keep the storage
  // error beside its kind, because the runner's error is later built from it.
  other.contract.task_id = "t9";
  auto reader = load_run_resource_reader(repository(), other, checkpoint());
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().kind, CoverageError::Kind::Storage);
  ASSERT_TRUE(reader.error().storage);
}

}  // namespace
}  // namespace orbel::desktop::agent
