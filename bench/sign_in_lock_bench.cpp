// How long a sign-in keeps every workspace command waiting: the sign-in switch
// (`apply_account_session_to_workspace`) holds "workspace profile transition" for writing, and
// "document repository", across its requests to the sync service. Here the fake sync service
// answers every request after 1 s (the account service answers at once), and a reader thread
// takes the transition lock for reading the way every workspace command does, every 5 ms; its
// longest wait is the hold a user sees.
//
//   BM_FirstClaim   a guest of 10 documents, the account new on this device: the claim (remote
//                   claim, key version, device registration, one direct cycle) under the locks;
//   BM_SignInAgain  the same account signing in again on its own active workspace: the key
//                   version, the registration and a cycle under the locks.
//
// Reported: the reader's longest wait, the sign-in's whole time, and the sync requests made (each
// path's requests are listed once on stderr).
// Not a timed test: the figures move with the delay and the machine.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "account/runtime.hpp"
#include "command/app_state.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "support/bench_checks.hpp"
#include "support/signed_in_sync.hpp"
#include "workspace_profiles/active_profile.hpp"
#include "workspace_profiles/startup.hpp"
#include "workspace_sync/sign_in_switch.hpp"

namespace {

using orbel::bench::fail;
using orbel::bench::must;

namespace account = orbel::desktop::account;
namespace commands = orbel::desktop::commands;
namespace core = orbel::core;
namespace storage = orbel::storage;
namespace sync = orbel::desktop::workspace_sync;
namespace wp = orbel::desktop::workspace_profiles;
using Clock = std::chrono::steady_clock;

const core::SystemClock kClock{};
constexpr std::chrono::milliseconds kServiceDelay{1000};
constexpr std::size_t kGuestDocuments = 10;

double seconds_of(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A store on disk whose active guest holds a few documents, as the application holds it.
struct Device {
  explicit Device(const std::string& root) {
    auto store = must(wp::open_profile_store(core::default_fs(), kClock, root));
    const auto guest = must(wp::resolve_active_profile(store));
    auto repo = must(storage::open_workspace_database(guest.database_path, false, kClock));
    must(storage::ensure_profile_state(repo));
    must(storage::run_write_transaction(
        repo.connection(), [&](storage::Connection& c) -> storage::StorageStatus {
          for (std::size_t d = 0; d < kGuestDocuments; ++d) {
            core::Document document;
            document.id = "doc-" + core::new_uuid_v7_string();
            document.workspace_id = repo.default_workspace_id();
            document.title = "Notes " + std::to_string(d);
            core::BlockContent content;
            content.content = "the guest's notes " + std::to_string(d);
            document.blocks.push_back(must(core::new_block(std::move(content))));
            document.created_at = kClock.now();
            document.updated_at = document.created_at;
            ORBEL_TRY(storage::insert_document_row(c, document, false));
            ORBEL_TRY(storage::write_document_blocks(c, document, kClock));
          }
          return {};
        }));
    state = std::make_unique<commands::AppState>(
        commands::AppStateParts{std::move(repo), guest.sources_directory});
    profiles = std::make_unique<wp::ActiveProfileState>(std::move(store), guest);
  }

  std::unique_ptr<commands::AppState> state;
  std::unique_ptr<wp::ActiveProfileState> profiles;
};

struct Hold {
  double longest_wait_s = 0;
  double sign_in_s = 0;
  std::size_t requests = 0;
};

// Runs the sign-in while a reader keeps taking the transition lock; the reader's longest wait.
Hold measure_sign_in(orbel::bench::SignedInSync& signed_in, Device& device) {
  const std::string user = signed_in.user_id();
  const auto context = must(account::account_sync_context(*signed_in.runtime, user));
  const std::size_t before = signed_in.service.requests().size();
  std::atomic<bool> done = false;
  Clock::duration longest{};
  std::thread reader([&] {
    while (!done.load()) {
      const auto start = Clock::now();
      {
        auto transition = device.state->profile_transition.read();
        if (!transition) fail("the transition lock is poisoned");
      }
      longest = std::max(longest, Clock::now() - start);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto start = Clock::now();
  auto applied = sync::apply_account_session_to_workspace(
      sync::SyncWorkspaceAccess{*device.state, *device.profiles}, user, context);
  const auto elapsed = Clock::now() - start;
  done = true;
  reader.join();
  if (!applied)
    fail(std::string(applied.error().code) + ": " + std::string(applied.error().message));
  if ((**device.profiles->active_profile.lock()).is_guest()) fail("the account is not active");
  // What the locks were held across, once per benchmark.
  static std::set<std::string> told;
  std::string made;
  const auto requests = signed_in.service.requests();
  for (std::size_t i = before; i < requests.size(); ++i) {
    made += " " + requests[i].method + " " + requests[i].path;
  }
  if (told.insert(made).second) std::fprintf(stderr, "under the locks:%s\n", made.c_str());
  return Hold{seconds_of(longest), seconds_of(elapsed),
              signed_in.service.requests().size() - before};
}

orbel::testing::SyncFault slow_service() {
  orbel::testing::SyncFault fault;
  fault.kind = orbel::testing::SyncFaultKind::Delay;
  fault.count = 1'000'000;
  fault.delay = kServiceDelay;
  return fault;
}

void report(benchmark::State& state, const Hold& total, int runs) {
  state.counters["longest_reader_wait_s"] = total.longest_wait_s / runs;
  state.counters["sign_in_s"] = total.sign_in_s / runs;
  state.counters["sync_requests"] = static_cast<double>(total.requests) / runs;
  state.counters["service_delay_s"] = seconds_of(kServiceDelay);
}

void BM_FirstClaim(benchmark::State& state) {
  Hold total;
  int runs = 0;
  for (auto _ : state) {
    orbel::bench::SignedInSync signed_in;
    Device device(signed_in.dir.path() + "/store");
    signed_in.service.inject(slow_service());
    const Hold hold = measure_sign_in(signed_in, device);
    state.SetIterationTime(hold.longest_wait_s);
    total.longest_wait_s += hold.longest_wait_s;
    total.sign_in_s += hold.sign_in_s;
    total.requests += hold.requests;
    ++runs;
  }
  report(state, total, runs);
}

void BM_SignInAgain(benchmark::State& state) {
  Hold total;
  int runs = 0;
  for (auto _ : state) {
    orbel::bench::SignedInSync signed_in;
    Device device(signed_in.dir.path() + "/store");
    must(sync::apply_account_session_to_workspace(
        sync::SyncWorkspaceAccess{*device.state, *device.profiles}, signed_in.user_id(),
        must(account::account_sync_context(*signed_in.runtime, signed_in.user_id()))));
    signed_in.service.inject(slow_service());
    const Hold hold = measure_sign_in(signed_in, device);
    state.SetIterationTime(hold.longest_wait_s);
    total.longest_wait_s += hold.longest_wait_s;
    total.sign_in_s += hold.sign_in_s;
    total.requests += hold.requests;
    ++runs;
  }
  report(state, total, runs);
}

BENCHMARK(BM_FirstClaim)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_SignInAgain)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
