// The loop driver end to end on a stored workspace with a scripted model: runs begun from a
// preflight's proposed task to a stored proposal and to a stored answer, a run interrupted for
// quota and resumed, the service check of a stored run's contract, the drive command body, and
// the mapping of runner errors.

#include "task_runtime/document_agent/loop_driver_internal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

#include "agent/runner/run_start_internal.hpp"
#include "orbel/storage/tasks/agent_runs.hpp"
#include "task_runtime/document_agent/capability_internal.hpp"
#include "task_runtime/document_agent/document_agent_test_support.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using agent::DocumentAgentRunnerError;
using agent::testing::ReplyCall;
using agent::testing::tool_turn_reply;
using core::AgentRunState;
using core::DocumentAgentDeliveryMode;
using testing::DocumentAgentWorld;

// The task detail, not the bare record, is what the front end gets back.
static_assert(std::is_same_v<decltype(DocumentAgentStepResult::task), storage::TaskDetail>);

// Joins code and message with a space, so that one comparison pins both the code and the text the
// user reads. It also serves as the failure message for steps expected to succeed.
template <class T>
std::string code_of(const commands::Result<T>& result) {
  return result ? "ok" : std::string(result.error().code) + " " + result.error().message;
}

// Scripts a patch against revision 0 of the draft, so it fits as the first patch of a run. The
// anchor's id and hash must come from the stored block, since the patch names the hash it expects
// there. They are pasted into the JSON unescaped and so must hold no quotes or backslashes.
std::string insert_after_reply(const core::Block& anchor) {
  const std::string arguments =
      R"({"draftRevision":0,"operations":[{"operation":"insert_block","afterBlockId":")" +
      anchor.id + R"(","expectedAfterHash":")" + anchor.content_hash +
      R"(","kind":"paragraph","markdown":"Ada agreed to the plan."}]})";
  return tool_turn_reply({{"call-1", "apply_draft_patch", arguments}});
}

// Uses the id call-2 because it follows the patch reply, which took call-1, within the same run.
std::string submit_proposal_reply() {
  return tool_turn_reply(
      {{"call-2", "submit_proposal", R"({"summary":"Added who agreed.","citationIds":[]})"}});
}

std::string submit_answer_reply() {
  return tool_turn_reply(
      {{"call-1", "submit_answer", R"({"answer":"Ada agreed to the plan.","citations":[]})"}});
}

// Two scripted replies make up the run: the first edits the draft, the second submits it. That is
// why the step counts two model calls and two tool calls.
TEST(DocumentAgentLoop, BeginsAProposalRunAndStoresItsProposal) {
  DocumentAgentWorld world;
  const std::string task_id = world.start(world.request(DocumentAgentDeliveryMode::Proposal));
  // Replies are queued before the loop runs and are used in order, so the patch has to come before
  // the submission. Block 2 is the last of the three paragraphs, so the new one lands at the end
  // of the document.
  world.model().reply(insert_after_reply(world.d1().blocks[2]));
  world.model().reply(submit_proposal_reply());
  DocumentAgentLoopServices services = world.services();

  auto step =
      run_document_agent_loop(services, testing::overview_with(), BeginDocumentAgentRun{task_id});
  ASSERT_TRUE(step) << code_of(step);
  EXPECT_EQ(step->outcome, "proposalReady");
  // A proposal does not complete the run: it waits for the user's review, unlike an answer, which
  // ends it.
  EXPECT_EQ(step->run_state, AgentRunState::AwaitingReview);
  EXPECT_EQ(step->model_calls, 2u);
  EXPECT_EQ(step->tool_calls, 2u);
  EXPECT_EQ(step->task.task.task_id, task_id);
  ASSERT_EQ(step->task.proposals.size(), 1u);
  // The driver opened its own connection, and did so once for the whole invocation, not once per
  // model turn.
  EXPECT_EQ(world.opened_connections(), 1);

  // The stored run carries the resource protocol and the budget the service allows.
  auto run = agent::testing::must(storage::get_task_run(world.repository(), step->run_id));
  // The task was stored with a resource selection, which is what leads to v1.2; a task without one
  // runs v1.
  EXPECT_EQ(run.run.contract.protocol_version, core::kDocumentLoopV1_2);
  // Without coverage the run gets 8 turns, although the service's coverage limits would allow 80
  // model calls.
  EXPECT_EQ(run.run.contract.budget.max_model_turns, 8u);

  const std::string json = serialize_document_agent_step_result(*step);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // task detail must be the first member of the result.
  EXPECT_EQ(json.rfind(R"({"task":{"task":)", 0), 0u) << json;
  // The closing brace in the expected text pins the outcome as the last member, and the unbroken
  // string fixes the order of the members before it.
  EXPECT_NE(json.find(R"("runId":")" + step->run_id +
                      R"(","runState":"awaitingReview","modelCalls":2,"toolCalls":2,)"
                      R"("outcome":"proposalReady"})"),
            std::string::npos)
      << json;
}

