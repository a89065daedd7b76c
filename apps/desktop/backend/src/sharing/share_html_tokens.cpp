#include "sharing/share_html_tokens.hpp"

#include <algorithm>

#include "sharing/share_characters.hpp"
#include "sharing/share_links.hpp"

namespace orbel::desktop::sharing::check {
namespace {

constexpr int kEof = -1;

// The input stream reads a carriage return as a line feed, so it is white space here too.
bool is_space(int c) { return c >= 0 && is_html_space(static_cast<char>(c)); }
bool is_letter(int c) { return c >= 0 && is_ascii_letter(static_cast<char>(c)); }
char lowered(int c) { return lower_ascii(static_cast<char>(c)); }

// The double-escape states compare their buffer with "script" only: a longer one never matches.
constexpr std::size_t kBufferCap = 7;

}  // namespace

void HtmlTokenizer::step(HtmlTokenSink& sink, std::size_t stop) {
  if (done_ || choice_ != HtmlChoice::None) return;
  const std::size_t n = html_.size();
  const std::size_t i = i_;
  const int c = i < n ? static_cast<unsigned char>(html_[i]) : kEof;
  switch (state_) {
    // --- the text states --------------------------------------------------------------------
    case State::Data:
    case State::Rcdata:
    case State::Rawtext:
    case State::ScriptData:
      if (c == kEof) {
        flush_text(sink, text_state_, n);
        done_ = true;
      } else if (c == '<') {
        lt_ = i;
        state_ = state_ == State::Data      ? State::TagOpen
                 : state_ == State::Rcdata  ? State::RcdataLessThanSign
                 : state_ == State::Rawtext ? State::RawtextLessThanSign
                                            : State::ScriptDataLessThanSign;
        ++i_;
      } else {
        scan_to("<", stop);
      }
      break;
    case State::Plaintext:
      // Nothing ends it.
      i_ = n;
      flush_text(sink, text_state_, n);
      done_ = true;
      break;

    // --- tags ---------------------------------------------------------------------------------
    case State::TagOpen:
      if (c == '!') {
        begin_token(sink);
        state_ = State::MarkupDeclarationOpen;
        ++i_;
      } else if (c == '/') {
        state_ = State::EndTagOpen;
        ++i_;
      } else if (is_letter(c)) {
        begin_token(sink);
        begin_tag(false);
        state_ = State::TagName;
      } else if (c == '?') {
        begin_token(sink);
        state_ = State::BogusComment;
      } else {
        state_ = State::Data;  // the "<" is text; reconsume
      }
      break;
    case State::EndTagOpen:
      if (is_letter(c)) {
        begin_token(sink);
        begin_tag(true);
        state_ = State::TagName;
      } else if (c == '>') {
        begin_token(sink);  // "</>" is dropped
        to_data(i + 1);
        ++i_;
      } else if (c == kEof) {
        state_ = State::Data;  // "</" is text
      } else {
        begin_token(sink);
        state_ = State::BogusComment;
      }
      break;
    case State::TagName:
      if (is_space(c)) {
        state_ = State::BeforeAttributeName;
        ++i_;
      } else if (c == '/') {
        state_ = State::SelfClosingStartTag;
        ++i_;
      } else if (c == '>') {
        ++i_;
        emit_tag(sink, i + 1);
      } else if (c == kEof) {
        eof_in_tag(sink);
      } else {
        tag_.name.push_back(lowered(c));
        while (++i_ < scan_end(stop) && !is_space(html_[i_]) && html_[i_] != '/' &&
               html_[i_] != '>') {
          tag_.name.push_back(lowered(html_[i_]));
        }
      }
      break;

    // --- end tags in RCDATA, RAWTEXT and script data ------------------------------------------
    case State::RcdataLessThanSign:
    case State::RawtextLessThanSign: {
      const State text = state_ == State::RcdataLessThanSign ? State::Rcdata : State::Rawtext;
      if (c == '/') {
        end_tag_text_ = text;
        state_ = State::TextEndTagOpen;
        ++i_;
      } else {
        state_ = text;
      }
      break;
    }
    case State::TextEndTagOpen:
      if (is_letter(c)) {
        name_from_ = i;
        state_ = State::TextEndTagName;
      } else {
        state_ = end_tag_text_;
      }
      break;
    case State::TextEndTagName:
      if (is_letter(c)) {
        while (++i_ < scan_end(stop) && is_letter(static_cast<unsigned char>(html_[i_]))) {
        }
      } else if ((is_space(c) || c == '/' || c == '>') && appropriate(i)) {
        end_tag_in_text(sink, c);
      } else {
        state_ = end_tag_text_;
      }
      break;

    // --- script data ------------------------------------------------------------------------
    case State::ScriptDataLessThanSign:
      if (c == '/') {
        end_tag_text_ = State::ScriptData;
        state_ = State::TextEndTagOpen;
        ++i_;
      } else if (c == '!') {
        state_ = State::ScriptDataEscapeStart;
        ++i_;
      } else {
        state_ = State::ScriptData;
      }
      break;
    case State::ScriptDataEscapeStart:
      if (c == '-') {
        state_ = State::ScriptDataEscapeStartDash;
        ++i_;
      } else {
        state_ = State::ScriptData;
      }
      break;
    case State::ScriptDataEscapeStartDash:
      if (c == '-') {
        state_ = State::ScriptDataEscapedDashDash;
        ++i_;
      } else {
        state_ = State::ScriptData;
      }
      break;
    case State::ScriptDataEscaped:
      if (c == '-') {
        state_ = State::ScriptDataEscapedDash;
        ++i_;
      } else if (c == '<') {
        lt_ = i;
        state_ = State::ScriptDataEscapedLessThanSign;
        ++i_;
      } else if (c == kEof) {
        flush_text(sink, text_state_, n);
        done_ = true;
      } else {
        scan_to("-<", stop);
      }
      break;
    case State::ScriptDataEscapedDash:
      if (c == '-') {
        state_ = State::ScriptDataEscapedDashDash;
        ++i_;
      } else if (c == '<') {
        lt_ = i;
        state_ = State::ScriptDataEscapedLessThanSign;
        ++i_;
      } else if (c == kEof) {
        flush_text(sink, text_state_, n);
        done_ = true;
      } else {
        state_ = State::ScriptDataEscaped;
        ++i_;
      }
      break;
    case State::ScriptDataEscapedDashDash:
      if (c == '-') {
        ++i_;
      } else if (c == '<') {
        lt_ = i;
        state_ = State::ScriptDataEscapedLessThanSign;
        ++i_;
      } else if (c == '>') {
        state_ = State::ScriptData;
        ++i_;
      } else if (c == kEof) {
        flush_text(sink, text_state_, n);
        done_ = true;
      } else {
        state_ = State::ScriptDataEscaped;
        ++i_;
      }
      break;
    case State::ScriptDataEscapedLessThanSign:
      if (c == '/') {
        end_tag_text_ = State::ScriptDataEscaped;
        state_ = State::TextEndTagOpen;
        ++i_;
      } else if (is_letter(c)) {
        buffer_.clear();
        state_ = State::ScriptDataDoubleEscapeStart;
      } else {
        state_ = State::ScriptDataEscaped;
      }
      break;
    case State::ScriptDataDoubleEscapeStart:
      if (is_space(c) || c == '/' || c == '>') {
        state_ = buffer_ == "script" ? State::ScriptDataDoubleEscaped : State::ScriptDataEscaped;
        ++i_;
      } else if (is_letter(c)) {
        if (buffer_.size() < kBufferCap) buffer_.push_back(lowered(c));
        ++i_;
      } else {
        state_ = State::ScriptDataEscaped;
      }
      break;
    case State::ScriptDataDoubleEscaped:
      if (c == '-') {
        state_ = State::ScriptDataDoubleEscapedDash;
        ++i_;
      } else if (c == '<') {
        state_ = State::ScriptDataDoubleEscapedLessThanSign;
        ++i_;
      } else if (c == kEof) {
        flush_text(sink, text_state_, n);
        done_ = true;
      } else {
        scan_to("-<", stop);
      }
      break;
    case State::ScriptDataDoubleEscapedDash:
      if (c == '-') {
        state_ = State::ScriptDataDoubleEscapedDashDash;
        ++i_;
      } else if (c == '<') {
        state_ = State::ScriptDataDoubleEscapedLessThanSign;
        ++i_;
      } else if (c == kEof) {
        flush_text(sink, text_state_, n);
        done_ = true;
      } else {
        state_ = State::ScriptDataDoubleEscaped;
        ++i_;
      }
      break;
    case State::ScriptDataDoubleEscapedDashDash:
      if (c == '-') {
        ++i_;
      } else if (c == '<') {
        state_ = State::ScriptDataDoubleEscapedLessThanSign;
        ++i_;
      } else if (c == '>') {
        state_ = State::ScriptData;
        ++i_;
      } else if (c == kEof) {
        flush_text(sink, text_state_, n);
        done_ = true;
      } else {
        state_ = State::ScriptDataDoubleEscaped;
        ++i_;
      }
      break;
    case State::ScriptDataDoubleEscapedLessThanSign:
      if (c == '/') {
        buffer_.clear();
        state_ = State::ScriptDataDoubleEscapeEnd;
        ++i_;
      } else {
        state_ = State::ScriptDataDoubleEscaped;
      }
      break;
    case State::ScriptDataDoubleEscapeEnd:
      if (is_space(c) || c == '/' || c == '>') {
        state_ = buffer_ == "script" ? State::ScriptDataEscaped : State::ScriptDataDoubleEscaped;
        ++i_;
      } else if (is_letter(c)) {
        if (buffer_.size() < kBufferCap) buffer_.push_back(lowered(c));
        ++i_;
      } else {
        state_ = State::ScriptDataDoubleEscaped;
      }
      break;

    // --- attributes -------------------------------------------------------------------------
    case State::BeforeAttributeName:
      if (is_space(c)) {
        ++i_;
      } else if (c == '/' || c == '>' || c == kEof) {
        state_ = State::AfterAttributeName;
      } else if (c == '=') {
        begin_attribute(i);
        tag_.attributes.back().name.push_back('=');
        state_ = State::AttributeName;
        ++i_;
      } else {
        begin_attribute(i);
        state_ = State::AttributeName;
      }
      break;
    case State::AttributeName:
      if (is_space(c) || c == '/' || c == '>' || c == kEof) {
        end_attribute_name();
        state_ = State::AfterAttributeName;
      } else if (c == '=') {
        end_attribute_name();
        state_ = State::BeforeAttributeValue;
        ++i_;
      } else {
        std::string& name = tag_.attributes.back().name;
        name.push_back(lowered(c));
        while (++i_ < scan_end(stop) && !is_space(html_[i_]) && html_[i_] != '/' &&
               html_[i_] != '>' && html_[i_] != '=') {
          name.push_back(lowered(html_[i_]));
        }
      }
      break;
    case State::AfterAttributeName:
      if (is_space(c)) {
        ++i_;
      } else if (c == '/') {
        state_ = State::SelfClosingStartTag;
        ++i_;
      } else if (c == '=') {
        state_ = State::BeforeAttributeValue;
        ++i_;
      } else if (c == '>') {
        ++i_;
        emit_tag(sink, i + 1);
      } else if (c == kEof) {
        eof_in_tag(sink);
      } else {
        begin_attribute(i);
        state_ = State::AttributeName;
      }
      break;
    case State::BeforeAttributeValue:
      if (is_space(c)) {
        ++i_;
      } else if (c == '"') {
        value_from_ = i + 1;
        state_ = State::AttributeValueDoubleQuoted;
        ++i_;
      } else if (c == '\'') {
        value_from_ = i + 1;
        state_ = State::AttributeValueSingleQuoted;
        ++i_;
      } else if (c == '>') {
        ++i_;
        emit_tag(sink, i + 1);  // a missing value
      } else {
        value_from_ = i;
        state_ = State::AttributeValueUnquoted;
      }
      break;
    case State::AttributeValueDoubleQuoted:
    case State::AttributeValueSingleQuoted: {
      const std::string_view quote = state_ == State::AttributeValueDoubleQuoted ? "\"" : "'";
      if (c == quote[0]) {
        end_value(i);
        state_ = State::AfterAttributeValueQuoted;
        ++i_;
      } else if (c == kEof) {
        end_value(i);
        eof_in_tag(sink);
      } else {
        scan_to(quote, stop);
      }
      break;
    }
    case State::AttributeValueUnquoted:
      if (is_space(c)) {
        end_value(i);
        state_ = State::BeforeAttributeName;
        ++i_;
      } else if (c == '>') {
        end_value(i);
        ++i_;
        emit_tag(sink, i + 1);
      } else if (c == kEof) {
        end_value(i);
        eof_in_tag(sink);
      } else {
        ++i_;
      }
      break;
    case State::AfterAttributeValueQuoted:
      if (is_space(c)) {
        state_ = State::BeforeAttributeName;
        ++i_;
      } else if (c == '/') {
        state_ = State::SelfClosingStartTag;
        ++i_;
      } else if (c == '>') {
        ++i_;
        emit_tag(sink, i + 1);
      } else if (c == kEof) {
        eof_in_tag(sink);
      } else {
        state_ = State::BeforeAttributeName;
      }
      break;
    case State::SelfClosingStartTag:
      if (c == '>') {
        tag_.self_closing = true;
        ++i_;
        emit_tag(sink, i + 1);
      } else if (c == kEof) {
        eof_in_tag(sink);
      } else {
        state_ = State::BeforeAttributeName;
      }
      break;

    // --- comments and declarations ----------------------------------------------------------
    case State::BogusComment:
      if (c == '>') {
        ++i_;
        to_data(i + 1);
      } else if (c == kEof) {
        done_ = true;
      } else {
        scan_to(">", stop);
      }
      break;
    case State::MarkupDeclarationOpen:
      if (html_.substr(i, 2) == "--") {
        state_ = State::CommentStart;
        i_ += 2;
      } else if (starts_with_ignoring_case(html_, i, "doctype")) {
        state_ = State::Doctype;
        i_ += 7;
      } else if (html_.substr(i, 7) == "[CDATA[") {
        // A section in foreign content, a bogus comment elsewhere: the tree decides.
        choice_ = HtmlChoice::Cdata;
      } else {
        state_ = State::BogusComment;
      }
      break;
    case State::CommentStart:
      if (c == '-') {
        state_ = State::CommentStartDash;
        ++i_;
      } else if (c == '>') {
        ++i_;
        to_data(i + 1);  // "<!-->"
      } else {
        state_ = State::Comment;
      }
      break;
    case State::CommentStartDash:
      if (c == '-') {
        state_ = State::CommentEnd;
        ++i_;
      } else if (c == '>') {
        ++i_;
        to_data(i + 1);  // "<!--->"
      } else if (c == kEof) {
        done_ = true;
      } else {
        state_ = State::Comment;
      }
      break;
    case State::Comment:
      if (c == '<') {
        state_ = State::CommentLessThanSign;
        ++i_;
      } else if (c == '-') {
        state_ = State::CommentEndDash;
        ++i_;
      } else if (c == kEof) {
        done_ = true;
      } else {
        scan_to("<-", stop);
      }
      break;
    case State::CommentLessThanSign:
      if (c == '!') {
        state_ = State::CommentLessThanSignBang;
        ++i_;
      } else if (c == '<') {
        ++i_;
      } else {
        state_ = State::Comment;
      }
      break;
    case State::CommentLessThanSignBang:
      if (c == '-') {
        state_ = State::CommentLessThanSignBangDash;
        ++i_;
      } else {
        state_ = State::Comment;
      }
      break;
    case State::CommentLessThanSignBangDash:
      if (c == '-') {
        state_ = State::CommentLessThanSignBangDashDash;
        ++i_;
      } else {
        state_ = State::CommentEndDash;
      }
      break;
    case State::CommentLessThanSignBangDashDash:
      // ">" and the end of the text as anything else: a nested comment's error only.
      state_ = State::CommentEnd;
      break;
    case State::CommentEndDash:
      if (c == '-') {
        state_ = State::CommentEnd;
        ++i_;
      } else if (c == kEof) {
        done_ = true;
      } else {
        state_ = State::Comment;
      }
      break;
    case State::CommentEnd:
      if (c == '>') {
        ++i_;
        to_data(i + 1);
      } else if (c == '!') {
        state_ = State::CommentEndBang;
        ++i_;
      } else if (c == '-') {
        ++i_;
      } else if (c == kEof) {
        done_ = true;
      } else {
        state_ = State::Comment;
      }
      break;
    case State::CommentEndBang:
      if (c == '-') {
        state_ = State::CommentEndDash;
        ++i_;
      } else if (c == '>') {
        ++i_;
        to_data(i + 1);  // "--!>"
      } else if (c == kEof) {
        done_ = true;
      } else {
        state_ = State::Comment;
      }
      break;
    case State::Doctype:
      // Every DOCTYPE state ends the token at ">", quoted identifiers included.
      if (c == '>') {
        ++i_;
        to_data(i + 1);
      } else if (c == kEof) {
        done_ = true;
      } else {
        scan_to(">", stop);
      }
      break;

    // --- CDATA ------------------------------------------------------------------------------
    case State::CdataSection:
      if (c == ']') {
        state_ = State::CdataSectionBracket;
        ++i_;
      } else if (c == kEof) {
        flush_text(sink, text_state_, n);
        done_ = true;
      } else {
        scan_to("]", stop);
      }
      break;
    case State::CdataSectionBracket:
      if (c == ']') {
        state_ = State::CdataSectionEnd;
        ++i_;
      } else {
        state_ = State::CdataSection;
      }
      break;
    case State::CdataSectionEnd:
      if (c == ']') {
        ++i_;
      } else if (c == '>') {
        flush_text(sink, text_state_, i - 2);
        ++i_;
        to_data(i + 1);
      } else {
        state_ = State::CdataSection;
      }
      break;
  }
}

void HtmlTokenizer::switch_to_text_state() {
  choice_ = HtmlChoice::None;
  const std::string& name = tag_.name;
  if (name == "title" || name == "textarea") {
    state_ = State::Rcdata;
    text_state_ = HtmlTextState::Rcdata;
  } else if (name == "script") {
    state_ = State::ScriptData;
    text_state_ = HtmlTextState::ScriptData;
  } else if (name == "plaintext") {
    state_ = State::Plaintext;
    text_state_ = HtmlTextState::Plaintext;
  } else {
    state_ = State::Rawtext;
    text_state_ = HtmlTextState::Rawtext;
  }
  last_start_ = name;
}

void HtmlTokenizer::read_cdata(bool section) {
  choice_ = HtmlChoice::None;
  if (!section) {
    state_ = State::BogusComment;  // "[CDATA[" and what follows, up to ">", are its text
    return;
  }
  i_ += 7;
  state_ = State::CdataSection;
  text_state_ = HtmlTextState::Cdata;
  text_from_ = i_;
}

std::size_t HtmlTokenizer::scan_end(std::size_t stop) const {
  return stop > i_ && stop < html_.size() ? stop : html_.size();
}

void HtmlTokenizer::scan_to(std::string_view chars, std::size_t stop) {
  const std::size_t end = scan_end(stop);
  const std::size_t from = i_ + 1;
  if (from >= end) {
    i_ = from;
    return;
  }
  const std::string_view rest = html_.substr(from, end - from);
  const std::size_t found = chars.size() == 1 ? rest.find(chars[0]) : rest.find_first_of(chars);
  i_ = found == std::string_view::npos ? end : from + found;
}

bool HtmlTokenizer::appropriate(std::size_t end) const {
  if (end - name_from_ != last_start_.size()) return false;
  for (std::size_t k = 0; k < last_start_.size(); ++k) {
    if (lower_ascii(html_[name_from_ + k]) != last_start_[k]) return false;
  }
  return true;
}

void HtmlTokenizer::flush_text(HtmlTokenSink& sink, HtmlTextState state, std::size_t end) {
  if (text_from_ != std::string_view::npos && end > text_from_) sink.text(state, {text_from_, end});
  text_from_ = std::string_view::npos;
}

void HtmlTokenizer::begin_token(HtmlTokenSink& sink) { flush_text(sink, text_state_, lt_); }

void HtmlTokenizer::end_tag_in_text(HtmlTokenSink& sink, int c) {
  begin_token(sink);
  begin_tag(true);
  tag_.name = lowered_ascii(html_.substr(name_from_, i_ - name_from_));
  const std::size_t at = i_;
  ++i_;
  if (c == '>') {
    emit_tag(sink, at + 1);
  } else {
    state_ = is_space(c) ? State::BeforeAttributeName : State::SelfClosingStartTag;
  }
}

void HtmlTokenizer::begin_tag(bool end) {
  tag_.end = end;
  tag_.self_closing = false;
  tag_.complete = true;
  tag_.name.clear();
  tag_.attributes.clear();
}

void HtmlTokenizer::begin_attribute(std::size_t at) {
  HtmlTokenAttribute& added = tag_.attributes.emplace_back();
  added.name_range = {at, at};
}

void HtmlTokenizer::end_attribute_name() { tag_.attributes.back().name_range.end = i_; }

void HtmlTokenizer::end_value(std::size_t at) {
  HtmlTokenAttribute& attribute = tag_.attributes.back();
  const std::string_view written = html_.substr(value_from_, at - value_from_);
  if (written.find('&') == std::string_view::npos) {
    attribute.value.assign(written);
  } else {
    attribute.value = decode_character_references(written, ReferenceRule::Attribute);
  }
}

void HtmlTokenizer::emit_tag(HtmlTokenSink& sink, std::size_t end) {
  tag_.range = {lt_, end};
  sink.tag(tag_);
  // Only the name is read after the tag: a copy of the tokenizer need not carry the rest.
  tag_.attributes.clear();
  to_data(end);
  if (tag_.end) return;
  if (is_word_of(kTextElements, tag_.name)) choice_ = HtmlChoice::TextElement;
}

void HtmlTokenizer::eof_in_tag(HtmlTokenSink& sink) {
  tag_.complete = false;
  tag_.range = {lt_, html_.size()};
  sink.tag(tag_);
  done_ = true;
}

void HtmlTokenizer::to_data(std::size_t at) {
  state_ = State::Data;
  text_state_ = HtmlTextState::Data;
  text_from_ = at;
}

}  // namespace orbel::desktop::sharing::check
