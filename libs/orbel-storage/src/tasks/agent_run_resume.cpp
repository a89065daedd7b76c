// Resuming an interrupted Document Agent run, and finalizing a run as an answer or a proposal.

#include <algorithm>
#include <utility>

#include "orbel/core/agent/run_checkpoint.hpp"
#include "orbel/core/agent/task_state.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/storage/sources/task_sources.hpp"
#include "orbel/storage/tasks/agent_runs.hpp"
#include "orbel/storage/tasks/run_ledger.hpp"
#include "orbel/storage/tasks/task_messages.hpp"
#include "orbel/storage/tasks/task_proposal_ops.hpp"
#include "orbel/storage/tasks/task_proposals.hpp"
#include "orbel/storage/tasks/task_records.hpp"
#include "orbel/storage/tasks/task_store_check.hpp"
#include "tasks/agent_runs_internal.hpp"

namespace orbel::storage {

using namespace agent_runs;

namespace {

using core::AgentRunState;
using core::JsonObject;
using core::JsonValue;
using Reason = core::AgentRunInterruptionReason;

// Wraps the body of both finalizers, so their reads, checks and writes share one write transaction
// on the repository's connection. Resuming goes through `in_kept_transaction_lending` instead.
template <class Fn>
auto in_transaction(DocumentRepository& repository, Fn&& fn) {
  return run_write_transaction(repository.connection(), std::forward<Fn>(fn));
}

// An absent text becomes an explicit JSON null, so the event payload keeps its key either way.
JsonValue optional_text(const std::optional<std::string>& text) {
  return text ? JsonValue(*text) : JsonValue(nullptr);
}

// Shared body of both resume entry points. It checks the run and its cursor, moves run and task
// forward in memory, picks the event and prepared call for the kind of resume, and writes the rows
// last. `checkpoint_payload` is taken by reference because it is moved into the checkpoint and
// lent back before the result is built.
StorageResult<SharedAgentRun> resume_inner(DocumentRepository& repository, std::string_view run_id,
                                           bool abandon,
                                           const std::optional<std::string>& replacement_hash,
                                           const std::optional<std::string>& guidance,
                                           JsonValue& checkpoint_payload) {
  return in_kept_transaction_lending(repository, checkpoint_payload,
                                     [&](Connection& conn) -> StorageResult<WrittenRun> {
    // `run` is a copy that stays as it was read: `cursor` points into it, and the successor check
    // compares `resumed` with it. Change `resumed`, not `run`.
    auto current = ORBEL_TRY(current_run(repository, run_id));
    const StoredAgentRun& stored = *current.stored;
    const core::AgentRun run = stored.run;
    // There is no replay branch here as the finalizers have: a run found in another state is
    // refused, even when an earlier resume with the same arguments moved it there.
    if (run.state != AgentRunState::Interrupted) {
      return std::unexpected(invalid("only an interrupted Document Agent Run can resume"));
    }
    if (!run.interruption) {
      return std::unexpected(invalid("interrupted Document Agent Run has no resume cursor"));
    }
    const core::ResumeCursor& cursor = run.interruption->cursor;
    // The cursor names the checkpoint it was taken at. With a cursor at 17 and a stored checkpoint
    // at 18 the resume is refused, since the cursor's tool index and call sequence would be
    // applied to a different point of the run.
    if (cursor.checkpoint_sequence != stored.checkpoint.event_sequence) {
      return std::unexpected(
          invalid("Document Agent resume cursor does not match the persisted checkpoint"));
    }
    const Reason reason = run.interruption->reason;
    const bool uncertain = reason == Reason::ModelCallUncertain;
    if (abandon && !uncertain) {
      return std::unexpected(
          invalid("only an uncertain model response can be explicitly abandoned"));
    }
    // Guidance answers a run that stopped for lack of input. This also keeps guidance apart from
    // the uncertain-call branches below, as those need a different reason.
    if (guidance && reason != Reason::UserInputRequired && reason != Reason::InsufficientContext) {
      return std::unexpected(invalid("user guidance can only resume an input interruption"));
    }
    // Abandoning a call means making another one, which needs a turn left. With a maximum of 8
    // turns, a run at 8 stops here, while a run at 7 goes on to prepare a new call.
    const bool budget_stop =
        abandon && uncertain && run.model_turns >= run.contract.budget.max_model_turns;

    const core::Timestamp now = repository.clock().now();
    core::AgentRun resumed = run;
    ORBEL_TRY(domain(core::run_resume(resumed, now)));
    ORBEL_TRY(domain(core::validate_run_successor(run, resumed)));
    // Resuming is one step and entering model waiting or exhausting the budget is a second one.
    // Each is validated against the state just before it, hence the copy in `previous`. The two
    // cases can't both hold: guidance comes with `abandon` false, and a budget stop needs it true.
    if (guidance || budget_stop) {
      const core::AgentRun previous = resumed;
      auto moved = guidance ? core::run_enter_model_waiting(resumed, now)
                            : core::run_exhaust_budget(resumed, now);
      ORBEL_TRY(domain(std::move(moved)));
      ORBEL_TRY(domain(core::validate_run_successor(previous, resumed)));
    }

    // A resume checks its task against the store in full: read it, whatever was kept.
    current.task.reset();
    auto task = ORBEL_TRY(require_task(conn, run.contract.task_id));
    // The attempt must match too, so a run left over from an earlier attempt can't restart a task
    // that has moved on to a later one.
    if (task.status != core::TaskState::Paused || task.attempt != run.contract.attempt) {
      return std::unexpected(task_state_error(task, "resume the current Document Agent Run"));
    }
    // Both checks see the task as it was read, so they have to come before the transitions below
    // change it in memory.
    ORBEL_TRY(verify_task_against_store(conn, task, TaskCheckSubject::StoredTask, now));
    ORBEL_TRY(verify_task_source_links(conn, task));
    ORBEL_TRY(domain(core::task_transition_resume_running_attempt(task, now)));
    // The task follows the same two steps as the run: back to running first, then paused again
    // with the reason that the budget is used up.
    if (budget_stop) {
      ORBEL_TRY(task_transition_paused(task, "budget_exhausted", now));
    }

    // The message is only built here. It is inserted further down, once the remaining checks have
    // passed and the checkpoint has been made.
    std::optional<core::TaskMessage> message;
    if (guidance) {
      auto sequence = ORBEL_TRY(last_task_message_sequence(conn, task.task_id));
      auto made = ORBEL_TRY(new_task_message(repository.clock(), task.task_id, sequence,
                                             core::TaskMessageRole::User, *guidance));
      message = std::move(made);
    }

    // Guidance adds two events, other resumes one, and the room asked for must match that count.
    // If `s` is 41, guidance is queued as event 41 and the state change is 42; without guidance
    // the state change is 41. The checkpoint takes the state change's sequence, which a later
    // cursor has to match.
    auto s = ORBEL_TRY(next_run_event_sequence(conn, run_id));
    ORBEL_TRY(require_ledger_room(s, guidance ? 2 : 1, is_active_run_state(resumed.state)));
    const std::int64_t state_sequence = guidance ? s + 1 : s;

    JsonValue payload;
    AgentRunEventType type = AgentRunEventType::StateChanged;
    // Starts as the call already prepared, if there is one. A plain retry keeps it with its key, a
    // budget stop clears it, and an abandoned call is replaced by a new identity.
    std::optional<core::PreparedModelCallIdentity> prepared = stored.checkpoint.prepared_model_call;
    if (budget_stop) {
      // No further call follows, so `replacement_hash` is not looked at and no new key is made.
      // The event still records which call was given up.
      payload = JsonValue(
          JsonObject{{"budgetExhausted", true},
                     {"uncertainModelCallId", optional_text(cursor.uncertain_model_call_id)}});
      type = AgentRunEventType::UncertainResponseAbandoned;
      prepared.reset();
    } else if (abandon) {
      if (!replacement_hash || !is_request_hash(*replacement_hash)) {
        return std::unexpected(invalid(
            "abandoning an uncertain model response requires the replacement request Hash"));
      }
      auto next_call = ORBEL_TRY(next_model_call_sequence(stored));
      // The new call has to come after the abandoned one and directly follow the turns counted so
      // far. With a cursor at call 3 and 3 turns counted, 4 passes, while 3 or 5 is refused.
      if (next_call <= cursor.model_call_sequence ||
          next_call != static_cast<std::int64_t>(run.model_turns) + 1) {
        return std::unexpected(invalid("Document Agent model call sequence did not advance"));
      }
      // A fresh key marks this as a different request from the abandoned one. The same key,
      // sequence and hash go into both the event and the checkpoint's prepared call, so the two
      // records agree.
      const std::string key = core::new_uuid_v7_string();
      payload = JsonValue(
          JsonObject{{"nextIdempotencyKey", key},
                     {"nextModelCallSequence", next_call},
                     {"nextRequestHash", *replacement_hash},
                     {"uncertainModelCallId", optional_text(cursor.uncertain_model_call_id)}});
      type = AgentRunEventType::UncertainResponseAbandoned;
      prepared = core::PreparedModelCallIdentity{next_call, key, *replacement_hash};
    } else if (uncertain) {
      // The retry reuses the stored prepared call, whose key belongs to its original request.
      // Another hash under that key would describe a different request.
      if (replacement_hash) {
        return std::unexpected(
            invalid("an idempotent uncertain-response retry cannot replace the request"));
      }
      payload = JsonValue(JsonObject{{"modelCallId", optional_text(cursor.uncertain_model_call_id)},
                                     {"resumed", true},
                                     {"retryUncertainModelCall", true}});
    } else {
      if (replacement_hash) {
        return std::unexpected(
            invalid("a normal Document Agent resume cannot replace the model request"));
      }
      JsonObject object{{"resumed", true}};
      if (guidance) object.insert_or_assign("resumedWithGuidance", true);
      payload = JsonValue(std::move(object));
    }
    // With guidance the run goes back to the model, so a leftover tool position is dropped.
    // Otherwise the run picks up at the tool call the cursor points to, if it names one.
    const std::optional<std::uint64_t> tool_index =
        guidance ? std::nullopt : cursor.next_tool_call_index;
    auto checkpoint = ORBEL_TRY(domain(core::new_run_checkpoint_with_prepared_call(
        resumed, state_sequence, std::move(checkpoint_payload), std::move(prepared), tool_index)));
    // `checkpoint_payload` was moved from just above, so don't read it directly until the loan is
    // given back. That happens after the checkpoint has been stored and before `written_run`
    // receives both.
    PayloadLoan loan(checkpoint_payload, checkpoint);

    std::vector<AgentRunEvent> added;
    // The message row goes in before the event that refers to it by id and sequence. The guidance
    // event is also appended before the state event, which carries the higher sequence.
    if (message) {
      ORBEL_TRY(insert_task_message(conn, *message));
      auto event = ORBEL_TRY(
          new_agent_run_record(std::string(run_id), s, AgentRunEventType::UserGuidanceQueued,
                               JsonValue(JsonObject{{"messageId", message->message_id},
                                                    {"messageSequence", message->sequence}}),
                               now));
      ORBEL_TRY(append_task_run_event(conn, event));
      added.push_back(std::move(event));
    }
    ORBEL_TRY(update_task_row(conn, task));
    // Refills the slot that was reset above, so the result is built from the task as just written.
    current.task = std::move(task);
    ORBEL_TRY(update_task_run(conn, resumed));
    auto event = ORBEL_TRY(
        new_agent_run_record(std::string(run_id), state_sequence, type, std::move(payload), now));
    ORBEL_TRY(append_task_run_event(conn, event));
    ORBEL_TRY(upsert_task_run_checkpoint(conn, checkpoint));
    added.push_back(std::move(event));
    loan.give_back();
    return written_run(conn, std::move(current), resumed, std::move(added), std::move(checkpoint),
                       &checkpoint_payload);
  });
}

// The writes of a first finalization after its own checks: the assistant message, the run step,
// its state_changed event and the new checkpoint.
struct FinalStep {
  core::TaskMessage message;
  core::AgentRun run;
  AgentRunEvent event;
  // Carries the same event sequence as `event`, so the two must be written together.
  core::AgentRunCheckpoint checkpoint;
};

// Builds everything a finalization writes, without writing it. `answer` chooses between completing
// the run and sending it to review. The callers first do their own task transition, which may
// still fail, and then insert the message and call `write_final_run`.
StorageResult<FinalStep> final_step(Connection& conn, const core::Clock& clock,
                                    const StoredAgentRun& stored, const core::TaskRecord& task,
                                    std::string text, bool answer, JsonValue event_payload,
                                    const JsonValue& checkpoint_payload, core::Timestamp now) {
  auto sequence = ORBEL_TRY(last_task_message_sequence(conn, task.task_id));
  auto message = ORBEL_TRY(new_task_message(clock, task.task_id, sequence,
                                            core::TaskMessageRole::Assistant, std::move(text)));
  // Works on a copy, so `stored.run` is still there as the predecessor for the successor check.
  core::AgentRun run = stored.run;
  auto moved = answer ? core::run_complete_answer(run, now) : core::run_await_review(run, now);
  ORBEL_TRY(domain(std::move(moved)));
  ORBEL_TRY(domain(core::validate_run_successor(stored.run, run)));
  auto event_sequence = ORBEL_TRY(next_run_event_sequence(conn, run.contract.run_id));
  auto event = ORBEL_TRY(new_agent_run_record(run.contract.run_id, event_sequence,
                                              AgentRunEventType::StateChanged,
                                              std::move(event_payload), now));
  // Neither a prepared call nor a tool index is kept, as the finalized run has no model or tool
  // work to pick up. The payload is copied, not moved, since the caller's object is const here.
  auto checkpoint = ORBEL_TRY(domain(core::new_run_checkpoint_with_prepared_call(
      run, event_sequence, checkpoint_payload, std::nullopt, std::nullopt)));
  return FinalStep{std::move(message), std::move(run), std::move(event), std::move(checkpoint)};
}

StorageStatus write_final_run(Connection& conn, const FinalStep& step) {
  ORBEL_TRY(update_task_run(conn, step.run));
  ORBEL_TRY(append_task_run_event(conn, step.event));
  return upsert_task_run_checkpoint(conn, step.checkpoint);
}

// Looks at the last message alone. Once anything else has been added to the conversation, a replay
// of the finalization no longer matches.
bool last_message_is_assistant(const TaskDetail& detail, std::string_view text) {
  return !detail.messages.empty() &&
         detail.messages.back().role == core::TaskMessageRole::Assistant &&
         detail.messages.back().content == text;
}

// Reads the task and run back on the same connection after the writes, so the caller gets what was
// stored rather than the values built in memory.
StorageResult<FinalizedAgentRun> finished(Connection& conn, std::string_view task_id,
                                          std::string_view run_id) {
  auto detail = ORBEL_TRY(read_task_detail(conn, task_id));
  auto stored = ORBEL_TRY(read_task_run(conn, run_id));
  return FinalizedAgentRun{std::move(detail), std::move(stored)};
}

}  // namespace

// The whole proposal is compared, not just its id. A proposal that has left the pending status
// doesn't match even if its content is the same.
bool has_pending_matching_proposal(std::span<const TaskProposal> stored,
                                   const core::PatchProposal& proposal) {
  return std::any_of(stored.begin(), stored.end(), [&](const TaskProposal& p) {
    return p.status == TaskProposalStatus::Pending && p.proposal == proposal;
  });
}

// Compares pairs up to the shorter length and ignores the rest: three citations against the first
// two of them give false. Callers must compare the sizes themselves and pass both lists in the
// same order.
bool replayed_citations_differ(std::span<const core::TaskCitation> a,
                               std::span<const core::TaskCitation> b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const core::TaskCitation& x = a[i];
    const core::TaskCitation& y = b[i];
    if (x.task_id != y.task_id || x.proposal_id != y.proposal_id ||
        x.source_file_id != y.source_file_id || x.chunk_id != y.chunk_id ||
        x.target_block_id != y.target_block_id || x.sequence != y.sequence ||
        x.file_name != y.file_name || x.heading != y.heading || x.page_number != y.page_number ||
        x.excerpt != y.excerpt) {
      return true;
    }
  }
  return false;
}

