// The JSON form of a task detail, as the task commands send it to the front end: one record
// declaration per part, camelCase keys in declared order, enumerations as their front-end
// strings. An absent optional member is left out, never written as null; so are the lists the
// front end takes as empty when missing.
//
// The codecs below are the front-end forms of the task records (their stored forms are columns,
// not JSON). Only this file writes them, so they are declared here; a second writer should move
// a declaration to its record's header rather than declare a codec of its own.

#include <string>

#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/document/change_set.hpp"
#include "orbel/core/json/json_record.hpp"
#include "orbel/core/wire/model_outputs.hpp"
#include "orbel/storage/sources/source_json.hpp"
#include "orbel/storage/sources/source_repository.hpp"
#include "orbel/storage/tasks/task_detail.hpp"
#include "orbel/storage/tasks/task_origin.hpp"

namespace orbel::core {

// Writes a task detail as JSON from constant tables: lists of texts for the enumerations, and
// lists of keys bound to member pointers for the records. The codec macros tie these tables to
// their types. The codecs are declared ahead of the tables because the records nest: TaskDetail
// holds a TaskRecord, which in turn holds a TaskState. Writing starts in serialize_task_detail at
// the table of TaskDetail and goes down through the codecs of its members. The tables are
// function-local statics, built on first use and not changed afterwards, so a call leaves no state
// behind for the next one.
ORBEL_DECLARE_JSON_CODEC(TaskEntryPoint)
ORBEL_DECLARE_JSON_CODEC(TaskPurpose)
ORBEL_DECLARE_JSON_CODEC(TaskState)
ORBEL_DECLARE_JSON_CODEC(TaskMessageRole)
ORBEL_DECLARE_JSON_CODEC(ScopeRequestStatus)
ORBEL_DECLARE_JSON_CODEC(storage::TaskProposalStatus)
ORBEL_DECLARE_JSON_CODEC(storage::ModelRoute)
ORBEL_DECLARE_JSON_CODEC(storage::ModelFallbackReason)
ORBEL_DECLARE_JSON_CODEC(storage::SourceUsageStatus)

ORBEL_DECLARE_JSON_CODEC(TaskRecord)
ORBEL_DECLARE_JSON_CODEC(TaskMessage)
ORBEL_DECLARE_JSON_CODEC(TaskCitation)
ORBEL_DECLARE_JSON_CODEC(TaskScopeRequest)
ORBEL_DECLARE_JSON_CODEC(storage::TaskProposal)
ORBEL_DECLARE_JSON_CODEC(storage::TaskModelRoute)
ORBEL_DECLARE_JSON_CODEC(storage::TaskSourceFile)
ORBEL_DECLARE_JSON_CODEC(storage::WorkspaceTaskReceipt)

namespace {

using storage::ModelFallbackReason;
using storage::ModelRoute;
using storage::SourceUsageStatus;
using storage::TaskProposalStatus;

// ---- Enumerations ----
// Where storage already names a value for the front end, the declaration takes that text.

const JsonEnum<TaskEntryPoint>& entry_point_enum() {
  // The list names no enumerators, so a text belongs to an enumerator by its position alone. A new
  // enumerator needs its text at the matching place; swapping two texts would still compile but
  // send the wrong value.
  static const JsonEnum<TaskEntryPoint> names({"inline", "document", "workspace"});
  return names;
}

const JsonEnum<TaskPurpose>& purpose_enum() {
  // A completed "conversation" task can take another turn, while next_attempt refuses one for a
  // completed "edit" task, so the front end can tell from this value whether to offer it.
  static const JsonEnum<TaskPurpose> names({"conversation", "edit"});
  return names;
}

const JsonEnum<TaskState>& task_state_enum() {
  // Seven texts in enumerator order. These are the front end's values; the stored status column
  // has its own texts, which the queries in task_lifecycle.cpp compare with, so a change here does
  // not reach the database.
  static const JsonEnum<TaskState> names(
      {"queued", "running", "awaitingReview", "paused", "completed", "failed", "cancelled"});
  return names;
}

const JsonEnum<TaskMessageRole>& message_role_enum() {
  // The same four texts in the same order as kRoles in task_messages.cpp, but a separate table:
  // that one serves the database column and this one the JSON. A new role has to be added to both.
  static const JsonEnum<TaskMessageRole> names({"user", "assistant", "system", "tool"});
  return names;
}

const JsonEnum<ScopeRequestStatus>& scope_request_status_enum() {
  // Paired by position, like the other literal lists, so "answerOnly" has to stay third.
  static const JsonEnum<ScopeRequestStatus> names(
      {"pending", "approved", "answerOnly", "cancelled"});
  return names;
}

const JsonEnum<TaskProposalStatus>& proposal_status_enum() {
  using S = TaskProposalStatus;
  // Taking the texts from storage keeps the JSON and storage's naming from drifting apart, but the
  // order is still set here and has to follow the enumerators. An enumerator added to storage does
  // not appear in this list by itself.
  static const JsonEnum<S> names({storage::task_proposal_status_text(S::Pending),
                                  storage::task_proposal_status_text(S::Accepted),
                                  storage::task_proposal_status_text(S::Rejected),
                                  storage::task_proposal_status_text(S::Superseded)});
  return names;
}

const JsonEnum<ModelRoute>& model_route_enum() {
  // Two routes, paired by position. The text says which route an attempt took; the host and model
  // are separate optional keys of the TaskModelRoute record.
  static const JsonEnum<ModelRoute> names({"platform", "byok"});
  return names;
}

// The front end's spelling; storage keeps its own in the column.
const JsonEnum<ModelFallbackReason>& fallback_reason_enum() {
  // With one reason in the list, its text stands at position zero. The key is optional in the
  // TaskModelRoute record, so a route without a fallback sends no reason at all rather than a
  // "none" value.
  static const JsonEnum<ModelFallbackReason> names({"personalDailyQuotaExhausted"});
  return names;
}

const JsonEnum<SourceUsageStatus>& usage_status_enum() {
  using U = SourceUsageStatus;
  // As with the proposal status, the texts come from storage and the order from this list.
  static const JsonEnum<U> names(
      {storage::source_usage_status_text(U::Available), storage::source_usage_status_text(U::Used),
       storage::source_usage_status_text(U::Failed), storage::source_usage_status_text(U::Stale)});
  return names;
}

// ---- Records ----

const JsonRecord<TaskRecord>& task_record_json() {
  using namespace json;
  using T = TaskRecord;
  // The keys go out in this order. A task that has just passed check_new_task shows the two kinds
  // of member: it sends "status":"queued" and "attempt":0, while currentProposalId and completedAt
  // are unset and their keys are missing. No codec for the types of scope, executionMode and
  // origin is declared here, so their JSON form is decided outside this file.
  static const JsonRecord<T> record{"TaskRecord",
                                    required("id", &T::task_id),
                                    required("workspaceId", &T::workspace_id),
                                    optional("primaryDocumentId", &T::primary_document_id),
                                    required("scope", &T::scope),
                                    required("scopeHash", &T::scope_hash),
                                    required("entryPoint", &T::entry_point),
                                    required("executionMode", &T::execution_mode),
                                    required("taskPurpose", &T::task_purpose),
                                    required("origin", &T::origin),
                                    required("status", &T::status),
                                    required("attempt", &T::attempt),
                                    optional("currentProposalId", &T::current_proposal_id),
                                    optional("pauseReason", &T::pause_reason),
                                    optional("lastError", &T::last_error),
                                    required("createdAt", &T::created_at),
                                    required("updatedAt", &T::updated_at),
                                    optional("completedAt", &T::completed_at)};
  return record;
}

const JsonRecord<TaskMessage>& task_message_json() {
  using namespace json;
  using M = TaskMessage;
  // The sequence is the message's place in its task, starting at zero for the first user message.
  // The keys are all required, so the front end can read a message without testing for missing
  // ones.
  static const JsonRecord<M> record{"TaskMessage",
                                    required("id", &M::message_id),
                                    required("taskId", &M::task_id),
                                    required("sequence", &M::sequence),
                                    required("role", &M::role),
                                    required("content", &M::content),
                                    required("createdAt", &M::created_at)};
  return record;
}

const JsonRecord<storage::TaskProposal>& task_proposal_json() {
  using namespace json;
  using P = storage::TaskProposal;
  // The proposal itself is nested under its own key, and the keys beside it hold what storage
  // adds: the attempt it belongs to and how it was settled. While resolved_at and
  // applied_change_id are unset, their keys are left out, so status is the member to test.
  static const JsonRecord<P> record{"TaskProposal",
                                    required("proposal", &P::proposal),
                                    required("taskAttempt", &P::task_attempt),
                                    required("status", &P::status),
                                    optional("resolvedAt", &P::resolved_at),
                                    optional("appliedChangeId", &P::applied_change_id)};
  return record;
}

// The route's wire form: the configuration fingerprint stays in storage.
const JsonRecord<storage::TaskModelRoute>& model_route_json() {
  using namespace json;
  using R = storage::TaskModelRoute;
  // A record sends just the members listed in it. A field added to the struct therefore stays out
  // of the JSON until it gets a line here, which is what keeps the fingerprint back.
  static const JsonRecord<R> record{"TaskModelRoute",
                                    required("attempt", &R::attempt),
                                    required("route", &R::route),
                                    optional("fallbackReason", &R::fallback_reason),
                                    optional("endpointHost", &R::endpoint_host),
                                    optional("model", &R::model),
                                    required("updatedAt", &R::updated_at)};
  return record;
}

const JsonRecord<storage::TaskSourceFile>& task_source_file_json() {
  using namespace json;
  using F = storage::TaskSourceFile;
  // The source is nested whole through its own type's codec, which is not declared here; the other
  // keys describe how this one task used it. A used chunk count of zero is still written, since
  // the key is required.
  static const JsonRecord<F> record{"TaskSourceFile",
                                    required("taskId", &F::task_id),
                                    required("ordinal", &F::ordinal),
                                    required("source", &F::source),
                                    required("usageStatus", &F::usage_status),
                                    required("usedChunkCount", &F::used_chunk_count)};
  return record;
}

const JsonRecord<TaskCitation>& task_citation_json() {
  using namespace json;
  using C = TaskCitation;
  // The source file, chunk, file name and excerpt are required, so a citation can be shown without
  // looking up anything else. The links to a proposal, a message, an attempt and a target block
  // are independent optional keys, and a reader must cope with any of them missing.
  static const JsonRecord<C> record{"TaskCitation",
                                    required("id", &C::citation_id),
                                    required("taskId", &C::task_id),
                                    optional("proposalId", &C::proposal_id),
                                    optional("messageId", &C::message_id),
                                    optional("taskAttempt", &C::task_attempt),
                                    required("sourceFileId", &C::source_file_id),
                                    required("chunkId", &C::chunk_id),
                                    optional("targetBlockId", &C::target_block_id),
                                    required("sequence", &C::sequence),
                                    required("fileName", &C::file_name),
                                    optional("heading", &C::heading),
                                    optional("pageNumber", &C::page_number),
                                    required("excerpt", &C::excerpt),
                                    required("createdAt", &C::created_at)};
  return record;
}

const JsonRecord<storage::WorkspaceTaskReceipt>& receipt_json() {
  using namespace json;
  using R = storage::WorkspaceTaskReceipt;
  // These lists are required rather than omit_empty, so an empty one is still written: a task that
  // created no documents sends "createdDocumentIds":[]. A receipt that is there thus states
  // outright that nothing was found or created, and a missing receipt is a different case, handled
  // by the optional key in TaskDetail.
  static const JsonRecord<R> record{"WorkspaceTaskReceipt",
                                    required("searchedCollectionIds", &R::searched_collection_ids),
                                    required("searchedQueries", &R::searched_queries),
                                    required("candidateDocumentIds", &R::candidate_document_ids),
                                    required("readDocumentIds", &R::read_document_ids),
                                    required("citedDocumentIds", &R::cited_document_ids),
                                    required("citedSourceFileIds", &R::cited_source_file_ids),
                                    required("createdDocumentIds", &R::created_document_ids)};
  return record;
}

const JsonRecord<TaskScopeRequest>& scope_request_json() {
  using namespace json;
  using R = TaskScopeRequest;
  // A request with no blocks sends no blockIds key, and the reader has to take that as an empty
  // list. Likewise childTaskId and resolvedAt are missing until they are set.
  static const JsonRecord<R> record{"TaskScopeRequest",
                                    required("id", &R::request_id),
                                    required("taskId", &R::task_id),
                                    required("kind", &R::kind),
                                    required("documentId", &R::document_id),
                                    omit_empty("blockIds", &R::block_ids),
                                    optional("anchorBlockId", &R::anchor_block_id),
                                    required("reason", &R::reason),
                                    required("status", &R::status),
                                    optional("childTaskId", &R::child_task_id),
                                    required("createdAt", &R::created_at),
                                    optional("resolvedAt", &R::resolved_at)};
  return record;
}

const JsonRecord<storage::TaskDetail>& task_detail_json() {
  using namespace json;
  using D = storage::TaskDetail;
  // Messages and proposals are written even when empty, but source files and citations are
  // dropped. A new task without proposals, sources or citations sends "proposals":[] and neither a
  // sourceFiles nor a citations key. Changing omit_empty to required, or the reverse, changes what
  // the front end receives for an empty list.
  static const JsonRecord<D> record{"TaskDetail",
                                    required("task", &D::task),
                                    required("messages", &D::messages),
                                    required("proposals", &D::proposals),
                                    optional("latestModelRoute", &D::latest_model_route),
                                    omit_empty("sourceFiles", &D::source_files),
                                    omit_empty("citations", &D::citations),
                                    optional("receipt", &D::receipt),
                                    optional("scopeRequest", &D::scope_request),
                                    optional("documentAnswer", &D::document_answer)};
  return record;
}

}  // namespace

// Each definition pairs a type declared above with the function that returns its table, so these
// lines have to follow the functions. A type added to the declarations needs its line here as
// well. TaskDetail has no codec, because it is the outermost record and is written directly from
// its table.
ORBEL_DEFINE_JSON_CODEC(TaskEntryPoint, entry_point_enum)
ORBEL_DEFINE_JSON_CODEC(TaskPurpose, purpose_enum)
ORBEL_DEFINE_JSON_CODEC(TaskState, task_state_enum)
ORBEL_DEFINE_JSON_CODEC(TaskMessageRole, message_role_enum)
ORBEL_DEFINE_JSON_CODEC(ScopeRequestStatus, scope_request_status_enum)
ORBEL_DEFINE_JSON_CODEC(storage::TaskProposalStatus, proposal_status_enum)
ORBEL_DEFINE_JSON_CODEC(storage::ModelRoute, model_route_enum)
ORBEL_DEFINE_JSON_CODEC(storage::ModelFallbackReason, fallback_reason_enum)
ORBEL_DEFINE_JSON_CODEC(storage::SourceUsageStatus, usage_status_enum)

ORBEL_DEFINE_JSON_CODEC(TaskRecord, task_record_json)
ORBEL_DEFINE_JSON_CODEC(TaskMessage, task_message_json)
ORBEL_DEFINE_JSON_CODEC(TaskCitation, task_citation_json)
ORBEL_DEFINE_JSON_CODEC(TaskScopeRequest, scope_request_json)
ORBEL_DEFINE_JSON_CODEC(storage::TaskProposal, task_proposal_json)
ORBEL_DEFINE_JSON_CODEC(storage::TaskModelRoute, model_route_json)
ORBEL_DEFINE_JSON_CODEC(storage::TaskSourceFile, task_source_file_json)
ORBEL_DEFINE_JSON_CODEC(storage::WorkspaceTaskReceipt, receipt_json)

}  // namespace orbel::core

namespace orbel::storage {

// Hands the caller's string to the table of TaskDetail, which writes into it. That table's
// function sits in the unnamed namespace inside orbel::core, so it can be reached as core:: from
// here but not from another source file.
void serialize_task_detail(std::string& out, const TaskDetail& detail) {
  core::task_detail_json().write(out, detail);
}

}  // namespace orbel::storage
