#pragma once
// Private pieces shared by the Markdown event parser's sources: character classes and tables
// (markdown_events_tables.cpp), the inline parser and the scanners that reference definitions
// share with it (markdown_events_inlines.cpp). The block parser (markdown_events_blocks.cpp)
// drives both.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orbel/core/markdown/markdown_events.hpp"
#include "orbel/core/base/text.hpp"

namespace orbel::core::md {

// ---- characters (markdown_events_tables.cpp) ----

inline bool is_ascii_punct(unsigned char c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}
inline bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }
inline bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }

// Unicode punctuation (P* and S*) and Unicode whitespace (Zs, tab, LF, FF, CR).
bool is_unicode_punctuation(char32_t c);
bool is_unicode_whitespace(char32_t c);

// Decodes the UTF-8 character starting at `s[i]` (needs i < s.size()) and moves `i` past it; an
// invalid or truncated sequence gives U+FFFD and consumes one byte.
char32_t decode_utf8(std::string_view s, std::size_t& i);
// The character that ends just before `s[i]` (needs i > 0), decoded as above.
char32_t decode_utf8_before(std::string_view s, std::size_t i);

// When `s[pos]` starts an entity or numeric character reference ("&amp;", "&#35;", "&#x22;"),
// appends its decoded value to `out` and returns its length; else returns 0 and appends nothing.
std::size_t match_entity(std::string_view s, std::size_t pos, std::string& out);

// Resolves backslash escapes of ASCII punctuation and entity references (link destinations,
// titles, info strings).
std::string unescape_string(std::string_view s);

// The matching form of a link label (without its brackets): trimmed, inner whitespace runs
// collapsed to one space, Unicode full case folding applied.
std::string normalize_label(std::string_view label);

// ---- inline source ----

// Inline content is parsed from a virtual text: the content of the block's lines with their
// container markers and indentation removed, joined by "\n". Each segment maps a piece of it back
// to the original text.
struct Segment {
  std::size_t vstart = 0;   // first byte in the virtual text
  std::size_t ostart = 0;   // the same byte in the original text
  std::size_t len = 0;      // bytes of the line's content
  std::size_t eol_len = 0;  // bytes of the original line ending that the virtual "\n" after this
                            // segment stands for (0 for the last segment)
};

class InlineSource {
 public:
  // Appends one line's content [ostart, ostart + len) of `original`, followed in the original
  // text by a line ending of `eol_len` bytes (0 when the text ends there).
  void add_line(std::string_view original, std::size_t ostart, std::size_t len,
                std::size_t eol_len);
  // Removes trailing spaces and tabs of the last line.
  void trim_end();

  const std::string& text() const { return text_; }
  bool empty() const { return segments_.empty(); }
  // Original offset of the virtual position `v` taken as a start (v <= text().size()).
  std::size_t begin_of(std::size_t v) const;
  // Original offset of the virtual position `v` taken as an exclusive end.
  std::size_t end_of(std::size_t v) const;

 private:
  std::size_t find(std::size_t v) const;

  std::string text_;
  std::vector<Segment> segments_;
};

// ---- references (markdown_events_inlines.cpp) ----

struct Reference {
  std::string destination;
  std::string title;
};

// Keyed by `normalize_label`; the first definition of a label wins.
using ReferenceMap = std::unordered_map<std::string, Reference>;

// Parses one link reference definition at `s[pos]`. On success adds it to `refs` (unless the
// label is already defined), and returns the number of bytes it takes, its line ending included;
// returns 0 when no definition starts there.
std::size_t parse_reference_definition(std::string_view s, std::size_t pos, ReferenceMap& refs);

// ---- inline parsing ----

// Reusable buffers of the inline parser; one per parse, not shared between threads.
struct InlineScratch;
struct InlineScratchDeleter {
  void operator()(InlineScratch* scratch) const;
};
std::unique_ptr<InlineScratch, InlineScratchDeleter> make_inline_scratch();

// Parses `src.text()` from virtual position `from` as inline content and appends its events, with
// original ranges, to `out`. `reference_budget` is the number of destination and title bytes that
// reference links may still copy out of `refs`; a reference link beyond it stays text, so that a
// long definition used many times cannot blow up the output. It is decreased by what is used.
void parse_inlines(const InlineSource& src, std::size_t from, const ReferenceMap& refs,
                   const MarkdownEventOptions& options, std::size_t& reference_budget,
                   InlineScratch& scratch, std::vector<MarkdownEvent>& out);

// Scanners shared with the block parser. Each returns the length matched at `s[pos]`, 0 if none.
std::size_t scan_html_open_tag(std::string_view s, std::size_t pos);
std::size_t scan_html_close_tag(std::string_view s, std::size_t pos);

}  // namespace orbel::core::md
