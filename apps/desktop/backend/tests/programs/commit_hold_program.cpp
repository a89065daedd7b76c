// kez-orbel as built, except that it can hold one call at a moment of its commit until the exit
// closes the commit gate (orbel/testing/commit_hold.hpp: KEZ_ORBEL_E2E_HOLD_COMMIT names
// "<command>:<point>", KEZ_ORBEL_E2E_HOLD_FILE the file that announces the hold), and that
// KEZ_ORBEL_E2E_EXIT_GRACE_MS replaces the IPC socket's exit grace, so that a test that holds a
// call past the grace need not wait the product's whole grace each time. These variables exist in
// this test program only.

#include <chrono>
#include <cstdlib>

#include "app/entry.hpp"
#include "app/generated_context.hpp"
#include "app/run.hpp"
#include "diagnostics/crash_internal.hpp"
#include "orbel/testing/commit_hold.hpp"
#include "sources/pdf_worker_internal.hpp"

namespace {

orbel::desktop::app::ApplicationContext built_in_context() {
  const auto context = orbel::desktop::generate_context(orbel::desktop::embedded_asset_store());
  return {orbel::desktop::shell_context(context), orbel::desktop::updater_config(context)};
}

}  // namespace

int main(int argc, char** argv) {
  orbel::desktop::RunModes modes;
  modes.install_crash_panic_hook = orbel::desktop::diagnostics::install_crash_panic_hook;
  modes.run_pdf_worker = [] { return orbel::desktop::sources::run_pdf_worker(); };
  modes.run_application = [] {
    (void)orbel::testing::install_commit_hold_from_environment();
    orbel::desktop::app::RunOptions options;
    options.generate_context = built_in_context;
    if (const char* grace = std::getenv("KEZ_ORBEL_E2E_EXIT_GRACE_MS")) {
      options.ipc_socket->exit_grace = std::chrono::milliseconds(std::strtoll(grace, nullptr, 10));
    }
    return orbel::desktop::app::run(std::move(options));
  };
  return orbel::desktop::run_process(argc, argv, modes);
}
