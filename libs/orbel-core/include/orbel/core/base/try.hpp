#pragma once
// Passing an error up: the one spelling of "check this result, return its error, else go on with
// its value".
//
//   auto doc = ORBEL_TRY(load_document(conn, id));      // doc is the value, not the expected
//   ORBEL_TRY(store_change_set(conn, set));             // expected<void, E>: nothing to yield
//   auto rows = ORBEL_TRY_AS(conn.query(sql), StorageError);   // the error through a conversion
//
// ORBEL_TRY(expr): `expr` is a std::expected. When it holds an error, the enclosing function
// returns std::unexpected(that error), so the function's own error type must be constructible
// from it implicitly; when it holds a value, the macro yields the value (moved out of a
// temporary, copied out of a named result) or nothing for expected<void, E>.
//
// ORBEL_TRY_AS(expr, convert): the same, but the error returned is `convert(error)`; `convert`
// is a function, a callable object or a type name (a functional cast), such as
// `StorageError` or `map_storage_error`.
//
// Both are GNU statement expressions (g++ and clang); `__extension__` keeps -Wpedantic quiet.
// REQUIRES: used inside a function (or lambda) whose return type is a std::expected; never in a
// coroutine or a constructor's member initialisers.
#include <expected>
#include <type_traits>
#include <utility>

namespace orbel::core::try_detail {

template <class R>
decltype(auto) value_of(R&& result) {
  if constexpr (std::is_void_v<typename std::remove_cvref_t<R>::value_type>) {
    return;
  } else {
    // A value, never a reference into `result`, which ends with the statement expression.
    return typename std::remove_cvref_t<R>::value_type(*std::forward<R>(result));
  }
}

}  // namespace orbel::core::try_detail

#define ORBEL_TRY_CAT_(a, b) a##b
#define ORBEL_TRY_NAME_(n) ORBEL_TRY_CAT_(orbel_try_result_, n)

#define ORBEL_TRY_WITH_(name, expr, ...)                                         \
  __extension__({                                                               \
    auto&& name = (expr);                                                       \
    if (!name) return std::unexpected(__VA_ARGS__(std::forward<decltype(name)>(name).error())); \
    ::orbel::core::try_detail::value_of(std::forward<decltype(name)>(name));   \
  })

#define ORBEL_TRY(expr) ORBEL_TRY_WITH_(ORBEL_TRY_NAME_(__COUNTER__), expr, )
#define ORBEL_TRY_AS(expr, convert) ORBEL_TRY_WITH_(ORBEL_TRY_NAME_(__COUNTER__), expr, convert)
