/*
 * Caps how many agent works run at once, lets searches run beside the repository and be stopped
 * from another thread, and assembles the state that owns both. An agent slot is a count under a
 * mutex: `take` raises it, and releasing or destroying the `AgentSlot` lowers it and wakes a
 * waiter. A search registers its connection with `enter` and leaves through the destructor of its
 * `SearchLease`; `give_way` cancels what is registered, and `clear` reopens the pool. Idle
 * connections, registry and flags share one mutex, so each decision sees them consistent.
 */
#include "command/app_state.hpp"

#include <algorithm>

#include "orbel/core/document/model.hpp"
#include "orbel/storage/documents/documents.hpp"

namespace orbel::desktop::commands {

// --- agent execution slots ---

AgentSlot& AgentSlot::operator=(AgentSlot&& other) noexcept {
  if (this != &other) {
    // The slot held so far goes back first; overwriting the pointer alone would leave its count
    // raised for good.
    release();
    slots_ = std::exchange(other.slots_, nullptr);
  }
  return *this;
}

void AgentSlot::release() noexcept {
  // The pointer is cleared before the count is lowered, so a second call, or the destructor after
  // it, finds null and does nothing.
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
  // With a limit of 3 and 3 running, the caller sleeps until a `give_back` brings the count to 2.
  // The loop tests again because a wake can be spurious, or another caller may have taken the
  // freed slot first.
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
    // The count is unsigned: lowering it below 0 would wrap to a huge value and block every later
    // `take`.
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
  // Filled under the lock but destroyed when the function returns, so closing the connections does
  // not keep the pool locked.
  std::vector<storage::Connection> closing;
  {
    auto pool = pool_.lock_ignoring_poison();
    closing.swap(pool->idle);
    pool->target.reset();
    // After `close` this stays true, so a profile switch that finishes late cannot let searches
    // begin again.
    pool->giving_way = pool->closed;
    pool->holding = false;
  }
  changed_.notify_all();
}

std::size_t SearchConnections::idle_count() { return pool_.lock_ignoring_poison()->idle.size(); }

std::optional<std::uint64_t> SearchConnections::enter(storage::Connection& connection,
                                                      bool may_wait) {
  auto pool = pool_.lock_ignoring_poison();
  if (may_wait && pool->holding && !pool->giving_way) {
    // One deadline covers the whole wait: a wake that finds the hold still in place does not start
    // the 5 seconds anew.
    const auto deadline = std::chrono::steady_clock::now() + kMaxHoldWait;
    while (pool->holding && !pool->giving_way) {
      if (!pool.wait_until(changed_, deadline)) {
        // The searches running take longer than a search may wait: this round is given up.
        pool->holding = false;
        break;
      }
    }
    // A timeout above ends the hold for every search, so the others still waiting are woken now
    // instead of at their own deadlines.
    changed_.notify_all();
  }
  // Tested after the wait, since a switch may have begun during it. Test and registration share
  // one hold of the lock, so `give_way` either refuses this search or finds its connection in
  // `running` and cancels it.
  if (pool->giving_way) return std::nullopt;
  const std::uint64_t ticket = pool->next_ticket++;
  pool->running.push_back(Running{ticket, &connection});
  return ticket;
}

void SearchConnections::leave(std::uint64_t ticket) {
  std::function<void()> listener;
  {
    auto pool = pool_.lock_ignoring_poison();
    auto& running = pool->running;
    running.erase(std::remove_if(running.begin(), running.end(),
                                 [&](const Running& entry) { return entry.ticket == ticket; }),
                  running.end());
    // Copied here and called without the lock, so the listener may call back into the pool without
    // deadlock.
    if (running.empty()) listener = pool->searches_ended;
  }
  if (listener) listener();
}

void SearchConnections::give_way() {
  {
    auto pool = pool_.lock_ignoring_poison();
    pool->giving_way = true;
    // Under the lock: a lease that ends now leaves first and closes its connection after.
    for (const Running& entry : pool->running) entry.connection->cancel();
  }
  changed_.notify_all();
}

void SearchConnections::close() {
  // Set before `give_way` takes the lock again: a `clear` that slips in between reads `closed` and
  // keeps searches refused.
  pool_.lock_ignoring_poison()->closed = true;
  give_way();
}

bool SearchConnections::giving_way() { return pool_.lock_ignoring_poison()->giving_way; }

std::size_t SearchConnections::running() { return pool_.lock_ignoring_poison()->running.size(); }

void SearchConnections::set_searches_ended(std::function<void()> listener) {
  pool_.lock_ignoring_poison()->searches_ended = std::move(listener);
}

bool SearchConnections::hold_new_searches() {
  auto pool = pool_.lock_ignoring_poison();
  if (pool->running.empty()) return false;
  pool->holding = true;
  return true;
}

void SearchConnections::release_new_searches() {
  pool_.lock_ignoring_poison()->holding = false;
  changed_.notify_all();
}

SearchLease::SearchLease(SearchConnections& pool, std::unique_ptr<storage::Connection> connection,
                         std::string workspace_id, std::uint64_t ticket)
    : pool_(&pool),
      own_(std::move(connection)),
      workspace_id_(std::move(workspace_id)),
      ticket_(ticket) {}

// The workspace id is read through the member because the parameter has been moved from by then;
// this relies on `repository_` being declared before `workspace_id_`.
SearchLease::SearchLease(SearchConnections& pool,
                         core::MutexGuard<storage::DocumentRepository> repository,
                         std::uint64_t ticket)
    : pool_(&pool),
      repository_(std::move(repository)),
      workspace_id_((*repository_)->default_workspace_id()),
      ticket_(ticket) {}

SearchLease::SearchLease(SearchLease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)),
      own_(std::move(other.own_)),
      repository_(std::move(other.repository_)),
      workspace_id_(std::move(other.workspace_id_)),
      ticket_(other.ticket_) {
  // Moving from an optional leaves it engaged around a moved-from guard; the reset makes the
  // source hold no repository.
  other.repository_.reset();
}

