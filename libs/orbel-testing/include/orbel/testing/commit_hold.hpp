#pragma once
// Holds one client call at a chosen moment of its commit until the process's commit gate closes
// (orbel/core/base/commit_gate.hpp), so that a test can end the process exactly there: the
// process announces the hold by creating a file, the test sends the exit, and the call goes on
// only once the exit has closed the gate. The exit in turn goes on only once the call has left
// that moment, and for a call held before its commit, once the gate has refused the commit or,
// when it let the commit through, once the call has its answer in hand (the commit has landed),
// so that what the exit does next meets the call's fate sealed. A test decides by these events,
// not by timing.
//
// For test programs only: the product never installs a probe.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "orbel/core/base/commit_gate.hpp"

namespace orbel::testing {

enum class CommitHoldPoint {
  BeforeCommit,  // the call's first commit is about to ask the gate
  InCommit,      // the call's first commit has passed and is landing
  BeforeAnswer,  // the call has committed and its answer is in hand, not yet handed over
};

// "before-commit", "in-commit", "before-answer"; nothing for any other text.
std::optional<CommitHoldPoint> commit_hold_point(std::string_view name);

// Holds the first call of `command` that reaches `point`. Created on the held thread once the
// call is held: the file `announce`. The hold ends when the gate closes, or after `limit`, so
// that a test that never ends the process does not leave it waiting for ever; `limit` bounds the
// closing thread's wait too.
class CommitHold final : public core::CommitGate::Probe {
 public:
  CommitHold(std::string command, CommitHoldPoint point, std::string announce,
             std::chrono::milliseconds limit = std::chrono::seconds(60));

  void asking(const core::GatedCall* call) noexcept override;
  void passed(const core::GatedCall* call) noexcept override;
  void refused(const core::GatedCall* call) noexcept override;
  void answering(const core::GatedCall& call) noexcept override;
  void closed() noexcept override;

 private:
  void hold_at(CommitHoldPoint point, const core::GatedCall* call) noexcept;
  // The call held before its commit has been refused, or has committed and answers.
  void gone_on_before_commit(const core::GatedCall* call) noexcept;

  const std::string command_;
  const CommitHoldPoint point_;
  const std::string announce_;
  const std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_: one call is held, once; the exit's wait ends when it has gone on.
  const core::GatedCall* held_ = nullptr;
  bool closed_ = false;
  bool gone_on_ = false;
};

// Installs a CommitHold on the process's gate when KEZ_ORBEL_E2E_HOLD_COMMIT names
// "<command>:<point>" and KEZ_ORBEL_E2E_HOLD_FILE the file to announce it by; answers whether it
// did (a malformed setting installs nothing). The hold lives until the process ends.
bool install_commit_hold_from_environment();

}  // namespace orbel::testing
