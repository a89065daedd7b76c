#include "orbel/core/agent/coverage_scheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orbel::core {
namespace {

using State = CoverageEntryState;

// A ledger of one resource whose Units hold the given numbers of Fragments, every entry
// unvisited, and the matching work items with the given wire sizes (1000 when not given).
struct Fixture {
  CoverageLedger ledger;
  std::vector<CoverageFragmentWork> works;

  Fixture(const std::vector<int>& fragments_per_unit, std::vector<std::uint64_t> wire = {}) {
    std::size_t next = 0;
    for (std::size_t u = 0; u < fragments_per_unit.size(); ++u) {
      std::string unit_id = "u:000:" + std::to_string(100 + u);
      ledger.payload.entries.push_back({CoverageEntryKind::Unit, "r:000", unit_id, std::nullopt,
                                        State::Unvisited, std::nullopt, std::nullopt,
                                        std::nullopt});
      for (int f = 0; f < fragments_per_unit[u]; ++f) {
        std::string fragment_id = unit_id + ":" + std::to_string(100 + f);
        ledger.payload.entries.push_back({CoverageEntryKind::Fragment, "r:000", unit_id,
                                          fragment_id, State::Unvisited, std::nullopt, std::nullopt,
                                          std::nullopt});
        std::uint64_t bytes = next < wire.size() ? wire[next] : 1000;
        ++next;
        works.push_back({"r:000", unit_id, fragment_id, "sha256:" + std::string(64, 'f'), bytes});
      }
    }
  }

  CoverageLedgerEntry& entry(std::size_t i) { return ledger.payload.entries[i]; }
  void set_all(State state) {
    for (auto& e : ledger.payload.entries) e.state = state;
  }
};

CoverageSchedulerLimits limits(std::uint32_t remaining = 100) {
  CoverageSchedulerLimits l;
  l.remaining_model_calls = remaining;
  return l;
}

// "map f1,f2" / "finalize u1" / "answer" / "incomplete" / "exhausted" / the error text.
std::string decide(const Fixture& fx, const CoverageSchedulerLimits& l = limits()) {
  auto action = next_coverage_schedule_action(fx.ledger, fx.works, l);
  if (!action) return action.error().message;
  return std::visit(
      [](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        std::string out;
        if constexpr (std::is_same_v<A, CoverageMapBatch>) {
          out = "map";
          for (const auto& f : a.fragments) out += " " + f.fragment_id.substr(10);
        } else if constexpr (std::is_same_v<A, CoverageFinalizeUnits>) {
          out = "finalize";
          for (const auto& u : a.units) out += " " + u.unit_id.substr(6);
        } else if constexpr (std::is_same_v<A, CoverageSubmitAnswer>) {
          out = "answer";
        } else if constexpr (std::is_same_v<A, CoverageIncomplete>) {
          out = "incomplete";
        } else {
          out = "exhausted";
        }
        return out;
      },
      *action);
}

TEST(CoverageScheduler, RefusesInvalidLimits) {
  Fixture fx({1});
  for (CoverageSchedulerLimits bad :
       {CoverageSchedulerLimits{10240, 5, 4, 9, 1}, CoverageSchedulerLimits{0, 4, 4, 9, 1},
        CoverageSchedulerLimits{10240, 4, 0, 9, 1}, CoverageSchedulerLimits{10240, 4, 4, 9, 2}}) {
    EXPECT_EQ(decide(fx, bad), "Coverage scheduler limits are invalid");
    EXPECT_EQ(plan_coverage_schedule({}, fx.works, bad).error().message,
              "Coverage scheduler limits are invalid");
  }
}

TEST(CoverageScheduler, AnswerOrStop) {
  Fixture fx({2});
  fx.set_all(State::Covered);
  EXPECT_EQ(decide(fx, limits(1)), "answer");
  EXPECT_EQ(decide(fx, limits(0)), "exhausted");
  fx.ledger.payload.resource_failures.push_back({"r:001"});
  EXPECT_EQ(decide(fx), "incomplete");

  Fixture empty({});
  EXPECT_EQ(decide(empty), "incomplete");

  Fixture failed({1});
  failed.set_all(State::Failed);
  EXPECT_EQ(decide(failed), "incomplete");
}

TEST(CoverageScheduler, FinalizesObservedUnitsFirst) {
  Fixture fx({1, 1, 1, 1, 1, 1});
  for (std::size_t unit : {0u, 2u, 4u, 6u, 8u}) {
    fx.entry(unit).state = State::Observed;
    fx.entry(unit + 1).state = State::Covered;
  }
  EXPECT_EQ(decide(fx), "finalize 100 101 102 103");  // four of five, in ledger order
  EXPECT_EQ(decide(fx, limits(1)), "exhausted");
  CoverageSchedulerLimits two = limits();
  two.max_units_per_finalize_call = 2;
  EXPECT_EQ(decide(fx, two), "finalize 100 101");
  // Unit 105 is still unvisited: finalizing comes before mapping.
}

TEST(CoverageScheduler, MapBatchesStopAtTheFirstMisfit) {
  EXPECT_EQ(decide(Fixture({3}, {6000, 5000, 100})), "map 100");
  EXPECT_EQ(decide(Fixture({4}, {3000, 3000, 3000, 3000})), "map 100 101 102");
  EXPECT_EQ(decide(Fixture({6})), "map 100 101 102 103");
  EXPECT_EQ(decide(Fixture({2}), limits(1)), "exhausted");

  // The work list may come in any order: each entry takes the item of its own triple.
  Fixture reversed({4}, {3000, 3000, 5000, 100});
  std::reverse(reversed.works.begin(), reversed.works.end());
  auto action = next_coverage_schedule_action(reversed.ledger, reversed.works, limits());
  ASSERT_TRUE(action);
  const auto& batch = std::get<CoverageMapBatch>(*action).fragments;
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[0].fragment_id, "u:000:100:100");
  EXPECT_EQ(batch[1].wire_bytes, 3000u);

