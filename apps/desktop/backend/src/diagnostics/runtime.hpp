#pragma once
// The diagnostics runtime: the state that recording, the uploader and crash handling share for
// the whole process, and the wake-up channel that tells the uploader new events are waiting.
//
// The start-up (`open_diagnostics_store`, store.hpp) creates one runtime and publishes it once,
// process-wide; it is kept until the process exits. Code that runs before publication finds no
// runtime: recording then writes to standard error.
//
// Everything except publication also works on a runtime that was never published, so tests and
// the start-up itself hand a runtime around explicitly.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "orbel/core/base/time.hpp"

namespace orbel::desktop::diagnostics {

// File names inside the diagnostics directory (the application data directory).
inline constexpr std::string_view kDiagnosticsDatabaseFileName = "client-diagnostics.sqlite3";
inline constexpr std::string_view kLineFileName = "diagnostics.jsonl";
inline constexpr std::string_view kPreviousLineFileName = "diagnostics.previous.jsonl";
inline constexpr std::string_view kCrashFileName = "last-client-crash.json";
inline constexpr std::string_view kPendingCrashFileName = "last-client-crash.pending";

// The file `name` in `directory`: core::join_path(directory, name).
std::string diagnostics_file_path(std::string_view directory, std::string_view name);

// ---------------------------------------------------------------------------------------------
// Wake-up channel: an unbounded queue of empty messages. Each message ends at most one wait of
// the receiver, so messages that arrive while the receiver is busy are not lost: each ends one
// later wait. Sending never blocks.

namespace detail {
struct WakeChannelState;
}  // namespace detail

class DiagnosticsWakeReceiver;

// The sending end. Movable, not copyable. When it is destroyed the channel counts as closed
// for the receiver.
class DiagnosticsWakeSender {
 public:
  DiagnosticsWakeSender(DiagnosticsWakeSender&&) noexcept = default;
  DiagnosticsWakeSender& operator=(DiagnosticsWakeSender&&) noexcept;
  DiagnosticsWakeSender(const DiagnosticsWakeSender&) = delete;
  DiagnosticsWakeSender& operator=(const DiagnosticsWakeSender&) = delete;
  ~DiagnosticsWakeSender();

  // Queues one message. False when the receiving end is gone (callers ignore that). Safe from
  // any thread.
  bool send() const;

 private:
  friend struct DiagnosticsWakeChannel;
  explicit DiagnosticsWakeSender(std::shared_ptr<detail::WakeChannelState> state)
      : state_(std::move(state)) {}
  void close() noexcept;

  std::shared_ptr<detail::WakeChannelState> state_;
};

enum class WakeWait {
  Woken,     // a message was taken
  TimedOut,  // the wait ended without a message
  Closed,    // no message is queued and the sending end is gone
};

// The receiving end. Movable, not copyable; used by one thread (the uploader).
class DiagnosticsWakeReceiver {
 public:
  DiagnosticsWakeReceiver(DiagnosticsWakeReceiver&&) noexcept = default;
  DiagnosticsWakeReceiver& operator=(DiagnosticsWakeReceiver&&) noexcept;
  DiagnosticsWakeReceiver(const DiagnosticsWakeReceiver&) = delete;
  DiagnosticsWakeReceiver& operator=(const DiagnosticsWakeReceiver&) = delete;
  ~DiagnosticsWakeReceiver();

  // Takes one queued message, waiting at most `timeout` for one (steady clock). Queued messages
  // are taken before a closed channel is reported.
  WakeWait wait_for(std::chrono::milliseconds timeout);
  // Takes one queued message without waiting: Woken, TimedOut (none queued) or Closed.
  WakeWait try_receive();

 private:
  friend struct DiagnosticsWakeChannel;
  explicit DiagnosticsWakeReceiver(std::shared_ptr<detail::WakeChannelState> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::WakeChannelState> state_;
};

struct DiagnosticsWakeChannel {
  DiagnosticsWakeSender sender;
  DiagnosticsWakeReceiver receiver;

  static DiagnosticsWakeChannel make();
};

// ---------------------------------------------------------------------------------------------
// The account side of uploads. The account runtime implements this; until it is handed over,
// the runtime's slot is empty and the uploader idles.

// Where to post diagnostics and with which credentials.
struct ClientDiagnosticsTarget {
  std::string url;                          // absolute URL of "/v1/client-diagnostics"
  std::optional<std::string> access_token;  // only while it stays valid for more than 60 s
};

class DiagnosticsAccount {
 public:
  virtual ~DiagnosticsAccount() = default;

