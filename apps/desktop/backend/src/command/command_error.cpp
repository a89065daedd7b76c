/*
 * Builds command errors and their text forms by plain appending; nothing here adds the suffix to a
 * message by itself, so a caller holding a diagnostic id composes the message first.
 */
#include "command/command_error.hpp"

#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::commands {

CommandError command_error(std::string_view code, std::string_view message) {
  return CommandError{code, std::string(message), std::nullopt};
}

std::string message_with_diagnostic_suffix(std::string_view message,
                                           std::string_view diagnostic_id) {
  std::string text;
  // In UTF-8 the fixed suffix text is seven characters of three bytes, 21 in all, so 24 spare
  // bytes keep the appends from reallocating.
  text.reserve(message.size() + diagnostic_id.size() + 24);
  text.append(message);
  text.append("（诊断编号：");
  text.append(diagnostic_id);
  text.append("）");
  return text;
}

std::string command_error_json(const CommandError& error) {
  std::string out;
  out.append("{\"code\":");
  core::write_json_string(out, error.code);
  out.append(",\"message\":");
  core::write_json_string(out, error.message);
  if (error.diagnostic_id) {
    out.append(",\"diagnosticId\":");
    core::write_json_string(out, *error.diagnostic_id);
  }
  out.push_back('}');
  return out;
}

}  // namespace orbel::desktop::commands
