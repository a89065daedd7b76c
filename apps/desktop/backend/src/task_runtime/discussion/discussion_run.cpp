/*
 * Carries one conversation attempt from the stored task to a stored answer or a stored request for
 * write scope. run_conversation_task gets a client and limits from prepare_discussion_attempt and
 * passes them to run_read_only_discussion, which does the main work. That run takes the repository
 * lock in separate holds and lets go of it for retrieval and model calls, so it works on copies
 * and checks the frozen scope both before reading and before storing. After the attempt has begun,
 * record_failure ends the run with the failed task as its answer, while abandon_attempt fails the
 * task and returns the error.
 */
#include "task_runtime/discussion/discussion_run_internal.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "agent/gateway_agents/intent_router_internal.hpp"
#include "agent/rules/task_citations_internal.hpp"
#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/storage/tasks/task_conversations.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "task_runtime/errors/model_failure_error_internal.hpp"
#include "task_runtime/retrieval/task_context_internal.hpp"
#include "task_runtime/rules/selection_checks_internal.hpp"

namespace orbel::desktop::task_runtime {

namespace {

using commands::CommandError;
using commands::Result;
using storage::DocumentRepository;
using storage::TaskDetail;

// Lets a storage call be returned directly: a success is moved through unchanged and an error
// becomes a command error.
Result<TaskDetail> mapped(storage::StorageResult<TaskDetail> result) {
  if (!result) return std::unexpected(commands::map_storage_error(std::move(result.error())));
  return std::move(*result);
}

// Stops at the largest value instead of overflowing, which is undefined for signed integers: 0
// gives 1, 2 gives 3, and the maximum gives itself.
std::int64_t next_attempt(std::int64_t attempt) {
  return attempt == std::numeric_limits<std::int64_t>::max() ? attempt : attempt + 1;
}

// The lock ends with this call, so the result is a snapshot that may be out of date as soon as it
// is returned.
Result<TaskDetail> read_task(commands::AppState& state, std::string_view task_id) {
  auto repo = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  return mapped(storage::get_task_detail(*repo, task_id));
}

// Records `message` as the attempt's failure and answers the failed task; a failing record
// answers its own (mapped) error instead.
Result<TaskDetail> record_failure(DocumentRepository& repository, std::string_view task_id,
                                  std::string_view message) {
  // When the failure is recorded the result is a value, not an error, so a caller that returns it
  // ends the run successfully with a failed task inside.
  return mapped(storage::fail_task(repository, task_id, std::string(message)));
}

// For callers that do not hold the repository. Inside a hold use the overload above, since this
// one would try to take the same mutex again.
Result<TaskDetail> record_failure(commands::AppState& state, std::string_view task_id,
                                  std::string_view message) {
  auto repo = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  return record_failure(*repo, task_id, message);
}

// An error after the attempt began: the task is failed with the error's message first, so it
// does not stay running until a restart, then the error is answered.
std::unexpected<CommandError> abandon_attempt(DocumentRepository& repository,
                                              std::string_view task_id, CommandError error) {
  // If the failure cannot be recorded, that storage error is answered and the original one is
  // lost. The message is read here, before `error` is moved in the return.
  ORBEL_TRY_AS(storage::fail_task(repository, task_id, error.message), commands::map_storage_error);
  return std::unexpected(std::move(error));
}

// Takes the lock itself, so it belongs to the stretches between holds. If locking fails, the
// lock's error is answered and the task is not marked as failed.
std::unexpected<CommandError> abandon_attempt(commands::AppState& state, std::string_view task_id,
                                              CommandError error) {
  auto repo = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  return abandon_attempt(*repo, task_id, std::move(error));
}

// Markdown wins whenever it is present, even if it is empty. Selection offsets are applied to
// exactly this text, so another choice here would shift them. The reference points into `block`
// and must not outlive it.
const std::string& block_text(const core::Block& block) {
  return block.markdown_source ? *block.markdown_source : block.content;
}

CommandError stale_selection_error() {
  return commands::command_error("STALE_TASK_SELECTION",
                                 "所选内容已发生变化，请重新选择后发起任务。");
}

// Filled by position, and several neighbours are strings, so swapping two of them would still
// compile but mix up the citation data.
agent::ProvidedChunk provided_chunk_of(const agent::SourceContextChunk& chunk) {
  return {chunk.chunk_id, chunk.source_id,   chunk.file_name,
          chunk.heading,  chunk.page_number, chunk.text};
}

using DiscussionOutcome =
    std::variant<core::ModelConversationAnswer, agent::DocumentIntentWriteScope>;

// The running attempt's identity as its progress events carry it.
struct AttemptProgress {
  // Held by reference, so this object must not outlive the environment it was made from.
  const DiscussionEnvironment& env;
  std::string task_id;
  core::TaskEntryPoint entry_point = core::TaskEntryPoint::Inline;
  // Starts as the expected number from next_attempt and is replaced by the stored one once the
  // attempt has begun.
  std::int64_t attempt = 0;

