/*
 * Runs accepted and refused tool calls through the recording of coverage digests, then turns an
 * answer's digest citations back into byte ranges. An accepted record updates the checkpoint in
 * memory and returns a ledger update, which persist then writes to the store. The steps follow one
 * order: map the fragments of a unit, finalize the unit with the ids of its digests, then answer.
 * After a refused call the tests compare whole checkpoints, because a refusal must leave no digest
 * and no new hash behind.
 */
#include "agent/coverage/coverage_digests_internal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "coverage_test_support.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/storage/tasks/run_resources.hpp"

namespace orbel::desktop::agent {
namespace {

using core::CoverageEntryState;
using core::DocumentQaRelevance;
using core::DocumentQaUnitStatus;
using testing::outcome;
using testing::phase;

// Raises only the hex letters after the three-character prefix, so fd_0a becomes fd_0A. The id
// must be at least three characters long, or the iterators would start past its end.
std::string upper(std::string id) {
  std::transform(id.begin() + 3, id.end(), id.begin() + 3,
                 [](char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 32) : c; });
  return id;
}

class CoverageDigestTest : public ::testing::Test, protected testing::CoverageRunFixture {
 protected:
  CoverageDigestTest() : checkpoint_(checkpoint()) {
    // The tests below use fixed indexes and offsets, so the constructor stops early if the
    // fixture's text or shape differs. It throws because gtest's fatal assertions cannot be used
    // in a constructor.
    const std::string& text = workspace().contents[0].units[0].fragments[0].text;
    name_at_ = text.find("张三");
    if (name_at_ == std::string::npos) throw std::runtime_error("fixture text lost its name");
    // One unit of two fragments and one of three; the expected ledger states and the id lists of
    // three rest on this. The unit count is compared first so that units[1] is read only when it
    // exists.
    if (workspace().contents[0].units.size() != 2 ||
        workspace().contents[0].units[0].fragments.size() != 2 ||
        workspace().contents[0].units[1].fragments.size() != 3) {
      std::string shape;
      for (const auto& u : workspace().contents[0].units) {
        shape += " " + std::to_string(u.fragments.size());
      }
      throw std::runtime_error("fixture units changed shape:" + shape);
    }
  }

  // The map of the first unit's one fragment: relevant, its evidence the name.
  core::DocumentQaFragmentMap name_map() const {
    core::DocumentQaFragmentMap map = maps_of(works_of(0))[0];
    map.relevance = DocumentQaRelevance::Relevant;
    map.claims = {"张三同意"};
    // Ranges are half-open byte offsets. The name is two characters of three UTF-8 bytes each,
    // hence the 6.
    map.evidence = {{name_at_, name_at_ + 6}};
    return map;
  }

  std::expected<std::optional<CoverageLedgerUpdate>, CoverageError> record(
      core::ScheduledCoveragePhase scheduled, const core::DocumentAgentToolArguments& call) {
    // Overwrites whatever phase was there, and on a refused call the new phase stays in
    // checkpoint_. A test comparing checkpoints has to allow for that.
    checkpoint_.coverage_runtime->scheduled = std::move(scheduled);
    return record_coverage_digests(repository(), run(), checkpoint_, call);
  }

  // Stores the update as the tool batch does: a compare-and-swap on the loaded hash.
  void persist(const CoverageLedgerUpdate& update) {
    // After an accepted record the checkpoint already carries the new ledger hash while the store
    // still holds the old ledger. Call this before the next step that needs both to agree; a stale
    // loaded hash makes the swap fail.
    testing::must(storage::update_run_coverage_ledger(
        repository().connection(), run().contract.run_id, update.workspace, update.selection,
        update.loaded_ledger_hash, update.ledger, "2023-11-14T22:13:21Z"));
  }

  // Maps `maps` as the scheduled batch of their own fragments and stores the update.
  void map_and_persist(std::vector<core::DocumentQaFragmentMap> maps) {
    // Building the batch from the maps themselves makes the schedule match by construction, so a
    // failure here has to come from something else. The batch is complete before maps is moved
    // from.
    core::CoverageMapBatch batch;
    for (const auto& m : maps) {
      batch.fragments.push_back(
          {m.resource_id, m.unit_id, m.fragment_id, m.expected_fragment_hash, 100});
    }
    auto update = record(phase(batch), core::SubmitFragmentMapsArguments{std::move(maps)});
    ASSERT_TRUE(update) << update.error().detail;
    ASSERT_TRUE(*update);
    persist(**update);
  }

