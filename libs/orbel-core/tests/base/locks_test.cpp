#include "orbel/core/base/locks.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <latch>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "orbel/core/base/panic.hpp"

namespace {

using orbel::core::LockPoisoned;
using orbel::core::NamedMutex;
using orbel::core::NamedRwLock;
using orbel::core::TryLockError;

// Runs `body` on another thread and waits for it: for probing a lock this thread holds.
template <class F>
auto on_other_thread(F body) {
  decltype(body()) result{};
  std::thread([&] { result = body(); }).join();
  return result;
}

template <class Lock>
bool mutex_busy_elsewhere(Lock& lock) {
  return on_other_thread([&] {
    auto attempt = lock.try_lock();
    return !attempt && attempt.error().kind == TryLockError::Kind::would_block;
  });
}

// Takes a guard through `take`, then panics while holding it.
template <class Take>
void panic_while_holding(Take take) {
  try {
    auto guard = take();
    ASSERT_TRUE(guard.has_value());
    orbel::panic("holder failed half-way");
  } catch (const orbel::Panic&) {
  }
}

TEST(NamedMutex, GuardGivesAccessAndReleasesAtScopeEnd) {
  NamedMutex<std::vector<int>> numbers("numbers", std::vector<int>{1, 2});
  {
    auto guard = numbers.lock();
    ASSERT_TRUE(guard);
    (*guard)->push_back(3);
    EXPECT_TRUE(mutex_busy_elsewhere(numbers));
  }
  EXPECT_FALSE(mutex_busy_elsewhere(numbers));
  auto guard = numbers.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(numbers.name(), "numbers");
  EXPECT_FALSE(numbers.is_poisoned());
}

TEST(NamedMutex, PanicWhileHeldPoisonsForGood) {
  NamedMutex<int> repo("document repository", 7);
  panic_while_holding([&] { return repo.lock(); });
  EXPECT_TRUE(repo.is_poisoned());

  for (int attempt = 0; attempt < 2; ++attempt) {
    auto again = repo.lock();
    ASSERT_FALSE(again) << "attempt " << attempt;
    EXPECT_EQ(again.error().lock_name, "document repository");
    EXPECT_EQ(again.error().message(), "document repository is unavailable");
  }
  auto tried = repo.try_lock();
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error().kind, TryLockError::Kind::poisoned);
  EXPECT_EQ(tried.error().message(), "document repository is unavailable");
  // The refused attempts gave the mutex back.
  EXPECT_FALSE(mutex_busy_elsewhere(repo));
}

