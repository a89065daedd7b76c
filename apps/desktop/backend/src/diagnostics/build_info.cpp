/*
 * Answers the version from a build macro, a fixed platform name and an architecture chosen by the
 * preprocessor.
 */
#include "diagnostics/build_info.hpp"

namespace orbel::desktop {

std::string_view app_version() noexcept { return KEZ_ORBEL_VERSION; }

std::string_view build_platform() noexcept { return "linux"; }

std::string_view build_architecture() noexcept {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  // A 32-bit RISC-V build lands here too.
  return "unknown";
#endif
}

}  // namespace orbel::desktop
