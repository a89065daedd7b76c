#pragma once
// A CommandError whose failure was worth recording: the diagnostic event is stored first and its
// id travels in the error and at the end of its message. Built here, where the event is recorded,
// so that the command framework needs nothing of diagnostics.

#include <string>
#include <string_view>

#include "command/command_error.hpp"
#include "diagnostics/event.hpp"

namespace orbel::desktop::commands {

// The remote details of a failure handed to the diagnostics service. Its `user_facing_code` is
// always replaced by the error's code when the error is built.
using DiagnosticContext = diagnostics::DiagnosticContext;

// Records one diagnostic event (component `source`, reason `event_code`, category
// native_command, severity error, `context` with its user-facing code set to `code`) and answers
// {code, message + "（诊断编号：" + id + "）", id}. Never fails: the diagnostics service yields an
// id whether or not it could store the event. Callable from any thread, also while the caller
// holds application locks.
CommandError command_error_with_diagnostic(std::string_view code, std::string message,
                                           std::string_view source, std::string_view event_code,
                                           DiagnosticContext context = {});

// The same with a borrowed message, which is copied.
CommandError command_error_with_diagnostic_text(std::string_view code, std::string_view message,
                                                std::string_view source,
                                                std::string_view event_code,
                                                DiagnosticContext context = {});

}  // namespace orbel::desktop::commands
