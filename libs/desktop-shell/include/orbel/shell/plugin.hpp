#pragma once
// A shell plugin: a named facility added to the builder in order. The shell calls its hooks in
// the order the plugins were added.

#include <expected>
#include <string_view>

#include "orbel/shell/error.hpp"

namespace orbel::shell {

class App;

class Plugin {
 public:
  virtual ~Plugin() = default;

  virtual std::string_view name() const = 0;

  // Called once while the application is built, before any window exists. An error fails the
  // build.
  virtual std::expected<void, ShellError> initialize(App&) { return {}; }
  // Called on the loop thread once the set-up hook has succeeded.
  virtual void on_ready(App&) {}
  // Called on the loop thread when the loop ends.
  virtual void on_exit(App&) {}
};

}  // namespace orbel::shell
