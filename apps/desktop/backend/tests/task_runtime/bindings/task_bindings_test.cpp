// The task commands through the application's command table, on a headless application whose
// active profile is an in-memory account workspace; the account is signed in (or not) by setting
// the account runtime's state directly. Model calls go to a client that refuses every call.

#include "task_runtime/bindings.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/bindings.hpp"
#include "account/runtime.hpp"
#include "agent/byok/settings_file_internal.hpp"
#include "agent/stored_workspace.hpp"
#include "orbel/core/base/panic.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/wait.hpp"
#include "shared/commands_test_support.hpp"
#include "task_runtime/bindings/argument_codecs_internal.hpp"
#include "task_runtime/bindings/task_command_flow_internal.hpp"
#include "task_runtime/bindings/task_runtime_state.hpp"
#include "task_runtime/gate/agent_runtime_gate_internal.hpp"
#include "task_runtime/gate/progress_events_internal.hpp"
#include "task_runtime/scheduler/agent_task_scheduler.hpp"
#include "workspace_profiles/active_profile.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using agent::testing::must;
using orbel::testing::eventually;

// Expected in two places: as the message of a job whose work panicked, and inside the stored
// detail of a scheduled task that failed because the account had signed out.
constexpr std::string_view kUnavailable = "Agent 执行线程暂时不可用，请重试。";

// Every call fails as if the gateway could not be reached.
class UnreachableModel final : public agent::AgentModelClient {
 public:
  // Answers at once and never touches the progress callback, so a run that is given this client
  // gets no partial output before its error.
  agent::ModelCallResult stream_model_turn(std::string_view, const core::JsonValue&,
                                           const agent::ModelProgress&) override {
    return std::unexpected(agent::ModelCallError{});
  }
  agent::ModelCallResult stream_model_turn_until(std::string_view, const core::JsonValue&,
                                                 std::chrono::nanoseconds,
                                                 const agent::ModelProgress&) override {
    return std::unexpected(agent::ModelCallError{});
  }
  agent::ModelCallResult request_model_json(std::string_view, const core::JsonValue&,
                                            std::chrono::nanoseconds) override {
    return std::unexpected(agent::ModelCallError{});
  }
  // Account calls carry an error type of their own, so the refusal here is an explicit
  // GatewayUnavailable instead of an empty ModelCallError.
  account::AccountResult<account::GatewayOverview> resolve_route_overview() override {
    return std::unexpected(account::AccountErrorKind::GatewayUnavailable);
  }
};

// Builds the application state by state, starting signed out on a guest workspace. Tests then move
// the two conditions separately: sign_in changes the account runtime, open_account_workspace
// changes the profile and its database row. Member order matters, because account_ is initialised
// from dir_ and the callbacks handed to the application write into mutex_, attempts_ and
// overview_users_.
class TaskBindingsTest : public ::testing::Test {
 protected:
  TaskBindingsTest() {
    shell::App& application = app();
    auto repository = must(storage::open_memory_database(clock_));
    must(storage::ensure_profile_state(repository));
    // The document goes in while the repository is still a local variable. It is moved into
    // AppState right after this, and from then on it is reached through state_ and its lock.
    document_ = agent::testing::store_paragraph_document(
        repository, clock_, "d1", repository.default_workspace_id(), {"alpha", "beta"});
    application.manage<commands::AppState>(
        commands::AppStateParts{std::move(repository), dir_ / "sources"});
    // A plain pointer to the state the application now holds, valid as long as running_ is. The
    // same goes for profiles_ below.
    state_ = application.try_state<commands::AppState>();
    workspace_profiles::WorkspaceProfile profile;
    profile.profile_id = "profile-1";
    profile.directory = dir_.path();
    profile.database_path = dir_ / "workspace.sqlite3";
    application.manage<workspace_profiles::ActiveProfileState>(workspace_profiles::ProfileStore{},
                                                               profile);
    profiles_ = application.try_state<workspace_profiles::ActiveProfileState>();
    {
      std::lock_guard lock(account_->state_mutex);
      // Commands that may reach the gateway answer ACCOUNT_NOT_CONFIGURED without a client, so one
      // is made sure of here. The test of that refusal resets it again.
      if (!account_->client) account_->client.emplace();
    }
    // The managed state shares the pointer with account_, so what a test changes through account_
    // under state_mutex is what the commands see on their next look.
    application.manage<account::AccountRuntimeState>(account::AccountRuntimeState{account_});
    TaskRuntimeState runtime;
    runtime.byok = std::make_shared<agent::ByokRuntime>(agent::create_byok_provider_runtime({}));
    // Called when a task attempt is about to run, from a scheduler job and thus beside the test's
    // own thread, hence the lock. The recorded pair is the evidence that a run got as far as
    // needing a model; an empty attempts_ means none did.
    runtime.build_attempt_client = [this](AttemptModelInputs inputs) {
      std::lock_guard lock(mutex_);
      attempts_.push_back({inputs.observer.task_id, inputs.attempt});
      return std::make_unique<UnreachableModel>();
    };
    // Stands in for the gateway request: it notes which user was asked for and echoes that user in
    // the answer, so a test can check both that the request was made and for whom.
    runtime.fetch_overview = [this](const AgentAccountContext& account) {
      std::lock_guard lock(mutex_);
      overview_users_.push_back(account.account_user_id);
      account::GatewayOverview overview;
      overview.mode = "personal";
      overview.user_id = account.account_user_id;
      return account::AccountResult<account::GatewayOverview>(std::move(overview));
    };
    application.manage<TaskRuntimeState>(std::move(runtime));
    application.manage<AgentTaskSchedulerState>(
        AgentTaskSchedulerState{scheduler_workspace_access(application)});
  }

