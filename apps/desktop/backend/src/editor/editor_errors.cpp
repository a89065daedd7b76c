/*
 * Builds the editor's error answers: fixed ones straight from a code and message pair, and the
 * revision conflict with both numbers written into its text.
 */
#include "editor/editor_errors_internal.hpp"

#include <string>

namespace orbel::desktop::editor {

commands::CommandError editor_error(const EditorError& error) {
  return commands::command_error(error.code, error.message);
}

commands::CommandError editor_revision_conflict(std::int64_t expected, std::int64_t actual) {
  std::string message = "文档已变化：预期 revision ";
  message += std::to_string(expected);
  message += "，当前为 ";
  message += std::to_string(actual);
  return commands::command_error("REVISION_CONFLICT", message);
}

}  // namespace orbel::desktop::editor
