/*
 * Checks the build's version text against a strict parser and its platform and architecture
 * against Linux and the kernel's own answer from uname.
 */
#include "diagnostics/build_info.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <string_view>

namespace {

// "major.minor.patch": three numbers without leading zeros, nothing else.
bool is_plain_version(std::string_view text) {
  int numbers = 0;
  while (true) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // A lone 0 passes; in "0.01.64" the second round sees two digits starting with 0 and fails.
    if (digits == 0 || (digits > 1 && text[0] == '0')) return false;
    ++numbers;
    text.remove_prefix(digits);
    if (text.empty()) return numbers == 3;
    // After three numbers a leftover such as ".1" or "-rc" fails; the dot ending "0.1." passes
    // here, but the next round finds no digit.
    if (text[0] != '.' || numbers == 3) return false;
    text.remove_prefix(1);
  }
}

TEST(BuildInfo, NamesTheMachineItRunsOn) {
  // The version comes from the build; it must be a plain version.
  EXPECT_TRUE(is_plain_version(orbel::desktop::app_version())) << orbel::desktop::app_version();
  for (std::string_view bad : {"", "0.1", "0.1.64.1", "0.01.64", "0.1.", "v0.1.64", "0.1.64-rc"}) {
    EXPECT_FALSE(is_plain_version(bad)) << bad;
  }
  EXPECT_EQ(orbel::desktop::build_platform(), "linux");
  utsname name{};
  ASSERT_EQ(uname(&name), 0);
  EXPECT_EQ(orbel::desktop::build_architecture(), std::string_view(name.machine));
}

}  // namespace
