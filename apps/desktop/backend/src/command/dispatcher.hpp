#pragma once
// The IPC command dispatcher: the shell's invoke handler for the application's own commands.
//
// The shell has already checked the call against the command access list. The dispatcher matches
// the name byte for byte against a command table, sorted by name (no aliases, prefixes or case
// folding; the lookup allocates nothing); the application's table is app/command_table.hpp.
// Then:
// - a synchronous command runs its binding on the calling thread, which the shell guarantees is
//   never the event-loop thread, and is answered before `dispatch_invoke_in` returns;
// - an asynchronous command is moved into a job on the shell's asynchronous runtime and
//   answered by it later; `dispatch_invoke_in` returns at once.
// A known name is always reported as handled: success and failure go through the answer channel.
// A name that is not in the table, or whose body is not part of this build yet, is not handled,
// and the shell answers "Command {name} not found".

#include <cstddef>
#include <span>
#include <string_view>

#include "command/command_call.hpp"
#include "orbel/shell/invoke.hpp"

namespace orbel::desktop::commands {

enum class CommandKind { Sync, Async };

// A binding: decodes the call's parameters in order, runs the body and answers.
using CommandBinding = void (*)(CommandCall& call);

struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  CommandBinding binding;  // null while the command's body is not built
};

// The entry named exactly `name` in `table` (sorted by name), or null.
const CommandEntry* find_command(std::span<const CommandEntry> table, std::string_view name);

// Dispatches one call against `table` (sorted by name): answers whether it took charge of it.
bool dispatch_invoke_in(std::span<const CommandEntry> table, shell::Invocation& invocation);

}  // namespace orbel::desktop::commands