  void emit(AgentTaskStage stage) const {
    emit_agent_task_stage(env.events, task_id, entry_point, attempt, stage);
  }
};

}  // namespace

Result<std::vector<agent::SourceContextChunk>> retrieve_discussion_context(
    commands::AppState& state, const DiscussionRetrievalRequest& request) {
  auto retrieved =
      ORBEL_TRY(retrieve_task_context(state, request.task_id, request.full_coverage, request.query,
                                      request.blocks, request.source_files));
  std::vector<agent::SourceContextChunk> chunks;
  chunks.reserve(retrieved.size());
  for (RetrievedSourceChunk& r : retrieved) {
    // Filled by position in the field order of SourceContextChunk, which differs from that of
    // ProvidedChunk. The chunk's own strings are moved out, leaving `retrieved` unusable
    // afterwards.
    chunks.push_back({r.chunk.page_number, std::move(r.chunk.id), std::move(r.chunk.source_file_id),
                      std::move(r.chunk.text), std::move(r.chunk.heading), r.source_file.id,
                      r.source_file.file_name});
  }
  return chunks;
}

Result<DiscussionQuestion> find_discussion_question(
    const std::vector<core::TaskMessage>& messages) {
  // The test runs before the decrement, so `i` goes from size - 1 down to 0 and an empty list
  // never enters the loop. For user, assistant, user the question is message 2 and the history
  // holds messages 0 and 1. For user, assistant the question is message 0 with an empty history,
  // and the later answer is in neither.
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role != core::TaskMessageRole::User) continue;
    return DiscussionQuestion{
        messages[i].content,
        std::vector<core::TaskMessage>(messages.begin(),
                                       messages.begin() + static_cast<std::ptrdiff_t>(i))};
  }
  return std::unexpected(commands::command_error("INVALID_TASK", "讨论缺少用户问题"));
}

Result<DiscussionDocumentView> build_discussion_document_view(const core::TaskScope& scope,
                                                              const core::Document& document) {
  DiscussionDocumentView view{document.id, document.title, {}};
  if (!scope.selection_snapshot) {
    view.blocks.reserve(document.blocks.size());
    for (const core::Block& block : document.blocks) {
      view.blocks.push_back({block.id, block_text(block), block.kind});
    }
    return view;
  }
  // Follows the order of the snapshot, not of the document, and one entry that no longer fits
  // refuses the whole view.
  for (const core::FrozenSelectionBlock& entry : scope.selection_snapshot->blocks) {
    const core::Block* block = core::find_block(document, entry.block_id);
    if (block == nullptr) return std::unexpected(stale_selection_error());
    const std::string& text = block_text(*block);
    // The range is checked first so that the boundary tests and substr get offsets within the
    // text. Offsets count bytes: in "né" the second letter takes bytes 1 and 2, so a range from 0
    // to 2 cuts it and is refused. Equal start and end pass and give an empty text.
    if (entry.start > entry.end || entry.end > text.size() ||
        !core::is_utf8_char_boundary(text, entry.start) ||
        !core::is_utf8_char_boundary(text, entry.end)) {
      return std::unexpected(stale_selection_error());
    }
    // substr wants a length, not an end: a range from 2 to 5 takes 3 bytes.
    view.blocks.push_back(
        {block->id, text.substr(entry.start, entry.end - entry.start), block->kind});
  }
  return view;
}

