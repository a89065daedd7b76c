#pragma once
// Server-sent events: the text/event-stream format read as the HTML standard's parser reads it.
//
// - lines end with CR, LF or CRLF (a CRLF split between two pieces of input is one line end);
// - one U+FEFF at the very start of the stream is skipped;
// - a line starting with ':' is a comment;
// - "name:value" sets a field, one space after the ':' removed; a line without ':' is the field
//   of that name with an empty value;
// - "data" appends its value and "\n" to the data buffer; "event" sets the event name; "id" sets
//   the last event id (unless the value holds NUL); "retry" of ASCII digits only sets the
//   reconnection time; other fields are ignored;
// - a blank line dispatches the event: nothing when the data buffer is empty, otherwise the
//   buffer without its last "\n"; the event name and data are then cleared, the id and retry
//   stay for later events.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orbel/net/http_client.hpp"

namespace orbel::net {

struct SseEvent {
  std::string event = "message";  // the event name; "message" when the stream named none
  std::string data;               // the data lines joined by "\n"
  std::string id;                 // the last event id the stream set, "" when none
  std::optional<std::uint64_t> retry;  // the last reconnection time (ms) the stream set

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// Reads a stream fed in pieces of any size. Not thread-safe; one parser per stream.
class SseParser {
 public:
  SseParser() = default;

  // Reads `bytes`, handing every event completed by them to `on_event`. What the handler throws
  // is thrown on; the parser is then in no defined state.
  void feed(std::string_view bytes, const SseHandler& on_event);

  // Bytes of the line not yet ended plus the buffered data, for callers that bound memory.
  std::size_t buffered_bytes() const noexcept { return line_.size() + data_.size(); }

 private:
  void line(std::string_view text, const SseHandler& on_event);

  std::string line_;
  bool started_ = false;     // past the optional byte-order mark
  bool after_cr_ = false;    // the previous piece ended with CR: a leading LF belongs to it
  std::string data_;
  std::string event_;
  std::string id_;
  std::optional<std::uint64_t> retry_;
};

}  // namespace orbel::net
