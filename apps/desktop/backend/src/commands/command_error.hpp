#pragma once
// CommandError: the one error every IPC command answers with, synchronous or asynchronous.
//
// It carries a fixed machine-readable code, the sentence the user reads and, when the failure was
// worth recording, the id of the diagnostic event stored for it. The message of such an error
// ends with "（诊断编号：{id}）" (full-width brackets and colon, nothing in between) so that a
// user can quote the id; without an id the message is the base message unchanged.
//
// Which code and message a failure gets is the failure site's decision. Details that identify the
// failure for support (component, reason, remote request ids, HTTP status) travel in the
// diagnostic event, never in the message.

#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/event.hpp"

namespace orbel::desktop::commands {

// The remote details of a failure handed to the diagnostics service. Its `user_facing_code` is
// always replaced by the error's code when the error is built.
using DiagnosticContext = diagnostics::DiagnosticContext;

struct CommandError {
  // Upper-case snake case, e.g. "LOCAL_STATE_UNAVAILABLE". Must refer to text that lives for the
  // whole run of the program (a string literal chosen at the failure site).
  std::string_view code;
  std::string message;
  std::optional<std::string> diagnostic_id;

  friend bool operator==(const CommandError&, const CommandError&) = default;
};

// {code, a copy of message, no diagnostic id}. Records nothing.
CommandError command_error(std::string_view code, std::string_view message);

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

// `message` followed by the diagnostic suffix of `diagnostic_id`.
std::string message_with_diagnostic_suffix(std::string_view message,
                                           std::string_view diagnostic_id);

// The wire form: {"code":...,"message":...} and, only when an id is present, "diagnosticId"
// last. No other key is ever written and an absent id is never written as null.
std::string command_error_json(const CommandError& error);

}  // namespace orbel::desktop::commands
