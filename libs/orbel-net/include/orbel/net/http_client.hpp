#pragma once
// The one HTTP client, for every call to the maker's services (accounts, sync, the model
// gateway, diagnostics). It knows nothing of those services.
//
// Rules every request follows, whoever sends it:
// - the URL (read by the WHATWG parser, orbel/net/url.hpp, whose serialization is what is sent)
//   must be https, or plain http to a loopback address (127.0.0.0/8, ::1; never a name, since a
//   name may resolve elsewhere), which only tests and local fakes use; anything else is refused
//   before a byte is sent, so a credential can never travel in the clear;
// - TLS certificates and host names are always verified;
// - redirects are never followed: a 3xx reply is answered as it came;
// - the whole exchange (connecting, sending, reading the reply) has a deadline;
// - a reply body larger than the cap fails the request instead of growing without bound;
// - a request can be cancelled from another thread through a std::stop_token;
// - no request goes through a proxy, whatever the environment names;
// - a request reaches the server at most once unless a second arrival is harmless: a GET, a
//   HEAD or one with a non-empty Idempotency-Key header may go out on an idle kept-alive
//   connection, and libcurl sends it once more on a new connection when that one turns out to
//   have been closed before any reply came; every other request goes out on a new connection,
//   and such a close fails it with Transport;
// - header lines handed to libcurl are wiped before they are freed.
//
// `send` reads a reply whole into memory; `send_events` reads a stream of server-sent events
// and hands each event to a callback as it arrives. Both follow every rule above, the deadline
// and the cap included (the cap counts every byte of the stream).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/base/try.hpp"

namespace orbel::net {

struct SseEvent;  // orbel/net/sse.hpp

// Receives each event of a stream, on the thread that called `send_events`, while the exchange
// runs. What it throws ends the exchange and is thrown on out of `send_events`.
using SseHandler = std::function<void(const SseEvent&)>;

enum class HttpMethod { Get, Post, Put, Patch, Delete, Head };

// "GET", "POST", ...
std::string_view http_method_name(HttpMethod method) noexcept;

struct HttpHeader {
  std::string name;
  std::string value;

  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

// Decides, once the status and headers of the final reply are known, whether `send_stream`
// hands its body on in pieces (true) or reads it whole (false).
using StreamDecider = std::function<bool(int status, const std::vector<HttpHeader>& headers)>;

// Receives the pieces of a streamed body in order, on the calling thread, while the exchange
// runs; answers false to stop the exchange (which then fails with Transport).
using BodyChunkHandler = std::function<bool(std::string_view chunk)>;

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  // Sent in this order. Names and values must not hold CR, LF or NUL; a name must not be empty
  // or hold ':' or blanks.
  std::vector<HttpHeader> headers;
  // Sent as given (with a Content-Length). Ignored for GET and HEAD, which send no body.
  std::string body;
  // Replaces the client's whole-exchange deadline for this request when set.
  std::optional<std::chrono::milliseconds> timeout;
  // Replaces the client's reply cap for this request when set. A reply that declares a longer
  // body is refused before any of it is read.
  std::optional<std::size_t> max_response_bytes;
};

struct HttpResponse {
  int status = 0;
  // The headers of the final reply (interim 1xx replies are dropped), names as the server wrote
  // them, values with surrounding blanks trimmed, in arrival order.
  std::vector<HttpHeader> headers;
  std::string body;

  // The value of the first header named `name` (ASCII case-insensitive), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpError {
  enum class Kind {
    InvalidRequest,    // a malformed URL or header, or a scheme other than http/https
    InsecureUrl,       // plain http to a host that is not loopback
    Connect,           // the host could not be resolved or reached
    Tls,               // the TLS handshake or certificate check failed
    Timeout,           // the deadline passed before the reply was complete
    ResponseTooLarge,  // the reply body passed the client's cap
    Cancelled,         // the caller's stop token asked to stop
    Transport,         // any other failure of the exchange (connection reset, bad reply, ...)
  };
  Kind kind = Kind::Transport;
  std::string message;  // English, for logs; never holds header values or bodies
};

// "InvalidRequest", "InsecureUrl", ...
std::string_view http_error_kind_name(HttpError::Kind kind) noexcept;

// How a URL may be used.
enum class UrlSecurity {
  Https,         // encrypted; credentials may be sent
  LoopbackHttp,  // plain http to this machine; credentials may be sent (they never leave it)
};

// Checks `url` against the scheme and host rules above: InvalidRequest for text that is not an
// absolute http(s) URL with a host, InsecureUrl for plain http to any other host. Scheme and
// host are compared ignoring ASCII case; numeric IPv4 forms such as "127.1" count as what they
// stand for.
std::expected<UrlSecurity, HttpError> check_url_security(std::string_view url);

// Something that sends one HTTP request and answers the reply. The application's is
// `HttpClient`; tests of callers put a recording fake in its place.
// Implementations must be safe to call from several threads at once.
class HttpTransport {
 public:
  HttpTransport() = default;
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;
  virtual ~HttpTransport();

