#pragma once
// The application's route recorder: stores the route an attempt's model calls take and tells the
// front end ("agent-model-route-changed"). The configuration fingerprint is stored, never sent.

#include <string>
#include <string_view>

#include "agent/model/model_runtime_internal.hpp"

namespace orbel::shell {
class EventBus;
}
namespace orbel::desktop::commands {
class AppState;
}

namespace orbel::desktop::agent {

inline constexpr std::string_view kAgentModelRouteChangedEvent = "agent-model-route-changed";

// {"taskId":..,"modelRoute":{"attempt","route","fallbackReason"?,"endpointHost"?,"model"?,
// "updatedAt"}}.
std::string agent_model_route_changed_payload(std::string_view task_id,
                                              const storage::TaskModelRoute& route);

// Under the "document repository" lock, saves the route of `task_id`; then, the lock released,
// emits the event (a failed emission is ignored). A poisoned lock or a refused save answers
// ACCOUNT_RUNTIME_ERROR (the local-state kind) and emits nothing. `state` and `events` must
// outlive the recorder.
ModelRouteRecorder emit_agent_model_route_changed(commands::AppState& state,
                                                  shell::EventBus& events, std::string task_id);

}  // namespace orbel::desktop::agent
