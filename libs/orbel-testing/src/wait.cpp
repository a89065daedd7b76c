/*
 * Polls a condition until it holds or time runs out, with one last check after the deadline, so
 * even a zero limit asks once.
 */
#include "orbel/testing/wait.hpp"

#include <thread>

namespace orbel::testing {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace orbel::testing
