/*
 * Sends HTTP requests through libcurl and turns each outcome into a reply or a typed error. The
 * three client entry points meet in `perform`, which checks the URL and headers, configures an
 * easy handle, and drives it on a multi handle private to that exchange, so that another thread
 * can wake it for cancellation. While libcurl runs, `on_header` and `on_body` fill one `Exchange`
 * on the caller's stack, and `on_body` either stores the bytes or passes them to the caller's
 * handlers. What the callbacks recorded then decides, together with libcurl's result code, what
 * the caller gets. Between requests a client keeps just its options and the share object holding
 * the caches; the process-wide libcurl set-up runs once, before a handle is made.
 */
#include "orbel/net/http_client.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <string.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "orbel/net/sse.hpp"
#include "orbel/net/url.hpp"

namespace orbel::net {

namespace {

// Handles ASCII alone, so the process locale cannot change how header names compare.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because `std::equal` walks `b` for as long as `a` lasts and would
  // otherwise run past a shorter `b`.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // CR and LF are dropped at the back only: libcurl hands over header lines with their line end
  // still attached.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

HttpError error(HttpError::Kind kind, std::string message) { return {kind, std::move(message)}; }

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Header lines may carry bearer tokens: their copies are overwritten before libcurl frees them.
struct HeaderList {
  std::unique_ptr<curl_slist, SlistDeleter> list;

  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() {
    // This body runs before the member `list` is destroyed, so the lines are still allocated here
    // and are freed just afterwards. `strlen` covers the whole line because `check_headers` has
    // refused values with a NUL.
    for (curl_slist* item = list.get(); item != nullptr; item = item->next) {
      if (item->data != nullptr) {
        ::explicit_bzero(item->data, std::strlen(item->data));
      }
    }
  }

  // Takes the line and wipes it once libcurl has its own copy.
  bool add(std::string line) {
    // The append copies the text and answers the head of the list, or null on failure with the old
    // list left as it was and still owned by `list`.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    ::explicit_bzero(line.data(), line.size());
    // For a list that already has items, `next` is the very pointer `list` holds. Ownership is
    // released before the reset, since a plain reset would free the list it had just taken.
    if (next == nullptr) return false;
    (void)list.release();
    list.reset(next);
    return true;
  }
};

// Accepts the printable ASCII characters other than space and ':'. Bytes from 0x80 up fail whether
// `char` is signed (they are negative, so below ' ') or unsigned (they are above 0x7f).
bool is_header_name_char(char c) {
  return c > ' ' && c < 0x7f && c != ':';
}

// Runs before a header line is built, because a CR LF inside a name or value would end the line
// early and begin another header. An empty value passes and gets a special form in `perform`.
std::expected<void, HttpError> check_headers(const std::vector<HttpHeader>& headers) {
  for (const HttpHeader& header : headers) {
    if (header.name.empty() ||
        !std::all_of(header.name.begin(), header.name.end(), is_header_name_char)) {
      return std::unexpected(error(HttpError::Kind::InvalidRequest, "invalid header name"));
    }
    // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
    // end before it.
    if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      // The name may go into the message because it has passed the check above; the value stays
      // out, as it may be a credential.
      return std::unexpected(error(HttpError::Kind::InvalidRequest,
                                   "header " + header.name + " holds a line break or NUL"));
    }
  }
  return {};
}

// Tells `perform` whether the caller set a header itself, in which case the client's own default
// for it is left out.
bool has_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [name](const HttpHeader& header) {
    return equals_ignoring_ascii_case(header.name, name);
  });
}

// A GET or HEAD changes nothing, and the service answers a second request under the same
// idempotency key from its record of the first.
bool may_arrive_twice(const HttpRequest& request) {
  // An Idempotency-Key with an empty value does not count, so such a POST still gets a new
  // connection.
  if (request.method == HttpMethod::Get || request.method == HttpMethod::Head) return true;
  return std::any_of(request.headers.begin(), request.headers.end(), [](const HttpHeader& header) {
    return equals_ignoring_ascii_case(header.name, "Idempotency-Key") && !header.value.empty();
  });
}

