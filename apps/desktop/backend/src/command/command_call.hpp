#pragma once
// One IPC command call as a binding sees it: the arguments to decode, the calling window, the
// application, and the answer to give exactly once.
//
// A binding obtains its parameters one at a time, in the order of the command's signature:
//
//   void bind_set_client_debug_enabled(CommandCall& call) {
//     auto enabled = call.boolean("enabled");
//     if (call.failed()) return;          // the first refused parameter was answered
//     call.answer(set_client_debug_enabled(call.window(), *enabled));
//   }
//
// Every parameter accessor answers the call's first failure itself (a managed state that is not
// registered, a missing key, a value its kind refuses) with the shell's error, which names the
// key and the command and carries the decoder's message. From then on `failed()` holds and every
// later accessor answers nothing without reading, so the parameters after the first bad one are
// never looked at and the earliest bad one in parameter order is the one reported.
//
// Argument kinds are strict: a text is a JSON string only; a signed or unsigned 64-bit integer
// an integer literal in range (3.5, 1e2 and "3" are refused); a boolean true or false; a number
// any JSON number; enumerations their exact names or the one-key object {"name":null}; records as
// their codecs declare. An optional argument takes a missing key and null as absent; a required
// one refuses both. Keys the command does not read are ignored.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "command/command_error.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/shell/app.hpp"
#include "orbel/shell/invoke.hpp"

namespace orbel::desktop::commands {

class CommandCall {
 public:
  // Takes the call over from the shell: its request, window and answer channel are moved out of
  // `invocation`, which the shell then treats as handled.
  explicit CommandCall(shell::Invocation& invocation);
  CommandCall(CommandCall&&) noexcept = default;
  CommandCall& operator=(CommandCall&&) noexcept = default;
  CommandCall(const CommandCall&) = delete;
  CommandCall& operator=(const CommandCall&) = delete;
  // A call left unanswered is rejected by its answer channel, so no caller waits for ever.
  ~CommandCall() = default;

  const std::string& command() const noexcept { return request_.key; }
  shell::App& app() const noexcept { return *app_; }
  // The web-view window whose page made the call.
  shell::Window& window() const noexcept { return *window_; }
  const std::shared_ptr<shell::Window>& window_handle() const noexcept { return window_; }

  // The managed state of type T for the parameter named `parameter`.
  template <class T>
  T* state(std::string_view parameter) {
    if (failed_) return nullptr;
    auto found = app_->state_for<T>(request_.key, parameter);
    if (!found) {
      fail(found.error());
      return nullptr;
    }
    return *found;
  }

  std::optional<std::string> text(std::string_view key) { return value<std::string>(key); }
  std::optional<std::optional<std::string>> optional_text(std::string_view key) {
    return optional_value<std::string>(key);
  }
  std::optional<bool> boolean(std::string_view key) { return value<bool>(key); }
  std::optional<std::int64_t> i64(std::string_view key) { return value<std::int64_t>(key); }
  std::optional<std::uint64_t> u64(std::string_view key) { return value<std::uint64_t>(key); }
  std::optional<double> number(std::string_view key) { return value<double>(key); }

  // A required argument of any type with a JSON codec (lists, records, enumerations).
  template <class T>
  std::optional<T> value(std::string_view key) {
    T out{};
    if (!decode(key, /*optional=*/false, &read_into<T>, &out)) return std::nullopt;
    return out;
  }

  // An optional argument: the outer optional is empty when the call failed; the inner one is
  // empty for a missing key or null.
  template <class T>
  std::optional<std::optional<T>> optional_value(std::string_view key) {
    std::optional<T> out;
    if (!decode(key, /*optional=*/true, &read_into<std::optional<T>>, &out)) return std::nullopt;
    return out;
  }

  // The request's payload as it arrived: the JSON arguments or, for a command that takes one,
  // the raw body. For the few commands that decode their body themselves.
  const shell::InvokePayload& payload() const noexcept { return request_.payload; }

  // True once a parameter failed (and was answered) or the call was answered.
  bool failed() const noexcept { return failed_; }
  bool answered() const noexcept { return resolver_.answered(); }

  // --- answers (each at most once) ---
  void answer_json(std::string json);
  void answer_null() { answer_json("null"); }
  void reject(const CommandError& error);
  // A rejection that is a bare JSON string instead of an error object.
  void reject_text(std::string_view text);

  void answer(const Result<void>& result);
  // A value with a JSON codec.
  template <class T>
  void answer(const Result<T>& result) {
    if (!result) return reject(result.error());
    answer_json(core::to_json_string(*result));
  }

 private:
  using ReadFn = core::JsonStatus (*)(core::JsonIn& in, void* out);
  template <class T>
  static core::JsonStatus read_into(core::JsonIn& in, void* out) {
    return core::JsonCodec<T>::read(in, *static_cast<T*>(out));
  }

  // Reads the argument under `key` into `out`; false (after answering) on the first failure.
  bool decode(std::string_view key, bool optional, ReadFn read, void* out);
  void fail(const shell::ShellError& error);

  shell::InvokeRequest request_;
  std::shared_ptr<shell::Window> window_;
  shell::App* app_;
  shell::InvokeResolver resolver_;
  bool failed_ = false;
};

}  // namespace orbel::desktop::commands
