#pragma once
// The coverage scheduler of a coverage-first run: from the run's ledger and its Fragment work
// list it decides the next model call (map a batch of Fragments, finalize a batch of Units,
// answer, or stop), and it estimates before a run how many calls the whole coverage takes.
// Pure: nothing is kept between calls.
//
// JSON forms (the action is stored in the run checkpoint):
//   CoverageFragmentWork {"resourceId","unitId","fragmentId","fragmentHash","wireBytes"}
//   CoverageUnitWork     {"resourceId","unitId"}
//     both strict (every member required, unknown members refused) and also read from an array
//     of their values;
//   CoverageScheduleAction {"kind":"map_batch","fragments":[..]} | {"kind":"finalize_units",
//     "units":[..]} | {"kind":"submit_answer"} | {"kind":"coverage_incomplete"} |
//     {"kind":"work_budget_exhausted"}; members other than "kind" and the variant's list are
//     ignored.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "orbel/core/agent/coverage_ledger.hpp"
#include "orbel/core/document/domain_error.hpp"
#include "orbel/core/json/json_codec.hpp"

namespace orbel::core {

struct CoverageFragmentWork {
  std::string resource_id;
  std::string unit_id;
  std::string fragment_id;
  std::string fragment_hash;
  std::uint64_t wire_bytes = 0;  // bytes the Fragment takes in a map call's request
  friend bool operator==(const CoverageFragmentWork&, const CoverageFragmentWork&) = default;
};

struct CoverageUnitWork {
  std::string resource_id;
  std::string unit_id;
  friend bool operator==(const CoverageUnitWork&, const CoverageUnitWork&) = default;
};

struct CoverageMapBatch {
  std::vector<CoverageFragmentWork> fragments;  // 1..maxFragmentsPerMapCall, ledger order
  friend bool operator==(const CoverageMapBatch&, const CoverageMapBatch&) = default;
};
struct CoverageFinalizeUnits {
  std::vector<CoverageUnitWork> units;  // 1..maxUnitsPerFinalizeCall, ledger order
  friend bool operator==(const CoverageFinalizeUnits&, const CoverageFinalizeUnits&) = default;
};
struct CoverageSubmitAnswer {
  friend bool operator==(const CoverageSubmitAnswer&, const CoverageSubmitAnswer&) = default;
};
struct CoverageIncomplete {
  friend bool operator==(const CoverageIncomplete&, const CoverageIncomplete&) = default;
};
struct CoverageWorkBudgetExhausted {
  friend bool operator==(const CoverageWorkBudgetExhausted&,
                         const CoverageWorkBudgetExhausted&) = default;
};
using CoverageScheduleAction =
    std::variant<CoverageMapBatch, CoverageFinalizeUnits, CoverageSubmitAnswer, CoverageIncomplete,
                 CoverageWorkBudgetExhausted>;

struct CoverageSchedulerLimits {
  std::uint64_t max_map_call_bytes = 10'240;
  std::uint64_t max_fragments_per_map_call = 4;   // 1..4
  std::uint64_t max_units_per_finalize_call = 4;  // 1..4
  std::uint32_t remaining_model_calls = 0;
  std::uint32_t version = 1;
};

// Counts saturate at 2^32 - 1.
struct CoverageCallEstimate {
  std::uint32_t map_model_calls = 0;
  std::uint32_t unit_model_calls = 0;
  std::uint32_t answer_model_calls = 1;
  std::uint32_t planned_model_calls = 0;
  std::uint32_t worst_case_model_calls = 0;
  friend bool operator==(const CoverageCallEstimate&, const CoverageCallEstimate&) = default;
};

// The next phase of `ledger`, whose Fragment entries `fragment_works` must project exactly (in
// any order). Checks every work item on every call; answers, finalizes observed Units before
// any mapping, maps in_progress Fragments before unvisited ones (a batch stops at the first
// Fragment that does not fit), and stops with `CoverageIncomplete` or `WorkBudgetExhausted`.
// Failures are `InvalidResourceWorkspace` with the rule's text.
std::expected<CoverageScheduleAction, DomainError> next_coverage_schedule_action(
    const CoverageLedger& ledger, std::span<const CoverageFragmentWork> fragment_works,
    const CoverageSchedulerLimits& limits);

// The estimate of a whole coverage: `fragment_works` packed into map calls in list order, one
// finalize call per `maxUnitsPerFinalizeCall` distinct Units of the required resources (those
// whose ids are in `required_resource_ids`, the manifest items marked required), one answer.
std::expected<CoverageCallEstimate, DomainError> plan_coverage_schedule(
    std::span<const std::string> required_resource_ids,
    std::span<const CoverageFragmentWork> fragment_works, const CoverageSchedulerLimits& limits);

ORBEL_DECLARE_JSON_CODEC(CoverageFragmentWork)
ORBEL_DECLARE_JSON_CODEC(CoverageUnitWork)
ORBEL_DECLARE_JSON_CODEC(CoverageScheduleAction)

}  // namespace orbel::core