  // The upload target, or nothing when the account runtime has no usable service
  // configuration or cannot form the URL. Sends nothing; never fails. Safe from any thread.
  virtual std::optional<ClientDiagnosticsTarget> post_client_diagnostics() const = 0;
};

// ---------------------------------------------------------------------------------------------
// The runtime

// The connection that this process's outbox inserts reuse (store.cpp).
struct OutboxConnection;

// The process's diagnostics state. Not copyable or movable; shared by `std::shared_ptr` between
// the published cell and the uploader thread. All members are safe to use from any thread.
class DiagnosticsRuntime {
 public:
  // A runtime for the diagnostics directory `directory`, sending wake-ups on `wake`. `clock`
  // gives every "now" of the diagnostics code (event times, retention, receipts, retries) and
  // must outlive the runtime.
  DiagnosticsRuntime(std::string directory, DiagnosticsWakeSender wake, const core::Clock& clock);
  // As above on the system clock.
  DiagnosticsRuntime(std::string directory, DiagnosticsWakeSender wake);
  DiagnosticsRuntime(const DiagnosticsRuntime&) = delete;
  DiagnosticsRuntime& operator=(const DiagnosticsRuntime&) = delete;

  const std::string& directory() const noexcept { return directory_; }
  // directory/"diagnostics.jsonl" and its rotated sibling "diagnostics.previous.jsonl".
  const std::string& line_file_path() const noexcept { return line_file_path_; }
  const std::string& previous_line_file_path() const noexcept { return previous_line_file_path_; }
  // directory/"client-diagnostics.sqlite3".
  const std::string& database_path() const noexcept { return database_path_; }
  const core::Clock& clock() const noexcept { return clock_; }

  // Serialises appends and rotations of the line files within the process. Guards no data;
  // never held during database work.
  std::mutex& line_file_mutex() const noexcept { return line_file_mutex_; }

  // Serialises this process's outbox inserts (`insert_diagnostic_outbox`), held for the insert
  // and its retention pass. Recorders on many threads then queue here in turn instead of
  // polling for SQLite's write lock, where under load some would pass the 2 s busy timeout and
  // lose their event. Other writers (the uploader, other processes) still meet the inserts
  // through the busy timeout. Never held together with another diagnostics lock.
  std::mutex& outbox_insert_mutex() const noexcept { return outbox_insert_mutex_; }

  // The connection the outbox inserts keep open between events; empty until the first insert
  // and after a failure. Used only under `outbox_insert_mutex`.
  std::shared_ptr<OutboxConnection>& outbox_connection() const noexcept {
    return outbox_connection_;
  }

  // Sends one wake-up message to the uploader; a closed channel is ignored.
  void wake_uploader() const noexcept;

  // The account slot: empty until the account runtime is handed over. Each access holds the
  // slot's own mutex only while the handle is copied or replaced.
  std::shared_ptr<DiagnosticsAccount> account() const;
  void set_account(std::shared_ptr<DiagnosticsAccount> account);

  // The installation key slot ("sha256:" + 64 hex digits), empty until it is derived.
  std::optional<std::string> installation_key() const;
  void set_installation_key(std::string key);

  // The uploader thread's end. The thread runs until the process ends, but it must not run
  // while exit destroys the statics it reads (its JSON records among them), so the end of the
  // application stops it first: the token asks the loop to end (and cancels a request in
  // flight); the thread's body is marked running before it starts and finished when it returns.
  std::stop_token uploader_stop_token() const noexcept { return uploader_stop_.get_token(); }
  void mark_uploader_running();
  void mark_uploader_finished();
  // Requests the stop, wakes the uploader and waits at most `timeout` (steady clock) for its
  // thread to finish. True when no uploader thread runs any more.
  bool stop_uploader(std::chrono::milliseconds timeout);

 private:
  std::string directory_;
  std::string line_file_path_;
  std::string previous_line_file_path_;
  std::string database_path_;
  const core::Clock& clock_;
  DiagnosticsWakeSender wake_;
  mutable std::mutex line_file_mutex_;
  mutable std::mutex outbox_insert_mutex_;
  mutable std::shared_ptr<OutboxConnection> outbox_connection_;
  mutable std::mutex account_mutex_;
  std::shared_ptr<DiagnosticsAccount> account_;
  mutable std::mutex installation_key_mutex_;
  std::optional<std::string> installation_key_;
  std::stop_source uploader_stop_;
  std::mutex uploader_mutex_;
  std::condition_variable uploader_finished_;
  bool uploader_running_ = false;  // guarded by `uploader_mutex_`
};

// The process's system clock, for code that has no clock handed to it. It is never destroyed,
// so it stays usable to the end of the process, static destructors included (the panic hook and
// a recorder on another thread may still read it then).
const core::Clock& diagnostics_system_clock();

// The published runtime, or null before `open_diagnostics_store` has published one. Once it
// answers a runtime it answers the same one until the process exits. Lock-free.
std::shared_ptr<DiagnosticsRuntime> published_diagnostics_runtime() noexcept;

// Fills the process-wide cell once. Answers false, keeping the first runtime, when the cell
// was already filled. Used by `open_diagnostics_store` only.
bool publish_diagnostics_runtime(std::shared_ptr<DiagnosticsRuntime> runtime);

}  // namespace orbel::desktop::diagnostics
