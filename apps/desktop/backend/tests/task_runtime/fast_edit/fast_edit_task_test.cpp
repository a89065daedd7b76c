// One fast-edit attempt from a stored task to a stored outcome, with a scripted model client:
// the pending proposal with its citations and summary, the progress stages, the mode each scope
// chooses, and every failure leaving the task failed rather than running.

#include "task_runtime/fast_edit/fast_edit_task_internal.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/gateway_agents/gateway_agents_test_support.hpp"
#include "orbel/storage/tasks/task_proposal_ops.hpp"
#include "task_runtime/fast_edit/fast_edit_test_support.hpp"
#include "task_runtime/rules/scope_builders_internal.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using agent::testing::content_envelope;
using agent::testing::ScriptedModelClient;
using core::TaskState;
using storage::TaskDetail;

// A single-block draft reply.
std::string draft_reply(std::string_view content, std::string_view cited = "") {
  // The content goes through json_string, so quotes in it are escaped, while cited is pasted in as
  // it stands. A caller therefore passes ids that already carry their quotes and commas, such as
  // "s1-c0","s1-c2".
  return content_envelope(R"({"kind":"paragraph","content":)" +
                          agent::testing::json_string(content) + R"(,"citedChunkIds":[)" +
                          std::string(cited) + "]}");
}

// gtest builds a new fixture for each test, so every test starts from its own workspace, event log
// and scripted client. Replies have to be queued on the client before the attempt runs, and its
// recorded calls are read afterwards.
class FastEditTaskTest : public ::testing::Test {
 protected:
  // Runs the attempt directly rather than through run_edit_task, so the "queued", "awaitingReview"
  // and "failed" stages, which that outer function announces, do not show up in tests that use
  // this helper.
  commands::Result<TaskDetail> execute(const std::string& task_id) {
    return execute_task_attempt(world_.state(), world_.events(), client_, task_id);
  }

  testing::FastEditWorld world_;
  ScriptedModelClient client_;
};

TEST_F(FastEditTaskTest, SingleBlockEndsWithAPendingProposal) {
  world_.store_task("t1", {"d1-b1"});
  // More than one delta is needed to show that "streaming" is announced once. With three deltas,
  // an announcement for each would put the stage in the list three times.
  client_.deltas_per_call = 3;
  client_.reply(draft_reply("Second, tighter."));
  auto done = execute("t1");
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(done->task.status, TaskState::AwaitingReview);
  EXPECT_EQ(done->task.attempt, 1);
  ASSERT_EQ(done->proposals.size(), 1U);
  const core::PatchProposal& proposal = done->proposals[0].proposal;
  EXPECT_EQ(proposal.document_id, "d1");
  EXPECT_EQ(proposal.base_revision, world_.document().revision);
  ASSERT_EQ(proposal.operations.size(), 1U);
  const auto& replace = std::get<core::ReplaceBlock>(proposal.operations[0]);
  EXPECT_EQ(replace.block_id, "d1-b1");
  // Index 1 is d1-b1, as the block ids count from zero. The guard is the hash of the block as
  // stored, not of the replacement text, so a change to the block after the proposal can be
  // noticed.
  EXPECT_EQ(replace.expected_hash, world_.document().blocks[1].content_hash);
  EXPECT_EQ(replace.replacement.content, "Second, tighter.");
  EXPECT_EQ(done->messages.back().content, "已生成局部变更，等待你的审阅。");
  // Reads the task again from storage, so the returned record has to match what was written and
  // cannot be a version that exists in memory alone.
  EXPECT_EQ(done->task, world_.task("t1").task);

  // One "replaceBlock" call, which saw the current document and the one target.
  ASSERT_EQ(client_.calls.size(), 1U);
  // The task input travels as JSON inside a JSON string, so its quotes reach the request with a
  // backslash in front. The raw string has to contain those backslashes to match.
  EXPECT_NE(client_.calls[0].request.find(R"(\"operation\":\"replaceBlock\")"), std::string::npos);
  EXPECT_NE(client_.calls[0].request.find(R"(\"blockId\":\"d1-b1\")"), std::string::npos);
  // Streaming is announced once however many deltas arrive.
  EXPECT_EQ(world_.stages(),
            (std::vector<std::string>{"preparing", "generating", "streaming", "validating"}));
}

