// kez-orbel as built, except that its account runtime and diagnostics uploader trust the
// certificate authority of the PEM file named by KEZ_ORBEL_E2E_ACCOUNT_CA_FILE instead of the
// system's: the end-to-end tests run it against TLS fakes of the maker's services.
// KEZ_ORBEL_E2E_BYOK_CA_FILE does the same for the client of the user's own model provider
// and, since this platform's credential store holds nothing, gives the provider keys a store in
// memory for the life of the process. These variables exist in this test program only; the
// application itself never takes trust from its environment.

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "agent/byok/settings_file_internal.hpp"
#include "app/entry.hpp"
#include "app/generated_context.hpp"
#include "app/run.hpp"
#include "app/setup.hpp"
#include "diagnostics/crash_internal.hpp"
#include "sources/pdf_worker_internal.hpp"

namespace {

class MemoryCredentialStore final : public orbel::desktop::agent::ByokCredentialStore {
 public:
  orbel::desktop::account::AccountResult<void> store(const std::string& id,
                                                     std::string_view key) override {
    std::lock_guard lock(mutex_);
    keys_[id] = std::string(key);
    return {};
  }
  orbel::desktop::account::AccountResult<bool> contains(const std::string& id) override {
    std::lock_guard lock(mutex_);
    return keys_.contains(id);
  }
  orbel::desktop::account::AccountResult<std::string> load(const std::string& id) override {
    std::lock_guard lock(mutex_);
    const auto found = keys_.find(id);
    if (found == keys_.end()) {
      return std::unexpected(orbel::desktop::account::AccountErrorKind::ByokCredentialUnavailable);
    }
    return found->second;
  }
  orbel::desktop::account::AccountResult<void> remove(const std::string& id) override {
    std::lock_guard lock(mutex_);
    keys_.erase(id);
    return {};
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> keys_;
};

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
    if (const char* ca = std::getenv("KEZ_ORBEL_E2E_BYOK_CA_FILE")) {
      setup.byok_ca_file = ca;
      setup.byok_credentials = std::make_shared<MemoryCredentialStore>();
    }
    orbel::desktop::app::RunOptions options;
    options.generate_context = built_in_context;
    options.setup = [setup](orbel::shell::App& app) {
      return orbel::desktop::app::setup_app_with(app, setup);
    };
    return orbel::desktop::app::run(std::move(options));
  };
  return orbel::desktop::run_process(argc, argv, modes);
}
