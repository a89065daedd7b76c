#include "sharing/share_html_tokens.hpp"

#include <algorithm>

#include "sharing/share_characters.hpp"
#include "sharing/share_html_syntax.hpp"
#include "sharing/share_links.hpp"

namespace orbel::desktop::sharing::check {
namespace {

enum class State {
  Data,
  Rcdata,
  Rawtext,
  ScriptData,
  Plaintext,
  TagOpen,
  EndTagOpen,
  TagName,
  RcdataLessThan,
  RcdataEndTagOpen,
  RcdataEndTagName,
  RawtextLessThan,
  RawtextEndTagOpen,
  RawtextEndTagName,
  ScriptLessThan,
  ScriptEndTagOpen,
  ScriptEndTagName,
  ScriptEscapeStart,
  ScriptEscapeStartDash,
  ScriptEscaped,
  ScriptEscapedDash,
  ScriptEscapedDashDash,
  ScriptEscapedLessThan,
  ScriptEscapedEndTagOpen,
  ScriptEscapedEndTagName,
  ScriptDoubleEscapeStart,
  ScriptDoubleEscaped,
  ScriptDoubleEscapedDash,
  ScriptDoubleEscapedDashDash,
  ScriptDoubleEscapedLessThan,
  ScriptDoubleEscapeEnd,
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
  CommentLessThan,
  CommentLessThanBang,
  CommentLessThanBangDash,
  CommentLessThanBangDashDash,
  CommentEndDash,
  CommentEnd,
  CommentEndBang,
  Doctype,
  CdataSection,
  CdataBracket,
  CdataEnd,
};

constexpr int kEof = -1;

// A carriage return reads as a line feed: the input stream normalizes it before the tokenizer.
bool is_tag_space(int c) { return c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == ' '; }
bool is_letter(int c) { return c >= 0 && is_ascii_letter(static_cast<char>(c)); }
char lowered(int c) { return lower_ascii(static_cast<char>(c)); }

bool holds(const std::vector<std::size_t>& sorted, std::size_t at) {
  return std::binary_search(sorted.begin(), sorted.end(), at);
}

class Tokenizer {
 public:
  Tokenizer(std::string_view html, const HtmlTreeFeedback& feedback, HtmlTokenVisitor& visitor)
      : html_(html), feedback_(feedback), visitor_(visitor) {}

