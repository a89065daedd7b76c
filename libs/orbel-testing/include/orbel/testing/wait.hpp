#pragma once
// Bounded waits, so that a broken component fails a test instead of hanging it.

#include <chrono>
#include <functional>

namespace orbel::testing {

// Calls `done` every `step` until it answers true or `limit` has passed, then once more; answers
// its last answer.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(5));

}  // namespace orbel::testing
