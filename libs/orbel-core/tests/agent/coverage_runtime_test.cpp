/*
 * Covers how digests are identified, how the runtime checkpoint is written and read, and how an
 * accepted digest reaches both ledger and runtime. A JSON payload is hashed in canonical form, and
 * its id is that hash under a prefix for its kind. Acceptance moves the ledger entry first and
 * stores the digest in the runtime only if that succeeded, so the two stay in step. World supplies
 * the smallest ledger that can be completed.
 */
#include "orbel/core/agent/coverage_runtime.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbel/core/agent/coverage_ledger_rules.hpp"

namespace orbel::core {
namespace {

using State = CoverageEntryState;

Timestamp at(std::int64_t seconds) { return *Timestamp::from_unix(seconds, 0); }

// The fragment map and finalization of the golden digests, and their domain-separated hashes
// computed outside this code base (Python, a hand-written canonical writer).
JsonValue fragment_map() {
  // The ids name the single Fragment of World below, so the same payload serves both the hash test
  // and the acceptance test. Changing a value here calls for a new kMapHash.
  return JsonValue(JsonObject{{"resourceId", "r:000"},
                              {"unitId", "u:000:000"},
                              {"fragmentId", "f:000:000:000"},
                              {"relevance", "high"},
                              {"claims", JsonArray{"a\nb", "\"q\""}},
                              {"count", 3}});
}
// Tied to fragment_map() byte for byte in canonical form; it must come from an independent
// computation, or the test would only compare the code with itself.
constexpr std::string_view kMapHash =
    "sha256:68d36af4ff0c33af87e991cfa1653cfe37fbaa002b7f655c920ad2a9e7f2af2b";

JsonValue unit_finalize() {
  // The digest id listed here is a placeholder. It is accepted later beside a Fragment Digest with
  // a different id, so acceptance does not compare the two.
  return JsonValue(JsonObject{{"resourceId", "r:000"},
                              {"unitId", "u:000:000"},
                              {"status", "covered"},
                              {"summary", "s"},
                              {"fragmentDigestIds", JsonArray{"fd_x"}}});
}
constexpr std::string_view kFinalizeHash =
    "sha256:76ba4fb1ea4bc2a922fac082534b1f0e074abb26f8ea84354c655469a11cbc29";

TEST(CoverageDigest, PayloadHashAndIdAreGoldenAndIgnoreKeyOrder) {
  auto digest = make_fragment_digest(fragment_map());
  ASSERT_TRUE(digest) << digest.error().to_string();
  EXPECT_EQ(digest->payload_hash, kMapHash);
  // substr(7) drops "sha256:", leaving the 64 hex digits that the id reuses.
  EXPECT_EQ(digest->digest_id, "fd_" + std::string(kMapHash.substr(7)));
  // 3 for the prefix plus 64 hex digits.
  EXPECT_EQ(digest->digest_id.size(), 67u);

  // The same content submitted with its keys in another order gives the same digest.
  auto reordered = read_json<JsonValue>(
      R"({"count":3,"claims":["a\nb","\"q\""],"unitId":"u:000:000","relevance":"high",)"
      R"("fragmentId":"f:000:000:000","resourceId":"r:000"})");
  ASSERT_TRUE(reordered);
  // Keys are put into a fixed order before hashing, so a resubmission with reordered keys keeps
  // its identity.
  EXPECT_EQ(make_fragment_digest(*reordered)->digest_id, digest->digest_id);

  auto unit = make_unit_digest(unit_finalize());
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->payload_hash, kFinalizeHash);
  EXPECT_EQ(unit->digest_id, "ud_" + std::string(kFinalizeHash.substr(7)));

  // A float has no canonical form.
  EXPECT_EQ(make_fragment_digest(JsonValue(JsonObject{{"score", 0.5}})).error().message,
            "Fragment Digest payload cannot be canonicalized");
}

