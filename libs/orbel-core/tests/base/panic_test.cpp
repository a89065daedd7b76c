/*
 * Checks that a panic runs the installed hook before throwing; each test puts the previous hook
 * back because the hook outlives the test.
 */
#include "orbel/core/base/panic.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Panic, RunsHookOnceThenThrowsWithMessage) {
  int calls = 0;
  std::string seen;
  auto previous = orbel::set_panic_hook([&](const orbel::PanicInfo& info) {
    ++calls;
    seen = std::string(info.message);
    EXPECT_GT(info.line, 0u);
  });
  try {
    orbel::panic("boom");
    FAIL() << "panic returned";
  } catch (const orbel::Panic& p) {
    EXPECT_STREQ(p.what(), "boom");
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen, "boom");
  orbel::set_panic_hook(previous);
}

TEST(Panic, HookThatThrowsDoesNotReplaceThePanic) {
  // Were the int to escape in place of the Panic, EXPECT_THROW would fail on the type.
  auto previous = orbel::set_panic_hook([](const orbel::PanicInfo&) { throw 42; });
  EXPECT_THROW(orbel::panic("still a panic"), orbel::Panic);
  orbel::set_panic_hook(previous);
}

}  // namespace