  shell::App& app() { return running_.app(); }

  // Puts a session, a new generation and the binding in place under one lock, so no command can
  // see a half-made sign-in. It may be called again after the session was dropped, as the test of
  // the departed account does.
  void sign_in(const std::string& user) {
    std::lock_guard lock(account_->state_mutex);
    account::AccountMe me;
    me.user.id = user;
    account_->state.session = me;
    // Raised before the binding is built, because the binding must carry the new number: from
    // generation 4, say, both the state and the binding end at 5.
    ++account_->state.generation;
    account_->state.committed_binding = account::Binding{user, account_->state.generation};
  }

  // The active profile and its database become `user`'s unlocked account workspace.
  void open_account_workspace(const std::string& user) {
    {
      // The profile's lock ends with this block, before the repository's is taken, so the two are
      // never held together here. A failed ASSERT leaves just this helper, not the calling test.
      auto active = profiles_->active_profile.lock();
      ASSERT_TRUE(active);
      (*active)->account_subject_hash = "subject-hash";
    }
    auto repository = state_->document_repository.lock();
    ASSERT_TRUE(repository);
    // The statement has no WHERE clause, so it rewrites whatever rows profile_state has. A later
    // call for another user simply replaces the earlier one, which lets a test go from user-2's
    // workspace to user-1's.
    ASSERT_TRUE((*repository)
                    ->connection()
                    .exec("UPDATE profile_state SET profile_kind = 'account', account_user_id = '" +
                          user + "'"));
  }

  // All three agent slots, taken by the test so that no gated work or scheduler job can start.
  std::vector<commands::AgentSlot> hold_every_slot() {
    // Stops at the first slot it cannot get and returns what it has, so callers check for a size
    // of three before relying on it. Clearing the vector gives the slots back.
    std::vector<commands::AgentSlot> held;
    for (int i = 0; i < 3; ++i) {
      auto slot = lock_agent_runtime(*state_);
      if (!slot) break;
      held.push_back(std::move(*slot));
    }
    return held;
  }

  // The same user on both sides, which is the one combination that lets task commands through.
  // Tests of a mismatch call the two helpers separately.
  void sign_in_to_own_workspace() {
    sign_in("user-1");
    open_account_workspace("user-1");
  }

  // Hands back the future without waiting, so a test can leave several commands pending at once.
  // Text that is no JSON fails the test, but the request still goes out with an empty value.
  std::future<shell::InvokeAnswer> send(std::string key, std::string args) {
    shell::InvokeRequest r;
    r.key = std::move(key);
    r.window_label = "main";
    r.webview_label = "main";
    // Parsed before the text is moved into the payload, which carries both the text and the parsed
    // value.
    auto value = core::parse_json(args);
    EXPECT_TRUE(value) << args;
    r.payload = shell::JsonArgs{std::move(args), value ? std::move(*value) : core::JsonValue()};
    return app().invoke(std::move(r));
  }

  // Waits no longer than kWait. If nothing comes, the failure is recorded and a default answer
  // returned, since get() on the future would block for as long as the command hangs.
  shell::InvokeAnswer call(std::string key, std::string args) {
    auto answer = send(std::move(key), std::move(args));
    if (answer.wait_for(testing::kWait) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return {};
    }
    return answer.get();
  }

  // Gives an empty string for anything but an object with a string `code`, which includes a list
  // such as `[]`. A check that the code differs from some error therefore also passes on a
  // successful answer.
  static std::string code_of(const shell::InvokeAnswer& answer) {
    auto value = core::parse_json(answer.json);
    if (!value || !value->is_object()) return "";
    const auto* code = value->as_object().find("code");
    return code != nullptr && code->is_string() ? code->as_string() : "";
  }

  // Looks through the whole log since the application started, so counts add up over the calls of
  // one test: an event from an earlier command would still show in a later check.
  std::vector<shell::EmittedEvent> events_named(std::string_view name) {
    std::vector<shell::EmittedEvent> out;
    for (auto& e : app().events().log()) {
      if (e.event == name) out.push_back(std::move(e));
    }
    return out;
  }

