#pragma once
// The one way out to the maker's services: requests with their caps and the secrets they carry
// wiped after use, the account-service request helpers and the checks of JSON and token replies.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/config.hpp"
#include "account/errors.hpp"
#include "orbel/net/http_client.hpp"

namespace orbel::desktop::account {

enum class AccountHttpMethod : std::uint8_t { Get, Post, Patch, Put, Delete };

struct HeaderEntry {
  std::string name;  // lower case
  std::string value;
};

// Header values and the body may hold tokens or codes: both are wiped when the request goes.
struct AccountHttpRequest {
  std::string url;
  AccountHttpMethod method = AccountHttpMethod::Get;
  std::vector<HeaderEntry> headers;
  std::string body;  // empty: no body
  std::chrono::nanoseconds timeout{std::chrono::seconds(15)};
  std::uint64_t response_limit = 0;
  bool allow_loopback_http = false;
  bool allow_query = false;

  AccountHttpRequest() = default;
  AccountHttpRequest(AccountHttpRequest&&) = default;
  AccountHttpRequest& operator=(AccountHttpRequest&&) = default;
  ~AccountHttpRequest();
};

struct AccountHttpResponse {
  std::uint16_t status = 0;
  std::string body;
  std::optional<std::string> content_type;
  std::optional<std::string> cache_control;
  std::optional<std::string> pragma;
  std::optional<std::string> request_id;
};

enum class AccountTransportFailure : std::uint8_t {
  ConnectFailed,
  TimedOut,
  RequestFailed,
  Rejected,
  ResponseLimitExceeded,
};

using TransportResult = std::expected<AccountHttpResponse, AccountTransportFailure>;

// Receives the pieces of a streamed body in order; answers nothing to go on, or the failure that
// ends the reading (and becomes the transport's answer).
using TransportChunkSink =
    std::function<std::optional<AccountTransportFailure>(std::string_view chunk)>;

// Largest piece handed to a sink.
inline constexpr std::size_t kStreamChunkBytes = 8'192;

// Status 200 with a content type that, lower-cased, begins with "text/event-stream".
bool is_event_stream_content_type(std::uint16_t status,
                                  const std::optional<std::string>& content_type);

class AccountHttpTransport {
 public:
  virtual ~AccountHttpTransport();
  // Blocks until the reply body has been read. Consumes the request.
  virtual TransportResult send(AccountHttpRequest request) = 0;
  // As `send`, except that an event-stream reply's body goes to `sink` in pieces of at most
  // kStreamChunkBytes, within `response_limit` in total, and is answered empty. The default
  // reads the reply through `send` and then hands an event-stream body over, which suits fakes.
  virtual TransportResult send_streaming(AccountHttpRequest request,
                                         const TransportChunkSink& sink);
};

// Over the application's HTTP client (redirects off, no proxy, certificates verified).
class DefaultAccountHttpTransport final : public AccountHttpTransport {
 public:
  explicit DefaultAccountHttpTransport(std::shared_ptr<net::HttpTransport> client);
  TransportResult send(AccountHttpRequest request) override;
  TransportResult send_streaming(AccountHttpRequest request,
                                 const TransportChunkSink& sink) override;

 private:
  TransportResult exchange(AccountHttpRequest request, const TransportChunkSink* sink);

  std::shared_ptr<net::HttpTransport> client_;
};

inline constexpr std::size_t kAccountApiBodyLimit = 65'536;
inline constexpr std::uint64_t kAccountApiResponseLimit = 262'144;
inline constexpr std::chrono::seconds kAccountApiTimeout{15};

// `path` joined onto the account origin (scheme and host kept, the path replaced).
std::optional<net::Url> join_account_path(const AccountClientConfig& config,
                                          std::string_view path);

AccountResult<AccountHttpResponse> send_bearer_request(const AccountClientConfig& config,
                                                       AccountHttpMethod method,
                                                       std::string_view path,
                                                       std::string_view token, std::string body);
AccountResult<AccountHttpResponse> post_account_json(const AccountClientConfig& config,
                                                     std::string_view path, std::string body);
TransportResult post_account_form(const AccountClientConfig& config, std::string_view path,
                                  std::string body, std::chrono::nanoseconds timeout);

AccountResult<std::string> encode_form_body(
    const std::vector<std::pair<std::string_view, std::string_view>>& pairs);
AccountResult<void> require_json_content_type(const std::optional<std::string>& content_type);
AccountResult<void> require_no_store_token_response(const AccountHttpResponse& response);

// The first 16 bytes of the content type are exactly "application/json".
bool content_type_begins_with_json(const std::optional<std::string>& content_type);

}  // namespace orbel::desktop::account