// One reply is enough here, since submitting an answer ends the run. The reply carries no
// citations, and the answer is accepted without them even though a source was selected.
TEST(DocumentAgentLoop, AnswersOverAParsedSourceAndStoresTheAnswer) {
  DocumentAgentWorld world;
  const std::string task_id = world.start(world.request(DocumentAgentDeliveryMode::Answer, {"s1"}));
  world.model().reply(submit_answer_reply());
  DocumentAgentLoopServices services = world.services();

  auto step =
      run_document_agent_loop(services, testing::overview_with(), BeginDocumentAgentRun{task_id});
  ASSERT_TRUE(step) << code_of(step);
  EXPECT_EQ(step->outcome, "answerReady");
  // An answer leaves the document as it was, so the run ends in the no-change state and the task
  // has an answer but no proposals.
  EXPECT_EQ(step->run_state, AgentRunState::CompletedNoChange);
  ASSERT_TRUE(step->task.document_answer.has_value());
  EXPECT_TRUE(step->task.proposals.empty());
}

TEST(DocumentAgentLoop, AQuotaInterruptionIsAnErrorAndTheRunResumesLater) {
  DocumentAgentWorld world;
  const std::string task_id = world.start(world.request(DocumentAgentDeliveryMode::Answer));
  // The scripted failure takes the place of the first reply, so the run stops before the model has
  // answered anything.
  world.model().fail(account::AccountErrorKind::AgentQuotaExceeded);
  DocumentAgentLoopServices services = world.services();

  auto stopped =
      run_document_agent_loop(services, testing::overview_with(), BeginDocumentAgentRun{task_id});
  EXPECT_EQ(code_of(stopped),
            "DOCUMENT_AGENT_QUOTA_INSUFFICIENT 当前额度不足；额度可用后可继续原任务。");
  // The caller gets an error without a run id, so the run is looked up through its task. The read
  // uses the world's own connection, not the driver's, and so sees what was really stored.
  auto latest = agent::testing::must(storage::get_latest_task_run(world.repository(), task_id));
  ASSERT_TRUE(latest);
  // Interrupted, not failed, is what allows the resume below; a denied access, by contrast, fails
  // the run for good.
  ASSERT_EQ(latest->run.state, AgentRunState::Interrupted);
  const std::string run_id = latest->run.contract.run_id;

  world.model().reply(submit_answer_reply());
  auto resumed =
      run_document_agent_loop(services, testing::overview_with(), ResumeDocumentAgentRun{run_id});
  ASSERT_TRUE(resumed) << code_of(resumed);
  // Resuming carries on the stored run and does not begin another, so the id must stay the same.
  EXPECT_EQ(resumed->run_id, run_id);
  EXPECT_EQ(resumed->outcome, "answerReady");
}

