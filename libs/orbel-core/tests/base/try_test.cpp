/*
 * Exercises ORBEL_TRY and ORBEL_TRY_AS, which yield the value of a std::expected or return its
 * error from the enclosing function. Small functions and lambdas hold the macros, and the tests
 * look at what these return. The outer error adds 100 to the inner code, which shows that a
 * conversion ran.
 */
#include "orbel/core/base/try.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct Inner {
  int code;
};

// An outer error that takes an inner one only explicitly, as the layers' error types do.
struct Outer {
  explicit Outer(Inner inner) : code(inner.code + 100) {}
  int code;
};

std::expected<int, Inner> value(int v) { return v; }
std::expected<int, Inner> failure(int code) { return std::unexpected(Inner{code}); }

struct Counted {
  static inline int evaluations = 0;
  static std::expected<void, Inner> once(bool fail) {
    ++evaluations;
    if (fail) return std::unexpected(Inner{9});
    return {};
  }
};

// `reached` is written after both checks, so it stays untouched when the second one fails.
std::expected<int, Inner> sum(bool fail_second, int* reached) {
  const int a = ORBEL_TRY(value(1));
  const int b = ORBEL_TRY(fail_second ? failure(2) : value(2));
  *reached = a + b;
  ORBEL_TRY(Counted::once(false));
  // Nested uses do not collide.
  return ORBEL_TRY(value(ORBEL_TRY(value(a)) + b));
}

std::expected<int, Outer> converted(std::expected<int, Inner> named) {
  const int a = ORBEL_TRY_AS(named, Outer);
  return a + ORBEL_TRY_AS(value(1), Outer);
}

TEST(Try, YieldsTheValueOrReturnsTheErrorAtTheFirstFailure) {
  int reached = 0;
  EXPECT_EQ(sum(false, &reached), 3);
  EXPECT_EQ(reached, 3);
  reached = 0;
  const auto failed = sum(true, &reached);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, 2);
  EXPECT_EQ(reached, 0) << "nothing after the failed check runs";
}

TEST(Try, EvaluatesItsExpressionOnce) {
  // The counter is static and `sum` raises it too, so it is reset first.
  Counted::evaluations = 0;
  auto run = [](bool fail) -> std::expected<int, Inner> {
    ORBEL_TRY(Counted::once(fail));
    return 0;
  };
  EXPECT_TRUE(run(false));
  EXPECT_EQ(run(true).error().code, 9);
  EXPECT_EQ(Counted::evaluations, 2);
}

TEST(Try, ConvertsTheErrorThroughTheNamedConversion) {
  EXPECT_EQ(converted(value(4)), 5);
  EXPECT_EQ(converted(failure(3)).error().code, 103);
}

TEST(Try, MovesAValueOutOfATemporaryAndCopiesANamedOne) {
  auto moved = []() -> std::expected<int, Inner> {
    // A unique_ptr cannot be copied, so this builds only if the value is moved out. The extra
    // parentheses keep the comma between the template arguments from splitting the macro's.
    std::unique_ptr<int> p = ORBEL_TRY((std::expected<std::unique_ptr<int>, Inner>(
        std::make_unique<int>(6))));
    return *p;
  };
  EXPECT_EQ(moved(), 6);
  // Forty characters exceed the small-string buffer of common standard libraries, so a mistaken
  // move would show in `named`.
  std::expected<std::string, Inner> named = std::string(40, 'x');
  auto copied = [&]() -> std::expected<std::size_t, Inner> {
    const std::string text = ORBEL_TRY(named);
    return text.size();
  };
  EXPECT_EQ(copied(), 40u);
  EXPECT_EQ(named.value(), std::string(40, 'x')) << "a named result is left as it was";
}

}  // namespace
