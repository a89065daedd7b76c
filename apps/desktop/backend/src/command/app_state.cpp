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

// --- search connections ---

SearchConnections::SearchConnections() : pool_(std::string(kSearchConnectionsLock)) {}

std::optional<SearchConnections::Target> SearchConnections::target() {
  return pool_.lock_ignoring_poison()->target;
}

void SearchConnections::set_target(Target target) {
  pool_.lock_ignoring_poison()->target = std::move(target);
}

std::optional<storage::Connection> SearchConnections::take_idle() {
  auto pool = pool_.lock_ignoring_poison();
  if (pool->idle.empty()) return std::nullopt;
  storage::Connection connection = std::move(pool->idle.back());
  pool->idle.pop_back();
  return connection;
}

void SearchConnections::give_back(storage::Connection connection) {
  auto pool = pool_.lock_ignoring_poison();
  if (pool->idle.size() < kMaxIdle) pool->idle.push_back(std::move(connection));
}

void SearchConnections::clear() {
  std::vector<storage::Connection> closing;
  {
    auto pool = pool_.lock_ignoring_poison();
    closing.swap(pool->idle);
    pool->target.reset();
  }
}

std::size_t SearchConnections::idle_count() { return pool_.lock_ignoring_poison()->idle.size(); }

SearchLease::SearchLease(SearchConnections& pool, storage::Connection connection,
                         std::string workspace_id)
    : pool_(&pool), own_(std::move(connection)), workspace_id_(std::move(workspace_id)) {}

SearchLease::SearchLease(core::MutexGuard<storage::DocumentRepository> repository)
    : repository_(std::move(repository)),
      workspace_id_((*repository_)->default_workspace_id()) {}

SearchLease::SearchLease(SearchLease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      own_(std::move(other.own_)),
      repository_(std::move(other.repository_)),
      workspace_id_(std::move(other.workspace_id_)) {
  other.own_.reset();
  other.repository_.reset();
}

SearchLease::~SearchLease() {
  if (pool_ != nullptr && own_ && !own_->in_transaction()) pool_->give_back(std::move(*own_));
}

storage::Connection& SearchLease::connection() noexcept {
  return own_ ? *own_ : (*repository_)->connection();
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
