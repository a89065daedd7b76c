#pragma once
// The commit gate: a process that must end while client calls still run ends with each of them
// either answered or undone, never stored with its client left without an answer (a client that
// gets none retries, and a retried import is a second document).
//
// Every commit to a database file asks the gate just before it lands (the storage layer asks
// from SQLite's commit hook, where a refusal turns the commit into a rollback). While the gate is
// open every commit passes, and the call the committing thread works for, if any, is marked
// committed. The exit closes the gate when it can wait no longer. From then on a commit passes
// only for a call that committed before and is still unanswered (so that a call that stores in
// two steps is not cut between them); every other one is refused and rolled back, as a kill
// would leave it. The exit then waits, bounded, for the answers of the committed calls only.
//
// A thread works for a call while a `CallScope` for it lives there. The IPC server makes one
// around each call, and the shell's runtime carries the current call into the jobs started from
// inside one. Threads of their own (sync, maintenance) work for no call: nobody waits for an
// answer of theirs, and after the close their commits are refused.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace orbel::core {

// One client call as the gate sees it. Made by whoever answers the call; shared with the
// threads that work for it.
class GatedCall {
 public:
  // `name`: the command, for messages and test probes.
  explicit GatedCall(std::string name) : name_(std::move(name)) {}
  GatedCall(const GatedCall&) = delete;
  GatedCall& operator=(const GatedCall&) = delete;

  const std::string& name() const noexcept { return name_; }
  // A commit made for the call passed the gate (it may still be landing).
  bool committed() const noexcept { return committed_.load(std::memory_order_acquire); }
  // The call's answer was handed over whole, or its client is gone.
  bool answered() const noexcept { return answered_.load(std::memory_order_acquire); }

 private:
  friend class CommitGate;
  std::string name_;
  // Written under the gate's mutex, read anywhere.
  std::atomic<bool> committed_{false};
  std::atomic<bool> answered_{false};
};

class CommitGate {
 public:
  // Observes the gate at the moments that decide a call's fate, on the threads where they
  // happen, so that a test can hold a call there. Never set in the product.
  class Probe {
   public:
    virtual ~Probe() = default;
    // A commit is about to ask; `call` is the committing thread's call, or null.
    virtual void asking(const GatedCall* /*call*/) noexcept {}
    // The commit passed and is landing now.
    virtual void passed(const GatedCall* /*call*/) noexcept {}
    // The commit was refused and is being rolled back.
    virtual void refused(const GatedCall* /*call*/) noexcept {}
    // The answer of `call` is in hand and about to be handed to its client.
    virtual void answering(const GatedCall& /*call*/) noexcept {}
    // The gate has just closed (on the closing thread).
    virtual void closed() noexcept {}
  };

  CommitGate() = default;
  CommitGate(const CommitGate&) = delete;
  CommitGate& operator=(const CommitGate&) = delete;

  // The gate of this process: the one every database file's commits ask unless told otherwise.
  static CommitGate& process() noexcept;

  // Asked on the committing thread just before a commit lands. True: it may land, and the
  // thread's call, if it has one that is unanswered, counts as committed from now on. False
  // once the gate is closed, unless that call had committed already: the commit must be undone.
  bool pass() noexcept;

  // `call`'s answer was handed over whole (or its client went away). Its threads' later
  // commits are treated as no call's.
  void answered(GatedCall& call) noexcept;

  // Closes the gate for good: the calls marked committed by now are the only ones whose
  // commits pass from now on (until they are answered).
  void close() noexcept;
  bool is_closed() const noexcept;

  // The answerer of `call`, with the answer in hand, before handing it over: tells the probe.
  void answering(const GatedCall& call) noexcept;

  // Test seam: `probe` sees the gate's moments until another replaces it (null: none). It must
  // outlive every moment it may be shown, including those under way when it is replaced.
  void set_probe(Probe* probe) noexcept { probe_.store(probe, std::memory_order_release); }

 private:
  Probe* probe() const noexcept { return probe_.load(std::memory_order_acquire); }

  mutable std::mutex mutex_;
  bool closed_ = false;  // guarded by mutex_
  std::atomic<Probe*> probe_{nullptr};
};

// The call the calling thread works for, or null.
const std::shared_ptr<GatedCall>& current_gated_call() noexcept;

// Makes `call` the calling thread's call while it lives; the one before comes back after.
// Must be destroyed on the thread that made it, in the reverse order of making.
class [[nodiscard]] CallScope {
 public:
  explicit CallScope(std::shared_ptr<GatedCall> call) noexcept;
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  std::shared_ptr<GatedCall> previous_;
};

}  // namespace orbel::core