TEST_F(FastEditTaskTest, AContinuedAttemptStartsFromTheSupersededProposal) {
  world_.store_task("t1", {"d1-b1"});
  client_.reply(draft_reply("Second, tighter."));
  ASSERT_TRUE(execute("t1").has_value());
  {
    // Continuing queues the task with the user's new turn, as the continue command does.
    auto repository = world_.state().document_repository.lock();
    // The surrounding braces release the repository before execute runs on the same state. The
    // fixture's own helpers, such as task(), also lock it on each call.
    agent::testing::must(storage::queue_task_attempt(**repository, "t1", "Shorter still."));
  }
  client_.reply(draft_reply("Tight."));
  auto done = execute("t1");
  ASSERT_TRUE(done.has_value()) << done.error().message;
  ASSERT_EQ(done->task.status, TaskState::AwaitingReview) << done->task.last_error.value_or("");
  EXPECT_EQ(done->task.attempt, 2);
  ASSERT_EQ(done->proposals.size(), 2U);
  // The earlier proposal is kept and marked rather than deleted, so the new one is at index 1 and
  // the list grows by one with this second attempt.
  EXPECT_EQ(done->proposals[0].status, storage::TaskProposalStatus::Superseded);
  // The model saw the newest instruction and the block as the earlier proposal left it; the new
  // operation is still guarded by the stored block.
  const std::string& request = client_.calls[1].request;
  EXPECT_NE(request.find(R"(\"instruction\":\"Shorter still.\")"), std::string::npos) << request;
  EXPECT_NE(request.find(R"(\"content\":\"Second, tighter.\")"), std::string::npos);
  const auto& replace = std::get<core::ReplaceBlock>(done->proposals[1].proposal.operations[0]);
  // The first proposal was not applied, so the document still holds "Second paragraph." and the
  // guard must be the hash of that text. A hash of "Second, tighter." would match no stored block.
  EXPECT_EQ(replace.expected_hash, world_.document().blocks[1].content_hash);
  EXPECT_EQ(replace.replacement.content, "Tight.");
}

TEST_F(FastEditTaskTest, SeveralBlocksRewriteEachTarget) {
  world_.store_task("t1", {"d1-b0", "d1-b1"});
  client_.overview = account::GatewayOverview{"personal", "user-1", std::nullopt, std::nullopt,
                                              account::GatewayAgentCapabilities{}};
  // The capabilities start from their defaults and just the output limit is set. It has to be in
  // place before execute, since the attempt works with the client as it finds it.
  client_.overview->agent_capabilities->max_output_tokens = 8192;
  // With several targets each replacement names its block, unlike the single-block reply of
  // draft_reply, which carries one content and no block id.
  client_.reply(
      content_envelope(R"({"replacements":[{"blockId":"d1-b0","selectedMarkdown":"One."},)"
                       R"({"blockId":"d1-b1","selectedMarkdown":"Two."}],"citedChunkIds":[]})"));
  auto done = execute("t1");
  ASSERT_TRUE(done.has_value()) << done.error().message;
  ASSERT_EQ(done->task.status, TaskState::AwaitingReview) << done->task.last_error.value_or("");
  const auto& operations = done->proposals[0].proposal.operations;
  ASSERT_EQ(operations.size(), 2U);
  EXPECT_EQ(std::get<core::ReplaceBlock>(operations[0]).replacement.content, "One.");
  EXPECT_EQ(std::get<core::ReplaceBlock>(operations[1]).block_id, "d1-b1");
  EXPECT_NE(client_.calls[0].request.find(R"(\"operation\":\"replaceDocumentBlocks\")"),
            std::string::npos);
}

