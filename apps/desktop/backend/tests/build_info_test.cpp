/*
 * Checks the version, platform and architecture the app reports, the architecture against what
 * uname says of the running machine.
 */
#include "build_info.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace {

TEST(BuildInfo, NamesTheMachineItRunsOn) {
  EXPECT_EQ(orbel::desktop::app_version(), "0.1.64");
  EXPECT_EQ(orbel::desktop::build_platform(), "linux");
  utsname name{};
  ASSERT_EQ(uname(&name), 0);
  EXPECT_EQ(orbel::desktop::build_architecture(), std::string_view(name.machine));
}

}  // namespace