  // One in_progress Fragment late in the ledger goes before every unvisited one.
  Fixture late({3, 3});
  late.entry(7).state = State::InProgress;  // Unit 101, Fragment 102
  late.entry(4).state = State::InProgress;  // its Unit
  EXPECT_EQ(decide(late), "map 102");
}

TEST(CoverageScheduler, NoLegalBatch) {
  Fixture fx({1});
  fx.entry(0).state = State::InProgress;
  fx.entry(1).state = State::Observed;
  EXPECT_EQ(decide(fx), "Coverage Ledger contains a phase state with no legal next batch");
}

TEST(CoverageScheduler, WorkListMustProjectTheLedger) {
  constexpr const char* kProjection =
      "Coverage scheduler Fragment work is not the exact Ledger projection";
  Fixture extra({2});
  extra.works.push_back(extra.works[0]);
  EXPECT_EQ(decide(extra), kProjection);  // one given twice
  Fixture missing({2});
  missing.works.pop_back();
  EXPECT_EQ(decide(missing), kProjection);
  Fixture repeated({2});
  repeated.works[1] = repeated.works[0];  // the right count, one item twice and one absent
  EXPECT_EQ(decide(repeated), kProjection);
  Fixture stray({2});
  stray.works[1].fragment_id = "elsewhere";
  EXPECT_EQ(decide(stray), "Coverage Fragment work is missing");
  Fixture no_id({1});
  no_id.entry(1).fragment_id.reset();
  EXPECT_EQ(decide(no_id), "Coverage Fragment has no ID");
  // Oversized or hashless work is refused before any decision, even for a complete ledger.
  Fixture big({1}, {10241});
  big.set_all(State::Covered);
  EXPECT_EQ(decide(big), "Coverage Fragment work exceeds its map budget");
  Fixture zero({1}, {0});
  EXPECT_EQ(decide(zero), "Coverage Fragment work exceeds its map budget");
  Fixture blank({1});
  blank.works[0].fragment_hash = " \t";
  EXPECT_EQ(decide(blank), "Coverage Fragment work exceeds its map budget");
}

