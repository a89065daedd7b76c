#pragma once
// Markdown documents whose raw HTML a browser's parser reads with a cost per open element, per
// active formatting element, per table or per end tag it ignores, and which the public copy's
// HTML writer reads and writes anew: an HTML block that opens the shape, the blocks after it, and
// a paragraph that must come through ("kept words"). With the triggers, the blocks that
// CommonMark versions read otherwise than cmark-gfm (a textarea, a search and a source block, a
// "<!--->") come first, and the shape's block holds the word "noscript", which a page reads
// otherwise with scripting on. For the share benchmarks, in process and over the socket.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace orbel::bench::share_pages {

// `shape` repeated to at least `bytes` bytes.
inline std::string repeated(std::string_view shape, std::size_t bytes) {
  std::string text;
  text.reserve(bytes + shape.size());
  while (text.size() < bytes) text.append(shape);
  return text;
}

struct PageDocument {
  std::string html;   // the HTML block, without the blank line that ends it
  std::string after;  // the blocks after it, each ending in a blank line
  std::size_t blocks_after = 0;
};

// Paragraphs of plain words to about `bytes` bytes, each ending in a blank line.
inline PageDocument with_paragraphs(std::string html, std::size_t bytes) {
  PageDocument document{std::move(html), {}, 0};
  document.after.reserve(bytes + 64);
  for (int k = 0; document.after.size() < bytes; ++k) {
    document.after += "Paragraph " + std::to_string(k) + " of plain words, and no more.\n\n";
    ++document.blocks_after;
  }
  return document;
}

// The HTML block alone, with nothing after it.
inline PageDocument just(std::string html) { return PageDocument{std::move(html), {}, 0}; }

// Lines of plain text to about `bytes` bytes, inside the HTML block they follow.
inline std::string text_lines(std::size_t bytes) {
  return repeated("\nplain words of running text under the elements opened above", bytes);
}

inline constexpr int kDeepStack = 8'900;

struct PageShape {
  const char* name;
  PageDocument (*make)(std::size_t bytes);
};
inline const PageShape kPageShapes[] = {
    {"paragraphs under 8,900 divs",
     [](std::size_t b) { return with_paragraphs(repeated("<div>", 5 * kDeepStack), b); }},
    {"text under 8,900 divs in their block",
     [](std::size_t b) { return just(repeated("<div>", 5 * kDeepStack) + text_lines(b)); }},
    {"text under b i u repeated",
     [](std::size_t b) {
       return just("<div>\n" + repeated("<b><i><u>", b / 2) + "\n" +
                   repeated("long text under the formatting elements. ", b / 2));
     }},
    {"table and list repeated",
     [](std::size_t b) { return just(repeated("<table><tr><td><ul><li>", b)); }},
    {"</p> in svg", [](std::size_t b) { return just("<div>\n<svg>" + repeated("</p>", b)); }},
    {"</br>", [](std::size_t b) { return just("<div>\n" + repeated("</br>", b)); }},
    {"stray </td>", [](std::size_t b) { return just("<div>\n" + repeated("</td>", b)); }},
    {"</table> without a table",
     [](std::size_t b) { return just("<div>\n" + repeated("</table>", b)); }},
    {"ignored end tags mixed",
     [](std::size_t b) { return just("<div>\n" + repeated("<svg></p></br></td></table>", b)); }},
    {"table around paragraphs",  // 20,000 paragraphs at 1 MB
     [](std::size_t b) {
       PageDocument document = with_paragraphs("<table>", b);
       document.after += "</table>\n\n";
       ++document.blocks_after;
       return document;
     }},
    {"CDATA in svg",
     [](std::size_t b) { return just("<div>\n<svg>" + repeated("<![CDATA[x]]>", b)); }},
    {"selects", [](std::size_t b) { return just("<div>\n" + repeated("<select>x", b)); }},
    {"raw text elements",
     [](std::size_t b) {
       return just("<div>\n" + repeated("<style>x</style><title>x</title><noembed>x</noembed>", b));
     }},
    // Text elements left open, each a place a run of merged readings began at.
    {"31 titles and 31 textareas over &",
     [](std::size_t b) {
       return just("<div>\n" + repeated("<title>", 31 * 7) + repeated("<textarea>", 31 * 10) +
                   repeated("&", b));
     }},
    {"31 titles over & behind <style><svg></style>",
     [](std::size_t b) {
       return just("<div>\n<style><svg></style>" + repeated("<title>", 31 * 7) +
                   repeated("<textarea>", 31 * 10) + repeated("&", b));
     }},
    {"31 styles over a style sheet",
     [](std::size_t b) {
       return just("<div>\n" + repeated("<style>", 31 * 7) + repeated("a{b:url(https://example.com/c.png)} ", b));
     }},
    {"character references",
     [](std::size_t b) { return just("<div>\n" + repeated("AT&amp;T &lt;&copy &notin; ", b)); }},
    // A sheet that 31 readings began at different places, none of which a reading from an
    // earlier one stands at as one beginning there (a parenthesis stays open): read again from
    // each, its strings each an address to judge.
    {"31 styles over CSS strings behind a template in noscript",
     [](std::size_t b) {
       return just("<div>\n<noscript><template></noscript>" + repeated("<style>(", 31 * 8) +
                   repeated("\"http://\xc3\x84.example/\" ", b));
     }},
    // Foreign content opened again and again in one paragraph's inline HTML (withheld).
    {"<svg><math> repeated", [](std::size_t b) { return just(repeated("<svg><math>", b)); }},
};

// The triggers' blocks: read otherwise by CommonMark 0.30 and 0.31 (textarea), 0.31 (search,
// "<!--->") and 0.29 and 0.30 (source) than by cmark-gfm.
inline constexpr std::string_view kReadingTriggers =
    "<textarea>\nx\n</textarea>\n\n<search>\nx\n</search>\n\n<source>\n\n<!--->\n\n";
inline constexpr std::size_t kReadingTriggerBlocks = 4;

// The whole document of `shape` at about `bytes` bytes; `blocks` is how many blocks it holds
// when imported.
inline std::string page_shape_markdown(const PageShape& shape, std::size_t bytes, bool triggers,
                                       std::size_t& blocks) {
  PageDocument part = shape.make(bytes);
  std::string markdown;
  if (triggers) markdown += kReadingTriggers;
  markdown += part.html;
  if (triggers) markdown += " noscript";
  markdown += "\n\n" + part.after + "kept words\n";
  blocks = (triggers ? kReadingTriggerBlocks : 0) + 1 + part.blocks_after + 1;
  return markdown;
}

}  // namespace orbel::bench::share_pages