TEST(CoverageRuntimeCheckpoint, JsonFormsAndStrictReading) {
  // Only the last two numbers reach the checkpoint, as 3 planned and 9 worst-case calls; the prior
  // count starts at 0.
  CoverageRuntimeCheckpoint runtime =
      new_coverage_runtime_checkpoint(CoverageCallEstimate{2, 1, 1, 3, 9});
  // Nothing is scheduled and there are no digests yet, and those members are left out instead of
  // being written as null or empty.
  EXPECT_EQ(to_json_string(runtime),
            R"({"plannedModelCalls":3,"worstCaseModelCalls":9,"priorModelCalls":0})");
  EXPECT_TRUE(coverage_runtime_estimates_valid(runtime));

  // An explicit null for scheduled reads as absent, and the missing prior count reads as 0, so the
  // result equals the fresh checkpoint.
  auto minimal = read_json<CoverageRuntimeCheckpoint>(
      R"({"plannedModelCalls":3,"worstCaseModelCalls":9,"scheduled":null})");
  ASSERT_TRUE(minimal) << minimal.error().to_string();
  EXPECT_EQ(*minimal, runtime);

  // Fills a scheduled action and one digest, so the round trip also covers nested values.
  runtime.scheduled = ScheduledCoveragePhase{2, CoverageSubmitAnswer{}};
  runtime.fragment_digests.push_back(*make_fragment_digest(fragment_map()));
  const std::string text = to_json_string(runtime);
  auto back = read_json<CoverageRuntimeCheckpoint>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, runtime);
  // Equal text as well as equal values, so saving a loaded checkpoint again does not alter it.
  EXPECT_EQ(to_json_string(*back), text);
  // Only a Fragment Digest was added, so the empty list of Unit Digests stays out of the text.
  EXPECT_EQ(text.find("unitDigests"), std::string::npos);

  struct Bad {
    const char* text;
    const char* error;
  };
  // Unlike in a plain JSON map, a repeated member is refused even when both values agree, and a
  // negative count is refused while reading.
  for (
      const Bad& bad : std::vector<Bad>{
          {R"({"plannedModelCalls":3})", "missing field `worstCaseModelCalls`"},
          {R"({"plannedModelCalls":3,"worstCaseModelCalls":9,"extra":1})", "unknown field `extra`"},
          {R"({"plannedModelCalls":3,"worstCaseModelCalls":9,"scheduled":{"modelCallSequence":1}})",
           "missing field `action`"},
          {R"({"plannedModelCalls":-1,"worstCaseModelCalls":9})", "invalid value"},
          {R"({"plannedModelCalls":3,"plannedModelCalls":3,"worstCaseModelCalls":9})",
           "duplicate field `plannedModelCalls`"},
      }) {
    auto read = read_json<CoverageRuntimeCheckpoint>(bad.text);
    ASSERT_FALSE(read) << bad.text;
    // Looks for a part of the message only, since the full text may hold more, such as a position.
    EXPECT_NE(read.error().to_string().find(bad.error), std::string::npos)
        << bad.text << ": " << read.error().to_string();
  }

  // Zero planned calls is not a valid estimate, even within the worst case.
  EXPECT_FALSE(coverage_runtime_estimates_valid(new_coverage_runtime_checkpoint({0, 0, 1, 0, 1})));
  // 5 planned calls exceed a worst case of 4. Building the checkpoint does not refuse this; the
  // separate check does.
  EXPECT_FALSE(coverage_runtime_estimates_valid(new_coverage_runtime_checkpoint({0, 0, 1, 5, 4})));
}

TEST(CoverageDigestCitation, StrictObjectOrOneElementArray) {
  // The arrow dereferences the result unchecked, so these two lines rely on the read succeeding.
  EXPECT_EQ(read_json<CoverageDigestCitation>(R"({"fragmentDigestId":"fd_1"})")->fragment_digest_id,
            "fd_1");
  // The array form gives the id by position and yields the same citation as the object.
  EXPECT_EQ(read_json<CoverageDigestCitation>(R"(["fd_1"])")->fragment_digest_id, "fd_1");
  // Even a plausible extra member is refused, so a citation holds the digest id and nothing else.
  EXPECT_FALSE(read_json<CoverageDigestCitation>(R"({"fragmentDigestId":"fd_1","unitId":"u"})"));
  EXPECT_FALSE(read_json<CoverageDigestCitation>(R"({})"));
}

// A coverageFirst workspace of one document with one short block: one Unit, one Fragment.
struct World {
  // Each member is built from those above it, so the constructor fills them in this order. Tests
  // step the ledger in place, and each makes its own World.
  TaskScope scope;
  ResourceSelection selection;
  ResourceWorkspace workspace;
  CoverageLedger ledger;

