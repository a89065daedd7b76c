// A workspace draft task start whose first attempt is the real fast edit, with a scripted model
// client: the draft of the new document comes back as a pending proposal, and a failed model
// call leaves the draft and a failed task.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/gateway_agents/gateway_agents_test_support.hpp"
#include "orbel/shell/events.hpp"
#include "task_runtime/workspace/workspace_task_internal.hpp"
#include "task_runtime/workspace/workspace_test_support.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using agent::testing::content_envelope;
using agent::testing::ScriptedModelClient;

// The attempt owns its client; this one hands the calls it saw back when the attempt drops it.
class KeptClient : public ScriptedModelClient {
 public:
  explicit KeptClient(std::vector<agent::testing::RecordedCall>& sink) : sink_(sink) {}
  ~KeptClient() override { sink_ = calls; }

 private:
  std::vector<agent::testing::RecordedCall>& sink_;
};

class WorkspaceFastEditTest : public testing::WorkspaceFixture {
 protected:
  // Each attempt gets a fresh client scripted by `script_`.
  EditModelClientFactory factory() {
    return [this](std::int64_t, const std::optional<storage::TaskModelRoute>&)
               -> commands::Result<std::unique_ptr<agent::AgentModelClient>> {
      auto client = std::make_unique<KeptClient>(calls_);
      script_(*client);
      return client;
    };
  }

  commands::Result<WorkspaceTaskStartResult> start() {
    WorkspaceTaskStartArguments arguments{
        "Summarise the apricot notes", {"m1", "m2"}, "Apricot summary", {"apricot", {}, {}, {}}};
    return start_workspace_task_body(state_, std::move(arguments), events_, factory());
  }

  shell::EventBus bus_;
  AgentTaskEvents events_{bus_, clock_};
  std::function<void(ScriptedModelClient&)> script_;
  std::vector<agent::testing::RecordedCall> calls_;
};

TEST_F(WorkspaceFastEditTest, TheFirstAttemptProposesTheDraftOfTheNewDocument) {
  store("m1", {"apricot harvest in June"});
  store("m2", {"apricot jam recipe"});
  script_ = [](ScriptedModelClient& client) {
    client.reply(content_envelope(
        R"({"kind":"paragraph","content":"Apricots: harvest and jam.","citedChunkIds":[]})"));
  };

  auto started = start();
  ASSERT_TRUE(started) << started.error().message;
  // The answer's document is the draft as created, not what the proposal would make of it.
  EXPECT_EQ(started->document.revision, 0);
  ASSERT_EQ(started->document.blocks.size(), 1u);
  EXPECT_EQ(started->document.blocks[0].content, "");

  const storage::TaskDetail& detail = started->task;
  EXPECT_EQ(detail.task.status, core::TaskState::AwaitingReview);
  EXPECT_EQ(detail.task.attempt, 1);
  ASSERT_EQ(detail.proposals.size(), 1u);
  const core::PatchProposal& proposal = detail.proposals[0].proposal;
  EXPECT_EQ(proposal.document_id, started->document.id);
  ASSERT_EQ(proposal.operations.size(), 1u);
  const auto& replace = std::get<core::ReplaceBlock>(proposal.operations[0]);
  EXPECT_EQ(replace.block_id, started->document.blocks[0].id);
  EXPECT_EQ(replace.replacement.content, "Apricots: harvest and jam.");
  ASSERT_TRUE(detail.receipt);
  EXPECT_EQ(detail.receipt->searched_queries, std::vector<std::string>{"apricot"});

  // The model read both sources.
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_NE(calls_[0].request.find("apricot harvest in June"), std::string::npos);
  EXPECT_NE(calls_[0].request.find("apricot jam recipe"), std::string::npos);
  // The stored draft is untouched until the proposal is accepted.
  EXPECT_EQ(testing::must(storage::require_document(repository(), started->document.id)),
            started->document);
}

TEST_F(WorkspaceFastEditTest, AFailedModelCallLeavesTheDraftAndAFailedTask) {
  store("m1", {"apricot harvest in June"});
  store("m2", {"apricot jam recipe"});
  script_ = [](ScriptedModelClient& client) {
    client.fail(account::AccountErrorKind::GatewayUnavailable);
  };

  auto started = start();
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(started->task.task.status, core::TaskState::Failed);
  EXPECT_TRUE(started->task.task.last_error);
  EXPECT_TRUE(storage::require_document(repository(), started->document.id));
  const storage::TaskDetail stored =
      testing::must(storage::get_task_detail(repository(), started->task.task.task_id));
  EXPECT_EQ(stored.task.status, core::TaskState::Failed);
}

}  // namespace
}  // namespace orbel::desktop::task_runtime
