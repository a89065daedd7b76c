#pragma once
// Named threads.
//
// A named thread keeps its full name for diagnostics (`orbel::current_thread_name()`, which the
// panic hook reports) and gives the operating system as much of it as Linux accepts: 15 bytes,
// cut before a UTF-8 character that would not fit whole. Its stack size can be chosen.
//
// The thread's entry is a unit of work: a panic (`orbel::Panic`) ends the thread quietly, the
// hook having recorded it already, and is reported to whoever joins. Any other exception that
// escapes the entry is a bug and ends the process through std::terminate.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <pthread.h>

#include "orbel/core/base/try.hpp"

namespace orbel::core {

struct ThreadOptions {
  std::string name;            // full name; may be longer than the OS allows
  std::size_t stack_size = 0;  // bytes; 0 keeps the platform default
};

// The thread could not be started. The wording of the report is the caller's.
struct ThreadStartError {
  std::string thread_name;
  int error_code = 0;  // an errno value

  // The operating system's text for `error_code`, e.g.
  // "Resource temporarily unavailable (os error 11)".
  std::string os_error_text() const;
};

// The thread's entry ended with a panic.
struct ThreadPanicked {
  std::string thread_name;
  std::string message;  // the panic's message
};

namespace detail {
struct ThreadState;
}  // namespace detail

// A started named thread, like std::thread: join it or detach it before the handle is destroyed;
// destroying (or assigning over) a joinable handle is a bug and calls std::terminate.
class NamedThread {
 public:
  // An empty handle, not joinable.
  NamedThread() noexcept = default;
  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&& other) noexcept;
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread();

  bool joinable() const noexcept { return state_ != nullptr; }

  // The full name the thread was started with; "" for an empty handle.
  const std::string& name() const noexcept;

  // True once the entry has returned or panicked (the thread may still be exiting). Does not
  // wait. An empty handle answers true.
  bool is_finished() const noexcept;

  // Requires joinable() and a caller other than the thread itself (else panics). Waits for the
  // thread to end; afterwards the handle is empty. Answers whether the entry panicked.
  std::expected<void, ThreadPanicked> join();

  // Requires joinable() (else panics). Lets the thread run on its own; the handle is empty.
  void detach();

 private:
  friend std::expected<NamedThread, ThreadStartError> spawn_named_thread(
      ThreadOptions options, std::function<void()> entry);

  std::shared_ptr<detail::ThreadState> state_;
  pthread_t handle_{};
};

// Starts `entry` on a new thread named `options.name` with `options.stack_size` bytes of stack
// (raised to the platform's minimum when smaller). `entry` must not be empty. Fails, without
// side effects, when the operating system refuses the thread.
std::expected<NamedThread, ThreadStartError> spawn_named_thread(ThreadOptions options,
                                                                std::function<void()> entry);

// The longest prefix of `name` of at most 15 bytes that does not split a UTF-8 character: the
// name the operating system is given.
std::string_view os_thread_name(std::string_view name) noexcept;

// Why `run_on_thread_with_stack` produced no result.
struct ThreadRunError {
  enum class Kind { start_failed, panicked };
  Kind kind = Kind::start_failed;
  std::string thread_name;
  int error_code = 0;         // start_failed: the errno value, as in ThreadStartError
  std::string panic_message;  // panicked: the panic's message
};

namespace detail {
// Spawns, runs `entry`, joins.
std::expected<void, ThreadRunError> run_joined(ThreadOptions options, std::function<void()> entry);
}  // namespace detail

// Runs `fn` on a new named thread with `stack_size` bytes of stack, waits for it and hands back
// its result, or why there is none. `fn` may refer to the caller's locals: it has finished when
// this returns.
template <class F>
auto run_on_thread_with_stack(std::string name, std::size_t stack_size, F&& fn)
    -> std::expected<std::decay_t<std::invoke_result_t<F&>>, ThreadRunError> {
  using Result = std::decay_t<std::invoke_result_t<F&>>;
  ThreadOptions options{std::move(name), stack_size};
  if constexpr (std::is_void_v<Result>) {
    return detail::run_joined(std::move(options), [&fn] { fn(); });
  } else {
    std::optional<Result> result;
    ORBEL_TRY(detail::run_joined(std::move(options), [&fn, &result] { result.emplace(fn()); }));
    return std::move(*result);
  }
}

// Test seam for the start-failure paths of callers. While installed, every spawn first asks
// `fault(thread name)`; a non-zero answer is taken as the errno of a refused start and no thread
// is created. Returns the previous seam (empty when none). Safe from any thread.
using ThreadStartFault = std::function<int(std::string_view thread_name)>;
ThreadStartFault set_thread_start_fault_for_testing(ThreadStartFault fault);

}  // namespace orbel::core
