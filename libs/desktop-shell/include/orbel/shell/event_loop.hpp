#pragma once
// The event loop: one thread that runs posted tasks one at a time, in the order they were posted.
// Window work is done here; other threads post it and wait for it.

#include <functional>
#include <memory>

namespace orbel::shell {

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Queues `task` to run on the loop thread. Tasks posted before `run` wait for it. Returns false
  // (and drops the task) once the loop has stopped. Safe from any thread.
  bool post(std::function<void()> task);

  // Runs `task` on the loop thread and waits for it. Runs it inline when called on the loop thread
  // itself (so posting to oneself cannot deadlock) or while no loop is running. An exception thrown
  // by `task` is rethrown to the caller.
  void run_sync(const std::function<void()>& task);

  // Makes the calling thread the loop thread ahead of `run`, so work other threads hand over from
  // now on waits for the loop instead of running on their own thread. `run` must follow on this
  // thread.
  void claim();

  // Runs the loop on the calling thread, which becomes the loop thread, until `stop` has been
  // called and every task queued by then has run. A task's exception escapes `run`.
  void run();

  // Asks the loop to end after the tasks already queued. Safe from any thread, any number of times.
  void stop();

  bool is_loop_thread() const;
  bool running() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orbel::shell