  // Sends `request` and waits for the whole reply. Every HTTP status is an answer (4xx, 5xx and
  // 3xx included); only a failure to complete the exchange is an error. `cancel` may be a
  // default token (never stops).
  virtual std::expected<HttpResponse, HttpError> send(const HttpRequest& request,
                                                      std::stop_token cancel) = 0;

  // Sends `request` and, when the reply is a stream of server-sent events (status 200 and
  // content type text/event-stream), hands each complete event to `on_event` as it arrives; an
  // event cut off by the end of the stream is dropped. The answer holds the status and headers,
  // and an empty body for an event stream; any other reply is answered as `send` answers it,
  // with no events. The default reads the whole reply through `send` and then hands its events
  // over, which suits fakes; `HttpClient` streams.
  virtual std::expected<HttpResponse, HttpError> send_events(const HttpRequest& request,
                                                             const SseHandler& on_event,
                                                             std::stop_token cancel);

  // Sends `request`; when `decide` accepts the final reply, hands its body to `on_chunk` as it
  // arrives (the cap counts every byte) and answers the status and headers with an empty body;
  // otherwise answers as `send` does. The default reads the reply through `send` and hands an
  // accepted body over in one piece, which suits fakes; `HttpClient` streams.
  virtual std::expected<HttpResponse, HttpError> send_stream(const HttpRequest& request,
                                                             const StreamDecider& decide,
                                                             const BodyChunkHandler& on_chunk,
                                                             std::stop_token cancel);
};

// Whether `response` is an event stream as `send_events` reads it.
bool is_event_stream(const HttpResponse& response);

struct HttpClientOptions {
  std::chrono::milliseconds connect_timeout{5000};
  // The deadline of the whole exchange, connecting included.
  std::chrono::milliseconds timeout{15000};
  // Reply bodies longer than this fail with ResponseTooLarge; for an event stream, the bytes of
  // the whole stream.
  std::size_t max_response_bytes = 8u << 20;
  // Sent as User-Agent unless a request sets its own; empty sends none.
  std::string user_agent;
  // A PEM file of certificate authorities to trust instead of the system's, for tests that run
  // a TLS fake with a CA of their own. Empty: the system's trust store. Verification stays on
  // either way.
  std::string ca_file;
};

// The libcurl-backed client. It keeps only connections and TLS sessions between requests (a
// later request to the same origin may reuse an idle connection, verified as when it was made;
// one that must not arrive twice opens its own, at the price of a TCP and TLS handshake);
// one client may serve any number of threads at once. Cancellation takes effect within a
// moment: a waiting exchange is woken as soon as the token is stopped.
class HttpClient final : public HttpTransport {
 public:
  explicit HttpClient(HttpClientOptions options);
  ~HttpClient() override;

  std::expected<HttpResponse, HttpError> send(const HttpRequest& request,
                                              std::stop_token cancel) override;
  std::expected<HttpResponse, HttpError> send_events(const HttpRequest& request,
                                                     const SseHandler& on_event,
                                                     std::stop_token cancel) override;

  std::expected<HttpResponse, HttpError> send_stream(const HttpRequest& request,
                                                     const StreamDecider& decide,
                                                     const BodyChunkHandler& on_chunk,
                                                     std::stop_token cancel) override;

  const HttpClientOptions& options() const noexcept { return options_; }

 private:
  struct Streaming;
  struct Shared;
  // Runs one exchange; `streaming`, when given, receives a reply it accepts piece by piece.
  std::expected<HttpResponse, HttpError> perform(const HttpRequest& request,
                                                 const Streaming* streaming,
                                                 std::stop_token cancel);

  HttpClientOptions options_;
  std::unique_ptr<Shared> shared_;  // the connection and TLS session caches of its requests
};

// Initialises libcurl for the process (once; later calls answer the first result) and checks
// that it can speak TLS. `HttpClient::send` calls it itself and fails with Transport when it
// failed; a caller that must know at start-up whether requests can work at all (a thread that
// ends when it cannot build its client) asks first.
std::expected<void, HttpError> ensure_http_client_ready();

// Frees the TLS library's per-thread state (its error queue and caches) of the calling thread. A
// long-lived thread that made requests calls it when it is done with them and before it tells
// anyone it has finished: a process that exits right after would otherwise still hold that state
// on a thread that has not yet run its exit handlers, and report it as leaked.
void release_thread_http_state() noexcept;

}  // namespace orbel::net
