/*
 * Builds account requests, sends them through the configured transport and screens what comes
 * back. The helpers for bearer, JSON and form calls resolve a path against the account origin, cap
 * the body and hand over an AccountHttpRequest. DefaultAccountHttpTransport then checks the URL,
 * copies the request into the net layer's form and turns the outcome into a response or an
 * AccountTransportFailure. HTTP status is not judged on this path: a 401 or 500 comes back as an
 * ordinary response. The content-type and no-store checks at the end are separate steps for the
 * caller to run on that response.
 */
#include "account/transport.hpp"

#include <algorithm>

#include "account/records.hpp"
#include "orbel/core/json/json_record.hpp"

namespace orbel::desktop::account {
namespace {

// Folds ASCII letters only, so the result does not depend on the locale and keeps its length.
// Callers can therefore test the size first and skip the copy when it cannot match.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

net::HttpMethod net_method(AccountHttpMethod method) {
  switch (method) {
    case AccountHttpMethod::Post:
      return net::HttpMethod::Post;
    case AccountHttpMethod::Patch:
      return net::HttpMethod::Patch;
    case AccountHttpMethod::Put:
      return net::HttpMethod::Put;
    case AccountHttpMethod::Delete:
      return net::HttpMethod::Delete;
    case AccountHttpMethod::Get:
      // Get shares the return after the switch, so a value outside the enumerators also becomes a
      // GET.
      break;
  }
  return net::HttpMethod::Get;
}

// Absent: none. Present: visible ASCII or tab, at most 512 bytes, else the reply is refused.
bool read_response_header(const net::HttpResponse& response, std::string_view name,
                          std::optional<std::string>& slot) {
  auto value = response.header(name);
  // An absent header counts as success and leaves the slot as it was, so a caller that reuses a
  // slot has to clear it first.
  if (!value) return true;
  if (value->size() > 512) return false;
  for (char c : *value) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return false;
  }
  slot.emplace(*value);
  return true;
}

// Malformed and insecure URLs fold into Rejected, the same answer exchange gives when its own URL
// check fails. Kinds without a case here become RequestFailed.
AccountTransportFailure classify(const net::HttpError& error) {
  switch (error.kind) {
    case net::HttpError::Kind::Connect:
      return AccountTransportFailure::ConnectFailed;
    case net::HttpError::Kind::Timeout:
      return AccountTransportFailure::TimedOut;
    case net::HttpError::Kind::InvalidRequest:
    case net::HttpError::Kind::InsecureUrl:
      return AccountTransportFailure::Rejected;
    case net::HttpError::Kind::ResponseTooLarge:
      return AccountTransportFailure::ResponseLimitExceeded;
    default:
      return AccountTransportFailure::RequestFailed;
  }
}

// Clears the copy made for the net layer. The caller's AccountHttpRequest still holds its own
// header values, which its destructor wipes.
void wipe_net_request(net::HttpRequest& request) {
  for (auto& header : request.headers) wipe_text(header.value);
  wipe_text(request.body);
}

// Reduces transport failures to the two kinds the bearer and JSON helpers report: an oversized
// reply stays distinct, while for example a timeout and a refused URL both become Unavailable.
AccountErrorKind helper_kind(AccountTransportFailure failure) {
  return failure == AccountTransportFailure::ResponseLimitExceeded
             ? AccountErrorKind::ResponseTooLarge
             : AccountErrorKind::Unavailable;
}

AccountHttpRequest account_request(const AccountClientConfig& config, const net::Url& url,
                                   AccountHttpMethod method) {
  AccountHttpRequest request;
  request.url = url.href();
  request.method = method;
  request.timeout = kAccountApiTimeout;
  request.response_limit = kAccountApiResponseLimit;
  request.allow_loopback_http = config.allow_loopback_http;
  request.allow_query = false;
  return request;
}

}  // namespace

// Header values can carry the bearer token and the body can carry form secrets, so both are wiped
// however the request goes out of scope. This is why early returns after a request is built need
// no wiping of their own.
AccountHttpRequest::~AccountHttpRequest() {
  for (auto& header : headers) wipe_text(header.value);
  wipe_text(body);
}