  // Well-formed for any plain id, so an unknown document passes decoding and is refused by the
  // command's body instead.
  std::string conversation_args(const std::string& document_id) {
    return R"({"documentId":")" + document_id +
           R"(","instruction":"what does it say?","sourceFileIds":[],"readMode":"relevant"})";
  }

  testing::TempDir dir_;
  core::SystemClock clock_;
  // Guards attempts_ and overview_users_, which the runtime callbacks fill from the application's
  // threads.
  std::mutex mutex_;
  // Task id and attempt number, in the order in which clients were asked for.
  std::vector<std::pair<std::string, std::int64_t>> attempts_;
  std::vector<std::string> overview_users_;
  std::shared_ptr<account::AccountRuntime> account_ =
      account::build_account_runtime("device-1", dir_.path(), "com.kez.orbel.test");
  // Ends first: its runtime finishes the running jobs, which use everything above.
  testing::RunningTestApp running_;
  // Both pointers are null until the constructor has handed the states to the application.
  commands::AppState* state_ = nullptr;
  workspace_profiles::ActiveProfileState* profiles_ = nullptr;
  core::Document document_;
};

// A refused argument names its key and the command, the earliest bad one in decoding order, and
// nothing runs: no event, and the same answer whether or not anybody is signed in.
TEST_F(TaskBindingsTest, ArgumentErrorsNameKeyAndCommandBeforeAnythingRuns) {
  // `key` is the argument that the refusal must name, which for a nested mistake is the outermost
  // one: a bad block offset is reported as `selection`.
  struct Case {
    std::string command;
    std::string args;
    std::string key;
  };
  // Left without braces and without expectedRevision, so that a case can add its own bad value for
  // that key as the only mistake.
  const std::string doc_task =
      R"("documentId":"d1","instruction":"x","anchorBlockId":"d1-b0","expectedAnchorHash":"h",)"
      R"("sourceFileIds":[],"readMode":"relevant")";
  // The same idea for the resource task: complete except for frozenAt, which the cases append as a
  // number and as text that is no timestamp.
  const std::string agent_start =
      R"("proposedTaskId":"p","documentId":"d1","instruction":"x","expectedRevision":1,)"
      R"("anchorBlockId":"b","expectedAnchorHash":"h","sourceFileIds":[],)"
      R"("retrievalPolicy":"searchFirst","expectedScopeHash":"s","expectedSelectionHash":"s",)"
      R"("expectedManifestHash":"m")";
  // Valid in itself, so in the case that uses it the misspelt readMode is what gets refused.
  const std::string selection = R"({"expectedRevision":1,"blocks":[]})";
  // The large numbers sit just past a limit: 9223372036854775808 is 2^63, one more than a signed
  // 64-bit integer holds, and 4294967296 is 2^32, one more than an unsigned 32-bit one holds.
  // Enumerated words are matched by case, so `Relevant`, `SearchFirst` and `Answer` fail. The case
  // with result kind `nonsense` also lacks taskId and must name taskId, as that is decoded first.
  const std::vector<Case> cases = {
      {"get_task", "{}", "taskId"},
      {"continue_task", R"({"taskId":"t"})", "instruction"},
      {"continue_task", R"({"taskId":null,"instruction":"go"})", "taskId"},
      {"start_block_task",
       R"({"documentId":"d1","instruction":"x","sourceFileIds":[],"readMode":"relevant"})",
       "selection"},
      {"start_block_task",
       R"({"documentId":"d1","selection":null,"instruction":"x","sourceFileIds":[],)"
       R"("readMode":"relevant"})",
       "selection"},
      {"start_block_task",
       R"({"documentId":"d1","selection":{"expectedRevision":1,"blocks":[{"blockId":"b",)"
       R"("expectedHash":"h","start":-1,"end":2}]},"instruction":"x","sourceFileIds":[],)"
       R"("readMode":"relevant"})",
       "selection"},
      {"start_conversation_task",
       R"({"documentId":"d1","selection":)" + selection +
           R"(,"instruction":"x","sourceFileIds":[],"readMode":"Relevant"})",
       "readMode"},
      {"start_intent_task",
       R"({"documentId":"d1","instruction":"x","sourceFileIds":null,"readMode":"relevant"})",
       "sourceFileIds"},
      {"start_document_task", "{" + doc_task + R"(,"expectedRevision":1.5})", "expectedRevision"},
      {"start_document_task", "{" + doc_task + R"(,"expectedRevision":9223372036854775808})",
       "expectedRevision"},
      {"start_workspace_task",
       R"({"instruction":"x","sourceDocumentIds":["d1"],"outputTitle":"t","discovery":null})",
       "discovery"},
      {"start_workspace_task",
       R"({"instruction":"x","sourceDocumentIds":["d1"],"outputTitle":"t","discovery":[]})",
       "discovery"},
      {"preflight_document_agent_task",
       R"({"documentId":"d1","instruction":"x","sourceFileIds":[],"retrievalPolicy":"SearchFirst"})",
       "retrievalPolicy"},
      {"preflight_document_agent_task",
       R"({"documentId":"d1","instruction":"x","sourceFileIds":[],"retrievalPolicy":"coverageFirst",)"
       R"("coverageSchema":{"id":"team-weekly-v1","version":4294967296}})",
       "coverageSchema"},
      {"start_document_agent_resource_task", "{" + agent_start + R"(,"frozenAt":1735787045})",
       "frozenAt"},
      {"start_document_agent_resource_task",
       "{" + agent_start + R"(,"frozenAt":"yesterday at noon"})", "frozenAt"},
      {"drive_document_agent_loop_v1", R"({"action":{"action":"resume"}})", "action"},
      {"drive_document_agent_loop_v1", R"({"action":{"action":"rewind","runId":"r"}})", "action"},
      {"drive_document_agent_loop_v1",
       R"({"action":{"action":"resume","runId":"r","guidance":"more"}})", "action"},
      {"create_task_result_document",
       R"({"taskId":"t","result":{"kind":"answer","messageId":"m","proposalId":"p"}})", "result"},
      {"create_task_result_document",
       R"({"taskId":"t","result":{"kind":"answer","proposalId":"p"}})", "result"},
      {"create_task_result_document", R"({"taskId":"t","result":{"kind":"proposal"}})", "result"},
      {"create_task_result_document",
       R"({"taskId":"t","result":{"kind":"answer","messageId":"m","messageId":"n"}})", "result"},
      {"create_task_result_document",
       R"({"taskId":"t","result":{"kind":"Answer","messageId":"m"}})", "result"},
      {"create_task_result_document", R"({"result":{"kind":"nonsense"}})", "taskId"},
      {"create_answer_insert_task",
       R"({"conversationTaskId":"c","messageId":"m","documentId":"d1","expectedRevision":"3",)"
       R"("anchorBlockId":"b","expectedAnchorHash":"h"})",
       "expectedRevision"},
  };
  // With the account in its own workspace, access is no reason to refuse, so what comes back must
  // stem from the arguments.
  sign_in_to_own_workspace();
  for (const Case& c : cases) {
    const auto answer = call(c.command, c.args);
    EXPECT_FALSE(answer.ok()) << c.command << " " << c.args;
    // The backquotes are part of the match, so a key that merely appears within a longer word of
    // the message does not count. The colon after the command name below serves the same end.
    EXPECT_NE(answer.json.find("`" + c.key + "`"), std::string::npos) << c.args << answer.json;
    EXPECT_NE(answer.json.find("of command " + c.command + ":"), std::string::npos) << answer.json;
  }
  // Checked after the loop because the log is cumulative: one task queued by any of the cases
  // would show here.
  EXPECT_TRUE(events_named(kAgentTaskProgressEvent).empty());
  EXPECT_TRUE(attempts_.empty());
}