StorageResult<SharedAgentRun> resume_agent_run(DocumentRepository& repository,
                                               std::string_view run_id, bool abandon_uncertain,
                                               std::optional<std::string> replacement_hash,
                                               JsonValue checkpoint_payload) {
  return resume_inner(repository, run_id, abandon_uncertain, replacement_hash, std::nullopt,
                      checkpoint_payload);
}

// Passes no abandonment and no replacement hash, so an accepted call ends in the normal resume
// branch with a plain state change event.
StorageResult<SharedAgentRun> resume_agent_run_with_guidance(DocumentRepository& repository,
                                                             std::string_view run_id,
                                                             std::string guidance,
                                                             JsonValue checkpoint_payload) {
  return resume_inner(repository, run_id, false, std::nullopt, std::move(guidance),
                      checkpoint_payload);
}

// The first call, on a finalizing run, writes the answer. A repeat on a completed run writes
// nothing and returns the stored result, provided every argument matches it. Other states are
// refused.
StorageResult<FinalizedAgentRun> finalize_agent_answer(DocumentRepository& repository,
                                                       std::string_view run_id,
                                                       std::string answer_text,
                                                       const DocumentAgentAnswerResult& answer,
                                                       JsonValue checkpoint_payload) {
  return in_transaction(repository, [&](Connection& conn) -> StorageResult<FinalizedAgentRun> {
    auto stored = ORBEL_TRY(read_task_run(conn, run_id));
    const core::AgentRun& run = stored.run;
    auto read = ORBEL_TRY(read_task_record(conn, run.contract.task_id));
    if (!read) return std::unexpected(StorageError::not_found("task", run.contract.task_id));
    core::TaskRecord task = std::move(*read);
    // Made up front because two exits share it: a failed identity check and a run state that is
    // neither finalizing nor completed.
    const StorageError refused =
        invalid("Document Agent answer finalization identity or state is invalid");
    if (run.state == AgentRunState::Finalizing) {
      // A pending tool call or prepared model call means the run still has work to do. The
      // remaining conditions tie the run to its task: same attempt, same scope hash, and a running
      // conversation task that is to deliver an answer.
      if (stored.checkpoint.next_tool_call_index || stored.checkpoint.prepared_model_call ||
          run.contract.delivery_mode != core::DocumentAgentDeliveryMode::Answer ||
          task.execution_mode != core::TaskExecutionMode::DocumentLoopV1 ||
          task.task_purpose != core::TaskPurpose::Conversation ||
          task.status != core::TaskState::Running || task.attempt != run.contract.attempt ||
          task.scope_hash != run.contract.scope_hash) {
        return std::unexpected(refused);
      }
      const core::Timestamp now = repository.clock().now();
      ORBEL_TRY(verify_task_against_store(conn, task, TaskCheckSubject::StoredTask, now));
      ORBEL_TRY(verify_task_source_links(conn, task));
      auto step = ORBEL_TRY(final_step(conn, repository.clock(), stored, task, answer_text, true,
                                       JsonValue(JsonObject{{"terminalKind", "answer"}}),
                                       checkpoint_payload, now));
      // The task pauses to wait for the user rather than ending. The replay branch below looks for
      // this exact reason, so the two strings must stay the same.
      ORBEL_TRY(task_transition_paused(task, "waiting_for_user", now));
      ORBEL_TRY(insert_task_message(conn, step.message));
      auto answer_json = ORBEL_TRY(encode_bounded_json(core::to_json_string(answer),
                                                       kRunAnswerResultMaxBytes, "answer result"));
      // The answer is stored by its own statement, beside `update_task_row`. The replay branch
      // compares against it through `detail.document_answer`.
      ORBEL_TRY_AS(conn.execute("UPDATE tasks SET document_answer_json = ?2 WHERE task_id = ?1",
                                {task.task_id, answer_json}),
                   StorageError);
      ORBEL_TRY(update_task_row(conn, task));
      ORBEL_TRY(write_final_run(conn, step));
      return finished(conn, task.task_id, run_id);
    }
    if (run.state == AgentRunState::CompletedNoChange) {
      auto detail = ORBEL_TRY(read_task_detail(conn, task.task_id));
      const core::TaskRecord& t = detail.task;
      // A caller that missed the first result can send the same call again. The payload, pause
      // reason, last message and answer must all be equal, so a different answer for a completed
      // run is an error and doesn't overwrite the first.
      if (!(stored.checkpoint.payload == checkpoint_payload) ||
          t.status != core::TaskState::Paused ||
          t.pause_reason != std::optional<std::string>("waiting_for_user") ||
          !last_message_is_assistant(detail, answer_text) ||
          !(detail.document_answer == std::optional<DocumentAgentAnswerResult>(answer))) {
        return std::unexpected(
            invalid("Document Agent answer replay does not match its persisted result"));
      }
      return FinalizedAgentRun{std::move(detail), std::move(stored)};
    }
    return std::unexpected(refused);
  });
}