// Used by the streaming path and by `is_event_stream`, so both judge a reply alike. The first
// Content-Type header decides, even when a later one differs.
bool is_event_stream_reply(long status, const std::vector<HttpHeader>& headers) {
  if (status != 200) return false;
  for (const HttpHeader& header : headers) {
    if (!equals_ignoring_ascii_case(header.name, "Content-Type")) continue;
    std::string_view type = header.value;
    // Parameters are cut off before comparing: in "text/event-stream; charset=utf-8" the ';' is at
    // index 17, which leaves "text/event-stream". Without a ';', `find` gives npos and the whole
    // value is kept.
    type = trim_blanks(type.substr(0, type.find(';')));
    return equals_ignoring_ascii_case(type, "text/event-stream");
  }
  return false;
}

// What one exchange collects while libcurl runs it.
struct Exchange {
  // Lets `on_body` ask for the status code, which is not among its arguments.
  CURL* handle = nullptr;
  std::size_t max_body = 0;
  // Tells a stop caused by the cap from other stops, since libcurl reports both as the same write
  // error.
  bool body_too_large = false;
  std::string body;
  std::vector<HttpHeader> headers;
  // Set for `send_events`: an event-stream reply goes to the parser instead of `body`.
  const SseHandler* on_event = nullptr;
  // Set for `send_stream`: an accepted reply goes to these instead of `body`.
  const StreamDecider* decide = nullptr;
  const BodyChunkHandler* on_chunk = nullptr;
  std::optional<bool> streaming;  // decided at the first body byte
  SseParser parser;
  // Body bytes counted against the cap when streaming. It stays at or below `max_body`, so
  // `max_body - streamed` cannot wrap around.
  std::size_t streamed = 0;
  // What the event handler threw; it may not cross libcurl's C frames.
  std::exception_ptr thrown;
};

// libcurl calls this for each piece of the body. Answering the full length continues the transfer;
// answering less makes libcurl abort it. The reason for an abort is left in `exchange`, where
// `perform` looks for it.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* context) {
  auto& exchange = *static_cast<Exchange*>(context);
  const std::size_t length = size * count;
  // The choice is made once and kept in `streaming`, so one body is never split between the
  // handler and the buffer. By the first body byte the final reply's headers have been collected.
  // When `on_event` is null, `decide` must be set along with `on_chunk`.
  if ((exchange.on_event != nullptr || exchange.on_chunk != nullptr) && !exchange.streaming) {
    long status = 0;
    curl_easy_getinfo(exchange.handle, CURLINFO_RESPONSE_CODE, &status);
    exchange.streaming = exchange.on_event != nullptr
                             ? is_event_stream_reply(status, exchange.headers)
                             : (*exchange.decide)(static_cast<int>(status), exchange.headers);
  }
  if (exchange.streaming.value_or(false) && exchange.on_chunk != nullptr) {
    // The part within the cap is still delivered. With a cap of 10, 8 bytes streamed and a piece
    // of 5, `fits` is 2: the handler gets 2 bytes, `streamed` becomes 10, and the exchange then
    // fails as too large.
    const std::size_t fits = std::min(length, exchange.max_body - exchange.streamed);
    exchange.streamed += fits;
    bool more = true;
    try {
      // Once the cap is used up, `fits` is 0 and the handler is not called with an empty piece.
      if (fits > 0) more = (*exchange.on_chunk)(std::string_view(data, fits));
    } catch (...) {
      exchange.thrown = std::current_exception();
      return 0;
    }
    // No flag is set here, so the write error that follows is reported as Transport.
    if (!more) return 0;
    if (fits < length) {
      exchange.body_too_large = true;
      return 0;
    }
    return length;
  }
  if (exchange.streaming.value_or(false)) {
    // The events that end within the cap are handed over, however the bytes were cut.
    const std::size_t fits = std::min(length, exchange.max_body - exchange.streamed);
    exchange.streamed += fits;
    try {
      exchange.parser.feed(std::string_view(data, fits), *exchange.on_event);
    } catch (...) {
      exchange.thrown = std::current_exception();
      return 0;
    }
    if (fits < length) {
      exchange.body_too_large = true;
      return 0;
    }
    return length;
  }
  // Written as a subtraction so that no sum can overflow; the buffer never holds more than
  // `max_body`. With a cap of 10 and 8 bytes stored, a piece of 2 still fits and one of 3 fails
  // the request without being stored.
  if (length > exchange.max_body - exchange.body.size()) {
    exchange.body_too_large = true;
    return 0;  // makes libcurl stop with CURLE_WRITE_ERROR
  }
  exchange.body.append(data, length);
  return length;
}

