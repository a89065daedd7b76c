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

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orbel::desktop::commands {

struct CommandError {
  // Upper-case snake case, e.g. "LOCAL_STATE_UNAVAILABLE". Must refer to text that lives for the
  // whole run of the program (a string literal chosen at the failure site).
  std::string_view code;
  std::string message;
  std::optional<std::string> diagnostic_id;

  friend bool operator==(const CommandError&, const CommandError&) = default;
};

// What a command body answers: its value or the error it answers with.
template <typename T>
using Result = std::expected<T, CommandError>;

// {code, a copy of message, no diagnostic id}. Records nothing.
CommandError command_error(std::string_view code, std::string_view message);

// An error that records a diagnostic is built with diagnostics/diagnosed_error.hpp.

// `message` followed by the diagnostic suffix of `diagnostic_id`.
std::string message_with_diagnostic_suffix(std::string_view message,
                                           std::string_view diagnostic_id);

// The wire form: {"code":...,"message":...} and, only when an id is present, "diagnosticId"
// last. No other key is ever written and an absent id is never written as null.
std::string command_error_json(const CommandError& error);

}  // namespace orbel::desktop::commands
