// kez-orbel as built, except that its account runtime trusts the certificate authority of the
// PEM file named by KEZ_ORBEL_E2E_ACCOUNT_CA_FILE instead of the system's: the end-to-end tests
// run it against TLS fakes of the maker's services. This variable exists in this test program
// only; the application itself never takes trust from its environment.

#include <cstdlib>
#include <string>

#include "app/entry.hpp"
#include "app/generated_context.hpp"
#include "app/run.hpp"
#include "app/setup.hpp"
#include "diagnostics/crash.hpp"
#include "sources/pdf_worker.hpp"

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
    orbel::desktop::app::SetupOptions setup;
    if (const char* ca = std::getenv("KEZ_ORBEL_E2E_ACCOUNT_CA_FILE")) setup.account_ca_file = ca;
    orbel::desktop::app::RunOptions options;
    options.generate_context = built_in_context;
    options.setup = [setup](orbel::shell::App& app) {
      return orbel::desktop::app::setup_app_with(app, setup);
    };
    return orbel::desktop::app::run(std::move(options));
  };
  return orbel::desktop::run_process(argc, argv, modes);
}
