#pragma once
// The rules that tie a coverage run's model turns, unit finalizations and answer citations to
// its coverage runtime: the scheduled phase a turn must carry out, the fragment digests a unit
// finalization must name, and the digests a coverage answer may cite. All are pure tests; the
// runner answers a failed one with its own error.
#include <span>
#include <vector>

#include "orbel/core/agent/coverage_runtime.hpp"
#include "orbel/core/agent/coverage_scheduler.hpp"
#include "orbel/core/wire/model_conversation.hpp"
#include "orbel/core/wire/tool_arguments.hpp"

namespace orbel::core {

// Whether a model turn carries out `action`: exactly one call, and
//   map_batch: "submit_fragment_maps" whose "results" name the action's fragments (resource,
//     unit, fragment and hash) one for one, in order;
//   finalize_units: "finalize_coverage_units" whose "results" name the action's units in order;
//   submit_answer: "submit_answer".
// Any other action matches no turn. Read from the call's arguments as sent, so a turn that does
// not match is refused before any of its calls is decoded.
bool coverage_turn_matches_action(const CoverageScheduleAction& action,
                                  std::span<const DocumentAgentModelToolCall> calls);

// Whether a decoded finalization fits the fragment digests stored so far: its unit has at least
// one digest, it lists exactly those digest ids in stored order, and its status is no_match
// exactly when none of their maps is relevant.
bool unit_finalization_matches_digests(const CoverageRuntimeCheckpoint& runtime,
                                       const DocumentQaUnitFinalize& finalize);

// Whether a coverage answer's citations fit the stored digests: at least one citation when some
// stored map is relevant and none otherwise, each in the digest form naming a stored digest
// whose map is relevant and has evidence.
bool coverage_answer_citations_valid(const CoverageRuntimeCheckpoint& runtime,
                                     std::span<const AnswerCitation> citations);

}  // namespace orbel::core
