#pragma once
// The model gateway calls: one model request to "/v1/ai/responses" of the gateway origin, as a
// JSON exchange or as a server-sent event stream, each preceded by the overview read that tells
// a personal account from an organization. Every non-200 answer becomes an error kind through
// the status tables (gateway_status.hpp); nothing here retries, the model client decides.
//
// The calls block the calling thread and take no lock of their own; the token and the session
// are the account runtime's. The written request body, and the body of an error answer, are
// wiped before they are released.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/config.hpp"
#include "account/gateway.hpp"
#include "account/transport.hpp"
#include "agent/model/model_client_internal.hpp"

namespace orbel::desktop::account {
class AccountRuntime;
}

namespace orbel::desktop::agent {

// What a gateway call needs of the account: its client configuration (gateway origin,
// transport, token gate, loopback flag), the signed-in user, this installation's device id and
// the active organization (none for a personal account).
struct GatewayAccountContext {
  account::AccountClientConfig config;
  std::string account_user_id;
  std::string device_id;
  std::optional<std::string> organization_id;
};

// The context of the signed-in account of `runtime`: ACCOUNT_NOT_CONFIGURED without a usable
// client configuration, ACCOUNT_LOGIN_REQUIRED without a session.
AccountResult<GatewayAccountContext> gateway_account_context(account::AccountRuntime& runtime);

inline constexpr std::string_view kGatewayResponsesPath = "/v1/ai/responses";
inline constexpr std::size_t kGatewayRequestBodyLimit = 4'194'304;
inline constexpr std::uint64_t kGatewayResponseLimit = 16'777'216;
inline constexpr std::chrono::seconds kGatewayExchangeTimeout{120};

// The overview read before every gateway request: first for the user alone, then, when the
// gateway says "organization" and one was asked for, again for that organization.
AccountResult<account::GatewayOverview> gateway_call_with_deadline(
    const GatewayAccountContext& context, std::string_view account_user_id,
    const std::optional<std::string>& organization_id,
    std::optional<std::chrono::nanoseconds> budget);

// Registers the device within the budget, then the JSON exchange.
ModelCallResult call_gateway_responses(const GatewayAccountContext& context,
                                       std::string_view idempotency_key,
                                       const core::JsonValue& request,
                                       std::chrono::nanoseconds budget);

// Registers the device within the budget, then streams with what is left of it.
ModelCallResult stream_gateway_responses_for_route(const GatewayAccountContext& context,
                                                   std::string_view idempotency_key,
                                                   const core::JsonValue& request,
                                                   std::chrono::nanoseconds budget,
                                                   const ModelProgress& progress);

// The streamed exchange; registers nothing (its callers do).
ModelCallResult stream_gateway_responses(
    const GatewayAccountContext& context, std::string_view account_user_id,
    const std::optional<std::string>& organization_id, std::string_view device_id,
    std::string_view idempotency_key, const core::JsonValue& request,
    std::optional<std::chrono::nanoseconds> budget, const ModelProgress& progress);

// The gateway origin resolved against "/v1/ai/responses" (a path on the origin is replaced).
AccountResult<std::string> gateway_responses_url(const GatewayAccountContext& context);

void push_request_header(std::vector<account::HeaderEntry>& headers, std::string_view name,
                         std::string_view value);

// `GatewayModelCalls` over the account's gateway transport, for one account context.
class AccountGatewayModelCalls final : public GatewayModelCalls {
 public:
  explicit AccountGatewayModelCalls(GatewayAccountContext context);

  ModelCallResult stream_unbudgeted(std::string_view idempotency_key,
                                    const core::JsonValue& request,
                                    const ModelProgress& progress) override;
  ModelCallResult stream_for_route(std::string_view idempotency_key, const core::JsonValue& request,
                                   std::chrono::nanoseconds budget,
                                   const ModelProgress& progress) override;
  ModelCallResult call_json(std::string_view idempotency_key, const core::JsonValue& request,
                            std::chrono::nanoseconds budget) override;
  AccountResult<account::GatewayOverview> overview() override;

 private:
  GatewayAccountContext context_;
};

}  // namespace orbel::desktop::agent
