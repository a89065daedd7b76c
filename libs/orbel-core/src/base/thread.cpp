#include "orbel/core/base/thread.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <string.h>

#include "orbel/core/base/panic.hpp"

namespace orbel::core {

namespace detail {

struct ThreadState {
  std::string name;
  std::atomic<bool> finished{false};
  // Written by the thread before `finished`; read after the join.
  std::optional<std::string> panic_message;
};

}  // namespace detail

namespace {

// Linux refuses thread names longer than 15 bytes (16 with the terminating NUL).
constexpr std::size_t kOsThreadNameMax = 15;

struct Start {
  std::shared_ptr<detail::ThreadState> state;
  std::function<void()> entry;
};

std::mutex& fault_mutex() {
  static std::mutex mutex;
  return mutex;
}

ThreadStartFault& fault_slot() {
  static ThreadStartFault fault;
  return fault;
}

int injected_start_fault(std::string_view name) {
  ThreadStartFault fault;
  {
    std::lock_guard lock(fault_mutex());
    fault = fault_slot();
  }
  return fault ? fault(name) : 0;
}

// noexcept: an exception other than a panic reaches this boundary as a bug and terminates the
// process where it was thrown, without unwinding, so the core shows the thrower.
void* thread_main(void* raw) noexcept {
  std::unique_ptr<Start> start(static_cast<Start*>(raw));
  detail::ThreadState& state = *start->state;
  orbel::set_current_thread_name(state.name);
  const std::string os_name(os_thread_name(state.name));
  if (!os_name.empty()) pthread_setname_np(pthread_self(), os_name.c_str());
  try {
    start->entry();
  } catch (const orbel::Panic& p) {
    // The panic hook has recorded it; the thread alone ends.
    state.panic_message = p.what();
  }
  // Captures go before `finished`, so a finished thread holds nothing of its caller's.
  start->entry = nullptr;
  state.finished.store(true, std::memory_order_release);
  return nullptr;
}

}  // namespace

std::string ThreadStartError::os_error_text() const {
  char buffer[256];
  // The GNU strerror_r, which may answer a static text instead of filling the buffer.
  const char* text = strerror_r(error_code, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error_code) + ")";
}

NamedThread::NamedThread(NamedThread&& other) noexcept
    : state_(std::move(other.state_)), handle_(other.handle_) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    if (joinable()) std::terminate();  // as std::thread: the old thread would be lost
    state_ = std::move(other.state_);
    handle_ = other.handle_;
  }
  return *this;
}

NamedThread::~NamedThread() {
  if (joinable()) std::terminate();
}

const std::string& NamedThread::name() const noexcept {
  static const std::string empty;
  return state_ ? state_->name : empty;
}

bool NamedThread::is_finished() const noexcept {
  return state_ == nullptr || state_->finished.load(std::memory_order_acquire);
}

std::expected<void, ThreadPanicked> NamedThread::join() {
  if (!joinable()) orbel::panic("join of a thread handle that is not joinable");
  if (pthread_equal(handle_, pthread_self()) != 0) {
    orbel::panic("thread " + state_->name + " cannot join itself");
  }
  if (int rc = pthread_join(handle_, nullptr); rc != 0) {
    orbel::panic("join of thread " + state_->name + " failed: " +
                 ThreadStartError{state_->name, rc}.os_error_text());
  }
  std::shared_ptr<detail::ThreadState> state = std::move(state_);
  if (state->panic_message) {
    return std::unexpected(ThreadPanicked{state->name, std::move(*state->panic_message)});
  }
  return {};
}

void NamedThread::detach() {
  if (!joinable()) orbel::panic("detach of a thread handle that is not joinable");
  pthread_detach(handle_);
  state_.reset();
}

std::expected<NamedThread, ThreadStartError> spawn_named_thread(ThreadOptions options,
                                                                std::function<void()> entry) {
  if (!entry) orbel::panic("spawn_named_thread needs an entry");
  if (int fault = injected_start_fault(options.name); fault != 0) {
    return std::unexpected(ThreadStartError{std::move(options.name), fault});
  }

  auto state = std::make_shared<detail::ThreadState>();
  state->name = options.name;
  auto start = std::make_unique<Start>(Start{state, std::move(entry)});

  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return std::unexpected(ThreadStartError{std::move(options.name), rc});
  }
  int rc = 0;
  if (options.stack_size != 0) {
    const auto minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    rc = pthread_attr_setstacksize(&attr, std::max(options.stack_size, minimum));
  }
  pthread_t handle{};
  if (rc == 0) rc = pthread_create(&handle, &attr, thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return std::unexpected(ThreadStartError{std::move(options.name), rc});

  start.release();  // owned by the thread now
  NamedThread thread;
  thread.state_ = std::move(state);
  thread.handle_ = handle;
  return thread;
}

std::string_view os_thread_name(std::string_view name) noexcept {
  if (name.size() <= kOsThreadNameMax) return name;
  std::size_t cut = kOsThreadNameMax;
  // Back up over continuation bytes (10xxxxxx) to the first byte of the character that does not
  // fit whole.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0u) == 0x80u) --cut;
  return name.substr(0, cut);
}

namespace detail {

std::expected<void, ThreadRunError> run_joined(ThreadOptions options,
                                               std::function<void()> entry) {
  auto thread = spawn_named_thread(std::move(options), std::move(entry));
  if (!thread) {
    return std::unexpected(ThreadRunError{ThreadRunError::Kind::start_failed,
                                          std::move(thread.error().thread_name),
                                          thread.error().error_code, {}});
  }
  auto joined = thread->join();
  if (!joined) {
    return std::unexpected(ThreadRunError{ThreadRunError::Kind::panicked,
                                          std::move(joined.error().thread_name), 0,
                                          std::move(joined.error().message)});
  }
  return {};
}

}  // namespace detail

ThreadStartFault set_thread_start_fault_for_testing(ThreadStartFault fault) {
  std::lock_guard lock(fault_mutex());
  return std::exchange(fault_slot(), std::move(fault));
}

}  // namespace orbel::core
