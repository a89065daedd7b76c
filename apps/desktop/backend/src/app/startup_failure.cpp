/*
 * Records a start-up failure as a background diagnostic first, since the returned error's text
 * quotes the id which that recording yields.
 */
#include "app/startup_failure.hpp"

#include <fmt/format.h>

#include "diagnostics/recording.hpp"
#include "diagnostics/storage_error_mapping.hpp"

namespace orbel::desktop::app {

StartupError startup_failure_error(std::string_view phase, std::string_view reason) {
  const std::string id = diagnostics::record_background_diagnostic(phase, reason);
  // Phase and reason are left out of this text; the id leads to them.
  return StartupError{fmt::format("Kez Orbel 启动失败（诊断编号：{}）", id)};
}

StartupError startup_storage_failure(const storage::StorageError& error) {
  return startup_failure_error(kStartupStoragePhase, commands::storage_error_reason(error));
}

}  // namespace orbel::desktop::app