// The decoders on their own: what each hands on for the accepted forms.
TEST(TaskArgumentDecoding, AcceptedFormsDecodeAsWritten) {
  using core::read_json;
  // 03:04:05 at +08:00 is eight hours ahead of UTC, so the instant falls on the previous day, at
  // 19:04:05.
  auto instant = read_json<core::Timestamp>(R"("2025-01-02T03:04:05+08:00")");
  ASSERT_TRUE(instant);
  EXPECT_EQ(core::format_rfc3339_auto(*instant), "2025-01-01T19:04:05Z");

  // Three freedoms in one input: a block may be an array in field order, keys may come in any
  // order, and an unknown key is passed over. A negative revision also decodes; the decoder checks
  // form, not whether such a revision exists.
  auto selection = read_json<BlockTaskSelectionInput>(
      R"({"blocks":[["b1","h1",0,3]],"expectedRevision":-1,"note":"skipped"})");
  ASSERT_TRUE(selection) << selection.error().message();
  EXPECT_EQ(selection->expected_revision, -1);
  ASSERT_EQ(selection->blocks.size(), 1u);
  EXPECT_EQ(selection->blocks[0], (core::BlockTaskSelectionBlockInput{"b1", "h1", 0, 3}));
  // The outer object can be written as an array too, with the revision first and the blocks
  // second.
  auto positional = read_json<BlockTaskSelectionInput>(R"([4,[]])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->expected_revision, 4);

  struct ActionCase {
    std::string json;
    DocumentAgentLoopAction expected;
  };
  // The second entry has runId ahead of action, so the decoder cannot count on meeting the tag
  // first. Extra members are less welcome here than in a selection: resume with a guidance is
  // among the refused arguments of the test above.
  for (const ActionCase& c : std::vector<ActionCase>{
           {R"({"action":"begin","taskId":"t"})", BeginDocumentAgentRun{"t"}},
           {R"({"runId":"r","action":"resume"})", ResumeDocumentAgentRun{"r"}},
           {R"({"action":"resumeWithGuidance","runId":"r","guidance":"shorter"})",
            ResumeDocumentAgentRunWithGuidance{"r", "shorter"}},
           {R"({"action":"abandonUncertainResponse","runId":"r"})",
            AbandonUncertainDocumentAgentResponse{"r"}}}) {
    auto action = read_json<DocumentAgentLoopAction>(c.json);
    ASSERT_TRUE(action) << c.json << " " << action.error().message();
    EXPECT_EQ(*action, c.expected) << c.json;
  }

  // Again the tag comes last, after the member whose meaning depends on it.
  auto answer = read_json<TaskResultDocumentInput>(R"({"messageId":"m","kind":"answer"})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, TaskResultDocumentInput(TaskResultAnswer{"m"}));
  auto proposal = read_json<TaskResultDocumentInput>(R"({"kind":"proposal","proposalId":"p"})");
  ASSERT_TRUE(proposal);
  EXPECT_EQ(*proposal, TaskResultDocumentInput(TaskResultProposal{"p"}));
}

// No task body runs for a guest workspace: signed out is a login matter, signed in while the
// guest (or another account's workspace) is active is a changed session.
TEST_F(TaskBindingsTest, OnlyTheSignedInAccountsOwnWorkspaceRunsTaskCommands) {
  // The arguments all decode, and task `t` does not exist. An access error instead of a not-found
  // one therefore shows that access is checked before the task is looked up.
  const std::vector<std::pair<std::string, std::string>> commands = {
      {"get_task", R"({"taskId":"t"})"},
      {"list_tasks", "{}"},
      {"cancel_task", R"({"taskId":"t"})"},
      {"create_task_result_document",
       R"({"taskId":"t","result":{"kind":"answer","messageId":"m"}})"},
      {"continue_task", R"({"taskId":"t","instruction":"go on"})"},
      {"start_conversation_task", conversation_args("d1")},
      {"start_block_task",
       R"({"documentId":"d1","selection":{"expectedRevision":1,"blocks":[]},"instruction":"x",)"
       R"("sourceFileIds":[],"readMode":"relevant"})"},
      {"drive_document_agent_loop_v1", R"({"action":{"action":"begin","taskId":"t"}})"},
  };
  // Signed out and on a guest workspace at once: the missing login is the one reported.
  for (const auto& [command, args] : commands) {
    const auto answer = call(command, args);
    EXPECT_EQ(code_of(answer), "ACCOUNT_LOGIN_REQUIRED") << command << answer.json;
    EXPECT_NE(answer.json.find("需要重新授权"), std::string::npos) << answer.json;
    // Being signed out is an expected state, so the answer carries no diagnostic id.
    EXPECT_EQ(answer.json.find("diagnosticId"), std::string::npos) << answer.json;
  }
  // The account alone changes; the profile still describes the guest workspace.
  sign_in("user-1");
  for (const auto& [command, args] : commands) {
    const auto answer = call(command, args);
    EXPECT_EQ(code_of(answer), "ACCOUNT_SESSION_CHANGED") << command << answer.json;
  }
  // An account workspace now, but of a different user than the one signed in, which must be
  // refused just as the guest's is.
  open_account_workspace("user-2");
  EXPECT_EQ(code_of(call("list_tasks", "{}")), "ACCOUNT_SESSION_CHANGED");
  open_account_workspace("user-1");
  // A null documentId is accepted like a missing one. The empty list also shows that the refused
  // start commands above stored no task.
  const auto listed = call("list_tasks", R"({"documentId":null})");
  ASSERT_TRUE(listed.ok()) << listed.json;
  EXPECT_EQ(listed.json, "[]");
  EXPECT_TRUE(events_named(kAgentTaskProgressEvent).empty());
  EXPECT_TRUE(attempts_.empty());
}

// A queuing command announces its task once, queued with the next attempt, before it answers,
// and hands it to one scheduler job, whose end is announced too; a failing body announces
// nothing. The slots are held meanwhile, so the job waits and adds no event before the answer.
TEST_F(TaskBindingsTest, AQueuedTaskIsAnnouncedOnceBeforeTheAnswerAndScheduled) {
  sign_in_to_own_workspace();
  std::vector<commands::AgentSlot> held = hold_every_slot();
  ASSERT_EQ(held.size(), 3u);
  // Decoding and access both succeed here, so it is the body that fails, on the document it cannot
  // find.
  const auto refused = call("start_conversation_task", conversation_args("missing-document"));
  EXPECT_FALSE(refused.ok());
  EXPECT_FALSE(code_of(refused).empty()) << refused.json;
  EXPECT_TRUE(events_named(kAgentTaskProgressEvent).empty());

  const auto answer = call("start_conversation_task", conversation_args("d1"));
  ASSERT_TRUE(answer.ok()) << answer.json;
  auto detail = core::parse_json(answer.json);
  ASSERT_TRUE(detail && detail->is_object());
  const std::string task_id = detail->as_object().find("task")->as_object().find("id")->as_string();
  const auto progress = events_named(kAgentTaskProgressEvent);
  // One event in total, which also covers the refused call before it.
  ASSERT_EQ(progress.size(), 1u);
  const auto queued = core::parse_json(progress.front().payload_json);
  ASSERT_TRUE(queued && queued->is_object());
  EXPECT_EQ(queued->as_object().find("taskId")->as_string(), task_id);
  EXPECT_EQ(queued->as_object().find("stage")->as_string(), "queued");
  // The comma belongs to the match: without it, attempt 10 or 12 would pass as well.
  EXPECT_NE(progress.front().payload_json.find(R"("attempt":1,)"), std::string::npos);
  EXPECT_FALSE(progress.front().target) << "sent to every window";
  EXPECT_TRUE(events_named(kAgentTaskUpdatedEvent).empty());

  // Gives the slots back, which lets the waiting scheduler job start.
  held.clear();
  const std::string updated = serialize_agent_task_updated(task_id);
  // The job ends on another thread at a time of its own, so the log is polled for the exact
  // payload expected for this task.
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : events_named(kAgentTaskUpdatedEvent)) {
      if (e.payload_json == updated) return true;
    }
    return false;
  }));
  EXPECT_EQ(events_named(kAgentTaskUpdatedEvent).size(), 1u) << "one scheduler job";
  // The scheduler's run asked for the attempt's client under the task's own id.
  std::lock_guard lock(mutex_);
  // No waiting is needed: the client is asked for during the run, and the announced end of that
  // run has already been seen. Only the first entry is compared, so further attempts would not
  // upset the check.
  ASSERT_FALSE(attempts_.empty());
  EXPECT_EQ(attempts_.front(), (std::pair<std::string, std::int64_t>{task_id, 1}));
}

