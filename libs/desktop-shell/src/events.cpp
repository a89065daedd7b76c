/*
 * Delivers named events with a payload to registered listeners, either to every window or to one
 * label. Both public emit forms go through Impl::emit, which checks the name, logs the event and
 * picks the listeners under the mutex, then calls them on the emitting thread after releasing it.
 * Listeners stay registered until removed by id or by window label.
 */
#include "orbel/shell/events.hpp"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace orbel::shell {

bool valid_event_name(std::string_view event) {
  if (event.empty()) return false;
  for (const char c : event) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

struct EventBus::Impl {
  struct Entry {
    std::string label;
    std::string event;
    // Shared so that a listener picked by an emit stays alive if it is unregistered before its
    // turn.
    std::shared_ptr<Listener> listener;
  };
  mutable std::mutex mutex;
  std::map<ListenerId, Entry> listeners;
  ListenerId next_id = 1;
  std::vector<EmittedEvent> log;
  int failures = 0;

  std::expected<void, ShellError> emit(std::optional<std::string_view> target,
                                       std::string_view event, std::string payload) {
    if (!valid_event_name(event)) {
      return std::unexpected(shell_error(ShellError::Kind::InvalidLabel,
                                         fmt::format("invalid event name `{}`", event)));
    }
    std::vector<std::shared_ptr<Listener>> due;
    {
      std::lock_guard lock(mutex);
      if (failures != 0) {
        // A positive count is used up one emit at a time, while a negative one fails every emit
        // until it is changed. After fail_emits(2), two validly named emits fail unlogged and the
        // third goes through.
        if (failures > 0) --failures;
        return std::unexpected(shell_error(ShellError::Kind::EmitFailed,
                                           fmt::format("event {} could not be delivered", event)));
      }
      // Logged before listeners are matched, so events nobody hears appear too.
      log.push_back({target ? std::optional<std::string>(std::string(*target)) : std::nullopt,
                     std::string(event), payload});
      for (const auto& [id, entry] : listeners) {
        if (target && entry.label != *target) continue;
        // An empty event name in an entry subscribes to everything: emit_to("main", "saved", ...)
        // reaches entries labelled "main" whose event is "saved" or empty.
        if (!entry.event.empty() && entry.event != event) continue;
        due.push_back(entry.listener);
      }
    }
    const std::string name(event);
    // Called without the lock, so a listener may emit, listen or unlisten. It can therefore still
    // be called once just after unlisten returns.
    for (const auto& listener : due) (*listener)(name, payload);
    return {};
  }
};

EventBus::EventBus() : impl_(std::make_unique<Impl>()) {}
EventBus::~EventBus() = default;

std::expected<void, ShellError> EventBus::emit(std::string_view event, std::string payload_json) {
  return impl_->emit(std::nullopt, event, std::move(payload_json));
}

std::expected<void, ShellError> EventBus::emit_to(std::string_view label, std::string_view event,
                                                  std::string payload_json) {
  return impl_->emit(label, event, std::move(payload_json));
}

ListenerId EventBus::listen(std::string label, std::string event, Listener listener) {
  std::lock_guard lock(impl_->mutex);
  // Ids rise with each registration and the map is ordered by id, so listeners are called in
  // registration order.
  const ListenerId id = impl_->next_id++;
  impl_->listeners.emplace(id, Impl::Entry{std::move(label), std::move(event),
                                           std::make_shared<Listener>(std::move(listener))});
  return id;
}

bool EventBus::unlisten(ListenerId id) {
  std::lock_guard lock(impl_->mutex);
  // False means the id was unknown or already removed.
  return impl_->listeners.erase(id) == 1;
}

void EventBus::unlisten_window(std::string_view label) {
  std::lock_guard lock(impl_->mutex);
  std::erase_if(impl_->listeners, [&](const auto& item) { return item.second.label == label; });
}

std::vector<EmittedEvent> EventBus::log() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

void EventBus::clear_log() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

void EventBus::fail_emits(int count) {
  std::lock_guard lock(impl_->mutex);
  impl_->failures = count;
}

}  // namespace orbel::shell
