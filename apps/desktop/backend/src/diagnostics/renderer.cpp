/*
 * Lets front-end fault reports into the diagnostics record: both texts pass one shared check, then
 * an event is recorded with a fixed category, source and severity. The two recording functions
 * differ only in which runtime receives the event, and the command body calls the one for the
 * published runtime, turning a refusal into a command error.
 */
#include "diagnostics/renderer_internal.hpp"

#include "diagnostics/event.hpp"
#include "diagnostics/recording.hpp"

namespace orbel::desktop::diagnostics {

namespace {

DiagnosticContext fingerprint_context(std::string_view fault_fingerprint) {
  DiagnosticContext context;
  context.fault_fingerprint = std::string(fault_fingerprint);
  return context;
}

bool accepted(std::string_view event_code, std::string_view fault_fingerprint) {
  return is_renderer_event_code(event_code) && is_fault_fingerprint(fault_fingerprint);
}

}  // namespace

bool is_renderer_event_code(std::string_view event_code) {
  // The match is exact, so "Window_error" is refused. A code the front end newly sends must be
  // added here, or its reports record nothing.
  return event_code == "window_error" || event_code == "unhandled_rejection" ||
         event_code == "react_render_error";
}

std::optional<std::string> record_renderer_event(std::string_view event_code,
                                                 std::string_view fault_fingerprint) {
  if (!accepted(event_code, fault_fingerprint)) return std::nullopt;
  return record_diagnostic(kRendererCategory, event_code, DiagnosticSource::RendererUnhandled,
                           DiagnosticSeverity::Error, fingerprint_context(fault_fingerprint));
}

std::optional<std::string> record_renderer_event_in(const DiagnosticsRuntime& runtime,
                                                    std::string_view event_code,
                                                    std::string_view fault_fingerprint) {
  if (!accepted(event_code, fault_fingerprint)) return std::nullopt;
  return record_diagnostic_in(runtime, kRendererCategory, event_code,
                              DiagnosticSource::RendererUnhandled, DiagnosticSeverity::Error,
                              fingerprint_context(fault_fingerprint));
}

commands::Result<std::string> record_renderer_diagnostic(
    std::string_view event_code, std::string_view fault_fingerprint) {
  auto id = record_renderer_event(event_code, fault_fingerprint);
  // An id shows only that the input was accepted: `record_diagnostic` discards failures to store
  // the event, so this error covers refused input alone.
  if (!id) {
    return std::unexpected(
        commands::command_error("CLIENT_DIAGNOSTIC_INVALID", "客户端诊断信息格式无效"));
  }
  return std::move(*id);
}

}  // namespace orbel::desktop::diagnostics