  void run() {
    const std::size_t n = html_.size();
    std::size_t i = 0;
    while (true) {
      const int c = i < n ? static_cast<unsigned char>(html_[i]) : kEof;
      switch (state_) {
        // --- text ---------------------------------------------------------------------------
        case State::Data:
          if (c == kEof) return;
          if (c == '<') {
            lt_ = i;
            state_ = State::TagOpen;
          }
          ++i;
          break;
        case State::Rcdata:
        case State::Rawtext:
        case State::ScriptData:
          if (c == kEof) return;
          if (c == '<') {
            lt_ = i;
            state_ = state_ == State::Rcdata    ? State::RcdataLessThan
                     : state_ == State::Rawtext ? State::RawtextLessThan
                                                : State::ScriptLessThan;
          }
          ++i;
          break;
        case State::Plaintext:
          return;

        // --- tags ---------------------------------------------------------------------------
        case State::TagOpen:
          if (c == '!') {
            state_ = State::MarkupDeclarationOpen;
            ++i;
          } else if (c == '/') {
            state_ = State::EndTagOpen;
            ++i;
          } else if (is_letter(c)) {
            begin_tag(false);
            state_ = State::TagName;
          } else if (c == '?') {
            state_ = State::BogusComment;
          } else {
            state_ = State::Data;  // "<" is text; reconsume
          }
          break;
        case State::EndTagOpen:
          if (is_letter(c)) {
            begin_tag(true);
            state_ = State::TagName;
          } else if (c == '>') {
            // "</>" is dropped.
            state_ = State::Data;
            ++i;
          } else if (c == kEof) {
            state_ = State::Data;
          } else {
            state_ = State::BogusComment;
          }
          break;
        case State::TagName:
          if (is_tag_space(c)) {
            state_ = State::BeforeAttributeName;
            ++i;
          } else if (c == '/') {
            state_ = State::SelfClosingStartTag;
            ++i;
          } else if (c == '>') {
            emit_tag(i + 1);
            ++i;
          } else if (c == kEof) {
            return eof_in_tag(i);
          } else {
            tag_.name.push_back(lowered(c));
            ++i;
          }
          break;
        case State::BeforeAttributeName:
          if (is_tag_space(c)) {
            ++i;
          } else if (c == '/' || c == '>' || c == kEof) {
            state_ = State::AfterAttributeName;
          } else {
            begin_attribute(i);
            if (c == '=') {
              attribute().name.push_back('=');
              ++i;
            }
            state_ = State::AttributeName;
          }
          break;
        case State::AttributeName:
          if (is_tag_space(c) || c == '/' || c == '>' || c == kEof) {
            end_attribute_name(i);
            state_ = State::AfterAttributeName;
          } else if (c == '=') {
            end_attribute_name(i);
            state_ = State::BeforeAttributeValue;
            ++i;
          } else {
            attribute().name.push_back(lowered(c));
            ++i;
          }
          break;
        case State::AfterAttributeName:
          if (is_tag_space(c)) {
            ++i;
          } else if (c == '/') {
            state_ = State::SelfClosingStartTag;
            ++i;
          } else if (c == '=') {
            state_ = State::BeforeAttributeValue;
            ++i;
          } else if (c == '>') {
            emit_tag(i + 1);
            ++i;
          } else if (c == kEof) {
            return eof_in_tag(i);
          } else {
            begin_attribute(i);
            state_ = State::AttributeName;
          }
          break;
        case State::BeforeAttributeValue:
          if (is_tag_space(c)) {
            ++i;
          } else if (c == '"' || c == '\'') {
            value_from_ = i + 1;
            state_ =
                c == '"' ? State::AttributeValueDoubleQuoted : State::AttributeValueSingleQuoted;
            ++i;
          } else if (c == '>') {
            emit_tag(i + 1);
            ++i;
          } else {
            value_from_ = i;
            state_ = State::AttributeValueUnquoted;
          }
          break;
        case State::AttributeValueDoubleQuoted:
        case State::AttributeValueSingleQuoted:
          if (c == kEof) {
            end_value(i);
            return eof_in_tag(i);
          }
          if (c == (state_ == State::AttributeValueDoubleQuoted ? '"' : '\'')) {
            end_value(i);
            state_ = State::AfterAttributeValueQuoted;
          }
          ++i;
          break;
        case State::AttributeValueUnquoted:
          if (is_tag_space(c)) {
            end_value(i);
            state_ = State::BeforeAttributeName;
            ++i;
          } else if (c == '>') {
            end_value(i);
            emit_tag(i + 1);
            ++i;
          } else if (c == kEof) {
            end_value(i);
            return eof_in_tag(i);
          } else {
            ++i;
          }
          break;
        case State::AfterAttributeValueQuoted:
          if (is_tag_space(c)) {
            state_ = State::BeforeAttributeName;
            ++i;
          } else if (c == '/') {
            state_ = State::SelfClosingStartTag;
            ++i;
          } else if (c == '>') {
            emit_tag(i + 1);
            ++i;
          } else if (c == kEof) {
            return eof_in_tag(i);
          } else {
            state_ = State::BeforeAttributeName;
          }
          break;
        case State::SelfClosingStartTag:
          if (c == '>') {
            tag_.self_closing = true;
            emit_tag(i + 1);
            ++i;
          } else if (c == kEof) {
            return eof_in_tag(i);
          } else {
            state_ = State::BeforeAttributeName;
          }
          break;

        // --- end tags in raw text, RCDATA and script data ------------------------------------
        case State::RcdataLessThan:
        case State::RawtextLessThan:
          if (c == '/') {
            state_ = state_ == State::RcdataLessThan ? State::RcdataEndTagOpen
                                                     : State::RawtextEndTagOpen;
            ++i;
          } else {
            state_ = state_ == State::RcdataLessThan ? State::Rcdata : State::Rawtext;
          }
          break;
        case State::RcdataEndTagOpen:
        case State::RawtextEndTagOpen:
        case State::ScriptEndTagOpen:
        case State::ScriptEscapedEndTagOpen:
          if (is_letter(c)) {
            name_from_ = i;
            state_ = state_ == State::RcdataEndTagOpen    ? State::RcdataEndTagName
                     : state_ == State::RawtextEndTagOpen ? State::RawtextEndTagName
                     : state_ == State::ScriptEndTagOpen  ? State::ScriptEndTagName
                                                          : State::ScriptEscapedEndTagName;
          } else {
            state_ = text_state_of(state_);
          }
          break;
        case State::RcdataEndTagName:
        case State::RawtextEndTagName:
        case State::ScriptEndTagName:
        case State::ScriptEscapedEndTagName:
          if (is_letter(c)) {
            ++i;
            break;
          }
          if ((is_tag_space(c) || c == '/' || c == '>') && appropriate(i)) {
            const std::size_t name_from = name_from_;
            begin_tag(true);
            tag_.name = lowered_ascii(html_.substr(name_from, i - name_from));
            state_ = is_tag_space(c) ? State::BeforeAttributeName
                     : c == '/'      ? State::SelfClosingStartTag
                                     : State::Data;
            if (c == '>') emit_tag(i + 1);
            ++i;
            break;
          }
          state_ = text_state_of(state_);
          break;
        case State::ScriptLessThan:
          if (c == '/') {
            state_ = State::ScriptEndTagOpen;
            ++i;
          } else if (c == '!') {
            state_ = State::ScriptEscapeStart;
            ++i;
          } else {
            state_ = State::ScriptData;
          }
          break;
        case State::ScriptEscapeStart:
        case State::ScriptEscapeStartDash:
          if (c == '-') {
            state_ = state_ == State::ScriptEscapeStart ? State::ScriptEscapeStartDash
                                                        : State::ScriptEscapedDashDash;
            ++i;
          } else {
            state_ = State::ScriptData;
          }
          break;
        case State::ScriptEscaped:
        case State::ScriptEscapedDash:
        case State::ScriptEscapedDashDash:
          if (c == kEof) return;
          if (c == '-') {
            state_ = state_ == State::ScriptEscaped ? State::ScriptEscapedDash
                                                    : State::ScriptEscapedDashDash;
          } else if (c == '<') {
            lt_ = i;
            state_ = State::ScriptEscapedLessThan;
          } else if (c == '>' && state_ == State::ScriptEscapedDashDash) {
            state_ = State::ScriptData;
          } else {
            state_ = State::ScriptEscaped;
          }
          ++i;
          break;
        case State::ScriptEscapedLessThan:
          if (c == '/') {
            state_ = State::ScriptEscapedEndTagOpen;
            ++i;
          } else if (is_letter(c)) {
            buffer_.clear();
            state_ = State::ScriptDoubleEscapeStart;
          } else {
            state_ = State::ScriptEscaped;
          }
          break;
        case State::ScriptDoubleEscapeStart:
        case State::ScriptDoubleEscapeEnd:
          if (is_tag_space(c) || c == '/' || c == '>') {
            const bool script = buffer_ == "script";
            if (state_ == State::ScriptDoubleEscapeStart) {
              state_ = script ? State::ScriptDoubleEscaped : State::ScriptEscaped;
            } else {
              state_ = script ? State::ScriptEscaped : State::ScriptDoubleEscaped;
            }
            ++i;
          } else if (is_letter(c)) {
            if (buffer_.size() < 8) buffer_.push_back(lowered(c));
            ++i;
          } else {
            state_ = state_ == State::ScriptDoubleEscapeStart ? State::ScriptEscaped
                                                              : State::ScriptDoubleEscaped;
          }
          break;
        case State::ScriptDoubleEscaped:
        case State::ScriptDoubleEscapedDash:
        case State::ScriptDoubleEscapedDashDash:
          if (c == kEof) return;
          if (c == '-') {
            state_ = state_ == State::ScriptDoubleEscaped ? State::ScriptDoubleEscapedDash
                                                          : State::ScriptDoubleEscapedDashDash;
          } else if (c == '<') {
            state_ = State::ScriptDoubleEscapedLessThan;
          } else if (c == '>' && state_ == State::ScriptDoubleEscapedDashDash) {
            state_ = State::ScriptData;
          } else {
            state_ = State::ScriptDoubleEscaped;
          }
          ++i;
          break;
        case State::ScriptDoubleEscapedLessThan:
          if (c == '/') {
            buffer_.clear();
            state_ = State::ScriptDoubleEscapeEnd;
            ++i;
          } else {
            state_ = State::ScriptDoubleEscaped;
          }
          break;

        // --- comments, declarations, CDATA -------------------------------------------------
        case State::MarkupDeclarationOpen:
          if (html_.substr(i, 2) == "--") {
            state_ = State::CommentStart;
            i += 2;
          } else if (starts_with_ignoring_case(html_, i, "doctype")) {
            state_ = State::Doctype;
            i += 7;
          } else if (html_.substr(i, 7) == "[CDATA[" && holds(feedback_.cdata_sections, lt_)) {
            state_ = State::CdataSection;
            i += 7;
          } else {
            state_ = State::BogusComment;
          }
          break;
        case State::BogusComment:
        case State::Doctype:
          if (c == kEof) return end_comment();
          if (c == '>') end_comment();
          ++i;
          break;
        case State::CommentStart:
          if (c == '-') {
            state_ = State::CommentStartDash;
            ++i;
          } else if (c == '>') {
            ++i;
            end_comment();  // "<!-->"
          } else {
            state_ = State::Comment;
          }
          break;
        case State::CommentStartDash:
          if (c == '-') {
            state_ = State::CommentEnd;
            ++i;
          } else if (c == '>') {
            ++i;
            end_comment();  // "<!--->"
          } else if (c == kEof) {
            return end_comment();
          } else {
            state_ = State::Comment;
          }
          break;
        case State::Comment:
          if (c == kEof) return end_comment();
          if (c == '<') {
            state_ = State::CommentLessThan;
          } else if (c == '-') {
            state_ = State::CommentEndDash;
          }
          ++i;
          break;
        case State::CommentLessThan:
          if (c == '!') {
            state_ = State::CommentLessThanBang;
            ++i;
          } else if (c == '<') {
            ++i;
          } else {
            state_ = State::Comment;
          }
          break;
        case State::CommentLessThanBang:
          if (c == '-') {
            state_ = State::CommentLessThanBangDash;
            ++i;
          } else {
            state_ = State::Comment;
          }
          break;
        case State::CommentLessThanBangDash:
          if (c == '-') {
            state_ = State::CommentLessThanBangDashDash;
            ++i;
          } else {
            state_ = State::CommentEndDash;
          }
          break;
        case State::CommentLessThanBangDashDash:
          state_ = State::CommentEnd;
          break;
        case State::CommentEndDash:
          if (c == '-') {
            state_ = State::CommentEnd;
            ++i;
          } else if (c == kEof) {
            return end_comment();
          } else {
            state_ = State::Comment;
          }
          break;
        case State::CommentEnd:
          if (c == '>') {
            ++i;
            end_comment();
          } else if (c == '!') {
            state_ = State::CommentEndBang;
            ++i;
          } else if (c == '-') {
            ++i;
          } else if (c == kEof) {
            return end_comment();
          } else {
            state_ = State::Comment;
          }
          break;
        case State::CommentEndBang:
          if (c == '-') {
            state_ = State::CommentEndDash;
            ++i;
          } else if (c == '>') {
            ++i;
            end_comment();  // "--!>"
          } else if (c == kEof) {
            return end_comment();
          } else {
            state_ = State::Comment;
          }
          break;
        case State::CdataSection:
          if (c == kEof) return;
          if (c == ']') state_ = State::CdataBracket;
          ++i;
          break;
        case State::CdataBracket:
          if (c == ']') {
            state_ = State::CdataEnd;
            ++i;
          } else {
            state_ = State::CdataSection;
          }
          break;
        case State::CdataEnd:
          if (c == ']') {
            ++i;
          } else if (c == '>') {
            state_ = State::Data;
            ++i;
          } else {
            state_ = State::CdataSection;
          }
          break;
      }
    }
  }

