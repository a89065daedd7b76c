/*
 * Checks that named threads carry their name, honour a requested stack size and report start
 * failures and panics as values. Bodies run on the new thread and write to locals captured by
 * reference, which the test reads after join, so the join is what makes those reads ordered. The
 * panic hook and the start fault are state shared beyond a single test, so scoped objects install
 * them and restore the previous ones. The stack tests combine a size reported by pthreads with a
 * recursion that really uses the memory.
 */
#include "orbel/core/base/thread.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <pthread.h>

#include "orbel/core/base/panic.hpp"

namespace {

using orbel::core::NamedThread;
using orbel::core::run_on_thread_with_stack;
using orbel::core::spawn_named_thread;
using orbel::core::ThreadOptions;
using orbel::core::ThreadRunError;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Installs a panic hook for one test and puts the previous one back.
class ScopedPanicHook {
 public:
  explicit ScopedPanicHook(orbel::PanicHook hook)
      : previous_(orbel::set_panic_hook(std::move(hook))) {}
  // Restoring in the destructor also covers a test that leaves early through a failed ASSERT.
  ~ScopedPanicHook() { orbel::set_panic_hook(std::move(previous_)); }
  // A copy would restore the previous hook a second time, so copying is disabled.
  ScopedPanicHook(const ScopedPanicHook&) = delete;
  ScopedPanicHook& operator=(const ScopedPanicHook&) = delete;

 private:
  orbel::PanicHook previous_;
};

// Installs a function that is asked, by thread name, whether a start should fail: a non-zero errno
// value refuses the start and 0 lets it go ahead. The previous function comes back at scope end.
class ScopedStartFault {
 public:
  explicit ScopedStartFault(orbel::core::ThreadStartFault fault)
      : previous_(orbel::core::set_thread_start_fault_for_testing(std::move(fault))) {}
  ~ScopedStartFault() { orbel::core::set_thread_start_fault_for_testing(std::move(previous_)); }
  ScopedStartFault(const ScopedStartFault&) = delete;
  ScopedStartFault& operator=(const ScopedStartFault&) = delete;

 private:
  orbel::core::ThreadStartFault previous_;
};

// Uses about `depth` * 64 KiB of stack; every page is touched so the use is real. Answers the
// number of frames whose contents survived: depth + 1.
[[gnu::noinline]] unsigned burn_stack(unsigned depth) {
  // volatile keeps the compiler from dropping the writes and the read after the recursion, without
  // which the frame might use no stack.
  volatile unsigned char frame[64 * 1024];
  for (std::size_t i = 0; i < sizeof frame; i += 4096) frame[i] = static_cast<unsigned char>(depth);
  if (depth == 0) return 1;
  const unsigned below = burn_stack(depth - 1);
  // Reading the frame after the recursive call keeps it alive across that call and shows that
  // deeper frames did not overwrite it. Depths above 255 wrap in the cast, 256 becoming 0, but the
  // write used the same cast, so the comparison holds.
  return below + (frame[4096] == static_cast<unsigned char>(depth) ? 1u : 0u);
}

// Reports the calling thread's stack size, so it has to run inside the thread being measured. A
// failed query gives 0, which then fails the caller's size check.
std::size_t current_stack_size() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

TEST(OsThreadName, CutsToFifteenBytesAtACharacterBoundary) {
  struct Case {
    std::string name;
    std::string os_name;
  };
  // Linux keeps 16 bytes for a thread name including the terminating NUL, hence 15 usable ones. In
  // the last row 14 letters leave one byte, too little for a 4-byte character, so it is dropped
  // whole.
  const std::vector<Case> cases = {
      {"", ""},
      {"short", "short"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"kez-orbel-personal-sync", "kez-orbel-perso"},
      {"client-diagnostics-uploader", "client-diagnost"},
      // five 3-byte characters fill the 15 bytes exactly
      {"工作区同步线程", "工作区同步"},
      // the fifth character would end at byte 16
      {"a工作区同步线程", "a工作区同"},
      {"éééééééé", "ééééééé"},    // 2-byte characters: 14 bytes
      {"😀😀😀😀", "😀😀😀"},     // 4-byte characters: 12 bytes
      {"abcdefghijklmn😀", "abcdefghijklmn"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orbel::core::os_thread_name(c.name), c.os_name) << c.name;
  }
}

TEST(NamedThread, KeepsTheFullNameAndGivesTheOsAPrefix) {
  struct Case {
    std::string name;
    std::string os_name;
  };
  const std::vector<Case> cases = {
      {"kez-pdf-worker-input", "kez-pdf-worker-"},
      {"kez-orbel-client-analytics", "kez-orbel-clien"},
      {"io", "io"},
      {"a工作区同步线程", "a工作区同"},
  };
  for (const Case& c : cases) {
    std::string seen_name;
    std::string seen_os_name;
    auto thread = spawn_named_thread(ThreadOptions{c.name, 0}, [&] {
      seen_name = std::string(orbel::current_thread_name());
      // Larger than any name the system returns, so a name that was not shortened properly could
      // not be hidden by this buffer.
      char buffer[64] = {};
      if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) == 0) seen_os_name = buffer;
    });
    ASSERT_TRUE(thread) << c.name;
    EXPECT_EQ(thread->name(), c.name);
    // Has to come before the two seen_ strings are read, as the thread writes them without a lock.
    EXPECT_TRUE(thread->join());
    EXPECT_FALSE(thread->joinable());
    EXPECT_EQ(seen_name, c.name);
    EXPECT_EQ(seen_os_name, c.os_name);
  }
  EXPECT_EQ(orbel::current_thread_name(), "") << "the spawner's own name is untouched";
}

