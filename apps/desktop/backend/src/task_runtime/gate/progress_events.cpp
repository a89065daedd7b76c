/*
 * Turns task progress into JSON events and emits them on the application's event bus. The emit
 * helpers stamp an event with the clock carried by `AgentTaskEvents`, and all of them pass through
 * `emit_agent_task_event`, which serializes it. Nothing is stored here, so the caller supplies the
 * task id, entry point and attempt each time.
 */
#include "task_runtime/gate/progress_events_internal.hpp"

#include <array>
#include <limits>
#include <memory>
#include <utility>

#include "orbel/core/json/json_writer.hpp"
#include "orbel/shell/app.hpp"
#include "orbel/shell/events.hpp"

namespace orbel::desktop::task_runtime {

namespace {

// Indexed by the numeric value of `AgentTaskStage`, so the order here must follow the enumerators;
// a reordering would still compile but send the wrong stage.
constexpr std::array<std::string_view, 9> kStageTexts{
    "queued",     "preparing",      "analyzing",   "generating", "streaming",
    "validating", "awaitingReview", "answerReady", "failed",
};

// The task record's own JSON text of its entry point.
constexpr std::array<std::string_view, 3> kEntryPointTexts{"inline", "document", "workspace"};

// The comma depends on `out` already holding the opening brace: at size 1 this is the first member
// and gets none, while any longer text already has a member before it.
void write_member(std::string& out, std::string_view name) {
  if (out.size() > 1) out += ',';
  core::write_json_string(out, name);
  out += ':';
}

AgentTaskProgressEvent event_now(const AgentTaskEvents& events, std::string_view task_id,
                                 core::TaskEntryPoint entry_point, std::int64_t attempt,
                                 AgentTaskStage stage) {
  AgentTaskProgressEvent event;
  event.task_id = std::string(task_id);
  event.entry_point = entry_point;
  event.attempt = attempt;
  event.stage = stage;
  event.occurred_at = events.clock.now();
  return event;
}

}  // namespace

std::string_view agent_task_stage_text(AgentTaskStage stage) {
  // The modulo keeps an out-of-range value inside the table by wrapping it: 9 % 9 gives 0,
  // "queued".
  return kStageTexts[static_cast<std::size_t>(stage) % kStageTexts.size()];
}

std::string serialize_agent_task_progress_event(const AgentTaskProgressEvent& event) {
  std::string out = "{";
  write_member(out, "taskId");
  core::write_json_string(out, event.task_id);
  write_member(out, "entryPoint");
  core::write_json_string(
      out, kEntryPointTexts[static_cast<std::size_t>(event.entry_point) % kEntryPointTexts.size()]);
  write_member(out, "attempt");
  core::write_json_i64(out, event.attempt);
  write_member(out, "stage");
  core::write_json_string(out, agent_task_stage_text(event.stage));
  // Absent counts leave their member out altogether instead of writing null.
  if (event.completed_units) {
    write_member(out, "completedUnits");
    core::write_json_u64(out, *event.completed_units);
  }
  if (event.total_units) {
    write_member(out, "totalUnits");
    core::write_json_u64(out, *event.total_units);
  }
  write_member(out, "occurredAt");
  core::write_json_string(out, core::format_rfc3339_auto(event.occurred_at));
  out += '}';
  return out;
}

// Saturates instead of truncating: 4294967296 becomes 4294967295, where a plain cast would give 0.
std::uint32_t clamp_unit_count(std::uint64_t count) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(count < kMax ? count : kMax);
}

AgentTaskEvents agent_task_events(shell::App& app) {
  if (const core::Clock* clock = app.try_state<core::SystemClock>()) return {app.events(), *clock};
  // Used when the app has no `SystemClock` registered; static, so it outlives this call.
  static const core::SystemClock process_clock;
  return {app.events(), process_clock};
}

void emit_agent_task_event(const AgentTaskEvents& events, const AgentTaskProgressEvent& event) {
  (void)events.bus.emit(kAgentTaskProgressEvent, serialize_agent_task_progress_event(event));
}

void emit_agent_task_progress(const AgentTaskEvents& events, const core::TaskRecord& task) {
  // The task still carries its previous attempt number here, so a task at attempt 1 is announced
  // as queued for 2. At the maximum the number stays put, because adding one would overflow a
  // signed integer.
  const std::int64_t next =
      task.attempt < std::numeric_limits<std::int64_t>::max() ? task.attempt + 1 : task.attempt;
  emit_agent_task_event(
      events, event_now(events, task.task_id, task.entry_point, next, AgentTaskStage::Queued));
}

void emit_agent_task_stage(const AgentTaskEvents& events, std::string_view task_id,
                           core::TaskEntryPoint entry_point, std::int64_t attempt,
                           AgentTaskStage stage) {
  emit_agent_task_event(events, event_now(events, task_id, entry_point, attempt, stage));
}

// The total comes before the completed count; both have the same type, so swapped arguments
// compile unnoticed.
void emit_resource_task_progress(const AgentTaskEvents& events, std::string_view task_id,
                                 core::TaskEntryPoint entry_point, std::int64_t attempt,
                                 std::uint64_t total_units, std::uint64_t completed_units) {
  AgentTaskProgressEvent event =
      event_now(events, task_id, entry_point, attempt, AgentTaskStage::Analyzing);
  event.completed_units = clamp_unit_count(completed_units);
  event.total_units = clamp_unit_count(total_units);
  emit_agent_task_event(events, event);
}

// `entry_point` and `attempt` are captured by reference and read when the callback fires, so both
// variables must outlive it and later changes to them show in the event. The task id is owned by
// the callback.
std::function<void()> notify_streaming_once(const AgentTaskEvents& events, std::string task_id,
                                            const core::TaskEntryPoint& entry_point,
                                            const std::int64_t& attempt) {
  // Shared so that copies of the returned `std::function` still announce streaming once between
  // them.
  auto sent = std::make_shared<std::atomic<bool>>(false);
  return [events, sent, task_id = std::move(task_id), &entry_point, &attempt] {
    // The exchange lets a single caller through even when several threads call at once.
    if (sent->exchange(true, std::memory_order_acq_rel)) return;
    emit_agent_task_stage(events, task_id, entry_point, attempt, AgentTaskStage::Streaming);
  };
}

}  // namespace orbel::desktop::task_runtime
