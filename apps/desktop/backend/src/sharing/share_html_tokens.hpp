#pragma once
// HTML's tokenizer, as the HTML standard writes its states, for the reader's check: every start
// and end tag a browser's tokenizer emits from a text, with its attributes as written (their
// values with character references decoded); what raw text, comments and CDATA hold emits none.
// Where the tokenizer's state depends on the tree builder (a raw text element it inserted, a
// CDATA section in foreign content), the tree of the same text tells it.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "sharing/share_html_syntax.hpp"

namespace orbel::desktop::sharing::check {

struct HtmlTokenAttribute {
  std::string name;  // lower-cased as the tokenizer lowers it
  Range name_range;
  // The value as written, without its quotes; empty at the name's end when there is none.
  Range value_range;
  std::string value;  // character references decoded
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

// What the tree builder told the tokenizer: the offsets of the start tags of which it made an
// HTML element of the tags that switch the tokenizer (title, textarea, style, xmp, iframe,
// noembed, noframes, noscript where scripting is on, script, plaintext), and of the "<![CDATA["
// it read as CDATA sections. Both sorted.
struct HtmlTreeFeedback {
  std::vector<std::size_t> text_elements;
  std::vector<std::size_t> cdata_sections;
  bool scripting_on = false;
};

class HtmlTokenVisitor {
 public:
  virtual ~HtmlTokenVisitor() = default;
  virtual void tag(const HtmlTagToken& tag) = 0;
};

// Tokenizes `html` from the data state, once, in time linear in its length.
void tokenize_html(std::string_view html, const HtmlTreeFeedback& feedback,
                   HtmlTokenVisitor& visitor);

}  // namespace orbel::desktop::sharing::check
