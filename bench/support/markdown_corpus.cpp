/*
 * Builds benchmark text by appending whole copies of one piece to a string whose full capacity is
 * reserved first, so the appends do not reallocate.
 */
#include "support/markdown_corpus.hpp"

namespace orbel::bench {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string ordinary_markdown(std::size_t bytes) {
  static const std::string kChunk =
      "# A heading with *emphasis*\n\n"
      "Some paragraph text with **strong words**, a [link](https://example.com/a \"title\"),\n"
      "an `inline code span`, an entity &amp; an escape \\* and ~~struck~~ text.\n"
      "It wraps over a third line and ends with a hard break  \nand continues.\n\n"
      "- first item with _emphasis_\n- second item\n  - nested item with ~~strike~~\n"
      "- [ ] an open task\n- [x] a done task\n\n"
      "1. ordered\n2. list with <span>inline html</span>\n\n"
      "> A quote with a ![picture](img/p.png)\n\n"
      "| Column | Other | Third |\n| :--- | :---: | ---: |\n| a | *b* | `c` |\n"
      "| d | e \\| f | g |\n\n"
      "```cpp\nint main() {\n  return 0;\n}\n```\n\n"
      "---\n\n";
  std::string out;
  // The loop stops at the first whole chunk that reaches `bytes`, so the text overshoots by less
  // than one chunk, which the extra reserved chunk covers. Zero bytes gives an empty text.
  out.reserve(bytes + kChunk.size());
  while (out.size() < bytes) out += kChunk;
  return out;
}

}  // namespace orbel::bench