// libcurl hands over one complete header line per call, status lines and the closing blank line
// included. Each path answers the full length, so a line that cannot be read is skipped and does
// not end the exchange.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* context) {
  auto& exchange = *static_cast<Exchange*>(context);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new status line: whatever came before belonged to an interim reply.
    exchange.headers.clear();
    return length;
  }
  // The folded text is joined to the previous value with one space: "a" followed by a line holding
  // a tab and "b" becomes "a b". A continuation with no header before it is dropped.
  if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    // An obsolete folded continuation of the previous header's value.
    if (!exchange.headers.empty()) {
      std::string_view more = trim_blanks(line);
      if (!more.empty()) {
        exchange.headers.back().value.push_back(' ');
        exchange.headers.back().value.append(more);
      }
    }
    return length;
  }
  const auto colon = line.find(':');
  // The blank line arrives as CR LF, has no colon and is skipped here.
  if (colon == std::string_view::npos || colon == 0) return length;  // the blank line, or junk
  exchange.headers.push_back(
      {std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1)))});
  return length;
}

// Sorts libcurl's codes into the kinds callers act on. CURLE_WRITE_ERROR, which an abort in
// `on_body` produces, falls to Transport, so `perform` looks at `body_too_large` before asking
// here.
HttpError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::Timeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpError::Kind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return HttpError::Kind::Tls;
    // Comes from CURLOPT_MAXFILESIZE_LARGE, for instance when the declared Content-Length is over
    // the cap; bodies of undeclared length are counted in `on_body`.
    case CURLE_FILESIZE_EXCEEDED:
      return HttpError::Kind::ResponseTooLarge;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return HttpError::Kind::InvalidRequest;
    default:
      return HttpError::Kind::Transport;
  }
}

}  // namespace

// `perform` sends these names as the method of PUT, PATCH and DELETE requests, so they must stay
// exact. The return after the switch serves a value outside the enumerators.
std::string_view http_method_name(HttpMethod method) noexcept {
  switch (method) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Put:
      return "PUT";
    case HttpMethod::Patch:
      return "PATCH";
    case HttpMethod::Delete:
      return "DELETE";
    case HttpMethod::Head:
      return "HEAD";
  }
  return "GET";
}

std::string_view http_error_kind_name(HttpError::Kind kind) noexcept {
  switch (kind) {
    case HttpError::Kind::InvalidRequest:
      return "InvalidRequest";
    case HttpError::Kind::InsecureUrl:
      return "InsecureUrl";
    case HttpError::Kind::Connect:
      return "Connect";
    case HttpError::Kind::Tls:
      return "Tls";
    case HttpError::Kind::Timeout:
      return "Timeout";
    case HttpError::Kind::ResponseTooLarge:
      return "ResponseTooLarge";
    case HttpError::Kind::Cancelled:
      return "Cancelled";
    case HttpError::Kind::Transport:
      return "Transport";
  }
  return "Transport";
}

// The view points into this response's own `headers`, so it lasts only as long as they stay
// unchanged. Later headers of the same name, such as repeated Set-Cookie lines, must be read from
// `headers`.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const HttpHeader& candidate : headers) {
    if (equals_ignoring_ascii_case(candidate.name, name)) return std::string_view(candidate.value);
  }
  return std::nullopt;
}

void release_thread_http_state() noexcept { OPENSSL_thread_stop(); }

std::expected<void, HttpError> ensure_http_client_ready() {
  static std::once_flag once;
  static std::expected<void, HttpError> result;
  // Threads that arrive during the first call wait for it, so none reads `result` half written. A
  // default `std::expected<void, ...>` counts as success, which is why only the failures assign
  // it.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      result = std::unexpected(error(HttpError::Kind::Transport, "libcurl failed to initialise"));
      return;
    }
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
      result = std::unexpected(error(HttpError::Kind::Transport, "libcurl has no TLS support"));
    }
  });
  return result;
}

