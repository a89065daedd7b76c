// Read-only discussions and intent tasks from a stored task to a stored answer, write-scope
// request or failure, with the scripted model client, a fake retrieval and an in-memory
// workspace of document d1 and the parsed source s1.

#include "task_runtime/discussion/discussion_run_internal.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/gateway_agents/gateway_agents_test_support.hpp"
#include "agent/stored_workspace.hpp"
#include "orbel/core/agent/task_scope_validation.hpp"
#include "orbel/shell/events.hpp"
#include "orbel/storage/sources/source_repository.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "orbel/storage/tasks/task_model_routes.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "task_runtime/discussion/intent_task_internal.hpp"
#include "task_runtime/rules/scope_builders_internal.hpp"
#include "task_runtime/rules/selection_checks_internal.hpp"
#include "task_runtime/rules/task_records_internal.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using account::AccountErrorKind;
using agent::testing::content_envelope;
using agent::testing::json_string;
using agent::testing::must;
using agent::testing::ScriptedModelClient;
using commands::CommandError;
using commands::Result;
using core::TaskState;
using storage::TaskDetail;

// Builds the answer model's reply as JSON text and wraps it in the content envelope. With cited
// {"s1-c1", "s1-c0"} the ids become ["s1-c1","s1-c0"], the comma going before each id but the
// first; with none given the key is still there with []. The ids keep the caller's order, which
// the citation checks depend on.
std::string answer_reply(std::string_view answer, std::vector<std::string> cited = {}) {
  std::string ids = "[";
  for (std::size_t i = 0; i < cited.size(); ++i) ids += (i ? "," : "") + json_string(cited[i]);
  ids += "]";
  return content_envelope(std::string(R"({"answer":)") + json_string(answer) +
                          R"(,"citedChunkIds":)" + ids + "}");
}

// Builds a planning reply that holds one tool call. The arguments are already JSON and are quoted
// a second time by json_string, because the function-call format carries them as a string and not
// as a nested object.
std::string route_reply(std::string_view tool, std::string_view arguments) {
  return R"({"message":{"role":"assistant","tool_calls":[{"id":"c1","type":"function",)"
         R"("function":{"name":)" +
         json_string(tool) + R"(,"arguments":)" + json_string(arguments) +
         R"(}}]},"finishReason":"tool_calls"})";
}

// Hands every call to the test's scripted client, so a builder can return a fresh owner.
class ForwardingClient : public agent::AgentModelClient {
 public:
  // Keeps a reference and owns nothing, so the wrapped client must outlive the wrapper. The run
  // may destroy the wrapper it got from a builder; the scripted replies and the call log stay with
  // the fixture, where the test reads them afterwards.
  explicit ForwardingClient(agent::AgentModelClient& to) : to_(to) {}
  agent::ModelCallResult stream_model_turn(std::string_view key, const core::JsonValue& request,
                                           const agent::ModelProgress& progress) override {
    return to_.stream_model_turn(key, request, progress);
  }
  agent::ModelCallResult stream_model_turn_until(std::string_view key,
                                                 const core::JsonValue& request,
                                                 std::chrono::nanoseconds budget,
                                                 const agent::ModelProgress& progress) override {
    return to_.stream_model_turn_until(key, request, budget, progress);
  }
  agent::ModelCallResult request_model_json(std::string_view key, const core::JsonValue& request,
                                            std::chrono::nanoseconds budget) override {
    return to_.request_model_json(key, request, budget);
  }
  // Forwarded like the calls, so the overview a test puts on the scripted client is also the one
  // reached through a builder's client.
  account::AccountResult<account::GatewayOverview> resolve_route_overview() override {
    return to_.resolve_route_overview();
  }

 private:
  agent::AgentModelClient& to_;
};

// A scripted client that runs a hook before its answer (to change the world mid-call).
class HookedClient : public ScriptedModelClient {
 public:
  // Runs before each streamed answer call for as long as it is set, not just once, and before the
  // scripted reply is handed out. An empty function is skipped. A test that shares the client
  // between runs has to clear it.
  std::function<void()> before_answer;
  agent::ModelCallResult stream_model_turn_until(std::string_view key,
                                                 const core::JsonValue& request,
                                                 std::chrono::nanoseconds budget,
                                                 const agent::ModelProgress& progress) override {
    if (before_answer) before_answer();
    return ScriptedModelClient::stream_model_turn_until(key, request, budget, progress);
  }
  // The same for request_model_json, the call the planner uses. The two hooks are separate, so a
  // test can change the world during planning without touching the answer call.
  std::function<void()> before_planning;
  agent::ModelCallResult request_model_json(std::string_view key, const core::JsonValue& request,
                                            std::chrono::nanoseconds budget) override {
    if (before_planning) before_planning();
    return ScriptedModelClient::request_model_json(key, request, budget);
  }
};

class DiscussionRunTest : public ::testing::Test {
 public:  // the failure table arranges the fixture from outside
  // Each test starts with document d1 of three paragraphs and source s1 of two chunks, both really
  // stored, so the runs go through the same storage checks as any other task. The third paragraph
  // holds multi-byte text.
  DiscussionRunTest()
      : state_(commands::AppStateParts{must(storage::open_memory_database(clock_)), "/sources"}) {
    auto repo = state_.document_repository.lock();
    workspace_ = (*repo)->default_workspace_id();
    document_ = agent::testing::store_paragraph_document(
        **repo, clock_, "d1", workspace_, {"Alpha paragraph.", "Beta paragraph.", "Gamma 文字."});
    source_ = agent::testing::store_chunked_source(**repo, clock_, "s1", 2);
  }