// With three slots held, gated commands wait for one while a queuing command goes ahead (more
// of them wait than the runtime has workers: a waiting command holds no worker); they run once
// slots come back.
TEST_F(TaskBindingsTest, GatedCommandsWaitForASlotWithoutHoldingOthersUp) {
  sign_in_to_own_workspace();
  std::vector<commands::AgentSlot> held = hold_every_slot();
  ASSERT_EQ(held.size(), 3u);
  std::vector<std::future<shell::InvokeAnswer>> gated;
  // These pass decoding and access and then wait at the gate. Their empty selection gives them a
  // recognisable refusal once the body finally runs.
  for (int i = 0; i < 3; ++i) {
    gated.push_back(send("start_block_task",
                         R"({"documentId":"d1","selection":{"expectedRevision":1,"blocks":[]},)"
                         R"("instruction":"x","sourceFileIds":[],"readMode":"relevant"})"));
  }
  // A queuing command takes no slot; its selection given as null is no selection.
  const auto queued = call("start_intent_task",
                           R"({"documentId":"d1","selection":null,"instruction":"what is it?",)"
                           R"("sourceFileIds":[],"readMode":"full-coverage"})");
  EXPECT_TRUE(queued.ok()) << queued.json;
  for (auto& answer : gated) {
    // A wait of zero just looks. By now the queuing command has been answered in full, so the
    // gated ones had the chance to finish if they were not waiting.
    EXPECT_NE(answer.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  }
  held.clear();
  for (auto& answer : gated) {
    // An ASSERT, because get() in the next step would block without limit on a future that never
    // becomes ready.
    ASSERT_EQ(answer.wait_for(testing::kWait), std::future_status::ready);
    // The body ran: its own refusal of an empty selection, not an access or gate error.
    EXPECT_EQ(code_of(answer.get()), "INVALID_TASK_SELECTION");
  }
}

// A job whose work panics answers the runtime error without a diagnostic and gives its slot
// back, so three further slots can still be taken; the gate is checked before the work runs.
TEST_F(TaskBindingsTest, APanickingJobAnswersTheRuntimeErrorAndFreesItsSlot) {
  // Both gate modes go through the same panic, and the slots are counted once after the two runs,
  // so a slot lost in either would show.
  for (AgentGate gate : {AgentGate::Held, AgentGate::NotTaken}) {
    bool ran = false;
    const auto result =
        run_task_job_for<int>(app(), gate, [&](commands::AppState&) -> commands::Result<int> {
          // Set before the panic, to tell a job that ran and broke from one that was turned away
          // before its work began.
          ran = true;
          orbel::panic("the body broke");
        });
    EXPECT_TRUE(ran);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "AGENT_RUNTIME_ERROR");
    EXPECT_EQ(result.error().message, kUnavailable);
    EXPECT_FALSE(result.error().diagnostic_id);
  }
  // Held together, not taken one after another: with one slot lost to a panic, the third lock
  // could not succeed.
  std::vector<commands::AgentSlot> slots;
  for (int i = 0; i < 3; ++i) {
    auto slot = lock_agent_runtime(*state_);
    ASSERT_TRUE(slot) << "slot " << i;
    slots.push_back(std::move(*slot));
  }
}

