// The model client of a task attempt as built for the runners: which route its first call takes
// from the stored route, where that route is recorded, and that the provider settings generation
// is the one current when it was built. No gateway or provider answers: calls fail, and the route
// they took shows in the kind of the failure and in what was recorded.

#include "task_runtime/model/attempt_model_internal.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/runtime.hpp"
#include "agent/byok/settings_file_internal.hpp"
#include "agent/model/route_recorder_internal.hpp"
#include "agent/stored_workspace.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/net/url.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "shared/commands_test_support.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using account::AccountErrorKind;
using agent::testing::must;

class AttemptModelTest : public ::testing::Test {
 protected:
  AttemptModelTest() {
    auto repository = must(storage::open_memory_database(clock_));
    const core::Document document = agent::testing::store_paragraph_document(
        repository, clock_, "d1", repository.default_workspace_id(), {"alpha"});
    core::TaskRecord task;
    task.task_id = "t1";
    task.primary_document_id = document.id;
    core::TaskScope& scope = task.scope;
    scope.task_id = task.task_id;
    scope.instruction = "tidy";
    scope.level = core::ScopeLevel::Blocks;
    scope.read_scope.note_ids = {document.id};
    for (const core::Block& b : document.blocks) {
      scope.read_scope.block_ids.push_back(b.id);
      scope.read_scope.frozen_blocks.push_back({b.id, b.version, b.content_hash});
    }
    scope.read_scope.frozen_documents = {{document.id, document.revision}};
    scope.read_scope.frozen_at = clock_.now();
    scope.write_scope.note_ids = {document.id};
    scope.write_scope.block_ids = {document.blocks[0].id};
    task.scope_hash = core::task_scope_hash(scope);
    task.created_at = task.updated_at = clock_.now();
    task.workspace_id = repository.default_workspace_id();
    must(storage::create_task(repository, task,
                              core::TaskMessage{"m1", "t1", 0, core::TaskMessageRole::User,
                                                scope.instruction, task.created_at}));
    must(storage::begin_task_attempt(repository, "t1", std::nullopt));
    app().manage<commands::AppState>(
        commands::AppStateParts{std::move(repository), dir_ / "sources"});
    state_ = app().try_state<commands::AppState>();
    // The account's own client, its services on a local port nobody serves.
    auto runtime = account::build_account_runtime("device-1", dir_.path(), "com.kez.orbel.test");
    if (runtime->client) account_.client = *runtime->client;
    account_.client.account_origin = *net::parse_url("https://127.0.0.1:9/");
    account_.client.gateway_origin = *net::parse_url("https://127.0.0.1:9/");
  }

  shell::App& app() { return running_.app(); }

  std::unique_ptr<agent::AgentModelClient> build(std::string task_id, std::int64_t attempt,
                                                 std::optional<storage::TaskModelRoute> stored) {
    return build_document_runtime_context_for_edit(AttemptModelInputs{
        account_, byok_, "profile-1", dir_.path(), attempt, std::move(stored),
        AttemptRouteObserver{*state_, std::move(task_id), app().events()}, &clock_});
  }

  static storage::TaskModelRoute byok_route(std::int64_t attempt) {
    storage::TaskModelRoute route;
    route.attempt = attempt;
    route.route = storage::ModelRoute::Byok;
    route.fallback_reason = storage::ModelFallbackReason::PersonalDailyQuotaExhausted;
    route.endpoint_host = "models.example.test";
    route.updated_at = core::Timestamp{};
    return route;
  }

  static AccountErrorKind failure_of(agent::AgentModelClient& client) {
    auto reply = client.request_model_json("key-1", core::JsonValue(core::JsonObject{}),
                                           std::chrono::seconds(5));
    EXPECT_FALSE(reply);
    return reply ? AccountErrorKind::StateUnavailable : reply.error().kind;
  }

  std::vector<std::string> route_events() {
    std::vector<std::string> out;
    for (const auto& e : app().events().log()) {
      if (e.event == agent::kAgentModelRouteChangedEvent) out.push_back(e.payload_json);
    }
    return out;
  }

  std::optional<storage::TaskModelRoute> stored_route() {
    auto repository = state_->document_repository.lock();
    return must(storage::get_task_detail(**repository, "t1")).latest_model_route;
  }

  testing::TempDir dir_;
  core::SystemClock clock_;
  AgentAccountContext account_{{}, "user-1", "device-1", std::nullopt};
  agent::ByokRuntime byok_{agent::create_byok_provider_runtime({})};
  testing::RunningTestApp running_;
  commands::AppState* state_ = nullptr;
};

// A provider route stored for this very attempt pins it: the call goes to the provider (here
// without settings) and nothing new is recorded; a missing model or fingerprint is no obstacle.
TEST_F(AttemptModelTest, TheAttemptsOwnProviderRouteIsKept) {
  auto client = build("t1", 1, byok_route(1));
  EXPECT_EQ(failure_of(*client), AccountErrorKind::ByokNotConfigured);
  EXPECT_TRUE(route_events().empty());
  EXPECT_FALSE(stored_route());
}

// A route of an earlier attempt says nothing: the attempt starts undecided, goes to the gateway
// and records that on its own task and attempt, with the event; unnamed, it records nothing.
TEST_F(AttemptModelTest, AnEarlierAttemptsRouteIsIgnoredAndTheNewRouteRecorded) {
  auto unnamed = build("", 1, std::nullopt);
  EXPECT_NE(failure_of(*unnamed), AccountErrorKind::ByokNotConfigured);
  EXPECT_TRUE(route_events().empty());

  auto client = build("t1", 1, byok_route(0));
  EXPECT_NE(failure_of(*client), AccountErrorKind::ByokNotConfigured);
  const auto recorded = stored_route();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->attempt, 1);
  EXPECT_EQ(recorded->route, storage::ModelRoute::Platform);
  const auto events = route_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("taskId":"t1")"), std::string::npos) << events[0];
}

// The generation is read when the client is built: a settings change afterwards cancels its
// provider work instead of being picked up.
TEST_F(AttemptModelTest, ASettingsChangeAfterBuildingCancelsProviderCalls) {
  auto client = build("t1", 1, byok_route(1));
  byok_.bump_generation();
  EXPECT_EQ(failure_of(*client), AccountErrorKind::ByokRequestCancelled);
  auto rebuilt = build("t1", 1, byok_route(1));
  EXPECT_EQ(failure_of(*rebuilt), AccountErrorKind::ByokNotConfigured);
}

}  // namespace
}  // namespace orbel::desktop::task_runtime