TEST_F(FastEditTaskTest, ExactSelectionReplacesOnlyTheSelectedText) {
  // The callback swaps in a whole new scope, so the block list passed to store_task no longer
  // counts. It runs before store_task computes the scope hash, which keeps the stored hash in step
  // with the new scope.
  world_.store_task("t1", {"d1-b0"}, {}, [&](core::TaskRecord& task) {
    auto scope = build_text_selection_scope("t1", task.scope.instruction, world_.document(),
                                            {{"d1-b0", 0, 5}}, world_.clock());
    // A failed ASSERT inside a lambda returns from the lambda alone. The test would go on with the
    // scope that store_task had built, so later failures may follow from this one.
    ASSERT_TRUE(scope.has_value()) << scope.error().debug_string();
    task.scope = *scope;
  });
  client_.reply(content_envelope(
      R"({"replacements":[{"blockId":"d1-b0","selectedMarkdown":"Opening"}],"citedChunkIds":[]})"));
  auto done = execute("t1");
  ASSERT_TRUE(done.has_value()) << done.error().message;
  ASSERT_EQ(done->task.status, TaskState::AwaitingReview) << done->task.last_error.value_or("");
  const auto& replace = std::get<core::ReplaceBlock>(done->proposals[0].proposal.operations[0]);
  // The selection 0 to 5 of "First paragraph." is "First". The model returns "Opening" for that
  // part, and the operation still replaces the whole block, with " paragraph." carried over from
  // the stored text.
  EXPECT_EQ(replace.replacement.content, "Opening paragraph.");
  // The selection call: its own operation, prompt and output limit, and only the selected text.
  const std::string& request = client_.calls[0].request;
  EXPECT_NE(request.find(R"(\"operation\":\"replaceSelection\")"), std::string::npos);
  EXPECT_NE(request.find(R"(\"selectedMarkdown\":\"First\")"), std::string::npos);
  // This member sits at the top level of the request and not in the nested input, so its quotes
  // have no backslashes, unlike the two searches above.
  EXPECT_NE(request.find(R"("maxOutputTokens":4096)"), std::string::npos);
  EXPECT_NE(request.find("你是 Kez Orbel 的精确选区编辑 Agent。"), std::string::npos);
}

TEST_F(FastEditTaskTest, InsertionAddsBlocksAfterTheAnchorAndCitesTheInsertedBlock) {
  // The source is stored first because its record is frozen into the scope. Two chunks give the
  // ids s1-c0 and s1-c1, and the reply cites the second.
  const core::SourceFile s1 = world_.store_source("s1", 2);
  world_.store_task("t1", {"d1-b2"}, {s1}, [&](core::TaskRecord& task) {
    auto scope = build_document_edit_scope("t1", task.scope.instruction, world_.document(), "d1-b2",
                                           world_.clock());
    ASSERT_TRUE(scope.has_value()) << scope.error().debug_string();
    // store_task froze s1 into the scope it built, but that scope is being replaced. The builder
    // is given no sources, so they must be frozen again or the new scope would lack s1.
    auto frozen =
        core::freeze_task_source_files(*scope, std::vector<core::SourceFile>{s1}, world_.clock());
    ASSERT_TRUE(frozen.has_value()) << frozen.error().debug_string();
    task.scope = *frozen;
    // store_task marks tasks as Inline by default, so a task for the document entry point has to
    // set it here.
    task.entry_point = core::TaskEntryPoint::Document;
  });
  client_.reply(content_envelope(
      R"({"title":"Ignored","blocks":[{"kind":"paragraph","content":"Added one."},)"
      R"({"kind":"paragraph","content":"Added two."}],"citedChunkIds":["s1-c1"]})"));
  auto done = execute("t1");
  ASSERT_TRUE(done.has_value()) << done.error().message;
  ASSERT_EQ(done->task.status, TaskState::AwaitingReview) << done->task.last_error.value_or("");
  const auto& operations = done->proposals[0].proposal.operations;
  // One operation for each block in the reply. The title in the reply adds none, which is why two
  // blocks give exactly two operations.
  ASSERT_EQ(operations.size(), 2U);
  const auto& first = std::get<core::InsertBlock>(operations[0]);
  EXPECT_EQ(first.after_block_id, "d1-b2");
  EXPECT_EQ(first.block.content, "Added one.");
  ASSERT_EQ(done->citations.size(), 1U);
  // The inserted block gets its id during the attempt, so the test compares with the id in the
  // operation rather than a literal. The citation points at the new block, not at the anchor
  // d1-b2.
  EXPECT_EQ(done->citations[0].target_block_id, first.block.id);
  EXPECT_NE(client_.calls[0].request.find(R"(\"operation\":\"insertBlocksAfterAnchor\")"),
            std::string::npos);
}