// Each runner invocation gets the client of the route its attempt recorded, so a resumed
// attempt stays on the route it started on.
TEST(DocumentAgentLoop, TheAttemptsRecordedRouteChoosesTheClient) {
  DocumentAgentWorld world;
  const std::string task_id = world.start(world.request(DocumentAgentDeliveryMode::Answer));
  std::vector<std::optional<storage::TaskModelRoute>> routes;
  DocumentAgentLoopServices services = world.services();
  // The hook records the route it is handed and returns the same scripted model either way, so the
  // test observes the choice without needing a second client. It captures by reference, so the
  // world and the vector must outlive the services' use of it.
  services.model_for_route =
      [&](std::string_view, std::int64_t,
          const std::optional<storage::TaskModelRoute>& route) -> agent::AgentModelClient& {
    routes.push_back(route);
    return world.model();
  };
  // The interruption splits the work into two runner invocations, which gives the test a point at
  // which to store a route between them.
  world.model().fail(account::AccountErrorKind::AgentQuotaExceeded);
  ASSERT_FALSE(
      run_document_agent_loop(services, testing::overview_with(), BeginDocumentAgentRun{task_id}));
  storage::TaskModelRoute route;
  // The route is stored under attempt 1, the attempt the interrupted run belongs to. Resuming
  // after a quota stop keeps the run and its attempt, so the lookup finds this record.
  route.attempt = 1;
  route.route = storage::ModelRoute::Platform;
  route.updated_at = world.clock().now();
  agent::testing::must(storage::save_task_model_route(world.repository(), task_id, route));

  const auto latest =
      agent::testing::must(storage::get_latest_task_run(world.repository(), task_id));
  ASSERT_TRUE(latest);
  world.model().reply(submit_answer_reply());
  ASSERT_TRUE(run_document_agent_loop(services, testing::overview_with(),
                                      ResumeDocumentAgentRun{latest->run.contract.run_id}));
  // One lookup per invocation: the first finds no recorded route and passes nullopt, the second
  // passes the one saved in between. The size is asserted first because the indexing below does
  // not check bounds.
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0], std::nullopt);
  ASSERT_TRUE(routes[1]);
  EXPECT_EQ(routes[1]->attempt, 1);
}

// A run's contract fixes its limits when it begins. If the service later allows less than the
// contract says, the driver refuses to go on with the run and does not shrink the contract.
TEST(DocumentAgentLoop, AServiceThatLoweredALimitRefusesToBringARunForward) {
  DocumentAgentWorld world;
  const std::string task_id = world.start(world.request(DocumentAgentDeliveryMode::Answer));
  world.model().fail(account::AccountErrorKind::AgentQuotaExceeded);
  DocumentAgentLoopServices services = world.services();
  ASSERT_FALSE(
      run_document_agent_loop(services, testing::overview_with(), BeginDocumentAgentRun{task_id}));
  const auto latest =
      agent::testing::must(storage::get_latest_task_run(world.repository(), task_id));
  ASSERT_TRUE(latest);
  const std::string run_id = latest->run.contract.run_id;

  account::GatewayOverview lowered = testing::overview_with();
  lowered.agent_capabilities->max_messages = 100;  // the contract has 512
  // All three ways of taking up an existing run go through the same check. They can share one run
  // here because a refusal leaves its state unchanged.
  for (const DocumentAgentLoopAction& action :
       {DocumentAgentLoopAction(ResumeDocumentAgentRun{run_id}),
        DocumentAgentLoopAction(AbandonUncertainDocumentAgentResponse{run_id}),
        DocumentAgentLoopAction(ResumeDocumentAgentRunWithGuidance{run_id, "more"})}) {
    EXPECT_EQ(code_of(run_document_agent_loop(services, lowered, action)),
              "DOCUMENT_AGENT_CAPABILITY_UNAVAILABLE "
              "当前 Agent 服务尚未开放此文档工作区协议，请继续使用快速编辑。");
  }
  // Still interrupted, so the run can be resumed once the service offers the old limits again.
  EXPECT_EQ(agent::testing::must(storage::get_task_run(world.repository(), run_id)).run.state,
            AgentRunState::Interrupted);
  // With the original capabilities the contract passes. Its 512 messages equal the service's 512,
  // so equal limits are enough.
  EXPECT_TRUE(check_run_contract_against_service(*testing::overview_with().agent_capabilities,
                                                 latest->run.contract));
}

