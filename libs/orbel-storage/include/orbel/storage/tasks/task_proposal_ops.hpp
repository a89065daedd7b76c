#pragma once
// The proposal of a Fast Edit edit task: the check that a proposal still fits its task and the
// current documents, and the repository operations that save, accept and reject it. Each
// operation is one write transaction and answers the task's detail read back inside it.

#include <span>
#include <string_view>

#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/document/change_set.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/storage_error.hpp"
#include "orbel/storage/tasks/task_detail.hpp"

namespace orbel::storage {

// A document-level task's proposal: an optional leading rename of the frozen blank untitled
// document, then 1 to 16 inserted blocks chained after the frozen anchor. Other levels pass.
StorageStatus check_document_task_proposal(const core::TaskRecord& task,
                                           const core::Document& document,
                                           std::span<const core::PatchOperation> operations);

// The proposal against its task and the current documents, first failure wins: identity and
// scope (ProposalTaskMismatch), target (InvalidData "proposal document does not match the task
// primary document"), cited documents ("proposal document citations must be unique frozen
// workspace sources"), source links, the read documents, the base revision (RevisionConflict),
// the store check, the document-level shape, every referenced block readable, and the scoped
// patch whose canonical diff must be the proposal's ("proposal Diff does not match its
// canonical Patch preview"). Answers the current document the proposal changes.
//
// `previewed_on`, when given, is the document the caller made `proposal.diff` on, with
// `core::validate_scoped_patch` under the proposal's scope and operations. When the current
// document equals it, the last step is left out: the same pure check of the same inputs would
// only give the same diff again. (Accepting the proposal later checks it in full.)
StorageResult<core::Document> check_proposal_against_task(
    Connection& conn, const core::TaskRecord& task, const core::PatchProposal& proposal,
    const core::Clock& clock, const core::Document* previewed_on = nullptr);

// Stores the proposal of the running attempt of a Fast Edit edit task with the assistant
// message that presents it and its citations; the task then awaits review. `previewed_on` as
// for `check_proposal_against_task`.
StorageResult<TaskDetail> save_proposal(DocumentRepository& repository,
                                        const core::PatchProposal& proposal,
                                        std::string message_text,
                                        std::span<const core::TaskCitation> citations,
                                        const core::Document* previewed_on = nullptr);

struct AcceptedProposal {
  TaskDetail detail;
  CommittedChange change;  // the changed document and the stored change set
};
// Applies the task's pending proposal as one change set by the agent and completes the task.
StorageResult<AcceptedProposal> accept_proposal(DocumentRepository& repository,
                                                std::string_view task_id,
                                                std::string_view proposal_id);
// Rejects the task's pending proposal and pauses the task with "proposal_rejected".
StorageResult<TaskDetail> reject_proposal(DocumentRepository& repository, std::string_view task_id,
                                          std::string_view proposal_id);

}  // namespace orbel::storage
