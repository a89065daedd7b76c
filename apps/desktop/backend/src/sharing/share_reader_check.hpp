#pragma once
// The last step of the public Markdown: the cleaned text read as its readers read it. The text
// passes judge the Markdown as written, and a Markdown reader and a browser read some spellings
// otherwise; this check reads the whole public text (heading and body) with a CommonMark reader
// (GFM tables and strikethrough, not GFM's autolinks of bare text, which stay the user's words)
// and the raw HTML in it with a browser's HTML parser, and judges what they would follow, load
// or show:
// - every link and image destination, autolinks included, as the reader resolved it (escapes
//   read, character references decoded) and as it goes into the page;
// - every reference definition's destination, as the reader took the definition;
// - in raw HTML, every attribute that carries an address (srcset candidates one by one, lists of
//   addresses one by one), addresses in CSS (style attributes, style elements, url(), @import),
//   a refresh's target and the HTML of srcdoc, read again;
// - any "[[" ... "]]" shown as text outside code or as a title (a tooltip).
// The text is read as cmark-gfm reads it, and again as each CommonMark version parts its raw HTML
// where that differs (HTML block starts and ends, comments, declarations), the raw HTML of every
// reading given to the browser as written.
// The smallest block of the reader's tree that holds something local (a paragraph, a table row,
// an HTML or code block, a heading's text) is replaced by the local-link placeholder on the text
// itself, and the result is read again. Code is no link and is never judged. The check only
// withholds: whatever it cannot judge, it withholds too, and when a reading still finds
// something local after a few rounds the whole text is withheld. Linear in the text's length for
// the text the passes leave (per reading, of which there are at most four: one parse and one
// walk, and one HTML parse when raw HTML is there).

#include <string>

namespace orbel::desktop::sharing {

std::string withhold_what_a_reader_finds_local(std::string public_markdown);

}  // namespace orbel::desktop::sharing