// The protocol follows from how the task was stored: without a resource selection the run uses v1,
// even when the service also lists v1.2.
TEST(DocumentAgentLoop, ATaskWithoutASelectionRunsTheSingleDocumentProtocol) {
  DocumentAgentWorld world;
  const std::string task_id =
      world.start_without_selection(world.request(DocumentAgentDeliveryMode::Proposal));
  DocumentAgentLoopServices services = world.services();

  account::GatewayOverview resources_only = testing::overview_with();
  // The service now lists v1.2 alone. The driver refuses the task and does not move it up to the
  // newer protocol.
  resources_only.agent_capabilities->client_tool_loop_versions = {"document-loop-v1.2"};
  EXPECT_EQ(
      code_of(run_document_agent_loop(services, resources_only, BeginDocumentAgentRun{task_id})),
      "DOCUMENT_AGENT_CAPABILITY_UNAVAILABLE "
      "当前 Agent 服务尚未开放此文档工作区协议，请继续使用快速编辑。");
  // The refusal comes before a run is stored, so the same task can begin normally below.
  EXPECT_FALSE(agent::testing::must(storage::get_latest_task_run(world.repository(), task_id)));

  world.model().reply(insert_after_reply(world.d1().blocks[2]));
  world.model().reply(submit_proposal_reply());
  auto step =
      run_document_agent_loop(services, testing::overview_with(), BeginDocumentAgentRun{task_id});
  ASSERT_TRUE(step) << code_of(step);
  EXPECT_EQ(step->outcome, "proposalReady");
  auto run = agent::testing::must(storage::get_task_run(world.repository(), step->run_id));
  EXPECT_EQ(run.run.contract.protocol_version, core::kDocumentLoopV1);
}

// The status decides how the run goes on: insufficient_context pauses it for guidance,
// no_changes_needed completes it. The id is a parameter because one run uses this reply twice,
// with a different call id each time.
std::string finish_reply(std::string_view id, std::string_view status) {
  return tool_turn_reply(
      {{std::string(id), "finish_without_changes",
        R"({"reason":"需要预算表","status":")" + std::string(status) + R"("})"}});
}

// A pause for more context is a step result, not an error; the user's guidance takes the run
// up again.
TEST(DocumentAgentLoop, APauseForContextIsAStepResultAndGuidanceResumesIt) {
  DocumentAgentWorld world;
  const std::string task_id = world.start(world.request(DocumentAgentDeliveryMode::Proposal));
  world.model().reply(finish_reply("call-1", "insufficient_context"));
  DocumentAgentLoopServices services = world.services();

  auto paused =
      run_document_agent_loop(services, testing::overview_with(), BeginDocumentAgentRun{task_id});
  ASSERT_TRUE(paused) << code_of(paused);
  // The run is interrupted as after a quota stop, but here the caller gets a step with the run id,
  // which the guidance action needs.
  EXPECT_EQ(paused->outcome, "interrupted");
  EXPECT_EQ(paused->run_state, AgentRunState::Interrupted);

  world.model().reply(finish_reply("call-2", "no_changes_needed"));
  auto finished =
      run_document_agent_loop(services, testing::overview_with(),
                              ResumeDocumentAgentRunWithGuidance{paused->run_id, "预算表在附件里"});
  ASSERT_TRUE(finished) << code_of(finished);
  EXPECT_EQ(finished->run_id, paused->run_id);
  EXPECT_EQ(finished->outcome, "completedNoChanges");
  ASSERT_EQ(world.model().calls.size(), 2u);
  // Looks at the second request, the one sent after the guidance was given, to show that the
  // user's text really reached the model and was not just stored.
  EXPECT_NE(world.model().calls[1].request.find("预算表在附件里"), std::string::npos);
}

// An uncertain model call stops the run; resuming sends the very same call again, abandoning it
// sends a new one.
TEST(DocumentAgentLoop, AnUncertainCallIsRetriedOnResumeOrAbandoned) {
  for (const bool abandon : {false, true}) {
    // Each variant needs its own world, because taking up the run finishes it and leaves nothing
    // uncertain for the other.
    DocumentAgentWorld world;
    const std::string task_id = world.start(world.request(DocumentAgentDeliveryMode::Answer));
    world.model().fail(account::AccountErrorKind::GatewayUnavailable);
    DocumentAgentLoopServices services = world.services();
    EXPECT_EQ(code_of(run_document_agent_loop(services, testing::overview_with(),
                                              BeginDocumentAgentRun{task_id})),
              "DOCUMENT_AGENT_NETWORK_UNCERTAIN 网络结果不确定，请恢复原任务。");
    const auto latest =
        agent::testing::must(storage::get_latest_task_run(world.repository(), task_id));
    ASSERT_TRUE(latest);
    ASSERT_EQ(latest->run.state, AgentRunState::Interrupted);
    // The state alone would not tell this stop from a quota stop; the stored reason marks the call
    // whose result is unknown.
    ASSERT_EQ(latest->run.interruption->reason,
              core::AgentRunInterruptionReason::ModelCallUncertain);
    const std::string run_id = latest->run.contract.run_id;

    world.model().reply(submit_answer_reply());
    const DocumentAgentLoopAction action =
        abandon ? DocumentAgentLoopAction(AbandonUncertainDocumentAgentResponse{run_id})
                : DocumentAgentLoopAction(ResumeDocumentAgentRun{run_id});
    auto step = run_document_agent_loop(services, testing::overview_with(), action);
    ASSERT_TRUE(step) << abandon << ": " << code_of(step);
    EXPECT_EQ(step->outcome, "answerReady") << abandon;
    const auto& calls = world.model().calls;
    ASSERT_EQ(calls.size(), 2u) << abandon;
    // Compares two truth values. On resume abandon is false, so the keys must be equal (true ==
    // true); on abandoning, the keys must differ (false == false).
    EXPECT_EQ(calls[1].key == calls[0].key, !abandon) << abandon;
  }
}