// Works like the answer finalizer, but leaves run and task awaiting review of the proposal. A
// repeat with equal arguments returns the stored result for as long as that proposal is pending.
StorageResult<FinalizedAgentRun> finalize_agent_proposal(
    DocumentRepository& repository, std::string_view run_id, const core::PatchProposal& proposal,
    std::string message_text, std::span<const core::TaskCitation> citations,
    JsonValue checkpoint_payload) {
  return in_transaction(repository, [&](Connection& conn) -> StorageResult<FinalizedAgentRun> {
    auto stored = ORBEL_TRY(read_task_run(conn, run_id));
    const core::AgentRun& run = stored.run;
    auto read = ORBEL_TRY(read_task_record(conn, run.contract.task_id));
    if (!read) return std::unexpected(StorageError::not_found("task", run.contract.task_id));
    core::TaskRecord task = std::move(*read);
    const StorageError refused =
        invalid("Document Agent finalization identity or state is invalid");
    if (run.state == AgentRunState::Finalizing) {
      auto proposal_scope =
          core::deserialize_task_scope_value(core::JsonValue(proposal.task_scope));
      // The proposal must target the document and base revision the run was started for, and its
      // scope must equal the task's. `!proposal_scope` has to stay ahead of the comparison, which
      // reads the parsed value.
      if (stored.checkpoint.next_tool_call_index || stored.checkpoint.prepared_model_call ||
          task.execution_mode != core::TaskExecutionMode::DocumentLoopV1 ||
          task.status != core::TaskState::Running || task.attempt != run.contract.attempt ||
          task.scope_hash != run.contract.scope_hash || core::is_blank(proposal.id) ||
          !proposal_scope || !(*proposal_scope == task.scope) ||
          proposal.document_id != run.contract.target.document_id ||
          proposal.base_revision != run.contract.target.base_revision) {
        return std::unexpected(refused);
      }
      const core::Timestamp now = repository.clock().now();
      ORBEL_TRY(verify_task_against_store(conn, task, TaskCheckSubject::StoredTask, now));
      ORBEL_TRY(verify_task_source_links(conn, task));
      ORBEL_TRY(check_proposal_against_task(conn, task, proposal, repository.clock()));
      // `message_text` can be moved here because this branch returns before the replay branch,
      // which also reads it.
      auto step =
          ORBEL_TRY(final_step(conn, repository.clock(), stored, task, std::move(message_text),
                               false, JsonValue(nullptr), checkpoint_payload, now));
      // Sets the proposal on the task in memory before the proposal, its citations and the task
      // row are written from that task.
      ORBEL_TRY(task_transition_awaiting_review(task, proposal.id, now));
      ORBEL_TRY(insert_task_message(conn, step.message));
      ORBEL_TRY(insert_task_proposal(conn, task, proposal));
      ORBEL_TRY(record_task_citations(conn, task, citations, &proposal));
      ORBEL_TRY(update_task_row(conn, task));
      ORBEL_TRY(write_final_run(conn, step));
      return finished(conn, task.task_id, run_id);
    }
    if (run.state == AgentRunState::AwaitingReview) {
      auto detail = ORBEL_TRY(read_task_detail(conn, task.task_id));
      const core::TaskRecord& t = detail.task;
      std::vector<core::TaskCitation> held;
      // A task can hold citations of other proposals, so the stored ones are narrowed to this
      // proposal. The given ones are not filtered: one with another proposal id makes the replay
      // fail.
      for (const core::TaskCitation& c : detail.citations) {
        if (c.proposal_id == std::optional<std::string>(proposal.id)) held.push_back(c);
      }
      std::vector<core::TaskCitation> given(citations.begin(), citations.end());
      const auto by_sequence = [](const core::TaskCitation& a, const core::TaskCitation& b) {
        return a.sequence < b.sequence;
      };
      // Ordering both lists by sequence makes the caller's order irrelevant: citations given as 2,
      // 1 match those stored as 1, 2.
      std::stable_sort(held.begin(), held.end(), by_sequence);
      std::stable_sort(given.begin(), given.end(), by_sequence);
      // The size comparison must come before `replayed_citations_differ`, which doesn't notice
      // extra entries at the end of the longer list.
      if (!(stored.checkpoint.payload == checkpoint_payload) ||
          t.status != core::TaskState::AwaitingReview ||
          t.current_proposal_id != std::optional<std::string>(proposal.id) ||
          !last_message_is_assistant(detail, message_text) || held.size() != given.size() ||
          replayed_citations_differ(held, given) ||
          !has_pending_matching_proposal(detail.proposals, proposal)) {
        return std::unexpected(
            invalid("Document Agent Proposal replay does not match the pending review item"));
      }
      return FinalizedAgentRun{std::move(detail), std::move(stored)};
    }
    return std::unexpected(refused);
  });
}

}  // namespace orbel::storage
