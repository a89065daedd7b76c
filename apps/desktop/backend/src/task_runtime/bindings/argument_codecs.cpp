/*
 * Describes, as static tables, how three JSON arguments of the task commands are read into their
 * C++ types. An accessor function builds its table on first call and returns the same one
 * afterwards; a function-local static makes that first call safe from several threads. The two
 * union accessors call the accessors of their variants while they are built, so a variant's record
 * exists before the union that refers to it. The codec definitions at the end tie an argument type
 * to its accessor.
 */
#include "task_runtime/bindings/argument_codecs_internal.hpp"

#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

namespace {

using namespace json;
using namespace desktop::task_runtime;

// No deny_unknown_fields here, unlike the variant records below; adding it would make a selection
// with extra members fail.
const JsonRecord<BlockTaskSelectionInput>& selection_record() {
  using S = BlockTaskSelectionInput;
  static const JsonRecord<S> record{"BlockTaskSelectionInput",
                                    required("expectedRevision", &S::expected_revision),
                                    required("blocks", &S::blocks)};
  return record;
}

const JsonRecord<BeginDocumentAgentRun>& begin_record() {
  using B = BeginDocumentAgentRun;
  static const JsonRecord<B> record{"Begin", deny_unknown_fields,
                                    expecting("struct variant DocumentAgentLoopAction::Begin"),
                                    required("taskId", &B::task_id)};
  return record;
}
const JsonRecord<ResumeDocumentAgentRun>& resume_record() {
  using R = ResumeDocumentAgentRun;
  static const JsonRecord<R> record{"Resume", deny_unknown_fields,
                                    expecting("struct variant DocumentAgentLoopAction::Resume"),
                                    required("runId", &R::run_id)};
  return record;
}
const JsonRecord<ResumeDocumentAgentRunWithGuidance>& guidance_record() {
  using G = ResumeDocumentAgentRunWithGuidance;
  static const JsonRecord<G> record{
      "ResumeWithGuidance", deny_unknown_fields,
      expecting("struct variant DocumentAgentLoopAction::ResumeWithGuidance"),
      required("runId", &G::run_id), required("guidance", &G::guidance)};
  return record;
}
const JsonRecord<AbandonUncertainDocumentAgentResponse>& abandon_record() {
  using A = AbandonUncertainDocumentAgentResponse;
  static const JsonRecord<A> record{
      "AbandonUncertainResponse", deny_unknown_fields,
      expecting("struct variant DocumentAgentLoopAction::AbandonUncertainResponse"),
      required("runId", &A::run_id)};
  return record;
}
// The first text of a tag_case is the value callers send, separate from the record's own name.
// {"action":"resume","runId":"r1"} is read by resume_record and yields a ResumeDocumentAgentRun
// whose run_id is "r1".
const JsonTaggedUnion<DocumentAgentLoopAction>& loop_action_union() {
  static const JsonTaggedUnion<DocumentAgentLoopAction> tagged{
      "action",
      "internally tagged enum DocumentAgentLoopAction",
      tag_case("begin", begin_record()),
      tag_case("resume", resume_record()),
      tag_case("resumeWithGuidance", guidance_record()),
      tag_case("abandonUncertainResponse", abandon_record())};
  return tagged;
}

const JsonRecord<TaskResultAnswer>& answer_record() {
  static const JsonRecord<TaskResultAnswer> record{
      "Answer", deny_unknown_fields, expecting("struct variant TaskResultDocumentInput::Answer"),
      required("messageId", &TaskResultAnswer::message_id)};
  return record;
}
const JsonRecord<TaskResultProposal>& proposal_record() {
  static const JsonRecord<TaskResultProposal> record{
      "Proposal", deny_unknown_fields,
      expecting("struct variant TaskResultDocumentInput::Proposal"),
      required("proposalId", &TaskResultProposal::proposal_id)};
  return record;
}
// Same scheme under another tag: {"kind":"proposal","proposalId":"p1"} gives a TaskResultProposal
// with proposal_id "p1".
const JsonTaggedUnion<TaskResultDocumentInput>& result_union() {
  static const JsonTaggedUnion<TaskResultDocumentInput> tagged{
      "kind", "internally tagged enum TaskResultDocumentInput", tag_case("answer", answer_record()),
      tag_case("proposal", proposal_record())};
  return tagged;
}

}  // namespace

// Codecs are defined for the selection and the two unions; the variant records are reached through
// their union, so a new variant needs a record and a tag_case but no line here.
ORBEL_DEFINE_JSON_CODEC(BlockTaskSelectionInput, selection_record)
ORBEL_DEFINE_JSON_CODEC(DocumentAgentLoopAction, loop_action_union)
ORBEL_DEFINE_JSON_CODEC(TaskResultDocumentInput, result_union)

}  // namespace orbel::core
