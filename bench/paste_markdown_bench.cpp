// `paste_markdown` of 1,000, 10,000 and 50,000 pasted paragraphs into one block of a stored
// document, beside parsing the same Markdown alone. The time per pasted block should stay about
// the same at every size: a step that grows with the product of the pasted blocks and the
// document's (a search per block, a copy of the list per block) shows as a rising time per block.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "command/app_state.hpp"
#include "editor/range_commands_internal.hpp"
#include "markdown_import/markdown_import_internal.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace {

using namespace orbel;
using namespace orbel::desktop;

const core::SystemClock kBenchClock{};

// `n` paragraphs of ordinary text with a little inline Markdown.
std::string paragraphs(std::int64_t n) {
  std::string out;
  for (std::int64_t i = 0; i < n; ++i) {
    out += "Paragraph " + std::to_string(i) +
           " with *emphasis*, a `code span` and a [link](https://example.com/" +
           std::to_string(i) + ").\n\n";
  }
  return out;
}

// A workspace database on disk holding one document of one block, removed at the end.
class Workspace {
 public:
  Workspace() {
    auto repository =
        storage::open_workspace_database(dir_ + "/workspace.sqlite3", false, kBenchClock);
    if (!repository) std::abort();
    state_ = std::make_unique<commands::AppState>(
        commands::AppStateParts{std::move(*repository), dir_ + "/sources"});
    auto document = markdown_import::import_markdown(*state_, "Paste", "Target paragraph\n");
    if (!document || document->blocks.size() != 1) std::abort();
    document_id_ = document->id;
    block_id_ = document->blocks[0].id;
    block_hash_ = document->blocks[0].content_hash;
    revision_ = document->revision;
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  bool paste(const std::string& markdown) {
    auto pasted = editor::paste_markdown(*state_, document_id_, block_id_, "", markdown, "",
                                         block_hash_, revision_);
    return pasted.has_value();
  }

 private:
  orbel::testing::TempDir temp_{"kez-paste-bench"};
  std::string dir_ = temp_.path();
  std::unique_ptr<commands::AppState> state_;
  std::string document_id_, block_id_, block_hash_;
  std::int64_t revision_ = 0;
};

void BM_PasteMarkdown(benchmark::State& state) {
  const std::string markdown = paragraphs(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto workspace = std::make_unique<Workspace>();
    state.ResumeTiming();
    if (!workspace->paste(markdown)) {
      state.SkipWithError("paste_markdown failed");
      return;
    }
    state.PauseTiming();
    workspace.reset();
    state.ResumeTiming();
  }
  state.counters["blocks"] = static_cast<double>(state.range(0));
  state.counters["per_block"] = benchmark::Counter(
      static_cast<double>(state.range(0) * state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The floor: the same Markdown parsed into blocks.
void BM_ParseAlone(benchmark::State& state) {
  const std::string markdown = paragraphs(state.range(0));
  for (auto _ : state) {
    auto parsed = core::parse_markdown_blocks(markdown);
    if (!parsed) std::abort();
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["per_block"] = benchmark::Counter(
      static_cast<double>(state.range(0) * state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_PasteMarkdown)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_ParseAlone)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
