/*
 * Hands out guards for a mutex and a reader-writer lock, panicking on re-entry and poisoning a
 * lock whose exclusive holder is unwound by an exception. Taking a lock follows a fixed order:
 * refuse re-entry, take the system lock, build the guard, which records the lock as held by this
 * thread, and then test the poison mark. Release marks poison if needed, drops the record and
 * unlocks last. Because the record is thread-local, a guard must be released on the thread that
 * took it.
 */
#include "orbel/core/base/locks.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include "orbel/core/base/panic.hpp"

namespace orbel::core {
namespace {

// The locks this thread holds, so that re-entry panics at once instead of deadlocking later (a
// second read of a writer-preferring lock hangs only when a writer happens to be waiting).
thread_local std::vector<const detail::LockState*> t_held;

// Must run before the system lock is touched, since locking a std::mutex twice on one thread is
// undefined. Locks are compared by address, not name, and reads and writes share the list, so a
// write attempt under one's own read panics too.
void refuse_reentry(const detail::LockState& lock) {
  if (std::find(t_held.begin(), t_held.end(), &lock) != t_held.end()) {
    orbel::panic(lock.name() + " is already held by this thread");
  }
}

// If the vector cannot grow, noexcept ends the process instead of leaving a held lock unrecorded.
void note_held(const detail::LockState& lock) noexcept { t_held.push_back(&lock); }

void forget_held(const detail::LockState& lock) noexcept {
  // Guards are mostly released in reverse order, so search from the back.
  auto found = std::find(t_held.rbegin(), t_held.rend(), &lock);
  // A reverse iterator's base() is one past its element, hence the std::next. In [A, B, C] with B
  // found, found.base() is at C and std::next(found).base() is at B.
  if (found != t_held.rend()) t_held.erase(std::next(found).base());
}

// The pthread calls return their error code instead of setting errno, so it is passed in.
[[noreturn]] void lock_failed(const detail::LockState& lock, int code) {
  orbel::panic(lock.name() + ": lock operation failed: " + std::strerror(code));
}

// Unwinding began after the guard was taken: the holder stopped half-way.
bool unwinding_since(int exceptions_at_acquire) noexcept {
  // Compared with the count at acquisition, not with zero: a guard taken in a destructor during
  // unwinding starts at 1, so 1 at release is a normal exit and 2 means a new exception.
  return std::uncaught_exceptions() > exceptions_at_acquire;
}

TryLockError would_block(const detail::LockState& lock) {
  return TryLockError{TryLockError::Kind::would_block, lock.name()};
}

TryLockError poisoned_try(const detail::LockState& lock) {
  return TryLockError{TryLockError::Kind::poisoned, lock.name()};
}

}  // namespace

std::string LockPoisoned::message() const { return lock_name + " is unavailable"; }

std::string TryLockError::message() const {
  return lock_name + (kind == Kind::poisoned ? " is unavailable" : " is busy");
}

namespace detail {

// ---- mutex ----

HeldMutex::HeldMutex(MutexCore& core) noexcept
    : core_(&core), exceptions_(std::uncaught_exceptions()) {
  // The system mutex must already be locked by this thread; the constructor only records that.
  note_held(core);
}

std::expected<HeldMutex, LockPoisoned> HeldMutex::lock(MutexCore& core) {
  refuse_reentry(core);
  core.mutex_.lock();
  HeldMutex held(core);
  // Checked only once held: the last holder marks the lock before it lets go.
  if (core.poisoned()) return std::unexpected(LockPoisoned{core.name()});
  return held;
}

std::expected<HeldMutex, TryLockError> HeldMutex::try_lock(MutexCore& core) {
  refuse_reentry(core);
  // The standard lets try_lock fail now and then on a free mutex, so "busy" is not proof of
  // another holder.
  if (!core.mutex_.try_lock()) return std::unexpected(would_block(core));
  HeldMutex held(core);
  if (core.poisoned()) return std::unexpected(poisoned_try(core));
  return held;
}

// Leaves the poison mark as it is, so a later lock() still reports it.
HeldMutex HeldMutex::lock_ignoring_poison(MutexCore& core) {
  refuse_reentry(core);
  core.mutex_.lock();
  return HeldMutex(core);
}

HeldMutex& HeldMutex::operator=(HeldMutex&& other) noexcept {
  if (this != &other) {
    // The lock held so far has to go first, or overwriting core_ would leave it locked with no
    // guard.
    release();
    core_ = std::exchange(other.core_, nullptr);
    // The count belongs to the acquisition, so it travels with the lock.
    exceptions_ = other.exceptions_;
  }
  return *this;
}

void HeldMutex::release() noexcept {
  if (core_ == nullptr) return;
  // Marked while still locked, so that the next holder is sure to see it.
  if (unwinding_since(exceptions_)) core_->poison();
  forget_held(*core_);
  core_->mutex_.unlock();
  // Makes a second release do nothing.
  core_ = nullptr;
}

void HeldMutex::wait(std::condition_variable& cv) {
  // Adopts the mutex this guard already holds; the release() below hands it back still locked,
  // where the destructor would have unlocked it. The thread's held record stays during the wait.
  // Wake-ups can be spurious, so callers recheck their condition.
  std::unique_lock<std::mutex> lock(core_->mutex_, std::adopt_lock);
  cv.wait(lock);
  lock.release();
}

bool HeldMutex::wait_until(std::condition_variable& cv,
                           std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(core_->mutex_, std::adopt_lock);
  // True for a spurious wake-up as well; the mutex is held again either way.
  const bool notified = cv.wait_until(lock, deadline) == std::cv_status::no_timeout;
  lock.release();
  return notified;
}

// ---- reader-writer lock ----

RwLockCore::RwLockCore(std::string name) : LockState(std::move(name)) {
  pthread_rwlockattr_t attr;
  int rc = pthread_rwlockattr_init(&attr);
  if (rc == 0) {
    // glibc prefers readers by default, which lets back-to-back readers starve a writer.
    rc = pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    if (rc == 0) rc = pthread_rwlock_init(&rwlock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  // A panic here throws out of the constructor, so the destructor does not run on an rwlock that
  // was never initialised.
  if (rc != 0) lock_failed(*this, rc);
}

RwLockCore::~RwLockCore() { pthread_rwlock_destroy(&rwlock_); }

HeldRead::HeldRead(RwLockCore& core) noexcept : core_(&core) { note_held(core); }

std::expected<HeldRead, LockPoisoned> HeldRead::lock(RwLockCore& core) {
  refuse_reentry(core);
  if (int rc = pthread_rwlock_rdlock(&core.rwlock_); rc != 0) lock_failed(core, rc);
  HeldRead held(core);
  if (core.poisoned()) return std::unexpected(LockPoisoned{core.name()});
  return held;
}

std::expected<HeldRead, TryLockError> HeldRead::try_lock(RwLockCore& core) {
  refuse_reentry(core);
  int rc = pthread_rwlock_tryrdlock(&core.rwlock_);
  // EBUSY is the one expected refusal; any other code panics.
  if (rc == EBUSY) return std::unexpected(would_block(core));
  if (rc != 0) lock_failed(core, rc);
  HeldRead held(core);
  if (core.poisoned()) return std::unexpected(poisoned_try(core));
  return held;
}

HeldRead& HeldRead::operator=(HeldRead&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::exchange(other.core_, nullptr);
  }
  return *this;
}

void HeldRead::release() noexcept {
  if (core_ == nullptr) return;
  // A reader changed nothing, so unwinding through it leaves the value whole.
  forget_held(*core_);
  pthread_rwlock_unlock(&core_->rwlock_);
  core_ = nullptr;
}

HeldWrite::HeldWrite(RwLockCore& core) noexcept
    : core_(&core), exceptions_(std::uncaught_exceptions()) {
  note_held(core);
}

std::expected<HeldWrite, LockPoisoned> HeldWrite::lock(RwLockCore& core) {
  refuse_reentry(core);
  if (int rc = pthread_rwlock_wrlock(&core.rwlock_); rc != 0) lock_failed(core, rc);
  HeldWrite held(core);
  if (core.poisoned()) return std::unexpected(LockPoisoned{core.name()});
  return held;
}

std::expected<HeldWrite, TryLockError> HeldWrite::try_lock(RwLockCore& core) {
  refuse_reentry(core);
  int rc = pthread_rwlock_trywrlock(&core.rwlock_);
  if (rc == EBUSY) return std::unexpected(would_block(core));
  if (rc != 0) lock_failed(core, rc);
  HeldWrite held(core);
  if (core.poisoned()) return std::unexpected(poisoned_try(core));
  return held;
}

HeldWrite& HeldWrite::operator=(HeldWrite&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::exchange(other.core_, nullptr);
    exceptions_ = other.exceptions_;
  }
  return *this;
}

void HeldWrite::release() noexcept {
  if (core_ == nullptr) return;
  // Unlike a reader, a writer may have left the value half changed, so unwinding poisons the lock,
  // again before the unlock.
  if (unwinding_since(exceptions_)) core_->poison();
  forget_held(*core_);
  pthread_rwlock_unlock(&core_->rwlock_);
  core_ = nullptr;
}

}  // namespace detail
}  // namespace orbel::core
