/*
 * Points the XDG base directory variables at fresh directories under one temporary root and puts
 * the environment back afterwards. Each change first saves the variable's earlier state, which the
 * destructor replays. The environment belongs to the whole process, so other threads see these
 * changes too.
 */
#include "orbel/testing/xdg_dirs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ranges>

namespace orbel::testing {

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : std::views::reverse(saved_)) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
}

void ScopedEnv::remember(const std::string& name) {
  const bool known = std::any_of(saved_.begin(), saved_.end(),
                                 [&](const auto& entry) { return entry.first == name; });
  // Only the state before the first change is kept; setting a variable twice must not make the
  // first test value the one restored.
  if (known) return;
  const char* value = std::getenv(name.c_str());
  // nullopt records a variable that was not set, which is restored by unsetting it, unlike one set
  // to an empty string.
  saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
}

TempXdgDirs::TempXdgDirs() : root_("orbel-xdg") {
  const std::pair<const char*, const char*> dirs[] = {{"XDG_DATA_HOME", "data"},
                                                      {"XDG_CONFIG_HOME", "config"},
                                                      {"XDG_CACHE_HOME", "cache"},
                                                      {"XDG_STATE_HOME", "state"},
                                                      {"XDG_RUNTIME_DIR", "runtime"}};
  for (const auto& [variable, name] : dirs) {
    const std::string path = root_ / name;
    // Mode 0700 keeps the directories to the current user, which the XDG specification demands of
    // the runtime directory.
    if (::mkdir(path.c_str(), 0700) != 0) {
      std::perror("orbel::testing::TempXdgDirs: mkdir");
      std::abort();
    }
    env_.set(variable, path);
  }
}

// env_ goes before root_: the variables are restored, then the directories removed.
TempXdgDirs::~TempXdgDirs() = default;

}  // namespace orbel::testing
