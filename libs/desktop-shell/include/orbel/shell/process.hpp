#pragma once
// The "process" plugin: exit and restart. Exit ends the event loop; restart ends it and then
// re-executes the program with its original arguments.

#include <functional>
#include <string>
#include <vector>

#include "orbel/shell/plugin.hpp"

namespace orbel::shell {

class ProcessPlugin : public Plugin {
 public:
  // Replaces the process with a new run of `args` (program path first). The default execs
  // /proc/self/exe and returns only when that fails.
  using Reexec = std::function<void(const std::vector<std::string>& args)>;

  explicit ProcessPlugin(Reexec reexec = {});

  std::string_view name() const override { return "process"; }

  void reexec(const std::vector<std::string>& args) const;

 private:
  Reexec reexec_;
};

// The arguments this process was started with, program path first (from /proc/self/cmdline).
std::vector<std::string> current_process_args();

// The working directory, or "" when it cannot be read.
std::string current_working_directory();

}  // namespace orbel::shell
