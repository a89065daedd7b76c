#pragma once
// The account side of the model gateway: the overview of what the signed-in user may do there
// (read whole and checked field by field before anyone uses it), the reader of streamed model
// replies (the gateway's named server-sent events turned into the answer text or an error kind),
// and the small helpers the gateway calls share.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/config.hpp"
#include "account/errors.hpp"
#include "account/transport.hpp"
#include "orbel/core/json/json_record.hpp"
#include "orbel/net/sse.hpp"

namespace orbel::desktop::account {

struct GatewayPersonalEntitlements {
  std::string plan_code;
  std::string model;
  std::uint64_t daily_request_limit = 0;
  std::uint32_t requests_per_minute = 0;
  std::uint32_t max_output_tokens = 0;
};

struct GatewayPersonalUsage {
  std::string usage_date;
  std::uint64_t request_count = 0;
  std::uint64_t daily_request_limit = 0;
  std::string reset_at;
};

struct GatewayPersonalOverview {
  GatewayPersonalEntitlements entitlements;
  GatewayPersonalUsage usage;
};

struct GatewayEntitlements {
  std::string plan_code;
  std::string model;
  std::uint64_t monthly_token_limit = 0;
  std::uint32_t requests_per_minute = 0;
  std::uint32_t max_output_tokens = 0;
};

struct GatewayUsage {
  std::string organization_id;
  std::string usage_month;
  std::uint64_t request_count = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t estimated_cost_micros = 0;
  std::uint64_t reserved_tokens = 0;
  std::uint64_t monthly_token_limit = 0;
};

struct GatewayOrganizationOverview {
  std::string organization_id;
  std::string organization_name;
  std::string product_status;
  std::string access_status;
  std::optional<GatewayEntitlements> entitlements;
  std::optional<GatewayUsage> usage;
};

struct GatewayCoverageLimits {
  std::uint64_t max_resources = 0;
  std::uint64_t max_units = 0;
  std::uint64_t max_fragments = 0;
  std::uint64_t max_text_utf8_bytes = 0;
  std::uint64_t max_model_calls = 0;
  std::uint64_t max_active_ms = 0;
};

struct GatewayAgentCapabilities {
  std::vector<std::string> client_tool_loop_versions;
  std::vector<std::string> resource_workspace_versions;
  std::vector<std::string> coverage_execution_versions;
  std::uint64_t max_tools = 0;
  std::uint64_t max_tool_calls_per_turn = 0;
  std::uint64_t max_request_bytes = 0;
  std::uint64_t max_messages = 0;
  std::uint64_t max_input_tokens = 0;
  std::uint64_t max_output_tokens = 0;
  bool supports_tool_call_streaming = false;
  std::string input_token_estimation;
  std::optional<GatewayCoverageLimits> coverage_limits;
};

// The reply of GET "/v1/agent/overview". Read strictly: every record refuses a key it does not
// list, at any depth, so a gateway that changed its form is noticed instead of half-read.
// Written for the front end with `personal`, `organization` and the organization's
// `entitlements` and `usage` as null when absent, `agentCapabilities` and `coverageLimits`
// left out when absent.
struct GatewayOverview {
  std::string mode;
  std::string user_id;
  std::optional<GatewayPersonalOverview> personal;
  std::optional<GatewayOrganizationOverview> organization;
  std::optional<GatewayAgentCapabilities> agent_capabilities;
};

const core::JsonRecord<GatewayPersonalEntitlements>& gateway_personal_entitlements_record();
const core::JsonRecord<GatewayPersonalUsage>& gateway_personal_usage_record();
const core::JsonRecord<GatewayPersonalOverview>& gateway_personal_overview_record();
const core::JsonRecord<GatewayEntitlements>& gateway_entitlements_record();
const core::JsonRecord<GatewayUsage>& gateway_usage_record();
const core::JsonRecord<GatewayOrganizationOverview>& gateway_organization_overview_record();
const core::JsonRecord<GatewayCoverageLimits>& gateway_coverage_limits_record();
const core::JsonRecord<GatewayAgentCapabilities>& gateway_agent_capabilities_record();
const core::JsonRecord<GatewayOverview>& gateway_overview_record();

inline constexpr std::string_view kGatewayOverviewPath = "/v1/agent/overview";
inline constexpr std::uint64_t kGatewayOverviewResponseLimit = 262'144;

// Every check an overview must pass before it is used, for the given request; `InvalidResponse`
// otherwise.
AccountResult<void> check_gateway_overview(const GatewayOverview& overview,
                                           std::string_view user_id,
                                           const std::optional<std::string>& organization_id);

// GET "/v1/agent/overview" with the account's access token. `user_id` is a wire id the caller
// checked; with `time_limit` the whole call, token refresh included, keeps within it.
AccountResult<GatewayOverview> fetch_gateway_overview(
    const AccountClientConfig& config, std::string_view user_id,
    const std::optional<std::string>& organization_id,
    std::optional<std::chrono::nanoseconds> time_limit);

// A request id: 1 to 160 ASCII letters, digits, "_" or "-".
bool is_request_id(std::string_view text);
std::optional<std::string> valid_request_id(std::optional<std::string> request_id);
// The error reply's `error`.`code` when it is 1 to 80 ASCII letters, digits, "_" or "-".
std::optional<std::string> gateway_error_code(std::string_view body);
// The error reply's `requestId`, else its `error`.`requestId`, when that is a request id.
std::optional<std::string> gateway_error_request_id(std::string_view body);
// No limit stays none; else what is left of it since `started`; nothing left is
// `AgentTimeLimitExceeded`.
AccountResult<std::optional<std::chrono::nanoseconds>> remaining_time_limit(
    std::optional<std::chrono::nanoseconds> limit, std::chrono::steady_clock::time_point started);

// The state of one streamed model reply: created empty before the request, fed by the
// transport, finished once after the body ended.
struct GatewayEventStreamState {
  // Holds what came after the last complete event. Every event must be UTF-8, and one that is
  // named but carries no data is read (and refused) rather than passed over.
  net::SseParser reader{
      {.strict_utf8 = true, .named_without_data = true, .fields_need_colon = true}};
  std::string content;
  std::optional<std::string> request_id;
  bool done = false;
  bool errored = false;
  bool failed = false;
  AccountErrorKind error_kind = AccountErrorKind::GatewayUnavailable;
  // Told after each piece of content that the answer grew; runs on the reading thread.
  std::function<void()> progress;
};

inline constexpr std::size_t kGatewayPendingEventLimit = 262'144;
inline constexpr std::size_t kGatewayContentLimit = 16'777'216;

// The sink of the streaming call: answers nothing to go on, `Rejected` for a broken stream or
// `ResponseLimitExceeded` for an answer that grew too long.
std::optional<AccountTransportFailure> read_gateway_event_stream_chunk(
    GatewayEventStreamState& state, std::string_view bytes);

// The media type before ";", trimmed, is "text/event-stream" ignoring ASCII case.
AccountResult<void> check_event_stream_content_type(const std::optional<std::string>& content_type);

struct GatewayStreamOutcome {
  AccountResult<std::string> body;  // {"message":{"content":...}} of the gathered text
  std::optional<std::string> request_id;
};
// Ends a stream: the body of the equivalent JSON reply, or the kind of what went wrong.
GatewayStreamOutcome finish_gateway_event_stream(const GatewayEventStreamState& state,
                                                 std::optional<std::string> header_request_id);

}  // namespace orbel::desktop::account