AccountHttpTransport::~AccountHttpTransport() = default;

DefaultAccountHttpTransport::DefaultAccountHttpTransport(std::shared_ptr<net::HttpTransport> client)
    : client_(std::move(client)) {}

namespace {

// Hands `bytes` to the sink in pieces of at most kStreamChunkBytes, counting them against the
// limit; answers the failure that ends the reading, if any.
std::optional<AccountTransportFailure> feed_sink(const TransportChunkSink& sink,
                                                 std::string_view bytes, std::uint64_t& total,
                                                 std::uint64_t limit) {
  while (!bytes.empty()) {
    const std::string_view piece = bytes.substr(0, kStreamChunkBytes);
    bytes.remove_prefix(piece.size());
    // Written as a subtraction so the sum cannot overflow; the first test keeps the subtraction
    // from wrapping below zero. With a limit of 100 and 90 already counted, a piece of 20 fails
    // because 90 > 80, while a piece of 10 lands exactly on the limit and passes.
    if (piece.size() > limit || total > limit - piece.size()) {
      return AccountTransportFailure::ResponseLimitExceeded;
    }
    total += piece.size();
    // The piece is counted before the sink sees it, and the first failure the sink returns ends
    // the loop with the remaining bytes undelivered.
    if (auto stop = sink(piece)) return stop;
  }
  return std::nullopt;
}

}  // namespace

// Compares the first 17 characters without regard to case, so "Text/Event-Stream; charset=utf-8"
// matches. Status must be 200: an error reply is never streamed, whatever its type, and reaches
// the caller with its body.
bool is_event_stream_content_type(std::uint16_t status,
                                  const std::optional<std::string>& content_type) {
  return status == 200 && content_type && content_type->size() >= 17 &&
         lower(std::string_view(*content_type).substr(0, 17)) == "text/event-stream";
}

// Fallback for transports that only implement send: the whole reply is read first, then replayed
// to the sink in pieces. Other replies return untouched, with the sink never called.
TransportResult AccountHttpTransport::send_streaming(AccountHttpRequest request,
                                                     const TransportChunkSink& sink) {
  // Read before the move below, which hands the request away.
  const std::uint64_t limit = request.response_limit;
  auto reply = send(std::move(request));
  if (!reply || !is_event_stream_content_type(reply->status, reply->content_type)) return reply;
  std::uint64_t total = 0;
  auto stop = feed_sink(sink, reply->body, total, limit);
  // The sink has already had these bytes, so the body is wiped and emptied on success and failure
  // alike; the caller gets only the status and headers.
  wipe_text(reply->body);
  reply->body.clear();
  if (stop) return std::unexpected(*stop);
  return reply;
}

TransportResult DefaultAccountHttpTransport::send(AccountHttpRequest request) {
  return exchange(std::move(request), nullptr);
}

TransportResult DefaultAccountHttpTransport::send_streaming(AccountHttpRequest request,
                                                            const TransportChunkSink& sink) {
  return exchange(std::move(request), &sink);
}

