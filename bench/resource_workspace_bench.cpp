// Building a resource workspace over 20 MiB and 200 MiB of document text (64 KiB blocks of
// prose, one searchFirst target document), beside SHA-256 over the same bytes in the same run.
// The goal: linear in the input, and within 2x of the SHA-256 pass. The form sets a floor near
// that goal: every text byte is hashed twice, once in its Fragment's record and once in its
// resource's content record, so two SHA-256 passes over the same bytes are measured too. The
// check a run store makes of a workspace it is handed (every Fragment hashed again) is measured
// on its own. The allocator is set as the application sets it at start-up
// (`keep_large_buffers_mapped`): otherwise the pages of each build's freed Fragments are given
// back and faulted in again by the next, and the time depends on what ran before.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "orbel/core/agent/resource_workspace.hpp"
#include "orbel/core/crypto/crypto.hpp"

namespace orbel::core {
namespace {

constexpr std::size_t kBlockBytes = 64 * 1024;

struct Input {
  TaskScope scope;
  ResourceSelection selection;
  std::vector<Document> documents;
  std::string all_text;  // the same bytes, for the SHA-256 yardstick
};

Input make_input(std::size_t mebibytes) {
  Input in;
  in.scope.task_id = "t1";
  in.scope.instruction = "answer";
  in.scope.level = ScopeLevel::Blocks;
  in.scope.read_scope.frozen_at = *Timestamp::from_unix(1'700'000'000, 0);
  Document document;
  document.id = "d1";
  document.title = "Corpus";
  document.revision = 1;
  const std::string sentence = "The quick brown fox jumps over the lazy dog, \"again\".\n";
  const std::size_t blocks = mebibytes * 1024 * 1024 / kBlockBytes;
  for (std::size_t i = 0; i < blocks; ++i) {
    Block block;
    block.id = "b" + std::to_string(i);
    block.version = 1;
    block.content_hash = std::string(64, 'a');
    while (block.content.size() + sentence.size() <= kBlockBytes) block.content += sentence;
    in.all_text += block.content;
    in.scope.read_scope.block_ids.push_back(block.id);
    in.scope.read_scope.frozen_blocks.push_back({block.id, 1, block.content_hash});
    document.blocks.push_back(std::move(block));
  }
  in.scope.read_scope.note_ids = {"d1"};
  in.scope.read_scope.frozen_documents = {{"d1", 1}};
  in.documents.push_back(std::move(document));
  in.selection = *build_resource_selection(in.scope, "d1", ResourceRetrievalPolicy::SearchFirst,
                                           std::nullopt, {});
  return in;
}

void BM_BuildResourceWorkspace(benchmark::State& state) {
  Input in = make_input(static_cast<std::size_t>(state.range(0)));
  const Timestamp now = *Timestamp::from_unix(1'700'000'001, 0);
  // One build before the timed ones: the first grows the heap by the workspace's size, page by
  // page, which the later ones reuse; at 200 MiB only a few builds are timed, so it would weigh
  // on them far more than on the 20 MiB case.
  (void)build_resource_workspace(in.scope, in.selection, in.documents, {}, now);
  for (auto _ : state) {
    auto workspace = build_resource_workspace(in.scope, in.selection, in.documents, {}, now);
    if (!workspace) {
      state.SkipWithError(workspace.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(workspace);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.all_text.size()));
}
BENCHMARK(BM_BuildResourceWorkspace)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_ValidateResourceWorkspace(benchmark::State& state) {
  Input in = make_input(static_cast<std::size_t>(state.range(0)));
  const Timestamp now = *Timestamp::from_unix(1'700'000'001, 0);
  auto workspace = build_resource_workspace(in.scope, in.selection, in.documents, {}, now);
  if (!workspace) {
    state.SkipWithError(workspace.error().to_string().c_str());
    return;
  }
  for (auto _ : state) {
    auto valid = validate_resource_workspace(*workspace, in.scope, in.selection);
    if (!valid) {
      state.SkipWithError(valid.error().to_string().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.all_text.size()));
}
BENCHMARK(BM_ValidateResourceWorkspace)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

void BM_Sha256SameBytes(benchmark::State& state) {
  Input in = make_input(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(sha256_hex(in.all_text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.all_text.size()));
}
BENCHMARK(BM_Sha256SameBytes)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

// The floor of the form: the same bytes through SHA-256 twice.
void BM_Sha256TwiceSameBytes(benchmark::State& state) {
  Input in = make_input(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(sha256_hex(in.all_text));
    benchmark::DoNotOptimize(sha256_hex(in.all_text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.all_text.size()));
}
BENCHMARK(BM_Sha256TwiceSameBytes)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orbel::core
