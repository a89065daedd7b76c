#pragma once
// "agent-task-progress": how a task run tells the front end where its attempt stands.
//
// Every emitter stamps the event with the clock's current time and sends it to every window.
// Emitting is best effort: a failure is dropped and never fails the task. Events are emitted
// from the thread that runs the attempt.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/base/time.hpp"

namespace orbel::shell {
class App;
class EventBus;
}  // namespace orbel::shell

namespace orbel::desktop::task_runtime {

inline constexpr std::string_view kAgentTaskProgressEvent = "agent-task-progress";

// In the order of their values 0 to 8.
enum class AgentTaskStage : std::uint8_t {
  Queued,
  Preparing,
  Analyzing,
  Generating,
  Streaming,
  Validating,
  AwaitingReview,
  AnswerReady,
  Failed,
};

// "queued", "preparing", "analyzing", "generating", "streaming", "validating",
// "awaitingReview", "answerReady", "failed".
std::string_view agent_task_stage_text(AgentTaskStage stage);

// The payload of "agent-task-progress".
struct AgentTaskProgressEvent {
  std::string task_id;
  core::TaskEntryPoint entry_point = core::TaskEntryPoint::Inline;
  std::int64_t attempt = 0;
  AgentTaskStage stage = AgentTaskStage::Queued;
  std::optional<std::uint32_t> completed_units;
  std::optional<std::uint32_t> total_units;
  core::Timestamp occurred_at;
  friend bool operator==(const AgentTaskProgressEvent&, const AgentTaskProgressEvent&) = default;
};

// Compact JSON, members in the order taskId, entryPoint (as the task record writes it), attempt,
// stage, completedUnits, totalUnits, occurredAt (RFC 3339, 0/3/6/9 fraction digits); an absent
// unit count is left out, never written as null.
std::string serialize_agent_task_progress_event(const AgentTaskProgressEvent& event);

// A unit count as the event carries it: cut to 4,294,967,295.
std::uint32_t clamp_unit_count(std::uint64_t count) noexcept;

// Where task events go and the clock that stamps them. Both must outlive every emitter built on
// them.
struct AgentTaskEvents {
  shell::EventBus& bus;
  const core::Clock& clock;
};

// The application's event bus with its clock (the managed system clock; a system clock of the
// process when the application manages none).
AgentTaskEvents agent_task_events(shell::App& app);

// Emits `event` as it is (its own `occurred_at`); a failure is dropped.
void emit_agent_task_event(const AgentTaskEvents& events, const AgentTaskProgressEvent& event);

// The queued event of a task that was just queued: its entry point, the record's attempt plus
// one (saturating: the record still carries the previous attempt until the run begins the new
// one), no unit counts.
void emit_agent_task_progress(const AgentTaskEvents& events, const core::TaskRecord& task);

// One event of `stage` without unit counts.
void emit_agent_task_stage(const AgentTaskEvents& events, std::string_view task_id,
                           core::TaskEntryPoint entry_point, std::int64_t attempt,
                           AgentTaskStage stage);

// One "analyzing" event with the resource unit counts of a document loop run, each clamped.
void emit_resource_task_progress(const AgentTaskEvents& events, std::string_view task_id,
                                 core::TaskEntryPoint entry_point, std::int64_t attempt,
                                 std::uint64_t total_units, std::uint64_t completed_units);

// The streaming callback of one fast-edit attempt's model call: the first call emits
// "streaming", every later one (from any thread) does nothing, however many chunks arrive.
// `entry_point` and `attempt` are read when the event is sent, so the attempt the run began
// after building the callback is the one reported; they, and `events`, must outlive the
// callback and its copies, which share one flag.
std::function<void()> notify_streaming_once(const AgentTaskEvents& events, std::string task_id,
                                            const core::TaskEntryPoint& entry_point,
                                            const std::int64_t& attempt);

}  // namespace orbel::desktop::task_runtime