SearchLease::~SearchLease() {
  if (pool_ == nullptr) return;
  // Leaving comes first: once the ticket is gone, `give_way` can no longer reach this connection,
  // so the cancel mark read or cleared below is final.
  pool_->leave(ticket_);
  if (repository_) {
    // The repository's connection serves on: nobody cancels it once it has left.
    (*repository_)->connection().clear_cancel();
    return;
  }
  // A connection that gave way read the profile being left: it is closed, never kept.
  if (own_ && !own_->is_cancelled() && !own_->in_transaction()) {
    pool_->give_back(std::move(*own_));
  }
}

// Each constructor fills one of the two sources; a moved-from lease has neither and must not be
// asked.
storage::Connection& SearchLease::connection() noexcept {
  return own_ ? *own_ : (*repository_)->connection();
}

bool SearchLease::gave_way() const noexcept {
  if (own_) return own_->is_cancelled();
  return repository_ && (*repository_)->connection().is_cancelled();
}

// --- what the workspace maintenance uses ---

bool StateMaintenanceHost::with_repository(bool settled,
                                           const std::function<void(storage::Connection&)>& use) {
  const auto under_repository = [&] {
    auto repository = state_->document_repository.lock();
    if (!repository) return false;
    use((*repository)->connection());
    return true;
  };
  if (!settled) return under_repository();
  // Taken before the repository lock, as the lock order demands, and held until `use` has
  // returned. If either lock is poisoned, `use` is not called and the answer is false.
  auto transition = state_->profile_transition.read();
  return transition && under_repository();
}

bool StateMaintenanceHost::hold_new_searches() {
  return state_->search_connections.hold_new_searches();
}

void StateMaintenanceHost::release_new_searches() {
  state_->search_connections.release_new_searches();
}

void StateMaintenanceHost::set_searches_ended(std::function<void()> listener) {
  state_->search_connections.set_searches_ended(std::move(listener));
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
  // The document was passed by value, so here it is simply destroyed.
  if (!repository) return;
  storage::give_back_document(**repository, std::move(document));
}

}  // namespace orbel::desktop::commands
