#include "orbel/testing/commit_hold.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace orbel::testing {

std::optional<CommitHoldPoint> commit_hold_point(std::string_view name) {
  if (name == "before-commit") return CommitHoldPoint::BeforeCommit;
  if (name == "in-commit") return CommitHoldPoint::InCommit;
  if (name == "before-answer") return CommitHoldPoint::BeforeAnswer;
  return std::nullopt;
}

CommitHold::CommitHold(std::string command, CommitHoldPoint point, std::string announce,
                       std::chrono::milliseconds limit)
    : command_(std::move(command)), point_(point), announce_(std::move(announce)), limit_(limit) {}

void CommitHold::asking(const core::GatedCall* call) noexcept {
  hold_at(CommitHoldPoint::BeforeCommit, call);
}

void CommitHold::passed(const core::GatedCall* call) noexcept {
  hold_at(CommitHoldPoint::InCommit, call);
}

void CommitHold::refused(const core::GatedCall* call) noexcept { gone_on_before_commit(call); }

void CommitHold::gone_on_before_commit(const core::GatedCall* call) noexcept {
  if (point_ != CommitHoldPoint::BeforeCommit) return;
  std::lock_guard lock(mutex_);
  if (held_ == nullptr || held_ != call || gone_on_) return;
  gone_on_ = true;
  changed_.notify_all();
}

void CommitHold::answering(const core::GatedCall& call) noexcept {
  // A commit let through after the hold has landed by now.
  gone_on_before_commit(&call);
  // A call that stored nothing has no answer to lose.
  if (call.committed()) hold_at(CommitHoldPoint::BeforeAnswer, &call);
}

void CommitHold::closed() noexcept {
  std::unique_lock lock(mutex_);
  closed_ = true;
  changed_.notify_all();
  if (held_ != nullptr) changed_.wait_for(lock, limit_, [&] { return gone_on_; });
}

void CommitHold::hold_at(CommitHoldPoint point, const core::GatedCall* call) noexcept {
  if (point != point_ || call == nullptr || call->name() != command_) return;
  std::unique_lock lock(mutex_);
  if (held_ != nullptr) return;
  held_ = call;
  const int fd = ::open(announce_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  changed_.wait_for(lock, limit_, [&] { return closed_; });
  // Before a commit, the call has gone on once the gate has refused it or, let through, once
  // the commit has landed (see `gone_on_before_commit`).
  if (point_ != CommitHoldPoint::BeforeCommit) {
    gone_on_ = true;
    changed_.notify_all();
  }
}

bool install_commit_hold_from_environment() {
  const char* setting = std::getenv("KEZ_ORBEL_E2E_HOLD_COMMIT");
  const char* announce = std::getenv("KEZ_ORBEL_E2E_HOLD_FILE");
  if (setting == nullptr || announce == nullptr) return false;
  const std::string_view text = setting;
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const auto point = commit_hold_point(text.substr(colon + 1));
  if (!point) return false;
  // Never freed: the gate may ask it until the process ends.
  static CommitHold* hold = new CommitHold(std::string(text.substr(0, colon)), *point, announce);
  core::CommitGate::process().set_probe(hold);
  return true;
}

}  // namespace orbel::testing
