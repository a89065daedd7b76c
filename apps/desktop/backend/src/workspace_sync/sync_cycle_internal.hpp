#pragma once
// The sync cycle's one seam for this module's tests: a hook told, when a cycle is done with its
// workspace key, of the bytes the cycle held as it leaves them, so that a test can see them
// wiped on every way out. Unset in the application. Only this module's sources include it.

#include <cstdint>
#include <functional>
#include <span>

namespace orbel::desktop::workspace_sync {

// Called once by every cycle that obtained its key, on every path out of it (success or the
// failure of any later step), after the cycle wiped the key. An empty function turns it off.
using CycleKeyReleasedHook = std::function<void(std::span<const std::uint8_t> key_bytes)>;
void set_cycle_key_released_hook(CycleKeyReleasedHook hook);

}  // namespace orbel::desktop::workspace_sync
