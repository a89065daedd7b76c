#pragma once
// HTML's tokenizer, as the HTML standard writes its states, for the writer: the tags it emits,
// their attributes (values with references decoded), and the runs of data-state text. It reads
// as a page with scripting on outside foreign content (which the writer keeps none of): a start
// tag of one of kTextElements switches it to the element's text state, whose text is untold. A
// tag the text ends in is not emitted.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sharing/share_html_syntax.hpp"

namespace orbel::desktop::sharing::check {

struct HtmlTokenAttribute {
  std::string name;  // lower-cased
  Range name_range;
  std::string value;  // character references decoded by the attribute rule
};

struct HtmlTagToken {
  bool end = false;
  std::string name;  // lower-cased
  Range range;       // "<" through ">"
  // Every attribute as written, repeated names too (the tree keeps the first).
  std::vector<HtmlTokenAttribute> attributes;
};

struct HtmlTokenSink {
  virtual ~HtmlTokenSink() = default;
  virtual void tag(const HtmlTagToken& tag) = 0;
  // A run of the data state's text as written, never empty; a run ends where a token begins.
  virtual void text(Range range) = 0;
};

// The elements whose start tag switches the tokenizer to a text state.
inline constexpr std::string_view kTextElements =
    "iframe noembed noframes noscript plaintext script style textarea title xmp";

class HtmlTokenizer {
 public:
  explicit HtmlTokenizer(std::string_view html) : html_(html) {}

  // Emits the tokens of the whole text.
  void run(HtmlTokenSink& sink) {
    while (!done_) step(sink);
  }

 private:
  // One step of the state machine: it consumes a character or more (up to the next character
  // that matters there), or changes state to reconsume one, and emits what ends there.
  void step(HtmlTokenSink& sink);

  enum class State {
    Data,
    Rawtext,  // and RCDATA, which ends alike
    ScriptData,
    TagOpen,
    EndTagOpen,
    // In RAWTEXT or script data (text_state_ tells which): the less-than sign state of
    // each, and the end tag states after it.
    TextLessThanSign,
    // The escaped states and their double-escaped twins alike, as double_escaped_ tells.
    ScriptDataEscaped,
    ScriptDataEscapedDash,
    ScriptDataEscapedDashDash,
    ScriptDataEscapedLessThanSign,
    BeforeAttributeName,
    AfterAttributeName,
    BeforeAttributeValue,
  };

  // The ">" that ends a comment whose text begins at `from`, npos when the text ends first: the
  // first ">" after "--" or "--!" in its text, or at once for "<!-->" and "<!--->".
  std::size_t comment_end(std::size_t from) const;
  // Reads on after a comment that ends with the ">" at `gt`, or to the text's end for npos.
  void end_comment(HtmlTokenSink& sink, std::size_t gt);
  // Ends the open run of data at `lt_`.
  void begin_token(HtmlTokenSink& sink);
  // Begins the tag whose name begins at `at`, its name read at once.
  void begin_tag(HtmlTokenSink& sink, bool end, std::size_t at);
  // The attribute name state, read at once: from `at` to a blank, "/", ">", "=" or the text's end.
  void read_attribute_name(std::size_t at);
  // Moves to the first of `chars` after this character (or the text's end): the long step of a
  // state that only those characters leave.
  void scan_to(std::string_view chars);
  void emit_tag(HtmlTokenSink& sink, std::size_t end);
  void to_data(std::size_t at);

  std::string_view html_;
  State state_ = State::Data;
  State text_state_ = State::Data;  // the text state a "<" or an end tag in text falls back to
  bool double_escaped_ = false;
  bool done_ = false;
  std::size_t i_ = 0;
  std::size_t lt_ = 0;         // the "<" of the construct being read
  std::size_t text_from_ = 0;  // where the open run of data began (npos: none)
  std::string last_start_;     // the last start tag's name, in a text state
  HtmlTagToken tag_;
};

}  // namespace orbel::desktop::sharing::check
