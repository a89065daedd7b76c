#pragma once
// The agent runtime gate as the task runtime uses it: at most three agent runs at a time in the
// whole process, shared by the gated task commands and every scheduler job.
//
// The gate itself lives in the command framework (command/app_state.hpp), because AppState owns
// it and other modules take slots too; these are its task-runtime names. Promises the task
// runs rely on:
// - a fourth taker blocks its (blocking-pool) thread until a holder gives its slot back, with no
//   time limit; each release wakes a waiter;
// - a holder that throws or panics gives its slot back while it unwinds and does not poison the
//   gate, so the next taker still gets a slot;
// - only a poisoned gate mutex refuses, with AGENT_RUNTIME_ERROR
//   "Agent 执行线程暂时不可用，请重试。" and no diagnostic.
// Take the slot before any lock of the workspace access helper, and never while
// "document repository" is held.

#include "command/app_state.hpp"

namespace orbel::desktop::task_runtime {

using AgentRuntimeGate = commands::AgentExecutionSlots;
// One held slot; dropping it (or `release()`) gives it back.
using AgentRuntimeSlot = commands::AgentSlot;

using commands::lock_agent_runtime;

}  // namespace orbel::desktop::task_runtime