  std::string stored_ledger_hash() {
    auto ledger = testing::must(storage::load_run_coverage_ledger(
        repository().connection(), run().contract.run_id, workspace(), selection()));
    return ledger->ledger_hash;
  }

  // Keeps the order in which the digests were stored, which is the order a finalization has to
  // name them in.
  std::vector<std::string> unit_digest_ids(const std::string& unit_id) const {
    std::vector<std::string> ids;
    for (const auto& d : checkpoint_.coverage_runtime->fragment_digests) {
      if (*d.map.if_object()->find("unitId")->if_string() == unit_id) ids.push_back(d.digest_id);
    }
    return ids;
  }

  core::DocumentAgentRuntimeCheckpoint checkpoint_;
  std::uint64_t name_at_ = 0;
};

TEST_F(CoverageDigestTest, MapsFinalizationsAndTheAnswerCloseTheCoverage) {
  const auto u0_works = works_of(0);
  const auto u1_works = works_of(1);
  const auto u1_maps = maps_of(u1_works);
  const std::vector<core::DocumentQaFragmentMap> maps{name_map(), maps_of(u0_works)[1], u1_maps[0],
                                                      u1_maps[1]};
  const core::CoverageMapBatch batch{{u0_works[0], u0_works[1], u1_works[0], u1_works[1]}};

  auto mapped = record(phase(batch), core::SubmitFragmentMapsArguments{maps});
  ASSERT_TRUE(mapped) << mapped.error().detail;
  ASSERT_TRUE(*mapped);
  const CoverageLedgerUpdate& update = **mapped;
  EXPECT_EQ(update.loaded_ledger_hash, ledger().ledger_hash);
  EXPECT_NE(update.ledger.ledger_hash, ledger().ledger_hash);
  EXPECT_EQ(checkpoint_.coverage_ledger_hash, update.ledger.ledger_hash);
  EXPECT_EQ(update.workspace, workspace());
  const auto& digests = checkpoint_.coverage_runtime->fragment_digests;
  ASSERT_EQ(digests.size(), 4u);
  for (std::size_t i = 0; i < digests.size(); ++i) {
    // The id is the payload hash with its prefix exchanged: substr(7) drops the seven characters
    // of "sha256:" and fd_ goes in front.
    EXPECT_EQ(digests[i].digest_id, "fd_" + digests[i].payload_hash.substr(7)) << i;
    EXPECT_EQ(*core::read_json_value<core::DocumentQaFragmentMap>(digests[i].map), maps[i]) << i;
  }
  // Unit 0 is wholly mapped, unit 1 is not: its last fragment is still unvisited.
  std::vector<CoverageEntryState> states;
  for (const core::CoverageLedgerEntry& entry : update.ledger.payload.entries) {
    states.push_back(entry.state);
  }
  using S = CoverageEntryState;
  // A unit's entry stands before its fragments: unit 0 with two covered fragments, then unit 1
  // with two covered and one unvisited, 3 + 4 = 7 entries. Full mapping takes a unit only to
  // Observed; finalizing it is a separate step.
  EXPECT_EQ(states, (std::vector<S>{S::Observed, S::Covered, S::Covered, S::InProgress, S::Covered,
                                    S::Covered, S::Unvisited}));
  persist(update);
  map_and_persist({u1_maps[2]});

  // The same fragment a second time: its entry is no longer unvisited.
  checkpoint_.coverage_runtime->scheduled = phase(core::CoverageMapBatch{{u0_works[0]}});
  // The snapshot is taken after the phase has been set by hand, so the refused call can be held to
  // changing nothing at all.
  const auto before = checkpoint_;
  EXPECT_EQ(outcome(record_coverage_digests(repository(), run(), checkpoint_,
                                            core::SubmitFragmentMapsArguments{{name_map()}})),
            "ContractMismatch");
  EXPECT_EQ(checkpoint_, before);

  const std::string u0 = works_of(0)[0].unit_id;
  const std::string u1 = works_of(1)[0].unit_id;
  std::vector<std::string> u0_ids = unit_digest_ids(u0);
  for (auto& id : u0_ids) id = upper(id);  // decoded ids are lowercase; compare so anyway
  core::FinalizeCoverageUnitsArguments units{
      {{"r:000", u0, DocumentQaUnitStatus::Relevant, "张三同意", u0_ids},
       {"r:000", u1, DocumentQaUnitStatus::NoMatch, "无关", unit_digest_ids(u1)}}};
  auto finalized =
      record(phase(core::CoverageFinalizeUnits{{{"r:000", u0}, {"r:000", u1}}}), units);
  ASSERT_TRUE(finalized) << finalized.error().detail;
  ASSERT_TRUE(*finalized);
  EXPECT_TRUE(core::is_coverage_ledger_complete((*finalized)->ledger));
  ASSERT_EQ(checkpoint_.coverage_runtime->unit_digests.size(), 2u);
  EXPECT_TRUE(checkpoint_.coverage_runtime->unit_digests[0].digest_id.starts_with("ud_"));
  persist(**finalized);

  const std::string cited = upper(digests[0].digest_id);
  const core::SubmitAnswerArguments answer{"张三同意这个计划",
                                           {core::CoverageDigestCitation{cited}}};
  // An answer is checked against the digests but adds none: the result succeeds with an empty
  // update and the ledger hash stays the same, so there is nothing to persist.
  const std::string hash_before_answer = *checkpoint_.coverage_ledger_hash;
  auto answered = record(phase(core::CoverageSubmitAnswer{}), answer);
  ASSERT_TRUE(answered) << answered.error().detail;
  EXPECT_FALSE(*answered);
  EXPECT_EQ(*checkpoint_.coverage_ledger_hash, hash_before_answer);
  EXPECT_EQ(outcome(record(phase(core::CoverageSubmitAnswer{}),
                           core::SubmitAnswerArguments{"没有引用", {}})),
            "ProtocolViolation");

  auto expanded = expand_digest_citations(checkpoint_, answer.citations);
  ASSERT_TRUE(expanded) << expanded.error().detail;
  const core::CoverageFragmentWork w = works_of(0)[0];
  // The model gave only a digest id. Fragment ids, hash and range come from the stored map, so the
  // one evidence range becomes one full citation.
  EXPECT_EQ(
      *expanded,
      (std::vector<core::DocumentAgentAnswerCitation>{
          {w.resource_id, w.unit_id, w.fragment_id, w.fragment_hash, name_at_, name_at_ + 6}}));
}

TEST_F(CoverageDigestTest, AMapThatBreaksTheProtocolRecordsNothing) {
  const auto base = name_map();
  const std::vector<core::CoverageFragmentWork> works{works_of(0)[0]};
  auto only = [&](auto change) {
    core::DocumentQaFragmentMap m = base;
    change(m);
    return core::DocumentAgentToolArguments{core::SubmitFragmentMapsArguments{{m}}};
  };
  using M = core::DocumentQaFragmentMap;
  const std::string wrong_hash = "sha256:" + std::string(64, '0');
  // The schedule and the map carry the same wrong hash, which gets the call past the schedule
  // match. It is then the comparison with the frozen fragment's hash that refuses it.
  core::CoverageFragmentWork stale_work = works[0];
  stale_work.fragment_hash = wrong_hash;
  const std::uint64_t text_bytes = workspace().contents[0].units[0].fragments[0].text.size();

  struct Case {
    const char* label;
    core::ScheduledCoveragePhase scheduled;
    core::DocumentAgentToolArguments call;
    const char* outcome;
  } cases[] = {
      {"evidence ending inside a character", phase(core::CoverageMapBatch{works}), only([&](M& m) {
         // The first character ends at name_at_ + 3 and the second at + 6, so + 4 cuts the second
         // one; a range may begin and end only between characters.
         m.evidence = {{name_at_, name_at_ + 4}};
       }),
       "ProtocolViolation"},
      {"evidence starting inside a character", phase(core::CoverageMapBatch{works}),
       only([&](M& m) {
         m.evidence = {{name_at_ + 1, name_at_ + 6}};
       }),
       "ProtocolViolation"},
      {"evidence past the text", phase(core::CoverageMapBatch{works}), only([&](M& m) {
         m.evidence = {{name_at_, text_bytes + 1}};
       }),
       "ProtocolViolation"},
      {"the name neither covered nor excluded", phase(core::CoverageMapBatch{works}),
       only([](M& m) {
         // The name in the text has to be accounted for even in a no_match map, either by evidence
         // over it or by an exclusion.
         m.relevance = DocumentQaRelevance::NoMatch;
         m.evidence.clear();
       }),
       "ProtocolViolation"},
      {"evidence beside the name, not over it", phase(core::CoverageMapBatch{works}),
       only([&](M& m) {
         m.evidence = {{name_at_ + 6, name_at_ + 9}};
       }),
       "ProtocolViolation"},
      {"the name excluded in another spelling", phase(core::CoverageMapBatch{works}),
       only([](M& m) {
         m.evidence.clear();
         m.exclusions = {"张三丰"};
       }),
       "ProtocolViolation"},
      {"a hash the frozen fragment does not have", phase(core::CoverageMapBatch{{stale_work}}),
       only([&](M& m) { m.expected_fragment_hash = wrong_hash; }), "ProtocolViolation"},
      {"a map for another phase", phase(core::CoverageSubmitAnswer{}), only([](M&) {}),
       "ProtocolViolation"},
      {"a map of another fragment", phase(core::CoverageMapBatch{works_of(1)}), only([](M&) {}),
       "ProtocolViolation"},
  };
  const std::string stored = stored_ledger_hash();
  for (const Case& c : cases) {
    core::DocumentAgentRuntimeCheckpoint fresh = checkpoint();
    fresh.coverage_runtime->scheduled = c.scheduled;
    const auto before = fresh;
    EXPECT_EQ(outcome(record_coverage_digests(repository(), run(), fresh, c.call)), c.outcome)
        << c.label;
    EXPECT_EQ(fresh, before) << c.label;
  }
  EXPECT_EQ(stored_ledger_hash(), stored);

  // The name listed among the exclusions makes a map without evidence acceptable.
  auto excluded = record(phase(core::CoverageMapBatch{works}), only([](M& m) {
                           m.relevance = DocumentQaRelevance::NoMatch;
                           m.evidence.clear();
                           m.exclusions = {"张三"};
                         }));
  EXPECT_EQ(outcome(excluded), "ok");

  // A coverage run with no phase pending is an invariant error, whereas a run without coverage at
  // all, just below, succeeds with an empty update.
  core::DocumentAgentRuntimeCheckpoint unscheduled = checkpoint();
  EXPECT_EQ(outcome(record_coverage_digests(repository(), run(), unscheduled, only([](M&) {}))),
            "RuntimeInvariant");
  core::DocumentAgentRuntimeCheckpoint single;
  auto none = record_coverage_digests(repository(), run(), single, only([](M&) {}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none) << "a run without a coverage runtime records nothing";

  // Staleness is put last because the stored document stays changed. checkpoint_ already holds the
  // unpersisted digest accepted above, and the changed document is still what gets reported.
  bump_document_revision();
  EXPECT_EQ(outcome(record(phase(core::CoverageMapBatch{works}), only([](M&) {}))),
            "ResourceStale");
}

TEST_F(CoverageDigestTest, AFinalizationMustNameItsUnitsDigestsInStoredOrder) {
  const std::string u0 = works_of(0)[0].unit_id;
  const std::string u1 = works_of(1)[0].unit_id;
  auto u1_maps = maps_of(works_of(1));
  map_and_persist({name_map(), maps_of(works_of(0))[1], u1_maps[0], u1_maps[1]});

  auto finalize = [&](const std::string& unit, DocumentQaUnitStatus status,
                      std::vector<std::string> ids) {
    return core::FinalizeCoverageUnitsArguments{{{"r:000", unit, status, "s", std::move(ids)}}};
  };
  auto unit_phase = [](const std::string& unit) {
    return phase(core::CoverageFinalizeUnits{{{"r:000", unit}}});
  };
  // Two of unit 1's three fragments are mapped and both ids are given in order, so the list itself
  // is right. The ledger refuses the step, hence ContractMismatch where a wrong id list gives
  // ProtocolViolation.
  EXPECT_EQ(outcome(record(unit_phase(u1),
                           finalize(u1, DocumentQaUnitStatus::NoMatch, unit_digest_ids(u1)))),
            "ContractMismatch")
      << "a unit with a fragment still unmapped";
  map_and_persist({u1_maps[2]});

  const std::vector<std::string> ids = unit_digest_ids(u1);
  ASSERT_EQ(ids.size(), 3u);
  // Position, count, owner and status all matter: the repeated id keeps the count at three and
  // still fails, and no_match is refused for unit 0 because its first map is relevant. Each case
  // schedules the same unit it finalizes, so the schedule match is not what refuses it.
  struct Case {
    const char* label;
    std::string unit;
    DocumentQaUnitStatus status;
    std::vector<std::string> ids;
  } cases[] = {
      {"ids out of stored order", u1, DocumentQaUnitStatus::NoMatch, {ids[1], ids[0], ids[2]}},
      {"one id missing", u1, DocumentQaUnitStatus::NoMatch, {ids[0], ids[1]}},
      {"an id of another unit",
       u1,
       DocumentQaUnitStatus::NoMatch,
       {ids[0], ids[1], unit_digest_ids(u0)[0]}},
      {"relevant over no_match maps", u1, DocumentQaUnitStatus::Relevant, ids},
      {"no_match over a relevant map", u0, DocumentQaUnitStatus::NoMatch, unit_digest_ids(u0)},
      {"a unit of no digests", "u:000:009", DocumentQaUnitStatus::NoMatch, ids},
      {"an id twice", u1, DocumentQaUnitStatus::NoMatch, {ids[0], ids[0], ids[2]}},
  };
  for (const Case& c : cases) {
    const auto kept = checkpoint_;
    EXPECT_EQ(outcome(record(unit_phase(c.unit), finalize(c.unit, c.status, c.ids))),
              "ProtocolViolation")
        << c.label;
    // record has put this case's phase into checkpoint_, while kept has the phase from before.
    // Both are cleared so that the comparison covers everything else.
    checkpoint_.coverage_runtime->scheduled.reset();
    auto expected = kept;
    expected.coverage_runtime->scheduled.reset();
    EXPECT_EQ(checkpoint_, expected) << c.label;
  }

  std::vector<std::string> upper_ids;
  for (const auto& id : ids) upper_ids.push_back(upper(id));
  auto done = record(unit_phase(u1), finalize(u1, DocumentQaUnitStatus::NoMatch, upper_ids));
  ASSERT_TRUE(done) << done.error().detail;
  EXPECT_EQ(checkpoint_.coverage_runtime->unit_digests.size(), 1u);
}

TEST(DigestCitations, ExpandOneCitationPerEvidenceRange) {
  core::DocumentQaFragmentMap map;
  map.resource_id = "r:001";
  map.unit_id = "u:001:000";
  map.fragment_id = "f:001:000:002";
  map.expected_fragment_hash = "sha256:" + std::string(64, 'e');
  map.relevance = DocumentQaRelevance::Relevant;
  // Three separate ranges in one digest: a single cited id has to give three citations, in the
  // order of the ranges.
  map.evidence = {{0, 3}, {10, 12}, {40, 41}};
  core::DocumentAgentRuntimeCheckpoint checkpoint;
  checkpoint.coverage_runtime = core::CoverageRuntimeCheckpoint{1, 1, 0, {}, {}, {}};
  checkpoint.coverage_runtime->fragment_digests.push_back(
      {"fd_" + std::string(64, '1'), "sha256:" + std::string(64, '1'), core::to_json_value(map)});
  const std::vector<core::AnswerCitation> short_form{
      core::CoverageDigestCitation{"fd_" + std::string(64, '1')}};

  auto expanded = expand_digest_citations(checkpoint, short_form);
  ASSERT_TRUE(expanded) << expanded.error().detail;
  ASSERT_EQ(expanded->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& c = (*expanded)[i];
    EXPECT_EQ(std::tie(c.resource_id, c.unit_id, c.fragment_id, c.expected_fragment_hash),
              std::tie(map.resource_id, map.unit_id, map.fragment_id, map.expected_fragment_hash));
    EXPECT_EQ(c.byte_start, map.evidence[i].byte_start);
    EXPECT_EQ(c.byte_end, map.evidence[i].byte_end);
  }
  EXPECT_EQ(outcome(expand_digest_citations(checkpoint, {})), "ProtocolViolation");

  // A stored digest whose map no longer reads as a map.
  auto broken = checkpoint;
  // Has a relevance and an evidence range but none of the ids, so it cannot be read as a map. Bad
  // stored data is an invariant error, not a protocol violation by the model.
  broken.coverage_runtime->fragment_digests[0].map =
      *core::parse_json(R"({"relevance":"relevant","evidence":[[0,1]]})");
  EXPECT_EQ(outcome(expand_digest_citations(broken, short_form)), "RuntimeInvariant");

  // Without a coverage runtime only full citations pass, unchanged.
  const core::DocumentAgentRuntimeCheckpoint single;
  // A digest id has nothing to refer to without stored digests, so the short form is refused.
  EXPECT_EQ(outcome(expand_digest_citations(single, short_form)), "ProtocolViolation");
  const std::vector<core::AnswerCitation> full{
      core::DocumentAgentAnswerCitation{"r:000", "u", "f", map.expected_fragment_hash, 1, 2}};
  auto copied = expand_digest_citations(single, full);
  ASSERT_TRUE(copied);
  EXPECT_EQ(*copied, (std::vector<core::DocumentAgentAnswerCitation>{
                         std::get<core::DocumentAgentAnswerCitation>(full[0])}));
}

}  // namespace
}  // namespace orbel::desktop::agent
