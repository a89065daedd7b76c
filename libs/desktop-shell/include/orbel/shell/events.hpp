#pragma once
// Events from the native side to the front ends: to every window or to one label. Listeners are
// per window; every emission is logged so tests can read what went out.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/shell/error.hpp"

namespace orbel::shell {

struct EmittedEvent {
  std::optional<std::string> target;  // absent: every window
  std::string event;
  std::string payload_json;
};

using ListenerId = std::uint64_t;

class EventBus {
 public:
  // Receives the event name and its JSON payload.
  using Listener = std::function<void(const std::string& event, const std::string& payload_json)>;

  EventBus();
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Delivers the event to the listeners of every window. `event` is letters, digits and "-/:_";
  // `payload_json` one JSON value. Fails (and delivers nothing) while failure is injected.
  std::expected<void, ShellError> emit(std::string_view event, std::string payload_json);
  // The same, for the listeners of the window `label` only.
  std::expected<void, ShellError> emit_to(std::string_view label, std::string_view event,
                                          std::string payload_json);

  // Listens on the window `label` for `event`, or for every event when `event` is empty. The
  // listener runs on the emitting thread, outside the bus's lock; it may emit or unlisten.
  ListenerId listen(std::string label, std::string event, Listener listener);
  bool unlisten(ListenerId id);
  // Drops every listener of `label` (the window is gone).
  void unlisten_window(std::string_view label);

  std::vector<EmittedEvent> log() const;
  void clear_log();

  // Makes the next `count` emissions fail (-1: every one until cleared with 0).
  void fail_emits(int count);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// True for an event name the bus accepts.
bool valid_event_name(std::string_view event);

}  // namespace orbel::shell