// Reading, listing and deleting sessions need only the signed-in identity; every other task
// command may reach the model gateway and needs the account's client too.
TEST_F(TaskBindingsTest, CommandsThatMayReachTheGatewayNeedTheAccountClient) {
  sign_in_to_own_workspace();
  {
    std::lock_guard lock(account_->state_mutex);
    // Just the client goes; session, binding and workspace stay in place, so identity checks still
    // succeed.
    account_->client.reset();
  }
  const std::vector<std::pair<std::string, std::string>> identity = {
      {"get_task", R"({"taskId":"t"})"},
      {"list_tasks", "{}"},
      {"delete_agent_session", R"({"taskId":"t"})"},
  };
  for (const auto& [command, args] : identity) {
    const auto answer = call(command, args);
    // These may well fail, as task `t` does not exist. What matters is that the missing client is
    // not the reason.
    EXPECT_NE(code_of(answer), "ACCOUNT_NOT_CONFIGURED") << command << answer.json;
  }
  // Arguments have to decode, or a decoding error would hide the answer looked for. The ids need
  // not exist, since the client is checked before they are used.
  const std::vector<std::pair<std::string, std::string>> context = {
      {"plan_document_task", R"({"documentId":"d1","instruction":"x"})"},
      {"accept_task_proposal", R"({"taskId":"t","proposalId":"p"})"},
      {"reject_task_proposal", R"({"taskId":"t","proposalId":"p"})"},
      {"cancel_task", R"({"taskId":"t"})"},
      {"finish_conversation_task", R"({"taskId":"t"})"},
      {"cancel_agent_scope_request", R"({"taskId":"t"})"},
      {"create_answer_insert_task",
       R"({"conversationTaskId":"c","messageId":"m","documentId":"d1","expectedRevision":1,)"
       R"("anchorBlockId":"b","expectedAnchorHash":"h"})"},
      {"create_task_result_document",
       R"({"taskId":"t","result":{"kind":"answer","messageId":"m"}})"},
      {"retry_task", R"({"taskId":"t"})"},
      {"answer_agent_scope_request", R"({"taskId":"t"})"},
      {"approve_agent_scope_request", R"({"taskId":"t"})"},
      {"preflight_failed_document_agent_task", R"({"taskId":"t"})"},
      {"resume_document_agent_task", R"({"taskId":"t"})"},
  };
  for (const auto& [command, args] : context) {
    const auto answer = call(command, args);
    EXPECT_EQ(code_of(answer), "ACCOUNT_NOT_CONFIGURED") << command << answer.json;
  }
}

