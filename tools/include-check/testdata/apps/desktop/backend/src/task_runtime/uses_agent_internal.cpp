#include "agent/runner/run_start_internal.hpp"
#include "task_runtime/gate/progress_events_internal.hpp"
