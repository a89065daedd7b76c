#include "command/app_state.hpp"

#include "orbel/core/document/model.hpp"
#include "orbel/storage/documents/documents.hpp"

namespace orbel::desktop::commands {

// --- agent execution slots ---

AgentSlot& AgentSlot::operator=(AgentSlot&& other) noexcept {
  if (this != &other) {
    release();
    slots_ = std::exchange(other.slots_, nullptr);
  }
  return *this;
}

void AgentSlot::release() noexcept {
  if (auto* slots = std::exchange(slots_, nullptr)) slots->give_back();
}

AgentExecutionSlots::AgentExecutionSlots(std::size_t limit)
    : running_("agent execution slots", std::size_t{0}), limit_(limit) {}

Result<AgentSlot> AgentExecutionSlots::take() {
  const auto unavailable = [] {
    return command_error("AGENT_RUNTIME_ERROR", "Agent 执行线程暂时不可用，请重试。");
  };
  auto running = running_.lock();
  if (!running) return std::unexpected(unavailable());
  while (**running >= limit_) {
    running->wait(changed_);
    if (running_.is_poisoned()) return std::unexpected(unavailable());
  }
  ++**running;
  return AgentSlot(*this);
}

std::size_t AgentExecutionSlots::running() {
  auto running = running_.lock();
  return running ? **running : 0;
}

void AgentExecutionSlots::give_back() noexcept {
  {
    auto running = running_.lock();
    if (!running) {
      // The count stays as it is; the waiters wake to find the mutex poisoned and give up.
      changed_.notify_all();
      return;
    }
    if (**running > 0) --**running;
  }
  changed_.notify_one();
}

// --- the state ---

AppState::AppState(AppStateParts parts)
    : document_repository(std::string(kDocumentRepositoryLock), std::move(parts.repository)),
      source_root(std::string(kSourceRootLock), std::move(parts.source_root)),
      profile_transition(std::string(kProfileTransitionLock)),
      share_operations(std::string(kShareOperationsLock)),
      sync_round(std::string(kSyncRoundLock)) {}

Result<AgentSlot> lock_agent_runtime(AppState& state) {
  return state.agent_slots.take();
}

void give_back_answered_document(AppState& state, core::Document document) {
  auto repository = state.document_repository.lock();
  if (!repository) return;
  storage::give_back_document(**repository, std::move(document));
}

}  // namespace orbel::desktop::commands