// A task queued while signed in whose scheduler job finds the account signed out is failed with
// the runtime message, and its end is still announced.
TEST_F(TaskBindingsTest, AScheduledTaskFailsWhenTheAccountLeftMeanwhile) {
  sign_in_to_own_workspace();
  // Order is the point of this test: with the slots taken first, the job cannot start between the
  // queuing and the sign-out, and finds the account gone once they are released.
  std::vector<commands::AgentSlot> held = hold_every_slot();
  ASSERT_EQ(held.size(), 3u);
  const auto answer = call("start_conversation_task", conversation_args("d1"));
  ASSERT_TRUE(answer.ok()) << answer.json;
  auto detail = core::parse_json(answer.json);
  ASSERT_TRUE(detail && detail->is_object());
  const std::string task_id = detail->as_object().find("task")->as_object().find("id")->as_string();
  {
    std::lock_guard lock(account_->state_mutex);
    // Drops the session alone; the generation and the binding are left as sign_in set them.
    account_->state.session.reset();
  }
  held.clear();
  // One task was queued, so the first update event can only be its own.
  ASSERT_TRUE(eventually([&] { return !events_named(kAgentTaskUpdatedEvent).empty(); }));
  // Reading the task needs a signed-in identity as well. The workspace is still user-1's, so
  // signing in again is enough.
  sign_in("user-1");
  const auto failed = call("get_task", R"({"taskId":")" + task_id + R"("})");
  ASSERT_TRUE(failed.ok()) << failed.json;
  EXPECT_NE(failed.json.find(R"("status":"failed")"), std::string::npos) << failed.json;
  EXPECT_NE(failed.json.find(std::string(kUnavailable)), std::string::npos) << failed.json;
  std::lock_guard lock(mutex_);
  // The job failed the task before asking for a model client.
  EXPECT_TRUE(attempts_.empty()) << "nothing ran";
}

// The overview needs the signed-in account only: signed out, nothing is asked of the gateway; a
// guest workspace does not matter.
TEST_F(TaskBindingsTest, TheGatewayOverviewIsAskedForTheSignedInUserOnly) {
  const auto signed_out = call("get_gateway_overview", "{}");
  EXPECT_EQ(code_of(signed_out), "ACCOUNT_LOGIN_REQUIRED") << signed_out.json;
  // No account workspace is opened, so the successful answer below comes with the guest workspace
  // active.
  sign_in("user-1");
  const auto answer = call("get_gateway_overview", "{}");
  ASSERT_TRUE(answer.ok()) << answer.json;
  EXPECT_NE(answer.json.find(R"("userId":"user-1")"), std::string::npos) << answer.json;
  std::lock_guard lock(mutex_);
  // Exactly one entry: the signed-out call never got as far as the fetch.
  EXPECT_EQ(overview_users_, std::vector<std::string>{"user-1"});
}