  // A conversation about the whole of d1 with the given sources, or about the exact selection.
  void store_conversation(const std::string& id, const std::string& instruction,
                          std::vector<core::SourceFile> sources = {},
                          std::optional<BlockTaskSelectionInput> selection = std::nullopt,
                          core::TaskPurpose purpose = core::TaskPurpose::Conversation,
                          core::TaskOrigin origin = core::TaskOriginGateway{}) {
    // The guard lasts to the end of this helper, as storing the task needs the repository too. A
    // test must not hold its own guard when it calls store_conversation.
    auto repo = state_.document_repository.lock();
    core::TaskScope scope;
    // The purpose is looked at before the selection: an Edit task gets a document edit scope
    // anchored at the last block, even if a selection was passed.
    if (purpose == core::TaskPurpose::Edit) {
      scope = *build_document_edit_scope(id, instruction, document_, document_.blocks.back().id,
                                         clock_);
    } else if (selection) {
      scope = *check_new_task_scope(id, instruction, document_, *selection, clock_);
    } else {
      scope = *build_document_conversation_scope(id, instruction, document_, clock_);
    }
    // The sources are frozen into the scope before the record takes the scope over by move. A run
    // is later measured against this frozen state, so a test that wants a changed source has to
    // change it after this call.
    scope = *core::freeze_task_source_files(std::move(scope), sources, clock_);
    auto record = new_task_record(workspace_, "d1", std::move(scope),
                                  core::TaskExecutionMode::FastEdit, purpose, clock_);
    // A fatal assertion returns from the enclosing function, which therefore has to be void. It
    // ends this helper and not the test that called it.
    ASSERT_TRUE(record.has_value()) << record.error().debug_string();
    // new_task_record is given no origin, so the wanted one is set on the record before it is
    // stored.
    record->origin = std::move(origin);
    // The instruction is stored as the first message as well. That is why a task whose run fails
    // still has exactly one message, and an answered one has two.
    auto first = task_message_for_new_task(id, instruction, clock_);
    must(storage::create_task(**repo, *record, *first));
  }

  // Supplies the run with the fixture's bus and clock and a fake retrieval. The lambda captures
  // this, so the environment must not outlive the fixture.
  DiscussionEnvironment env() {
    return {
        {bus_, clock_},
        [this](commands::AppState&, const DiscussionRetrievalRequest& request)
            -> Result<std::vector<agent::SourceContextChunk>> {
          // The request is logged before the failure is returned, so a failed retrieval is counted
          // in retrievals_ too.
          retrievals_.push_back(request);
          if (retrieval_failure_) return std::unexpected(*retrieval_failure_);
          std::vector<agent::SourceContextChunk> chunks;
          // The query is ignored and every chunk of each passed file comes back: s1 with a
          // chunk_count of 2 gives s1-c0 and s1-c1. An empty list of files gives no chunks, which
          // is a success and not an error.
          for (const core::SourceFile& file : request.source_files) {
            for (int i = 0; i < file.chunk_count; ++i) {
              const std::string n = std::to_string(i);
              // Id and text follow the pattern of the stored chunks, for example s1-c1 with "chunk
              // 1 of s1 alpha", so a citation looks the same whether this fake or the workspace
              // supplied it.
              chunks.push_back({std::nullopt, file.id + "-c" + n, file.id,
                                chunk_text_.value_or("chunk " + n + " of " + file.id + " alpha"),
                                std::nullopt, file.id, file.file_name});
            }
          }
          return chunks;
        }};
  }

  // Hands client_ to the run directly, with the intent flag chosen by the caller. No builder is
  // involved and the gateway overview does not decide about the planner, unlike in
  // run_intent_task.
  Result<TaskDetail> run(const std::string& id, bool intent,
                         std::optional<std::string> turn = std::nullopt) {
    return run_read_only_discussion(state_, client_, env(), id, turn, intent, {});
  }

  // Reads the task back from storage, so a check on it sees what was persisted and not what the
  // run returned. It takes the repository guard itself, so the caller must have released its own.
  TaskDetail task(const std::string& id) {
    auto repo = state_.document_repository.lock();
    return must(storage::get_task_detail(**repo, id));
  }

  // Raises the revision and leaves the text alone, which is enough to make a scope built earlier
  // stale. The copy in document_ keeps the old revision; a test that goes on storing tasks has to
  // reload it.
  void edit_document() {
    auto repo = state_.document_repository.lock();
    ASSERT_TRUE((*repo)->connection().execute(
        "UPDATE documents SET revision = revision + 1 WHERE id = 'd1'"));
  }

  // The stages of the progress events so far, with their attempts: "queued@1", ...
  std::vector<std::string> stages() {
    // Reads the payload by plain text search: 9 and 10 are the lengths of the two key patterns, up
    // to the start of each value. Both keys must be present, and the attempt must be followed by a
    // comma, because its number is read up to there.
    std::vector<std::string> out;
    for (const auto& e : bus_.log()) {
      // The bus carries other events as well, and they would break the text search below.
      if (e.event != kAgentTaskProgressEvent) continue;
      const auto stage = e.payload_json.find(R"("stage":")");
      const auto attempt = e.payload_json.find(R"("attempt":)");
      const std::string s = e.payload_json.substr(stage + 9);
      const std::string a = e.payload_json.substr(attempt + 10);
      out.push_back(s.substr(0, s.find('"')) + "@" + a.substr(0, a.find(',')));
    }
    return out;
  }

