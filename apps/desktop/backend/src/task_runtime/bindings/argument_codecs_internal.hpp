#pragma once
// The JSON readers of the task commands' record arguments that have no codec elsewhere:
// - `selection` (BlockTaskSelectionInput): {expectedRevision, blocks}, or the two by position;
//   members it does not list are skipped;
// - `action` of drive_document_agent_loop_v1 (DocumentAgentLoopAction): tagged by "action" with
//   "begin" {taskId}, "resume" {runId}, "resumeWithGuidance" {runId, guidance} or
//   "abandonUncertainResponse" {runId};
// - `result` of create_task_result_document (TaskResultDocumentInput): tagged by "kind" with
//   "answer" {messageId} or "proposal" {proposalId}.
// The two tagged records take nothing but their tag and the members of the named variant: a
// missing, repeated or further member refuses the argument.

#include "orbel/core/json/json_codec.hpp"
#include "task_runtime/commands/result_documents_internal.hpp"
#include "task_runtime/document_agent/loop_driver_internal.hpp"
#include "task_runtime/rules/selection_checks_internal.hpp"

namespace orbel::core {

ORBEL_DECLARE_JSON_CODEC(desktop::task_runtime::BlockTaskSelectionInput)
ORBEL_DECLARE_JSON_CODEC(desktop::task_runtime::DocumentAgentLoopAction)
ORBEL_DECLARE_JSON_CODEC(desktop::task_runtime::TaskResultDocumentInput)

}  // namespace orbel::core
