#pragma once
// The client of the user's own OpenAI-compatible provider: a JSON call that reads one chat
// completion and a streaming call that reads server-sent text deltas. Both rewrite the answer
// into the gateway's reply envelope, so that everything downstream treats both routes alike.
//
// Calls block the calling thread. A call ends at its deadline, at the 8 MiB reply cap, or as soon
// as the settings generation moves (settings deleted, account changed): the exchange is then
// dropped and the call answers BYOK_REQUEST_CANCELLED. The API key travels in the Authorization
// header only; every buffer that held it or the reply is wiped before it is freed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "account/errors.hpp"
#include "agent/byok/settings_record_internal.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/net/http_client.hpp"
#include "orbel/net/sse.hpp"

namespace orbel::desktop::agent {

// The settings generation: a counter that only grows, with cancellation of every call in flight
// on each bump. Thread-safe.
class ByokGenerationChannel {
 public:
  ByokGenerationChannel() = default;
  ByokGenerationChannel(const ByokGenerationChannel&) = delete;
  ByokGenerationChannel& operator=(const ByokGenerationChannel&) = delete;

  std::uint64_t current() const;
  // Adds one and stops every watching call.
  void bump();

  // While alive, `source` is stopped by the next bump; it is stopped at once when the generation
  // is no longer `expected`.
  class Watch {
   public:
    Watch(ByokGenerationChannel& channel, std::uint64_t expected, std::stop_source source);
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();

   private:
    ByokGenerationChannel& channel_;
    std::list<std::stop_source>::iterator entry_;
  };

 private:
  mutable std::mutex mutex_;
  std::uint64_t value_ = 0;
  std::list<std::stop_source> watchers_;
};

// A provider route ready for calls. The key is wiped when the route is destroyed.
struct ByokRoute {
  StoredByokSettings settings;
  std::string api_key;
  std::shared_ptr<net::HttpTransport> http;
  std::shared_ptr<ByokGenerationChannel> generation;
  std::uint64_t expected_generation = 0;

  ByokRoute() = default;
  ByokRoute(const ByokRoute&) = delete;
  ByokRoute& operator=(const ByokRoute&) = delete;
  ByokRoute(ByokRoute&&) noexcept = default;
  ByokRoute& operator=(ByokRoute&&) noexcept = default;
  ~ByokRoute();
};

enum class ProviderRejectionReason : std::uint8_t {
  Auth,
  Billing,
  NotFound,
  BadRequest,
  UnexpectedStatus,
};
std::string_view provider_rejection_reason_name(ProviderRejectionReason reason) noexcept;

// A failure of a provider call: a rejection by HTTP status, or else an account error kind.
struct ByokCallError {
  account::AccountErrorKind kind = account::AccountErrorKind::ByokUnavailable;
  std::optional<ProviderRejectionReason> rejection;

  static ByokCallError of(account::AccountErrorKind kind) { return {kind, std::nullopt}; }
  static ByokCallError rejected(ProviderRejectionReason reason) {
    return {account::AccountErrorKind::ByokRequestRejected, reason};
  }
  friend bool operator==(const ByokCallError&, const ByokCallError&) = default;
};

struct ByokReply {
  std::string body;  // compact gateway envelope
  std::string request_id;
  ByokReply() = default;
  ByokReply(std::string reply_body, std::string reply_request_id)
      : body(std::move(reply_body)), request_id(std::move(reply_request_id)) {}
  ByokReply(ByokReply&&) noexcept = default;
  ByokReply& operator=(ByokReply&&) noexcept = default;
  ~ByokReply();
};

using ByokCallResult = std::expected<ByokReply, ByokCallError>;
using ByokProgress = std::function<void()>;

inline constexpr std::size_t kMaxByokReplyBytes = 8u << 20;
inline constexpr std::chrono::milliseconds kDefaultByokStreamTimeout{180'000};

ByokCallResult byok_call_json(const ByokRoute& route, const core::JsonValue& request,
                              std::chrono::nanoseconds timeout);
// No deadline: 180 seconds.
ByokCallResult byok_call_stream(const ByokRoute& route, const core::JsonValue& request,
                                std::optional<std::chrono::nanoseconds> timeout,
                                const ByokProgress& progress);

// --- the steps, for tests and the benchmark ---

// The status mapping: nothing for 200.
std::optional<ByokCallError> map_byok_status(int status);
// Whether the Content-Type holds `expected` (ASCII case ignored, parameters ignored).
bool check_response_media_type(std::optional<std::string_view> content_type,
                               std::string_view expected);
// The whole-exchange time-out of a call, at least one millisecond.
std::chrono::milliseconds byok_exchange_timeout(std::optional<std::chrono::nanoseconds> timeout);

// The JSON reply rewritten into the envelope under a fresh "byok-" request id.
std::expected<ByokReply, account::AccountErrorKind> parse_byok_chat_completion(
    std::string_view body, std::string_view model);

struct ByokStreamState {
  // Every event must be UTF-8; only "data:" lines are data.
  net::SseParser reader{{.strict_utf8 = true, .fields_need_colon = true}};
  std::uint64_t received = 0;
  std::string content;
  std::optional<std::string> finish_reason;
  bool done = false;

  ByokStreamState() = default;
  ByokStreamState(const ByokStreamState&) = delete;
  ByokStreamState& operator=(const ByokStreamState&) = delete;
  ~ByokStreamState();
};
account::AccountResult<void> parse_byok_stream_event(ByokStreamState& state, std::string_view chunk,
                                                     const ByokProgress& progress);
std::expected<ByokReply, account::AccountErrorKind> finish_byok_stream(ByokStreamState& state,
                                                                       std::string_view model);

}  // namespace orbel::desktop::agent
