#pragma once
// A child process for end-to-end tests: the real executable started with its own environment,
// its standard error kept in a file, waited for with a bound so that a hang fails the test.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "orbel/testing/temp_dir.hpp"

namespace orbel::e2e {

inline constexpr auto kWait = std::chrono::seconds(20);

// A fresh directory, removed with its content.
using TempDir = orbel::testing::TempDir;

// The current environment with `overrides` set (an empty optional removes the variable).
using Environment = std::map<std::string, std::optional<std::string>>;

class Process {
 public:
  // Starts `args` (program path first) with the environment changed by `overrides`. Standard
  // output and standard error go to files in `scratch`.
  Process(std::vector<std::string> args, const Environment& overrides, const std::string& scratch);
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills a child that is still running.
  ~Process();

  pid_t pid() const { return pid_; }
  bool running();
  // Waits at most kWait for the exit; the exit code, 128 + signal for a signal, or nothing when
  // it did not end in time.
  std::optional<int> wait();
  void signal(int signo);
  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string stdout_path_;
  std::string stderr_path_;
};

struct Output {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs `args` to completion (bounded by kWait).
Output run_to_end(std::vector<std::string> args, const Environment& overrides,
                  const std::string& scratch);

// Polls `done` until it holds or kWait passes.
bool eventually(const std::function<bool()>& done);

bool file_exists(const std::string& path);

}  // namespace orbel::e2e
