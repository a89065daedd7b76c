#pragma once
// Renderer diagnostics: the front end cannot write diagnostic events itself, so when one of its
// windows meets an uncaught error, an unhandled promise rejection or a failure while rendering a
// view, it hands the native side an event code and a fingerprint of the fault and gets back the
// id of the recorded event, which it can show to the user.
//
// The input is checked strictly, byte for byte, and a refused input records nothing: the front
// end is not trusted to send well-formed text, and a diagnostic about a malformed diagnostic
// would only add noise.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "command/command_error.hpp"
#include "diagnostics/runtime.hpp"

namespace orbel::desktop::diagnostics {

inline constexpr std::string_view kRendererCategory = "renderer";

// True for exactly "window_error", "unhandled_rejection" or "react_render_error".
bool is_renderer_event_code(std::string_view event_code);

// Checks the two texts and, when both are accepted (the event code as above, the fingerprint
// exactly "sha256:" + 64 digits 0-9 or a-f), records one event: category "renderer", that event
// code, source renderer_unhandled, severity error, only the fingerprint as context. Answers the
// new event's id, or nothing (recording nothing) when either text is refused. Two accepted calls
// with the same texts record two events.
std::optional<std::string> record_renderer_event(std::string_view event_code,
                                                 std::string_view fault_fingerprint);

// The same against a given runtime instead of the published one.
std::optional<std::string> record_renderer_event_in(const DiagnosticsRuntime& runtime,
                                                    std::string_view event_code,
                                                    std::string_view fault_fingerprint);

// The `record_renderer_diagnostic` command body, for any window: the id that
// `record_renderer_event` answers, or CLIENT_DIAGNOSTIC_INVALID "客户端诊断信息格式无效" (no
// diagnostic id).
commands::Result<std::string> record_renderer_diagnostic(
    std::string_view event_code, std::string_view fault_fingerprint);

}  // namespace orbel::desktop::diagnostics
