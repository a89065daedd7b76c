/*
 * Runs submitted jobs on two sets of threads: a fixed set of workers, and blocking threads that
 * are started on demand and leave after an idle time. Both take jobs from their own queue in the
 * shared Impl, whose one mutex guards the queues, the counters and the stop flag. Jobs run with
 * the mutex released, so they may submit more. Shutdown drops what is queued and waits for what is
 * running.
 */
#include "orbel/shell/runtime.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "orbel/core/base/commit_gate.hpp"
#include "orbel/core/base/panic.hpp"
#include "thread_name.hpp"

namespace orbel::shell {

struct AsyncRuntime::Impl {
  RuntimeOptions options;
  std::mutex mutex;
  std::condition_variable work_ready;      // workers
  std::condition_variable blocking_ready;  // blocking threads
  // Signalled by each blocking thread as it leaves; since those threads are detached, shutdown
  // waits on this instead of joining them.
  std::condition_variable blocking_gone;
  std::deque<std::function<void()>> work;
  std::deque<std::function<void()>> blocking;
  std::vector<std::thread> workers;
  std::size_t blocking_threads = 0;
  std::size_t blocking_idle = 0;
  // Only ever grows and serves for thread names, so a number isn't used twice.
  std::size_t blocking_started = 0;
  bool stopping = false;
};

namespace {

void worker_loop(const std::shared_ptr<AsyncRuntime::Impl>& impl, std::size_t n) {
  detail::name_this_thread(impl->options.name + "-w" + std::to_string(n));
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(impl->mutex);
      impl->work_ready.wait(lock, [&] { return impl->stopping || !impl->work.empty(); });
      // Tested before the queue is touched: once stopping, queued jobs are not started.
      if (impl->stopping) return;
      task = std::move(impl->work.front());
      impl->work.pop_front();
    }
    task();  // guarded inside: a job never throws out of here
  }
}

// A blocking thread owns a reference to the pool's state, so it may outlive a shutdown wait.
void blocking_loop(std::shared_ptr<AsyncRuntime::Impl> impl, std::size_t n) {
  detail::name_this_thread(impl->options.name + "-b" + std::to_string(n));
  std::unique_lock lock(impl->mutex);
  for (;;) {
    ++impl->blocking_idle;
    const bool woke = impl->blocking_ready.wait_for(lock, impl->options.blocking_keep_alive, [&] {
      return impl->stopping || !impl->blocking.empty();
    });
    --impl->blocking_idle;
    // `woke` is false only when the keep-alive ran out with the queue still empty, because the
    // condition is tested once more at the timeout.
    if (impl->stopping || !woke) break;
    auto task = std::move(impl->blocking.front());
    impl->blocking.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // drop the job's captures outside the lock
    lock.lock();
  }
  --impl->blocking_threads;
  impl->blocking_gone.notify_all();
}

}  // namespace

AsyncRuntime::AsyncRuntime(RuntimeOptions options) : impl_(std::make_shared<Impl>()) {
  // hardware_concurrency may answer 0 when the count is unknown; the lower bound of 2 covers that
  // too.
  if (options.workers == 0) {
    options.workers = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  }
  if (options.max_blocking == 0) options.max_blocking = 1;
  impl_->options = std::move(options);
  for (std::size_t i = 0; i < impl_->options.workers; ++i) {
    impl_->workers.emplace_back(worker_loop, impl_, i);
  }
}

AsyncRuntime::~AsyncRuntime() { shutdown(); }

// `failure` is left untouched when the work returns normally.
void AsyncRuntime::run_guarded(const std::function<void()>& work,
                               std::optional<JobError>& failure) {
  try {
    work();
  } catch (const orbel::Panic& p) {
    failure = JobError{JobError::Kind::Panicked, p.what()};
  } catch (const std::exception& e) {
    failure = JobError{JobError::Kind::Panicked, e.what()};
  } catch (...) {
    failure = JobError{JobError::Kind::Panicked, "unknown exception"};
  }
}

void AsyncRuntime::submit(std::function<void()> task, bool blocking) {
  // A job started for a client call works for that call: what it commits counts as the call's
  // at exit (orbel/core/base/commit_gate.hpp).
  if (const auto& call = core::current_gated_call()) {
    task = [call, inner = std::move(task)] {
      core::CallScope scope(call);
      inner();
    };
  }
  std::unique_lock lock(impl_->mutex);
  if (impl_->stopping) return;  // `task` dies unrun: its awaiter sees NeverRan
  if (!blocking) {
    impl_->work.push_back(std::move(task));
    lock.unlock();
    impl_->work_ready.notify_one();
    return;
  }
  impl_->blocking.push_back(std::move(task));
  // Idle threads are compared with the queue length, not with zero, because a notified thread
  // counts as idle until it wakes. With one idle thread, the first job starts no thread; a second
  // one arriving before it wakes makes 1 < 2 and does. At `max_blocking` the job just waits in the
  // queue.
  if (impl_->blocking_idle < impl_->blocking.size() &&
      impl_->blocking_threads < impl_->options.max_blocking) {
    ++impl_->blocking_threads;
    const std::size_t n = impl_->blocking_started++;
    std::thread(blocking_loop, impl_, n).detach();
  }
  lock.unlock();
  impl_->blocking_ready.notify_one();
}

// The call that does the work must not come from one of the runtime's own threads, which would
// then wait for itself. A later call returns at once, even if the first is still waiting.
void AsyncRuntime::shutdown() {
  std::deque<std::function<void()>> dropped_work;
  std::deque<std::function<void()>> dropped_blocking;
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping && impl_->workers.empty()) return;
    impl_->stopping = true;
    dropped_work.swap(impl_->work);
    dropped_blocking.swap(impl_->blocking);
    workers.swap(impl_->workers);
  }
  impl_->work_ready.notify_all();
  impl_->blocking_ready.notify_all();
  // Destroyed outside the lock, since the captures' destructors may call back into the runtime,
  // and before the joins, so that a running job awaiting a dropped one can be released.
  dropped_work.clear();
  dropped_blocking.clear();
  for (auto& t : workers) t.join();
  std::unique_lock lock(impl_->mutex);
  impl_->blocking_gone.wait(lock, [&] { return impl_->blocking_threads == 0; });
}

// Needs no lock: the options don't change once the constructor has started the threads.
std::size_t AsyncRuntime::worker_count() const { return impl_->options.workers; }

std::size_t AsyncRuntime::blocking_thread_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->blocking_threads;
}

}  // namespace orbel::shell