// The frames in the log of the database at `path`, as a passive copy back on a connection of its
// own reports them.
int log_frames(const std::string& path) {
  // Returns -1 if opening, reading the journal mode or copying fails. A passive checkpoint waits
  // for no reader or writer, and the number it reports counts the frames in the log whether
  // already copied or not, so measuring this way does not shrink the result.
  auto opened = storage::Connection::open(path, storage::OpenMode::ReadWriteCreate);
  if (!opened || !opened->journal_mode()) return -1;
  auto copied = opened->checkpoint(storage::CheckpointMode::Passive);
  return copied ? copied->log_frames : -1;
}

// `until` is asked before each row, so the loop can end early, even before the first one; the
// default never ends it. Each row is a commit of its own, which is what triggers copying,
// automatic or by the worker.
void insert_rows(
    storage::DocumentRepository& repository, int rows,
    const std::function<bool()>& until = [] { return false; }) {
  for (int i = 0; i < rows && !until(); ++i) {
    // Three pages or more a row.
    ASSERT_TRUE(repository.connection().exec("INSERT INTO scratch VALUES (randomblob(8000))"));
  }
}

// A task run's repository commits beside the application's. While the workspace maintenance runs,
// its commits copy nothing back on the task's thread (here with the worker's copy held open, the
// log grows past the automatic checkpoint's length) and the worker hears them and copies back
// what they add; without the maintenance it keeps SQLite's automatic checkpoint.
TEST(TaskRunRepository, ItsLogIsCopiedBackByTheMaintenanceWhileOneRuns) {
  // The same steps with and without the worker. The flag also goes into opening the workspace
  // database, so the application's connection matches the case.
  for (const bool maintained : {true, false}) {
    SCOPED_TRACE(maintained ? "maintained" : "no maintenance");
    testing::TempDir dir;
    const core::SystemClock clock;
    const std::string path = dir / "workspace.sqlite3";
    // The worker's held copy (declared before the state, whose worker uses them).
    std::atomic<bool> armed = false;
    std::atomic<bool> entered = false;
    // Keeps the worker inside the held copy until the test counts it down.
    std::latch released{1};
    commands::AppState state(commands::AppStateParts{
        must(storage::open_active_workspace_database(path, clock, maintained)), dir / "sources"});
    // Opens the latch when the iteration ends early, for instance at a failed ASSERT. Declared
    // after `state`, it is destroyed first; otherwise shutting the state down could wait for a
    // worker that is itself stuck at the latch. A latch must not be counted below zero, hence the
    // look before counting.
    struct Release {
      std::latch& latch;
      ~Release() {
        if (!latch.try_wait()) latch.count_down();
      }
    } release{released};
    if (maintained) {
      storage::WorkspaceMaintenance::Settings settings;
      // An hour is far longer than the test takes, which keeps retries on that timer out of it.
      settings.restart_retry = std::chrono::hours(1);
      settings.copying_back = [&] {
        // The exchange reads and clears in one step, so copies before the arming and after the
        // held one pass straight through.
        if (!armed.exchange(false)) return;
        entered = true;
        released.wait();
      };
      ASSERT_TRUE(state.maintenance.start(state.maintenance_host, {}, settings));
      // Lets the worker's first copy finish before anything is armed, so that the held copy is at
      // least the second.
      ASSERT_TRUE(eventually([&] { return state.maintenance.counts().copies >= 1; }));
    }
    // The call is the same in both cases. Whether the run's commits copy back by themselves
    // depends on whether the maintenance passed in is running.
    auto opened = TaskRuntimeState{}.open_run_repository(path, clock, state.maintenance);
    ASSERT_TRUE(opened) << opened.error().message;
    storage::DocumentRepository& run = *opened;
    ASSERT_TRUE(run.connection().exec("CREATE TABLE scratch (x BLOB)"));
    if (!maintained) {
      // At three pages or more a row, 2000 rows write at least 6000 frames. The log stays short
      // only because it is copied back and reused along the way.
      insert_rows(run, 2000);
      EXPECT_LT(log_frames(path), 3 * storage::kAutoCheckpointFrames / 2);
      continue;
    }
    armed = true;
    // Stops as soon as the worker is inside its copy; 2000 rows is just the upper bound.
    insert_rows(run, 2000, [&] { return entered.load(); });
    // The worker may react a moment after the last row, so its arrival is waited for before the
    // log is grown further.
    ASSERT_TRUE(eventually([&] { return entered.load(); })) << "the worker hears its commits";
    // With the worker held, the only copying left would be by these commits themselves. They add
    // at least 2400 frames (800 rows of three pages), which stay in the log if the commits leave
    // it alone.
    insert_rows(run, 800);
    EXPECT_GT(log_frames(path), 3 * storage::kAutoCheckpointFrames / 2)
        << "the task run's commits copied the log back";
    released.count_down();
    // Three are counted: the one at the start, the held one, and one for the rows added meanwhile.
    // The comparison is at least, as commits before the arming may have caused more.
    EXPECT_TRUE(eventually([&] { return state.maintenance.counts().copies >= 3; }))
        << "the held copy, then the task run's log";
    // Ends the worker while the run's repository, the latch and the directory still exist.
    state.maintenance.stop();
  }
}

}  // namespace
}  // namespace orbel::desktop::task_runtime
