#pragma once
// What a benchmark does when a step of its set-up or of a measured run fails: it says which and
// stops, since a figure taken past a failed step would measure something else.

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace orbel::bench {

[[noreturn]] inline void fail(std::string_view what) {
  std::fprintf(stderr, "%s: %.*s\n", program_invocation_short_name, static_cast<int>(what.size()),
               what.data());
  std::abort();
}

inline void check(bool holds, std::string_view what) {
  if (!holds) fail(what);
}

// The error's own words where it has them (storage and sync errors, command errors), its kind as
// a number for a plain enumeration (the account module's), else only that it failed.
template <class E>
std::string describe_error(const E& error) {
  if constexpr (requires { error.to_string(); }) {
    return error.to_string();
  } else if constexpr (requires { error.message; }) {
    return std::string(error.code) + ": " + std::string(error.message);
  } else if constexpr (std::is_enum_v<E>) {
    return "a step failed with kind " + std::to_string(static_cast<int>(error));
  } else {
    return "a step failed";
  }
}

template <class T, class E>
T must(std::expected<T, E> result) {
  if (!result) fail(describe_error(result.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

template <class T, class E>
T must(std::expected<T, E> result, std::string_view what) {
  if (!result) fail(std::string(what) + ": " + describe_error(result.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

template <class T>
T must(std::optional<T> value, std::string_view what) {
  if (!value) fail(what);
  return std::move(*value);
}

}  // namespace orbel::bench
