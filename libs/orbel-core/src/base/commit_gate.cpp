/*
 * Decides whether the calling thread may go ahead once the gate has been closed. CallScope binds a
 * GatedCall to the thread, and pass() looks that call up and marks it committed. A call committed
 * before close() keeps passing until answered() ends it, while a thread with no call is refused as
 * soon as the gate is closed.
 */
#include "orbel/core/base/commit_gate.hpp"

#include <utility>

namespace orbel::core {
namespace {

thread_local std::shared_ptr<GatedCall> t_call;

}  // namespace

CommitGate& CommitGate::process() noexcept {
  static CommitGate gate;
  return gate;
}

bool CommitGate::pass() noexcept {
  GatedCall* call = t_call.get();
  if (Probe* p = probe()) p->asking(call);
  bool passes = true;
  {
    // The mutex shared with close() and answered() puts each pass wholly before or after them.
    std::lock_guard lock(mutex_);
    const bool live = call != nullptr && !call->answered_.load(std::memory_order_relaxed);
    if (closed_ && !(live && call->committed_.load(std::memory_order_relaxed))) {
      passes = false;
    } else if (live) {
      call->committed_.store(true, std::memory_order_release);
    }
  }
  if (Probe* p = probe()) passes ? p->passed(call) : p->refused(call);
  return passes;
}

void CommitGate::answered(GatedCall& call) noexcept {
  std::lock_guard lock(mutex_);
  call.answered_.store(true, std::memory_order_release);
}

void CommitGate::close() noexcept {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  if (Probe* p = probe()) p->closed();
}

bool CommitGate::is_closed() const noexcept {
  std::lock_guard lock(mutex_);
  return closed_;
}

void CommitGate::answering(const GatedCall& call) noexcept {
  if (Probe* p = probe()) p->answering(call);
}

const std::shared_ptr<GatedCall>& current_gated_call() noexcept { return t_call; }

CallScope::CallScope(std::shared_ptr<GatedCall> call) noexcept
    : previous_(std::exchange(t_call, std::move(call))) {}

// Restoring the previous call lets scopes nest.
CallScope::~CallScope() { t_call = std::move(previous_); }

}  // namespace orbel::core