TEST_F(FastEditTaskTest, CitationsOfRetrievedChunksAreStoredAndCounted) {
  const core::SourceFile s1 = world_.store_source("s1", 3);
  world_.store_task("t1", {"d1-b0"}, {s1});
  client_.reply(draft_reply("First, with a source.", R"("s1-c0","s1-c2")"));
  auto done = execute("t1");
  ASSERT_TRUE(done.has_value()) << done.error().message;
  ASSERT_EQ(done->task.status, TaskState::AwaitingReview) << done->task.last_error.value_or("");
  ASSERT_EQ(done->citations.size(), 2U);
  EXPECT_EQ(done->citations[0].chunk_id, "s1-c0");
  EXPECT_EQ(done->citations[0].target_block_id, "d1-b0");
  EXPECT_EQ(done->citations[0].proposal_id, done->proposals[0].proposal.id);
  // Sequence numbers count from zero, so the second citation has 1. It refers to chunk 2 because
  // the reply skipped s1-c1.
  EXPECT_EQ(done->citations[1].sequence, 1);
  EXPECT_EQ(done->citations[1].excerpt, "chunk 2 of s1 alpha");
  EXPECT_EQ(done->messages.back().content,
            "已生成局部变更，并附上 2 条本地资料引用，等待你的审阅。");
  // The retrieved chunks went to the model.
  EXPECT_NE(client_.calls[0].request.find("chunk 1 of s1 alpha"), std::string::npos);
}

TEST_F(FastEditTaskTest, AFailedSourceIsSkippedSilently) {
  const core::SourceFile ready = world_.store_source("s1", 1);
  core::SourceFile failed = world_.store_source("s2", 1);
  {
    auto repository = world_.state().document_repository.lock();
    // The record is replaced by the one returned after the failure, so the scope freezes the
    // source in its failed state. Keeping the earlier record would freeze it as it was before the
    // failure.
    failed = agent::testing::must(storage::mark_source_parse_failed(**repository, "s2", "broken"));
  }
  world_.store_task("t1", {"d1-b0"}, {ready, failed});
  client_.reply(draft_reply("Fine."));
  auto done = execute("t1");
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(done->task.status, TaskState::AwaitingReview) << done->task.last_error.value_or("");
  EXPECT_NE(client_.calls[0].request.find("chunk 0 of s1 alpha"), std::string::npos);
}

TEST_F(FastEditTaskTest, ModelFailureIsStoredOnTheTask) {
  world_.store_task("t1", {"d1-b0"});
  client_.fail(agent::AccountErrorKind::GatewayUnavailable);
  auto done = execute("t1");
  // Answered as the failed task, not as an error, and nothing is left running.
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(done->task.status, TaskState::Failed);
  ASSERT_TRUE(done->task.last_error.has_value());
  // Only the beginning is compared, because the message continues with a diagnostic number that
  // the test does not know beforehand.
  EXPECT_TRUE(
      done->task.last_error->starts_with("Agent 服务暂时不可用；本地编辑不受影响（诊断编号："))
      << *done->task.last_error;
  EXPECT_TRUE(done->proposals.empty());
  EXPECT_EQ(world_.task("t1").task.status, TaskState::Failed);
}

