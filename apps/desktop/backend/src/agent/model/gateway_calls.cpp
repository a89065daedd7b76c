/*
 * Sends one model request to the gateway and turns what comes back into a reply or an error kind.
 * The JSON and the streamed exchange share one preparation: overview read, organization choice,
 * limit checks, access token, headers and time-out. The generation that came with the token is
 * checked again after the send, so an answer is not handed to a session that has changed. A budget
 * is one allowance for the whole call: it is measured again after the slow steps, and the next
 * step gets what is left. Device registration comes first and belongs to the entry points, not to
 * the preparation.
 */
#include "agent/model/gateway_calls_internal.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "account/records.hpp"
#include "account/runtime.hpp"
#include "account/sign_in.hpp"
#include "account/tokens.hpp"
#include "agent/model/gateway_status_internal.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/net/url.hpp"

namespace orbel::desktop::agent {

namespace {

using K = AccountErrorKind;
using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

// The request id stays empty unless a gateway answer or stream supplied one.
ModelCallResult failed(AccountErrorKind kind, std::optional<std::string> request_id = {}) {
  return std::unexpected(ModelCallError{kind, std::move(request_id)});
}

// The ranges are spelled out so that the result depends on no locale, as std::isalnum would.
bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Counts bytes and refuses empty text. Spaces, colons and line breaks are outside the set, so text
// that passes can stand in a header value: "a-1" passes, "a b" does not.
bool within_limits(std::string_view text, std::size_t max) {
  return !text.empty() && text.size() <= max && std::all_of(text.begin(), text.end(), is_id_char);
}

constexpr std::size_t kAccountIdLimit = 128;
constexpr std::size_t kIdempotencyKeyLimit = 160;

// What is left of `budget` since `started`; the time-limit kind when nothing is.
AccountResult<nanoseconds> left_of(nanoseconds budget, Clock::time_point started) {
  // With a budget of 10 s started 4 s ago, 6 s are left; at exactly 10 s nothing is left and the
  // call ends.
  const nanoseconds left = budget - (Clock::now() - started);
  if (left <= nanoseconds::zero()) return std::unexpected(K::AgentTimeLimitExceeded);
  return left;
}

// The organization header a request carries, from the overview's mode.
AccountResult<std::optional<std::string>> organization_header(
    const account::GatewayOverview& overview) {
  // An empty optional is a success here: the request goes out without an organization header.
  if (overview.mode == "personal") return std::optional<std::string>{};
  if (overview.mode == "organization") {
    // An organization account without an organization record is an error; sending without the
    // header would pass it off as personal.
    if (!overview.organization) return std::unexpected(K::OrganizationRequired);
    return std::optional<std::string>(overview.organization->organization_id);
  }
  return std::unexpected(K::InvalidResponse);
}

// Wipes a string the call owns whatever way the call ends.
struct Wiped {
  std::string text;
  // Runs on every return path. The JSON exchange moves a good body out first, so the answer given
  // to the caller survives.
  ~Wiped() { account::wipe_text(text); }
};

// The parts the two exchanges share, up to the moment the request is sent.
struct PreparedRequest {
  account::AccountHttpRequest http;
  // Comes from the same grant as the access token, so the later check is against the session whose
  // token was sent.
  std::uint64_t session_generation = 0;
  bool budget_bounds_timeout = false;  // the time-out is the budget's remainder, below 120 s
};

// Holds views and references, so it must not outlive the call it is built for. Callers fill it by
// position: a field moved here must move in both brace lists.
struct PrepareArgs {
  const GatewayAccountContext& context;
  std::string_view account_user_id;
  const std::optional<std::string>& organization_id;
  std::string_view device_id;
  std::string_view idempotency_key;
  const core::JsonValue& request;
  // Counted from `started`; none means no overall limit, only the exchange's own time-out.
  std::optional<nanoseconds> budget;
  Clock::time_point started;
  bool stream;
};

AccountResult<PreparedRequest> prepare(const PrepareArgs& a) {
  // A budget already spent goes in as zero or less; the callee refuses it before any fetch.
  auto overview = ORBEL_TRY(gateway_call_with_deadline(
      a.context, a.account_user_id, a.organization_id,
      a.budget ? std::optional(*a.budget - (Clock::now() - a.started)) : std::nullopt));
  // The gateway's mode decides, not the organization the caller asked for: a "personal" answer
  // sends no organization header even when one was requested.
  auto organization = ORBEL_TRY(organization_header(overview));

  std::optional<nanoseconds> remaining;
  // Read before the remainder is computed, so `noted` plus the remainder can fall slightly before
  // the budget's end but never after it.
  const auto noted = Clock::now();
  if (a.budget) {
    auto left = ORBEL_TRY(left_of(*a.budget, a.started));
    remaining = left;
  }
  // The organization id comes from the gateway's answer, so it is checked like the local ids.
  // Doing this before the token refresh means a bad id costs no refresh.
  if ((organization && !within_limits(*organization, kAccountIdLimit)) ||
      !within_limits(a.device_id, kAccountIdLimit) ||
      !within_limits(a.idempotency_key, kIdempotencyKeyLimit)) {
    return std::unexpected(K::NotConfigured);
  }

  std::optional<account::Deadline> deadline;
  if (remaining) {
    // Compares by subtraction because the sum below would overflow the clock's range for a huge
    // budget.
    if (*remaining > Clock::time_point::max() - noted) {
      return std::unexpected(K::AgentTimeLimitExceeded);
    }
    deadline = noted + std::chrono::duration_cast<Clock::duration>(*remaining);
  }
  auto grant = ORBEL_TRY(account::refresh_access_token(a.context.config, deadline));

  PreparedRequest prepared;
  prepared.session_generation = grant.generation;
  auto& http = prepared.http;
  core::write_json_value(http.body, a.request);
  // Measured on the written JSON, not on the value: 4,194,304 bytes pass, one more is refused.
  if (http.body.size() > kGatewayRequestBodyLimit) return std::unexpected(K::RequestTooLarge);

  push_request_header(http.headers, "authorization", "Bearer " + grant.access_token);
  push_request_header(http.headers, "x-kez-device-id", a.device_id);
  push_request_header(http.headers, "idempotency-key", a.idempotency_key);
  push_request_header(http.headers, "content-type", "application/json");
  push_request_header(http.headers, "accept", a.stream ? "text/event-stream" : "application/json");
  if (organization) push_request_header(http.headers, "x-kez-organization-id", *organization);

  http.timeout = kGatewayExchangeTimeout;
  if (remaining) {
    // Measured again because the token refresh took time. With 45 s left the time-out is 45 s and
    // the flag is true; with 300 s left it is 120 s and the flag is false, so a time-out is then
    // not blamed on the budget.
    auto left = ORBEL_TRY(left_of(*remaining, noted));
    prepared.budget_bounds_timeout = left < kGatewayExchangeTimeout;
    http.timeout = std::min<nanoseconds>(left, kGatewayExchangeTimeout);
    // The JSON exchange never sends with less than a millisecond; the transport floors the
    // stream's time-out the same way.
    if (!a.stream) http.timeout = std::max<nanoseconds>(http.timeout, std::chrono::milliseconds(1));
  }

  auto url = ORBEL_TRY(gateway_responses_url(a.context));
  http.url = std::move(url);
  http.method = account::AccountHttpMethod::Post;
  http.response_limit = kGatewayResponseLimit;
  http.allow_loopback_http = a.context.config.allow_loopback_http;
  return prepared;
}

AccountResult<void> session_unchanged(const GatewayAccountContext& context,
                                      std::uint64_t generation) {
  // Dereferences the token gate, so the configuration must carry one.
  return account::check_grant_generation(*context.config.token_gate, generation);
}

}  // namespace

AccountResult<GatewayAccountContext> gateway_account_context(account::AccountRuntime& runtime) {
  auto config = ORBEL_TRY(runtime.client_config());
  GatewayAccountContext context;
  context.config = std::move(config);
  context.device_id = runtime.device_id;
  // User and organization are read under one hold of the lock, so they belong to the same moment.
  // The context keeps copies: a later sign-in or organization switch does not change them.
  std::lock_guard lock(runtime.state_mutex);
  if (!runtime.state.session) return std::unexpected(K::LoginRequired);
  context.account_user_id = runtime.state.session->user.id;
  context.organization_id = runtime.state.active_organization_id;
  return context;
}

// Appends without looking for an earlier entry of the same name, so pushing a name twice gives two
// headers.
void push_request_header(std::vector<account::HeaderEntry>& headers, std::string_view name,
                         std::string_view value) {
  headers.push_back({std::string(name), std::string(value)});
}

AccountResult<std::string> gateway_responses_url(const GatewayAccountContext& context) {
  auto url = net::parse_url(kGatewayResponsesPath, &context.config.gateway_origin);
  if (!url) return std::unexpected(K::NotConfigured);
  return url->href();
}

AccountResult<account::GatewayOverview> gateway_call_with_deadline(
    const GatewayAccountContext& context, std::string_view account_user_id,
    const std::optional<std::string>& organization_id, std::optional<nanoseconds> budget) {
  const auto started = Clock::now();
  // Checked before the clock and the network are used, so a bad id is reported as NotConfigured
  // even when the budget is spent.
  if (!within_limits(account_user_id, kAccountIdLimit) ||
      (organization_id && !within_limits(*organization_id, kAccountIdLimit))) {
    return std::unexpected(K::NotConfigured);
  }
  std::optional<nanoseconds> remaining;
  if (budget) {
    auto left = ORBEL_TRY(left_of(*budget, started));
    remaining = left;
  }
  auto first =
      account::fetch_gateway_overview(context.config, account_user_id, std::nullopt, remaining);
  if (!first) return first;
  // The first overview is final for a personal account, and also when no organization was asked
  // for.
  if (first->mode != "organization" || !organization_id) return first;
  if (budget) {
    // The second read gets only what the first one left: of 10 s, a first read of 4 s leaves 6 s.
    auto left = ORBEL_TRY(left_of(*budget, started));
    remaining = left;
  }
  return account::fetch_gateway_overview(context.config, account_user_id, organization_id,
                                         remaining);
}

ModelCallResult call_gateway_responses(const GatewayAccountContext& context,
                                       std::string_view idempotency_key,
                                       const core::JsonValue& request, nanoseconds budget) {
  const auto started = Clock::now();
  if (auto registered = account::register_gateway_device(context.config, context.device_id, budget);
      !registered) {
    return failed(registered.error());
  }
  auto left = left_of(budget, started);
  if (!left) return failed(left.error());
  // Passes the remainder with a new start time, so the registration's time is not subtracted
  // twice: of 60 s, 5 s of registration leave 55 s counted from now.
  auto prepared =
      prepare({context, context.account_user_id, context.organization_id, context.device_id,
               idempotency_key, request, *left, Clock::now(), false});
  if (!prepared) return failed(prepared.error());
  const bool budget_bounds_timeout = prepared->budget_bounds_timeout;
  const std::uint64_t generation = prepared->session_generation;

  auto reply = context.config.transport->send(std::move(prepared->http));
  if (!reply) {
    // A time-out is the budget's only when the budget set it; one at the 120 s cap counts as an
    // unavailable gateway, like the other transport failures here.
    const bool budget_ran_out =
        reply.error() == account::AccountTransportFailure::TimedOut && budget_bounds_timeout;
    return failed(budget_ran_out ? K::AgentTimeLimitExceeded : K::GatewayUnavailable);
  }
  Wiped body{std::move(reply->body)};
  // A session that ended or moved on while the request ran: its answer is not this session's.
  if (!session_unchanged(context, generation)) return failed(K::GatewayUnavailable);
  if (reply->status == 200) {
    if (auto json = account::require_json_content_type(reply->content_type); !json) {
      return failed(json.error());
    }
    // Repeated as the last step before the body leaves this function.
    if (!session_unchanged(context, generation)) return failed(K::GatewayUnavailable);
    ModelReply answer;
    // Must read the body before the next line moves it away.
    answer.request_id = account::gateway_error_request_id(body.text);
    answer.body = std::move(body.text);
    return answer;
  }
  auto request_id = account::gateway_error_request_id(body.text);
  auto code = account::gateway_error_code(body.text);
  return failed(gateway_json_status_kind(reply->status, code), std::move(request_id));
}

// An exhausted budget ends the call after registration, before the overview is read.
ModelCallResult stream_gateway_responses_for_route(const GatewayAccountContext& context,
                                                   std::string_view idempotency_key,
                                                   const core::JsonValue& request,
                                                   nanoseconds budget,
                                                   const ModelProgress& progress) {
  const auto started = Clock::now();
  if (auto registered = account::register_gateway_device(context.config, context.device_id, budget);
      !registered) {
    return failed(registered.error());
  }
  auto left = left_of(budget, started);
  if (!left) return failed(left.error());
  return stream_gateway_responses(context, context.account_user_id, context.organization_id,
                                  context.device_id, idempotency_key, request, *left, progress);
}

ModelCallResult stream_gateway_responses(
    const GatewayAccountContext& context, std::string_view account_user_id,
    const std::optional<std::string>& organization_id, std::string_view device_id,
    std::string_view idempotency_key, const core::JsonValue& request,
    std::optional<nanoseconds> budget, const ModelProgress& progress) {
  const auto started = Clock::now();
  auto prepared = prepare({context, account_user_id, organization_id, device_id, idempotency_key,
                           request, budget, started, true});
  if (!prepared) return failed(prepared.error());
  const bool budget_bounds_timeout = prepared->budget_bounds_timeout;
  const std::uint64_t generation = prepared->session_generation;

  // Declared before the sink and the wiper, which both refer to it, so it outlives them. Progress
  // may already have been reported for a call that fails in a later check.
  account::GatewayEventStreamState state;
  state.progress = progress;
  struct WipeState {
    account::GatewayEventStreamState& s;
    ~WipeState() { account::wipe_text(s.content); }
  } wipe_state{state};
  const account::TransportChunkSink sink = [&state](std::string_view chunk) {
    return account::read_gateway_event_stream_chunk(state, chunk);
  };
  auto reply = context.config.transport->send_streaming(std::move(prepared->http), sink);
  if (!reply) {
    using F = account::AccountTransportFailure;
    // The reader stopped a stream that broke its form: that is the gateway's fault, not the
    // connection's.
    if (state.failed) {
      return failed(state.errored ? state.error_kind : K::InvalidResponse, state.request_id);
    }
    if (reply.error() == F::TimedOut && budget_bounds_timeout) {
      return failed(K::AgentTimeLimitExceeded);
    }
    // Differs from the JSON exchange, which answers GatewayUnavailable for this failure.
    if (reply.error() == F::ResponseLimitExceeded) return failed(K::ResponseTooLarge);
    return failed(K::GatewayUnavailable);
  }
  Wiped body{std::move(reply->body)};
  // Hands on the check's own error kind, where the JSON exchange answers GatewayUnavailable.
  if (auto current = session_unchanged(context, generation); !current) {
    return failed(current.error());
  }
  if (reply->status != 200) {
    auto request_id = account::gateway_error_request_id(body.text);
    auto code = account::gateway_error_code(body.text);
    return failed(gateway_stream_status_kind(reply->status, code), std::move(request_id));
  }
  if (auto media = account::check_event_stream_content_type(reply->content_type); !media) {
    return failed(media.error());
  }
  if (auto current = session_unchanged(context, generation); !current) {
    return failed(current.error());
  }
  // Only now is the collected stream judged as a whole; the outcome carries a request id for
  // success and failure alike.
  auto outcome =
      account::finish_gateway_event_stream(state, account::valid_request_id(reply->request_id));
  if (!outcome.body) return failed(outcome.body.error(), std::move(outcome.request_id));
  ModelReply answer;
  answer.body = std::move(*outcome.body);
  answer.request_id = std::move(outcome.request_id);
  return answer;
}

// The context is fixed for the object's life, so another user or organization needs a new object.
AccountGatewayModelCalls::AccountGatewayModelCalls(GatewayAccountContext context)
    : context_(std::move(context)) {}

ModelCallResult AccountGatewayModelCalls::stream_unbudgeted(std::string_view idempotency_key,
                                                            const core::JsonValue& request,
                                                            const ModelProgress& progress) {
  // Neither registration nor stream gets an overall limit, but the exchange itself keeps its 120 s
  // time-out.
  if (auto registered =
          account::register_gateway_device(context_.config, context_.device_id, std::nullopt);
      !registered) {
    return failed(registered.error());
  }
  return stream_gateway_responses(context_, context_.account_user_id, context_.organization_id,
                                  context_.device_id, idempotency_key, request, std::nullopt,
                                  progress);
}

ModelCallResult AccountGatewayModelCalls::stream_for_route(std::string_view idempotency_key,
                                                           const core::JsonValue& request,
                                                           nanoseconds budget,
                                                           const ModelProgress& progress) {
  return stream_gateway_responses_for_route(context_, idempotency_key, request, budget, progress);
}

ModelCallResult AccountGatewayModelCalls::call_json(std::string_view idempotency_key,
                                                    const core::JsonValue& request,
                                                    nanoseconds budget) {
  return call_gateway_responses(context_, idempotency_key, request, budget);
}

// Reads without a budget and does not register the device first.
AccountResult<account::GatewayOverview> AccountGatewayModelCalls::overview() {
  return gateway_call_with_deadline(context_, context_.account_user_id, context_.organization_id,
                                    std::nullopt);
}

}  // namespace orbel::desktop::agent