 private:
  HtmlTokenAttribute& attribute() { return tag_.attributes.back(); }

  // The text state a failed end tag falls back to, as text.
  static State text_state_of(State state) {
    switch (state) {
      case State::RcdataEndTagOpen:
      case State::RcdataEndTagName:
        return State::Rcdata;
      case State::RawtextEndTagOpen:
      case State::RawtextEndTagName:
        return State::Rawtext;
      case State::ScriptEndTagOpen:
      case State::ScriptEndTagName:
        return State::ScriptData;
      default:
        return State::ScriptEscaped;
    }
  }

  // The end tag whose name stands from name_from_ to `end` is the one of the last start tag.
  bool appropriate(std::size_t end) const {
    if (end - name_from_ != last_start_.size()) return false;
    for (std::size_t k = 0; k < last_start_.size(); ++k) {
      if (lower_ascii(html_[name_from_ + k]) != last_start_[k]) return false;
    }
    return true;
  }

  void begin_tag(bool end) {
    tag_.end = end;
    tag_.self_closing = false;
    tag_.complete = true;
    tag_.name.clear();
    tag_.attributes.clear();
  }

  void begin_attribute(std::size_t at) {
    HtmlTokenAttribute& added = tag_.attributes.emplace_back();
    added.name_range = {at, at};
    added.value_range = {at, at};
  }

