/*
 * Connects the IPC calls to the window-chrome functions: each binding takes its managed state and
 * arguments from the call, stops if that failed, runs the command and answers with its outcome.
 * The failure check comes once, after the last extraction, and must stay ahead of every
 * dereference of a state pointer or argument. The appearance bindings unpack their results by hand
 * because their errors are plain texts; the others pass the whole result to the call.
 */
#include "window_chrome/bindings.hpp"

#include "window_chrome/chrome_states.hpp"

namespace orbel::desktop::window_chrome {

using commands::CommandCall;

void bind_initialize_appearance_session_snapshot(CommandCall& call) {
  auto* state = call.state<AppearanceSessionState>("state");
  auto snapshot = call.value<AppearanceSessionSnapshot>("snapshot");
  if (call.failed()) return;
  auto view = initialize_appearance_session_snapshot(call.window().label(), call.app().events(),
                                                     *state, *snapshot);
  if (!view) return call.reject_text(view.error());
  // The view may be an empty optional, when a window other than "main" asks before a snapshot is
  // stored. That is still a success and is answered as JSON null.
  call.answer_json(core::to_json_string(*view));
}

void bind_set_appearance_session_snapshot(CommandCall& call) {
  auto* state = call.state<AppearanceSessionState>("state");
  auto snapshot = call.value<AppearanceSessionSnapshot>("snapshot");
  if (call.failed()) return;
  auto changed = set_appearance_session_snapshot(call.app().events(), *state, *snapshot);
  if (!changed) return call.reject_text(changed.error());
  call.answer_null();
}

void bind_sync_main_window_traffic_lights(CommandCall& call) {
  auto* state = call.state<TitlebarRuntimeState>("state");
  auto zoom_factor = call.number("zoomFactor");
  if (call.failed()) return;
  call.answer(sync_main_window_traffic_lights(call.window().label(), *state, *zoom_factor));
}

void bind_performance_sampler_ready(CommandCall& call) {
  auto* state = call.state<PerformanceSamplerState>("state");
  auto milestone = call.value<PerformanceMilestone>("milestone");
  if (call.failed()) return;
  call.answer(performance_sampler_ready(call.window(), *state, *milestone));
}

void bind_performance_sampler_record(CommandCall& call) {
  auto* state = call.state<PerformanceSamplerState>("state");
  auto metric = call.value<PerformanceMetric>("metric");
  auto duration_ms = call.number("durationMs");
  if (call.failed()) return;
  call.answer(performance_sampler_record(call.window(), *state, *metric, *duration_ms));
}

void bind_performance_sampler_status(CommandCall& call) {
  auto* state = call.state<PerformanceSamplerState>("state");
  if (call.failed()) return;
  // Only the label is passed on, so a hidden or unfocused window can still ask for the status.
  call.answer(performance_sampler_status(call.window().label(), *state));
}

}  // namespace orbel::desktop::window_chrome
