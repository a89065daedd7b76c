// The coverage scheduler over large ledgers: one decision and one estimate at 1,000, 10,000 and
// 100,000 Units (four Fragments each), so that the growth from n to 10n shows, and again once
// both sizes are past the caches. SHA-256 over the work list's fragment hashes runs beside it
// as a linear yardstick of the same input size. The allocator is set as the application sets
// it at start-up (`keep_large_buffers_mapped`), so that a decision's tables are not mapped and
// faulted in afresh on every call.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "orbel/core/agent/coverage_scheduler.hpp"
#include "orbel/core/crypto/crypto.hpp"

namespace orbel::core {
namespace {

struct Input {
  CoverageLedger ledger;
  std::vector<CoverageFragmentWork> works;
  std::vector<std::string> required = {"r:000"};
};

// `units` Units of four Fragments. All but the last Unit are covered, so the decision walks the
// whole ledger before it maps the last Unit's Fragments.
Input make_input(std::size_t units) {
  Input in;
  auto& entries = in.ledger.payload.entries;
  entries.reserve(units * 5);
  in.works.reserve(units * 4);
  const std::string digits(64, 'a');
  for (std::size_t u = 0; u < units; ++u) {
    std::string unit_id = "u:000:" + std::to_string(u);
    const bool done = u + 1 < units;
    CoverageLedgerEntry unit{
        CoverageEntryKind::Unit,       "r:000",      unit_id,      std::nullopt,
        CoverageEntryState::Unvisited, std::nullopt, std::nullopt, std::nullopt};
    if (done) {
      unit.state = CoverageEntryState::Covered;
      unit.digest_id = "ud_" + digits;
      unit.digest_payload_hash = "sha256:" + digits;
    }
    entries.push_back(unit);
    for (int f = 0; f < 4; ++f) {
      std::string fragment_id = unit_id + ":" + std::to_string(f);
      CoverageLedgerEntry fragment = unit;
      fragment.kind = CoverageEntryKind::Fragment;
      fragment.fragment_id = fragment_id;
      if (done) fragment.digest_id = "fd_" + digits;
      entries.push_back(fragment);
      in.works.push_back({"r:000", unit_id, fragment_id, "sha256:" + digits, 2'000});
    }
  }
  return in;
}

void BM_NextCoverageAction(benchmark::State& state) {
  Input in = make_input(static_cast<std::size_t>(state.range(0)));
  CoverageSchedulerLimits limits;
  limits.remaining_model_calls = 100;
  for (auto _ : state) {
    auto action = next_coverage_schedule_action(in.ledger, in.works, limits);
    if (!action || !std::holds_alternative<CoverageMapBatch>(*action)) {
      state.SkipWithError("unexpected decision");
      return;
    }
    benchmark::DoNotOptimize(action);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.works.size()));
}
BENCHMARK(BM_NextCoverageAction)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);

void BM_PlanCoverageSchedule(benchmark::State& state) {
  Input in = make_input(static_cast<std::size_t>(state.range(0)));
  CoverageSchedulerLimits limits;
  limits.remaining_model_calls = 0xFFFFFFFF;
  for (auto _ : state) {
    auto estimate = plan_coverage_schedule(in.required, in.works, limits);
    benchmark::DoNotOptimize(estimate);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.works.size()));
}
BENCHMARK(BM_PlanCoverageSchedule)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);

// Yardstick: SHA-256 over the concatenated fragment hashes of the same work list.
void BM_Sha256OfWorkHashes(benchmark::State& state) {
  Input in = make_input(static_cast<std::size_t>(state.range(0)));
  std::string bytes;
  for (const auto& work : in.works) bytes += work.fragment_hash;
  for (auto _ : state) benchmark::DoNotOptimize(sha256_hex(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Sha256OfWorkHashes)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);

// Floor of the input's own size: one walk reading what the decision must read of every entry
// and work item (the ids' bytes, the states, each hash's first byte and the wire size), with
// no table. A list of 10,000 Units no longer fits the caches, so this walk grows by more than
// 10x from 1,000 to 10,000 Units too; the decision is measured against it.
void BM_WalkSameInput(benchmark::State& state) {
  Input in = make_input(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const auto& entry : in.ledger.payload.entries) {
      sum += static_cast<std::uint64_t>(entry.state) + entry.resource_id.size() +
             static_cast<unsigned char>(entry.unit_id.back());
      if (entry.fragment_id) sum += static_cast<unsigned char>(entry.fragment_id->back());
    }
    for (const auto& work : in.works) {
      sum += work.wire_bytes + static_cast<unsigned char>(work.fragment_hash.front()) +
             static_cast<unsigned char>(work.fragment_id.back()) +
             static_cast<unsigned char>(work.unit_id.back()) + work.resource_id.size();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * in.works.size()));
}
BENCHMARK(BM_WalkSameInput)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orbel::core