TEST_F(FastEditTaskTest, OrganizationRequiredIsStoredAndAnsweredAsTheError) {
  world_.store_task("t1", {"d1-b0"});
  // Unlike an unavailable gateway, this kind comes back to the caller as an error with its own
  // code. The task is still stored as failed, so both the answer and the stored record are
  // checked.
  client_.fail(agent::AccountErrorKind::OrganizationRequired);
  auto done = execute("t1");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().code, "AGENT_ORGANIZATION_REQUIRED");
  const TaskDetail stored = world_.task("t1");
  EXPECT_EQ(stored.task.status, TaskState::Failed);
  // The stored text and the returned message must be the same, so that reopening the task shows
  // what the caller was told.
  EXPECT_EQ(stored.task.last_error, done.error().message);
}

// A model client that changes the document while "the model" works, between the two phases.
class EditingDuringCall : public ScriptedModelClient {
 public:
  // Keeps a reference, so the world must outlive the client. In the test below the world is a
  // fixture member and the client a local, which gives that order.
  explicit EditingDuringCall(testing::FastEditWorld& world) : world_(world) {}
  // Moves the revision first and then lets the scripted reply through, so the model call itself
  // succeeds and the later document check is what fails. exec locks the repository, so this relies
  // on the attempt not holding it during the call.
  agent::ModelCallResult stream_model_turn(std::string_view key, const core::JsonValue& request,
                                           const agent::ModelProgress& progress) override {
    world_.exec("UPDATE documents SET revision = revision + 1 WHERE id = 'd1'");
    return ScriptedModelClient::stream_model_turn(key, request, progress);
  }

 private:
  testing::FastEditWorld& world_;
};

TEST_F(FastEditTaskTest, ADocumentChangedDuringTheCallFailsInTheSecondPhase) {
  world_.store_task("t1", {"d1-b0"});
  EditingDuringCall client(world_);
  client.reply(draft_reply("Too late."));
  // Called directly because the fixture's execute always passes client_, and this test needs its
  // own client.
  auto done = execute_task_attempt(world_.state(), world_.events(), client, "t1");
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(done->task.status, TaskState::Failed);
  EXPECT_TRUE(done->proposals.empty());
  EXPECT_EQ(done->task.last_error, "文档内容已在任务开始后变化，请重新创建任务");
  // The reply was received and the failure came while checking it. The attempt function adds no
  // "failed" stage of its own, so "validating" stays last.
  EXPECT_EQ(world_.stages().back(), "validating");
}

TEST_F(FastEditTaskTest, ScopeFailuresBeforeTheCallAreStoredToo) {
  // Full-coverage sources over 128 chunks: the attempt fails before any model call.
  const core::SourceFile big = world_.store_source("s1", 129);
  // 129 chunks is the smallest count above the bound of 128. The mode is changed in the callback
  // so that the scope hash is computed with it.
  world_.store_task("t1", {"d1-b0"}, {big}, [](core::TaskRecord& task) {
    task.scope.read_scope.mode = core::ReadMode::FullCoverage;
  });
  auto done = execute("t1");
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(done->task.status, TaskState::Failed);
  EXPECT_EQ(done->task.last_error,
            "全文读取资料超过当前本地执行器上限，请拆分文件或改用相关片段模式");
  EXPECT_TRUE(client_.calls.empty());
  EXPECT_EQ(world_.stages(), (std::vector<std::string>{"preparing"}));
}

TEST_F(FastEditTaskTest, AnAttemptStorageRefusesToBeginLeavesTheTaskUntouched) {
  world_.store_task("t1", {"d1-b0"});
  // The revision moves after the task froze it, so the task is already one behind when the attempt
  // begins. A change during the call fails a running attempt, while this one is refused before it
  // starts and the task stays queued.
  world_.exec("UPDATE documents SET revision = revision + 1 WHERE id = 'd1'");
  auto done = execute("t1");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().code, "INVALID_CHANGE");
  EXPECT_EQ(world_.task("t1").task.status, TaskState::Queued);
  EXPECT_TRUE(client_.calls.empty());
}

