/*
 * Keeps the shared diagnostics state and the counted wake-up channel between recorders and the
 * uploader. A send through the runtime raises the counter and a successful wait on the receiver
 * lowers it; each end marks its own side dead in a state that both hold. The account and
 * installation key slots have separate mutexes, and stopping the uploader combines a stop token, a
 * wake-up and a condition variable. Publication swaps one heap cell into an atomic pointer.
 */
#include "diagnostics/runtime.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <utility>

#include "orbel/core/base/path.hpp"

namespace orbel::desktop::diagnostics {

std::string diagnostics_file_path(std::string_view directory, std::string_view name) {
  return core::join_path(directory, name);
}

// ---------------------------------------------------------------------------------------------
// Wake-up channel: a counter of queued messages under a mutex.

namespace detail {
struct WakeChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  // Messages carry no data, so a count is enough: three sends during a busy round leave 3, and the
  // next three waits return at once.
  std::uint64_t queued = 0;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

DiagnosticsWakeChannel DiagnosticsWakeChannel::make() {
  auto state = std::make_shared<detail::WakeChannelState>();
  return DiagnosticsWakeChannel{DiagnosticsWakeSender(state), DiagnosticsWakeReceiver(state)};
}

void DiagnosticsWakeSender::close() noexcept {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
  }
  // Without this a receiver already blocked in `wait_for` would sleep on to its deadline before it
  // saw the closed channel.
  state_->ready.notify_all();
  state_.reset();
}

DiagnosticsWakeSender& DiagnosticsWakeSender::operator=(DiagnosticsWakeSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

DiagnosticsWakeSender::~DiagnosticsWakeSender() { close(); }

bool DiagnosticsWakeSender::send() const {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    ++state_->queued;
  }
  state_->ready.notify_one();
  return true;
}

DiagnosticsWakeReceiver& DiagnosticsWakeReceiver::operator=(
    DiagnosticsWakeReceiver&& other) noexcept {
  if (this != &other) {
    // The inner scope unlocks before `state_` is replaced: this may be the last handle, and the
    // mutex must not be destroyed while held. No notification is needed, since senders never wait.
    if (state_) {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

DiagnosticsWakeReceiver::~DiagnosticsWakeReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
}

WakeWait DiagnosticsWakeReceiver::wait_for(std::chrono::milliseconds timeout) {
  if (!state_) return WakeWait::Closed;
  std::unique_lock lock(state_->mutex);
  // Fixed once before the loop, so spurious wake-ups do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (state_->queued == 0 && state_->sender_alive) {
    if (state_->ready.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  // Looked at again after a timeout too, so a message that arrives right at the deadline is still
  // taken. With 2 queued and the sender gone, three calls answer Woken, Woken, Closed.
  if (state_->queued > 0) {
    --state_->queued;
    return WakeWait::Woken;
  }
  return state_->sender_alive ? WakeWait::TimedOut : WakeWait::Closed;
}

WakeWait DiagnosticsWakeReceiver::try_receive() {
  return wait_for(std::chrono::milliseconds(0));
}

// ---------------------------------------------------------------------------------------------
// The runtime

DiagnosticsRuntime::DiagnosticsRuntime(std::string directory, DiagnosticsWakeSender wake,
                                       const core::Clock& clock)
    : directory_(std::move(directory)),
      line_file_path_(diagnostics_file_path(directory_, kLineFileName)),
      previous_line_file_path_(diagnostics_file_path(directory_, kPreviousLineFileName)),
      database_path_(diagnostics_file_path(directory_, kDiagnosticsDatabaseFileName)),
      clock_(clock),
      wake_(std::move(wake)) {}

DiagnosticsRuntime::DiagnosticsRuntime(std::string directory, DiagnosticsWakeSender wake)
    : DiagnosticsRuntime(std::move(directory), std::move(wake), diagnostics_system_clock()) {}

void DiagnosticsRuntime::wake_uploader() const noexcept { (void)wake_.send(); }

std::shared_ptr<DiagnosticsAccount> DiagnosticsRuntime::account() const {
  std::lock_guard lock(account_mutex_);
  return account_;
}

void DiagnosticsRuntime::set_account(std::shared_ptr<DiagnosticsAccount> account) {
  // If the slot held the last handle, the old account's destructor runs here; under the mutex, a
  // call from it back into `account()` would lock the same mutex twice.
  std::shared_ptr<DiagnosticsAccount> previous;
  {
    std::lock_guard lock(account_mutex_);
    previous = std::exchange(account_, std::move(account));
  }
  // `previous` is released here, outside the slot's mutex.
}

std::optional<std::string> DiagnosticsRuntime::installation_key() const {
  std::lock_guard lock(installation_key_mutex_);
  return installation_key_;
}

void DiagnosticsRuntime::set_installation_key(std::string key) {
  std::lock_guard lock(installation_key_mutex_);
  installation_key_ = std::move(key);
}

void DiagnosticsRuntime::mark_uploader_running() {
  std::lock_guard lock(uploader_mutex_);
  uploader_running_ = true;
}

void DiagnosticsRuntime::mark_uploader_finished() {
  {
    std::lock_guard lock(uploader_mutex_);
    uploader_running_ = false;
  }
  uploader_finished_.notify_all();
}

bool DiagnosticsRuntime::stop_uploader(std::chrono::milliseconds timeout) {
  // Requested before the wake-up, so an uploader roused by that message already finds the stop
  // set.
  uploader_stop_.request_stop();
  wake_uploader();
  std::unique_lock lock(uploader_mutex_);
  // True at once while nothing is marked running. The mark must therefore be set before the thread
  // starts, or a stop arriving in between would report an uploader finished that is about to run.
  return uploader_finished_.wait_for(lock, timeout, [this] { return !uploader_running_; });
}

const core::Clock& diagnostics_system_clock() {
  // Never destroyed: the panic hook and recorders on other threads may read it while exit runs
  // the static destructors, and a destroyed clock would end the process in a pure virtual call.
  static const core::SystemClock* const clock = new core::SystemClock();
  return *clock;
}

// ---------------------------------------------------------------------------------------------
// Publication: a set-once cell holding a never-freed handle, so readers need no lock and a
// handle they copied stays valid.

namespace {
std::atomic<const std::shared_ptr<DiagnosticsRuntime>*> g_published{nullptr};
}  // namespace

std::shared_ptr<DiagnosticsRuntime> published_diagnostics_runtime() noexcept {
  // Acquire pairs with the release in the publishing exchange, so a reader that sees the pointer
  // also sees the finished handle behind it.
  const auto* cell = g_published.load(std::memory_order_acquire);
  return cell != nullptr ? *cell : nullptr;
}

bool publish_diagnostics_runtime(std::shared_ptr<DiagnosticsRuntime> runtime) {
  if (!runtime || g_published.load(std::memory_order_acquire) != nullptr) return false;
  auto* cell = new std::shared_ptr<DiagnosticsRuntime>(std::move(runtime));
  const std::shared_ptr<DiagnosticsRuntime>* expected = nullptr;
  // Two callers can both pass the check above; the exchange lets one win, and the loser frees its
  // own cell, which no reader has seen.
  if (!g_published.compare_exchange_strong(expected, cell, std::memory_order_acq_rel)) {
    delete cell;
    return false;
  }
  return true;
}

}  // namespace orbel::desktop::diagnostics
