// The patch engine on the edit that typing makes: one replace_block in a large document. The
// engine copies the document and checks every non-target block, so the cost grows with the
// document, not with the edit.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "orbel/core/document/block.hpp"
#include "orbel/core/document/patch_engine.hpp"

namespace orbel::core {
namespace {

// A paragraph as the Markdown import makes it: plain text with an inline body of a text node
// and a strong node.
BlockContent paragraph(std::size_t n) {
  std::string plain = "Paragraph number " + std::to_string(n) + " with ";
  std::string bold = "some bold text";
  BlockContent content;
  content.content = plain + bold;
  content.markdown_source = plain + "**" + bold + "**";
  InlineNode strong{InlineStrong{}, {plain.size(), plain.size() + bold.size() + 4}, {}};
  strong.children.push_back(
      InlineNode{InlineText{bold}, {plain.size() + 2, plain.size() + 2 + bold.size()}, {}});
  content.body = InlineContent{{InlineNode{InlineText{plain}, {0, plain.size()}, {}}, strong}};
  return content;
}

Document document_of(std::size_t blocks) {
  Document doc;
  doc.id = "0190a0e4-0000-7000-8000-000000000001";
  doc.workspace_id = "0190a0e4-0000-7000-8000-000000000002";
  doc.title = "Large document";
  doc.revision = 1;
  doc.blocks.reserve(blocks);
  for (std::size_t i = 0; i < blocks; ++i) doc.blocks.push_back(*new_block(paragraph(i)));
  return doc;
}

void BM_ReplaceOneBlock(benchmark::State& state) {
  const Document doc = document_of(static_cast<std::size_t>(state.range(0)));
  const Block& target = doc.blocks[doc.blocks.size() / 2];
  BlockContent edited = paragraph(0);
  edited.content += "!";
  edited.markdown_source->push_back('!');
  std::get<InlineContent>(*edited.body)
      .inlines.push_back(
          InlineNode{InlineText{"!"},
                     {edited.markdown_source->size() - 1, edited.markdown_source->size()},
                     {}});
  const std::vector<PatchOperation> ops{ReplaceBlock{target.id, target.content_hash, edited}};
  SystemClock clock;
  for (auto _ : state) {
    auto applied = apply_patch_operations(doc, ops, clock);
    if (!applied) state.SkipWithError(applied.error().to_string().c_str());
    benchmark::DoNotOptimize(applied);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ReplaceOneBlock)->Arg(1'000)->Arg(5'000)->Arg(20'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orbel::core

BENCHMARK_MAIN();