TEST_F(FastEditTaskTest, AnExternalAgentTaskIsRefusedUntouched) {
  world_.store_task("t1", {"d1-b0"}, {}, [](core::TaskRecord& task) {
    task.origin = core::TaskOriginExternalAgent{"grant-1", "Helper"};
  });
  auto done = execute("t1");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().code, "PERMISSION_DENIED");
  EXPECT_EQ(done.error().message, "外部 Agent 提案不能继续、重试或通过 AI Gateway 执行。");
  const TaskDetail stored = world_.task("t1");
  EXPECT_EQ(stored.task.status, TaskState::Queued);
  // The attempt counter is still at its starting value, so a refusal does not use up an attempt.
  EXPECT_EQ(stored.task.attempt, 0);
  EXPECT_TRUE(world_.stages().empty());
}

TEST_F(FastEditTaskTest, RunEditTaskBuildsTheClientForTheNextAttemptAndReportsTheOutcome) {
  world_.store_task("t1", {"d1-b2"});
  std::vector<std::int64_t> attempts;
  const EditModelClientFactory factory = [&](std::int64_t attempt,
                                             const std::optional<storage::TaskModelRoute>& route)
      -> commands::Result<std::unique_ptr<agent::AgentModelClient>> {
    // The stored task has attempt 0, so the factory is told 1, the number the run is about to
    // begin. Recording the values also shows that the factory is called once.
    attempts.push_back(attempt);
    EXPECT_FALSE(route.has_value());
    auto client = std::make_unique<ScriptedModelClient>();
    client->reply(draft_reply("Third, better."));
    return client;
  };
  auto done = run_edit_task(world_.state(), world_.events(), factory, "t1");
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(done->task.status, TaskState::AwaitingReview);
  EXPECT_EQ(attempts, (std::vector<std::int64_t>{1}));
  // The run puts "queued" before and "awaitingReview" after the stages of the attempt itself.
  // "streaming" is missing because this client is not set to send deltas.
  EXPECT_EQ(world_.stages(), (std::vector<std::string>{"queued", "preparing", "generating",
                                                       "validating", "awaitingReview"}));

  // A refused client is answered as it is and leaves the task queued.
  world_.store_task("t2", {"d1-b2"});
  const EditModelClientFactory refusing = [](std::int64_t,
                                             const std::optional<storage::TaskModelRoute>&)
      -> commands::Result<std::unique_ptr<agent::AgentModelClient>> {
    return std::unexpected(commands::command_error("ACCOUNT_SESSION_CHANGED", "changed"));
  };
  auto refused = run_edit_task(world_.state(), world_.events(), refusing, "t2");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "ACCOUNT_SESSION_CHANGED");
  // The log also holds the stages of t1, so only the last one is checked. "queued" goes out before
  // the factory is asked, and a refusal there is not followed by "failed".
  EXPECT_EQ(world_.stages().back(), "queued");
  EXPECT_EQ(world_.task("t2").task.status, TaskState::Queued);

  // An attempt answered as an error (here the external agent's task) is announced as failed.
  world_.store_task("t3", {"d1-b2"}, {}, [](core::TaskRecord& task) {
    task.origin = core::TaskOriginExternalAgent{"grant-1", "Helper"};
  });
  auto external = run_edit_task(world_.state(), world_.events(), factory, "t3");
  ASSERT_FALSE(external.has_value());
  EXPECT_EQ(external.error().code, "PERMISSION_DENIED");
  // Here the factory is the working one and the attempt itself is refused, which does announce
  // "failed", in contrast to the refused client above.
  EXPECT_EQ(world_.stages().back(), "failed");
}

}  // namespace
}  // namespace orbel::desktop::task_runtime