  void end_attribute_name(std::size_t at) {
    attribute().name_range.end = at;
    attribute().value_range = {at, at};
  }

  void end_value(std::size_t at) {
    HtmlTokenAttribute& a = attribute();
    a.value_range = {value_from_, at};
    const std::string_view written = html_.substr(value_from_, at - value_from_);
    if (written.find('&') == std::string_view::npos) {
      a.value.assign(written);
    } else {
      a.value = decode_character_references(written);
    }
  }

  void deliver(std::size_t end) {
    tag_.range = {lt_, end};
    visitor_.tag(tag_);
  }

  void emit_tag(std::size_t end) {
    deliver(end);
    state_ = State::Data;
    // The tree builder switches the tokenizer after an HTML element of these.
    if (tag_.end || !holds(feedback_.text_elements, lt_)) return;
    const std::string& name = tag_.name;
    if (name == "title" || name == "textarea") {
      state_ = State::Rcdata;
    } else if (name == "style" || name == "xmp" || name == "iframe" || name == "noembed" ||
               name == "noframes" || (name == "noscript" && feedback_.scripting_on)) {
      state_ = State::Rawtext;
    } else if (name == "script") {
      state_ = State::ScriptData;
    } else if (name == "plaintext") {
      state_ = State::Plaintext;
    }
    if (state_ != State::Data) last_start_ = name;
  }

  void eof_in_tag(std::size_t at) {
    tag_.complete = false;
    deliver(at);
  }

  void end_comment() { state_ = State::Data; }

  std::string_view html_;
  const HtmlTreeFeedback& feedback_;
  HtmlTokenVisitor& visitor_;
  State state_ = State::Data;
  std::size_t lt_ = 0;  // the "<" of the construct being read
  std::size_t name_from_ = 0;
  std::size_t value_from_ = 0;
  std::string buffer_;
  std::string last_start_;
  HtmlTagToken tag_;
};

}  // namespace

void tokenize_html(std::string_view html, const HtmlTreeFeedback& feedback,
                   HtmlTokenVisitor& visitor) {
  Tokenizer(html, feedback, visitor).run();
}

}  // namespace orbel::desktop::sharing::check
