// The real program left alone: first as a fresh guest install, then signed in against the TLS
// fake of the account service (which also takes the uploaded diagnostics). Nobody calls it in
// between, so whatever it records, uploads or burns is the cost of idling.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "account_profile_fixture.hpp"
#include "account_program.hpp"
#include "e2e_process.hpp"

namespace orbel::e2e {
namespace {

// User plus system CPU time the process has used so far, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name (which may hold spaces) start after its closing parenthesis;
  // utime and stime are the 14th and 15th fields of the line.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int index = 3; rest >> field; ++index) {
    if (index == 14) utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Lines of every diagnostics line file under `root`.
int recorded_diagnostics(const std::string& root) {
  int lines = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    if (name != "diagnostics.jsonl" && name != "diagnostics.previous.jsonl") continue;
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) ++lines;
  }
  return lines;
}

class IdleProgram : public AccountProgramTest {};

TEST_F(IdleProgram, LeftAloneItRecordsAlmostNothingAndRests) {
  make_claimed_account_profile(data_, "user_1", sync_.ensure_workspace("user_1"));
  auto app = start();
  ASSERT_TRUE(app->running());
  // Start-up work (opening stores, the first upload round) settles first.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double guest_start = cpu_seconds(app->pid());
  const int guest_recorded = recorded_diagnostics(data_);
  std::this_thread::sleep_for(std::chrono::seconds(13));
  const double guest_cpu = cpu_seconds(app->pid()) - guest_start;
  const int guest_idle_recorded = recorded_diagnostics(data_) - guest_recorded;
  const int guest_uploads = service_.hits("POST /v1/client-diagnostics");

  sign_in();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double member_start = cpu_seconds(app->pid());
  const int member_recorded = recorded_diagnostics(data_);
  const int member_uploads = service_.hits("POST /v1/client-diagnostics");
  std::this_thread::sleep_for(std::chrono::seconds(13));
  const double member_cpu = cpu_seconds(app->pid()) - member_start;
  ASSERT_TRUE(app->running()) << app->stderr_text();

  // The refusing credential store is recorded once at start, not once per upload round.
  EXPECT_LE(guest_recorded, 3);
  EXPECT_EQ(guest_idle_recorded, 0);
  EXPECT_EQ(recorded_diagnostics(data_), member_recorded);
  // What was recorded went out, each event once; idling then sends nothing.
  EXPECT_LE(guest_uploads, 2);
  EXPECT_EQ(service_.hits("POST /v1/client-diagnostics"), member_uploads);
  {
    std::lock_guard lock(service_.state().mutex);
    EXPECT_EQ(service_.state().diagnostics_received.size(),
              static_cast<std::size_t>(member_recorded));
  }
  // A program at rest: a few wake-ups, no loop. (Sanitized builds are several times slower,
  // which the bounds allow for.)
  EXPECT_LT(guest_cpu, 0.5);
  EXPECT_LT(member_cpu, 0.5);
}

}  // namespace
}  // namespace orbel::e2e
