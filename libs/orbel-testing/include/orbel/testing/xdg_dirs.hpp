#pragma once
// Environment variables set for a test's life, and temporary XDG base directories.
//
// The environment is the process's: tests that use these must not run threads that read it at
// the same time, and two of them alive at once must be destroyed in reverse order.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbel/testing/temp_dir.hpp"

namespace orbel::testing {

// Sets or unsets variables and, when destroyed, gives each the value (or absence) it had
// before its first change here.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A TempDir holding data/, config/, cache/, state/ and runtime/ (mode 0700, as a runtime
// directory must be), with XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_STATE_HOME and
// XDG_RUNTIME_DIR pointing at them until it goes.
class TempXdgDirs {
 public:
  TempXdgDirs();
  ~TempXdgDirs();
  TempXdgDirs(const TempXdgDirs&) = delete;
  TempXdgDirs& operator=(const TempXdgDirs&) = delete;

  const std::string& root() const noexcept { return root_.path(); }
  std::string data_home() const { return root_ / "data"; }
  std::string config_home() const { return root_ / "config"; }
  std::string cache_home() const { return root_ / "cache"; }
  std::string state_home() const { return root_ / "state"; }
  std::string runtime_dir() const { return root_ / "runtime"; }

 private:
  TempDir root_;
  ScopedEnv env_;
};

}  // namespace orbel::testing