TEST(NamedThread, APanicEndsOnlyTheThreadAndTheHookSeesItsFullName) {
  // Both are declared before the hook that captures them, so they are destroyed only after it has
  // been uninstalled.
  std::mutex seen_mutex;
  std::vector<std::pair<std::string, std::string>> seen;  // thread name, message
  ScopedPanicHook hook([&](const orbel::PanicInfo& info) {
    // The hook runs on the panicking thread while the vector belongs to the test's thread, hence
    // the lock.
    std::lock_guard lock(seen_mutex);
    seen.emplace_back(std::string(info.thread_name), std::string(info.message));
  });

  auto thread = spawn_named_thread(ThreadOptions{"kez-orbel-personal-sync", 0},
                                   [] { orbel::panic("sync round failed"); });
  ASSERT_TRUE(thread);
  auto joined = thread->join();
  // The panic does not rethrow in the joining thread; it arrives as an error carrying the full
  // thread name and the message.
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().thread_name, "kez-orbel-personal-sync");
  EXPECT_EQ(joined.error().message, "sync round failed");

  std::lock_guard lock(seen_mutex);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, "kez-orbel-personal-sync");
  EXPECT_EQ(seen[0].second, "sync round failed");
}

TEST(NamedThread, StackSizeIsHonoured) {
  // At least what was asked for: the system may hand out a larger cached stack again. 16 MiB is
  // above what a default thread gets here.
  for (std::size_t requested : {8 * kMiB, 16 * kMiB}) {
    std::size_t reported = 0;
    auto thread = spawn_named_thread(ThreadOptions{"stack-probe", requested},
                                     [&] { reported = current_stack_size(); });
    ASSERT_TRUE(thread);
    EXPECT_TRUE(thread->join());
    EXPECT_GE(reported, requested);
  }

  // Twice the stack a default thread gets here (8 MiB), so it only works when the size is used.
  unsigned result = 0;
  // Depth 256 makes 257 frames of 64 KiB, a little over 16 MiB, and the remaining part of the 24
  // MiB leaves room for call overhead.
  auto deep = spawn_named_thread(ThreadOptions{"deep", 24 * kMiB},
                                 [&] { result = burn_stack(16 * 16); });  // ~16 MiB
  ASSERT_TRUE(deep);
  EXPECT_TRUE(deep->join());
  EXPECT_EQ(result, 16u * 16u + 1u);
}

TEST(NamedThread, IsFinishedAndDetach) {
  std::latch go(1);
  auto thread = spawn_named_thread(ThreadOptions{"waits", 0}, [&] { go.wait(); });
  ASSERT_TRUE(thread);
  // The latch still holds the body back here, so the answer cannot depend on scheduling.
  EXPECT_FALSE(thread->is_finished());
  go.count_down();
  // Bounds a failing run only; a passing one leaves as soon as the flag is set.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!thread->is_finished() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(thread->is_finished());
  EXPECT_TRUE(thread->join());

  // Shared ownership, because a detached thread may still be inside count_down when the test
  // returns; the copy in the lambda keeps the latch alive until then.
  auto done = std::make_shared<std::latch>(1);
  auto detached = spawn_named_thread(ThreadOptions{"detached", 0}, [done] { done->count_down(); });
  ASSERT_TRUE(detached);
  detached->detach();
  EXPECT_FALSE(detached->joinable());
  // Detaching gives up the handle's name along with its claim on the thread.
  EXPECT_EQ(detached->name(), "");
  // With no join possible, the latch is the only proof that the detached body ran.
  done->wait();
}

