#include "diagnostics/build_info.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <regex>
#include <string>

namespace {

TEST(BuildInfo, NamesTheMachineItRunsOn) {
  // The version comes from the build; it must be a plain "major.minor.patch".
  const std::string version(orbel::desktop::app_version());
  EXPECT_TRUE(std::regex_match(version, std::regex("(0|[1-9][0-9]*)(\\.(0|[1-9][0-9]*)){2}")))
      << version;
  EXPECT_EQ(orbel::desktop::build_platform(), "linux");
  utsname name{};
  ASSERT_EQ(uname(&name), 0);
  EXPECT_EQ(orbel::desktop::build_architecture(), std::string_view(name.machine));
}

}  // namespace