// A denied access is final: the run is stored as failed, not interrupted. The user gets the
// general internal error, and the diagnostic id gives a handle for tracing the cause.
TEST(DocumentAgentLoop, AFailedRunIsAnInternalErrorWithADiagnostic) {
  DocumentAgentWorld world;
  const std::string task_id = world.start(world.request(DocumentAgentDeliveryMode::Answer));
  world.model().fail(account::AccountErrorKind::AgentAccessDenied);
  DocumentAgentLoopServices services = world.services();
  auto failed =
      run_document_agent_loop(services, testing::overview_with(), BeginDocumentAgentRun{task_id});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "DOCUMENT_AGENT_INTERNAL");
  ASSERT_TRUE(failed.error().diagnostic_id);
  const auto latest =
      agent::testing::must(storage::get_latest_task_run(world.repository(), task_id));
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->run.state, AgentRunState::Failed);
}

// A coverage-first run reports its coverage before the runner works; once its work budget is
// spent, resuming it continues the work in a new run under the service's budget.
TEST(DocumentAgentLoop, ACoverageRunOutOfBudgetContinuesInANewRun) {
  DocumentAgentWorld world;
  DocumentAgentPreflightRequest request = world.request(DocumentAgentDeliveryMode::Answer);
  request.retrieval_policy = core::ResourceRetrievalPolicy::CoverageFirst;
  request.coverage_schema = core::CoverageSchemaRef{core::CoverageSchemaId::DocumentQaV1, 1};
  // The preflight is run apart from the start because the scripted reply needs the resource, unit
  // and fragment ids and the fragment hash of the workspace it proposes. Running it a second time
  // could propose a workspace other than the one stored.
  const DocumentAgentPreflight preflight = world.preflight(request);
  const std::string task_id = world.start(preflight);
  const core::ResourceContent& content = preflight.proposed.workspace.contents.at(0);
  const core::ResourceFragment& fragment = content.units.at(0).fragments.at(0);
  // A map result has to name the exact fragment and the hash it was read at. Judging it no_match
  // lets every list of findings stay empty.
  const std::string map = R"({"results":[{"resourceId":")" + content.resource_id +
                          R"(","unitId":")" + content.units[0].unit_id + R"(","fragmentId":")" +
                          fragment.fragment_id + R"(","expectedFragmentHash":")" +
                          fragment.fragment_hash +
                          R"(","relevance":"no_match","claims":[],"entities":[],"stances":[],)"
                          R"("classificationSignals":[],"counterEvidence":[],"exclusions":[],)"
                          R"("evidence":[]}]})";
  world.model().reply(tool_turn_reply({{"call-1", "submit_fragment_maps", map}}));
  // Passing true connects the event bus; without it the services carry no events and the progress
  // check below would find an empty log.
  DocumentAgentLoopServices services = world.services(true);

  account::GatewayOverview one_call = testing::overview_with();
  // Lowers the coverage calls from 80 to 2, so that the work budget runs out almost at once.
  one_call.agent_capabilities->coverage_limits->max_model_calls = 2;
  auto exhausted = run_document_agent_loop(services, one_call, BeginDocumentAgentRun{task_id});
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().code, "DOCUMENT_AGENT_WORK_BUDGET_EXHAUSTED")
      << exhausted.error().message;
  const auto old_run =
      agent::testing::must(storage::get_latest_task_run(world.repository(), task_id));
  ASSERT_TRUE(old_run);
  // An exhausted budget has its own state, apart from an interruption: this run is not taken up
  // again itself but continued by a new one.
  ASSERT_EQ(old_run->run.state, AgentRunState::BudgetExhausted);
  const std::string old_id = old_run->run.contract.run_id;

  const std::vector<shell::EmittedEvent> events = world.bus().log();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().event, "agent-task-progress");
  // The first event already gives the total of one unit with none completed, so progress was
  // reported before the scripted map was counted.
  EXPECT_NE(
      events.front().payload_json.find(R"("stage":"analyzing","completedUnits":0,"totalUnits":1)"),
      std::string::npos)
      << events.front().payload_json;

  // The continuation's first call meets an empty quota, so the driver stops with it; the work
  // went on in a new run of the next attempt.
  world.model().fail(account::AccountErrorKind::AgentQuotaExceeded);
  // The action names the old run, and this time the overview has the full limits.
  auto continued =
      run_document_agent_loop(services, testing::overview_with(), ResumeDocumentAgentRun{old_id});
  EXPECT_EQ(code_of(continued),
            "DOCUMENT_AGENT_QUOTA_INSUFFICIENT 当前额度不足；额度可用后可继续原任务。");
  const auto new_run =
      agent::testing::must(storage::get_latest_task_run(world.repository(), task_id));
  ASSERT_TRUE(new_run);
  EXPECT_NE(new_run->run.contract.run_id, old_id);
  EXPECT_EQ(new_run->run.contract.attempt, old_run->run.contract.attempt + 1);
  // The 80 turns come from the overview passed with the resume. The new run does not inherit the 2
  // calls that its predecessor had used up.
  EXPECT_EQ(new_run->run.contract.budget.max_model_turns, 80u);
  // The old run keeps its final state as a record; continuing does not reopen it.
  EXPECT_EQ(agent::testing::must(storage::get_task_run(world.repository(), old_id)).run.state,
            AgentRunState::BudgetExhausted);
}

