// The service capabilities as a run budget: the limits taken from the service, the fixed ones,
// and every refusal.

#include "task_runtime/document_agent/capability_internal.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "task_runtime/document_agent/document_agent_test_support.hpp"

namespace orbel::desktop::task_runtime {
namespace {

// The budget takes the lower of the service's limit and the local one, field by field: 1'000'000
// request bytes pass through, while 9'999 messages are cut to 512. The tool call total is derived:
// 8 turns times 2 calls per turn gives 16. The coverage limits in the capabilities play no part,
// because the last argument is false.
TEST(DocumentAgentCapability, BudgetWithoutCoverage) {
  account::GatewayAgentCapabilities caps = testing::full_capabilities();
  caps.max_request_bytes = 1'000'000;
  caps.max_messages = 9'999;  // above the local limit: the local one holds
  caps.max_input_tokens = 20'000;
  caps.max_output_tokens = 2'000;
  caps.max_tool_calls_per_turn = 2;
  auto budget = check_document_agent_capability(caps, "document-loop-v1", 8, false);
  ASSERT_TRUE(budget) << budget.error().message;
  const core::DocumentAgentBudget expected{
      8, 16, 2, 300'000, 131'072, 524'288, 4'194'304, 1'048'576, 1'000'000, 512, 20'000, 2'000};
  EXPECT_EQ(*budget, expected);
}

// With coverage on, the turns come from the service's coverage calls, and the tool call total
// follows: 40 calls times the 4 calls per turn of the full capabilities gives 160.
TEST(DocumentAgentCapability, BudgetWithCoverageTakesTheCoverageLimits) {
  account::GatewayAgentCapabilities caps = testing::full_capabilities();
  caps.coverage_limits->max_model_calls = 40;
  caps.coverage_limits->max_active_ms = 600'000;
  auto budget = check_document_agent_capability(caps, "document-loop-v1.2", 3, true);
  ASSERT_TRUE(budget) << budget.error().message;
  EXPECT_EQ(budget->max_model_turns, 40u);
  EXPECT_EQ(budget->max_tool_calls, 160u);
  EXPECT_EQ(budget->max_active_ms, 600'000u);

  // Both values now lie above the local ceiling, so the result falls back to the default coverage
  // budget as a whole.
  caps.coverage_limits->max_model_calls = 500;
  caps.coverage_limits->max_active_ms = 99'000'000;
  budget = check_document_agent_capability(caps, "document-loop-v1.2", 3, true);
  ASSERT_TRUE(budget);
  EXPECT_EQ(*budget, default_coverage_budget());
}

// Every case ends in the same error, so the case name in the failure message is what tells them
// apart.
TEST(DocumentAgentCapability, Refusals) {
  using Change = std::function<void(account::GatewayAgentCapabilities&)>;
  struct Case {
    const char* what;
    std::string protocol;
    std::size_t tools;
    bool coverage;
    Change change;
  };
  // A real no-op is needed here: calling an empty std::function would throw.
  const Change none = [](auto&) {};
  const std::vector<Case> cases = {
      {"protocol not listed", "document-loop-v1.2", 3, false,
       [](auto& c) { c.client_tool_loop_versions = {"document-loop-v1"}; }},
      {"listed but unknown here", "document-loop-v2", 3, false,
       [](auto& c) { c.client_tool_loop_versions.push_back("document-loop-v2"); }},
      {"v1.2 without the resource workspace", "document-loop-v1.2", 3, false,
       [](auto& c) { c.resource_workspace_versions.clear(); }},
      {"v1.1 without the resource workspace", "document-loop-v1.1", 3, false,
       [](auto& c) {
         // The version is listed first, so that the refusal comes from the empty workspace list
         // and not from the protocol lookup.
         c.client_tool_loop_versions.push_back("document-loop-v1.1");
         c.resource_workspace_versions.clear();
       }},
      {"another token estimation", "document-loop-v1", 3, false,
       [](auto& c) { c.input_token_estimation = "tokens-v1"; }},
      {"more tools than the service takes", "document-loop-v1", 17, false, none},
      {"coverage without coverage limits", "document-loop-v1.2", 3, true,
       [](auto& c) { c.coverage_limits.reset(); }},
      {"a service limit of zero", "document-loop-v1", 3, false,
       [](auto& c) { c.max_messages = 0; }},
      {"no coverage calls", "document-loop-v1.2", 3, true,
       [](auto& c) { c.coverage_limits->max_model_calls = 0; }},
  };
  for (const Case& c : cases) {
    // Fresh capabilities per case keep one case's change from causing the refusal of the next.
    account::GatewayAgentCapabilities caps = testing::full_capabilities();
    c.change(caps);
    auto budget = check_document_agent_capability(caps, c.protocol, c.tools, c.coverage);
    ASSERT_FALSE(budget) << c.what;
    EXPECT_EQ(budget.error(), capability_unavailable_error()) << c.what;
  }
  // v1.1 is treated as v1.2.
  account::GatewayAgentCapabilities caps = testing::full_capabilities();
  caps.client_tool_loop_versions.push_back("document-loop-v1.1");
  // Sixteen tools equal the service's maximum, so the limit is inclusive; the table above refuses
  // 17.
  EXPECT_TRUE(check_document_agent_capability(caps, "document-loop-v1.1", 16, false));
}

}  // namespace
}  // namespace orbel::desktop::task_runtime
