#include "orbel/net/sse.hpp"

#include <algorithm>
#include <charconv>

namespace orbel::net {

void SseParser::feed(std::string_view bytes, const SseHandler& on_event) {
  if (after_cr_ && !bytes.empty()) {
    after_cr_ = false;
    if (bytes.front() == '\n') bytes.remove_prefix(1);
  }
  while (!bytes.empty()) {
    const std::size_t end = bytes.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      line_.append(bytes);
      return;
    }
    std::string_view text = bytes.substr(0, end);
    const bool cr = bytes[end] == '\r';
    bytes.remove_prefix(end + 1);
    if (cr) {
      if (bytes.empty()) {
        after_cr_ = true;
      } else if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
      }
    }
    if (line_.empty()) {
      line(text, on_event);
    } else {
      line_.append(text);
      // Moved out first: the handler may throw, and the next line must start empty.
      std::string whole = std::move(line_);
      line_.clear();
      line(whole, on_event);
    }
  }
}

void SseParser::line(std::string_view text, const SseHandler& on_event) {
  if (!started_) {
    started_ = true;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  }
  if (text.empty()) {
    if (data_.empty()) {
      event_.clear();
      return;
    }
    data_.pop_back();  // the "\n" after the last data line
    SseEvent event;
    event.event = event_.empty() ? std::string("message") : std::move(event_);
    event.data = std::move(data_);
    event.id = id_;
    event.retry = retry_;
    event_.clear();
    data_.clear();
    on_event(event);
    return;
  }
  if (text.front() == ':') return;
  std::string_view field = text;
  std::string_view value;
  if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    data_.append(value);
    data_.push_back('\n');
  } else if (field == "event") {
    event_.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) id_.assign(value);
  } else if (field == "retry") {
    const bool digits = !value.empty() && std::all_of(value.begin(), value.end(), [](char c) {
      return c >= '0' && c <= '9';
    });
    std::uint64_t ms = 0;
    if (digits) {
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
      if (error == std::errc() && end == value.data() + value.size()) retry_ = ms;
    }
  }
}

}  // namespace orbel::net
