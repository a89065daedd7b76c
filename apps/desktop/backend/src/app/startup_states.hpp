#pragma once
// The managed states that start-up registers for the window chrome, performance sampling and PDF
// export, with what start-up itself puts in them. Their commands and the rest of their content
// come with their own subsystems.

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "command/app_state.hpp"
#include "document_export/export_document.hpp"
#include "window_chrome/chrome_states.hpp"
#include "orbel/core/base/locks.hpp"

namespace orbel::desktop::app {

// Registered first. Performance sampling is not supported on this platform, so the state never
// holds a sampling session (and never overrides the app data directory).
using window_chrome::PerformanceSamplerState;

// Reads an environment variable: its value, or null when it is not set.
using EnvLookup = std::function<const char*(const char* name)>;

// The performance-sampling environment: nothing when none of KEZ_ORBEL_PERFORMANCE_SESSION,
// _MODE, _OUTPUT and _APP_DATA is set (an empty value counts as set); "performance sampling is
// supported only on macOS" when all four are; "performance sampler environment is incomplete"
// otherwise. `env` defaults to the process environment.
std::expected<void, std::string> read_performance_session_env(const EnvLookup& env = {});

// Registered third: the PDF export operations, none at start.
using document_export::PdfExportState;

// Registered fifth: the appearance session, no snapshot at start.
using window_chrome::AppearanceSessionState;

// Registered sixth: the main window's title-bar layout (the three values 18, 28 and 20 scaled
// by the page's zoom factor), none recorded at start.
using window_chrome::TitlebarRuntimeState;

}  // namespace orbel::desktop::app
