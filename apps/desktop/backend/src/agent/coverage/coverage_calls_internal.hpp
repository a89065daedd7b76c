#pragma once
// What keeps a resource-workspace run honest between steps: the run's resource reader restored
// from the identities its checkpoint recorded, the test that a model turn is exactly the call
// the scheduled coverage phase asks for, and the test that a coverage answer cites only
// verified fragment digests.
//
// Digest ids are compared in lower case on both sides. Decoding lowercases the ids a model
// sends, and stored ids are lowercase by construction, but an id that reached a record by
// another path (a stored terminal action, a hand-made record) must not make a valid citation
// fail, nor an uppercase copy of a stored id pass as another one.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "agent/coverage/coverage_error_internal.hpp"
#include "agent/tools/resource_reader_internal.hpp"
#include "orbel/core/agent/agent_run.hpp"
#include "orbel/core/agent/coverage_scheduler.hpp"
#include "orbel/core/agent/run_checkpoint.hpp"
#include "orbel/core/wire/model_conversation.hpp"
#include "orbel/core/wire/tool_arguments.hpp"

namespace orbel::desktop::agent {

// Whether two digest ids are equal once ASCII letters are lowercased.
bool digest_ids_equal(std::string_view a, std::string_view b);

// The reader of the resources the run was frozen with, or none for a run without resources:
//  1. no selection hash in the checkpoint: none when it has no manifest or ledger hash either,
//     else RuntimeInvariant;
//  2. the task's stored selection (Storage on a store failure): none stored, or a hash other
//     than the checkpoint's, is RuntimeInvariant;
//  3. the run's stored manifest (Storage): none stored, or a hash other than the checkpoint's,
//     is RuntimeInvariant;
//  4. the workspace rebuilt now must give that manifest exactly: any read failure is
//     ResourceStale.
// The ledger hash is not compared here; the run context check covers the ledger.
std::expected<std::optional<DocumentAgentResourceReader>, CoverageError> load_run_resource_reader(
    storage::DocumentRepository& repository, const core::AgentRun& run,
    const core::DocumentAgentRuntimeCheckpoint& checkpoint);

// True only for submit_fragment_maps against a map_batch whose fragments the maps name one for
// one in order (resource, unit, fragment and hash, byte for byte), finalize_coverage_units
// against a finalize_units whose units the results name one for one in order, and submit_answer
// against a submit_answer phase.
bool coverage_call_matches_schedule(const core::DocumentAgentToolArguments& arguments,
                                    const core::CoverageScheduleAction& action);

// A run without a coverage runtime accepts every turn. With one, the turn must hold exactly
// one call, a phase must be scheduled, the call must decode against `tool_set` and match the
// phase.
bool is_scheduled_coverage_call(const core::DocumentAgentRuntimeCheckpoint& checkpoint,
                                std::span<const std::string> tool_set,
                                std::span<const core::DocumentAgentModelToolCall> calls);

// The citations of a coverage answer: RuntimeInvariant without a coverage runtime; else
// ProtocolViolation unless, when some stored fragment digest is relevant, there is at least one
// citation, and every citation is the short {fragmentDigestId} form naming a stored fragment
// digest that is relevant and has evidence. No relevant digest and no citation passes.
std::expected<void, CoverageError> check_digest_citations(
    const core::DocumentAgentRuntimeCheckpoint& checkpoint,
    std::span<const core::AnswerCitation> citations);

}  // namespace orbel::desktop::agent