  // Declared before state_, because members are initialised in the order of declaration and the
  // database in state_ is opened with this clock. It stands still until a test advances it, so
  // times and budgets are exact.
  core::FakeClock clock_{*core::Timestamp::from_unix(1'797'415'200, 0)};
  commands::AppState state_;
  std::string workspace_;
  // The state of d1 from which store_conversation builds its scopes. It is a copy and does not
  // follow changes in the database.
  core::Document document_;
  core::SourceFile source_;
  // The log grows through the whole test, so stages() lists the events of all runs so far, not of
  // the latest one.
  shell::EventBus bus_;
  HookedClient client_;
  std::vector<DiscussionRetrievalRequest> retrievals_;
  // When set, retrieval returns this error in place of chunks. It stays until it is reset.
  std::optional<CommandError> retrieval_failure_;
  std::optional<std::string> chunk_text_;  // of every retrieved chunk, when set
};

TEST_F(DiscussionRunTest, AConversationIsAnsweredWithCitationsAndWaitsForTheUser) {
  store_conversation("t1", "What does alpha mean?", {source_});
  // Three deltas arrive during the call, yet the stage list below has a single streaming@1:
  // progress is reported once for the stage and not once for each delta.
  client_.deltas_per_call = 3;
  // The chunks are cited in reverse order on purpose. The citations must come back as s1-c1 with
  // sequence 0 and s1-c0 with sequence 1, in the order of the answer and not of the source.
  client_.reply(answer_reply("Alpha is **first**.", {"s1-c1", "s1-c0"}));
  const DiscussionClientBuilder builder =
      [this](std::int64_t attempt, const std::optional<storage::TaskModelRoute>& route)
      -> Result<std::unique_ptr<agent::AgentModelClient>> {
    // A builder returns a value, so the fatal ASSERT macros cannot be used in it; EXPECT records
    // the failure and lets the run go on.
    EXPECT_EQ(attempt, 1);
    EXPECT_FALSE(route.has_value());
    return std::make_unique<ForwardingClient>(client_);
  };
  auto answered = run_conversation_task(state_, env(), builder, "t1");
  ASSERT_TRUE(answered.has_value()) << answered.error().message;

  // Paused with waiting_for_user is the normal end of a conversation turn. The task stays open,
  // which lets the second half of this test add a turn to it.
  EXPECT_EQ(answered->task.status, TaskState::Paused);
  EXPECT_EQ(answered->task.pause_reason, "waiting_for_user");
  EXPECT_EQ(answered->task.attempt, 1);
  ASSERT_EQ(answered->messages.size(), 2u);
  EXPECT_EQ(answered->messages[1].role, core::TaskMessageRole::Assistant);
  EXPECT_EQ(answered->messages[1].content, "Alpha is **first**.");
  ASSERT_EQ(answered->citations.size(), 2u);
  EXPECT_EQ(answered->citations[0].chunk_id, "s1-c1");
  EXPECT_EQ(answered->citations[0].sequence, 0);
  EXPECT_EQ(answered->citations[0].excerpt, "chunk 1 of s1 alpha");
  EXPECT_EQ(answered->citations[1].chunk_id, "s1-c0");
  EXPECT_EQ(answered->citations[1].sequence, 1);
  EXPECT_EQ(stages(), (std::vector<std::string>{"queued@1", "preparing@1", "generating@1",
                                                "streaming@1", "validating@1", "answerReady@1"}));

  // Retrieval saw the whole document, the question and the ready source, in full coverage.
  ASSERT_EQ(retrievals_.size(), 1u);
  EXPECT_TRUE(retrievals_[0].full_coverage);
  EXPECT_EQ(retrievals_[0].query, "What does alpha mean?");
  EXPECT_EQ(retrievals_[0].blocks.size(), 3u);
  ASSERT_EQ(retrievals_[0].source_files.size(), 1u);
  EXPECT_EQ(retrievals_[0].source_files[0].id, "s1");

  // The next turn is the question; the earlier question and answer are its history. The route
  // recorded for attempt 1 is not handed to attempt 2.
  {
    // The braces release the repository guard before task() below locks the same repository again.
    auto repo = state_.document_repository.lock();
    must(storage::save_task_model_route(
        **repo, "t1",
        storage::TaskModelRoute{1, storage::ModelRoute::Platform, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt, clock_.now()}));
  }
  // Makes sure that the route really was stored. Without this check the EXPECT_FALSE in the second
  // builder would also pass if nothing had been saved.
  ASSERT_TRUE(task("t1").latest_model_route.has_value());
  const DiscussionClientBuilder second = [this](std::int64_t attempt,
                                                const std::optional<storage::TaskModelRoute>& route)
      -> Result<std::unique_ptr<agent::AgentModelClient>> {
    EXPECT_EQ(attempt, 2);
    EXPECT_FALSE(route.has_value());
    return std::make_unique<ForwardingClient>(client_);
  };
  client_.reply(answer_reply("Beta is second."));
  // The new question goes in as the turn argument, on the same task, and begins attempt 2.
  auto next = run_conversation_task(state_, env(), second, "t1", "And beta?");
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_EQ(next->task.attempt, 2);
  ASSERT_EQ(client_.calls.size(), 2u);
  // The conversation is JSON placed as a string inside the request's own JSON, so its quotes
  // appear with backslashes. The raw string literals below contain those backslashes literally.
  const std::string& request = client_.calls[1].request;
  EXPECT_NE(request.find(R"(\"instruction\":\"And beta?\")"), std::string::npos);
  EXPECT_NE(request.find(R"(\"content\":\"Alpha is **first**.\",\"role\":\"assistant\")"),
            std::string::npos);
}

TEST_F(DiscussionRunTest, TheTaskSourcesAreRetrievedFromTheWorkspaceAndCited) {
  store_conversation("t1", "What does alpha mean?", {source_});
  client_.reply(answer_reply("Alpha.", {"s1-c1"}));
  // Only the bus and clock are given. With no retrieval named, the default one reads the chunks
  // that the fixture's constructor stored, and the fake in env() is not involved.
  const DiscussionEnvironment stored_sources{{bus_, clock_}};
  auto answered =
      run_read_only_discussion(state_, client_, stored_sources, "t1", std::nullopt, false, {});
  ASSERT_TRUE(answered.has_value()) << answered.error().message;
  ASSERT_EQ(client_.calls.size(), 1u);
  // Full coverage: every chunk of the frozen source goes to the model.
  for (const char* chunk : {R"(\"chunkId\":\"s1-c0\")", R"(\"chunkId\":\"s1-c1\")"}) {
    EXPECT_NE(client_.calls[0].request.find(chunk), std::string::npos) << chunk;
  }
  // Both chunks were sent to the model, but a citation is stored just for the one the answer
  // names.
  ASSERT_EQ(answered->citations.size(), 1u);
  EXPECT_EQ(answered->citations[0].chunk_id, "s1-c1");
  EXPECT_EQ(answered->citations[0].source_file_id, "s1");
  EXPECT_EQ(answered->citations[0].excerpt, "chunk 1 of s1 alpha");
}

TEST_F(DiscussionRunTest, AWholeDocumentRewriteIntentAsksForWriteScopeWithoutAModelCall) {
  store_conversation("t1", "把整篇文章改写得更简洁");
  auto paused = run("t1", true);
  ASSERT_TRUE(paused.has_value()) << paused.error().message;
  // No reply was scripted: a fixed rule recognises the instruction, so neither the planner nor the
  // answer model is asked.
  EXPECT_TRUE(client_.calls.empty());
  EXPECT_EQ(paused->task.status, TaskState::Paused);
  EXPECT_EQ(paused->task.pause_reason, "scope_change_requested");
  ASSERT_TRUE(paused->scope_request.has_value());
  const core::TaskScopeRequest& request = *paused->scope_request;
  EXPECT_EQ(request.kind, core::WriteScopeRequestKind::EditDocument);
  EXPECT_EQ(request.status, core::ScopeRequestStatus::Pending);
  EXPECT_EQ(request.document_id, "d1");
  // A request to edit the whole document names no blocks; its kind and document id say what it
  // covers.
  EXPECT_TRUE(request.block_ids.empty());
  EXPECT_EQ(request.reason, kWholeDocumentRewriteReason);
  EXPECT_EQ(stages().back(), "answerReady@1");

  // Without the intent flag the same words are only answered.
  store_conversation("t2", "把整篇文章改写得更简洁");
  client_.reply(answer_reply("可以这样改写……"));
  auto answered = run("t2", false);
  ASSERT_TRUE(answered.has_value());
  EXPECT_FALSE(answered->scope_request.has_value());
  EXPECT_EQ(answered->task.pause_reason, "waiting_for_user");
}

TEST_F(DiscussionRunTest, AnIntentIsRoutedByThePlanningModel) {
  // To a write-scope request of the blocks it names.
  store_conversation("t1", "Please fix the Beta paragraph");
  // The planner's b2 means the second block, whose stored id is d1-b1. The ids shown to the model
  // count from 1 and have to be mapped back before the request is stored, as the check on
  // block_ids shows.
  client_.reply(route_reply("request_write_scope",
                            R"({"kind":"editBlocks","blockIds":["b2"],"anchorBlockId":null,)"
                            R"("reason":"Beta needs fixing"})"));
  auto paused = run("t1", true);
  ASSERT_TRUE(paused.has_value()) << paused.error().message;
  ASSERT_TRUE(paused->scope_request.has_value());
  EXPECT_EQ(paused->scope_request->kind, core::WriteScopeRequestKind::EditBlocks);
  EXPECT_EQ(paused->scope_request->block_ids, std::vector<std::string>{"d1-b1"});
  EXPECT_EQ(paused->scope_request->reason, "Beta needs fixing");
  ASSERT_EQ(client_.calls.size(), 1u);
  // The scripted client logs a planning call as "json" and an answer call as "stream_until", so
  // the method tells which of the two models was asked.
  EXPECT_EQ(client_.calls[0].method, "json");

  // «不要改写全文» is no whole-document rewrite: the planner answers, then the answer model.
  store_conversation("t2", "不要改写全文，只解释第二段");
  client_.reply(route_reply("respond_to_user", R"({"strategy":"direct","deliveryMode":"answer"})"));
  client_.reply(answer_reply("第二段讲的是 Beta。"));
  auto answered = run("t2", true);
  ASSERT_TRUE(answered.has_value()) << answered.error().message;
  EXPECT_EQ(answered->messages.back().content, "第二段讲的是 Beta。");
  // The log covers both tasks: one planning call for t1, then a planning and an answer call for
  // t2.
  ASSERT_EQ(client_.calls.size(), 3u);
  EXPECT_EQ(client_.calls[1].method, "json");
  EXPECT_EQ(client_.calls[2].method, "stream_until");
}

TEST_F(DiscussionRunTest, FailuresAfterTheAttemptBeganLeaveTheTaskFailedNotRunning) {
  struct Case {
    std::string name;
    std::function<void(DiscussionRunTest&)> arrange;
    // The start of the stored error text. When it is empty, the text is only required to contain
    // 诊断编号, as it is not known in full beforehand.
    std::string last_error;
    std::optional<std::string> returned_code;  // else the failed task is the answer
    bool intent = false;
  };
  const std::vector<Case> cases = {
      {"document edited while the model answers",
       [](DiscussionRunTest& t) {
         // The hook edits the document after the attempt has begun and before the answer arrives.
         // The run therefore passes the check at the start and has to notice the change when it is
         // about to store the answer.
         t.client_.before_answer = [&t] { t.edit_document(); };
         t.client_.reply(answer_reply("Too late."));
       },
       std::string(kDiscussionStaleMessage), std::nullopt},
      {"retrieval fails",
       [](DiscussionRunTest& t) {
         // No model reply is scripted here, because the run must stop before it reaches the model.
         t.retrieval_failure_ = commands::command_error("LOCAL_STORAGE_ERROR", "资料读取失败");
       },
       "资料读取失败", std::nullopt},
      {"the model is unavailable",
       [](DiscussionRunTest& t) { t.client_.fail(AccountErrorKind::GatewayUnavailable); }, "",
       std::nullopt},
      {"the answer cites a chunk whose excerpt is blank",
       [](DiscussionRunTest& t) {
         // 320 ideographic spaces and then an x: the chunk as a whole is not blank, but the
         // excerpt cut from its beginning is. The cited id itself is valid, so this case reaches
         // the excerpt check.
         std::string blank;
         for (int i = 0; i < 320; ++i) blank += "\u3000";
         t.chunk_text_ = blank + "x";
         t.client_.reply(answer_reply("Yes.", {"s1-c0"}));
       },
       "Agent 返回的资料引用无效，请重新生成", "INVALID_AGENT_CITATION"},
      {"the model window runs out during planning",
       [](DiscussionRunTest& t) {
         // The hook uses up the whole 600-second window while the planner is working. Its reply
         // still arrives, but no time is left for the answer call, so only the planning reply is
         // scripted.
         t.client_.before_planning = [&t] { t.clock_.advance(600'000'000'000); };
         t.client_.reply(route_reply("respond_to_user", R"({"strategy":"direct"})"));
       },
       "当前文档与资料超过 Agent 的单次处理上限，请选择相关范围后重试", std::nullopt, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture and database, so each gets its own task id: t1, t2 and so on.
    const std::string id = "t" + std::to_string(++n);
    store_conversation(id, "What does alpha mean?", {source_});
    c.arrange(*this);
    // Calls made so far plus replies still queued gives the total expected after the run. The
    // first case has 0 + 1 = 1; the retrieval case queues nothing and must leave the count at 1. A
    // missing call, such as an unused reply, shows up as well as an extra one.
    const std::size_t calls = client_.calls.size() + client_.answers.size();
    auto result = run(id, c.intent);
    EXPECT_EQ(client_.calls.size(), calls) << "only the scripted calls were made";
    // The hooks and overrides are cleared before the checks, since the next case uses the same
    // client and fixture and would otherwise inherit them.
    client_.before_answer = nullptr;
    client_.before_planning = nullptr;
    retrieval_failure_.reset();
    chunk_text_.reset();
    if (c.returned_code) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code, *c.returned_code);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      // These failures come back as a value, the failed task, and not as an error. A caller has to
      // look at the status as well as at has_value().
      EXPECT_EQ(result->task.status, TaskState::Failed);
    }
    // However the failure was reported, the stored task must say Failed at attempt 1. A task left
    // running would have no one to finish it.
    const TaskDetail stored = task(id);
    EXPECT_EQ(stored.task.status, TaskState::Failed);
    EXPECT_EQ(stored.task.attempt, 1);
    ASSERT_TRUE(stored.task.last_error.has_value());
    if (c.last_error.empty()) {
      EXPECT_NE(stored.task.last_error->find("诊断编号"), std::string::npos)
          << *stored.task.last_error;
    } else {
      EXPECT_TRUE(stored.task.last_error->starts_with(c.last_error)) << *stored.task.last_error;
    }
    EXPECT_EQ(stored.messages.size(), 1u) << "no answer stored";
    // The stale document does not heal for the next case.
    if (c.name.starts_with("document edited")) {
      auto repo = state_.document_repository.lock();
      document_ = must(storage::require_document(**repo, "d1"));
    }
  }
}

TEST_F(DiscussionRunTest, ADocumentEditedSinceTheTaskWasStoredStopsItBeforeTheAttempt) {
  store_conversation("t1", "What does alpha mean?");
  // The edit comes after the task was stored and before the run, in contrast to the failure table,
  // where it happens during the answer and the task ends as Failed at attempt 1.
  edit_document();
  // Storage refuses to begin an attempt on a stale scope; the task stays queued for the
  // scheduler, which fails it.
  auto stale = run("t1", false);
  // The refusal is returned as an error. No attempt was begun, so there is no failed task to hand
  // back.
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(task("t1").task.status, TaskState::Queued);
  EXPECT_EQ(task("t1").task.attempt, 0);
  EXPECT_TRUE(client_.calls.empty());
  EXPECT_TRUE(retrievals_.empty());
}

TEST_F(DiscussionRunTest, TasksThatAreNoDiscussionFailBeforeAnyAttempt) {
  // The purpose alone makes the difference: the instruction is the same as in the tests that
  // succeed.
  store_conversation("edit", "What does alpha mean?", {}, std::nullopt, core::TaskPurpose::Edit);
  auto edit = run("edit", false);
  ASSERT_FALSE(edit.has_value());
  EXPECT_EQ(edit.error().code, "INVALID_TASK");
  EXPECT_EQ(edit.error().message, "该任务不是只读讨论");
  // Checked before the external task runs, because the bus log is shared and this test does not
  // settle which events that second run sends.
  EXPECT_TRUE(stages().empty()) << "no event for a task that is not a discussion";

  store_conversation("external", "What does alpha mean?", {}, std::nullopt,
                     core::TaskPurpose::Conversation,
                     core::TaskOriginExternalAgent{"integration-1", "Helper"});
  // The purpose is Conversation this time, so the refusal comes from the origin and has a code of
  // its own.
  auto external = run("external", false);
  ASSERT_FALSE(external.has_value());
  EXPECT_EQ(external.error().code, "PERMISSION_DENIED");
  for (const char* id : {"edit", "external"}) {
    EXPECT_EQ(task(id).task.status, TaskState::Queued) << id;
    EXPECT_EQ(task(id).task.attempt, 0) << id;
  }
  EXPECT_TRUE(client_.calls.empty());
}

TEST_F(DiscussionRunTest, SourcesThatFailedAreLeftOutAndChangedSourcesStopTheAttempt) {
  core::SourceFile broken;
  {
    auto repo = state_.document_repository.lock();
    // The pending row starts as a copy of s1. Id, name and path have to differ, and the chunk
    // count, hash and strategy are cleared, since a file that has not been parsed has no chunks to
    // describe.
    core::SourceFile pending = source_;
    pending.id = "s2";
    pending.file_name = "s2.md";
    pending.local_path = "/profile/sources/s2.source";
    pending.parse_status = core::SourceParseStatus::Pending;
    pending.chunk_count = 0;
    pending.chunk_set_hash.reset();
    pending.extraction_strategy.reset();
    must(storage::insert_pending_source_file(**repo, pending));
    // The returned record carries the failed status. It is this one that gets frozen into t1, so
    // the source has already failed when the task is stored.
    broken = must(storage::mark_source_parse_failed(**repo, "s2", "unreadable"));
  }
  store_conversation("t1", "What does alpha mean?", {broken});
  client_.reply(answer_reply("Alpha."));
  auto answered = run("t1", false);
  ASSERT_TRUE(answered.has_value()) << answered.error().message;
  EXPECT_EQ(answered->task.pause_reason, "waiting_for_user");
  ASSERT_EQ(retrievals_.size(), 1u);
  // Retrieval is still called, with no files. A failed source does not block the question; the
  // answer is given without it.
  EXPECT_TRUE(retrievals_[0].source_files.empty());

  store_conversation("t2", "What does alpha mean?", {source_});
  {
    auto repo = state_.document_repository.lock();
    // Changed after t2 froze s1 as parsed. The other way round the scope would have frozen the
    // stale state and the two would agree.
    ASSERT_TRUE((*repo)->connection().execute(
        "UPDATE source_files SET parse_status = 'stale' WHERE source_file_id = 's1'"));
  }
  // Storage refuses to begin on a source that is no longer as frozen.
  auto changed = run("t2", false);
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(task("t2").task.status, TaskState::Queued);
  // Still the one retrieval of t1: the second run stopped before it got that far.
  EXPECT_EQ(retrievals_.size(), 1u);
}

TEST_F(DiscussionRunTest, AnExactSelectionIsDiscussedAsTheSelectedText) {
  const core::Block& beta = document_.blocks[1];
  // Offsets 0 to 4 take "Beta" out of "Beta paragraph.", the end being exclusive. The revision and
  // the block's content hash tie the selection to the document as it is now.
  store_conversation(
      "t1", "Explain this", {},
      BlockTaskSelectionInput{document_.revision, {{beta.id, beta.content_hash, 0, 4}}});
  client_.reply(route_reply("respond_to_user", R"({"strategy":"direct","deliveryMode":"answer"})"));
  client_.reply(answer_reply("It is a name."));
  auto answered = run("t1", true);
  ASSERT_TRUE(answered.has_value()) << answered.error().message;
  ASSERT_EQ(retrievals_.size(), 1u);
  // Retrieval gets only the block in which the selection lies, not all three.
  ASSERT_EQ(retrievals_[0].blocks.size(), 1u);
  EXPECT_EQ(retrievals_[0].blocks[0].id, beta.id);
  // The planner knows of the selection; both calls see the selected "Beta" only.
  ASSERT_EQ(client_.calls.size(), 2u);
  EXPECT_NE(client_.calls[0].request.find(R"(\"hasExactSelection\":true)"), std::string::npos);
  for (const auto& call : client_.calls) {
    EXPECT_NE(call.request.find(R"(\"content\":\"Beta\")"), std::string::npos);
    // The rest of the paragraph must not reach either model, so its full text is searched for and
    // must be absent.
    EXPECT_EQ(call.request.find("Beta paragraph."), std::string::npos);
  }
}

TEST(DiscussionDocumentView, WholeDocumentOrSelectedRanges) {
  core::Document document;
  document.id = "d1";
  document.title = "Notes";
  core::Block a;
  a.id = "a";
  a.content = "plain";
  a.markdown_source = "**plain**";
  core::Block b;
  b.id = "b";
  b.kind = core::BlockKind::Heading1;
  b.content = "文字ab";  // two 3-byte characters
  document.blocks = {a, b};

  // A scope with no selection snapshot stands for the whole document.
  core::TaskScope whole;
  auto view = build_discussion_document_view(whole, document);
  ASSERT_TRUE(view.has_value());
  ASSERT_EQ(view->blocks.size(), 2u);
  // The view shows a block's markdown source where it has one and falls back on its content, as
  // for block b. Offsets of a selection therefore count in the markdown.
  EXPECT_EQ(view->blocks[0].content, "**plain**");
  EXPECT_EQ(view->blocks[1].content, "文字ab");
  EXPECT_EQ(view->blocks[1].kind, core::BlockKind::Heading1);

  struct Case {
    std::string block;
    std::uint64_t start;
    std::uint64_t end;
    std::optional<std::string> text;  // none: STALE_TASK_SELECTION
  };
  // Ranges are byte offsets with an exclusive end. "文字ab" has 3 + 3 + 2 = 8 bytes, so 3..6 is 字
  // and 0..8 is the whole text; in "**plain**" 2..7 leaves out the asterisks. An empty range is
  // valid and gives empty text, while a range that splits a character is refused and not rounded.
  const std::vector<Case> cases = {
      {"b", 3, 6, "字"},
      {"a", 2, 7, "plain"},
      {"b", 0, 0, ""},
      {"b", 0, 8, "文字ab"},
      {"b", 0, 4, std::nullopt},  // ends inside 字
      {"b", 1, 3, std::nullopt},  // starts inside 文
      {"b", 6, 3, std::nullopt},  // reversed
      {"b", 0, 9, std::nullopt},  // past the end
      {"gone", 0, 1, std::nullopt},
  };
  for (const Case& c : cases) {
    core::TaskScope selected;
    selected.selection_snapshot = core::TaskSelectionSnapshot{"d1", 1, {}};
    core::FrozenSelectionBlock entry;
    entry.block_id = c.block;
    entry.start = c.start;
    entry.end = c.end;
    selected.selection_snapshot->blocks = {entry};
    auto got = build_discussion_document_view(selected, document);
    SCOPED_TRACE(c.block + " " + std::to_string(c.start) + ".." + std::to_string(c.end));
    if (c.text) {
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(got->blocks.size(), 1u);
      EXPECT_EQ(got->blocks[0].content, *c.text);
    } else {
      ASSERT_FALSE(got.has_value());
      // An unknown block, a bad range and a split character share one code and message: in each
      // case the selection no longer fits the document.
      EXPECT_EQ(got.error().code, "STALE_TASK_SELECTION");
      EXPECT_EQ(got.error().message, "所选内容已发生变化，请重新选择后发起任务。");
    }
  }
}

TEST(DiscussionQuestion, TheLatestUserMessage) {
  const auto msg = [](core::TaskMessageRole role, std::string content) {
    core::TaskMessage m;
    m.role = role;
    m.content = std::move(content);
    return m;
  };
  using R = core::TaskMessageRole;
  auto found = find_discussion_question(
      {msg(R::User, "q1"), msg(R::Assistant, "a1"), msg(R::User, "q2"), msg(R::Assistant, "a2")});
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->question, "q2");
  // The history is what came before the question, q1 and a1. The answer a2, which follows q2, is
  // in neither part.
  ASSERT_EQ(found->history.size(), 2u);
  EXPECT_EQ(found->history[1].content, "a1");

  // Assistant and system messages do not count as a question, however many there are.
  auto none = find_discussion_question({msg(R::Assistant, "a"), msg(R::System, "s")});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().code, "INVALID_TASK");
  EXPECT_EQ(none.error().message, "讨论缺少用户问题");
}

// An overview that just satisfies the intent protocol. The six numeric tool, request and token
// limits sit at the lowest accepted value, so lowering one of them by 1 is enough to fail. Raising
// them here would make the test below miss an off-by-one change.
account::GatewayOverview intent_overview() {
  account::GatewayOverview overview;
  overview.mode = "personal";
  overview.personal = account::GatewayPersonalOverview{};
  overview.personal->entitlements.max_output_tokens = 4'096;
  account::GatewayAgentCapabilities caps;
  caps.client_tool_loop_versions = {"document-loop-v1", "document-intent-v1"};
  caps.max_tools = 2;
  caps.max_tool_calls_per_turn = 1;
  caps.max_request_bytes = 16'384;
  caps.max_messages = 2;
  caps.max_input_tokens = 4'096;
  caps.max_output_tokens = 1'024;
  caps.input_token_estimation = "utf8-bytes-upper-bound-v1";
  overview.agent_capabilities = caps;
  return overview;
}

TEST(DocumentIntentAvailability, EveryLimitMustHold) {
  using Caps = account::GatewayAgentCapabilities;
  // Each entry breaks one condition and leaves the others intact. Protocol names are compared
  // exactly: a trailing space is enough to fail, while the additional document-loop-v1 in the
  // baseline does no harm.
  const std::vector<std::pair<std::string, std::function<void(Caps&)>>> spoilers = {
      {"no intent protocol", [](Caps& c) { c.client_tool_loop_versions = {"document-loop-v1"}; }},
      {"protocol with a suffix",
       [](Caps& c) { c.client_tool_loop_versions = {"document-intent-v1 "}; }},
      {"one tool", [](Caps& c) { c.max_tools = 1; }},
      {"no tool calls", [](Caps& c) { c.max_tool_calls_per_turn = 0; }},
      {"small requests", [](Caps& c) { c.max_request_bytes = 16'383; }},
      {"one message", [](Caps& c) { c.max_messages = 1; }},
      {"small input", [](Caps& c) { c.max_input_tokens = 4'095; }},
      {"output 1,023", [](Caps& c) { c.max_output_tokens = 1'023; }},
      {"other estimation", [](Caps& c) { c.input_token_estimation = "chars-v1"; }},
      {"streamed tool calls", [](Caps& c) { c.supports_tool_call_streaming = true; }},
  };
  EXPECT_TRUE(document_intent_available(intent_overview()));
  EXPECT_FALSE(document_intent_available(std::nullopt));
  account::GatewayOverview bare = intent_overview();
  bare.agent_capabilities.reset();
  EXPECT_FALSE(document_intent_available(bare));
  for (const auto& [name, spoil] : spoilers) {
    // A new overview for each entry, so the broken limits do not add up and each failure can be
    // put down to its own change.
    account::GatewayOverview overview = intent_overview();
    spoil(*overview.agent_capabilities);
    EXPECT_FALSE(document_intent_available(overview)) << name;
  }
}

TEST_F(DiscussionRunTest, AnIntentTaskRoutesOnlyWhenItsGatewaySpeaksTheProtocol) {
  // Makes builders that log the attempt they are called with. The log is captured by reference, so
  // it must outlive each builder, and all builders made from it write to the same vector.
  const auto builder = [this](std::vector<std::int64_t>& attempts) -> DiscussionClientBuilder {
    return [this, &attempts](std::int64_t attempt, const std::optional<storage::TaskModelRoute>&)
               -> Result<std::unique_ptr<agent::AgentModelClient>> {
      attempts.push_back(attempt);
      return std::make_unique<ForwardingClient>(client_);
    };
  };
  std::vector<std::int64_t> attempts;

  // Streamed tool calls: answered only, the planner is never asked.
  store_conversation("t1", "Please fix the Beta paragraph");
  // The baseline with a single change, so the different path of t1 and t2, whose instruction is
  // the same, comes from the tool-call streaming flag.
  account::GatewayOverview streaming = intent_overview();
  streaming.agent_capabilities->supports_tool_call_streaming = true;
  client_.overview = streaming;
  client_.reply(answer_reply("Here is how."));
  auto answered = run_intent_task(state_, env(), builder(attempts), "t1");
  ASSERT_TRUE(answered.has_value()) << answered.error().message;
  ASSERT_EQ(client_.calls.size(), 1u);
  EXPECT_EQ(client_.calls[0].method, "stream_until");

  // With the protocol the planner routes it to a write-scope request.
  store_conversation("t2", "Please fix the Beta paragraph");
  // The overview offers 1,024 output tokens, but a planning call has a ceiling of its own, so the
  // request asks for 512.
  client_.overview = intent_overview();
  client_.reply(route_reply("request_write_scope",
                            R"({"kind":"editBlocks","blockIds":["b2"],"anchorBlockId":null,)"
                            R"("reason":"Beta needs fixing"})"));
  auto paused = run_intent_task(state_, env(), builder(attempts), "t2");
  ASSERT_TRUE(paused.has_value()) << paused.error().message;
  ASSERT_TRUE(paused->scope_request.has_value());
  EXPECT_EQ(paused->scope_request->block_ids, std::vector<std::string>{"d1-b1"});
  // The overview's small output cap limits the planning call.
  EXPECT_NE(client_.calls[1].request.find(R"("maxOutputTokens":512)"), std::string::npos);
  // One entry for each of the two runs, both at the first attempt of their task: the builder is
  // called once in a run.
  EXPECT_EQ(attempts, (std::vector<std::int64_t>{1, 1}));

  // A builder's refusal ends the run before anything is stored.
  store_conversation("t3", "Please fix the Beta paragraph");
  const DiscussionClientBuilder refusing = [](std::int64_t,
                                              const std::optional<storage::TaskModelRoute>&)
      -> Result<std::unique_ptr<agent::AgentModelClient>> {
    return std::unexpected(
        commands::command_error("ACCOUNT_SESSION_CHANGED", "账号工作区已发生变化，请重试。"));
  };
  // The builder's error comes out unchanged, and the task stays queued instead of failing, so it
  // can still be run.
  auto refused = run_intent_task(state_, env(), refusing, "t3");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "ACCOUNT_SESSION_CHANGED");
  EXPECT_EQ(task("t3").task.status, TaskState::Queued);
}

}  // namespace
}  // namespace orbel::desktop::task_runtime
