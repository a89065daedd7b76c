#pragma once
// Markdown texts the benchmarks parse and import.

#include <cstddef>
#include <string>
#include <string_view>

namespace orbel::bench {

// `s` repeated `n` times.
std::string repeat(std::string_view s, std::size_t n);

// At least `bytes` of ordinary Markdown: headings, paragraphs with inline markup, lists, to-dos,
// quotes, tables, code and thematic breaks, in a repeated chunk.
std::string ordinary_markdown(std::size_t bytes);

}  // namespace orbel::bench
