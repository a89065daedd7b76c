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
//
// Protocols stricter than the standard ask for it through SseParserOptions and read `tail()` at
// the end of their stream. Every buffer that held bytes of the stream is wiped before it is
// freed, since streams carry answers and documents.

#include <cstddef>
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
  // An "event" field named the event, even as "message" or as nothing at all.
  bool named = false;

  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

struct SseParserOptions {
  // Every event, comments and ignored fields included, must be UTF-8: the first one that is not
  // stops the reading at its blank line, dispatched or not, and the parser is then `refused()`.
  bool strict_utf8 = false;
  // An event an "event" field named but no "data" field filled is dispatched too, with empty
  // data, instead of passing unseen.
  bool named_without_data = false;
  // A line without a colon is ignored instead of read as a field with an empty value, for
  // protocols whose fields are only the lines that begin "event:" or "data:".
  bool fields_need_colon = false;
};

// What the stream holds after its last blank line: what an end of the stream now would cut off.
struct SseTail {
  std::size_t bytes = 0;  // as they arrived, line ends included
  bool blank = true;      // nothing in them but tab, LF, FF, CR and space

  friend bool operator==(const SseTail&, const SseTail&) = default;
};

// Reads a stream fed in pieces of any size. Not thread-safe; one parser per stream.
class SseParser {
 public:
  explicit SseParser(SseParserOptions options = {}) : options_(options) {}
  SseParser(const SseParser&) = delete;
  SseParser& operator=(const SseParser&) = delete;
  ~SseParser();

  // Reads `bytes`, handing every event completed by them to `on_event`. What the handler throws
  // is thrown on; the parser is then in no defined state. Once refused, reads nothing more.
  void feed(std::string_view bytes, const SseHandler& on_event);

  // Whether a strict rule stopped the reading.
  bool refused() const noexcept { return refused_; }

  // Bytes of the line not yet ended plus the buffered data, for callers that bound memory.
  std::size_t buffered_bytes() const noexcept { return line_.size() + data_.size(); }

  SseTail tail() const noexcept {
    return {tail_bytes_ + line_.size(), tail_blank_ && line_blank_};
  }

 private:
  void line(std::string_view text, std::size_t ending, const SseHandler& on_event);
  void dispatch(const SseHandler& on_event);

  SseParserOptions options_;
  std::string line_;
  bool line_blank_ = true;   // `line_` holds nothing but blanks
  bool started_ = false;     // past the optional byte-order mark
  bool after_cr_ = false;    // the previous piece ended with CR: a leading LF belongs to it
  bool refused_ = false;
  std::string data_;
  std::string event_;
  bool named_ = false;
  bool utf8_ = true;         // the lines since the last blank line were UTF-8
  std::size_t tail_bytes_ = 0;  // ended lines since the last blank line, with their line ends
  bool tail_blank_ = true;
  std::string id_;
  std::optional<std::uint64_t> retry_;
};

}  // namespace orbel::net
