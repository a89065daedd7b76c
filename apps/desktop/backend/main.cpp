// kez-orbel: the process entry chooses the mode; the desktop application starts headless on the
// built-in configuration.

#include "app/entry.hpp"
#include "app/generated_context.hpp"
#include "app/run.hpp"
#include "diagnostics/crash_internal.hpp"
#include "orbel/core/base/memory.hpp"
#include "sources/pdf_worker_internal.hpp"

namespace {

// Both halves of the result derive from one generated context, so the shell and the updater cannot
// be given differing configurations.
orbel::desktop::app::ApplicationContext built_in_context() {
  const auto context = orbel::desktop::generate_context(orbel::desktop::embedded_asset_store());
  return {orbel::desktop::shell_context(context), orbel::desktop::updater_config(context)};
}

}  // namespace

// The result of the buffer call is discarded, so startup goes on whether or not it took effect.
int main(int argc, char** argv) {
  (void)orbel::core::keep_large_buffers_mapped();
  orbel::desktop::RunModes modes;
  modes.install_crash_panic_hook = orbel::desktop::diagnostics::install_crash_panic_hook;
  modes.run_pdf_worker = [] { return orbel::desktop::sources::run_pdf_worker(); };
  // The options and the context are built when this callable runs, not when it is registered here.
  modes.run_application = [] {
    orbel::desktop::app::RunOptions options;
    options.generate_context = built_in_context;
    return orbel::desktop::app::run(std::move(options));
  };
  return orbel::desktop::run_process(argc, argv, modes);
}
