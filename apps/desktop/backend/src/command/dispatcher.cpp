/*
 * Looks a command up by binary search and runs its binding here or in a spawned job; a false
 * return comes before the invocation is moved from, so the shell can still answer it.
 */
#include "command/dispatcher.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace orbel::desktop::commands {

const CommandEntry* find_command(std::span<const CommandEntry> table, std::string_view name) {
  const auto it = std::lower_bound(
      table.begin(), table.end(), name,
      [](const CommandEntry& entry, std::string_view wanted) { return entry.name < wanted; });
  // The search stops at the first name not below the wanted one: "get" could land on "get_x", so
  // equality is checked too.
  if (it == table.end() || it->name != name) return nullptr;
  return &*it;
}

bool dispatch_invoke_in(std::span<const CommandEntry> table, shell::Invocation& invocation) {
  const CommandEntry* entry = find_command(table, invocation.request.key);
  if (entry == nullptr || entry->binding == nullptr) return false;
  const CommandBinding binding = entry->binding;
  if (entry->kind == CommandKind::Sync) {
    CommandCall call(invocation);
    binding(call);
    return true;
  }
  // The job owns the call; it decodes the arguments and answers when done, after this returns.
  shell::App& app = *invocation.app;
  auto call = std::make_shared<CommandCall>(invocation);
  (void)app.runtime().spawn([call, binding] { binding(*call); });
  return true;
}

}  // namespace orbel::desktop::commands