// A run the driver leaves active after an error would keep its task running until a restart:
// it is failed instead; a run that can be resumed is left alone.
TEST(DocumentAgentLoop, ARunLeftActiveByAnErrorIsFailedWithItsTask) {
  DocumentAgentWorld world;
  const std::string task_id = world.start(world.request(DocumentAgentDeliveryMode::Answer));
  // Beginning the run directly through the runner, without the driver, leaves it active with
  // nobody working on it, which is the state an error would leave behind.
  agent::RunnerContext context{world.repository(), world.clock()};
  auto budget = check_document_agent_capability(*testing::overview_with().agent_capabilities,
                                                core::kDocumentLoopV1_2, 6, false);
  ASSERT_TRUE(budget);
  auto run_id = agent::begin_document_loop_run(context, task_id, *budget);
  ASSERT_TRUE(run_id) << run_id.error().detail;
  // Checks the starting point: the task is running, so the failed state seen later must come from
  // the call below.
  ASSERT_EQ(agent::testing::must(storage::get_task_detail(world.repository(), task_id)).task.status,
            core::TaskState::Running);

  // Fails the run and its task together. Failing the run alone would leave the task shown as
  // running.
  fail_document_agent_run_left_active(context, *run_id);
  EXPECT_EQ(agent::testing::must(storage::get_task_run(world.repository(), *run_id)).run.state,
            AgentRunState::Failed);
  EXPECT_EQ(agent::testing::must(storage::get_task_detail(world.repository(), task_id)).task.status,
            core::TaskState::Failed);

  // An interrupted run (and its paused task) stays resumable.
  DocumentAgentWorld other;
  const std::string paused_task = other.start(other.request(DocumentAgentDeliveryMode::Answer));
  other.model().fail(account::AccountErrorKind::AgentQuotaExceeded);
  DocumentAgentLoopServices services = other.services();
  ASSERT_FALSE(run_document_agent_loop(services, testing::overview_with(),
                                       BeginDocumentAgentRun{paused_task}));
  const auto interrupted =
      agent::testing::must(storage::get_latest_task_run(other.repository(), paused_task));
  ASSERT_TRUE(interrupted);
  agent::RunnerContext other_context{other.repository(), other.clock()};
  // The same call on an interrupted run must change nothing, so a caller can use it after any
  // error without first telling the two situations apart.
  fail_document_agent_run_left_active(other_context, interrupted->run.contract.run_id);
  EXPECT_EQ(agent::testing::must(
                storage::get_task_run(other.repository(), interrupted->run.contract.run_id))
                .run.state,
            AgentRunState::Interrupted);
}

