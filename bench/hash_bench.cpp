// Block content hashing, validation and the stored JSON of a document, on typical and large
// blocks.

#include <benchmark/benchmark.h>

#include <string>

#include "orbel/core/document/block.hpp"
#include "orbel/core/document/block_validation.hpp"
#include "orbel/core/document/hash.hpp"
#include "orbel/core/document/model.hpp"

namespace orbel::core {
namespace {

// A paragraph of `words` words, every fourth one strong, with its inline body.
BlockContent paragraph(std::size_t words) {
  BlockContent content;
  InlineContent body;
  // `offset` counts positions in marked-up source, so it runs ahead of `content.content` by four
  // for each strong word: after words 0 to 3 it is 27, while the text is 23 bytes long.
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < words; ++i) {
    // The modulus caps the number at 96, so after the first word each one is 6 or 7 bytes, space
    // included.
    std::string word = (i == 0 ? "" : " ") + std::string("word") + std::to_string(i % 97);
    content.content += word;
    InlineNode text{InlineText{word}, {offset, offset + word.size()}, {}};
    if (i % 4 == 3) {
      // Two positions on either side are left for the strong markers. With i = 3, " word3" starts
      // at 17: the strong node spans 17 to 27 and its text 19 to 25. The range must be set before
      // `text` is moved into the node.
      text.source_range = {offset + 2, offset + 2 + word.size()};
      InlineNode strong{InlineStrong{}, {offset, offset + word.size() + 4}, {}};
      strong.children.push_back(std::move(text));
      body.inlines.push_back(std::move(strong));
      offset += word.size() + 4;
    } else {
      body.inlines.push_back(std::move(text));
      offset += word.size();
    }
  }
  content.body = std::move(body);
  return content;
}

void BM_BlockHash(benchmark::State& state) {
  BlockContent content = paragraph(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(block_hash(content));
  // Throughput counts the plain text only; the inline nodes add work but no bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.content.size()));
}
BENCHMARK(BM_BlockHash)->Arg(20)->Arg(2'000)->Arg(50'000);

void BM_LegacyHashOneMiB(benchmark::State& state) {
  std::string content(kMaxBlockContentBytes, 'x');
  // Puts a carriage return with no line feed after it at every 80th byte, starting with the first.
  for (std::size_t i = 0; i < content.size(); i += 80) content[i] = '\r';
  for (auto _ : state) {
    benchmark::DoNotOptimize(legacy_block_payload_hash(BlockKind::Paragraph, content, {}));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.size()));
}
BENCHMARK(BM_LegacyHashOneMiB);

void BM_Validate(benchmark::State& state) {
  BlockContent content = paragraph(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(validate_block_content(content));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * content.content.size()));
}
BENCHMARK(BM_Validate)->Arg(20)->Arg(50'000);

// About 10 MB of stored JSON: 5,000 paragraphs of 100 words with their bodies.
Document large_document() {
  Document document;
  document.id = "d";
  document.workspace_id = "w";
  document.title = "Large";
  // The result is dereferenced untested, so the paragraph must remain content that `new_block`
  // accepts.
  for (int i = 0; i < 5'000; ++i) document.blocks.push_back(*new_block(paragraph(100)));
  return document;
}

void BM_DocumentWrite(benchmark::State& state) {
  Document document = large_document();
  // One untimed write gives the size to reserve, so the loop times a single allocation plus the
  // writing, not repeated growth of the string.
  const std::size_t bytes = to_json_string(document).size();
  for (auto _ : state) {
    std::string json;
    json.reserve(bytes);
    write_json(json, document);
    benchmark::DoNotOptimize(json);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DocumentWrite)->Unit(benchmark::kMillisecond);

void BM_DocumentRead(benchmark::State& state) {
  std::string json = to_json_string(large_document());
  for (auto _ : state) {
    // The parsed document is destroyed at the end of each pass, so the time includes freeing its
    // blocks as well as building them.
    auto read = read_json<Document>(json);
    if (!read) state.SkipWithError(read.error().to_string().c_str());
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * json.size()));
}
BENCHMARK(BM_DocumentRead)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orbel::core

BENCHMARK_MAIN();
