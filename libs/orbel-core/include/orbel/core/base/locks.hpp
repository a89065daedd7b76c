#pragma once
// Named locks that can be poisoned.
//
// Every lock of shared state carries a name ("document repository", "workspace profile
// transition", ...) that its error reports. A guard that may have changed the value (a mutex
// guard, a write guard) and is released while an exception unwinds through its holder marks the
// lock poisoned: the holder stopped half-way, so the value may be torn. A poisoned lock stays
// poisoned until the process ends and every later `lock()` / `read()` / `write()` answers
// `LockPoisoned`. Read guards never poison.
//
// "Unwinding" is judged by comparing `std::uncaught_exceptions()` when the guard was taken and
// when it is released, so a guard taken and released inside a destructor that runs during
// unwinding (a slot given back by a panicking holder) does not poison.
//
// Rules for callers:
// - A guard must be released on the thread that took it.
// - A lock is never re-entered on one thread, neither for reading nor for writing; doing so is a
//   bug and panics (instead of deadlocking only when a writer happens to wait).
// - A lock must outlive its guards.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <mutex>
#include <string>
#include <utility>

#include <pthread.h>

#include "orbel/core/base/try.hpp"

namespace orbel::core {

// The answer of a poisoned lock.
struct LockPoisoned {
  std::string lock_name;

  // "{lock_name} is unavailable".
  std::string message() const;
};

// The answer of a `try_*` call that did not take the lock.
struct TryLockError {
  enum class Kind {
    would_block,  // another holder has it (or, for readers, a writer waits)
    poisoned,     // taken, found poisoned, given back
  };
  Kind kind = Kind::would_block;
  std::string lock_name;

  // poisoned: "{lock_name} is unavailable"; would_block: "{lock_name} is busy".
  std::string message() const;
};

// The value type of a lock that guards nothing but a critical section.
struct NoData {};

namespace detail {

// The name and the poison mark that both kinds of lock share.
class LockState {
 public:
  explicit LockState(std::string name) : name_(std::move(name)) {}
  LockState(const LockState&) = delete;
  LockState& operator=(const LockState&) = delete;

  const std::string& name() const noexcept { return name_; }
  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  void poison() noexcept { poisoned_.store(true, std::memory_order_release); }

 private:
  std::string name_;
  std::atomic<bool> poisoned_{false};
};

class MutexCore : public LockState {
 public:
  using LockState::LockState;

 private:
  friend class HeldMutex;
  std::mutex mutex_;
};

class RwLockCore : public LockState {
 public:
  // Writer-preferring, non-recursive.
  explicit RwLockCore(std::string name);
  ~RwLockCore();

 private:
  friend class HeldRead;
  friend class HeldWrite;
  pthread_rwlock_t rwlock_;
};

// The held state of a mutex, without the value: releases (and poisons when unwinding began
// since it was taken) on destruction. Empty after a move.
class HeldMutex {
 public:
  static std::expected<HeldMutex, LockPoisoned> lock(MutexCore& core);
  static std::expected<HeldMutex, TryLockError> try_lock(MutexCore& core);
  static HeldMutex lock_ignoring_poison(MutexCore& core);

  HeldMutex(HeldMutex&& other) noexcept
      : core_(std::exchange(other.core_, nullptr)), exceptions_(other.exceptions_) {}
  HeldMutex& operator=(HeldMutex&& other) noexcept;
  ~HeldMutex() { release(); }

  void wait(std::condition_variable& cv);
  bool wait_until(std::condition_variable& cv, std::chrono::steady_clock::time_point deadline);

 private:
  explicit HeldMutex(MutexCore& core) noexcept;
  void release() noexcept;

  MutexCore* core_;
  int exceptions_;
};

class HeldRead {
 public:
  static std::expected<HeldRead, LockPoisoned> lock(RwLockCore& core);
  static std::expected<HeldRead, TryLockError> try_lock(RwLockCore& core);

  HeldRead(HeldRead&& other) noexcept : core_(std::exchange(other.core_, nullptr)) {}
  HeldRead& operator=(HeldRead&& other) noexcept;
  ~HeldRead() { release(); }

 private:
  explicit HeldRead(RwLockCore& core) noexcept;
  void release() noexcept;

  RwLockCore* core_;
};

class HeldWrite {
 public:
  static std::expected<HeldWrite, LockPoisoned> lock(RwLockCore& core);
  static std::expected<HeldWrite, TryLockError> try_lock(RwLockCore& core);

  HeldWrite(HeldWrite&& other) noexcept
      : core_(std::exchange(other.core_, nullptr)), exceptions_(other.exceptions_) {}
  HeldWrite& operator=(HeldWrite&& other) noexcept;
  ~HeldWrite() { release(); }

 private:
  explicit HeldWrite(RwLockCore& core) noexcept;
  void release() noexcept;

  RwLockCore* core_;
  int exceptions_;
};

}  // namespace detail

template <class T>
class NamedMutex;
template <class T>
class NamedRwLock;

// Exclusive access to the value of a `NamedMutex`. Movable, not copyable; a moved-from guard holds
// nothing and must not be dereferenced. Releasing it while an exception unwinds that began after
// it was taken poisons the mutex.
template <class T>
class MutexGuard {
 public:
  MutexGuard(MutexGuard&&) noexcept = default;
  MutexGuard& operator=(MutexGuard&&) noexcept = default;

  T& operator*() const noexcept { return *value_; }
  T* operator->() const noexcept { return value_; }

