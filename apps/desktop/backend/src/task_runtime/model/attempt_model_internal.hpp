#pragma once
// The model client of one task attempt: an `agent::AgentModelRuntime` that owns what its calls go
// through (the account's gateway calls, the provider calls over the application's provider
// runtime) and records the attempt's route on the task as it is chosen. The four runners build it
// through their own names of one constructor; they differ in nothing but the name.
//
// Building does no I/O and takes no application lock: it reads the provider settings generation
// and copies what the later route decisions need.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/model/byok_runtime_internal.hpp"
#include "agent/model/model_client_internal.hpp"
#include "command/app_state.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/storage/tasks/task_model_routes.hpp"
#include "task_runtime/access/workspace_access_internal.hpp"

namespace orbel::shell {
class EventBus;
}

namespace orbel::desktop::task_runtime {

// Where a chosen route is stored and announced ("agent-model-route-changed"). All three must
// outlive the runtime.
struct AttemptRouteObserver {
  commands::AppState& state;
  std::string task_id;
  shell::EventBus& events;
};

struct AttemptModelInputs {
  const AgentAccountContext& account;
  agent::ByokRuntime& byok;
  std::string profile_id;         // the personal quota key
  std::string profile_directory;  // where the provider settings lie
  std::int64_t attempt = 0;
  // The task's latest stored route; it pins the attempt's route only when it is this attempt's.
  std::optional<storage::TaskModelRoute> stored_route;
  AttemptRouteObserver observer;
  const core::Clock* clock = nullptr;  // the system clock when null
};

std::unique_ptr<agent::AgentModelClient> build_document_runtime_context(AttemptModelInputs inputs);

inline std::unique_ptr<agent::AgentModelClient> build_document_runtime_context_for_edit(
    AttemptModelInputs inputs) {
  return build_document_runtime_context(std::move(inputs));
}
inline std::unique_ptr<agent::AgentModelClient> build_document_runtime_context_for_conversation(
    AttemptModelInputs inputs) {
  return build_document_runtime_context(std::move(inputs));
}
inline std::unique_ptr<agent::AgentModelClient> build_document_runtime_context_for_intent(
    AttemptModelInputs inputs) {
  return build_document_runtime_context(std::move(inputs));
}
inline std::unique_ptr<agent::AgentModelClient> build_document_runtime_context_for_document_loop(
    AttemptModelInputs inputs) {
  return build_document_runtime_context(std::move(inputs));
}

}  // namespace orbel::desktop::task_runtime
