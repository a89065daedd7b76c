/*
 * Builds the errors that commands answer with and turns them into JSON. A failure that needs no
 * record becomes a plain error. One that does is recorded first, and the id that comes back goes
 * both into the message and into the error's own field. The JSON writer looks only at that field
 * to decide whether an id is written.
 */
#include "commands/command_error.hpp"

#include <utility>

#include "diagnostics/recording.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::commands {

CommandError command_error(std::string_view code, std::string_view message) {
  return CommandError{code, std::string(message), std::nullopt};
}

std::string message_with_diagnostic_suffix(std::string_view message,
                                           std::string_view diagnostic_id) {
  std::string text;
  // The fixed text takes 21 bytes in UTF-8, 18 before the id and 3 after it, so 24 spare bytes
  // hold the whole suffix without a second allocation.
  text.reserve(message.size() + diagnostic_id.size() + 24);
  text.append(message);
  text.append("（诊断编号：");
  text.append(diagnostic_id);
  text.append("）");
  return text;
}

CommandError command_error_with_diagnostic(std::string_view code, std::string message,
                                           std::string_view source, std::string_view event_code,
                                           DiagnosticContext context) {
  // Support looks events up by the code the user was shown, whatever the caller put there.
  context.user_facing_code = std::string(code);
  std::string id = diagnostics::record_diagnostic(source, event_code,
                                                  diagnostics::DiagnosticSource::NativeCommand,
                                                  diagnostics::DiagnosticSeverity::Error,
                                                  std::move(context));
  // The text is built while id still holds its value; the return below moves id away.
  std::string text = message_with_diagnostic_suffix(message, id);
  return CommandError{code, std::move(text), std::move(id)};
}

CommandError command_error_with_diagnostic_text(std::string_view code, std::string_view message,
                                                std::string_view source,
                                                std::string_view event_code,
                                                DiagnosticContext context) {
  return command_error_with_diagnostic(code, std::string(message), source, event_code,
                                       std::move(context));
}

std::string command_error_json(const CommandError& error) {
  std::string out;
  out.append("{\"code\":");
  core::write_json_string(out, error.code);
  out.append(",\"message\":");
  core::write_json_string(out, error.message);
  // A plain error skips this block, so its object closes straight after the message.
  if (error.diagnostic_id) {
    out.append(",\"diagnosticId\":");
    core::write_json_string(out, *error.diagnostic_id);
  }
  out.push_back('}');
  return out;
}

}  // namespace orbel::desktop::commands
