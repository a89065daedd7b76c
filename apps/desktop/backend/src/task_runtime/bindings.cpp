/*
 * Turns shell calls into runs of the task command bodies and turns their results back into JSON
 * answers or rejections. A handler first pulls its arguments from the CommandCall and stops once
 * call.failed() is true, so a malformed call never reaches a body. Synchronous handlers run the
 * body in place through `checked` and may capture locals by reference. Asynchronous ones move
 * their arguments into a blocking job through `answer_checked_task`, which takes over the call,
 * repeats the state lookup inside the job and answers from there. Queuing commands end by starting
 * the scheduler for the stored task, while the others return what the body itself produced.
 * Workspace discovery and the gateway overview stand outside this pattern: the first makes no
 * account check here, the second checks the account but no workspace.
 */
#include "task_runtime/bindings.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/bindings.hpp"
#include "account/gateway.hpp"
#include "documents/results.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_record.hpp"
#include "orbel/shell/app.hpp"
#include "orbel/shell/error.hpp"
#include "task_runtime/access/workspace_access_internal.hpp"
#include "task_runtime/bindings/argument_codecs_internal.hpp"
#include "task_runtime/bindings/task_command_flow_internal.hpp"
#include "task_runtime/bindings/task_runtime_state.hpp"
#include "task_runtime/commands/answer_insert_internal.hpp"
#include "task_runtime/commands/document_agent_commands_internal.hpp"
#include "task_runtime/commands/plan_commands_internal.hpp"
#include "task_runtime/commands/proposal_commands_internal.hpp"
#include "task_runtime/commands/result_documents_internal.hpp"
#include "task_runtime/commands/scope_request_commands_internal.hpp"
#include "task_runtime/commands/task_reading_internal.hpp"
#include "task_runtime/commands/task_start_internal.hpp"
#include "task_runtime/errors/task_errors_internal.hpp"
#include "task_runtime/gate/progress_events_internal.hpp"
#include "task_runtime/scheduler/agent_task_scheduler.hpp"
#include "task_runtime/workspace/workspace_discovery_internal.hpp"
#include "task_runtime/workspace/workspace_task_internal.hpp"
#include "workspace_profiles/active_profile.hpp"

