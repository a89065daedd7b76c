#include "sharing/share_html_tokens.hpp"

#include <algorithm>
#include <utility>

#include "orbel/core/base/text.hpp"
#include "sharing/share_characters.hpp"
#include "sharing/share_links.hpp"

namespace orbel::desktop::sharing::check {
namespace {

constexpr int kEof = -1;

int char_at(std::string_view html, std::size_t at) {
  return at < html.size() ? static_cast<unsigned char>(html[at]) : kEof;
}

// The input stream reads a carriage return as a line feed, so it is white space here too.
bool is_space(int c) { return c >= 0 && is_html_space(static_cast<char>(c)); }
bool is_letter(int c) { return c >= 0 && is_ascii_letter(static_cast<char>(c)); }

constexpr ByteSet kTagNameEnd(" \t\n\r\f/>"), kNameEnd(" \t\n\r\f/>="), kValueEnd(" \t\n\r\f>");

// The end of the run of ASCII letters at `from`, and whether they spell `name` (in any case) with
// a blank, "/" or ">" after them: the test of the end tag and double escape states.
std::pair<std::size_t, bool> letters_at(std::string_view html, std::size_t from,
                                        std::string_view name) {
  std::size_t end = from;
  while (end < html.size() && is_ascii_letter(html[end])) ++end;
  return {end, end < html.size() && kTagNameEnd.contains(html[end]) &&
                   core::ascii_iequals(html.substr(from, end - from), name)};
}

}  // namespace

void HtmlTokenizer::step(HtmlTokenSink& sink) {
  const std::size_t n = html_.size();
  const std::size_t i = i_;
  const int c = char_at(html_, i);
  using enum State;
  switch (state_) {
    // The text states.
    case Data:
    case Rawtext:
    case ScriptData:
      if (c == kEof) {
        lt_ = n;  // the end-of-file token
        begin_token(sink);
        done_ = true;
      } else if (c == '<') {
        lt_ = i;
        if (state_ != Data) text_state_ = state_;
        state_ = state_ == Data ? TagOpen : TextLessThanSign;
        ++i_;
      } else {
        scan_to("<");
      }
      break;

    // Tags.
    case TagOpen:
      if (c == '!' || c == '?') {
        // A DOCTYPE and "<?", like "[CDATA[" outside foreign content, are bogus comments.
        end_comment(sink, html_.substr(i, 3) == "!--" ? comment_end(i + 3) : html_.find('>', i));
      } else if (c == '/') {
        state_ = EndTagOpen;
        ++i_;
      } else if (is_letter(c)) {
        begin_tag(sink, false, i);
      } else {
        state_ = Data;  // the "<" is text; reconsume
      }
      break;
    case EndTagOpen:
      if (is_letter(c)) {
        begin_tag(sink, true, i);
      } else if (c == kEof) {
        state_ = Data;  // "</" is text
      } else {
        end_comment(sink, html_.find('>', i));  // "</>" too: it is dropped
      }
      break;
    // End tags in RAWTEXT and script data.
    case TextLessThanSign:
      if (c == '/' && i + 1 < n && is_ascii_letter(html_[i + 1])) {
        // The end tag open and name states: an end tag where the last start tag's name and a
        // blank, "/" or ">" follow; else text, where a "/" or a letter ends no token.
        const auto [end, named] = letters_at(html_, i + 1, last_start_);
        if (named) {
          begin_tag(sink, true, i + 1);
        } else {
          i_ = end;
          state_ = text_state_;
        }
      } else if (text_state_ == ScriptData && html_.substr(i, 3) == "!--") {
        // The escape start states; a "!" or "-" they read back as script data ends no token.
        state_ = ScriptDataEscapedDashDash;
        i_ += 3;
      } else {
        state_ = text_state_;
      }
      break;

    // Script data.
    case ScriptDataEscaped:
    case ScriptDataEscapedDash:
    case ScriptDataEscapedDashDash:
      if (c == '-') {
        state_ = state_ == ScriptDataEscaped ? ScriptDataEscapedDash : ScriptDataEscapedDashDash;
        ++i_;
      } else if (c == '<') {
        lt_ = i;
        state_ = ScriptDataEscapedLessThanSign;
        ++i_;
      } else if (c == '>' && state_ == ScriptDataEscapedDashDash) {
        state_ = ScriptData;
        double_escaped_ = false;
        ++i_;
      } else if (c == kEof) {
        done_ = true;
      } else if (state_ == ScriptDataEscaped) {
        scan_to("-<");
      } else {
        state_ = ScriptDataEscaped;
        ++i_;
      }
      break;
    case ScriptDataEscapedLessThanSign:
      state_ = ScriptDataEscaped;
      if (c == '/' && !double_escaped_) {
        text_state_ = ScriptDataEscaped;
        state_ = TextLessThanSign;
      } else if (c == '/' || (is_letter(c) && !double_escaped_)) {
        // The double escape start and end states: "<script" starts a double escape and "</script"
        // ends one; the letters, and what follows them, are script data either way.
        const auto [end, named] = letters_at(html_, c == '/' ? i + 1 : i, "script");
        if (named) double_escaped_ = !double_escaped_;
        i_ = end;
      }
      break;

    // Attributes.
    // The before attribute name state reads "/", ">" and the text's end as the after one does.
    case BeforeAttributeName:
    case AfterAttributeName:
      if (is_space(c)) {
        ++i_;
      } else if (c == '/') {
        // The self-closing start tag state reads on as the before state, but for the flag it
        // sets, which the writer does not read.
        state_ = BeforeAttributeName;
        ++i_;
      } else if (c == '=' && state_ == AfterAttributeName) {
        state_ = BeforeAttributeValue;
        ++i_;
      } else if (c == '>') {
        emit_tag(sink, i + 1);
      } else if (c == kEof) {
        done_ = true;
      } else {
        read_attribute_name(i);  // "=" too as a name's first character
      }
      break;
    case BeforeAttributeValue:
      if (is_space(c)) {
        ++i_;
      } else if (c == '>') {
        emit_tag(sink, i + 1);  // a missing value
      } else {
        // The value states, read at once: up to the closing quote, or unquoted up to a blank or
        // ">"; what follows reads as in the states they lead to.
        const bool quoted = c == '"' || c == '\'';
        const std::size_t from = quoted ? i + 1 : i;
        const std::size_t end = std::min(
            quoted ? html_.find(static_cast<char>(c), from) : kValueEnd.find(html_, from), n);
        tag_.attributes.back().value = decode_character_references(html_.substr(from, end - from));
        i_ = quoted ? std::min(end + 1, n) : end;
        state_ = BeforeAttributeName;
      }
      break;
  }
}

std::size_t HtmlTokenizer::comment_end(std::size_t from) const {
  const std::string_view text = html_.substr(from);
  if (text.starts_with('>')) return from;
  if (text.starts_with("->")) return from + 1;
  for (std::size_t gt = text.find('>'); gt != npos; gt = text.find('>', gt + 1)) {
    const std::string_view before = text.substr(0, gt);
    if (before.ends_with("--") || before.ends_with("--!")) return from + gt;
  }
  return npos;
}

void HtmlTokenizer::end_comment(HtmlTokenSink& sink, std::size_t gt) {
  begin_token(sink);
  done_ = gt == npos;
  if (!done_) to_data(gt + 1);
}

void HtmlTokenizer::scan_to(std::string_view chars) {
  const std::size_t found =
      chars.size() == 1 ? html_.find(chars[0], i_ + 1) : html_.find_first_of(chars, i_ + 1);
  i_ = std::min(found, html_.size());
}

void HtmlTokenizer::begin_token(HtmlTokenSink& sink) {
  if (text_from_ != npos && lt_ > text_from_) sink.text({text_from_, lt_});
  text_from_ = npos;
}

void HtmlTokenizer::begin_tag(HtmlTokenSink& sink, bool end, std::size_t at) {
  begin_token(sink);
  tag_.end = end;
  i_ = std::min(kTagNameEnd.find(html_, at), html_.size());
  tag_.name = lowered_ascii(html_.substr(at, i_ - at));
  tag_.attributes.clear();
  // What follows the name reads here as in the states the tag name state leads to.
  state_ = State::BeforeAttributeName;
}

void HtmlTokenizer::read_attribute_name(std::size_t at) {
  const std::size_t end = std::min(kNameEnd.find(html_, at + 1), html_.size());
  tag_.attributes.push_back({lowered_ascii(html_.substr(at, end - at)), {at, end}, {}});
  i_ = end;
  state_ = State::AfterAttributeName;
}

void HtmlTokenizer::emit_tag(HtmlTokenSink& sink, std::size_t end) {
  tag_.range = {lt_, end};
  sink.tag(tag_);
  to_data(end);
  if (tag_.end || !is_word_of(kTextElements, tag_.name)) return;
  // A text element's text is no run of data: none is open until its end tag.
  text_from_ = npos;
  last_start_ = tag_.name;
  if (tag_.name == "script") {
    state_ = State::ScriptData;
  } else if (tag_.name == "plaintext") {
    done_ = true;  // nothing ends its text
  } else {
    state_ = State::Rawtext;
  }
}

void HtmlTokenizer::to_data(std::size_t at) {
  i_ = at;
  state_ = State::Data;
  text_from_ = at;
}

}  // namespace orbel::desktop::sharing::check