  World() {
    scope.task_id = "t1";
    scope.instruction = "summarise";
    scope.level = ScopeLevel::Blocks;
    scope.read_scope.frozen_at = at(1'700'000'000);
    Document document;
    document.id = "d1";
    document.title = "Plan";
    Block b;
    b.id = "b1";
    b.version = 1;
    b.content = "short text";
    b.content_hash = std::string(64, 'a');
    document.blocks = {b};
    scope.read_scope.block_ids = {"b1"};
    // Version and hash repeat those of the block above, so the frozen scope matches the loaded
    // document.
    scope.read_scope.frozen_blocks = {{"b1", 1, b.content_hash}};
    scope.read_scope.note_ids = {"d1"};
    scope.read_scope.frozen_documents = {{"d1", 0}};
    // Results are dereferenced without a check here and below, so the fixture depends on this
    // input being valid.
    selection = *build_resource_selection(scope, "d1", ResourceRetrievalPolicy::CoverageFirst,
                                          CoverageSchemaRef{CoverageSchemaId::DocumentQaV1, 1}, {});
    workspace =
        *build_resource_workspace_with_parser(scope, selection, std::vector<Document>{document}, {},
                                              kDocumentBlocksParser, at(1'700'000'000));
    ledger = *new_question_coverage_ledger(workspace, selection, "What?");
  }
};

// Runs one Fragment and its Unit to completion, trying each acceptance too early first. The later
// successes also show that the refusals changed nothing.
TEST(CoverageDigestAcceptance, LedgerFirstThenRuntime) {
  World world;
  CoverageRuntimeCheckpoint runtime = new_coverage_runtime_checkpoint({1, 1, 1, 3, 3});
  // No entry is passed to the accept calls; they find it through the ids inside the payload.
  StoredFragmentDigest digest = *make_fragment_digest(fragment_map());

  // Not observed yet: refused, and nothing kept.
  const CoverageLedger before = world.ledger;
  auto early = accept_fragment_digest(world.ledger, runtime, digest);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, "only an observed Fragment can become covered");
  EXPECT_EQ(world.ledger, before);
  EXPECT_TRUE(runtime.fragment_digests.empty());

  ASSERT_TRUE(start_coverage_fragment(world.ledger, "r:000", "u:000:000", "f:000:000:000"));
  ASSERT_TRUE(observe_coverage_fragment(world.ledger, "r:000", "u:000:000", "f:000:000:000"));

  // The unit digest waits for its Fragment to be covered.
  StoredUnitDigest unit = *make_unit_digest(unit_finalize());
  // The Fragment is observed by now but has no accepted digest, which is not enough for its Unit.
  auto premature = accept_unit_digest(world.ledger, runtime, unit);
  ASSERT_FALSE(premature);
  EXPECT_TRUE(runtime.unit_digests.empty());

  // The fragment digest under the unit prefix is not its identity.
  StoredFragmentDigest wrong = digest;
  // substr(3) cuts off "fd_". The payload and its hash stay intact, so only the prefix is wrong.
  wrong.digest_id = "ud_" + wrong.digest_id.substr(3);
  auto misnamed = accept_fragment_digest(world.ledger, runtime, wrong);
  ASSERT_FALSE(misnamed);
  EXPECT_EQ(misnamed.error().message, "Fragment Digest identity is invalid");

  // The unchanged digest is accepted now: the misnamed attempt left the Fragment observed.
  ASSERT_TRUE(accept_fragment_digest(world.ledger, runtime, digest));
  ASSERT_EQ(runtime.fragment_digests.size(), 1u);
  // Has to follow the Fragment Digest, which covers the only Fragment of this Unit.
  ASSERT_TRUE(accept_unit_digest(world.ledger, runtime, unit));
  ASSERT_EQ(runtime.unit_digests.size(), 1u);
  EXPECT_TRUE(is_coverage_ledger_complete(world.ledger));
  // Entry 0 is the Unit; its accepted digest moved it from observed to covered.
  EXPECT_EQ(world.ledger.payload.entries[0].state, State::Covered);

  // Making a digest does not look for the ids, so this succeeds. The missing fragment id only
  // comes up on acceptance, where it is needed to find the entry.
  StoredFragmentDigest nameless = *make_fragment_digest(JsonValue(JsonObject{{"unitId", "u"}}));
  EXPECT_EQ(accept_fragment_digest(world.ledger, runtime, nameless).error().message,
            "Fragment Digest does not name its Fragment");
}

}  // namespace
}  // namespace orbel::core