std::expected<core::TaskScopeRequest, core::DomainError> new_discussion_scope_request(
    std::string_view task_id, core::WriteScopeRequestKind kind, std::string_view document_id,
    std::vector<std::string> block_ids, std::optional<std::string> anchor_block_id,
    std::string reason, const core::Clock& clock) {
  core::TaskScopeRequest request;
  request.request_id = core::new_uuid_v7_string();
  request.task_id = std::string(task_id);
  request.kind = kind;
  request.document_id = std::string(document_id);
  request.block_ids = std::move(block_ids);
  request.anchor_block_id = std::move(anchor_block_id);
  request.reason = std::move(reason);
  request.status = core::ScopeRequestStatus::Pending;
  request.created_at = clock.now();
  // Comes last because the rules judge the completed request, including its id, status and time.
  ORBEL_TRY(core::validate_task_scope_request(request));
  return request;
}

Result<TaskDetail> run_read_only_discussion(commands::AppState& state,
                                            agent::AgentModelClient& client,
                                            const DiscussionEnvironment& env,
                                            std::string_view task_id,
                                            const std::optional<std::string>& new_turn, bool intent,
                                            const ModelRequestLimits& limits) {
  const core::Clock& clock = env.events.clock;
  // Serves the purpose check and the first progress event only. The lock is released right after
  // it, so hold 2 reads the task again before acting on it.
  auto first = ORBEL_TRY(read_task(state, task_id));
  // Refused before the attempt begins, so the task stays unchanged and no progress event is sent.
  if (first.task.task_purpose != core::TaskPurpose::Conversation) {
    return std::unexpected(commands::command_error("INVALID_TASK", "该任务不是只读讨论"));
  }
  // The number is provisional: with a stored attempt of 1, the Queued event carries 2.
  AttemptProgress progress{env, std::string(task_id), first.task.entry_point,
                           next_attempt(first.task.attempt)};
  progress.emit(AgentTaskStage::Queued);

  // Hold 2: the attempt begins and what it reads is checked.
  TaskDetail running;
  // Declared outside the locked block because retrieval, the view and the final store use them
  // after hold 2 has ended.
  core::Document document;
  std::vector<core::SourceFile> sources;
  {
    auto repo = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
    auto current =
        ORBEL_TRY_AS(storage::get_task_detail(*repo, task_id), commands::map_storage_error);
    // Must stay ahead of begin_task_attempt, so that a refused task is left as it was.
    if (std::holds_alternative<core::TaskOriginExternalAgent>(current.task.origin)) {
      return std::unexpected(commands::command_error(
          "PERMISSION_DENIED", "外部 Agent 提案不能继续、重试或通过 AI Gateway 执行。"));
    }
    // The dividing line of the run: errors above leave the task alone, while the failure exits
    // below also have to mark it as failed, or it would stay running.
    auto begun = ORBEL_TRY_AS(storage::begin_task_attempt(*repo, task_id, new_turn),
                              commands::map_storage_error);
    running = std::move(begun);
    // From here on events carry what storage recorded, not the values guessed from the first read.
    progress.entry_point = running.task.entry_point;
    progress.attempt = running.task.attempt;
    progress.emit(AgentTaskStage::Preparing);

    auto documents = check_task_scope_fresh(*repo, running.task);
    if (!documents) return record_failure(*repo, task_id, kDiscussionStaleMessage);
    const auto& primary = running.task.primary_document_id;
    // Without a primary document id the predicate is false for every document, so that case ends
    // in the same error as an id that is not in the list.
    auto found = std::find_if(documents->begin(), documents->end(),
                              [&](const core::Document& d) { return primary && d.id == *primary; });
    if (found == documents->end()) {
      return abandon_attempt(*repo, task_id,
                             commands::command_error("INVALID_TASK_SCOPE", "讨论缺少冻结文档"));
    }
    document = std::move(*found);
    for (const storage::TaskSourceFile& file : running.source_files) {
      // Ready files are used and failed ones skipped, so a task whose files have all failed still
      // runs, with no sources. Another status ends the attempt, because the file's content is not
      // settled.
      switch (file.source.parse_status) {
        case core::SourceParseStatus::Ready:
          sources.push_back(file.source);
          break;
        case core::SourceParseStatus::Failed:
          break;  // a file that could not be read is left out, not an error
        default:
          return record_failure(*repo, task_id, kDiscussionSourcesChangedMessage);
      }
    }
  }

  // The lock is free again, so failures from here to hold 3 go through the overloads that take it
  // themselves.
  auto question = find_discussion_question(running.messages);
  if (!question) return abandon_attempt(state, task_id, std::move(question.error()));

  const core::TaskScope& scope = running.task.scope;
  DiscussionRetrievalRequest retrieval{std::string(task_id),
                                       scope.read_scope.mode == core::ReadMode::FullCoverage,
                                       question->question,
                                       {},
                                       std::move(sources)};
  // Walks the document rather than the id list, which keeps the blocks in document order. They are
  // copied because the view is built from `document` afterwards.
  for (const core::Block& block : document.blocks) {
    const auto& read = scope.read_scope.block_ids;
    if (std::find(read.begin(), read.end(), block.id) != read.end()) {
      retrieval.blocks.push_back(block);
    }
  }
  // Must run without the repository held, since retrieval takes that lock itself.
  auto excerpts = env.retrieval(state, retrieval);
  if (!excerpts) return record_failure(state, task_id, excerpts.error().message);

  auto view = build_discussion_document_view(scope, document);
  if (!view) return abandon_attempt(state, task_id, std::move(view.error()));

  progress.emit(AgentTaskStage::Generating);
  // Taken once and passed to both routing and answering, so the two model calls are measured from
  // the same start.
  const core::Timestamp started = clock.now();
  const bool exact_selection = scope.selection_snapshot.has_value();

  // The lambda is called on the spot so that a failing ORBEL_TRY leaves just the model phase.
  // Without it the error would return from the whole run before the failure is recorded on the
  // task.
  agent::GatewayAgentResult<DiscussionOutcome> outcome =
      [&]() -> agent::GatewayAgentResult<DiscussionOutcome> {
    // A whole-document rewrite recognised from the wording alone skips the model and becomes a
    // request with no block ids and no anchor. An exact selection turns this shortcut off, because
    // the user has already narrowed the target.
    if (intent && !exact_selection && classify_instruction_scope(question->question)) {
      return agent::DocumentIntentWriteScope{core::WriteScopeRequestKind::EditDocument,
                                             {},
                                             std::nullopt,
                                             std::string(kWholeDocumentRewriteReason)};
    }
    // A route that asks for no write scope falls through to the answer below, so an intent attempt
    // can call the model twice.
    if (intent) {
      auto planning = ORBEL_TRY(fit_discussion_planning_request(
          question->question, question->history, *view, exact_selection, limits));
      auto route = ORBEL_TRY(route_discussion_intent(client, question->question, planning, *view,
                                                     exact_selection, limits, started, clock));
      if (auto* write = std::get_if<agent::DocumentIntentWriteScope>(&route)) {
        return std::move(*write);
      }
    }
    const auto streaming = notify_streaming_once(env.events, std::string(task_id),
                                                 progress.entry_point, progress.attempt);
    auto answer =
        ORBEL_TRY(answer_discussion_question(client, question->question, question->history, *view,
                                             *excerpts, limits, started, clock, streaming));
    return answer;
  }();
  if (!outcome) {
    return record_failure(state, task_id, agent_model_failure_error(outcome.error()).message);
  }

  progress.emit(AgentTaskStage::Validating);
  Result<TaskDetail> stored;
  {
    // Hold 3: checked again, then stored.
    auto repo = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
    // The lock was free during the model call, so the document or sources may have changed since
    // hold 2. Just the success of the check matters here; the returned documents are not used.
    auto fresh = check_task_scope_fresh(*repo, running.task);
    if (!fresh) return record_failure(*repo, task_id, kDiscussionStaleMessage);

    if (auto* answer = std::get_if<core::ModelConversationAnswer>(&*outcome)) {
      std::vector<agent::ProvidedChunk> provided;
      provided.reserve(excerpts->size());
      // Citations are built from the same excerpts that were passed to the model, to which the
      // cited chunk ids refer.
      for (const agent::SourceContextChunk& chunk : *excerpts) {
        provided.push_back(provided_chunk_of(chunk));
      }
      auto citations =
          agent::build_discussion_citations(task_id, provided, answer->cited_chunk_ids, clock);
      if (!citations) return abandon_attempt(*repo, task_id, std::move(citations.error()));
      stored = mapped(
          storage::save_conversation_answer(*repo, task_id, std::move(answer->answer), *citations));
    } else {
      auto& write = std::get<agent::DocumentIntentWriteScope>(*outcome);
      std::vector<std::string> block_ids;
      // For a selection edit the block ids come from the frozen snapshot, not from the model: if
      // the snapshot holds A and B and the model names C, the request covers A and B. Other kinds
      // keep the ids of the route.
      if (write.kind == core::WriteScopeRequestKind::EditSelection) {
        if (scope.selection_snapshot) {
          for (const auto& entry : scope.selection_snapshot->blocks) {
            block_ids.push_back(entry.block_id);
          }
        }
      } else {
        block_ids = std::move(write.block_ids);
      }
      auto request = new_discussion_scope_request(
          task_id, write.kind, document.id, std::move(block_ids), std::move(write.anchor_block_id),
          std::move(write.reason), clock);
      if (!request) {
        return abandon_attempt(*repo, task_id,
                               commands::command_error("INVALID_TASK_SCOPE",
                                                       "任务读取或修改范围无效，请重新创建任务"));
      }
      stored = mapped(storage::request_write_scope(*repo, *request));
    }
    // The lock is still held here, so the failure is recorded through `*repo`; the overload taking
    // `state` would lock again.
    if (!stored) return abandon_attempt(*repo, task_id, std::move(stored.error()));
  }
  // Sent after the result is stored and the lock released, for a write-scope request as well as
  // for an answer.
  progress.emit(AgentTaskStage::AnswerReady);
  return stored;
}