  // Releases the mutex, blocks until `cv` is notified (or wakes spuriously) and takes the mutex
  // back. The caller re-checks its condition and, if it cares, `NamedMutex::is_poisoned()`.
  void wait(std::condition_variable& cv) { held_.wait(cv); }
  // As `wait`, but gives up at `deadline` (steady clock). Returns false when it timed out.
  bool wait_until(std::condition_variable& cv, std::chrono::steady_clock::time_point deadline) {
    return held_.wait_until(cv, deadline);
  }

 private:
  friend class NamedMutex<T>;
  MutexGuard(detail::HeldMutex held, T& value) noexcept : held_(std::move(held)), value_(&value) {}

  detail::HeldMutex held_;
  T* value_;
};

// A mutex that guards a value of T and carries its name. Neither copyable nor movable.
template <class T = NoData>
class NamedMutex {
 public:
  // `name` is what errors report. The value is built from `args`.
  template <class... Args>
  explicit NamedMutex(std::string name, Args&&... args)
      : core_(std::move(name)), value_(std::forward<Args>(args)...) {}

  // Blocks until the mutex is free. A poisoned mutex is given back at once and answers
  // LockPoisoned.
  std::expected<MutexGuard<T>, LockPoisoned> lock() {
    auto held = ORBEL_TRY(detail::HeldMutex::lock(core_));
    return MutexGuard<T>(std::move(held), value_);
  }

  // Does not wait: would_block when another holder has it, poisoned as `lock()`.
  std::expected<MutexGuard<T>, TryLockError> try_lock() {
    auto held = ORBEL_TRY(detail::HeldMutex::try_lock(core_));
    return MutexGuard<T>(std::move(held), value_);
  }

  // Blocks until the mutex is free and hands the value over as the last holder left it, poisoned
  // or not. For state whose every intermediate form is still usable. The mark stays.
  MutexGuard<T> lock_ignoring_poison() {
    return MutexGuard<T>(detail::HeldMutex::lock_ignoring_poison(core_), value_);
  }

  const std::string& name() const noexcept { return core_.name(); }
  bool is_poisoned() const noexcept { return core_.poisoned(); }
  // Marks the mutex as a panicking holder would. For tests of the poisoned paths of callers.
  void poison_for_testing() noexcept { core_.poison(); }

 private:
  detail::MutexCore core_;
  T value_;
};

// Shared, read-only access to the value of a `NamedRwLock`. Movable, not copyable. Never poisons.
template <class T>
class ReadGuard {
 public:
  ReadGuard(ReadGuard&&) noexcept = default;
  ReadGuard& operator=(ReadGuard&&) noexcept = default;

  const T& operator*() const noexcept { return *value_; }
  const T* operator->() const noexcept { return value_; }

 private:
  friend class NamedRwLock<T>;
  ReadGuard(detail::HeldRead held, const T& value) noexcept
      : held_(std::move(held)), value_(&value) {}

  detail::HeldRead held_;
  const T* value_;
};

// Exclusive access to the value of a `NamedRwLock`. Movable, not copyable. Poisons like a
// `MutexGuard`.
template <class T>
class WriteGuard {
 public:
  WriteGuard(WriteGuard&&) noexcept = default;
  WriteGuard& operator=(WriteGuard&&) noexcept = default;

  T& operator*() const noexcept { return *value_; }
  T* operator->() const noexcept { return value_; }

 private:
  friend class NamedRwLock<T>;
  WriteGuard(detail::HeldWrite held, T& value) noexcept : held_(std::move(held)), value_(&value) {}

  detail::HeldWrite held_;
  T* value_;
};

// A reader-writer lock that guards a value of T and carries its name. Writer-preferring: once a
// writer waits, new readers wait behind it, so a stream of readers cannot starve a writer. For the
// same reason a thread must never take it twice (a second read behind a waiting writer would
// deadlock). Neither copyable nor movable.
template <class T = NoData>
class NamedRwLock {
 public:
  template <class... Args>
  explicit NamedRwLock(std::string name, Args&&... args)
      : core_(std::move(name)), value_(std::forward<Args>(args)...) {}

  // Blocks while a writer holds or waits for the lock. Poisoned: given back, LockPoisoned.
  std::expected<ReadGuard<T>, LockPoisoned> read() {
    auto held = ORBEL_TRY(detail::HeldRead::lock(core_));
    return ReadGuard<T>(std::move(held), value_);
  }

  // Blocks while anyone holds the lock. Poisoned: given back, LockPoisoned.
  std::expected<WriteGuard<T>, LockPoisoned> write() {
    auto held = ORBEL_TRY(detail::HeldWrite::lock(core_));
    return WriteGuard<T>(std::move(held), value_);
  }

  // Do not wait: would_block where `read()` / `write()` would block.
  std::expected<ReadGuard<T>, TryLockError> try_read() {
    auto held = ORBEL_TRY(detail::HeldRead::try_lock(core_));
    return ReadGuard<T>(std::move(held), value_);
  }
  std::expected<WriteGuard<T>, TryLockError> try_write() {
    auto held = ORBEL_TRY(detail::HeldWrite::try_lock(core_));
    return WriteGuard<T>(std::move(held), value_);
  }

  const std::string& name() const noexcept { return core_.name(); }
  bool is_poisoned() const noexcept { return core_.poisoned(); }
  // Marks the lock as a panicking writer would. For tests of the poisoned paths of callers.
  void poison_for_testing() noexcept { core_.poison(); }

 private:
  detail::RwLockCore core_;
  T value_;
};

}  // namespace orbel::core
