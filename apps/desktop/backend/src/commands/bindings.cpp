/*
 * Adapts the startup, client debug and diagnostics functions to the binding signature the
 * dispatcher calls. A binding with parameters reads them first and returns on failed(), since the
 * refusal is already answered; only then does it dereference them, run the body and answer.
 */
#include "commands/bindings.hpp"

#include <array>

#include "app/main_window.hpp"
#include "diagnostics/client_debug.hpp"
#include "diagnostics/crash.hpp"
#include "diagnostics/renderer.hpp"
#include "diagnostics/upload.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/core/base/panic.hpp"

namespace orbel::desktop::commands {
namespace {

// The client debug bodies report their refusals with owned code texts; the error keeps the
// program-long literal of the same code.
CommandError from_client_debug_error(diagnostics::ClientDebugCommandError error) {
  // CommandError::code is only a view and `error` dies on return, so the result must view the
  // matching literal here, not error.code.
  static constexpr std::array<std::string_view, 3> kCodes = {
      "CLIENT_DEBUG_FORBIDDEN", "CLIENT_DEBUG_UNAVAILABLE", "CLIENT_DEBUG_SETTINGS_ERROR"};
  for (std::string_view code : kCodes) {
    if (error.code == code) {
      return CommandError{code, std::move(error.message), std::move(error.diagnostic_id)};
    }
  }
  // A code added to the client debug functions must be added to kCodes as well, or its first
  // refusal panics here instead of reaching the page.
  orbel::panic("client debug command failed with an unknown code");
}

void answer_client_debug(
    CommandCall& call,
    std::expected<diagnostics::ClientDebugSettings, diagnostics::ClientDebugCommandError> result) {
  if (!result) return call.reject(from_client_debug_error(std::move(result.error())));
  call.answer_json(diagnostics::serialize_client_debug_settings(*result));
}

// answer_json takes finished JSON, so a bare id has to be quoted and escaped first: abc becomes
// "abc" with its quotes.
std::string json_string(std::string_view text) {
  std::string out;
  core::write_json_string(out, text);
  return out;
}

}  // namespace

void bind_main_startup_shell_ready(CommandCall& call) {
  auto* state = call.state<app::MainWindowStartupState>("state");
  if (call.failed()) return;
  call.answer(app::main_startup_shell_ready(call.window(), *state));
}

void bind_get_client_debug_settings(CommandCall& call) {
  answer_client_debug(call, diagnostics::get_client_debug_settings(call.window().label()));
}

void bind_set_client_debug_enabled(CommandCall& call) {
  auto enabled = call.boolean("enabled");
  if (call.failed()) return;
  answer_client_debug(call,
                      diagnostics::set_client_debug_enabled(call.window().label(), *enabled));
}

void bind_notify_diagnostics_network_available(CommandCall& call) {
  diagnostics::notify_diagnostics_network_available();
  call.answer_null();
}

void bind_record_renderer_diagnostic(CommandCall& call) {
  auto event_code = call.text("eventCode");
  auto fingerprint = call.text("faultFingerprint");
  // One check covers both reads: if eventCode is refused, the second accessor reads nothing and
  // also returns empty, so neither may be dereferenced before this.
  if (call.failed()) return;
  auto id = diagnostics::record_renderer_diagnostic(*event_code, *fingerprint);
  if (!id) {
    return call.reject(command_error(diagnostics::RendererDiagnosticInvalid::kCode,
                                     diagnostics::RendererDiagnosticInvalid::kMessage));
  }
  call.answer_json(json_string(*id));
}

void bind_take_last_crash_diagnostic(CommandCall& call) {
  auto id = diagnostics::take_last_crash_diagnostic();
  // Having no crash to report is a normal answer, null, not a rejection.
  call.answer_json(id ? json_string(*id) : std::string("null"));
}

void bind_acknowledge_last_crash_diagnostic(CommandCall& call) {
  auto diagnostic_id = call.text("diagnosticId");
  if (call.failed()) return;
  // A false result is rejected with a fixed code and message; the id the page sent is not repeated
  // in them.
  if (!diagnostics::acknowledge_last_crash_diagnostic(*diagnostic_id)) {
    return call.reject(command_error(diagnostics::CrashAcknowledgeFailed::kCode,
                                     diagnostics::CrashAcknowledgeFailed::kMessage));
  }
  call.answer_null();
}

}  // namespace orbel::desktop::commands