TEST(NamedMutex, ReleasesThatDoNotPoison) {
  NamedMutex<int> slots("agent slots", 0);

  // An exception thrown and caught while the guard is held is not unwinding through the guard.
  {
    auto guard = slots.lock();
    ASSERT_TRUE(guard);
    try {
      throw std::runtime_error("handled inside");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(slots.is_poisoned());

  // A guard taken and released by a destructor that runs while a panic unwinds (a slot given
  // back by a panicking holder) saw no new exception during its own lifetime.
  struct GivesSlotBack {
    NamedMutex<int>& gate;
    ~GivesSlotBack() {
      auto guard = gate.lock();
      if (guard) --**guard;
    }
  };
  try {
    GivesSlotBack slot{slots};
    orbel::panic("holder of the slot failed");
  } catch (const orbel::Panic&) {
  }
  EXPECT_FALSE(slots.is_poisoned());
  auto guard = slots.lock();
  ASSERT_TRUE(guard);
  EXPECT_EQ(**guard, -1);
}

TEST(NamedMutex, LockIgnoringPoisonHandsOverTheValueAsLeft) {
  NamedMutex<std::string> settings("client debug settings writer", "before");
  try {
    auto guard = settings.lock();
    ASSERT_TRUE(guard);
    **guard = "half-written";
    orbel::panic("write failed");
  } catch (const orbel::Panic&) {
  }
  {
    auto guard = settings.lock_ignoring_poison();
    EXPECT_EQ(*guard, "half-written");
    *guard = "repaired";
  }
  // Taking it over does not clear the mark.
  EXPECT_TRUE(settings.is_poisoned());
  EXPECT_FALSE(settings.lock());
  EXPECT_EQ(*settings.lock_ignoring_poison(), "repaired");
}

TEST(NamedMutex, TryLockTellsBusyFromPoisoned) {
  NamedMutex<> login("login start");
  {
    auto held = login.lock();
    ASSERT_TRUE(held);
    auto busy = on_other_thread([&] {
      auto attempt = login.try_lock();
      return attempt ? std::optional<TryLockError>() : std::optional(attempt.error());
    });
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(busy->kind, TryLockError::Kind::would_block);
    EXPECT_EQ(busy->message(), "login start is busy");
  }
  EXPECT_TRUE(login.try_lock());
  login.poison_for_testing();
  auto poisoned = login.try_lock();
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().kind, TryLockError::Kind::poisoned);
}

TEST(NamedMutex, GuardsMove) {
  NamedMutex<int> counter("counter", 0);
  std::vector<orbel::core::MutexGuard<int>> kept;
  {
    auto guard = counter.lock();
    ASSERT_TRUE(guard);
    kept.push_back(std::move(*guard));
  }  // the moved-from guard released nothing
  EXPECT_TRUE(mutex_busy_elsewhere(counter));
  *kept.front() = 5;

  // Assigning over a guard releases what it held.
  NamedMutex<int> other("other", 9);
  auto second = other.lock();
  ASSERT_TRUE(second);
  *second = std::move(kept.front());
  kept.clear();
  EXPECT_FALSE(mutex_busy_elsewhere(other));
  EXPECT_TRUE(mutex_busy_elsewhere(counter));
  EXPECT_EQ(**second, 5);

  // A moved guard carries the moment it was taken: dropping it during a later panic poisons.
  try {
    auto moved = std::move(*second);
    orbel::panic("failed while holding a moved guard");
  } catch (const orbel::Panic&) {
  }
  EXPECT_TRUE(counter.is_poisoned());
  EXPECT_FALSE(other.is_poisoned());
}

TEST(NamedMutex, WaitReleasesAndRetakes) {
  NamedMutex<bool> ready("ready flag", false);
  std::condition_variable changed;
  std::thread setter([&] {
    auto guard = ready.lock();  // possible only while the waiter waits
    ASSERT_TRUE(guard);
    **guard = true;
    changed.notify_all();
  });
  {
    auto guard = ready.lock();
    ASSERT_TRUE(guard);
    while (!**guard) guard->wait(changed);
    // A deadline already past times out with the mutex held again.
    EXPECT_FALSE(guard->wait_until(changed, std::chrono::steady_clock::now()));
    EXPECT_TRUE(**guard);
  }
  setter.join();
}

TEST(NamedLocks, ReentryOnOneThreadPanicsInsteadOfDeadlocking) {
  NamedMutex<> mutex("active workspace profile");
  NamedRwLock<> rwlock("workspace profile transition");
  {
    auto held = mutex.lock();
    ASSERT_TRUE(held);
    EXPECT_THROW((void)mutex.lock(), orbel::Panic);
    EXPECT_THROW((void)mutex.try_lock(), orbel::Panic);
  }
  {
    auto read = rwlock.read();
    ASSERT_TRUE(read);
    EXPECT_THROW((void)rwlock.read(), orbel::Panic);
    EXPECT_THROW((void)rwlock.write(), orbel::Panic);
  }
  {
    auto write = rwlock.write();
    ASSERT_TRUE(write);
    EXPECT_THROW((void)rwlock.try_read(), orbel::Panic);
  }
  // Caught inside the holders' scopes, so nothing was poisoned, and all were released.
  EXPECT_TRUE(mutex.lock());
  EXPECT_TRUE(rwlock.write());
}

TEST(NamedRwLock, OnlyAWriteGuardPoisons) {
  NamedRwLock<int> by_reader("read during panic", 1);
  panic_while_holding([&] { return by_reader.read(); });
  EXPECT_FALSE(by_reader.is_poisoned());
  EXPECT_TRUE(by_reader.read());
  EXPECT_TRUE(by_reader.write());

  NamedRwLock<int> by_writer("workspace profile transition", 1);
  panic_while_holding([&] { return by_writer.write(); });
  EXPECT_TRUE(by_writer.is_poisoned());
  auto read = by_writer.read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "workspace profile transition is unavailable");
  EXPECT_FALSE(by_writer.write());
  auto tried = by_writer.try_write();
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error().kind, TryLockError::Kind::poisoned);
}

TEST(NamedRwLock, ReadersShareAndExcludeWriters) {
  NamedRwLock<int> lock("shared", 4);
  auto read = lock.read();
  ASSERT_TRUE(read);
  auto outcome = on_other_thread([&] {
    bool shared = false;
    {
      auto second_reader = lock.try_read();
      shared = second_reader && **second_reader == 4;
    }
    auto writer = lock.try_write();
    bool excluded = !writer && writer.error().kind == TryLockError::Kind::would_block;
    return std::pair(shared, excluded);
  });
  EXPECT_TRUE(outcome.first) << "a second reader is let in beside the first";
  EXPECT_TRUE(outcome.second) << "a writer waits for the reader";
}

TEST(NamedRwLock, AWaitingWriterHoldsBackNewReaders) {
  NamedRwLock<int> lock("workspace profile transition", 0);
  std::latch reader_in(1);
  std::latch release_reader(1);
  std::latch writer_starting(1);

  std::thread reader([&] {
    auto guard = lock.read();
    ASSERT_TRUE(guard);
    reader_in.count_down();
    release_reader.wait();
  });
  reader_in.wait();
  std::thread writer([&] {
    writer_starting.count_down();
    auto guard = lock.write();  // blocks behind the reader
    ASSERT_TRUE(guard);
    **guard = 1;
  });
  writer_starting.wait();

  // Until the writer is queued a new reader still gets in, so ask until it is refused. Only a
  // reader-preferring lock keeps answering yes; the deadline turns that into a failure, not a
  // hang, and is never what a passing run waits for.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool held_back = false;
  while (!held_back && std::chrono::steady_clock::now() < give_up) {
    auto attempt = lock.try_read();
    held_back = !attempt && attempt.error().kind == TryLockError::Kind::would_block;
    if (!held_back) std::this_thread::yield();
  }
  EXPECT_TRUE(held_back) << "a new reader was let in ahead of a waiting writer";

  release_reader.count_down();
  reader.join();
  writer.join();
  auto after = lock.read();
  ASSERT_TRUE(after);
  EXPECT_EQ(**after, 1);
}

}  // namespace
