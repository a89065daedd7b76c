#pragma once
// IPC calls from a window's front end. The shell checks a call against the command access list,
// hands it to the invoke handler (the application's dispatcher) and answers it exactly once.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "orbel/core/json/json_value.hpp"
#include "orbel/shell/acl.hpp"
#include "orbel/shell/error.hpp"

namespace orbel::shell {

class App;
class Window;

// The arguments of a call: a JSON object, as text and as a value tree. A caller fills `text`;
// the shell checks that it is one object and fills `value` before any handler sees the call
// (a caller that has the tree already may set both, and then they must agree) ...
struct JsonArgs {
  std::string text = "{}";
  orbel::core::JsonValue value;  // an object once the shell has admitted the call
};

// ... or, for a command that takes one, the raw request body with the request's headers (names in
// lower case).
struct RawBody {
  std::string bytes;
  std::vector<std::pair<std::string, std::string>> headers;
};

using InvokePayload = std::variant<JsonArgs, RawBody>;

struct InvokeRequest {
  std::string key;  // the command name, or "plugin:{group}|{command}" for the shell's own
  InvokePayload payload;
  std::string window_label;
  std::string webview_label;  // equals the window's label for the shell's windows
  Origin origin;
};

// The answer of a call: a JSON value, or a rejection that is itself a JSON value (a command
// error object, or a JSON string for the shell's own refusals, whose kind is then kept).
struct InvokeAnswer {
  enum class Kind { Value, Rejection };
  Kind kind = Kind::Value;
  std::string json;
  std::optional<ShellError::Kind> shell_error;  // set when the shell itself refused

  bool ok() const { return kind == Kind::Value; }
};

// The one-shot answer channel of a call. Move-only. Answering a second time is a bug and panics.
// A resolver destroyed without an answer rejects the call, so no caller waits for ever.
class InvokeResolver {
 public:
  using Sink = std::function<void(InvokeAnswer)>;

  InvokeResolver() = default;
  InvokeResolver(std::string key, Sink sink);
  InvokeResolver(InvokeResolver&&) noexcept;
  InvokeResolver& operator=(InvokeResolver&&) noexcept;
  InvokeResolver(const InvokeResolver&) = delete;
  InvokeResolver& operator=(const InvokeResolver&) = delete;
  ~InvokeResolver();

  // `json` must be one JSON value.
  void resolve(std::string json);
  void reject(std::string json);
  void reject(const ShellError& error);

  bool answered() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct State;
  void answer(InvokeAnswer answer);
  std::shared_ptr<State> state_;
};

// One call as the invoke handler receives it. The handler that takes charge of the call moves the
// resolver out (or answers through it) and returns true; one that does not know the command leaves
// it untouched and returns false, and the shell answers "Command {key} not found".
struct Invocation {
  InvokeRequest request;
  std::shared_ptr<Window> window;  // the calling window
  App* app = nullptr;
  std::vector<const Grant*> grants;  // the grants that admitted the call
  InvokeResolver resolver;
};

using InvokeHandler = std::function<bool(Invocation&)>;

// Writes `text` as a JSON string literal (quotes, escapes for '"', '\\' and controls; UTF-8 kept).
std::string json_quote(std::string_view text);

}  // namespace orbel::shell
