// Draft patches on a large working draft: the 16th patch of a draft whose journal holds 15, and
// the full validation a stored draft gets when it is read back. Inputs of 512 blocks of 2 KiB
// (1 MiB of text, the draft limit of a run) and ten times that, by block size and by block
// count, beside SHA-256 over the draft's stored JSON in the same run. The goal: linear in the
// draft's size. The form itself sets the floor: a validation hashes the whole state once per
// state its journal passes through, undone and replayed (2n + 1 states for n entries, 31 here),
// and a patch validates the draft before it and the patched copy after it. That floor is
// measured as SHA-256 over the stored JSON once per such state.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "orbel/core/agent/draft.hpp"
#include "orbel/core/agent/draft_patch.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/document/block.hpp"

namespace orbel::core {
namespace {

constexpr std::uint64_t kUnlimited = std::uint64_t{1} << 40;
const std::string kArgs(64, 'a');

struct Input {
  TaskScope scope;
  DocumentAgentDraft draft;  // 15 patches applied
  std::string stored;        // its stored JSON, for the SHA-256 yardstick
};

BlockContent text(std::string content) {
  BlockContent c;
  c.content = std::move(content);
  return c;
}

std::string block_text(std::size_t bytes, std::size_t seed) {
  const std::string sentence =
      "The quick brown fox jumps over the lazy dog " + std::to_string(seed) + ". ";
  std::string out;
  while (out.size() + sentence.size() <= bytes) out += sentence;
  out.resize(bytes, '.');
  return out;
}

Input make_input(std::size_t blocks, std::size_t block_bytes) {
  Input in;
  Document document;
  document.id = "d1";
  document.title = "Draft";
  document.revision = 3;
  for (std::size_t i = 0; i < blocks; ++i) {
    Block b = *new_block_with_id("b" + std::to_string(i), text(block_text(block_bytes, i)));
    in.scope.read_scope.block_ids.push_back(b.id);
    in.scope.read_scope.frozen_blocks.push_back({b.id, b.version, b.content_hash});
    in.scope.write_scope.block_ids.push_back(b.id);
    document.blocks.push_back(std::move(b));
  }
  in.scope.task_id = "t1";
  in.scope.instruction = "edit";
  in.scope.level = ScopeLevel::Blocks;
  in.scope.read_scope.note_ids = {"d1"};
  in.scope.read_scope.frozen_documents = {{"d1", 3}};
  in.scope.read_scope.frozen_at = *Timestamp::from_unix(1'700'000'000, 0);
  in.scope.write_scope.note_ids = {"d1"};
  in.scope.write_scope.allow_insert_adjacent = true;
  in.scope.document_write_mode = DocumentWriteMode::EditBlocks;
  auto draft = new_document_agent_draft(in.scope, document, kUnlimited,
                                        *Timestamp::from_unix(1'700'000'001, 0));
  if (!draft) return in;
  in.draft = std::move(*draft);
  // Fifteen patches of one replace and one insert each, spread over the draft.
  for (std::size_t p = 0; p < 15; ++p) {
    const auto& target = in.draft.blocks[(p * 37) % in.draft.blocks.size()].block;
    std::vector<DraftPatchOperation> ops = {
        DraftReplace{target.id, target.content_hash, text(block_text(block_bytes, 1000 + p))}};
    const auto& anchor = in.draft.blocks[(p * 53 + 1) % in.draft.blocks.size()].block;
    if (anchor.id != target.id) {
      ops.push_back(DraftInsert{anchor.id, anchor.content_hash, text("Inserted paragraph.")});
    }
    auto patched = apply_document_agent_draft_patch(in.draft, in.scope, "call-" + std::to_string(p),
                                                    kArgs, in.draft.revision, ops, kUnlimited);
    if (!patched) break;
  }
  in.stored = write_document_agent_draft(in.draft);
  return in;
}

void report(benchmark::State& state, const Input& in) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.stored.size()));
  state.counters["draft_bytes"] = static_cast<double>(in.stored.size());
}

void BM_ApplySixteenthPatch(benchmark::State& state) {
  Input in = make_input(static_cast<std::size_t>(state.range(0)),
                        static_cast<std::size_t>(state.range(1)));
  if (in.draft.revision != 15) {
    state.SkipWithError("the draft could not be prepared");
    return;
  }
  const auto& target = in.draft.blocks[7].block;
  const std::vector<DraftPatchOperation> ops = {
      DraftReplace{target.id, target.content_hash, text("The sixteenth patch.")}};
  for (auto _ : state) {
    DocumentAgentDraft draft = in.draft;
    auto outcome =
        apply_document_agent_draft_patch(draft, in.scope, "call-15", kArgs, 15, ops, kUnlimited);
    if (!outcome) {
      state.SkipWithError(outcome.error().detail.c_str());
      return;
    }
    benchmark::DoNotOptimize(outcome);
  }
  report(state, in);
}

void BM_ValidateStoredDraft(benchmark::State& state) {
  Input in = make_input(static_cast<std::size_t>(state.range(0)),
                        static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    auto valid = validate_document_agent_draft_size(in.draft, in.scope, kUnlimited);
    if (!valid) {
      state.SkipWithError(valid.error().detail.c_str());
      return;
    }
  }
  report(state, in);
}

void BM_Sha256OfStoredDraft(benchmark::State& state) {
  Input in = make_input(static_cast<std::size_t>(state.range(0)),
                        static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) benchmark::DoNotOptimize(sha256_hex(in.stored));
  report(state, in);
}

void BM_Sha256PerJournalState(benchmark::State& state) {
  Input in = make_input(static_cast<std::size_t>(state.range(0)),
                        static_cast<std::size_t>(state.range(1)));
  const std::size_t states = 2 * in.draft.journal.size() + 1;
  for (auto _ : state) {
    for (std::size_t i = 0; i < states; ++i) benchmark::DoNotOptimize(sha256_hex(in.stored));
  }
  report(state, in);
}

#define DRAFT_SIZES ->Args({512, 2048})->Args({512, 20480})->Args({5120, 2048})
BENCHMARK(BM_ApplySixteenthPatch) DRAFT_SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateStoredDraft) DRAFT_SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256OfStoredDraft) DRAFT_SIZES->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256PerJournalState) DRAFT_SIZES->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orbel::core

BENCHMARK_MAIN();
