// Transaction and savepoint guards, and the pause between attempts of a retried transaction.

#include "sqlite/sqlite_internal.hpp"

#include "orbel/core/base/panic.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace orbel::storage {

// ---------------------------------------------------------------------------------------------
// Transaction

Transaction::Transaction(Transaction&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)) {}

Transaction::~Transaction() {
  if (state_ != nullptr && detail::in_transaction(*state_)) {
    (void)detail::run_constant(*state_, "ROLLBACK");
  }
}

std::expected<void, SqliteError> Transaction::commit() {
  if (state_ == nullptr) orbel::panic("commit of a transaction that is already finished");
  detail::ConnectionState* state = std::exchange(state_, nullptr);
  auto committed = detail::run_constant(*state, "COMMIT");
  if (!committed && detail::in_transaction(*state)) {
    (void)detail::run_constant(*state, "ROLLBACK");
  }
  return committed;
}

std::expected<void, SqliteError> Transaction::rollback() {
  if (state_ == nullptr) orbel::panic("rollback of a transaction that is already finished");
  detail::ConnectionState* state = std::exchange(state_, nullptr);
  // Some failures (SQLITE_FULL, SQLITE_IOERR, ...) end the transaction inside SQLite already.
  if (!detail::in_transaction(*state)) return {};
  return detail::run_constant(*state, "ROLLBACK");
}

// ---------------------------------------------------------------------------------------------
// Savepoint

Savepoint::Savepoint(Savepoint&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      name_(std::move(other.name_)),
      begins_transaction_(other.begins_transaction_) {}

Savepoint::~Savepoint() {
  if (state_ != nullptr) (void)rollback();
}

std::expected<void, SqliteError> Savepoint::release() {
  if (state_ == nullptr) orbel::panic("release of a savepoint that is already finished");
  detail::ConnectionState* state = std::exchange(state_, nullptr);
  auto released = detail::run_constant(*state, "RELEASE " + name_, false);
  // A refused commit (the commit gate's, say) leaves SQLite in the transaction with nothing of
  // it kept: ended here, it cannot take in the connection's later statements.
  if (!released && begins_transaction_ && detail::in_transaction(*state)) {
    (void)detail::run_constant(*state, "ROLLBACK");
  }
  return released;
}

std::expected<void, SqliteError> Savepoint::rollback() {
  if (state_ == nullptr) orbel::panic("rollback of a savepoint that is already finished");
  detail::ConnectionState* state = std::exchange(state_, nullptr);
  if (!detail::in_transaction(*state)) return {};
  ORBEL_TRY(detail::run_constant(*state, "ROLLBACK TO " + name_, false));
  return detail::run_constant(*state, "RELEASE " + name_, false);
}

// ---------------------------------------------------------------------------------------------
// Retries

namespace detail {

void pause_before_retry(int attempt) {
  // 5, 10, 20, 40, 80, then 100 ms: long enough for a short writer to finish, short enough
  // that a user's edit does not stall noticeably.
  const int shift = std::clamp(attempt - 1, 0, 5);
  const int milliseconds = std::min(100, 5 << shift);
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace detail
}  // namespace orbel::storage
