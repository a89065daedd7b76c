#pragma once
// The only code that writes raw HTML into the public copy. Raw HTML is never passed through: it
// is read with HTML's tokenizer, only the elements and attributes the policy names are kept, and
// they are written again in one spelling that every reader of the copy (the Markdown readers,
// GFM's tag filter, any browser) reads alike:
// - a start tag is "<" name (" " attribute "=\"" value "\"")* ">", lower case, on one line; an
//   inline tag that stood over lines keeps one line feed (a tag on one line at a paragraph's start
//   may begin an HTML block; one over lines cannot): the blank before its first written attribute
//   after its first line ending, or, with none after it, a "\n/" before ">" (">" begins a quote);
// - an end tag is "</" name ">"; a void element has no end tag and no "/" but the one above
//   ("</br>", which a browser reads as a line break, is written "<br>");
// - an id, or a name on a, img or details, that is_clobbering_name goes (no DOM clobbering);
// - a value holds only letters, digits, the bytes of kValueSafe and UTF-8 characters other than
//   white space as they stand, every other byte as a character reference, so that no reader that
//   ends a value early finds another attribute in what follows;
// - text between tags (in an HTML block) has "&", "<" and ">" as references;
// - an HTML block closes the pres it opens on its last line holding something, and one that
//   begins "<pre" (which a Markdown reader ends at a line holding "</pre>") none before; an
//   inline pre goes;
// - no comment, processing instruction, CDATA section or declaration is written; an element
//   outside the policy loses its tags and keeps its text, a raw text one (script, style, title,
//   ...) its text as well;
// - an address that a browser follows (a link's href) is written "#" when it is not a public
//   web address; one that it loads (src, a srcset's candidates) goes;
// - shown text (text, alt, title), its references decoded, has its internal references and local
//   paths replaced as the text passes replace them.
// Writing what the writer wrote gives the same bytes: the check reads its copy again and takes
// any raw HTML that does not write to itself for something it did not write.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orbel::desktop::sharing {

// The bytes of a value written as they stand, besides ASCII letters and digits.
inline constexpr std::string_view kValueSafe = "-._:/?#%,;~!()+*@$[]^{}";

// One element the policy keeps, with the attributes it keeps on it (besides kKeptEverywhere).
struct KeptElement {
  std::string_view name;
  std::vector<std::string_view> attributes;
};
// The attributes kept on every kept element; an id (as a name) is what in-page anchors jump to.
inline constexpr std::string_view kKeptEverywhere[] = {"title", "dir", "lang", "id"};
// The policy, by name.
const std::vector<KeptElement>& kept_elements();

// One inline HTML node of a Markdown reader written anew: the kept tag, or nothing. After a line
// feed the caller puts the containers' markers back.
std::string write_inline_html(std::string_view raw);

// The tag name of an inline node's start tag, lower case, when it is one whose text goes with it
// (check::kTextElements); empty otherwise. Its text is taken out up to the end tag of that name.
std::string inline_text_element(std::string_view raw);
// Whether an inline node is the end tag of `name`.
bool is_end_tag_of(std::string_view raw, std::string_view name);

// An HTML block's literal written anew, line by line, each telling the line of the literal it
// begins on (from 0), for its containers' markers. A line written empty (a dropped tag alone on
// it) is left out; a blank line stays.
struct WrittenLine {
  std::size_t from_line;
  std::string text;
};
// How a block's text is written: as HTML's, or (for a block whose first tag went, which readers
// then read as Markdown) as Markdown text that shows the same: every ASCII punctuation mark but
// those of character references backslash-escaped, and no blanks at a line's start.
enum class HtmlText { Html, Markdown };
std::vector<WrittenLine> write_html_block(std::string_view literal, HtmlText text = HtmlText::Html);

// The literal as write_html_block writes it, lines joined (its last line feed kept).
std::string written_html_block(std::string_view literal);

// The text an HTML block shows, its references decoded and its tags left out, so that a
// reference spelled across tags ("[<b></b>[") is found.
std::string html_block_shown_text(std::string_view literal);

// For the tests of the spelling: the writer leaves a value's "'" as it stands.
void leave_apostrophes_raw_for_tests(bool raw);

}  // namespace orbel::desktop::sharing