TEST(NamedThread, StartFailuresAreValues) {
  {
    // Refuses one name only, so the start of "other" below succeeds while the fault is still
    // installed.
    ScopedStartFault fault([](std::string_view name) {
      return name == "kez-orbel-client-analytics" ? EAGAIN : 0;
    });
    bool ran = false;
    auto refused =
        spawn_named_thread(ThreadOptions{"kez-orbel-client-analytics", 0}, [&] { ran = true; });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().thread_name, "kez-orbel-client-analytics");
    EXPECT_EQ(refused.error().error_code, EAGAIN);
    // The text and the number 11 are those of EAGAIN on Linux.
    EXPECT_EQ(refused.error().os_error_text(), "Resource temporarily unavailable (os error 11)");
    EXPECT_FALSE(ran);

    auto other = spawn_named_thread(ThreadOptions{"other", 0}, [] {});
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->join());
  }

  // A stack the system cannot map is refused by the OS, not by a crash.
  auto huge = spawn_named_thread(ThreadOptions{"huge", std::size_t{1} << 60}, [] {});
  ASSERT_FALSE(huge);
  EXPECT_NE(huge.error().error_code, 0);
}

TEST(RunOnThreadWithStack, HandsBackTheResult) {
  auto value = run_on_thread_with_stack("creates the generated context", 8 * kMiB, [] {
    // A move-only result shows that the value is moved out of the thread, not copied. Depth 96
    // makes 97 frames, just over 6 MiB.
    return std::make_unique<unsigned>(burn_stack(6 * 16));  // ~6 MiB of an 8 MiB stack
  });
  ASSERT_TRUE(value);
  // The first check is for a successful run, this one for a non-null pointer inside it.
  ASSERT_TRUE(*value);
  EXPECT_EQ(**value, 6u * 16u + 1u);

  int side_effect = 0;
  // A body without a result still yields something testable, which here only says that the run
  // succeeded.
  auto nothing = run_on_thread_with_stack("void", 0, [&] { side_effect = 3; });
  EXPECT_TRUE(nothing);
  EXPECT_EQ(side_effect, 3);
}

TEST(RunOnThreadWithStack, ReportsPanicsAndStartFailures) {
  ScopedPanicHook quiet([](const orbel::PanicInfo&) {});
  // The explicit return type is needed because the body never returns, and would otherwise be
  // deduced as void.
  auto panicked = run_on_thread_with_stack("context", 8 * kMiB, []() -> int {
    orbel::panic("invalid window pattern");
  });
  ASSERT_FALSE(panicked);
  EXPECT_EQ(panicked.error().kind, ThreadRunError::Kind::panicked);
  EXPECT_EQ(panicked.error().thread_name, "context");
  EXPECT_EQ(panicked.error().panic_message, "invalid window pattern");

  // Installed only after the first run, which had to start normally in order to panic.
  ScopedStartFault fault([](std::string_view) { return ENOMEM; });
  auto refused = run_on_thread_with_stack("context", 8 * kMiB, [] { return 1; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ThreadRunError::Kind::start_failed);
  EXPECT_EQ(refused.error().error_code, ENOMEM);
}

TEST(NamedThreadDeathTest, BugsEndTheProcess) {
  // This style runs the test binary afresh for the child instead of only forking, which suits
  // statements that start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Only a Panic is turned into a join error. Any other exception leaving the body ends the
  // process, and its text must appear on stderr.
  EXPECT_DEATH(
      {
        auto thread = spawn_named_thread(ThreadOptions{"throws", 0},
                                         [] { throw std::logic_error("not a panic"); });
        if (thread) (void)thread->join();
      },
      "not a panic");
  // The body does nothing, so the death comes from destroying the handle, not from the thread's
  // work.
  EXPECT_DEATH(
      {
        auto thread = spawn_named_thread(ThreadOptions{"never joined", 0}, [] {});
        // The handle goes out of scope still joinable.
      },
      "");
}

}  // namespace