namespace {

// The URL as the WHATWG parser reads it, with how it may be used. libcurl is handed the parsed
// URL's serialization, so the host that was checked is the host that is reached.
struct CheckedUrl {
  UrlSecurity security;
  std::string href;
};

std::expected<CheckedUrl, HttpError> check_url(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(error(HttpError::Kind::InvalidRequest, "URL holds a NUL byte"));
  }
  auto url = parse_url(text);
  if (!url) {
    return std::unexpected(
        error(HttpError::Kind::InvalidRequest, "not an absolute http or https URL"));
  }
  // The parser answers only http and https, so whatever passes this line is plain http and must
  // name a loopback address.
  if (url->scheme == "https") return CheckedUrl{UrlSecurity::Https, url->href()};
  if (!url_host_is_loopback_address(*url)) {
    return std::unexpected(error(HttpError::Kind::InsecureUrl,
                                 "plain http is allowed only to this machine, not to " + url->host));
  }
  return CheckedUrl{UrlSecurity::LoopbackHttp, url->href()};
}

}  // namespace

std::expected<UrlSecurity, HttpError> check_url_security(std::string_view url) {
  auto checked = ORBEL_TRY(check_url(url));
  return checked.security;
}

HttpTransport::~HttpTransport() = default;

// One share per client: its requests reuse each other's idle connections, TLS sessions and
// name lookups. libcurl calls the lock functions around every use from any thread.
struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Shared() {
    // A constructor cannot answer an error, so the share stays null; `perform` asks again and
    // reports the stored failure.
    if (!ensure_http_client_ready()) return;
    share = curl_share_init();
    if (share == nullptr) return;
    bool ok = curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock) == CURLSHE_OK &&
              curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) == CURLSHE_OK &&
              curl_share_setopt(share, CURLSHOPT_USERDATA, this) == CURLSHE_OK;
    for (curl_lock_data data :
         {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS}) {
      ok = ok && curl_share_setopt(share, CURLSHOPT_SHARE, data) == CURLSHE_OK;
    }
    if (!ok) {
      curl_share_cleanup(share);
      share = nullptr;  // requests then run unshared, as correct and only slower
    }
  }
  ~Shared() {
    // libcurl refuses to free a share that a handle still uses, so a client must outlive its
    // running requests. The mutexes are members and still exist while this body runs.
    if (share != nullptr) curl_share_cleanup(share);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // `data` picks the mutex, so work on the DNS cache does not hold up work on TLS sessions. The
  // access kind is ignored: readers exclude each other too.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* context) {
    static_cast<Shared*>(context)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* context) {
    static_cast<Shared*>(context)->locks[data].unlock();
  }
};

HttpClient::HttpClient(HttpClientOptions options)
    : options_(std::move(options)), shared_(std::make_unique<Shared>()) {}

HttpClient::~HttpClient() = default;

bool is_event_stream(const HttpResponse& response) {
  return is_event_stream_reply(response.status, response.headers);
}

std::expected<HttpResponse, HttpError> HttpTransport::send_events(const HttpRequest& request,
                                                                  const SseHandler& on_event,
                                                                  std::stop_token cancel) {
  auto response = send(request, cancel);
  if (!response || !is_event_stream(*response)) return response;
  SseParser parser;
  // The whole body goes in at once. An event without its closing blank line stays in the parser
  // and is dropped with it.
  parser.feed(response->body, on_event);
  response->body.clear();
  return response;
}

std::expected<HttpResponse, HttpError> HttpTransport::send_stream(const HttpRequest& request,
                                                                  const StreamDecider& decide,
                                                                  const BodyChunkHandler& on_chunk,
                                                                  std::stop_token cancel) {
  auto response = send(request, cancel);
  if (!response || !decide(response->status, response->headers)) return response;
  // An empty body is not offered to the handler, and the reply then succeeds without a call to it.
  if (!response->body.empty() && !on_chunk(response->body)) {
    return std::unexpected(HttpError{HttpError::Kind::Transport, "stopped by the body handler"});
  }
  response->body.clear();
  return response;
}

// Carries the caller's handlers into `perform`. Either `on_event` alone is set, or `decide` and
// `on_chunk` together. The pointers are borrowed, which works because `perform` returns only after
// the exchange has ended.
struct HttpClient::Streaming {
  const SseHandler* on_event = nullptr;
  const StreamDecider* decide = nullptr;
  const BodyChunkHandler* on_chunk = nullptr;
};

