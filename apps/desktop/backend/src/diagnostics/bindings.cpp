/*
 * Connects the diagnostics commands to the functions that do their work. A binding that takes
 * arguments reads them from the call and leaves if one could not be read. It then runs the body
 * and answers with JSON or null, or rejects with the error the body returned. The two settings
 * commands share one helper for that last step.
 */
#include "diagnostics/bindings.hpp"

#include <utility>

#include "diagnostics/client_debug.hpp"
#include "diagnostics/crash_internal.hpp"
#include "diagnostics/renderer_internal.hpp"
#include "diagnostics/upload.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::diagnostics {

using commands::CommandCall;

namespace {

void answer_client_debug(CommandCall& call, commands::Result<ClientDebugSettings> result) {
  if (!result) return call.reject(std::move(result.error()));
  call.answer_json(serialize_client_debug_settings(*result));
}

// Quotes and escapes the text, because a bare id handed to answer_json would not be valid JSON.
std::string json_string(std::string_view text) {
  std::string out;
  core::write_json_string(out, text);
  return out;
}

}  // namespace

void bind_get_client_debug_settings(CommandCall& call) {
  answer_client_debug(call, get_client_debug_settings(call.window().label()));
}

void bind_set_client_debug_enabled(CommandCall& call) {
  auto enabled = call.boolean("enabled");
  if (call.failed()) return;
  answer_client_debug(call, set_client_debug_enabled(call.window().label(), *enabled));
}

void bind_notify_diagnostics_network_available(CommandCall& call) {
  notify_diagnostics_network_available();
  call.answer_null();
}

void bind_record_renderer_diagnostic(CommandCall& call) {
  auto event_code = call.text("eventCode");
  auto fingerprint = call.text("faultFingerprint");
  // One check covers both reads above; the dereferences below rely on it.
  if (call.failed()) return;
  auto id = record_renderer_diagnostic(*event_code, *fingerprint);
  if (!id) return call.reject(std::move(id.error()));
  call.answer_json(json_string(*id));
}

void bind_take_last_crash_diagnostic(CommandCall& call) {
  auto id = take_last_crash_diagnostic();
  // Without a pending crash the answer is the JSON literal null, not a quoted string.
  call.answer_json(id ? json_string(*id) : std::string("null"));
}

void bind_acknowledge_last_crash_diagnostic(CommandCall& call) {
  auto diagnostic_id = call.text("diagnosticId");
  if (call.failed()) return;
  if (auto acknowledged = acknowledge_last_crash_diagnostic(*diagnostic_id); !acknowledged) {
    return call.reject(std::move(acknowledged.error()));
  }
  call.answer_null();
}

}  // namespace orbel::desktop::diagnostics
