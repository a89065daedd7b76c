#include "markdown_import/bindings.hpp"

#include "command/app_state.hpp"
#include "markdown_import/markdown_import_internal.hpp"
#include "markdown_import/pending_markdown.hpp"

namespace orbel::desktop::markdown_import {

using commands::AppState;
using commands::CommandCall;

void bind_import_markdown(CommandCall& call) {
  auto title = call.text("title");
  auto markdown = call.text("markdown");
  auto* state = call.state<AppState>("state");
  if (call.failed()) return;
  call.answer(markdown_import::import_markdown(*state, std::move(*title), *markdown));
}

void bind_import_pending_markdown_files(CommandCall& call) {
  auto expected_workspace_id = call.text("expectedWorkspaceId");
  auto* state = call.state<AppState>("state");
  auto* opens = call.state<PendingMarkdownOpenState>("pendingOpens");
  if (call.failed()) return;
  call.answer(
      markdown_import::import_pending_markdown_files(*state, *opens, *expected_workspace_id));
}

void bind_acknowledge_pending_markdown_files(CommandCall& call) {
  auto batch_id = call.text("batchId");
  auto expected_workspace_id = call.text("expectedWorkspaceId");
  auto* state = call.state<AppState>("state");
  auto* opens = call.state<PendingMarkdownOpenState>("pendingOpens");
  if (call.failed()) return;
  call.answer(markdown_import::acknowledge_pending_markdown_files(*state, *opens, *batch_id,
                                                                   *expected_workspace_id));
}

}  // namespace orbel::desktop::markdown_import
