#pragma once
// Markdown files handed to the application by the operating system: named on the command line of
// the first start, or handed over by a later start. Their paths wait in `PendingMarkdownOpenState`
// (at most 32 at a time; further ones are dropped and counted) until the front end imports them.
//
// This is the waiting queue only; importing and acknowledging the queued files belong to the
// Markdown import commands.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "commands/app_state.hpp"
#include "commands/command_error.hpp"
#include "orbel/core/sync.hpp"

namespace orbel::shell {
class App;
}

namespace orbel::desktop::app {

inline constexpr std::size_t kMaxPendingMarkdownOpens = 32;
inline constexpr std::string_view kSystemOpenMarkdownEvent = "system-open-markdown";

struct PendingMarkdownQueue {
  std::deque<std::string> paths;  // in arrival order
  std::uint64_t skipped = 0;      // Markdown paths refused while 32 waited; saturating
};

// Managed state (registered second at start-up).
struct PendingMarkdownOpenState {
  PendingMarkdownOpenState() = default;
  // A state holding the Markdown files of a first start: `enqueue_pending_markdown_opens` of
  // `paths` on a fresh state (at most 32 wait, the rest are counted). Nothing is recorded.
  explicit PendingMarkdownOpenState(std::vector<std::string> paths);

  core::NamedMutex<PendingMarkdownQueue> opens{std::string(commands::kPendingMarkdownOpensLock)};
  // Serialises importing and acknowledging the queue; guards no data.
  core::NamedMutex<> import_operation{std::string(commands::kPendingMarkdownImportLock)};
};

// True when the file name's extension (after its last '.'; a name whose only '.' is its first
// character has none) is "md" or "markdown", ASCII letters compared without case. An extension
// that is not valid UTF-8 never matches.
bool has_markdown_extension(std::string_view path);

// The arguments after the first (the program) that have a Markdown extension, in order; a
// relative one is joined onto `base` (an empty base leaves it relative).
std::vector<std::string> markdown_paths_from_args(const std::vector<std::string>& args,
                                                  std::string_view base);

struct EnqueueCounts {
  std::size_t queued = 0;
  std::size_t skipped = 0;
};

// Under "pending Markdown file opens": appends each Markdown path while fewer than 32 wait, drops
// and counts the rest (paths without a Markdown extension are dropped uncounted). A poisoned lock
// answers LOCAL_STATE_UNAVAILABLE with its diagnostic.
std::expected<EnqueueCounts, commands::CommandError> enqueue_pending_markdown_opens(
    PendingMarkdownOpenState& state, std::vector<std::string> paths);

// A later start's hand-over: queues its Markdown files (relative to the later start's `cwd`) in
// the app's managed state and, when any were queued, emits "system-open-markdown" with a null
// payload. Failures are recorded under component "system_file_open" ("pending_queue_unavailable",
// "pending_queue_limit_reached", "renderer_notification_failed") and never reported.
void queue_system_markdown_open(shell::App& app, const std::vector<std::string>& args,
                                std::string_view cwd);

}  // namespace orbel::desktop::app