Result<DiscussionAttemptClient> prepare_discussion_attempt(
    commands::AppState& state, const DiscussionClientBuilder& build_client,
    std::string_view task_id) {
  auto detail = ORBEL_TRY(read_task(state, task_id));
  const std::int64_t attempt = next_attempt(detail.task.attempt);
  // Read again: the route may have been recorded in between by an earlier try of this attempt.
  auto again = ORBEL_TRY(read_task(state, task_id));
  std::optional<storage::TaskModelRoute> route;
  // A route recorded for another attempt is dropped. With a stored attempt of 2 the next is 3: a
  // route for 3 is passed on, while one for 2 leaves `route` empty.
  if (again.latest_model_route && again.latest_model_route->attempt == attempt) {
    route = again.latest_model_route;
  }
  auto client = ORBEL_TRY(build_client(attempt, route));
  DiscussionAttemptClient prepared{std::move(client), std::nullopt};
  // An error is deliberately not passed on: the overview stays empty and the limits are derived
  // without it.
  if (auto overview = prepared.client->resolve_route_overview()) {
    prepared.overview = std::move(*overview);
  }
  return prepared;
}

Result<TaskDetail> run_conversation_task(commands::AppState& state,
                                         const DiscussionEnvironment& env,
                                         const DiscussionClientBuilder& build_client,
                                         std::string_view task_id,
                                         const std::optional<std::string>& new_turn) {
  // `prepared` owns the client that the run receives by reference, so it has to live until the run
  // returns.
  auto prepared = ORBEL_TRY(prepare_discussion_attempt(state, build_client, task_id));
  return run_read_only_discussion(state, *prepared.client, env, task_id, new_turn, false,
                                  derive_model_request_limits(prepared.overview));
}

}  // namespace orbel::desktop::task_runtime