// Common path for both send forms; a null sink means the reply is buffered whole. The request is
// taken by value, so its destructor wipes the header values on each return.
TransportResult DefaultAccountHttpTransport::exchange(AccountHttpRequest request,
                                                      const TransportChunkSink* sink) {
  auto url = net::parse_url(request.url);
  // The request carries its URL as text, so it is parsed and checked here again, just before
  // sending, whichever helper or caller built it.
  if (!url || !check_service_url(*url, request.allow_loopback_http, false, request.allow_query)) {
    return std::unexpected(AccountTransportFailure::Rejected);
  }
  net::HttpRequest out;
  out.method = net_method(request.method);
  out.url = url->href();
  for (const auto& header : request.headers) out.headers.push_back({header.name, header.value});
  out.body = std::move(request.body);  // one buffer to send and wipe, not a copy beside it
  // The cast to milliseconds truncates, so 500 microseconds would become 0; the floor keeps the
  // timeout at 1 ms or more.
  out.timeout = std::max(std::chrono::milliseconds(1),
                         std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout));
  out.max_response_bytes = static_cast<std::size_t>(request.response_limit);

  // The captured headers decide; a header that cannot be captured ends the exchange before any
  // of the body is read.
  std::optional<AccountTransportFailure> stopped;
  std::uint64_t streamed = 0;
  const auto decide = [](int status, const std::vector<net::HttpHeader>& headers) {
    net::HttpResponse head;
    head.headers = headers;
    std::optional<std::string> slot;
    // content-type has to stay last: after the loop the slot holds the value of the last name, and
    // that value decides whether to stream.
    for (auto name : {"cache-control", "pragma", "x-request-id", "content-type"}) {
      // Without the reset, a reply lacking content-type would be judged by the x-request-id left
      // in the slot.
      slot.reset();
      if (!read_response_header(head, name, slot)) return false;  // refused once read whole
    }
    return is_event_stream_content_type(static_cast<std::uint16_t>(status), slot);
  };
  const net::BodyChunkHandler on_chunk = [&](std::string_view chunk) {
    // Kept outside the handler because its return value can only say stop, not why. The sink is
    // dereferenced only here, and this handler is passed on only when the sink is non-null.
    stopped = feed_sink(*sink, chunk, streamed, request.response_limit);
    return !stopped.has_value();
  };
  auto reply =
      sink == nullptr ? client_->send(out, {}) : client_->send_stream(out, decide, on_chunk, {});
  // Runs before the outcome is looked at, so the failure returns below are covered too.
  wipe_net_request(out);
  // Has to come before the reply check: when the handler stopped the reading, its own reason is
  // reported rather than whatever error the client gives for the cut-off exchange.
  if (stopped) return std::unexpected(*stopped);
  if (!reply) return std::unexpected(classify(reply.error()));
  AccountHttpResponse response;
  response.status = static_cast<std::uint16_t>(reply->status);
  for (auto [name, slot] : {std::pair{"content-type", &response.content_type},
                            std::pair{"cache-control", &response.cache_control},
                            std::pair{"pragma", &response.pragma},
                            std::pair{"x-request-id", &response.request_id}}) {
    if (!read_response_header(*reply, name, *slot)) {
      return std::unexpected(AccountTransportFailure::Rejected);
    }
  }
  if (reply->body.size() > request.response_limit) {
    return std::unexpected(AccountTransportFailure::ResponseLimitExceeded);
  }
  response.body = std::move(reply->body);
  return response;
}

// Requires a leading slash and resolves the path against the configured origin. An empty optional
// means a bad path, which callers report as NotConfigured or Rejected.
std::optional<net::Url> join_account_path(const AccountClientConfig& config,
                                          std::string_view path) {
  if (!path.starts_with('/')) return std::nullopt;
  return net::parse_url(path, &config.account_origin);
}

AccountResult<AccountHttpResponse> send_bearer_request(const AccountClientConfig& config,
                                                       AccountHttpMethod method,
                                                       std::string_view path,
                                                       std::string_view token, std::string body) {
  if (body.size() > kAccountApiBodyLimit) {
    // The body is not yet owned by a request whose destructor would wipe it, so each return before
    // the hand-over wipes it by hand.
    wipe_text(body);
    return std::unexpected(AccountErrorKind::RequestTooLarge);
  }
  auto url = join_account_path(config, path);
  if (!url) {
    wipe_text(body);
    return std::unexpected(AccountErrorKind::NotConfigured);
  }
  auto request = account_request(config, *url, method);
  request.headers.push_back({"authorization", "Bearer " + std::string(token)});
  request.headers.push_back({"accept", "application/json"});
  // An empty body is sent without a content type, as for a plain GET.
  if (!body.empty()) request.headers.push_back({"content-type", "application/json"});
  request.body = std::move(body);
  auto reply = ORBEL_TRY_AS(config.transport->send(std::move(request)), helper_kind);
  return reply;
}

AccountResult<AccountHttpResponse> post_account_json(const AccountClientConfig& config,
                                                     std::string_view path, std::string body) {
  if (body.size() > kAccountApiBodyLimit) {
    wipe_text(body);
    return std::unexpected(AccountErrorKind::RequestTooLarge);
  }
  auto url = join_account_path(config, path);
  if (!url) {
    wipe_text(body);
    return std::unexpected(AccountErrorKind::NotConfigured);
  }
  auto request = account_request(config, *url, AccountHttpMethod::Post);
  request.headers.push_back({"content-type", "application/json"});
  request.headers.push_back({"accept", "application/json"});
  request.body = std::move(body);
  auto reply = ORBEL_TRY_AS(config.transport->send(std::move(request)), helper_kind);
  return reply;
}