namespace orbel::desktop::task_runtime {

using commands::CommandCall;
using commands::Result;
using storage::TaskDetail;

namespace {

// ---------------------------------------------------------------------------------------------
// Answers

std::string task_detail_json(const TaskDetail& detail) {
  std::string out;
  storage::serialize_task_detail(out, detail);
  return out;
}

// The one place where a result becomes an answer: an error rejects the call and `write` is not
// run, so a writer may rely on having a value.
template <class T, class Write>
void answer_with(CommandCall& call, const Result<T>& result, Write write) {
  if (!result) return call.reject(result.error());
  call.answer_json(write(*result));
}

// The same with a writer that appends the value's JSON to a text.
template <class T>
void answer_appended(CommandCall& call, const Result<T>& result,
                     void (*append)(std::string&, const T&)) {
  // The serializers used here append to the text they are given, so each answer starts from an
  // empty string; `append` is a plain function pointer and is copied into the writer.
  answer_with(call, result, [append](const T& value) {
    std::string out;
    append(out, value);
    return out;
  });
}

void answer_detail(CommandCall& call, const Result<TaskDetail>& result) {
  answer_with(call, result, task_detail_json);
}

// ---------------------------------------------------------------------------------------------
// Synchronous commands under the account-checked access

struct SyncAccess {
  // Borrowed pointers for the length of one synchronous handler; the managed states keep
  // ownership. They may be null after a failed lookup, so a handler must check call.failed()
  // before passing them to `checked`.
  account::AccountRuntime* account = nullptr;
  commands::AppState* state = nullptr;
  workspace_profiles::ActiveProfileState* profiles = nullptr;
};

// The managed states, looked up before the arguments (a missing one is the shell's state error;
// the call has then failed and later accessors read nothing).
SyncAccess sync_access(CommandCall& call) {
  SyncAccess access;
  auto* account_state = call.state<account::AccountRuntimeState>("accountRuntime");
  access.state = call.state<commands::AppState>("state");
  access.profiles = call.state<workspace_profiles::ActiveProfileState>("profiles");
  // A managed state can exist while its runtime pointer is empty. The call has not failed in that
  // case, and `account` stays null for `checked` to report.
  if (account_state != nullptr) access.account = account_state->runtime.get();
  return access;
}

// Runs `body(state)` under the access of `form`, the account failure turned into its error.
template <class T, class Body>
Result<T> checked(const SyncAccess& access, AccountAccessForm form, Body body) {
  // Only the account pointer is tested: a missing managed state has already failed the call, and
  // the handlers return on that before coming here. What is left is a present account state with
  // an empty runtime, reported as ACCOUNT_RUNTIME_ERROR.
  if (access.account == nullptr) {
    return std::unexpected(
        account::account_command_error(account::AccountErrorKind::StateUnavailable));
  }
  const TaskWorkspaceAccess where{*access.account, *access.state, *access.profiles};
  commands::AppState& state = *access.state;
  // The body runs on this thread before `checked` returns, with the account transition and the
  // profile transition read-locked. It gets the application state but not the account context, so
  // a body needing the client or the user id cannot go through here.
  return with_active_workspace<T>(where, form,
                                  [&](const AgentAccountContext&) { return body(state); });
}

// ---------------------------------------------------------------------------------------------
// Asynchronous commands

// What a body of an asynchronous command works with, inside the access helper.
struct CheckedTaskCall {
  // References into the running job's stack, valid only until the body returns. A body must not
  // store this struct, or hand its references to work that goes on afterwards.
  shell::App& app;
  commands::AppState& state;
  const AgentAccountContext& account;
  TaskCallServices& services;
};

// The blocking job's work: the context form of the access, then `body` with the services of the
// checked account.
template <class T, class Body>
auto checked_work(shell::App& app, Body body) {
  // Runs later on another thread, so `body` is moved in and must own what it uses. `app` is held
  // by reference and has to outlive the job.
  return [&app, body = std::move(body)](commands::AppState& state) mutable -> Result<T> {
    // The states are looked up here without the call, so a missing one becomes an ordinary error
    // result instead of failing the call. For asynchronous commands a bad argument is therefore
    // reported ahead of a missing state, the reverse of the synchronous order.
    auto* account_state = app.try_state<account::AccountRuntimeState>();
    auto* profiles = app.try_state<workspace_profiles::ActiveProfileState>();
    auto* runtime = app.try_state<TaskRuntimeState>();
    if (account_state == nullptr || profiles == nullptr || runtime == nullptr ||
        !account_state->runtime) {
      return std::unexpected(agent_runtime_error());
    }
    const TaskWorkspaceAccess access{*account_state->runtime, state, *profiles};
    // The context form is fixed for asynchronous commands: without a configured account client the
    // job ends with the configuration error, before the body has touched any task.
    return with_active_workspace<T>(
        access, AccountAccessForm::Context, [&](const AgentAccountContext& account) -> Result<T> {
          // Taken inside the access, while the profile transition is read-locked, so the snapshot
          // describes the same profile that the workspace check has just accepted. Taken earlier,
          // it could belong to a profile switched away in between.
          auto profile = ORBEL_TRY(active_profile_snapshot(app));
          // Built per job around the checked account and that snapshot. It lives on this stack
          // frame, so whatever the body draws from it is to be used before the body returns.
          TaskCallServices services(app, state, *runtime, account, std::move(profile));
          CheckedTaskCall checked_call{app, state, account, services};
          return body(checked_call);
        });
  };
}

// A call taken over from the dispatcher's job, answered from the blocking job, so that no worker
// of the runtime waits while a task runs. One still unanswered when it goes (its job dropped
// unrun at shut-down) is answered as an unavailable run.
class OwnedCall {
 public:
  // Moves the dispatcher's call in, leaving the caller's object moved-from; whatever is still
  // needed from it, such as app(), has to be fetched before this. `unanswered` is the error sent
  // if no answer is ever given.
  explicit OwnedCall(CommandCall& call, commands::CommandError unanswered = agent_runtime_error())
      : call_(std::move(call)), unanswered_(std::move(unanswered)) {}
  // Not copyable, as two owners of one call could both try to answer it from their destructors.
  // Jobs share it through a shared_ptr instead, which also keeps the lambdas that capture it
  // copyable.
  OwnedCall(const OwnedCall&) = delete;
  OwnedCall& operator=(const OwnedCall&) = delete;
  ~OwnedCall() {
    // Runs when the last shared owner goes. After a normal answer answered() is true and nothing
    // is sent; a job destroyed without running, or one that left without answering, ends here, so
    // the front end is not left waiting.
    if (!call_.answered()) call_.reject(unanswered_);
  }
  CommandCall& get() { return call_; }

