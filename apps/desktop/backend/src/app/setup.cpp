#include "app/setup.hpp"

#include "diagnostics/client_debug.hpp"
#include "diagnostics/store.hpp"
#include "diagnostics/upload.hpp"
#include "orbel/shell/paths.hpp"

namespace orbel::desktop::app {

std::expected<std::string, StartupError> prepare_app_data_directory() {
  auto directory = shell::app_data_dir(kAppIdentifier);
  if (!directory) {
    return std::unexpected(
        startup_failure_error(kStartupFilesystemPhase, "app_data_path_unavailable"));
  }
  if (!shell::ensure_directory(*directory, 0700)) {
    return std::unexpected(
        startup_failure_error(kStartupFilesystemPhase, "app_data_directory_create_failed"));
  }
  return std::move(*directory);
}

std::expected<void, StartupError> setup_app(shell::App&) {
  // A performance session could override the app data directory; on this platform
  // PerformanceSamplerState never holds one, so the shell's directory is always the one.
  auto directory = prepare_app_data_directory();
  if (!directory) return std::unexpected(std::move(directory.error()));

  diagnostics::open_diagnostics_store(*directory, diagnostics::diagnostics_uploader_thread);
  diagnostics::read_client_debug_settings(*directory);
  return {};
}

}  // namespace orbel::desktop::app
