/*
 * Decides from the number of performance variables present, not from their values, whether
 * start-up may go on.
 */
#include "app/startup_states.hpp"

#include <array>
#include <cstdlib>

namespace orbel::desktop::app {

std::expected<void, std::string> read_performance_session_env(const EnvLookup& env) {
  static constexpr std::array<const char*, 4> kNames = {
      "KEZ_ORBEL_PERFORMANCE_SESSION", "KEZ_ORBEL_PERFORMANCE_MODE",
      "KEZ_ORBEL_PERFORMANCE_OUTPUT", "KEZ_ORBEL_PERFORMANCE_APP_DATA"};
  std::size_t set = 0;
  for (const char* name : kNames) {
    // An empty std::function tests false, so the default argument leads to std::getenv; calling it
    // would throw std::bad_function_call.
    const char* value = env ? env(name) : std::getenv(name);
    if (value != nullptr) ++set;
  }
  if (set == 0) return {};
  if (set == kNames.size()) {
    return std::unexpected(std::string("performance sampling is supported only on macOS"));
  }
  return std::unexpected(std::string("performance sampler environment is incomplete"));
}

}  // namespace orbel::desktop::app
