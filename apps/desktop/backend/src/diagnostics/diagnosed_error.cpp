/*
 * Turns a failure into a recorded event plus the error that quotes it: both functions end in one
 * place, where recording comes first because the id it yields is needed for the message and for
 * the error.
 */
#include "diagnostics/diagnosed_error.hpp"

#include <utility>

#include "diagnostics/recording.hpp"

namespace orbel::desktop::commands {

CommandError command_error_with_diagnostic(std::string_view code, std::string message,
                                           std::string_view source, std::string_view event_code,
                                           DiagnosticContext context) {
  // Support looks events up by the code the user was shown, whatever the caller put there.
  context.user_facing_code = std::string(code);
  std::string id = diagnostics::record_diagnostic(source, event_code,
                                                  diagnostics::DiagnosticSource::NativeCommand,
                                                  diagnostics::DiagnosticSeverity::Error,
                                                  std::move(context));
  // The suffix reads `id`, so it must be built before `id` is moved into the error.
  std::string text = message_with_diagnostic_suffix(message, id);
  return CommandError{code, std::move(text), std::move(id)};
}

CommandError command_error_with_diagnostic_text(std::string_view code, std::string_view message,
                                                std::string_view source,
                                                std::string_view event_code,
                                                DiagnosticContext context) {
  // Recording is left to the function above, so one call here records one event, not two.
  return command_error_with_diagnostic(code, std::string(message), source, event_code,
                                       std::move(context));
}

}  // namespace orbel::desktop::commands
