#include "markdown_import/pending_markdown.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "diagnostics/recording.hpp"
#include "diagnostics/state_locks.hpp"
#include "orbel/core/base/path.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/shell/app.hpp"

namespace orbel::desktop::markdown_import {
namespace {

using core::ascii_iequals;

}  // namespace

bool has_markdown_extension(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return false;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view extension = name.substr(dot + 1);
  if (!core::is_valid_utf8(extension)) return false;
  return ascii_iequals(extension, "md") || ascii_iequals(extension, "markdown");
}

std::vector<std::string> markdown_paths_from_args(const std::vector<std::string>& args,
                                                  std::string_view base) {
  std::vector<std::string> paths;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (has_markdown_extension(args[i])) paths.push_back(core::join_path(base, args[i]));
  }
  return paths;
}

namespace {

EnqueueCounts enqueue_locked(PendingMarkdownQueue& queue, std::vector<std::string> paths) {
  EnqueueCounts counts;
  for (auto& path : paths) {
    if (!has_markdown_extension(path)) continue;
    if (queue.paths.size() >= kMaxPendingMarkdownOpens) {
      ++counts.skipped;
      continue;
    }
    queue.paths.push_back(std::move(path));
    ++counts.queued;
  }
  const auto room = std::numeric_limits<std::uint64_t>::max() - queue.skipped;
  queue.skipped = counts.skipped > room ? std::numeric_limits<std::uint64_t>::max()
                                        : queue.skipped + counts.skipped;
  return counts;
}

}  // namespace

commands::Result<EnqueueCounts> enqueue_pending_markdown_opens(
    PendingMarkdownOpenState& state, std::vector<std::string> paths) {
  auto queue = ORBEL_TRY(commands::lock_state_mutex(state.opens));
  return enqueue_locked(*queue, std::move(paths));
}

commands::Result<TakenMarkdownPaths> take_pending_markdown_paths(
    PendingMarkdownOpenState& state) {
  auto queue = ORBEL_TRY(commands::lock_state_mutex(state.opens));
  TakenMarkdownPaths taken;
  taken.paths.assign(std::make_move_iterator(queue->paths.begin()),
                     std::make_move_iterator(queue->paths.end()));
  taken.skipped = std::exchange(queue->skipped, 0);
  queue->paths.clear();
  return taken;
}

commands::Result<std::optional<markdown_import::PendingMarkdownImportResult>>
find_import_result(PendingMarkdownOpenState& state, const PendingMarkdownScope& scope) {
  auto queue = ORBEL_TRY(commands::lock_state_mutex(state.opens));
  for (const auto& stored : queue->results) {
    if (stored.scope == scope) return stored.result;
  }
  return std::nullopt;
}

commands::Result<bool> can_store_import_result(
    PendingMarkdownOpenState& state, const PendingMarkdownScope& scope) {
  auto queue = ORBEL_TRY(commands::lock_state_mutex(state.opens));
  const auto& results = queue->results;
  if (results.size() < kMaxStoredMarkdownImportResults) return true;
  return std::any_of(results.begin(), results.end(),
                     [&](const StoredMarkdownImportResult& stored) { return stored.scope == scope; });
}

commands::Result<void> store_import_result(
    PendingMarkdownOpenState& state, const PendingMarkdownScope& scope,
    markdown_import::PendingMarkdownImportResult result) {
  auto queue = ORBEL_TRY(commands::lock_state_mutex(state.opens));
  auto& results = queue->results;
  const bool scope_taken =
      std::any_of(results.begin(), results.end(),
                  [&](const StoredMarkdownImportResult& stored) { return stored.scope == scope; });
  if (scope_taken || results.size() >= kMaxStoredMarkdownImportResults ||
      result.workspace_id != scope.workspace_id) {
    return std::unexpected(commands::command_error(
        "MARKDOWN_OPEN_STATE_CHANGED", "Markdown 文件打开状态已发生变化，请重试。"));
  }
  results.push_back(StoredMarkdownImportResult{scope, std::move(result)});
  return {};
}

commands::Result<bool> remove_import_result(
    PendingMarkdownOpenState& state, const PendingMarkdownScope& scope,
    std::string_view batch_id) {
  auto queue = ORBEL_TRY(commands::lock_state_mutex(state.opens));
  auto& results = queue->results;
  const auto found =
      std::find_if(results.begin(), results.end(), [&](const StoredMarkdownImportResult& stored) {
        return stored.scope == scope && stored.result.batch_id == batch_id;
      });
  if (found == results.end()) return false;
  results.erase(found);
  return true;
}

PendingMarkdownOpenState::PendingMarkdownOpenState(std::vector<std::string> paths) {
  // Nobody else can hold a lock of a state under construction.
  (void)enqueue_locked(*opens.lock_ignoring_poison(), std::move(paths));
}

void queue_system_markdown_open(shell::App& app, const std::vector<std::string>& args,
                                std::string_view cwd) {
  constexpr std::string_view kComponent = "system_file_open";
  auto* state = app.try_state<PendingMarkdownOpenState>();
  if (state == nullptr) {
    (void)diagnostics::record_background_diagnostic(kComponent, "pending_queue_unavailable");
    return;
  }
  EnqueueCounts counts;
  {
    // Taken directly: a broken queue is reported once, under this component, and not as a
    // command error nobody would read.
    auto queue = state->opens.lock();
    if (!queue) {
      (void)diagnostics::record_background_diagnostic(kComponent, "pending_queue_unavailable");
      return;
    }
    counts = enqueue_locked(**queue, markdown_paths_from_args(args, cwd));
  }
  if (counts.skipped > 0) {
    (void)diagnostics::record_background_diagnostic(kComponent, "pending_queue_limit_reached");
  }
  if (counts.queued > 0 && !app.events().emit(kSystemOpenMarkdownEvent, "null")) {
    (void)diagnostics::record_background_diagnostic(kComponent, "renderer_notification_failed");
  }
}

}  // namespace orbel::desktop::markdown_import