// The overview is checked before the task is looked up. The made-up task id proves the order: the
// capability error comes back, not one about a missing task, and no connection is opened.
TEST(DocumentAgentDrive, RefusesAnOverviewWithoutCapabilitiesBeforeReadingAnything) {
  DocumentAgentWorld world;
  DocumentAgentLoopServices services = world.services();
  int fetched = 0;
  auto refused = drive_document_agent_loop_v1_body(
      services,
      [&]() -> account::AccountResult<account::GatewayOverview> {
        ++fetched;
        return testing::overview_with(std::nullopt);
      },
      BeginDocumentAgentRun{"no-such-task"});
  EXPECT_EQ(code_of(refused),
            "DOCUMENT_AGENT_CAPABILITY_UNAVAILABLE "
            "当前 Agent 服务尚未开放此文档工作区协议，请继续使用快速编辑。");
  // The overview is fetched exactly once, and a missing capability does not lead to a second try.
  EXPECT_EQ(fetched, 1);
  EXPECT_EQ(world.opened_connections(), 0);

  auto failed = drive_document_agent_loop_v1_body(
      services,
      []() -> account::AccountResult<account::GatewayOverview> {
        return std::unexpected(account::AccountErrorKind::LoginRequired);
      },
      BeginDocumentAgentRun{"no-such-task"});
  ASSERT_FALSE(failed);
  // A failed fetch keeps its account error, so the front end sees that a login is required and not
  // that the service lacks the protocol.
  EXPECT_EQ(failed.error(),
            account::account_command_error(account::AccountErrorKind::LoginRequired));
  EXPECT_EQ(world.opened_connections(), 0);
}

// Runner errors fall into three groups: those the user can act on get their own code and text,
// internal ones share a general code with a diagnostic id, and storage errors keep the code of the
// storage mapping.
TEST(DocumentAgentRuntimeErrors, MapToTheCodesTheFrontEndKnows) {
  using Kind = DocumentAgentRunnerError::Kind;
  struct Case {
    Kind kind;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Kind::ResourceStale,
       "DOCUMENT_AGENT_RESOURCE_STALE 文档或资料已发生变化，请基于最新内容重新检查。"},
      {Kind::CoverageIncomplete,
       "DOCUMENT_AGENT_COVERAGE_INCOMPLETE 全文覆盖尚未闭合，请基于最新内容重新发起检查。"},
      {Kind::WorkBudgetExhausted,
       "DOCUMENT_AGENT_WORK_BUDGET_EXHAUSTED 本次全文检查的工作预算已用完，请确认追加预算。"},
  };
  for (const Case& c : cases) {
    const commands::CommandError error =
        map_document_agent_runtime_error(DocumentAgentRunnerError::of(c.kind, "detail"));
    EXPECT_EQ(std::string(error.code) + " " + error.message, c.expected);
    // These errors explain themselves to the user, so no diagnostic id is attached.
    EXPECT_FALSE(error.diagnostic_id);
  }
  for (Kind kind : {Kind::RuntimeInvariant, Kind::RunTransitionRefused, Kind::ContractMismatch,
                    Kind::InvalidToolCall}) {
    const commands::CommandError error =
        map_document_agent_runtime_error(DocumentAgentRunnerError::of(kind, "secret detail"));
    EXPECT_EQ(error.code, "DOCUMENT_AGENT_INTERNAL");
    ASSERT_TRUE(error.diagnostic_id);
    // The whole message is compared, so the runner's detail text cannot slip into it: the user
    // sees the fixed sentence and the diagnostic suffix, nothing more.
    EXPECT_EQ(error.message, commands::message_with_diagnostic_suffix(kDocumentAgentInternalMessage,
                                                                      *error.diagnostic_id));
  }
  // A storage error wrapped in a runner error must come out with the same code as one mapped
  // directly, so that passing through the runner does not turn it into an internal error.
  const storage::StorageError missing = storage::StorageError::not_found("run", "r1");
  EXPECT_EQ(map_document_agent_runtime_error(DocumentAgentRunnerError::from_storage(missing)).code,
            commands::map_storage_error(missing).code);
}

}  // namespace
}  // namespace orbel::desktop::task_runtime