 private:
  CommandCall call_;
  commands::CommandError unanswered_;
};

// The blocking job of an asynchronous task command (the gate, when held, taken before the
// access), answered by `answer(call, result)` when it ends.
template <class T, class Body, class Answer>
void answer_checked_task(CommandCall& call, AgentGate gate, Body body, Answer answer) {
  // Must come before the next line, which moves the call away.
  shell::App& app = call.app();
  auto owned = std::make_shared<OwnedCall>(call);
  // Two closures go to the job: the work, which produces the result under the access locks, and
  // the answer, which owns the call. The locks are local to the work and are released by the time
  // `answer` sees the result, so serializing and follow-up jobs do not hold up a sign-out or
  // profile switch.
  spawn_task_job_for<T>(app, gate, checked_work<T>(app, std::move(body)),
                        [owned, answer = std::move(answer)](const Result<T>& result) mutable {
                          answer(owned->get(), result);
                        });
}

// After a queuing body: the queued event, then the scheduler job, then the answer.
void answer_queued(CommandCall& call, const Result<QueuedTaskAttempt>& queued) {
  // A failed body has queued nothing to run, so neither event nor scheduler job is started for it.
  if (!queued) return call.reject(queued.error());
  shell::App& app = call.app();
  // The event goes out before the scheduler is spawned, so the queued state is announced ahead of
  // anything the scheduler reports for the same task. The answer comes last and carries the detail
  // as queued, not the outcome of the run.
  emit_agent_task_progress(agent_task_events(app), queued->detail.task);
  spawn_agent_task_scheduler(app, queued->detail.task.task_id, queued->kind);
  call.answer_json(task_detail_json(queued->detail));
}

// For queuing bodies that return a bare TaskDetail because the command alone settles the job kind.
// Bodies that pick the kind from the task, as in continue and retry, return a QueuedTaskAttempt
// and use answer_queued directly.
template <class Body>
void run_queuing(CommandCall& call, AgentTaskJobKind kind, Body body) {
  answer_checked_task<TaskDetail>(call, AgentGate::NotTaken, std::move(body),
                                  [kind](CommandCall& c, const Result<TaskDetail>& result) {
                                    // The error has to be rewrapped because Result<TaskDetail> and
                                    // Result<QueuedTaskAttempt> are different types; the command
                                    // error itself passes on unchanged.
                                    if (!result)
                                      return answer_queued(c, std::unexpected(result.error()));
                                    // Pairs the detail with the fixed kind: a scope request being
                                    // answered, for example, arrives with Conversation and is
                                    // scheduled as exactly that.
                                    answer_queued(c, QueuedTaskAttempt{*result, kind});
                                  });
}

std::string step_result_json(const DocumentAgentStepResult& result) {
  return serialize_document_agent_step_result(result);
}
std::string preflight_json(const DocumentAgentPreflight& preflight) {
  return serialize_document_agent_preflight(preflight);
}

// The three arguments that open every task start on a document: the text list and the mode.
struct SourceArguments {
  std::optional<std::vector<std::string>> source_file_ids;
  std::optional<core::ReadMode> read_mode;
};

// The value tree the arguments were decoded from keeps only the last of repeated keys, so the
// result choice is read once more from the call's text, where a repeated id is still seen. The
// decoder's message when that reading refuses it.
std::optional<std::string> reread_result_choice(const shell::InvokePayload& payload) {
  // Only a JSON payload has a text to read again; for any other payload there is no refusal to
  // report.
  const auto* json = std::get_if<shell::JsonArgs>(&payload);
  if (json == nullptr) return std::nullopt;
  struct Reading {
    std::optional<std::string> refusal;
  } reading;
  core::JsonReader reader(json->text);
  core::JsonIn in(reader);
  (void)in.read_map(
      [](void* context, std::string_view key, core::JsonIn& value) -> core::JsonStatus {
        auto& r = *static_cast<Reading*>(context);
        // Other keys must still be consumed, since the reader moves through the text in one pass
        // and has to stand behind this value before the next key.
        if (key != "result") {
          core::JsonValue skipped;
          return value.read_value(skipped);
        }
        TaskResultDocumentInput choice;
        // Decodes straight from the text, not from the value tree, so a key repeated inside the
        // choice reaches the codec both times. The decoded choice is thrown away, as the caller
        // already holds its own; only the message is kept.
        if (auto status = core::JsonCodec<TaskResultDocumentInput>::read(value, choice); !status) {
          r.refusal = status.error().to_string();
        }
        // Success is returned even after a refusal, and the status of the whole read is dropped
        // above. The outcome travels solely through `refusal`.
        return {};
      },
      &reading);
  return reading.refusal;
}

// The synchronous commands that take a task id alone and answer the task's detail.
void bind_task_detail_by_id(CommandCall& call, AccountAccessForm form,
                            Result<TaskDetail> (*body)(commands::AppState&, std::string_view)) {
  // The usual shape of a synchronous handler: states, then arguments, then one failed() test, then
  // the body, then the answer. The dereference of task_id is valid only behind that test. `body`
  // is a function pointer, so commands that differ just in form and body share this.
  const SyncAccess access = sync_access(call);
  auto task_id = call.text("taskId");
  if (call.failed()) return;
  auto result =
      checked<TaskDetail>(access, form, [&](commands::AppState& s) { return body(s, *task_id); });
  answer_detail(call, result);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Synchronous task commands

void bind_get_task(CommandCall& call) {
  // Identity form: a stored task can be read without a configured account client, though still
  // only by the signed-in owner of the unlocked workspace.
  bind_task_detail_by_id(call, AccountAccessForm::Identity, get_task_body);
}

void bind_list_tasks(CommandCall& call) {
  const SyncAccess access = sync_access(call);
  auto document_id = call.optional_text("documentId");
  if (call.failed()) return;
  // Identity form, as for reading one task. After failed() the dereference strips the accessor's
  // own layer, and the body receives the optional document id, which may be empty.
  auto result = checked<std::vector<TaskDetail>>(
      access, AccountAccessForm::Identity,
      [&](commands::AppState& s) { return list_tasks_body(s, *document_id); });
  answer_with(call, result, [](const std::vector<TaskDetail>& details) {
    // Builds the array by hand, with a comma before each element but the first: no tasks give [],
    // two give [a,b].
    std::string out = "[";
    for (std::size_t i = 0; i < details.size(); ++i) {
      if (i > 0) out += ',';
      storage::serialize_task_detail(out, details[i]);
    }
    out += ']';
    return out;
  });
}

void bind_cancel_task(CommandCall& call) {
  // Context form although only a task id is sent, so cancelling is refused with the configuration
  // error when there is no account client. The same goes for finishing a conversation and
  // cancelling a scope request.
  bind_task_detail_by_id(call, AccountAccessForm::Context, cancel_task_body);
}

void bind_finish_conversation_task(CommandCall& call) {
  bind_task_detail_by_id(call, AccountAccessForm::Context, finish_conversation_task_body);
}

void bind_delete_agent_session(CommandCall& call) {
  const SyncAccess access = sync_access(call);
  auto task_id = call.text("taskId");
  if (call.failed()) return;
  // Identity form, unlike the other synchronous commands that change tasks: deleting a session
  // works without an account client.
  auto result = checked<DeletedAgentSession>(
      access, AccountAccessForm::Identity,
      [&](commands::AppState& s) { return delete_agent_session_body(s, *task_id); });
  answer_appended<DeletedAgentSession>(call, result, serialize_deleted_agent_session);
}

void bind_plan_document_task(CommandCall& call) {
  const SyncAccess access = sync_access(call);
  auto document_id = call.text("documentId");
  auto instruction = call.text("instruction");
  auto preferred = call.optional_text("preferredAnchorBlockId");
  if (call.failed()) return;
  auto result =
      checked<DocumentTaskPlan>(access, AccountAccessForm::Context, [&](commands::AppState& s) {
        return plan_document_task_body(s, *document_id, *instruction, *preferred);
      });
  answer_with(call, result, serialize_document_task_plan);
}

void bind_accept_task_proposal(CommandCall& call) {
  const SyncAccess access = sync_access(call);
  auto task_id = call.text("taskId");
  auto proposal_id = call.text("proposalId");
  if (call.failed()) return;
  auto result = checked<AcceptTaskProposalResult>(
      access, AccountAccessForm::Context,
      [&](commands::AppState& s) { return accept_task_proposal_body(s, *task_id, *proposal_id); });
  answer_appended<AcceptTaskProposalResult>(call, result, serialize_accept_task_proposal_result);
}

void bind_reject_task_proposal(CommandCall& call) {
  const SyncAccess access = sync_access(call);
  auto task_id = call.text("taskId");
  auto proposal_id = call.text("proposalId");
  if (call.failed()) return;
  auto result = checked<TaskDetail>(access, AccountAccessForm::Context, [&](commands::AppState& s) {
    return reject_task_proposal_body(s, *task_id, *proposal_id);
  });
  answer_detail(call, result);
}

void bind_cancel_agent_scope_request(CommandCall& call) {
  bind_task_detail_by_id(call, AccountAccessForm::Context, cancel_agent_scope_request_body);
}

void bind_create_answer_insert_task(CommandCall& call) {
  const SyncAccess access = sync_access(call);
  auto conversation_task_id = call.text("conversationTaskId");
  auto message_id = call.text("messageId");
  auto document_id = call.text("documentId");
  auto expected_revision = call.i64("expectedRevision");
  auto anchor_block_id = call.text("anchorBlockId");
  auto expected_anchor_hash = call.text("expectedAnchorHash");
  if (call.failed()) return;
  // Filled by position, and most fields are texts, so two swapped neighbours would still compile.
  // Keep the order equal to the declaration of AnswerInsertRequest.
  const AnswerInsertRequest request{*conversation_task_id, *message_id,      *document_id,
                                    *expected_revision,    *anchor_block_id, *expected_anchor_hash};
  auto result = checked<TaskDetail>(access, AccountAccessForm::Context, [&](commands::AppState& s) {
    return create_answer_insert_task_body(s, request);
  });
  answer_detail(call, result);
}

void bind_create_task_result_document(CommandCall& call) {
  const SyncAccess access = sync_access(call);
  auto task_id = call.text("taskId");
  auto choice = call.value<TaskResultDocumentInput>("result");
  if (call.failed()) return;
  // Comes after the ordinary decoding and before the access, so a choice with a repeated key is
  // refused before any lock is taken or document created. The refusal is worded as an invalid
  // `result` argument, like a decoding failure.
  if (auto repeated = reread_result_choice(call.payload())) {
    return call.reject_text(
        shell::invalid_argument(call.command(), "result", *repeated).to_string());
  }
  auto result =
      checked<core::Document>(access, AccountAccessForm::Context, [&](commands::AppState& s) {
        return create_task_result_document_body(s, *task_id, *choice);
      });
  answer_with(call, result, [](const core::Document& d) { return core::to_json_string(d); });
}

void bind_discover_workspace_task_candidates(CommandCall& call) {
  // Needs the application state alone: no account or workspace check is made at this level, and
  // the body runs outside the access locks.
  auto* state = call.state<commands::AppState>("state");
  auto query = call.text("query");
  if (call.failed()) return;
  call.answer(discover_workspace_task_candidates(*state, *query));
}

// ---------------------------------------------------------------------------------------------
// Asynchronous task commands: queuing

void bind_continue_task(CommandCall& call) {
  auto task_id = call.text("taskId");
  auto instruction = call.text("instruction");
  if (call.failed()) return;
  // The arguments are moved into the closure because this handler returns before the job runs. The
  // body names the job kind in its QueuedTaskAttempt, so answer_queued can be passed as it is.
  answer_checked_task<QueuedTaskAttempt>(
      call, AgentGate::NotTaken,
      [task_id = std::move(*task_id), instruction = std::move(*instruction)](CheckedTaskCall& c) {
        return continue_task_body(c.state, task_id, instruction);
      },
      answer_queued);
}

void bind_retry_task(CommandCall& call) {
  auto task_id = call.text("taskId");
  if (call.failed()) return;
  // As with continuing a task, the body decides which kind of job the retry becomes.
  answer_checked_task<QueuedTaskAttempt>(
      call, AgentGate::NotTaken,
      [task_id = std::move(*task_id)](CheckedTaskCall& c) {
        return retry_task_body(c.state, task_id);
      },
      answer_queued);
}

void bind_answer_agent_scope_request(CommandCall& call) {
  auto task_id = call.text("taskId");
  if (call.failed()) return;
  // Scheduled as a conversation, whereas approving the request below schedules an edit; the kind
  // here decides what the scheduler is asked to run for the same task id.
  run_queuing(call, AgentTaskJobKind::Conversation,
              [task_id = std::move(*task_id)](CheckedTaskCall& c) {
                return answer_agent_scope_request_body(c.state, task_id);
              });
}

void bind_approve_agent_scope_request(CommandCall& call) {
  auto task_id = call.text("taskId");
  auto anchor_block_id = call.optional_text("anchorBlockId");
  if (call.failed()) return;
  run_queuing(
      call, AgentTaskJobKind::Edit,
      [task_id = std::move(*task_id), anchor = std::move(*anchor_block_id)](CheckedTaskCall& c) {
        return approve_agent_scope_request_body(c.state, task_id, anchor);
      });
}

namespace {

// Shared by the intent and the conversation start, which take the same arguments. An empty result
// means that the call has already failed with its own error, so the callers return without
// rejecting it again.
std::optional<StartConversationTaskArguments> conversation_arguments(CommandCall& call) {
  auto document_id = call.text("documentId");
  // Optional here, while the block task start requires a selection; leaving it out does not fail
  // the call.
  auto selection = call.optional_value<BlockTaskSelectionInput>("selection");
  auto instruction = call.text("instruction");
  auto source_file_ids = call.value<std::vector<std::string>>("sourceFileIds");
  auto read_mode = call.value<core::ReadMode>("readMode");
  if (call.failed()) return std::nullopt;
  return StartConversationTaskArguments{std::move(*document_id), std::move(*selection),
                                        std::move(*instruction), std::move(*source_file_ids),
                                        *read_mode};
}

}  // namespace

void bind_start_intent_task(CommandCall& call) {
  auto arguments = conversation_arguments(call);
  if (!arguments) return;
  // Differs from the conversation start only in the job kind and the body, so a change to the
  // arguments belongs in conversation_arguments.
  run_queuing(call, AgentTaskJobKind::Intent,
              [arguments = std::move(*arguments)](CheckedTaskCall& c) {
                return start_intent_task_body(c.state, arguments);
              });
}

void bind_start_conversation_task(CommandCall& call) {
  auto arguments = conversation_arguments(call);
  if (!arguments) return;
  run_queuing(call, AgentTaskJobKind::Conversation,
              [arguments = std::move(*arguments)](CheckedTaskCall& c) {
                return start_conversation_task_body(c.state, arguments);
              });
}

// ---------------------------------------------------------------------------------------------
// Asynchronous task commands: run at once

void bind_start_document_task(CommandCall& call) {
  auto document_id = call.text("documentId");
  auto instruction = call.text("instruction");
  auto expected_revision = call.i64("expectedRevision");
  auto anchor_block_id = call.text("anchorBlockId");
  auto expected_anchor_hash = call.text("expectedAnchorHash");
  auto source_file_ids = call.value<std::vector<std::string>>("sourceFileIds");
  auto read_mode = call.value<core::ReadMode>("readMode");
  if (call.failed()) return;
  StartDocumentTaskArguments arguments{std::move(*document_id),
                                       std::move(*instruction),
                                       *expected_revision,
                                       std::move(*anchor_block_id),
                                       std::move(*expected_anchor_hash),
                                       std::move(*source_file_ids),
                                       *read_mode};
  // Runs with the agent gate held, and the answer waits for the body to end instead of going out
  // once the task is queued. The access locks stay read-held for that whole time, so a sign-out or
  // profile switch has to wait for the body.
  answer_checked_task<TaskDetail>(
      call, AgentGate::Held,
      [arguments = std::move(arguments)](CheckedTaskCall& c) {
        return start_document_task_body(c.state, arguments, c.services.events(),
                                        c.services.attempt_clients({}));
      },
      answer_detail);
}

void bind_start_block_task(CommandCall& call) {
  auto document_id = call.text("documentId");
  auto selection = call.value<BlockTaskSelectionInput>("selection");
  auto instruction = call.text("instruction");
  auto source_file_ids = call.value<std::vector<std::string>>("sourceFileIds");
  auto read_mode = call.value<core::ReadMode>("readMode");
  if (call.failed()) return;
  StartBlockTaskArguments arguments{std::move(*document_id), std::move(*selection),
                                    std::move(*instruction), std::move(*source_file_ids),
                                    *read_mode};
  answer_checked_task<TaskDetail>(
      call, AgentGate::Held,
      [arguments = std::move(arguments)](CheckedTaskCall& c) {
        return start_block_task_body(c.state, arguments, c.services.events(),
                                     c.services.attempt_clients({}));
      },
      answer_detail);
}

void bind_start_workspace_task(CommandCall& call) {
  auto instruction = call.text("instruction");
  auto source_document_ids = call.value<std::vector<std::string>>("sourceDocumentIds");
  auto output_title = call.text("outputTitle");
  auto discovery = call.value<WorkspaceTaskDiscoveryInput>("discovery");
  if (call.failed()) return;
  WorkspaceTaskStartArguments arguments{std::move(*instruction), std::move(*source_document_ids),
                                        std::move(*output_title), std::move(*discovery)};
  // The body returns a WorkspaceTaskStartResult, not a task detail, which is why a separate answer
  // writer is given.
  answer_checked_task<WorkspaceTaskStartResult>(
      call, AgentGate::Held,
      [arguments = std::move(arguments)](CheckedTaskCall& c) {
        return start_workspace_task_body(c.state, arguments, c.services.events(),
                                         c.services.attempt_clients({}));
      },
      [](CommandCall& c, const Result<WorkspaceTaskStartResult>& r) {
        answer_appended<WorkspaceTaskStartResult>(c, r, serialize_workspace_task_start);
      });
}

void bind_resume_document_agent_task(CommandCall& call) {
  auto task_id = call.text("taskId");
  if (call.failed()) return;
  // Carries only the task id, so whatever the resumed step works from must come from the stored
  // task. The overview fetch and the loop runner are handed in from the services of the checked
  // account.
  answer_checked_task<DocumentAgentStepResult>(
      call, AgentGate::Held,
      [task_id = std::move(*task_id)](CheckedTaskCall& c) {
        return resume_document_agent_task_body(c.state, task_id, c.services.fetch_overview(),
                                               c.services.run_loop());
      },
      [](CommandCall& c, const Result<DocumentAgentStepResult>& r) {
        answer_with(c, r, step_result_json);
      });
}

void bind_preflight_document_agent_task(CommandCall& call) {
  auto document_id = call.text("documentId");
  auto instruction = call.text("instruction");
  auto preferred = call.optional_text("preferredAnchorBlockId");
  auto source_file_ids = call.value<std::vector<std::string>>("sourceFileIds");
  auto retrieval_policy = call.value<core::ResourceRetrievalPolicy>("retrievalPolicy");
  auto coverage_schema = call.optional_value<core::CoverageSchemaRef>("coverageSchema");
  auto delivery_mode = call.optional_value<core::DocumentAgentDeliveryMode>("deliveryMode");
  if (call.failed()) return;
  PreflightDocumentAgentArguments arguments{std::move(*document_id), std::move(*instruction),
                                            std::move(*preferred),   std::move(*source_file_ids),
                                            *retrieval_policy,       std::move(*coverage_schema),
                                            *delivery_mode};
  // A preflight leaves the gate free, unlike the start it prepares, so it does not queue behind a
  // running task for it. It is given the overview fetch but no loop runner.
  answer_checked_task<DocumentAgentPreflight>(
      call, AgentGate::NotTaken,
      [arguments = std::move(arguments)](CheckedTaskCall& c) {
        return preflight_document_agent_task_body(c.state, arguments, c.services.fetch_overview());
      },
      [](CommandCall& c, const Result<DocumentAgentPreflight>& r) {
        answer_with(c, r, preflight_json);
      });
}

void bind_preflight_failed_document_agent_task(CommandCall& call) {
  auto task_id = call.text("taskId");
  if (call.failed()) return;
  // The same preflight answer for an existing task: only the id is sent, and the body has to find
  // the remaining inputs from it.
  answer_checked_task<DocumentAgentPreflight>(
      call, AgentGate::NotTaken,
      [task_id = std::move(*task_id)](CheckedTaskCall& c) {
        return preflight_failed_document_agent_task_body(c.state, task_id,
                                                         c.services.fetch_overview());
      },
      [](CommandCall& c, const Result<DocumentAgentPreflight>& r) {
        answer_with(c, r, preflight_json);
      });
}

void bind_start_document_agent_resource_task(CommandCall& call) {
  auto proposed_task_id = call.text("proposedTaskId");
  auto frozen_at = call.value<core::Timestamp>("frozenAt");
  auto document_id = call.text("documentId");
  auto instruction = call.text("instruction");
  auto expected_revision = call.i64("expectedRevision");
  auto anchor_block_id = call.text("anchorBlockId");
  auto expected_anchor_hash = call.text("expectedAnchorHash");
  auto source_file_ids = call.value<std::vector<std::string>>("sourceFileIds");
  auto retrieval_policy = call.value<core::ResourceRetrievalPolicy>("retrievalPolicy");
  auto coverage_schema = call.optional_value<core::CoverageSchemaRef>("coverageSchema");
  auto delivery_mode = call.optional_value<core::DocumentAgentDeliveryMode>("deliveryMode");
  auto expected_scope_hash = call.text("expectedScopeHash");
  auto expected_selection_hash = call.text("expectedSelectionHash");
  auto expected_manifest_hash = call.text("expectedManifestHash");
  if (call.failed()) return;
  // Fourteen values filled by position, many of them texts, among them three expected hashes in a
  // row: scope, selection, manifest. Exchanging two of these compiles and would pass the wrong
  // expectation to the body, so the order must follow the struct.
  StartDocumentAgentResourceTaskArguments arguments{std::move(*proposed_task_id),
                                                    *frozen_at,
                                                    std::move(*document_id),
                                                    std::move(*instruction),
                                                    *expected_revision,
                                                    std::move(*anchor_block_id),
                                                    std::move(*expected_anchor_hash),
                                                    std::move(*source_file_ids),
                                                    *retrieval_policy,
                                                    std::move(*coverage_schema),
                                                    *delivery_mode,
                                                    std::move(*expected_scope_hash),
                                                    std::move(*expected_selection_hash),
                                                    std::move(*expected_manifest_hash)};
  // Takes the gate and gets both the overview fetch and the loop runner, the same services as
  // resuming, so starting and resuming answer with the same step result.
  answer_checked_task<DocumentAgentStepResult>(
      call, AgentGate::Held,
      [arguments = std::move(arguments)](CheckedTaskCall& c) {
        return start_document_agent_resource_task_body(
            c.state, arguments, c.services.fetch_overview(), c.services.run_loop());
      },
      [](CommandCall& c, const Result<DocumentAgentStepResult>& r) {
        answer_with(c, r, step_result_json);
      });
}

void bind_drive_document_agent_loop_v1(CommandCall& call) {
  auto action = call.value<DocumentAgentLoopAction>("action");
  if (call.failed()) return;
  answer_checked_task<DocumentAgentStepResult>(
      call, AgentGate::Held,
      [action = std::move(*action)](CheckedTaskCall& c) {
        // The loop services are lent for the duration of the inner lambda and its result is passed
        // straight out. Capturing by reference is fine for that reason; keeping `services` beyond
        // the callback is not.
        return c.services.with_loop_services([&](DocumentAgentLoopServices& services) {
          return drive_document_agent_loop_v1_body(services, c.services.fetch_overview(), action);
        });
      },
      [](CommandCall& c, const Result<DocumentAgentStepResult>& r) {
        answer_with(c, r, step_result_json);
      });
}

// ---------------------------------------------------------------------------------------------

void bind_get_gateway_overview(CommandCall& call) {
  auto* account_state = call.state<account::AccountRuntimeState>("accountRuntime");
  if (call.failed()) return;
  // A shared owner is copied for the job, which keeps the account runtime alive even if the
  // managed state lets go of it first. It may be empty, which the job checks.
  std::shared_ptr<account::AccountRuntime> runtime = account_state->runtime;
  auto* task_state = call.app().try_state<TaskRuntimeState>();
  // The task runtime state is optional here: without it the default fetch is used. The explicit
  // conversion gives both branches the same type. The fetch is copied out, so the job does not
  // depend on that state.
  AccountOverviewFetch fetch = task_state != nullptr
                                   ? task_state->fetch_overview
                                   : AccountOverviewFetch(fetch_task_gateway_overview);
  // One error for three cases: the job dropped before it ran, an exception inside it, and the
  // starting value of the result.
  const commands::CommandError unavailable{"ACCOUNT_RUNTIME_ERROR", "Agent 权益状态暂时不可用", {}};
  shell::App& app = call.app();
  auto owned = std::make_shared<OwnedCall>(call, unavailable);
  // Answered from the job: the gateway call holds no worker of the runtime.
  (void)app.runtime().spawn_blocking([owned, runtime, unavailable, fetch = std::move(fetch)] {
    Result<account::GatewayOverview> result = std::unexpected(unavailable);
    try {
      if (!runtime) {
        result = std::unexpected(
            account::account_command_error(account::AccountErrorKind::StateUnavailable));
      } else {
        // Account half only, so this works without an unlocked account workspace. The account
        // transition stays read-locked during the gateway call, and a sign-in or sign-out waits
        // until the fetch returns.
        result = with_account_context<account::GatewayOverview>(
            *runtime, [&](const AgentAccountContext& context) -> Result<account::GatewayOverview> {
              auto overview = ORBEL_TRY_AS(fetch(context), account::account_command_error);
              return overview;
            });
      }
    } catch (...) {
      // Nothing thrown by the fetch or the checks leaves the job from here; the front end sees the
      // same unavailable error as for a dropped job.
      result = std::unexpected(unavailable);
    }
    // The account lock has been released by now, as with_account_context has returned; only the
    // call itself is still owned.
    answer_with(owned->get(), result, [](const account::GatewayOverview& overview) {
      std::string out;
      account::gateway_overview_record().write(out, overview);
      return out;
    });
  });
}

}  // namespace orbel::desktop::task_runtime
