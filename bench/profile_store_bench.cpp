// Profile store start-up: `open_profile_store` followed by `resolve_active_profile`, as the
// set-up hook runs them, on a store whose guest profile holds N stored source files. Each opens
// the guest profile, which walks its whole tree twice (the profile directory, then "sources"):
// four listings of "sources" per start-up, so the cost grows with N.
//
// The store is prepared once per N and reused; every iteration is a complete start-up of it.
// Reported as the median of the repetitions.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "orbel/core/base/fs.hpp"
#include "orbel/core/base/ids.hpp"
#include "workspace_profiles/startup.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace orbel::desktop::workspace_profiles {
namespace {

// The clock the benchmark databases are opened with.
const orbel::core::SystemClock kBenchClock{};

namespace fs = std::filesystem;

class PreparedStore {
 public:
  explicit PreparedStore(int files) {
    root_ = base_ / "com.kez.orbel";
    auto store = open_profile_store(core::default_fs(), kBenchClock, root_);
    if (!store) std::abort();
    const std::string sources = root_ + "/profiles/guest/sources/";
    for (int i = 0; i < files; ++i) {
      std::ofstream(sources + core::new_uuid_v7_string() + ".source") << "stored source " << i;
    }
  }
  PreparedStore(const PreparedStore&) = delete;
  PreparedStore& operator=(const PreparedStore&) = delete;
  const std::string& root() const { return root_; }

 private:
  orbel::testing::TempDir base_{"kez-profile-bench"};
  std::string root_;
};

PreparedStore& prepared(int files) {
  static std::map<int, std::unique_ptr<PreparedStore>> stores;
  auto& slot = stores[files];
  if (!slot) slot = std::make_unique<PreparedStore>(files);
  return *slot;
}

void BM_ProfileStoreStartup(benchmark::State& state) {
  const int files = static_cast<int>(state.range(0));
  PreparedStore& store = prepared(files);
  for (auto _ : state) {
    auto opened = open_profile_store(core::default_fs(), kBenchClock, store.root());
    if (!opened) {
      state.SkipWithError(opened.error().to_string().c_str());
      return;
    }
    auto profile = resolve_active_profile(*opened);
    if (!profile) {
      state.SkipWithError(profile.error().to_string().c_str());
      return;
    }
    benchmark::DoNotOptimize(profile->profile_id);
  }
  state.counters["files"] = files;
}

BENCHMARK(BM_ProfileStoreStartup)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
}  // namespace orbel::desktop::workspace_profiles

BENCHMARK_MAIN();
