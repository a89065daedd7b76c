#pragma once
// What this build of the application is: its version and the platform it was built for. These
// travel in diagnostics and the about data, so they name the real target, not a stand-in.

#include <string_view>

namespace orbel::desktop {

// The application's version, "0.1.64".
std::string_view app_version() noexcept;

// The operating system this build runs on: "linux".
std::string_view build_platform() noexcept;

// The processor architecture this build was compiled for, as the kernel names it: "x86_64",
// "aarch64", ...
std::string_view build_architecture() noexcept;

}  // namespace orbel::desktop
