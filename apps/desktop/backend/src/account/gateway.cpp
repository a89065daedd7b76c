/*
 * Fetches the account's gateway overview and checks it field by field, and turns the gateway's
 * event stream into one JSON answer. fetch_gateway_overview obtains an access token, sends one
 * GET, maps the status to an error kind, reads the strict record and hands it to
 * check_gateway_overview, which looks for contradictions inside the reply and with the request.
 * For a stream, the caller keeps one GatewayEventStreamState, feeds chunks to
 * read_gateway_event_stream_chunk in arrival order and ends with finish_gateway_event_stream.
 * Request ids from error bodies and from the stream obey the same rules.
 */
#include "account/gateway.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "account/records.hpp"
#include "account/tokens.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/core/wire/capability_checks.hpp"
#include "orbel/net/url.hpp"

namespace orbel::desktop::account {

using K = AccountErrorKind;

// Like the other records here, this is a function-local static: built on first use, and C++ runs
// that initialization once even when several threads arrive together. Reading is strict: a field
// that is not listed is refused, so an addition on the gateway's side needs a matching line here
// first.
const core::JsonRecord<GatewayPersonalEntitlements>& gateway_personal_entitlements_record() {
  using namespace core::json;
  using R = GatewayPersonalEntitlements;
  static const core::JsonRecord<R> record{"GatewayPersonalEntitlements",
                                          required("planCode", &R::plan_code),
                                          required("model", &R::model),
                                          required("dailyRequestLimit", &R::daily_request_limit),
                                          required("requestsPerMinute", &R::requests_per_minute),
                                          required("maxOutputTokens", &R::max_output_tokens),
                                          deny_unknown_fields};
  return record;
}

const core::JsonRecord<GatewayPersonalUsage>& gateway_personal_usage_record() {
  using namespace core::json;
  using R = GatewayPersonalUsage;
  static const core::JsonRecord<R> record{"GatewayPersonalUsage",
                                          required("usageDate", &R::usage_date),
                                          required("requestCount", &R::request_count),
                                          required("dailyRequestLimit", &R::daily_request_limit),
                                          required("resetAt", &R::reset_at),
                                          deny_unknown_fields};
  return record;
}

const core::JsonRecord<GatewayPersonalOverview>& gateway_personal_overview_record() {
  using namespace core::json;
  using R = GatewayPersonalOverview;
  static const core::JsonRecord<R> record{"GatewayPersonalOverview",
                                          required("entitlements", &R::entitlements),
                                          required("usage", &R::usage), deny_unknown_fields};
  return record;
}

const core::JsonRecord<GatewayEntitlements>& gateway_entitlements_record() {
  using namespace core::json;
  using R = GatewayEntitlements;
  static const core::JsonRecord<R> record{"GatewayEntitlements",
                                          required("planCode", &R::plan_code),
                                          required("model", &R::model),
                                          required("monthlyTokenLimit", &R::monthly_token_limit),
                                          required("requestsPerMinute", &R::requests_per_minute),
                                          required("maxOutputTokens", &R::max_output_tokens),
                                          deny_unknown_fields};
  return record;
}

const core::JsonRecord<GatewayUsage>& gateway_usage_record() {
  using namespace core::json;
  using R = GatewayUsage;
  static const core::JsonRecord<R> record{
      "GatewayUsage",
      required("organizationId", &R::organization_id),
      required("usageMonth", &R::usage_month),
      required("requestCount", &R::request_count),
      required("inputTokens", &R::input_tokens),
      required("outputTokens", &R::output_tokens),
      required("estimatedCostMicros", &R::estimated_cost_micros),
      required("reservedTokens", &R::reserved_tokens),
      required("monthlyTokenLimit", &R::monthly_token_limit),
      deny_unknown_fields};
  return record;
}

const core::JsonRecord<GatewayOrganizationOverview>& gateway_organization_overview_record() {
  using namespace core::json;
  using R = GatewayOrganizationOverview;
  static const core::JsonRecord<R> record{"GatewayOrganizationOverview",
                                          required("organizationId", &R::organization_id),
                                          required("organizationName", &R::organization_name),
                                          required("productStatus", &R::product_status),
                                          required("accessStatus", &R::access_status),
                                          optional_null("entitlements", &R::entitlements),
                                          optional_null("usage", &R::usage),
                                          deny_unknown_fields};
  return record;
}

const core::JsonRecord<GatewayCoverageLimits>& gateway_coverage_limits_record() {
  using namespace core::json;
  using R = GatewayCoverageLimits;
  static const core::JsonRecord<R> record{"GatewayCoverageLimits",
                                          required("maxResources", &R::max_resources),
                                          required("maxUnits", &R::max_units),
                                          required("maxFragments", &R::max_fragments),
                                          required("maxTextUtf8Bytes", &R::max_text_utf8_bytes),
                                          required("maxModelCalls", &R::max_model_calls),
                                          required("maxActiveMs", &R::max_active_ms),
                                          deny_unknown_fields};
  return record;
}

// Only the shape is described here; ranges and the rules between the version lists belong to
// check_capabilities. coverageLimits may be missing at this level, but check_capabilities then
// demands an empty coverage version list.
const core::JsonRecord<GatewayAgentCapabilities>& gateway_agent_capabilities_record() {
  using namespace core::json;
  using R = GatewayAgentCapabilities;
  static const core::JsonRecord<R> record{
      "GatewayAgentCapabilities",
      required("clientToolLoopVersions", &R::client_tool_loop_versions),
      required("resourceWorkspaceVersions", &R::resource_workspace_versions),
      required("coverageExecutionVersions", &R::coverage_execution_versions),
      required("maxTools", &R::max_tools),
      required("maxToolCallsPerTurn", &R::max_tool_calls_per_turn),
      required("maxRequestBytes", &R::max_request_bytes),
      required("maxMessages", &R::max_messages),
      required("maxInputTokens", &R::max_input_tokens),
      required("maxOutputTokens", &R::max_output_tokens),
      required("supportsToolCallStreaming", &R::supports_tool_call_streaming),
      required("inputTokenEstimation", &R::input_token_estimation),
      optional("coverageLimits", &R::coverage_limits),
      deny_unknown_fields};
  return record;
}

const core::JsonRecord<GatewayOverview>& gateway_overview_record() {
  using namespace core::json;
  using R = GatewayOverview;
  static const core::JsonRecord<R> record{"GatewayOverview",
                                          required("mode", &R::mode),
                                          required("userId", &R::user_id),
                                          optional_null("personal", &R::personal),
                                          optional_null("organization", &R::organization),
                                          optional("agentCapabilities", &R::agent_capabilities),
                                          deny_unknown_fields};
  return record;
}

namespace {

// 2^53 - 1, the end of the range in which a double holds each integer exactly, so counts within it
// survive JSON readers that use doubles.
constexpr std::uint64_t kMaxSafeInteger = 9'007'199'254'740'991;

bool in_range(std::uint64_t value, std::uint64_t low, std::uint64_t high) {
  return value >= low && value <= high;
}

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// An empty text needs its own test, since all_of would accept it.
bool is_id_text(std::string_view text, std::size_t max) {
  return !text.empty() && text.size() <= max && std::all_of(text.begin(), text.end(), is_id_char);
}

// Non-empty after trimming, at most `max` bytes, no C0 or C1 control character and no DEL.
bool is_display_text(std::string_view text, std::size_t max) {
  // The limit counts bytes, not characters: 120 bytes hold 40 Chinese characters of three bytes
  // each.
  if (text.size() > max || trim_unicode_blanks(text).empty()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 || b == 0x7F) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// Completes the date to midnight UTC and lets the RFC 3339 parser judge it: "2025-03-09" becomes
// "2025-03-09T00:00:00Z". The first test lets only digits and dashes reach the parser, so the text
// cannot bring a time part of its own.
bool is_calendar_date(std::string_view text) {
  if (text.find_first_not_of("0123456789-") != std::string_view::npos) return false;
  return core::parse_rfc3339(std::string(text) + "T00:00:00Z").has_value();
}

// An empty list passes. A list fails with more than 16 entries, or with an entry that is blank,
// longer than 64 bytes, outside printable ASCII or a repeat.
bool check_versions(const std::vector<std::string>& versions) {
  if (versions.size() > 16) return false;
  for (std::size_t i = 0; i < versions.size(); ++i) {
    const std::string& entry = versions[i];
    if (entry.size() > 64 || entry.find_first_not_of(" \t\n\v\f\r") == std::string::npos) {
      return false;
    }
    for (char c : entry) {
      // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
      // unsigned they fail the second.
      if (c < 0x20 || c > 0x7E) return false;
    }
    // Searches only the entries before i, so an entry is not compared with itself; for {"1", "2",
    // "1"} the repeat is found at i = 2.
    if (std::find(versions.begin(), versions.begin() + static_cast<std::ptrdiff_t>(i), entry) !=
        versions.begin() + static_cast<std::ptrdiff_t>(i)) {
      return false;
    }
  }
  return true;
}

// No capabilities at all is valid. entitled_output_tokens is the plan's limit, which the
// advertised output limit may not exceed: with 4096 in the plan, 4097 is refused.
bool check_capabilities(const std::optional<GatewayAgentCapabilities>& capabilities,
                        std::uint64_t entitled_output_tokens) {
  if (!capabilities) return true;
  const auto& c = *capabilities;
  if (!check_versions(c.client_tool_loop_versions) ||
      !check_versions(c.resource_workspace_versions) ||
      !check_versions(c.coverage_execution_versions)) {
    return false;
  }
  if (!in_range(c.max_tools, 1, 1'000'000) || !in_range(c.max_tool_calls_per_turn, 1, 1'000'000) ||
      !in_range(c.max_messages, 1, 1'000'000) ||
      !in_range(c.max_request_bytes, 1, kMaxSafeInteger) ||
      !in_range(c.max_input_tokens, 1, kMaxSafeInteger) ||
      !in_range(c.max_output_tokens, 1, entitled_output_tokens) ||
      !is_display_text(c.input_token_estimation, 128)) {
    return false;
  }
  // The modes build on each other: the resource workspace needs the document loop, and
  // coverage-first is accepted only along with the resource workspace.
  if (core::supports_resource_workspace_mode(c.resource_workspace_versions)) {
    if (!core::supports_document_loop_mode(c.client_tool_loop_versions)) return false;
  } else if (core::supports_coverage_first_mode(c.coverage_execution_versions)) {
    return false;
  }
  // Limits and coverage versions come together or not at all: one version without limits gives
  // false != true, limits with an empty list give true != false, and both are refused.
  if (c.coverage_limits.has_value() != !c.coverage_execution_versions.empty()) return false;
  if (c.coverage_limits) {
    const auto& l = *c.coverage_limits;
    if (!in_range(l.max_resources, 1, 17) || !in_range(l.max_units, 1, 32) ||
        !in_range(l.max_fragments, 1, 36) || !in_range(l.max_text_utf8_bytes, 1, 147'456) ||
        !in_range(l.max_model_calls, 1, 80) || !in_range(l.max_active_ms, 1, 1'800'000)) {
      return false;
    }
  }
  return true;
}

// A template because personal and organization entitlements are separate types with these four
// fields in common; the daily or monthly limit in which they differ is checked by the caller.
template <class E>
bool check_entitlement_texts(const E& e) {
  return is_display_text(e.plan_code, 120) && is_display_text(e.model, 256) &&
         in_range(e.requests_per_minute, 1, 1'000'000) &&
         in_range(e.max_output_tokens, 1, 1'000'000);
}

bool check_personal(const GatewayPersonalOverview& personal) {
  const auto& e = personal.entitlements;
  const auto& u = personal.usage;
  // The reply states the daily limit twice and the two must agree: 50 in the entitlements against
  // 100 in the usage is refused. The request count is bounded only by the integer range, not by
  // that limit.
  return check_entitlement_texts(e) && in_range(e.daily_request_limit, 1, kMaxSafeInteger) &&
         is_calendar_date(u.usage_date) && core::parse_rfc3339(u.reset_at).has_value() &&
         u.request_count <= kMaxSafeInteger && u.daily_request_limit == e.daily_request_limit;
}

bool is_first_of_month(std::string_view month) {
  // The size test comes first, as it makes the fixed positions below readable.
  if (month.size() != 10 || month[4] != '-' || month[7] != '-' || month.substr(8) != "01") {
    return false;
  }
  for (std::size_t i : {0, 1, 2, 3, 5, 6}) {
    if (month[i] < '0' || month[i] > '9') return false;
  }
  // "2025-07-01" gives 0 * 10 + 7 = 7; months 00 and 13 have valid digits and fail only here.
  const int number = (month[5] - '0') * 10 + (month[6] - '0');
  return number >= 1 && number <= 12;
}

bool check_organization_usage(const GatewayUsage& u, std::string_view organization_id,
                              std::uint64_t monthly_token_limit) {
  if (u.organization_id != organization_id || !is_first_of_month(u.usage_month)) return false;
  for (std::uint64_t value : {u.request_count, u.input_tokens, u.output_tokens,
                              u.estimated_cost_micros, u.reserved_tokens, u.monthly_token_limit}) {
    if (value > kMaxSafeInteger) return false;
  }
  // Each is at most 2^53 - 1, so the sum cannot overflow 64 bits.
  if (u.input_tokens + u.output_tokens + u.reserved_tokens > kMaxSafeInteger) return false;
  return u.monthly_token_limit != 0 && u.monthly_token_limit == monthly_token_limit;
}

// Accepts three shapes: nothing provisioned, both statuses active with usage present, or
// entitlements alone when either status is not active. An organization other than the requested
// one is refused, and so is one that arrives when none was requested.
bool check_organization(const GatewayOverview& overview, const GatewayOrganizationOverview& org,
                        const std::optional<std::string>& requested) {
  if (!requested || org.organization_id != *requested || !is_wire_id(org.organization_id) ||
      !is_display_text(org.organization_name, 256)) {
    return false;
  }
  const auto& product = org.product_status;
  const auto& access = org.access_status;
  if (product != "not_provisioned" && product != "suspended" && product != "active" &&
      product != "closed") {
    return false;
  }
  if (access != "active" && access != "revoked" && access != "inactive" && access != "suspended") {
    return false;
  }
  if (!org.entitlements) {
    return product == "not_provisioned" && access == "inactive" && !org.usage &&
           !overview.agent_capabilities;
  }
  const auto& e = *org.entitlements;
  if (!check_entitlement_texts(e) || !in_range(e.monthly_token_limit, 1, kMaxSafeInteger) ||
      product == "not_provisioned") {
    return false;
  }
  if (product == "active" && access == "active") {
    // Usage is required here, but capabilities may be missing, since check_capabilities accepts
    // none.
    return org.usage && check_organization_usage(*org.usage, *requested, e.monthly_token_limit) &&
           check_capabilities(overview.agent_capabilities, e.max_output_tokens);
  }
  // A suspended product may still show its plan, for example, but usage or capabilities beside it
  // make the reply invalid.
  return !org.usage && !overview.agent_capabilities;
}

// Walks the keys from the root and gives nothing when a step is not an object, a key is missing or
// the end is not a string, so callers need not handle these cases one by one. The pointer stays
// inside `root`; the result is a copy.
std::optional<std::string> json_string_at(const core::JsonValue& root,
                                          std::initializer_list<std::string_view> path) {
  const core::JsonValue* at = &root;
  for (std::string_view key : path) {
    if (!at->is_object()) return std::nullopt;
    at = at->as_object().find(key);
    if (at == nullptr) return std::nullopt;
  }
  if (!at->is_string()) return std::nullopt;
  return at->as_string();
}

}  // namespace

AccountResult<void> check_gateway_overview(const GatewayOverview& overview,
                                           std::string_view user_id,
                                           const std::optional<std::string>& organization_id) {
  if (!is_wire_id(overview.user_id) || overview.user_id != user_id) {
    return std::unexpected(K::InvalidResponse);
  }
  // Stays false for a mode other than the two below, so an unknown mode is an invalid response.
  bool ok = false;
  if (overview.mode == "personal") {
    ok = !overview.organization && overview.personal && check_personal(*overview.personal) &&
         check_capabilities(overview.agent_capabilities,
                            overview.personal->entitlements.max_output_tokens);
  } else if (overview.mode == "organization") {
    if (overview.personal) {
      ok = false;
    } else if (!overview.organization) {
      // Organization mode without an organization is valid only when none was requested, and then
      // it may carry no capabilities either.
      ok = !organization_id && !overview.agent_capabilities;
    } else {
      ok = check_organization(overview, *overview.organization, organization_id);
    }
  }
  if (!ok) return std::unexpected(K::InvalidResponse);
  return {};
}

// time_limit spans the whole call: it becomes a fixed deadline first, and both the token refresh
// and the request draw on it. Without a limit, the request still has the API timeout.
AccountResult<GatewayOverview> fetch_gateway_overview(
    const AccountClientConfig& config, std::string_view user_id,
    const std::optional<std::string>& organization_id,
    std::optional<std::chrono::nanoseconds> time_limit) {
  using Clock = std::chrono::steady_clock;
  std::optional<Deadline> deadline;
  if (time_limit) {
    const auto now = Clock::now();
    // Comparing with the room left on the clock avoids an overflow; adding a huge limit to `now`
    // first would already have overflowed.
    if (*time_limit <= std::chrono::nanoseconds::zero() ||
        *time_limit > Clock::time_point::max() - now) {
      return std::unexpected(K::AgentTimeLimitExceeded);
    }
    deadline = now + std::chrono::duration_cast<Clock::duration>(*time_limit);
  }
  auto grant = ORBEL_TRY(refresh_access_token(config, deadline));

  AccountHttpRequest request;
  request.method = AccountHttpMethod::Get;
  request.response_limit = kGatewayOverviewResponseLimit;
  request.allow_loopback_http = config.allow_loopback_http;
  request.timeout = kAccountApiTimeout;
  bool short_deadline = false;
  if (deadline) {
    const auto left = *deadline - Clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return std::unexpected(K::AgentTimeLimitExceeded);
    // Remembers whose limit ends the wait: with no more left than the API timeout, a timeout means
    // the caller's time ran out; otherwise it counts as an unavailable gateway.
    short_deadline = left <= kAccountApiTimeout;
    // With 200 microseconds left the request still gets 1 ms; with more left than the API timeout
    // it gets the API timeout.
    request.timeout = std::clamp<std::chrono::nanoseconds>(left, std::chrono::milliseconds(1),
                                                           kAccountApiTimeout);
  }
  auto url = net::parse_url(kGatewayOverviewPath, &config.gateway_origin);
  if (!url) return std::unexpected(K::NotConfigured);
  request.url = url->href();
  request.headers = {{"authorization", "Bearer " + grant.access_token},
                     {"accept", "application/json"}};
  if (organization_id) request.headers.push_back({"x-kez-organization-id", *organization_id});

  auto reply = config.transport->send(std::move(request));
  if (!reply) {
    if (reply.error() == AccountTransportFailure::TimedOut && short_deadline) {
      return std::unexpected(K::AgentTimeLimitExceeded);
    }
    return std::unexpected(reply.error() == AccountTransportFailure::ResponseLimitExceeded
                               ? K::ResponseTooLarge
                               : K::GatewayUnavailable);
  }
  // The grant can become outdated while the request is under way. This check comes before the
  // status is used, so neither data nor an error obtained with an outdated grant is passed on as
  // current.
  ORBEL_TRY(check_grant_generation(*config.token_gate, grant.generation));
  switch (reply->status) {
    case 200:
      break;
    case 401:
      return std::unexpected(K::GatewayRequestRejected);
    case 402:
      return std::unexpected(K::AgentQuotaExceeded);
    case 403:
      return std::unexpected(K::AgentAccessDenied);
    case 429:
      return std::unexpected(K::AgentRateLimited);
    default:
      // 5xx means the gateway failed; another status without a case above, such as 204 or 302,
      // counts as rejected.
      return std::unexpected(reply->status >= 500 && reply->status <= 599
                                 ? K::GatewayUnavailable
                                 : K::GatewayRequestRejected);
  }
  ORBEL_TRY(require_json_content_type(reply->content_type));
  auto overview = core::read_json<GatewayOverview>(reply->body);
  if (!overview) return std::unexpected(K::InvalidResponse);
  ORBEL_TRY(check_gateway_overview(*overview, user_id, organization_id));
  // Checked again because the generation can also change while the body is read and checked; the
  // overview is returned only after this.
  ORBEL_TRY(check_grant_generation(*config.token_gate, grant.generation));
  return std::move(*overview);
}

bool is_request_id(std::string_view text) { return is_id_text(text, 160); }

// An unusable id is dropped, not reported as an error, so an empty result means either that none
// was given or that it broke the rules.
std::optional<std::string> valid_request_id(std::optional<std::string> request_id) {
  if (request_id && !is_request_id(*request_id)) return std::nullopt;
  return request_id;
}

// The body may be anything: text that is not JSON, or a code that is not 1 to 80 id characters,
// gives nothing, so free server text does not pass through as a code.
std::optional<std::string> gateway_error_code(std::string_view body) {
  auto parsed = core::parse_json(body);
  if (!parsed) return std::nullopt;
  auto code = json_string_at(*parsed, {"error", "code"});
  if (!code || !is_id_text(*code, 80)) return std::nullopt;
  return code;
}

std::optional<std::string> gateway_error_request_id(std::string_view body) {
  auto parsed = core::parse_json(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::optional<std::string> id;
  // A top-level requestId decides once the key is present, whatever its value:
  // {"requestId":5,"error":{"requestId":"a"}} gives nothing, not "a".
  if (parsed->as_object().contains("requestId")) {
    id = json_string_at(*parsed, {"requestId"});
  } else {
    id = json_string_at(*parsed, {"error", "requestId"});
  }
  return valid_request_id(std::move(id));
}

// Success with an empty optional means no limit, which callers must keep apart from the error for
// a spent one. A 5 s limit with 2 s used leaves 3 s; exactly 5 s used is already an error.
AccountResult<std::optional<std::chrono::nanoseconds>> remaining_time_limit(
    std::optional<std::chrono::nanoseconds> limit, std::chrono::steady_clock::time_point started) {
  if (!limit) return std::optional<std::chrono::nanoseconds>{};
  const auto left = *limit - (std::chrono::steady_clock::now() - started);
  if (left <= std::chrono::nanoseconds::zero()) return std::unexpected(K::AgentTimeLimitExceeded);
  return std::optional<std::chrono::nanoseconds>(left);
}

namespace {

std::string_view trim_ascii(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\v\f\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\n\v\f\r");
  return text.substr(first, last - first + 1);
}

std::string_view trim_ascii_left(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\n\v\f\r");
  return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

// An absent code compares unequal to each literal, so it ends as GatewayUnavailable like an
// unknown one.
AccountErrorKind kind_of_error_code(const std::optional<std::string>& code) {
  if (code == "MODEL_OUTPUT_TRUNCATED") return K::OutputTruncated;
  if (code == "DAILY_QUOTA_EXHAUSTED") return K::AgentQuotaExceeded;
  if (code == "MODEL_INPUT_TOO_LARGE") return K::ContextTooLarge;
  return K::GatewayUnavailable;
}

enum class EventOutcome { Continue, Broken, TooLong };

// The data lines joined, each without its leading blanks (the reader took off one space at most).
std::string data_of(std::string_view lines) {
  std::string data;
  while (true) {
    const auto end = lines.find('\n');
    // When no newline is left, `end` is npos and substr takes the rest. The two lines "  {" and "
    // }" become "{" and "}", still joined by a newline.
    data.append(trim_ascii_left(lines.substr(0, end)));
    if (end == std::string_view::npos) return data;
    data.push_back('\n');
    lines.remove_prefix(end + 1);
  }
}

// Works as a state machine: delta and usage may come until done or error, no named event may
// follow done, and after an error only a further error is accepted.
EventOutcome read_event(GatewayEventStreamState& state, const net::SseEvent& event) {
  if (!event.named) return EventOutcome::Continue;
  const std::string_view name = trim_ascii(event.event);
  // Parsed before the name is looked at, so malformed data breaks the stream whatever the named
  // event is.
  auto json = core::parse_json(data_of(event.data));
  if (!json) return EventOutcome::Broken;
  if (name == "delta") {
    if (state.done || state.errored) return EventOutcome::Broken;
    auto content = json_string_at(*json, {"delta", "content"});
    if (content && !content->empty()) {
      // Compares with the room left; min keeps the unsigned subtraction from wrapping around. With
      // 3 bytes left a 3-byte piece fits, while a 4-byte one is too long and is not appended.
      if (content->size() >
          kGatewayContentLimit - std::min(state.content.size(), kGatewayContentLimit)) {
        return EventOutcome::TooLong;
      }
      state.content += *content;
      if (state.progress) state.progress();
    }
    return EventOutcome::Continue;
  }
  if (name == "usage") {
    return state.done || state.errored ? EventOutcome::Broken : EventOutcome::Continue;
  }
  if (name == "done") {
    if (state.done || state.errored) return EventOutcome::Broken;
    auto id = json_string_at(*json, {"requestId"});
    if (!id || !is_request_id(*id)) return EventOutcome::Broken;
    state.request_id = std::move(id);
    state.done = true;
    return EventOutcome::Continue;
  }
  if (name == "error") {
    if (state.done) return EventOutcome::Broken;
    const core::JsonValue* id = json->is_object() ? json->as_object().find("requestId") : nullptr;
    // A missing or non-string id is tolerated, unlike in a done event, but a string that breaks
    // the id rules is not.
    if (id != nullptr && id->is_string()) {
      if (!is_request_id(id->as_string())) return EventOutcome::Broken;
      state.request_id = id->as_string();
    }
    state.error_kind = kind_of_error_code(json_string_at(*json, {"error", "code"}));
    state.errored = true;
    return EventOutcome::Continue;
  }
  // An unknown event name breaks the stream instead of being skipped.
  return EventOutcome::Broken;
}

}  // namespace

std::optional<AccountTransportFailure> read_gateway_event_stream_chunk(
    GatewayEventStreamState& state, std::string_view bytes) {
  // A broken stream stays broken: later bytes are not fed to the reader.
  if (state.failed) return AccountTransportFailure::Rejected;
  // The first event that breaks the stream or makes the answer too long ends the reading: what
  // follows it is not read.
  EventOutcome outcome = EventOutcome::Continue;
  state.reader.feed(bytes, [&](const net::SseEvent& event) {
    if (outcome == EventOutcome::Continue) outcome = read_event(state, event);
  });
  // An event still waiting for its end is measured too; without this bound, input that never
  // completes an event could keep growing in the reader.
  if (outcome == EventOutcome::Continue &&
      (state.reader.refused() || state.reader.tail().bytes > kGatewayPendingEventLimit)) {
    outcome = EventOutcome::Broken;
  }
  switch (outcome) {
    case EventOutcome::Continue:
      return std::nullopt;
    case EventOutcome::Broken:
      state.failed = true;
      return AccountTransportFailure::Rejected;
    case EventOutcome::TooLong:
      return AccountTransportFailure::ResponseLimitExceeded;
  }
  return std::nullopt;
}

AccountResult<void> check_event_stream_content_type(
    const std::optional<std::string>& content_type) {
  if (!content_type) return std::unexpected(K::InvalidResponse);
  std::string_view media(*content_type);
  media = trim_ascii(media.substr(0, media.find(';')));
  // 17 is the length of "text/event-stream", and the test also keeps the index into the literal in
  // range. "Text/Event-Stream; charset=utf-8" passes, as parameters are cut off and case is
  // folded.
  if (media.size() != 17) return std::unexpected(K::InvalidResponse);
  for (std::size_t i = 0; i < media.size(); ++i) {
    char c = media[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "text/event-stream"[i]) return std::unexpected(K::InvalidResponse);
  }
  return {};
}

// Meant for the end of the body, when the last chunk has been fed. The id from the stream goes
// before the header's, and it is returned with a failure too.
GatewayStreamOutcome finish_gateway_event_stream(const GatewayEventStreamState& state,
                                                 std::optional<std::string> header_request_id) {
  GatewayStreamOutcome outcome{std::string(),
                               state.request_id ? state.request_id : std::move(header_request_id)};
  // A body needs a completed stream: done seen, no error and no unfinished event in the reader's
  // tail. A stream cut off after some deltas is therefore an invalid response, not a shorter
  // answer. A received error event gives its own kind even if the stream broke later.
  if (!state.reader.tail().blank || !state.done || state.errored || state.failed) {
    outcome.body = std::unexpected(state.errored ? state.error_kind : K::InvalidResponse);
    return outcome;
  }
  std::string body = R"({"message":{"content":)";
  // The content must be written as a JSON string so that quotes and newlines in it cannot end the
  // literal early; with no deltas the answer is {"message":{"content":""}}.
  core::write_json_string(body, state.content);
  body += "}}";
  outcome.body = std::move(body);
  return outcome;
}

}  // namespace orbel::desktop::account
