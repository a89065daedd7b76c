// Throughput of the Markdown event parser on ordinary Markdown (1 MB and 10 MB) and on inputs
// built to defeat naive parsers. Bytes per second should be about the same at every size: the
// "linear" pairs run the same pattern at two sizes, ten times apart, so a quadratic step shows
// as a tenfold drop in throughput.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "orbel/core/markdown/markdown_events.hpp"
#include "support/markdown_corpus.hpp"

namespace {

using orbel::core::parse_markdown_event_stream;

using orbel::bench::repeat;

// Ordinary Markdown: headings, paragraphs with emphasis, links, code spans, lists, quotes, code
// blocks and reference links, repeated to `bytes`.
std::string ordinary(std::size_t bytes) {
  static const std::string kChunk =
      "# A heading with *emphasis*\n\n"
      "Some paragraph text with **strong words**, a [link](https://example.com/a \"title\"),\n"
      "an `inline code span`, an entity &amp; an escape \\* and a reference [ref][r].\n"
      "It wraps over a second line and ends with a hard break  \nand continues.\n\n"
      "- first item with _emphasis_\n- second item\n  - nested item with ~~strike~~\n\n"
      "1. ordered\n2. list\n\n"
      "> A quote with <span>inline html</span>\n> over two lines.\n\n"
      "```cpp\nint main() { return 0; }\n```\n\n"
      "    indented code\n\n"
      "[r]: https://example.com/ref 'Ref'\n\n";
  std::string out;
  out.reserve(bytes + kChunk.size());
  while (out.size() < bytes) out += kChunk;
  return out;
}

void run(benchmark::State& state, const std::string& text) {
  std::size_t events = 0;
  for (auto _ : state) {
    auto result = parse_markdown_event_stream(text);
    if (!result) std::abort();
    events = result->size();
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["events"] = static_cast<double>(events);
  state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_Ordinary1MB(benchmark::State& state) { run(state, ordinary(1 << 20)); }
void BM_Ordinary10MB(benchmark::State& state) { run(state, ordinary(10 << 20)); }

// Each pathological pattern at n and 10n.
void BM_OpenBrackets(benchmark::State& state) {
  run(state, repeat("[", static_cast<std::size_t>(state.range(0))));
}
void BM_Asterisks(benchmark::State& state) {
  run(state, repeat("*", static_cast<std::size_t>(state.range(0))));
}
void BM_AlternatingEmphasis(benchmark::State& state) {
  run(state, repeat("*a _b ", static_cast<std::size_t>(state.range(0))));
}
void BM_Backticks(benchmark::State& state) {
  run(state, repeat("`", static_cast<std::size_t>(state.range(0))));
}
void BM_BacktickRuns(benchmark::State& state) {
  std::string text;
  for (std::size_t i = 1; text.size() < static_cast<std::size_t>(state.range(0)); ++i)
    text += std::string(i % 200 + 1, '`') + "a";
  run(state, text);
}
void BM_NestedBrackets(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  run(state, repeat("[", n) + "a" + repeat("]", n));
}
void BM_NestedBracketsWithReference(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  run(state, "[a]: /u\n\n" + repeat("[", n) + "a" + repeat("]", n));
}
void BM_UnclosedLinks(benchmark::State& state) {
  run(state, repeat("[a](<b", static_cast<std::size_t>(state.range(0))));
}
void BM_UnclosedComments(benchmark::State& state) {
  run(state, repeat("a <!-- ", static_cast<std::size_t>(state.range(0))));
}
void BM_ShortLines(benchmark::State& state) {
  run(state, repeat("a\n", static_cast<std::size_t>(state.range(0))));
}
void BM_NestedQuotes(benchmark::State& state) {
  run(state, repeat(repeat(">", 100) + " a\n", static_cast<std::size_t>(state.range(0))));
}
void BM_OneLargeParagraph(benchmark::State& state) {
  std::string text;
  while (text.size() < 900 * 1000) text += "word *emph* and `code` over a long line\n";
  run(state, text);
}

// Enough iterations to reach the steady state: the first parse of a large text pays for fresh
// pages, which on some virtual machines costs more than the parse itself.
BENCHMARK(BM_Ordinary1MB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Ordinary10MB)->Unit(benchmark::kMillisecond)->MinTime(4.0);
BENCHMARK(BM_OpenBrackets)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Asterisks)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AlternatingEmphasis)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Backticks)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BacktickRuns)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedBrackets)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedBracketsWithReference)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnclosedLinks)->Arg(3000)->Arg(30000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnclosedComments)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShortLines)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NestedQuotes)->Arg(500)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneLargeParagraph)->Unit(benchmark::kMillisecond);

}  // namespace
