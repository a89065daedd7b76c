/*
 * Keeps the route of a task attempt in storage and announces it to the front end as JSON. The
 * returned closure is what the model runtime calls before it switches route, and an error kind
 * from it stops the switch. Saving comes before emitting, so the front end hears only of routes
 * that were kept.
 */
#include "agent/model/route_recorder_internal.hpp"

#include <utility>

#include "command/app_state.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/shell/events.hpp"

namespace orbel::desktop::agent {

std::string agent_model_route_changed_payload(std::string_view task_id,
                                              const storage::TaskModelRoute& route) {
  std::string out = R"({"taskId":)";
  // The JSON is assembled by hand, so task id, host and model go through the string writer, which
  // quotes and escapes them.
  core::write_json_string(out, task_id);
  out += R"(,"modelRoute":{"attempt":)";
  core::write_json_i64(out, route.attempt);
  out += R"(,"route":)";
  out += route.route == storage::ModelRoute::Byok ? R"("byok")" : R"("platform")";
  // Only the presence of a reason is tested; the text is the same for whichever reason is set.
  if (route.fallback_reason) out += R"(,"fallbackReason":"personalDailyQuotaExhausted")";
  if (route.endpoint_host) {
    out += R"(,"endpointHost":)";
    core::write_json_string(out, *route.endpoint_host);
  }
  if (route.model) {
    out += R"(,"model":)";
    core::write_json_string(out, *route.model);
  }
  out += R"(,"updatedAt":)";
  core::write_json_string(out, core::format_rfc3339_auto(route.updated_at));
  out += "}}";
  return out;
}

ModelRouteRecorder emit_agent_model_route_changed(commands::AppState& state,
                                                  shell::EventBus& events, std::string task_id) {
  // The closure outlives this call, so it owns the task id, while `state` and `events` are only
  // borrowed.
  return [&state, &events, task_id = std::move(task_id)](
             const storage::TaskModelRoute& route) -> std::optional<AccountErrorKind> {
    {
      auto repository = state.document_repository.lock();
      if (!repository) return AccountErrorKind::StateUnavailable;
      // The storage's refusal (a stale attempt, a byok route replaced) is not the caller's to
      // read: the route simply could not be kept.
      if (!storage::save_task_model_route(**repository, task_id, route)) {
        return AccountErrorKind::StateUnavailable;
      }
    }
    (void)events.emit(kAgentModelRouteChangedEvent,
                      agent_model_route_changed_payload(task_id, route));
    return std::nullopt;
  };
}

}  // namespace orbel::desktop::agent
