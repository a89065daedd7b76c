#include "orbel/net/sse.hpp"

#include <string.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "orbel/core/base/text.hpp"

namespace orbel::net {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Overwrites what `text` holds and empties it, keeping its buffer for the next line.
void wipe_used(std::string& text) noexcept {
  ::explicit_bzero(text.data(), text.size());
  text.clear();
}

// Overwrites the whole buffer, for a string about to let go of it.
void wipe_all(std::string& text) noexcept {
  text.resize(text.capacity());
  ::explicit_bzero(text.data(), text.size());
  text.clear();
}

// Grows by hand, so that the old buffer is wiped rather than freed with stream bytes in it.
void append(std::string& to, std::string_view more) {
  if (more.size() > to.capacity() - to.size()) {
    std::string grown;
    grown.reserve(std::max(to.capacity() * 2, to.size() + more.size()));
    grown.append(to);
    wipe_all(to);
    to.swap(grown);
  }
  to.append(more);
}

void assign(std::string& to, std::string_view value) {
  wipe_used(to);
  append(to, value);
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\f") == std::string_view::npos;
}

}  // namespace

SseParser::~SseParser() {
  wipe_all(line_);
  wipe_all(data_);
  wipe_all(event_);
  wipe_all(id_);
}

void SseParser::feed(std::string_view bytes, const SseHandler& on_event) {
  if (refused_) return;
  if (after_cr_ && !bytes.empty()) {
    after_cr_ = false;
    if (bytes.front() == '\n') {
      bytes.remove_prefix(1);
      if (tail_bytes_ > 0) ++tail_bytes_;  // it ended a line of the open event, not a blank line
    }
  }
  while (!bytes.empty() && !refused_) {
    const std::size_t end = bytes.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      append(line_, bytes);
      line_blank_ = line_blank_ && is_blank(bytes);
      return;
    }
    std::string_view text = bytes.substr(0, end);
    std::size_t ending = 1;
    const bool cr = bytes[end] == '\r';
    bytes.remove_prefix(end + 1);
    if (cr) {
      if (bytes.empty()) {
        after_cr_ = true;
      } else if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
        ending = 2;
      }
    }
    if (line_.empty()) {
      line(text, ending, on_event);
    } else {
      append(line_, text);
      // Emptied however the handler leaves: the next line must start empty.
      struct Clear {
        SseParser& parser;
        ~Clear() {
          wipe_used(parser.line_);
          parser.line_blank_ = true;
        }
      } clear{*this};
      line(line_, ending, on_event);
    }
  }
}

void SseParser::line(std::string_view text, std::size_t ending, const SseHandler& on_event) {
  const std::string_view raw = text;
  if (!started_) {
    started_ = true;
    if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  }
  if (text.empty()) {
    tail_bytes_ = 0;
    tail_blank_ = true;
    if (!std::exchange(utf8_, true)) {
      refused_ = true;
      return;
    }
    dispatch(on_event);
    return;
  }
  tail_bytes_ += raw.size() + ending;
  tail_blank_ = tail_blank_ && is_blank(raw);
  if (options_.strict_utf8) utf8_ = utf8_ && core::is_valid_utf8(raw);
  if (text.front() == ':') return;
  std::string_view field = text;
  std::string_view value;
  if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    field = text.substr(0, colon);
    value = text.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  } else if (options_.fields_need_colon) {
    return;
  }
  if (field == "data") {
    append(data_, value);
    append(data_, "\n");
  } else if (field == "event") {
    assign(event_, value);
    named_ = true;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) assign(id_, value);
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

void SseParser::dispatch(const SseHandler& on_event) {
  const bool named = std::exchange(named_, false);
  if (data_.empty() && !(named && options_.named_without_data)) {
    wipe_used(event_);
    return;
  }
  SseEvent event;
  struct Wipe {
    SseEvent& event;
    ~Wipe() {
      wipe_all(event.event);
      wipe_all(event.data);
      wipe_all(event.id);
    }
  } wipe{event};
  if (!data_.empty()) data_.pop_back();  // the "\n" after the last data line
  if (!event_.empty()) event.event.assign(event_);
  event.data.assign(data_);
  event.id.assign(id_);
  event.retry = retry_;
  event.named = named;
  wipe_used(event_);
  wipe_used(data_);
  on_event(event);
}

}  // namespace orbel::net
