#pragma once
// The shared asynchronous runtime: a fixed worker pool for tasks and an elastic blocking pool that
// grows on demand (a fixed small pool could deadlock behind jobs that wait for each other).
// A job that panics, or throws, is reported to its awaiter as panicked; one dropped at shutdown
// before it ran is reported as never run. The pools go on either way. A job started from a
// thread that works for a client call (orbel/core/base/commit_gate.hpp) works for it too.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "orbel/core/base/try.hpp"

namespace orbel::shell {

struct JobError {
  enum class Kind { Panicked, NeverRan };
  Kind kind;
  std::string message;  // the panic message, when there was one
};

// The awaitable result of a job. Move-only; `wait` may be called once.
template <typename T>
class Job {
 public:
  using Result = std::expected<T, JobError>;

  explicit Job(std::future<Result> future) : future_(std::move(future)) {}

  Result wait() {
    try {
      return future_.get();
    } catch (const std::future_error&) {
      return std::unexpected(JobError{JobError::Kind::NeverRan, "the job never ran"});
    }
  }

  // Waits at most `timeout`; nothing when the job has not finished by then.
  std::optional<Result> wait_for(std::chrono::milliseconds timeout) {
    if (future_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return wait();
  }

 private:
  std::future<Result> future_;
};

struct RuntimeOptions {
  std::size_t workers = 0;         // 0: the number of cores, at least 2
  std::size_t max_blocking = 512;  // the blocking pool never holds more threads
  std::chrono::milliseconds blocking_keep_alive{10'000};  // an idle blocking thread then ends
  std::string name = "orbel-rt";  // thread names are "{name}-w{n}" and "{name}-b{n}"
};

class AsyncRuntime {
 public:
  explicit AsyncRuntime(RuntimeOptions options = {});
  // Shuts down (see `shutdown`).
  ~AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  // Runs `f` on the worker pool.
  template <typename F>
  auto spawn(F f) -> Job<std::invoke_result_t<F>> {
    return submit_job(std::move(f), false);
  }

  // Runs `f` on the blocking pool; a new thread is started when none is idle.
  template <typename F>
  auto spawn_blocking(F f) -> Job<std::invoke_result_t<F>> {
    return submit_job(std::move(f), true);
  }

  // Stops taking jobs, drops the queued ones (their awaiters see NeverRan) and waits for the
  // running ones to finish. Must not be called from a job.
  void shutdown();

  std::size_t worker_count() const;
  std::size_t blocking_thread_count() const;

  struct Impl;  // internal

 private:
  template <typename F>
  auto submit_job(F f, bool blocking) -> Job<std::invoke_result_t<F>> {
    using T = std::invoke_result_t<F>;
    using Result = std::expected<T, JobError>;
    auto promise = std::make_shared<std::promise<Result>>();
    Job<T> job(promise->get_future());
    auto body = std::make_shared<F>(std::move(f));
    // The promise is kept by the queued closure only: dropping it unrun breaks the promise.
    submit(
        [promise, body]() mutable {
          std::optional<JobError> failure;
          run_guarded(
              [&] {
                if constexpr (std::is_void_v<T>) {
                  (*body)();
                  promise->set_value(Result{});
                } else {
                  promise->set_value(Result((*body)()));
                }
              },
              failure);
          if (failure) promise->set_value(std::unexpected(std::move(*failure)));
        },
        blocking);
    return job;
  }

  // Runs `work`, turning a panic or any other exception into `failure`.
  static void run_guarded(const std::function<void()>& work, std::optional<JobError>& failure);
  // Queues `task`; drops it (unrun) when the runtime is shut down.
  void submit(std::function<void()> task, bool blocking);

  std::shared_ptr<Impl> impl_;
};

}  // namespace orbel::shell