// The list is usually in ledger order and is then checked in one pass; a list in ledger order
// only in part, or in none, must give the same decision and the same first failure in ledger
// order. Each case is decided on the list as built, reversed, with two late neighbours swapped,
// and rotated by one.
TEST(CoverageScheduler, WorkListOrderDoesNotChangeTheDecision) {
  auto orders = [](const std::vector<CoverageFragmentWork>& works) {
    std::vector<std::vector<CoverageFragmentWork>> lists(4, works);
    std::reverse(lists[1].begin(), lists[1].end());
    std::swap(lists[2][lists[2].size() - 2], lists[2][lists[2].size() - 3]);
    std::rotate(lists[3].begin(), lists[3].begin() + 1, lists[3].end());
    return lists;
  };
  const std::vector<std::uint64_t> wire(8, 3000);
  struct Case {
    const char* name;
    void (*change)(Fixture&);
    const char* decision;
  };
  // Entries: Unit 100 at 0 (Fragments 1-3), Unit 101 at 4 (5-7), Unit 102 at 8 (9-10); work
  // items 0-7 in ledger order.
  const Case cases[] = {
      {"unvisited", [](Fixture&) {}, "map 100 101 102"},
      {"in progress late",
       [](Fixture& fx) {
         fx.entry(4).state = State::InProgress;
         fx.entry(6).state = State::InProgress;
         fx.entry(9).state = State::InProgress;
       },
       "map 101 100"},
      {"observed",
       [](Fixture& fx) {
         fx.entry(8).state = State::Observed;
         fx.entry(9).state = State::Covered;
         fx.entry(10).state = State::Covered;
       },
       "finalize 102"},
      {"budget before missing",
       [](Fixture& fx) {
         fx.works[1].fragment_hash = " ";
         fx.works[6].fragment_id = "elsewhere";
       },
       "Coverage Fragment work exceeds its map budget"},
      {"missing before budget",
       [](Fixture& fx) {
         fx.works[1].fragment_id = "elsewhere";
         fx.works[6].wire_bytes = 0;
       },
       "Coverage Fragment work is missing"},
      {"no id before missing",
       [](Fixture& fx) {
         fx.entry(6).fragment_id.reset();
         fx.works[7].fragment_id = "elsewhere";
       },
       "Coverage Fragment has no ID"},
      {"given twice", [](Fixture& fx) { fx.works[7] = fx.works[0]; },
       "Coverage scheduler Fragment work is not the exact Ledger projection"},
  };
  for (const Case& c : cases) {
    Fixture fx({3, 3, 2}, wire);
    c.change(fx);
    const std::vector<CoverageFragmentWork> built = fx.works;
    int order = 0;
    for (const auto& list : orders(built)) {
      fx.works = list;
      EXPECT_EQ(decide(fx), c.decision) << c.name << ", order " << order;
      ++order;
    }
  }
}

// Lists of several thousand items are counted part by part: a key given twice is still found
// when its two items are far apart, and a Unit listed in two places is still one Unit.
TEST(CoverageScheduler, LongListsAreCountedExactly) {
  Fixture fx(std::vector<int>(3000, 2));
  EXPECT_EQ(decide(fx), "map 100 101 100 101");

  Fixture twice(std::vector<int>(3000, 2));
  auto& last = twice.ledger.payload.entries.back();
  last = twice.entry(1);  // the ledger and its list in step, one triple in both twice
  twice.works.back() = twice.works.front();
  EXPECT_EQ(decide(twice), "Coverage scheduler Fragment work is not the exact Ledger projection");

  CoverageSchedulerLimits l = limits(0xFFFFFFFF);
  const std::vector<std::string> required = {"r:000"};
  EXPECT_EQ(*plan_coverage_schedule(required, fx.works, l),
            (CoverageCallEstimate{1500, 750, 1, 2251, 9004}));
  std::rotate(fx.works.begin() + 1, fx.works.begin() + 2, fx.works.end());  // Unit 100 split
  EXPECT_EQ(*plan_coverage_schedule(required, fx.works, l),
            (CoverageCallEstimate{1500, 750, 1, 2251, 9004}));
}