// Keeps the transport's own failure instead of mapping it to an account error, so a caller can
// tell a timeout from a refused connection. An oversized body and a bad path both come back as
// Rejected.
TransportResult post_account_form(const AccountClientConfig& config, std::string_view path,
                                  std::string body, std::chrono::nanoseconds timeout) {
  auto url = join_account_path(config, path);
  if (body.size() > kAccountApiBodyLimit || !url) {
    wipe_text(body);
    return std::unexpected(AccountTransportFailure::Rejected);
  }
  // Brings the caller's time into the range from 1 ms to kAccountApiTimeout. A zero or negative
  // value, such as the rest of a deadline already passed, still gives a 1 ms attempt.
  if (timeout < std::chrono::milliseconds(1)) timeout = std::chrono::milliseconds(1);
  if (timeout >= kAccountApiTimeout) timeout = kAccountApiTimeout;
  auto request = account_request(config, *url, AccountHttpMethod::Post);
  request.timeout = timeout;
  request.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
  request.headers.push_back({"accept", "application/json"});
  request.body = std::move(body);
  return config.transport->send(std::move(request));
}

// Refuses an empty name, or a NUL in a name or value, before anything is serialized. Values may be
// secrets, so the owned copies are wiped on each way out; the names are not.
AccountResult<std::string> encode_form_body(
    const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  std::vector<std::pair<std::string, std::string>> owned;
  auto wipe_owned = [&owned] {
    for (auto& [name, value] : owned) wipe_text(value);
  };
  for (const auto& [name, value] : pairs) {
    if (name.empty() || name.find('\0') != std::string_view::npos ||
        value.find('\0') != std::string_view::npos) {
      wipe_owned();
      return std::unexpected(AccountErrorKind::NotConfigured);
    }
    owned.emplace_back(std::string(name), std::string(value));
  }
  std::string body = net::serialize_form_urlencoded(owned);
  wipe_owned();
  // Measured after encoding, because percent-encoding can turn one byte into three and a short
  // input may still exceed the limit.
  if (body.size() > kAccountApiBodyLimit) {
    wipe_text(body);
    return std::unexpected(AccountErrorKind::RequestTooLarge);
  }
  return body;
}

AccountResult<void> require_json_content_type(const std::optional<std::string>& content_type) {
  if (!content_type) return std::unexpected(AccountErrorKind::InvalidResponse);
  std::string_view media(*content_type);
  // Drops parameters; with no semicolon, find gives npos and substr keeps the whole value.
  // "Application/JSON; charset=utf-8" is cut to 16 characters and accepted, while
  // "application/json-seq" has 20 and is refused.
  media = media.substr(0, media.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  if (media.size() != 16 || lower(media) != "application/json") {
    return std::unexpected(AccountErrorKind::InvalidResponse);
  }
  return {};
}

AccountResult<void> require_no_store_token_response(const AccountHttpResponse& response) {
  ORBEL_TRY(require_json_content_type(response.content_type));
  bool no_store = false;
  if (response.cache_control) {
    std::string_view rest(*response.cache_control);
    while (true) {
      const auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      // Accumulates over the list, so the position does not matter: "private, no-store" gives
      // "private", then "no-store" once its space is trimmed.
      no_store |= item == "no-store";
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (!no_store || !response.pragma || response.pragma->size() != 8 ||
      lower(*response.pragma) != "no-cache") {
    return std::unexpected(AccountErrorKind::InvalidResponse);
  }
  return {};
}

// A prefix test that answers yes or no instead of an error, with an absent header counting as no.
// Nothing is trimmed or case-folded, unlike in require_json_content_type.
bool content_type_begins_with_json(const std::optional<std::string>& content_type) {
  return content_type && content_type->size() >= 16 &&
         content_type->starts_with("application/json");
}

}  // namespace orbel::desktop::account
