#pragma once
// Markdown files handed to the application by the operating system: named on the command line of
// the first start, or handed over by a later start. Their paths wait in `PendingMarkdownOpenState`
// (at most 32 at a time; further ones are dropped and counted) until the front end imports them;
// the batch result of an import is kept, per scope, until the front end acknowledges it.
//
// Nothing here is persisted: waiting paths and unacknowledged batches end with the process.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/app_state.hpp"
#include "command/command_error.hpp"
#include "markdown_import/import_result_internal.hpp"
#include "orbel/core/base/locks.hpp"

namespace orbel::shell {
class App;
}

namespace orbel::desktop::markdown_import {

inline constexpr std::size_t kMaxPendingMarkdownOpens = 32;
inline constexpr std::size_t kMaxStoredMarkdownImportResults = 8;
inline constexpr std::string_view kSystemOpenMarkdownEvent = "system-open-markdown";

// Where a batch belongs: the active profile and the workspace of the open repository when it was
// imported. Batches of another scope (after a profile switch) stay stored and are not answered.
struct PendingMarkdownScope {
  std::string profile_id;
  std::string workspace_id;
  friend bool operator==(const PendingMarkdownScope&, const PendingMarkdownScope&) = default;
};

struct StoredMarkdownImportResult {
  PendingMarkdownScope scope;
  markdown_import::PendingMarkdownImportResult result;
};

struct PendingMarkdownQueue {
  std::deque<std::string> paths;  // in arrival order
  std::uint64_t skipped = 0;      // Markdown paths refused while 32 waited; saturating
  std::vector<StoredMarkdownImportResult> results;  // unacknowledged batches, at most 8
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
  // The active profile's id, which stays the same when a claim renames the profile directory,
  // so stored batches stay acknowledgeable. Asked while "document repository" and "source root"
  // are held (it takes "active workspace profile", which comes after them). Set once by the
  // set-up hook, before any command runs; empty: the profile directory stands in.
  std::function<commands::Result<std::string>()> active_profile_id;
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
commands::Result<EnqueueCounts> enqueue_pending_markdown_opens(
    PendingMarkdownOpenState& state, std::vector<std::string> paths);

// The operations below each take "pending Markdown file opens" for their own duration only; a
// poisoned lock answers LOCAL_STATE_UNAVAILABLE with its diagnostic.

struct TakenMarkdownPaths {
  std::vector<std::string> paths;  // in arrival order
  std::uint64_t skipped = 0;
};

// Every waiting path and the skipped count; leaves the queue empty and the count 0.
commands::Result<TakenMarkdownPaths> take_pending_markdown_paths(
    PendingMarkdownOpenState& state);

// A copy of the first stored batch of `scope`, or none.
commands::Result<std::optional<markdown_import::PendingMarkdownImportResult>>
find_import_result(PendingMarkdownOpenState& state, const PendingMarkdownScope& scope);

// True when a batch of `scope` is stored or fewer than 8 batches are.
commands::Result<bool> can_store_import_result(
    PendingMarkdownOpenState& state, const PendingMarkdownScope& scope);

// Stores `result` under `scope`. Refused with MARKDOWN_OPEN_STATE_CHANGED "Markdown
// 文件打开状态已发生变化，请重试。" (no diagnostic) when a batch of `scope` is stored, when 8 are
// stored, or when the result's workspace is not the scope's.
commands::Result<void> store_import_result(
    PendingMarkdownOpenState& state, const PendingMarkdownScope& scope,
    markdown_import::PendingMarkdownImportResult result);

// Removes the first stored batch of `scope` with `batch_id` and answers true; false when none.
commands::Result<bool> remove_import_result(
    PendingMarkdownOpenState& state, const PendingMarkdownScope& scope,
    std::string_view batch_id);

// A later start's hand-over: queues its Markdown files (relative to the later start's `cwd`) in
// the app's managed state and, when any were queued, emits "system-open-markdown" with a null
// payload. Failures are recorded under component "system_file_open" ("pending_queue_unavailable",
// "pending_queue_limit_reached", "renderer_notification_failed") and never reported.
void queue_system_markdown_open(shell::App& app, const std::vector<std::string>& args,
                                std::string_view cwd);

}  // namespace orbel::desktop::markdown_import
