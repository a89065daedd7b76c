/*
 * Carries the answer to one IPC call back to its sink and ensures it is given at most once.
 * resolve and both reject forms build an InvokeAnswer and pass it to answer, which marks the
 * shared state before calling the sink. A resolver destroyed unanswered sends a rejection itself,
 * so the caller is not left waiting.
 */
#include "orbel/shell/invoke.hpp"

#include <fmt/format.h>

#include <atomic>

#include "orbel/core/base/panic.hpp"

namespace orbel::shell {

struct InvokeResolver::State {
  std::string key;
  Sink sink;
  std::atomic<bool> answered{false};
};

InvokeResolver::InvokeResolver(std::string key, Sink sink) : state_(std::make_shared<State>()) {
  state_->key = std::move(key);
  state_->sink = std::move(sink);
}

// Moving empties the source's state pointer, so its destructor sends nothing.
InvokeResolver::InvokeResolver(InvokeResolver&&) noexcept = default;

InvokeResolver& InvokeResolver::operator=(InvokeResolver&& other) noexcept {
  if (this != &other) {
    if (state_ && !state_->answered) {
      // Overwriting an unanswered resolver would lose its call; answer it like a drop.
      InvokeResolver dropped(std::move(*this));
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

InvokeResolver::~InvokeResolver() {
  // exchange sets the flag and tests it in one step, so two threads cannot both reach the sink.
  if (state_ && !state_->answered.exchange(true)) {
    InvokeAnswer answer;
    answer.kind = InvokeAnswer::Kind::Rejection;
    answer.json = json_quote(fmt::format("Command {} was dropped without an answer", state_->key));
    answer.shell_error = ShellError::Kind::Protocol;
    try {
      state_->sink(std::move(answer));
    } catch (...) {
      // A destructor must not throw; the caller's sink failing here has nowhere to go.
    }
  }
}

void InvokeResolver::answer(InvokeAnswer answer) {
  if (!state_) orbel::panic("IPC answer through an empty resolver");
  // A second answer is a programming error and panics before touching the sink.
  if (state_->answered.exchange(true)) {
    orbel::panic(fmt::format("second answer to the IPC call {}", state_->key));
  }
  state_->sink(std::move(answer));
}

// The string must already be JSON text; it is passed on without quoting.
void InvokeResolver::resolve(std::string json) {
  answer({InvokeAnswer::Kind::Value, std::move(json), std::nullopt});
}

// Carries no shell error kind, which marks the rejection as the command's own.
void InvokeResolver::reject(std::string json) {
  answer({InvokeAnswer::Kind::Rejection, std::move(json), std::nullopt});
}

void InvokeResolver::reject(const ShellError& error) {
  // The message is plain text, so it is quoted into a JSON string here.
  answer({InvokeAnswer::Kind::Rejection, json_quote(error.message), error.kind});
}

bool InvokeResolver::answered() const { return state_ && state_->answered; }

std::string json_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the
    // control-character test below; as unsigned they are copied unchanged.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < 0x20) {
          out += fmt::format("\\u{:04x}", u);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace orbel::shell