TEST(CoverageScheduler, Estimates) {
  CoverageSchedulerLimits l = limits(0xFFFFFFFF);
  auto empty = plan_coverage_schedule({}, {}, l);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, (CoverageCallEstimate{0, 0, 1, 1, 4}));

  // Nine Fragments of 3000 bytes in two Units of one required resource.
  Fixture nine({5, 4}, std::vector<std::uint64_t>(9, 3000));
  std::vector<std::string> required = {"r:000"};
  EXPECT_EQ(*plan_coverage_schedule(required, nine.works, l),
            (CoverageCallEstimate{3, 1, 1, 5, 15}));
  // A Unit whose Fragments are not listed together is still one Unit.
  const std::vector<CoverageFragmentWork> interleaved = {nine.works[0], nine.works[5],
                                                         nine.works[1]};
  EXPECT_EQ(*plan_coverage_schedule(required, interleaved, l),
            (CoverageCallEstimate{1, 1, 1, 3, 9}));
  // The same work of an optional resource counts for mapping, not for Units.
  EXPECT_EQ(*plan_coverage_schedule({}, nine.works, l), (CoverageCallEstimate{3, 0, 1, 4, 13}));

  Fixture big({1}, {10241});
  EXPECT_EQ(plan_coverage_schedule(required, big.works, l).error().message,
            "Coverage Fragment cannot fit one map call");
}

TEST(CoverageScheduleActionJson, ReadsAndWrites) {
  CoverageScheduleAction map =
      CoverageMapBatch{{{"r:000", "u:000:000", "f:000:000:000", "sha256:x", 812}}};
  const std::string json =
      R"({"kind":"map_batch","fragments":[{"resourceId":"r:000","unitId":"u:000:000",)"
      R"("fragmentId":"f:000:000:000","fragmentHash":"sha256:x","wireBytes":812}]})";
  EXPECT_EQ(to_json_string(map), json);
  EXPECT_EQ(*read_json<CoverageScheduleAction>(json), map);
  EXPECT_EQ(to_json_string(CoverageScheduleAction(CoverageSubmitAnswer{})),
            R"({"kind":"submit_answer"})");

  auto incomplete =
      read_json<CoverageScheduleAction>(R"({"kind":"coverage_incomplete","note":"x"})");
  ASSERT_TRUE(incomplete);
  EXPECT_TRUE(std::holds_alternative<CoverageIncomplete>(*incomplete));
  auto empty =
      read_json<CoverageScheduleAction>(R"({"kind":"map_batch","fragments":[],"extra":1})");
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_TRUE(std::get<CoverageMapBatch>(*empty).fragments.empty());
  auto units = read_json<CoverageScheduleAction>(
      R"({"units":[["r:000","u:000:001"]],"kind":"finalize_units"})");
  ASSERT_TRUE(units) << units.error().to_string();
  EXPECT_EQ(std::get<CoverageFinalizeUnits>(*units).units[0].unit_id, "u:000:001");

  for (
      std::string_view bad :
      {R"({"kind":"MapBatch"})", R"({"fragments":[]})", R"({"kind":"map_batch"})",
       R"({"kind":"map_batch","fragments":[{"resourceId":"r","unitId":"u","fragmentId":"f","fragmentHash":"h","wireBytes":1,"x":1}]})",
       R"({"kind":"map_batch","fragments":[{"resourceId":"r","unitId":"u","fragmentId":"f","fragmentHash":"h","wireBytes":-1}]})",
       R"({"kind":"map_batch","fragments":[{"resourceId":"r","unitId":"u","fragmentId":"f","fragmentHash":"h","wireBytes":1.5}]})",
       R"({"kind":"finalize_units","units":[["r"]]})"}) {
    EXPECT_FALSE(read_json<CoverageScheduleAction>(bad)) << bad;
  }
  auto zero = read_json<CoverageFragmentWork>(
      R"({"resourceId":"r","unitId":"u","fragmentId":"f","fragmentHash":"h","wireBytes":0})");
  EXPECT_TRUE(zero);  // reads; the scheduler refuses it
}

}  // namespace
}  // namespace orbel::core