namespace orbel::core {
#define ORBEL_ACCOUNT_GATEWAY_CODEC(Type, declaration) \
  template <>                                          \
  struct JsonCodec<desktop::account::Type>             \
      : JsonRecordCodec<desktop::account::Type, &desktop::account::declaration> {};
ORBEL_ACCOUNT_GATEWAY_CODEC(GatewayPersonalEntitlements, gateway_personal_entitlements_record)
ORBEL_ACCOUNT_GATEWAY_CODEC(GatewayPersonalUsage, gateway_personal_usage_record)
ORBEL_ACCOUNT_GATEWAY_CODEC(GatewayPersonalOverview, gateway_personal_overview_record)
ORBEL_ACCOUNT_GATEWAY_CODEC(GatewayEntitlements, gateway_entitlements_record)
ORBEL_ACCOUNT_GATEWAY_CODEC(GatewayUsage, gateway_usage_record)
ORBEL_ACCOUNT_GATEWAY_CODEC(GatewayOrganizationOverview, gateway_organization_overview_record)
ORBEL_ACCOUNT_GATEWAY_CODEC(GatewayCoverageLimits, gateway_coverage_limits_record)
ORBEL_ACCOUNT_GATEWAY_CODEC(GatewayAgentCapabilities, gateway_agent_capabilities_record)
ORBEL_ACCOUNT_GATEWAY_CODEC(GatewayOverview, gateway_overview_record)
#undef ORBEL_ACCOUNT_GATEWAY_CODEC
}  // namespace orbel::core
