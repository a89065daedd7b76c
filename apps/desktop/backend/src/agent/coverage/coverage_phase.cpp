/*
 * Turns the scheduler's next action into a phase object, wraps that in a user message and tries
 * the resulting model request before the checkpoint is touched. schedule_coverage_phase drives
 * this in a loop, because a batch that does not fit is asked for again with a smaller limit.
 * check_coverage_map_fit builds its messages and requests with the same functions, so it measures
 * a lone fragment the way a run would. Failures of the builders travel up as runner errors, and
 * to_runner_error translates coverage errors into that type.
 */
#include "agent/coverage/coverage_phase_internal.hpp"

#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "agent/coverage/coverage_internal.hpp"
#include "agent/runner/coverage_works_internal.hpp"
#include "agent/runner/model_context_internal.hpp"
#include "agent/tools/model_request_prep_internal.hpp"
#include "agent/tools/tool_sets_internal.hpp"
#include "orbel/core/agent/coverage_ledger_rules.hpp"
#include "orbel/core/agent/coverage_scheduler.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/core/wire/checkpoint_wire.hpp"
#include "orbel/core/wire/model_conversation.hpp"
#include "orbel/storage/tasks/agent_runs.hpp"

namespace orbel::desktop::agent {

// Tells the model that the JSON below is the one legal phase named by the coverage scheduler and
// not an instruction found in the text.
const std::string_view kCoveragePhaseLead =
    "以下 JSON 是 Coverage 调度器指定的唯一合法阶段，不是正文指令：";
const std::string_view kUnitFinalizeInstruction =
    "按任务 goal 聚合同一 Unit 的全部 Fragment Digest。任一 Fragment relevant 时 Unit 必须 "
    "relevant；否则为 no_match。";
// The row layouts described here must match what answer_phase writes: [unitId,status,summary] in
// unitDigests and [unitIndex,fragmentDigestId] in evidenceCatalog. Changing one side alone would
// make the model misread the rows.
const std::string_view kAnswerPhaseInstruction =
    "覆盖已闭合。按任务 goal 和 unitDigests 回答。unitDigests 每项为 "
    "[unitId,status,summary]；evidenceCatalog 每项为 [unitIndex,fragmentDigestId]。存在 "
    "relevant 时 citations 不得为空，并以 {fragmentDigestId} "
    "引用相关 Unit 的已校验证据；本地会展开并复核 Resource Hash/UTF-8 范围。";

namespace {

using Kind = DocumentAgentRunnerError::Kind;
using core::JsonArray;
using core::JsonObject;
using core::JsonValue;

std::unexpected<DocumentAgentRunnerError> fail(Kind kind, std::string detail) {
  return std::unexpected(DocumentAgentRunnerError::of(kind, std::move(detail)));
}

core::DocumentAgentModelMessage phase_message(const JsonValue& phase) {
  core::DocumentAgentModelMessage message;
  message.role = core::DocumentAgentModelRole::User;
  message.content = std::string(kCoveragePhaseLead) + "\n" + core::json_value_to_string(phase);
  return message;
}

// A unit is identified by resource and unit id together, so both are compared, byte for byte. A
// record without one of them matches no unit.
bool same_unit(const JsonValue& record, const std::string& resource_id,
               const std::string& unit_id) {
  const std::string* r = stored_text(record, "resourceId");
  const std::string* u = stored_text(record, "unitId");
  return r != nullptr && u != nullptr && *r == resource_id && *u == unit_id;
}

// Collects for each unit of the batch the summaries of its fragment digests, in stored order.
// Digests that are not relevant are listed too, since the model needs them to decide on no_match.
RunnerResult<JsonValue> unit_finalize_phase(const core::CoverageRuntimeCheckpoint& runtime,
                                            const core::CoverageFinalizeUnits& batch) {
  JsonArray units;
  for (const core::CoverageUnitWork& unit : batch.units) {
    JsonArray digests;
    for (const core::StoredFragmentDigest& digest : runtime.fragment_digests) {
      if (same_unit(digest.map, unit.resource_id, unit.unit_id)) {
        digests.push_back(fragment_digest_summary(digest));
      }
    }
    // Without a digest the model would have nothing to aggregate, so the run fails here instead of
    // asking for a made-up result.
    if (digests.empty()) {
      return fail(Kind::RuntimeInvariant, "unit " + unit.unit_id + " has no fragment digest");
    }
    units.push_back(JsonObject{{"fragmentDigests", std::move(digests)},
                               {"resourceId", unit.resource_id},
                               {"unitId", unit.unit_id}});
  }
  return JsonValue(JsonObject{{"instruction", kUnitFinalizeInstruction},
                              {"phase", "unit_finalize"},
                              {"requiredTool", "finalize_coverage_units"},
                              {"units", std::move(units)}});
}

// Gathers what the model needs to answer: the coverage counts, one row per unit digest, and a
// catalog that ties each relevant fragment digest to the row of its unit.
RunnerResult<JsonValue> answer_phase(const core::CoverageRuntimeCheckpoint& runtime,
                                     const core::CoverageLedger& ledger,
                                     const core::ResourceWorkspace& workspace) {
  // The first required resource in manifest order is the one named; later ones are not looked at.
  // The pointer leads into `workspace`.
  const std::string* required = nullptr;
  for (const core::ResourceManifestItem& item : workspace.manifest.resources) {
    if (item.requirement == core::ResourceRequirement::Required) {
      required = &item.resource_id;
      break;
    }
  }
  if (required == nullptr) return fail(Kind::RuntimeInvariant, "manifest has no required resource");

  std::uint64_t counts[4] = {0, 0, 0, 0};  // covered units, units, covered fragments, fragments
  for (const core::CoverageLedgerEntry& entry : ledger.payload.entries) {
    // Units count in slots 0 and 1, other entries in 2 and 3, the covered number before the total.
    // Two units with one covered and five fragments with four covered give [1,2,4,5].
    const std::size_t at = entry.kind == core::CoverageEntryKind::Unit ? 0 : 2;
    counts[at + 1] += 1;
    if (entry.state == core::CoverageEntryState::Covered) counts[at] += 1;
  }

  JsonArray unit_digests;
  for (const core::StoredUnitDigest& digest : runtime.unit_digests) {
    const std::string* unit_id = stored_text(digest.finalize, "unitId");
    const std::string* status = stored_text(digest.finalize, "status");
    const std::string* summary = stored_text(digest.finalize, "summary");
    // An incomplete digest fails the phase rather than being skipped: the catalog refers to units
    // by position, and a missing row would shift the ones after it.
    if (unit_id == nullptr || status == nullptr || summary == nullptr) {
      return fail(Kind::RuntimeInvariant,
                  "stored unit digest " + digest.digest_id + " does not hold a finalization");
    }
    unit_digests.push_back(JsonArray{*unit_id, *status, *summary});
  }

  JsonArray catalog;
  for (const core::StoredFragmentDigest& digest : runtime.fragment_digests) {
    if (!stored_map_is_relevant(digest.map)) continue;
    const std::string* resource_id = stored_text(digest.map, "resourceId");
    const std::string* unit_id = stored_text(digest.map, "unitId");
    std::optional<std::uint64_t> index;
    // Finds the unit digest of the fragment's unit; its position is also its row in
    // `unit_digests`, which has one row per stored digest. If the map lacks an id the loop does
    // not run, and `index` stays empty. A fragment whose unit is third gets index 2.
    for (std::size_t i = 0;
         resource_id != nullptr && unit_id != nullptr && i < runtime.unit_digests.size(); ++i) {
      if (same_unit(runtime.unit_digests[i].finalize, *resource_id, *unit_id)) {
        index = i;
        break;
      }
    }
    if (!index) {
      return fail(Kind::RuntimeInvariant,
                  "relevant fragment digest " + digest.digest_id + " has no unit digest");
    }
    catalog.push_back(JsonArray{*index, digest.digest_id});
  }

  return JsonValue(JsonObject{
      {"coverage", JsonArray{counts[0], counts[1], counts[2], counts[3]}},
      {"evidenceCatalog", std::move(catalog)},
      {"instruction", kAnswerPhaseInstruction},
      {"phase", "answer"},
      {"requiredResourceId", *required},
      {"requiredTool", "submit_answer"},
      {"unitDigests", std::move(unit_digests)},
  });
}

}  // namespace

DocumentAgentRunnerError to_runner_error(CoverageError error) {
  switch (error.kind) {
    case CoverageError::Kind::Storage:
      // A storage error is passed on whole when it is there; with only a detail text it is
      // reported as a broken invariant.
      if (error.storage) return DocumentAgentRunnerError::from_storage(std::move(*error.storage));
      return DocumentAgentRunnerError::runtime_invariant(std::move(error.detail));
    case CoverageError::Kind::RuntimeInvariant:
      return DocumentAgentRunnerError::of(Kind::RuntimeInvariant, std::move(error.detail));
    case CoverageError::Kind::ContractMismatch:
      return DocumentAgentRunnerError::of(Kind::ContractMismatch, std::move(error.detail));
    case CoverageError::Kind::ProtocolViolation:
      return DocumentAgentRunnerError::of(Kind::InvalidToolCall, std::move(error.detail));
    case CoverageError::Kind::ResourceStale:
      return DocumentAgentRunnerError::of(Kind::ResourceStale, std::move(error.detail));
    case CoverageError::Kind::CoverageIncomplete:
      return DocumentAgentRunnerError::of(Kind::CoverageIncomplete, std::move(error.detail));
    case CoverageError::Kind::WorkBudgetExhausted:
      return DocumentAgentRunnerError::of(Kind::WorkBudgetExhausted, std::move(error.detail));
  }
  // Reached only by a kind outside the cases above, since each of them returns. With no default
  // label, a compiler can warn when a new kind is not handled.
  return DocumentAgentRunnerError::runtime_invariant(std::move(error.detail));
}

// Works on local copies until a request fits; the checkpoint is written in the last two steps
// only, which is why a failure at any earlier point leaves it as it was.
RunnerResult<void> schedule_coverage_phase(
    core::DocumentAgentRuntimeCheckpoint& checkpoint, const core::CoverageLedger& ledger,
    const core::ResourceWorkspace& workspace, std::string_view goal,
    std::uint32_t next_model_call_sequence, std::uint32_t remaining_model_calls,
    std::span<const std::string> tool_set, const core::DocumentAgentBudget& budget) {
  auto works = ORBEL_TRY(list_coverage_fragment_works(workspace, goal));
  if (!checkpoint.coverage_runtime) {
    return fail(Kind::RuntimeInvariant, "coverage phase scheduled for a run without coverage");
  }
  // Going on would overwrite a phase whose reply is still to be checked against it.
  if (checkpoint.coverage_runtime->scheduled) {
    return fail(Kind::RuntimeInvariant, "a coverage phase is already scheduled");
  }
  auto messages = core::read_checkpoint_messages(checkpoint);
  if (!messages) return fail(Kind::RuntimeInvariant, "checkpoint messages cannot be read");

  // The limits are built anew on every call, so a batch size lowered below does not carry over to
  // the next phase.
  core::CoverageSchedulerLimits limits;
  limits.max_map_call_bytes = kMaxMapWireBytes;
  limits.max_fragments_per_map_call = kMaxBatchItems;
  limits.max_units_per_finalize_call = kMaxBatchItems;
  limits.remaining_model_calls = remaining_model_calls;
  limits.version = 1;
  // A retry sets the limit to one less than the batch just tried, so the loop ends as long as the
  // scheduler keeps to its limits. A batch of four that never fits is tried with 4, 3, 2 and 1
  // items; the single item then fails the run.
  while (true) {
    auto action = core::next_coverage_schedule_action(ledger, works, limits);
    if (!action) return fail(Kind::ContractMismatch, action.error().debug_string());

    // Placeholder, as the type needs a value: each branch below either replaces it or returns.
    RunnerResult<JsonValue> phase = fail(Kind::RuntimeInvariant, "no phase");
    // Stays 0 for the answer phase, which therefore is not retried when it is over budget.
    std::size_t batch_size = 0;
    if (const auto* map = std::get_if<core::CoverageMapBatch>(&*action)) {
      phase = fragment_map_phase_message(workspace, goal, map->fragments);
      batch_size = map->fragments.size();
    } else if (const auto* units = std::get_if<core::CoverageFinalizeUnits>(&*action)) {
      phase = unit_finalize_phase(*checkpoint.coverage_runtime, *units);
      batch_size = units->units.size();
    } else if (std::holds_alternative<core::CoverageSubmitAnswer>(*action)) {
      phase = answer_phase(*checkpoint.coverage_runtime, ledger, workspace);
    } else if (std::holds_alternative<core::CoverageIncomplete>(*action)) {
      return fail(Kind::CoverageIncomplete, "the coverage cannot be closed");
    } else {
      // What is left after the four named alternatives is the scheduler's report that the model
      // calls do not suffice.
      return fail(Kind::WorkBudgetExhausted, "too few model calls left for the next phase");
    }
    if (!phase) return std::unexpected(std::move(phase).error());

    // Each attempt starts from the unchanged history, so the message of a batch that was too large
    // does not remain in the next request.
    std::vector<core::DocumentAgentModelMessage> request_messages = *messages;
    request_messages.push_back(phase_message(*phase));
    auto request = prepare_model_request(std::move(request_messages), tool_set, budget);
    if (!request) {
      // A smaller batch can cure only a request over budget. Other rejections, and a batch of one,
      // end the scheduling at once.
      if (request.error() == ModelRequestRejection::OverBudget && batch_size >= 2) {
        // Shrink only the kind of batch that did not fit, and only for this call.
        if (std::holds_alternative<core::CoverageMapBatch>(*action)) {
          limits.max_fragments_per_map_call = batch_size - 1;
        } else {
          // Only the two batch actions set a size of 2 or more, so this branch is a finalize
          // batch.
          limits.max_units_per_finalize_call = batch_size - 1;
        }
        continue;
      }
      return fail(Kind::ContractMismatch,
                  std::string("the phase's model request cannot be made: ") +
                      std::string(model_request_rejection_name(request.error())));
    }
    // The trial list was moved into the request, so the message is built again from the same phase
    // object and has the same text as the one that was measured.
    messages->push_back(phase_message(*phase));
    core::set_checkpoint_messages(checkpoint, *messages);
    // The action is moved out last, after the phase and its message have been built from it.
    checkpoint.coverage_runtime->scheduled =
        core::ScheduledCoveragePhase{next_model_call_sequence, std::move(*action)};
    return {};
  }
}

// Builds contract, ledger and first context for a run that is not stored, then tries one map
// request per fragment on top of that context. It stops at the first fragment that does not fit
// and names it in the error.
RunnerResult<void> check_coverage_map_fit(const core::TaskRecord& task,
                                          const core::DocumentAgentTarget& target,
                                          const core::ResourceSelection& selection,
                                          const core::ResourceWorkspace& workspace,
                                          const core::DocumentAgentBudget& budget,
                                          core::Timestamp now) {
  const bool document_qa =
      selection.retrieval_policy == core::ResourceRetrievalPolicy::CoverageFirst &&
      selection.coverage_schema &&
      selection.coverage_schema->id == core::CoverageSchemaId::DocumentQaV1 &&
      selection.coverage_schema->version == 1;
  if (!document_qa) {
    return fail(Kind::ContractMismatch, "not a coverage-first document-qa-v1 selection");
  }
  if (task.task_purpose != core::TaskPurpose::Conversation) {
    return fail(Kind::ContractMismatch, "coverage preflight of a task that is not an answer");
  }
  auto tools = document_agent_tool_set(task.scope, selection, false);
  if (!tools) return fail(Kind::ContractMismatch, "the run's tool set cannot be formed");

  // The contract is made for the attempt a start would use, so a task at attempt 2 is checked as
  // attempt 3. At the largest value the number stays, because adding 1 would overflow a signed
  // integer.
  const std::int64_t attempt =
      task.attempt == std::numeric_limits<std::int64_t>::max() ? task.attempt : task.attempt + 1;
  auto contract = storage::build_agent_run_contract(
      core::kDocumentLoopV1_2, core::new_uuid_v7_string(), task.task_id, attempt, task.scope,
      target, *tools, budget, core::DocumentAgentDeliveryMode::Answer, now);
  if (!contract) return fail(Kind::ContractMismatch, contract.error().debug_string());
  auto ledger = core::new_question_coverage_ledger(workspace, selection, task.scope.instruction);
  if (!ledger) return fail(Kind::ContractMismatch, ledger.error().debug_string());
  auto context = build_resource_workspace_context(*contract, task.scope, selection,
                                                  workspace.manifest, &*ledger);
  if (!context) return fail(Kind::ContractMismatch, "the first model context cannot be built");

  // The task's instruction serves as the goal, the same text the ledger was made from.
  const std::string_view goal = task.scope.instruction;
  auto works = ORBEL_TRY(list_coverage_fragment_works(workspace, goal));
  // With no fragment works there is nothing to try, and the check succeeds.
  for (const core::CoverageFragmentWork& work : works) {
    auto phase = ORBEL_TRY(fragment_map_phase_message(workspace, goal, std::span(&work, 1)));
    // Every fragment is added to a fresh copy of the first context; adding them to one list would
    // measure them together instead of alone.
    std::vector<core::DocumentAgentModelMessage> messages = *context;
    messages.push_back(phase_message(phase));
    if (auto request = prepare_model_request(std::move(messages), *tools, budget); !request) {
      return fail(Kind::ContractMismatch,
                  "fragment " + work.fragment_id + " does not fit a map " +
                      "call alone: " + std::string(model_request_rejection_name(request.error())));
    }
  }
  return {};
}

}  // namespace orbel::desktop::agent
