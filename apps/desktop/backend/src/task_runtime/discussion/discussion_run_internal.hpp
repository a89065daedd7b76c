#pragma once
// A read-only discussion: one attempt of a conversation task that answers the user's latest
// question about one document (or an exact selection in it) and the task's knowledge sources,
// and changes nothing in the document. With the intent flag (a document intent task) the
// attempt may instead end in a request for write scope when the user asks for changes.
//
// One run: check the task, begin the attempt, check that the frozen document and sources are
// still current, gather the question, the earlier turns, a view of the document and the source
// excerpts, ask the model, check again, and store the answer with its citations (the task then
// waits for the user) or the write-scope request (the task pauses). Every failure after the
// attempt began is recorded on the task before the run returns, so no task stays running.
//
// "document repository" is taken for each storage step and never held across retrieval or a
// model call.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/gateway_agents/context_forms_internal.hpp"
#include "agent/model/model_client_internal.hpp"
#include "command/app_state.hpp"
#include "command/command_error.hpp"
#include "orbel/core/agent/source_rules.hpp"
#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/domain_error.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/storage/tasks/task_detail.hpp"
#include "orbel/storage/tasks/task_model_routes.hpp"
#include "task_runtime/discussion/model_requests_internal.hpp"
#include "task_runtime/gate/progress_events_internal.hpp"

namespace orbel::desktop::task_runtime {

// The fixed reason of a whole-document rewrite request.
inline constexpr std::string_view kWholeDocumentRewriteReason = "需要修改当前文档的全部段落";
inline constexpr std::string_view kDiscussionStaleMessage =
    "文档或资料已经变化，请基于最新文档新建讨论";
inline constexpr std::string_view kDiscussionSourcesChangedMessage =
    "参考资料已经变化，请基于最新文档新建讨论";

// The blocks the discussion shows the model: the whole document, or the selected range of each
// selected block.
using DiscussionDocumentView = agent::AgentDocumentContext;

// What retrieval gets: the task, whether every chunk is wanted (read mode full-coverage), the
// question as the query, the blocks the task reads and the usable source files in task order.
struct DiscussionRetrievalRequest {
  std::string task_id;
  bool full_coverage = false;
  std::string query;
  std::vector<core::Block> blocks;
  std::vector<core::SourceFile> source_files;
};

// Knowledge-source retrieval as the discussion uses it; takes "document repository" itself, per
// source file.
using DiscussionRetrieval = std::function<commands::Result<std::vector<agent::SourceContextChunk>>(
    commands::AppState&, const DiscussionRetrievalRequest&)>;

// `retrieve_task_context` over the request, each excerpt with its file's record.
commands::Result<std::vector<agent::SourceContextChunk>> retrieve_discussion_context(
    commands::AppState& state, const DiscussionRetrievalRequest& request);

// What a run needs besides the state: where its progress goes (the events' clock also dates
// the records it makes and times the model window) and the retrieval.
struct DiscussionEnvironment {
  AgentTaskEvents events;
  DiscussionRetrieval retrieval = retrieve_discussion_context;
};

// The question and the turns before it.
struct DiscussionQuestion {
  std::string question;
  std::vector<core::TaskMessage> history;
};

// The latest user message is the question, everything before it the history (so a
// conversation whose last turn is an answer still finds its question). INVALID_TASK
// "讨论缺少用户问题" without a user message.
commands::Result<DiscussionQuestion> find_discussion_question(
    const std::vector<core::TaskMessage>& messages);

// Without a selection snapshot every block of `document` in order with its Markdown source (else
// its content); with one, one entry per selected entry with the selected byte range of that
// block's text. A missing block, or a range that is reversed, past the end or inside a character:
// STALE_TASK_SELECTION "所选内容已发生变化，请重新选择后发起任务。".
commands::Result<DiscussionDocumentView> build_discussion_document_view(
    const core::TaskScope& scope, const core::Document& document);

// A pending request of `task_id` for write scope on `document_id`, with a fresh id and the
// clock's time, checked by the core request rules (their error unchanged).
std::expected<core::TaskScopeRequest, core::DomainError> new_discussion_scope_request(
    std::string_view task_id, core::WriteScopeRequestKind kind, std::string_view document_id,
    std::vector<std::string> block_ids, std::optional<std::string> anchor_block_id,
    std::string reason, const core::Clock& clock);

// One attempt of the conversation task `task_id` (see the top of this file). Failures recorded
// on the task (documents or sources changed, retrieval, the model) answer the failed task;
// before the attempt begins a wrong purpose is INVALID_TASK "该任务不是只读讨论" and an external
// agent's task PERMISSION_DENIED; other errors are returned after the task was failed with their
// message. The caller must not hold "document repository".
commands::Result<storage::TaskDetail> run_read_only_discussion(
    commands::AppState& state, agent::AgentModelClient& client, const DiscussionEnvironment& env,
    std::string_view task_id, const std::optional<std::string>& new_turn, bool intent,
    const ModelRequestLimits& limits);

// Builds the model client of one attempt: (the attempt about to run, the task's latest model
// route when it was recorded for that very attempt). The composition root binds the profile
// snapshot and the account session to it; its error ends the run unchanged.
using DiscussionClientBuilder =
    std::function<commands::Result<std::unique_ptr<agent::AgentModelClient>>(
        std::int64_t attempt, const std::optional<storage::TaskModelRoute>& route)>;

// The model client of the task's next attempt and the route's overview, if the route has one.
struct DiscussionAttemptClient {
  std::unique_ptr<agent::AgentModelClient> client;
  std::optional<account::GatewayOverview> overview;
};

// Reads the task, builds the client of its next attempt (keeping the stored route only when it
// belongs to that attempt) and asks it for the route's overview; a failed overview read counts
// as none.
commands::Result<DiscussionAttemptClient> prepare_discussion_attempt(
    commands::AppState& state, const DiscussionClientBuilder& build_client,
    std::string_view task_id);

// The conversation run of the scheduler: the attempt's client, the limits of its route, then
// the read-only discussion without the intent flag.
commands::Result<storage::TaskDetail> run_conversation_task(
    commands::AppState& state, const DiscussionEnvironment& env,
    const DiscussionClientBuilder& build_client, std::string_view task_id,
    const std::optional<std::string>& new_turn = std::nullopt);

}  // namespace orbel::desktop::task_runtime