std::expected<HttpResponse, HttpError> HttpClient::send_stream(const HttpRequest& request,
                                                               const StreamDecider& decide,
                                                               const BodyChunkHandler& on_chunk,
                                                               std::stop_token cancel) {
  const Streaming streaming{nullptr, &decide, &on_chunk};
  return perform(request, &streaming, std::move(cancel));
}

std::expected<HttpResponse, HttpError> HttpClient::send(const HttpRequest& request,
                                                        std::stop_token cancel) {
  return perform(request, nullptr, std::move(cancel));
}

std::expected<HttpResponse, HttpError> HttpClient::send_events(const HttpRequest& request,
                                                               const SseHandler& on_event,
                                                               std::stop_token cancel) {
  const Streaming streaming{&on_event, nullptr, nullptr};
  return perform(request, &streaming, std::move(cancel));
}

// Blocks the calling thread until the exchange ends, and runs the handlers on that thread. The
// order matters: the checks come before a handle exists, every option is set before the transfer
// starts, and the handle leaves the multi handle before the outcome is read.
std::expected<HttpResponse, HttpError> HttpClient::perform(const HttpRequest& request,
                                                           const Streaming* streaming,
                                                           std::stop_token cancel) {
  ORBEL_TRY(ensure_http_client_ready());
  auto checked = ORBEL_TRY(check_url(request.url));
  ORBEL_TRY(check_headers(request.headers));
  if (cancel.stop_requested()) {
    return std::unexpected(error(HttpError::Kind::Cancelled, "cancelled before sending"));
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return std::unexpected(error(HttpError::Kind::Transport, "out of memory"));
  CURL* handle = easy.get();

  // libcurl holds the address of this object for its callbacks, so it must stay in place until the
  // handle has been removed from the multi handle.
  Exchange exchange;
  exchange.handle = handle;
  exchange.max_body = request.max_response_bytes.value_or(options_.max_response_bytes);
  if (streaming != nullptr) {
    exchange.on_event = streaming->on_event;
    exchange.decide = streaming->decide;
    exchange.on_chunk = streaming->on_chunk;
  }
  // libcurl writes details of a failure here during the transfer. It starts zeroed, so an empty
  // text means there were none.
  char error_text[CURL_ERROR_SIZE] = {};

  HeaderList headers;
  bool headers_ok = true;
  // A line that ends right after the colon tells libcurl to leave a header out, as "Expect:" does
  // below. A caller's empty value therefore cannot be written that way and needs the semicolon
  // form.
  for (const HttpHeader& header : request.headers) {
    // "Name;" is libcurl's way to send a header with an empty value.
    headers_ok &= headers.add(header.value.empty() ? header.name + ";"
                                                   : header.name + ": " + header.value);
  }
  // libcurl would otherwise add headers of its own choosing: a 100-continue handshake that
  // stalls large bodies, and a form content type for bodies the caller did not label.
  if (!has_header(request.headers, "Expect")) headers_ok &= headers.add("Expect:");
  const bool sends_body = request.method != HttpMethod::Get && request.method != HttpMethod::Head;
  if (sends_body && !has_header(request.headers, "Content-Type")) {
    headers_ok &= headers.add("Content-Type:");
  }
  if (!headers_ok) return std::unexpected(error(HttpError::Kind::Transport, "out of memory"));

  const auto timeout = request.timeout.value_or(options_.timeout);
  bool set_ok = true;
  // Collects failures so that one test after the last option covers them all. A request must not
  // go out with, say, certificate checking or the deadline not applied.
  auto set = [&set_ok](CURLcode code) { set_ok &= (code == CURLE_OK); };
  if (shared_->share != nullptr) set(curl_easy_setopt(handle, CURLOPT_SHARE, shared_->share));
  set(curl_easy_setopt(handle, CURLOPT_URL, checked.href.c_str()));
  set(curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L));
  if (!options_.ca_file.empty()) {
    set(curl_easy_setopt(handle, CURLOPT_CAINFO, options_.ca_file.c_str()));
  }
  // No proxy ever, also none named by the environment: the maker's services are reached
  // directly, and a proxy would see every credential of a loopback request.
  set(curl_easy_setopt(handle, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(handle, CURLOPT_NOPROXY, "*"));
  set(curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(options_.connect_timeout.count())));
  set(curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())));
  set(curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(exchange.max_body)));
  set(curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text));
  set(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &on_body));
  set(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange));
  set(curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &on_header));
  set(curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange));
  set(curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.list.get()));
  if (!options_.user_agent.empty() && !has_header(request.headers, "User-Agent")) {
    set(curl_easy_setopt(handle, CURLOPT_USERAGENT, options_.user_agent.c_str()));
  }
  // libcurl sends a request once more, on a new connection, when the idle connection it reused
  // turns out to have been closed before any reply came; it cannot be told not to. The service
  // may well have acted on the first copy, so a request that a second arrival could repeat goes
  // out on a connection of its own, where that resend never happens.
  if (!may_arrive_twice(request)) set(curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L));
  switch (request.method) {
    case HttpMethod::Get:
      set(curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L));
      break;
    case HttpMethod::Head:
      set(curl_easy_setopt(handle, CURLOPT_NOBODY, 1L));
      break;
    case HttpMethod::Post:
    case HttpMethod::Put:
    case HttpMethod::Patch:
    case HttpMethod::Delete:
      // Setting the post fields already makes the request a POST; the custom name replaces just
      // the method word. libcurl copies that string, so a temporary will do.
      if (request.method != HttpMethod::Post) {
        set(curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST,
                             std::string(http_method_name(request.method)).c_str()));
      }
      // An empty POST, PUT or PATCH still sends Content-Length: 0, while an empty DELETE sends no
      // body at all. libcurl does not copy the post fields, so `request.body` must stay unchanged
      // until the exchange ends.
      if (request.method != HttpMethod::Delete || !request.body.empty()) {
        set(curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(request.body.size())));
        set(curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data()));
      }
      break;
  }
  if (!set_ok) {
    return std::unexpected(error(HttpError::Kind::Transport, "libcurl refused an option"));
  }

  // Declared after `easy`, so it is destroyed first on every way out.
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), handle) != CURLM_OK) {
    return std::unexpected(error(HttpError::Kind::Transport, "out of memory"));
  }
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  {
    // Wakes a waiting poll at once when the caller stops the token from another thread.
    CURLM* waker = multi.get();
    // curl_multi_wakeup is the multi function that may be called from another thread. The
    // enclosing block ends the registration before `multi` is freed, and its destructor waits for
    // a callback still running elsewhere. If the token is already stopped, the callback runs right
    // here and the next poll returns at once.
    std::stop_callback wake(cancel, [waker] { curl_multi_wakeup(waker); });
    for (;;) {
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int queued = 0;
        // Stands in case no completion message turns up, so a missing result cannot pass for
        // success.
        result = CURLE_FAILED_INIT;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
          if (message->msg == CURLMSG_DONE) result = message->data.result;
        }
        break;
      }
      // Tested after completion, so a reply that finished in the same round is still answered
      // although the caller has asked to stop.
      if (cancel.stop_requested()) {
        cancelled = true;
        break;
      }
      // Waits for socket activity, one of libcurl's own timers or a wake-up, for at most 1000 ms.
      // The deadline does not hang on this number: libcurl enforces it inside curl_multi_perform.
      if (curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  // For a cancelled exchange this is what ends the transfer. After it the callbacks no longer run,
  // so `exchange` can be read and taken apart.
  curl_multi_remove_handle(multi.get(), handle);
  // Comes before the result is looked at, because a throwing handler also leaves a write error
  // behind, and the caller should see its own exception.
  if (exchange.thrown) std::rethrow_exception(exchange.thrown);

  if (cancelled) return std::unexpected(error(HttpError::Kind::Cancelled, "request cancelled"));
  if (result != CURLE_OK) {
    auto kind = exchange.body_too_large ? HttpError::Kind::ResponseTooLarge : kind_of(result);
    std::string message = curl_easy_strerror(result);
    if (error_text[0] != '\0') message += std::string(": ") + error_text;
    if (kind == HttpError::Kind::ResponseTooLarge) {
      message = "reply body larger than " + std::to_string(options_.max_response_bytes) + " bytes";
    }
    return std::unexpected(error(kind, std::move(message)));
  }

  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  HttpResponse response;
  response.status = static_cast<int>(status);
  response.headers = std::move(exchange.headers);
  // Empty for a streamed reply, whose bytes went to the handler without being stored here.
  response.body = std::move(exchange.body);
  return response;
}

}  // namespace orbel::net
