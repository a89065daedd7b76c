/*
 * Pins how errors from account and model calls become gateway agent errors, and which ids a model
 * may cite. The mapping is checked by walking the full range of account error kinds against a
 * table keyed by error code, then by naming a few kinds directly. Wrapping a model call error
 * keeps the specific cause beneath a general kind, while attaching a request identity alters
 * invalid-generation errors and leaves the other kinds tried here as they were. Citation checks
 * refuse a list as a whole or return the ids to keep.
 */
#include "agent/gateway_agents/agent_error_internal.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace orbel::desktop::agent {
namespace {

using K = AccountErrorKind;
using G = GatewayAgentErrorKind;
using Reason = InvalidGenerationReason;

TEST(GatewayAgentErrorTest, EveryAccountKindMapsToTheCauseOfItsCode) {
  // By code: kinds that share a code share a cause; codes without a row are RequestInvalid.
  const std::map<std::string, G> by_code{
      {"ACCOUNT_LOGIN_REQUIRED", G::LoginRequired},
      {"AGENT_ORGANIZATION_REQUIRED", G::OrganizationRequired},
      {"ACCOUNT_UNAVAILABLE", G::GatewayUnavailable},
      {"AGENT_GATEWAY_UNAVAILABLE", G::GatewayUnavailable},
      {"AGENT_CONTEXT_TOO_LARGE", G::ContextTooLarge},
      {"AGENT_ACCESS_DENIED", G::AccessDenied},
      {"AGENT_RATE_LIMITED", G::RateLimited},
      {"AGENT_QUOTA_EXCEEDED", G::QuotaExceeded},
      {"AGENT_REQUEST_REJECTED", G::RequestRejected},
      {"AGENT_REQUEST_TOO_LARGE", G::RequestRejected},
      {"AGENT_RESPONSE_TOO_LARGE", G::RequestRejected},
      {"AGENT_OUTPUT_TRUNCATED", G::OutputTruncated},
      {"BYOK_NOT_CONFIGURED", G::ByokNotConfigured},
      {"BYOK_CREDENTIAL_UNAVAILABLE", G::ByokCredentialUnavailable},
      {"BYOK_REQUEST_REJECTED", G::ByokRequestRejected},
      {"BYOK_RATE_LIMITED", G::ByokRateLimited},
      {"BYOK_UNAVAILABLE", G::ByokUnavailable},
      {"BYOK_REQUEST_CANCELLED", G::ByokRequestCancelled},
      {"BYOK_MODEL_INCOMPATIBLE", G::ByokInvalidResponse},
      {"BYOK_CONTEXT_TOO_LARGE", G::ByokContextTooLarge},
  };
  // Relies on the kinds being numbered from 0 without gaps up to the count. A newly added kind is
  // covered at once: its code needs a row above unless RequestInvalid is the right cause.
  for (std::size_t i = 0; i < account::kAccountErrorKindCount; ++i) {
    const auto kind = static_cast<K>(i);
    const std::string code(account::account_error_code(kind));
    const auto row = by_code.find(code);
    // For example, a kind whose code is AGENT_REQUEST_TOO_LARGE expects RequestRejected by its
    // row, while a code missing from the table falls back.
    const G expected = row == by_code.end() ? G::RequestInvalid : row->second;
    EXPECT_EQ(gateway_agent_cause_of(kind), expected)
        << account::account_error_kind_name(kind) << " " << code;
  }
  // Both quota kinds and both context kinds, and the runtime codes that have no row.
  EXPECT_EQ(gateway_agent_cause_of(K::PersonalQuotaExceeded), G::QuotaExceeded);
  EXPECT_EQ(gateway_agent_cause_of(K::AgentQuotaExceeded), G::QuotaExceeded);
  // A time limit shares its cause with an oversized context, so the cause alone does not tell the
  // two apart.
  EXPECT_EQ(gateway_agent_cause_of(K::AgentTimeLimitExceeded), G::ContextTooLarge);
  EXPECT_EQ(gateway_agent_cause_of(K::ContextTooLarge), G::ContextTooLarge);
  EXPECT_EQ(gateway_agent_cause_of(K::SessionChanged), G::RequestInvalid);
  EXPECT_EQ(gateway_agent_cause_of(K::InvalidResponse), G::RequestInvalid);
  EXPECT_EQ(gateway_agent_cause_of(K::NotConfigured), G::RequestInvalid);
}

TEST(GatewayAgentErrorTest, WrappingKeepsBothRequestIdsAndTheCause) {
  const GatewayAgentError wrapped =
      wrap_model_call_error(ModelCallError{K::ByokUnavailable, "srv-9"}, "client-1");
  // The outer kind says only that the model call failed; what went wrong is in `cause`.
  EXPECT_EQ(wrapped.kind, G::ModelCallFailed);
  EXPECT_EQ(wrapped.cause, G::ByokUnavailable);
  EXPECT_EQ(wrapped.client_request_id, "client-1");
  EXPECT_EQ(wrapped.server_request_id, "srv-9");
  // Wrapping leaves the debug record unset; attach_request_identity, tested below, fills it for
  // invalid generations.
  EXPECT_FALSE(wrapped.debug_record.has_value());

  const GatewayAgentError without =
      wrap_model_call_error(ModelCallError{K::LoginRequired, {}}, "c");
  EXPECT_EQ(without.cause, G::LoginRequired);
  // Without a server id in the model call error, the field stays without a value.
  EXPECT_FALSE(without.server_request_id.has_value());
}

TEST(GatewayAgentErrorTest, IdentityIsAttachedToInvalidGenerationOnly) {
  const GatewayAgentError invalid = attach_request_identity(
      GatewayAgentError::invalid(Reason::SelectionMismatch), "client-1", "srv-1", "record-1");
  EXPECT_EQ(invalid.reason, Reason::SelectionMismatch);
  EXPECT_EQ(invalid.client_request_id, "client-1");
  EXPECT_EQ(invalid.server_request_id, "srv-1");
  EXPECT_EQ(invalid.debug_record, "record-1");

  // The last error already has the client id "first". Getting it back equal shows that "client-2"
  // does not replace it.
  for (const GatewayAgentError& other :
       {GatewayAgentError::of(G::EmptyInstruction), GatewayAgentError::of(G::RequestInvalid),
        GatewayAgentError::rewrite_output_too_large(5944, 4000),
        wrap_model_call_error(ModelCallError{K::AgentRateLimited, {}}, "first")}) {
    EXPECT_EQ(attach_request_identity(other, "client-2", "srv-2", "record-2"), other)
        << gateway_agent_error_kind_name(other.kind);
  }
}

// Compared as whole strings, so a change of wording has to be made here as well.
TEST(GatewayAgentErrorTest, ReasonDescriptionsAreTheFixedTexts) {
  EXPECT_EQ(invalid_generation_reason_description(Reason::EnvelopeUnreadable),
            "网关响应外层格式无法解析");
  EXPECT_EQ(invalid_generation_reason_description(Reason::CitationOutOfScope),
            "模型返回了越出本次读取范围的引用");
  EXPECT_EQ(invalid_generation_reason_description(Reason::MarkdownUnconvertible),
            "模型内容无法转换为有效的结构化 Markdown");
}

// Allowed ids are kept in the order cited and tolerated ones dropped without an error. An unknown
// id, a repeated allowed id or more than 64 ids refuses the entire list.
TEST(ValidateCitedIdsTest, KeepsAllowedDropsToleratedRefusesTheRest) {
  const std::unordered_set<std::string_view> allowed{"c1", "c2", "c3"};
  // "c3" is in both sets, to show that being allowed takes precedence and the id is kept.
  const std::unordered_set<std::string_view> tolerated{"block-1", "s1", "c3"};
  struct Case {
    const char* name;
    std::vector<std::string> cited;
    std::optional<std::vector<std::string>> kept;  // none: CitationOutOfScope
  };
  std::vector<std::string> sixty_four;
  // Even places get "s1" and odd ones "block-1"; then place 0 becomes "c1". Of the 64 ids one is
  // allowed and 63 are dropped, so the result is just "c1".
  for (int i = 0; i < 64; ++i) sixty_four.push_back(i % 2 ? "block-1" : "s1");
  sixty_four[0] = "c1";
  // Contains nothing but a tolerated id, so the length alone causes the refusal. The limit applies
  // to the ids as cited, before any are dropped.
  std::vector<std::string> sixty_five(65, "block-1");
  const std::vector<Case> cases{
      {"empty", {}, std::vector<std::string>{}},
      {"order kept", {"c2", "c1"}, std::vector<std::string>{"c2", "c1"}},
      {"tolerated dropped between allowed",
       {"c1", "block-1", "s1", "c2"},
       std::vector<std::string>{"c1", "c2"}},
      {"allowed wins over tolerated", {"c3"}, std::vector<std::string>{"c3"}},
      {"same allowed id twice", {"c1", "c1"}, std::nullopt},
      {"tolerated twice is fine", {"s1", "s1"}, std::vector<std::string>{}},
      {"unknown id", {"c1", "c9"}, std::nullopt},
      {"64 ids pass", sixty_four, std::vector<std::string>{"c1"}},
      {"65 ids fail even if all tolerated", sixty_five, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto result = validate_cited_ids(c.cited, allowed, tolerated);
    // An empty vector and no vector differ: the first expects success with nothing kept, the
    // second expects a refusal.
    if (c.kept) {
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(*result, *c.kept) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), GatewayAgentError::invalid(Reason::CitationOutOfScope)) << c.name;
    }
  }
  // With nothing allowed, only tolerated ids pass (and are dropped).
  EXPECT_EQ(validate_cited_ids({"s1"}, {}, tolerated).value(), std::vector<std::string>{});
  // The id "c1" passed above only because it was in the allowed set; here it counts as unknown.
  EXPECT_FALSE(validate_cited_ids({"c1"}, {}, tolerated).has_value());
}

}  // namespace
}  // namespace orbel::desktop::agent
