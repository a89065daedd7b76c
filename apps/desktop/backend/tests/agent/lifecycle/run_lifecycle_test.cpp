// The lifecycle entry points with the loop step between them, the model a scripted client.

#include <gtest/gtest.h>

#include <string>

#include "agent/gateway_agents/gateway_agents_test_support.hpp"
#include "agent/lifecycle/lifecycle_test_support.hpp"
#include "agent/runner/run_resume_internal.hpp"

namespace orbel::desktop::agent {
namespace {

using Outcome = DocumentLoopStepOutcome::Kind;
using testing::LifecycleWorld;

// A sink that asks for no stop and drops the coverage counts, so a step in these tests runs until
// the scripted model reply decides its outcome.
class NeverStop : public DocumentLoopProgressSink {
 public:
  bool stop_requested() override { return false; }
  void report_progress(const CoverageLedgerCounts&) override {}
};

// The gateway envelope of a turn of one finish_without_changes call.
std::string finish_reply(std::string_view id, std::string_view status) {
  // Tool arguments travel as a JSON string inside the JSON envelope, so the object is built first
  // and json_string then quotes and escapes it as a whole. The status is pasted in raw and must
  // hold nothing that needs escaping.
  std::string arguments = R"({"reason":"需要预算表","status":")" + std::string(status) + R"("})";
  return R"({"requestId":"gw-1","model":"m-1","finishReason":"tool_calls","message":{)"
         R"("role":"assistant","tool_calls":[{"id":)" +
         testing::json_string(id) +
         R"(,"type":"function","function":{"name":"finish_without_changes","arguments":)" +
         testing::json_string(arguments) + R"(}}]},"usage":{"inputTokens":100,"outputTokens":10}})";
}

TEST(RunLifecycle, GuidanceAfterAPauseForContextLetsTheLoopFinish) {
  LifecycleWorld world;
  world.add_task({});
  const std::string run_id = world.start();
  testing::ScriptedModelClient model;
  NeverStop sink;

  model.reply(finish_reply("call_pause", "insufficient_context"));
  auto paused = run_document_agent_loop_step(world.context(), run_id, model, sink);
  ASSERT_TRUE(paused) << paused.error().detail;
  ASSERT_EQ(paused->kind, Outcome::Interrupted);
  EXPECT_EQ(paused->interruption, core::AgentRunInterruptionReason::InsufficientContext);

  auto resumed = resume_document_agent_run_with_guidance(world.context(), run_id, "预算表在附件里");
  ASSERT_TRUE(resumed) << resumed.error().detail;

  // The next step takes the run up from modelWaiting; the model sees the guidance after the
  // paused turn's result.
  model.reply(finish_reply("call_done", "no_changes_needed"));
  auto finished = run_document_agent_loop_step(world.context(), run_id, model, sink);
  ASSERT_TRUE(finished) << finished.error().detail;
  EXPECT_EQ(finished->kind, Outcome::NoChangesNeeded);
  ASSERT_EQ(model.calls.size(), 2u);
  // Index 1 is the request of the second step, since index 0 went out before the pause. Both
  // searches return the first match, so the order check compares where each text first appears in
  // the serialized request.
  const std::string& request = model.calls[1].request;
  const std::size_t result = request.find("insufficient_context");
  const std::size_t guidance = request.find("预算表在附件里");
  ASSERT_NE(result, std::string::npos);
  ASSERT_NE(guidance, std::string::npos);
  EXPECT_LT(result, guidance);
}

TEST(RunLifecycle, RestartBeforeTheModelCallThenResumeRunsOn) {
  LifecycleWorld world;
  world.add_task({});
  const std::string run_id = world.start();
  // Nothing has been prepared or dispatched yet, so the restart leaves a plain ClientRestarted
  // interruption, which the resume without guidance accepts.
  world.restart();
  ASSERT_EQ(world.run(run_id).run.interruption->reason,
            core::AgentRunInterruptionReason::ClientRestarted);

  auto resumed = resume_document_agent_run(world.context(), run_id);
  ASSERT_TRUE(resumed) << resumed.error().detail;
  testing::ScriptedModelClient model;
  NeverStop sink;
  model.reply(finish_reply("call_done", "no_changes_needed"));
  auto finished = run_document_agent_loop_step(world.context(), run_id, model, sink);
  ASSERT_TRUE(finished) << finished.error().detail;
  EXPECT_EQ(finished->kind, Outcome::NoChangesNeeded);
  // The one recorded request is the one sent after the resume; the interrupted part of the run had
  // sent nothing.
  EXPECT_EQ(model.calls.size(), 1u);
}

// After an uncertain map call of a coverage-first run is abandoned, the loop sends the
// replacement request for the same phase instead of refusing the checkpoint.
TEST(RunLifecycle, AbandonedCoverageCallIsReplacedByTheNextModelCall) {
  LifecycleWorld world;
  world.add_task(testing::answer_task(core::ResourceRetrievalPolicy::CoverageFirst));
  const std::string run_id = world.start();
  // The dispatch has to come before the restart: it is the sent call without a recorded answer
  // that makes the interruption uncertain, which the abandonment requires.
  world.dispatch(run_id);
  world.restart();
  auto abandoned = abandon_uncertain_model_response(world.context(), run_id);
  ASSERT_TRUE(abandoned) << abandoned.error().detail;
  // Copied before the step runs, so the key seen by the client is compared with the call the
  // abandonment prepared and not with one read back afterwards.
  const core::PreparedModelCallIdentity replacement = *abandoned->checkpoint.prepared_model_call;

  testing::ScriptedModelClient model;
  NeverStop sink;
  // Only the request that goes out matters here, so the client answers with a failure. The step
  // still returns an outcome and not an error, and the request is recorded all the same.
  model.fail(AccountErrorKind::GatewayUnavailable);
  auto step = run_document_agent_loop_step(world.context(), run_id, model, sink);
  ASSERT_TRUE(step) << step.error().detail;
  ASSERT_EQ(model.calls.size(), 1u);
  EXPECT_EQ(model.calls[0].key, replacement.idempotency_key);
}

}  // namespace
}  // namespace orbel::desktop::agent
