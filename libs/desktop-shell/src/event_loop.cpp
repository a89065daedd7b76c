/*
 * Runs posted tasks one at a time, in posting order, on the thread that calls run. post queues
 * work from any thread, and run_sync also waits for its task to finish. stop lets run return once
 * the queue is empty.
 */
#include "orbel/shell/event_loop.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace orbel::shell {

struct EventLoop::Impl {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> queue;
  bool stop_requested = false;
  bool accepting = true;
  // Atomic because run_sync and is_loop_thread read these two without the mutex.
  std::atomic<bool> running{false};
  std::atomic<std::thread::id> loop_thread{};
};

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {}
EventLoop::~EventLoop() = default;

bool EventLoop::post(std::function<void()> task) {
  {
    std::lock_guard lock(impl_->mutex);
    // Tasks posted before run starts are kept for it; false means the loop has ended and the task
    // was not queued.
    if (!impl_->accepting) return false;
    impl_->queue.push_back(std::move(task));
  }
  impl_->changed.notify_one();
  return true;
}

void EventLoop::run_sync(const std::function<void()>& task) {
  // Waiting on the loop's own thread would deadlock, and with no loop running nobody would take
  // the task.
  if (is_loop_thread() || !running()) {
    task();
    return;
  }
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr error;
  };
  // Shared with the queued closure, which may still be unlocking the mutex when the waiter
  // returns. The task itself can be captured by reference because the caller stays blocked.
  auto done = std::make_shared<Done>();
  const bool queued = post([&task, done] {
    std::exception_ptr error;
    try {
      task();
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(done->mutex);
    done->error = error;
    done->done = true;
    done->cv.notify_all();
  });
  if (!queued) {
    // The loop has ended; nothing else will run window work, so do it here.
    task();
    return;
  }
  std::unique_lock lock(done->mutex);
  done->cv.wait(lock, [&] { return done->done; });
  if (done->error) std::rethrow_exception(done->error);
}

void EventLoop::claim() {
  impl_->loop_thread = std::this_thread::get_id();
  impl_->running = true;
}

void EventLoop::run() {
  claim();
  // Runs on every way out of run, including an exception thrown by a task.
  struct Reset {
    Impl* impl;
    ~Reset() {
      {
        std::lock_guard lock(impl->mutex);
        impl->accepting = false;
      }
      impl->running = false;
      impl->loop_thread = std::thread::id{};
    }
  } reset{impl_.get()};
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(impl_->mutex);
      impl_->changed.wait(lock, [&] { return !impl_->queue.empty() || impl_->stop_requested; });
      // Tasks queued before a stop still run. Refusing new ones under the same lock leaves no gap
      // in which a post is accepted but never taken.
      if (impl_->queue.empty()) {
        impl_->accepting = false;
        return;
      }
      task = std::move(impl_->queue.front());
      impl_->queue.pop_front();
    }
    // Called without the lock, so a task may itself post or stop.
    task();
  }
}

void EventLoop::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stop_requested = true;
  }
  impl_->changed.notify_all();
}

bool EventLoop::is_loop_thread() const {
  return impl_->loop_thread.load() == std::this_thread::get_id();
}

bool EventLoop::running() const { return impl_->running; }

}  // namespace orbel::shell
