#pragma once
// HTML's tokenizer, as the HTML standard writes its states, for the reader's check: the start and
// end tags it emits, their attributes as written (values with references decoded), and the runs of
// text it reads in each text state.
//
// Two steps depend on the tree builder: after a start tag, whether the element switches it to
// RCDATA, RAWTEXT, script data or PLAINTEXT (not in foreign content, nor where the builder drops
// the tag, nor for <noscript> with scripting off), and whether "<![CDATA[" opens a CDATA section
// (in foreign content) or a bogus comment. Building no tree, it stops at each such step with a
// choice for its caller to settle.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sharing/share_html_syntax.hpp"

namespace orbel::desktop::sharing::check {

struct HtmlTokenAttribute {
  std::string name;  // lower-cased as the tokenizer lowers it
  Range name_range;
  std::string value;  // character references decoded by the attribute rule
};

struct HtmlTagToken {
  bool end = false;
  bool self_closing = false;
  bool complete = true;  // false: the text ended inside the tag (a browser drops it)
  std::string name;      // lower-cased
  Range range;           // "<" through ">" (or the text's end)
  // Every attribute as written, repeated names too (the tree keeps the first).
  std::vector<HtmlTokenAttribute> attributes;
};

// The state a run of text was read in. Data and RCDATA text holds character references that a
// browser decodes; the others are read as written.
enum class HtmlTextState { Data, Rcdata, Rawtext, ScriptData, Plaintext, Cdata };

class HtmlTokenSink {
 public:
  virtual ~HtmlTokenSink() = default;
  virtual void tag(const HtmlTagToken& tag) = 0;
  // A run of text as written, never empty; a run ends where a token begins.
  virtual void text(HtmlTextState state, Range range) = 0;
};

// The elements whose start tag may switch the tokenizer to a text state.
inline constexpr std::string_view kTextElements =
    "iframe noembed noframes noscript plaintext script style textarea title xmp";

// What the tree builder decides before the tokenizer goes on.
enum class HtmlChoice {
  None,
  // A start tag of one of kTextElements was emitted: switch_to_text_state() or
  // keep_data_state().
  TextElement,
  // "<![CDATA[" stands next: read_cdata(true) for a section, read_cdata(false) for a comment.
  Cdata,
};

class HtmlTokenizer {
 public:
  explicit HtmlTokenizer(std::string_view html) : html_(html) {}

  // One step of the state machine: it consumes a character or more, or changes state to reconsume
  // one, and emits what ends there; nothing while a choice is pending. A step through text, a
  // comment or an attribute's value goes on to the next character that matters there, but never
  // past `stop` (when it stands ahead).
  void step(HtmlTokenSink& sink, std::size_t stop = std::string_view::npos);
  bool done() const { return done_; }
  // The next character to consume.
  std::size_t position() const { return i_; }

  HtmlChoice choice() const { return choice_; }
  // For HtmlChoice::TextElement: the element's text state, or the data state.
  void switch_to_text_state();
  void keep_data_state() { choice_ = HtmlChoice::None; }
  void read_cdata(bool section);

 private:
  enum class State {
    Data,
    Rcdata,
    Rawtext,
    ScriptData,
    Plaintext,
    TagOpen,
    EndTagOpen,
    TagName,
    TextEndTagOpen,  // in RCDATA, RAWTEXT or script data: end_tag_text_ tells which
    TextEndTagName,
    RcdataLessThanSign,
    RawtextLessThanSign,
    ScriptDataLessThanSign,
    ScriptDataEscapeStart,
    ScriptDataEscapeStartDash,
    ScriptDataEscaped,
    ScriptDataEscapedDash,
    ScriptDataEscapedDashDash,
    ScriptDataEscapedLessThanSign,
    ScriptDataDoubleEscapeStart,
    ScriptDataDoubleEscaped,
    ScriptDataDoubleEscapedDash,
    ScriptDataDoubleEscapedDashDash,
    ScriptDataDoubleEscapedLessThanSign,
    ScriptDataDoubleEscapeEnd,
    BeforeAttributeName,
    AttributeName,
    AfterAttributeName,
    BeforeAttributeValue,
    AttributeValueDoubleQuoted,
    AttributeValueSingleQuoted,
    AttributeValueUnquoted,
    AfterAttributeValueQuoted,
    SelfClosingStartTag,
    BogusComment,
    MarkupDeclarationOpen,
    CommentStart,
    CommentStartDash,
    Comment,
    CommentLessThanSign,
    CommentLessThanSignBang,
    CommentLessThanSignBangDash,
    CommentLessThanSignBangDashDash,
    CommentEndDash,
    CommentEnd,
    CommentEndBang,
    Doctype,
    CdataSection,
    CdataSectionBracket,
    CdataSectionEnd,
  };

  // Where the end tag whose name began at name_from_ and ends before `end` is the appropriate
  // one (the last start tag's name).
  bool appropriate(std::size_t end) const;
  void begin_token(HtmlTokenSink& sink);
  // An appropriate end tag in a text state, at the character `c` after its name.
  void end_tag_in_text(HtmlTokenSink& sink, int c);
  void flush_text(HtmlTokenSink& sink, HtmlTextState state, std::size_t end);
  void begin_tag(bool end);
  void begin_attribute(std::size_t at);
  void end_attribute_name();
  // Moves to the first of `chars` at or after the next character, up to `stop` (the text's end
  // when it stands behind): the long step of a state that only those characters leave.
  void scan_to(std::string_view chars, std::size_t stop);
  // Where a long step from the next character ends at the latest.
  std::size_t scan_end(std::size_t stop) const;
  void end_value(std::size_t at);
  void emit_tag(HtmlTokenSink& sink, std::size_t end);
  void eof_in_tag(HtmlTokenSink& sink);
  void to_data(std::size_t at);

  std::string_view html_;
  State state_ = State::Data;
  HtmlTextState text_state_ = HtmlTextState::Data;  // the state the open text run is read in
  State end_tag_text_ = State::Data;  // the text state an end tag in text falls back to
  HtmlChoice choice_ = HtmlChoice::None;
  bool done_ = false;
  std::size_t i_ = 0;
  std::size_t lt_ = 0;         // the "<" of the construct being read
  std::size_t text_from_ = 0;  // where the open text run began (npos: none)
  std::size_t name_from_ = 0;
  std::size_t value_from_ = 0;
  std::string buffer_;      // the double-escape states' temporary buffer
  std::string last_start_;  // the last start tag's name, in a text state
  HtmlTagToken tag_;
};

}  // namespace orbel::desktop::sharing::check
