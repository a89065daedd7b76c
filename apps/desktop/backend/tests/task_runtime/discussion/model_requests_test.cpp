// The model phase of a discussion: limits from the gateway overview, the whole-document rewrite
// rule, fitting the planning and answer requests, the 600-second window and the one retry of a
// truncated answer, against the scripted model client.

#include "task_runtime/discussion/model_requests_internal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/gateway_agents/document_qa_internal.hpp"
#include "agent/gateway_agents/gateway_agents_test_support.hpp"
#include "agent/gateway_agents/intent_router_internal.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using namespace std::chrono_literals;
using account::AccountErrorKind;
using agent::AgentDocumentContext;
using agent::GatewayAgentErrorKind;
using agent::testing::content_envelope;
using agent::testing::ScriptedModelClient;
using core::TaskMessage;
using core::TaskMessageRole;

// Sets the four fields from which the request limits are derived and leaves the rest at their
// defaults.
account::GatewayAgentCapabilities capabilities(std::string estimation, std::uint64_t input,
                                               std::uint64_t bytes, std::uint64_t output) {
  account::GatewayAgentCapabilities caps;
  caps.input_token_estimation = std::move(estimation);
  caps.max_input_tokens = input;
  caps.max_request_bytes = bytes;
  caps.max_output_tokens = output;
  return caps;
}

account::GatewayOverview personal(std::uint32_t max_output) {
  account::GatewayOverview overview;
  overview.mode = "personal";
  overview.personal = account::GatewayPersonalOverview{};
  overview.personal->entitlements.max_output_tokens = max_output;
  return overview;
}

// Without a value the entitlements are absent altogether, which is not the same as an allowance of
// 0: absence gives the default of 4,096, and 0 is raised to 1.
account::GatewayOverview organization(std::optional<std::uint32_t> max_output) {
  account::GatewayOverview overview;
  overview.mode = "organization";
  overview.organization = account::GatewayOrganizationOverview{};
  if (max_output) {
    overview.organization->entitlements = account::GatewayEntitlements{};
    overview.organization->entitlements->max_output_tokens = *max_output;
  }
  return overview;
}

TEST(DiscussionRequestLimits, DerivedFromTheOverview) {
  const std::string v1(kUtf8UpperBoundEstimation);
  struct Case {
    std::string name;
    std::optional<account::GatewayOverview> overview;
    ModelRequestLimits expected;
  };
  std::vector<Case> cases;
  // The expected values are, in this order, input tokens, request bytes, answer output and
  // planning output. With no overview these are the defaults.
  cases.push_back({"no overview", std::nullopt, {32'768, 2'097'152, 4'096, 512}});
  {
    auto o = personal(8'192);
    o.agent_capabilities = capabilities(v1, 100'000, 400'000, 2'000);
    cases.push_back({"adopted input limits", o, {100'000, 400'000, 8'192, 2'000}});
  }
  {
    auto o = personal(8'192);
    // Input tokens and request bytes are adopted together or not at all. A zero token limit also
    // discards the 400,000 bytes, while the planning output of 2,000 still counts.
    o.agent_capabilities = capabilities(v1, 0, 400'000, 2'000);
    cases.push_back({"zero input tokens", o, {32'768, 2'097'152, 8'192, 2'000}});
  }
  {
    auto o = personal(8'192);
    // A token limit means something only together with the way tokens are estimated, so another
    // estimation keeps both input defaults. The output cap of 700 does not depend on it.
    o.agent_capabilities = capabilities("chars-v1", 100'000, 400'000, 700);
    cases.push_back({"other estimation", o, {32'768, 2'097'152, 8'192, 700}});
  }
  cases.push_back({"personal allowance 0", personal(0), {32'768, 2'097'152, 1, 512}});
  cases.push_back({"organization", organization(16'000), {32'768, 2'097'152, 16'000, 512}});
  cases.push_back({"organization without entitlements",
                   organization(std::nullopt),
                   {32'768, 2'097'152, 4'096, 512}});
  {
    auto o = organization(16'000);
    o.mode = "personal";  // the mode decides which overview counts
    cases.push_back({"mode without its overview", o, {32'768, 2'097'152, 4'096, 512}});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(derive_model_request_limits(c.overview), c.expected) << c.name;
  }

  // Answers start at no more than 4,096 tokens even if the allowance is higher; the rest is kept
  // for the retry. Planning output is held between 1 and 512: 0 gives 1, 300 stays and 2,000 gives
  // 512.
  EXPECT_EQ(answer_output_limit({1, 1, 8'192, 0}), 4'096u);
  EXPECT_EQ(answer_output_limit({1, 1, 1, 0}), 1u);
  EXPECT_EQ(planning_output_limit({1, 1, 1, 0}), 1u);
  EXPECT_EQ(planning_output_limit({1, 1, 1, 300}), 300u);
  EXPECT_EQ(planning_output_limit({1, 1, 1, 2'000}), 512u);
}

TEST(DiscussionInstructionScope, WholeDocumentRewrites) {
  // A rewrite needs both a verb of rewriting and a mention of the whole document: "全文有几段" has no
  // such verb and "改写第二段" names one paragraph. A negation or an opening question word turns it
  // down. Leading spaces and upper case make no difference.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"把整篇文章改写得更简洁", true},
      {"不要改写全文", false},
      {"不要改写全文，只解释第二段", false},
      {"如何改写全文？", false},
      {"  怎么润色全文", false},
      {"请问如何改写全文", true},  // the opener counts only at the start
      {"Rewrite the whole document", true},
      {"Please POLISH ALL PARAGRAPHS", true},
      {"Don't rewrite the entire document, just summarise", false},
      {"How can I shorten the whole article?", false},
      {"全文有几段", false},
      {"改写第二段", false},
      {"", false},
  };
  for (const auto& [instruction, expected] : cases) {
    EXPECT_EQ(classify_instruction_scope(instruction), expected) << instruction;
  }
}

TaskMessage message(TaskMessageRole role, std::string content) {
  TaskMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}

TEST(DiscussionHistory, TrimmingDropsTheOldestTurnUpToTheNextUserMessage) {
  using R = TaskMessageRole;
  // Labels the messages m0, m1 and so on by their original position, so the result shows which
  // ones were dropped.
  const auto trimmed = [](std::vector<R> roles) {
    std::vector<TaskMessage> history;
    for (std::size_t i = 0; i < roles.size(); ++i) {
      history.push_back(message(roles[i], "m" + std::to_string(i)));
    }
    std::vector<std::string> left;
    for (const TaskMessage& m : trim_discussion_history(history)) left.push_back(m.content);
    return left;
  };
  // m0 goes together with its answer m1, so the history again begins with a user message. Where no
  // later user message exists, nothing is left. Each non-empty case loses at least its first
  // message, so shortening in a loop comes to an end.
  EXPECT_EQ(trimmed({R::User, R::Assistant, R::User, R::Assistant}),
            (std::vector<std::string>{"m2", "m3"}));
  EXPECT_EQ(trimmed({R::User, R::User, R::Assistant}), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(trimmed({R::Assistant, R::Assistant, R::User}), (std::vector<std::string>{"m2"}));
  EXPECT_TRUE(trimmed({R::User, R::Assistant}).empty());
  EXPECT_TRUE(trimmed({R::User}).empty());
  EXPECT_TRUE(trimmed({}).empty());
}

// Block ids count from 0 here, while the planner's ids count from 1, so its b2 is the block b1.
AgentDocumentContext view_of(std::vector<std::string> texts) {
  AgentDocumentContext view{"d1", "Notes", {}};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    view.blocks.push_back(
        {"b" + std::to_string(i), std::move(texts[i]), core::BlockKind::Paragraph});
  }
  return view;
}

// The bytes of the planning request with this history and context.
std::uint64_t planning_bytes(const std::vector<TaskMessage>& history,
                             const AgentDocumentContext& view,
                             const AgentDocumentContext& context) {
  // Builds and measures the same request as the code under test, which makes the limits exact to
  // the byte. The question, the flag and the 512 must match what the tests pass to the fit, or the
  // sizes would differ.
  auto request = agent::build_document_intent_gateway_request("alpha?", history, view.blocks,
                                                              context, false, 512);
  EXPECT_TRUE(request.has_value());
  return agent::project_gateway_request_body(*request)->request_bytes;
}

// The token limit is set far too high to matter, so the bytes alone decide what fits.
ModelRequestLimits byte_limit(std::uint64_t bytes) { return {1'000'000, bytes, 4'096, 512}; }

std::vector<std::string> block_ids(const AgentDocumentContext& context) {
  std::vector<std::string> ids;
  for (const auto& b : context.blocks) ids.push_back(b.id);
  return ids;
}

TEST(DiscussionPlanningFit, WholeViewWhenItFitsElseTheBestBlocksThatFitInDocumentOrder) {
  const std::string long_text = "alpha " + std::string(600, 'x');
  const AgentDocumentContext view = view_of({"alpha alpha", long_text, "beta", "alpha"});

  // The limit equals the size of the full request, so a request that exactly reaches it is
  // accepted.
  auto roomy = fit_discussion_planning_request("alpha?", {}, view, false,
                                               byte_limit(planning_bytes({}, view, view)));
  ASSERT_TRUE(roomy.has_value());
  EXPECT_EQ(roomy->context, view);

  // Ranked b0 (2), b1 (1), b3 (1), b2 (0): the long b1 does not fit beside b0, the later and
  // shorter b3 and b2 do.
  AgentDocumentContext expected{"d1", "Notes", {view.blocks[0], view.blocks[2], view.blocks[3]}};
  auto tight = fit_discussion_planning_request("alpha?", {}, view, false,
                                               byte_limit(planning_bytes({}, view, expected)));
  ASSERT_TRUE(tight.has_value());
  // Blocks are taken in the order of rank, b0, b3, b2, but returned in document order. A long
  // block that does not fit is passed over and does not end the search.
  EXPECT_EQ(block_ids(tight->context), (std::vector<std::string>{"b0", "b2", "b3"}));
  EXPECT_TRUE(tight->history.empty());

  // Previews are cut to 240 characters (of a multi-byte text, not 240 bytes).
  AgentDocumentContext wide = view_of({"", ""});
  // 300 characters of 3 bytes make 900 bytes. The preview keeps 240 characters, which is 720
  // bytes; substr counts bytes, hence the factor of 3.
  std::string han_text;
  for (int i = 0; i < 300; ++i) han_text += "文";
  wide.blocks[0].content = han_text;
  wide.blocks[1].content = "alpha";
  AgentDocumentContext preview{"d1", "Notes", {wide.blocks[0], wide.blocks[1]}};
  preview.blocks[0].content = han_text.substr(0, 240 * 3);
  auto cut = fit_discussion_planning_request("alpha?", {}, wide, false,
                                             byte_limit(planning_bytes({}, wide, preview)));
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->context, preview);
}

TEST(DiscussionPlanningFit, ShortensTheHistoryBeforeGivingUp) {
  using R = TaskMessageRole;
  const AgentDocumentContext view = view_of({"alpha", "beta"});
  // One such message outweighs the rest of the request, so with the limit sized for the last turn
  // the first turn has to go. The view stays whole: old turns are dropped before blocks are left
  // out.
  const std::string big(3'000, 'h');
  const std::vector<TaskMessage> history = {message(R::User, big), message(R::Assistant, big),
                                            message(R::User, "second"),
                                            message(R::Assistant, "answer")};
  const std::vector<TaskMessage> kept(history.begin() + 2, history.end());

  auto fitted = fit_discussion_planning_request("alpha?", history, view, false,
                                                byte_limit(planning_bytes(kept, view, view)));
  ASSERT_TRUE(fitted.has_value());
  EXPECT_EQ(fitted->history, kept);
  EXPECT_EQ(fitted->context, view);

  // 64 bytes hold no planning request at all. Once history and blocks are used up, the result is
  // an error and not an empty request.
  auto none = fit_discussion_planning_request("alpha?", history, view, false, byte_limit(64));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, GatewayAgentErrorKind::ContextTooLarge);
}

TEST(DiscussionModelWindow, SixHundredSecondsFromTheStart) {
  // The start has a fraction of half a second, so a calculation in whole seconds would miss the
  // exact values below.
  core::FakeClock clock(*core::Timestamp::from_unix(1'797'415'200, 500'000'000));
  const core::Timestamp started = clock.now();
  EXPECT_EQ(remaining_discussion_time(started, clock), std::chrono::nanoseconds(600s));
  clock.advance(599'000'000'000);
  EXPECT_EQ(remaining_discussion_time(started, clock), std::chrono::nanoseconds(1s));
  clock.advance(999'999'999);
  EXPECT_EQ(remaining_discussion_time(started, clock), std::chrono::nanoseconds(1));
  // The last nanosecond is gone. No time left is an error and not a budget of zero, so no call can
  // be started with one.
  clock.advance(1);
  ASSERT_FALSE(remaining_discussion_time(started, clock).has_value());
  EXPECT_EQ(remaining_discussion_time(started, clock).error().kind,
            GatewayAgentErrorKind::ContextTooLarge);
  clock.advance(1'000'000'000'000'000);  // far beyond: no overflow
  EXPECT_FALSE(remaining_discussion_time(started, clock).has_value());

  // A clock that went back counts as no time elapsed.
  core::FakeClock earlier(*core::Timestamp::from_unix(1'797'415'100, 0));
  EXPECT_EQ(remaining_discussion_time(started, earlier), std::chrono::nanoseconds(600s));
}

std::string answer_body(std::string_view answer) {
  return content_envelope(std::string(R"({"answer":)") + agent::testing::json_string(answer) +
                          R"(,"citedChunkIds":[]})");
}

class DiscussionAnswerCall : public ::testing::Test {
 protected:
  // The window is counted from started_, fixed when the fixture was made, so a test uses up time
  // by advancing clock_ before it calls this.
  agent::GatewayAgentResult<core::ModelConversationAnswer> answer(
      const ModelRequestLimits& limits, const std::vector<TaskMessage>& history = {}) {
    return answer_discussion_question(client_, "What is alpha?", history, view_, {}, limits,
                                      started_, clock_, {});
  }

  // Must stay before started_, which is initialised from it.
  core::FakeClock clock_{*core::Timestamp::from_unix(1'797'415'200, 0)};
  core::Timestamp started_ = clock_.now();
  ScriptedModelClient client_;
  AgentDocumentContext view_ = view_of({"alpha is the first letter", "beta"});
};

TEST_F(DiscussionAnswerCall, OneStreamedCallWithinTheWindow) {
  client_.reply(answer_body("It is a letter."));
  clock_.advance(100'000'000'000);
  // An empty argument stands for the default limits, under which the request asks for 4,096 output
  // tokens. Of the 600 seconds 100 are gone, so the budget is 500.
  auto answered = answer({});
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->answer, "It is a letter.");
  ASSERT_EQ(client_.calls.size(), 1u);
  EXPECT_EQ(client_.calls[0].method, "stream_until");
  EXPECT_EQ(client_.calls[0].budget, std::chrono::nanoseconds(500s));
  EXPECT_NE(client_.calls[0].request.find(R"("maxOutputTokens":4096)"), std::string::npos);
}

TEST_F(DiscussionAnswerCall, TooLargeOrTooLateFailsWithoutAModelCall) {
  // The request with the question and no blocks, used to find the exact border: at its size the
  // question fits but the view does not, and one byte less is too small even for the question.
  auto bare =
      agent::build_document_qa_request_body("What is alpha?", {}, {"d1", "Notes", {}}, {}, 4'096);
  ASSERT_TRUE(bare.has_value());
  // The view alone does not fit: the view is never cut.
  auto too_large = answer(byte_limit(bare->request_bytes));
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().kind, GatewayAgentErrorKind::ContextTooLarge);

  // Not even the question fits.
  auto nothing = answer(byte_limit(bare->request_bytes - 1));
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().kind, GatewayAgentErrorKind::ContextTooLarge);

  // The limits are roomy this time, so it is the expired window that fails, with the same error
  // kind as a request that is too large.
  clock_.advance(600'000'000'000);
  auto late = answer({});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, GatewayAgentErrorKind::ContextTooLarge);
  EXPECT_TRUE(client_.calls.empty());
}

TEST_F(DiscussionAnswerCall, HistoryIsShortenedUntilTheBareRequestFits) {
  using R = TaskMessageRole;
  const std::string big(5'000, 'h');
  const std::vector<TaskMessage> history = {message(R::User, big), message(R::Assistant, big),
                                            message(R::User, "earlier"),
                                            message(R::Assistant, "reply")};
  const std::vector<TaskMessage> kept(history.begin() + 2, history.end());
  // Measured with the last turn alone. The two long messages must go, and the later turn must
  // stay, as the search for "earlier" shows.
  auto full = agent::build_document_qa_request_body("What is alpha?", kept, view_, {}, 4'096);
  ASSERT_TRUE(full.has_value());
  client_.reply(answer_body("ok"));
  ASSERT_TRUE(answer(byte_limit(full->request_bytes), history).has_value());
  ASSERT_EQ(client_.calls.size(), 1u);
  EXPECT_EQ(client_.calls[0].request.find(big), std::string::npos);
  EXPECT_NE(client_.calls[0].request.find("earlier"), std::string::npos);
}

TEST_F(DiscussionAnswerCall, ATruncatedAnswerIsRetriedOnceOnlyWithALargerAllowance) {
  // 4,096 or less: no retry.
  client_.fail(AccountErrorKind::OutputTruncated);
  // The allowance equals the 4,096 of the first call, so a second one could not ask for more and
  // is not made.
  auto kept = answer({32'768, 2'097'152, 4'096, 512});
  ASSERT_FALSE(kept.has_value());
  // The truncation is read from the error's cause, not from its kind.
  EXPECT_EQ(kept.error().cause, GatewayAgentErrorKind::OutputTruncated);
  EXPECT_EQ(client_.calls.size(), 1u);

  client_.calls.clear();
  client_.fail(AccountErrorKind::OutputTruncated);
  client_.reply(answer_body("long answer"));
  // The first call still asks for 4,096; only after the truncation does the second ask for the
  // full 8,192.
  auto retried = answer({32'768, 2'097'152, 8'192, 512});
  ASSERT_TRUE(retried.has_value());
  ASSERT_EQ(client_.calls.size(), 2u);
  EXPECT_NE(client_.calls[0].request.find(R"("maxOutputTokens":4096)"), std::string::npos);
  EXPECT_NE(client_.calls[1].request.find(R"("maxOutputTokens":8192)"), std::string::npos);

  // The retry is truncated too: that is the answer, no third call.
  client_.calls.clear();
  // Both calls are scripted to be truncated, so a third one would find no reply and also show up
  // in the count.
  client_.fail(AccountErrorKind::OutputTruncated);
  client_.fail(AccountErrorKind::OutputTruncated);
  auto twice = answer({32'768, 2'097'152, 8'192, 512});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(client_.calls.size(), 2u);

  // Another failure is not retried.
  client_.calls.clear();
  client_.fail(AccountErrorKind::GatewayUnavailable);
  EXPECT_FALSE(answer({32'768, 2'097'152, 8'192, 512}).has_value());
  EXPECT_EQ(client_.calls.size(), 1u);
}

TEST(DiscussionIntentRoute, PlanningCallWithTheTimeLeftAndThePlanningLimit) {
  core::FakeClock clock(*core::Timestamp::from_unix(1'797'415'200, 0));
  const core::Timestamp started = clock.now();
  ScriptedModelClient client;
  const AgentDocumentContext view = view_of({"alpha", "beta"});
  client.reply(R"({"message":{"role":"assistant","tool_calls":[{"id":"c1","type":"function",)"
               R"("function":{"name":"request_write_scope","arguments":"{\"kind\":\"editBlocks\",)"
               R"(\"blockIds\":[\"b2\"],\"anchorBlockId\":null,\"reason\":\"Fix beta\"}"}}]},)"
               R"("finishReason":"tool_calls"})");
  // 20 of the 600 seconds are used before the planner is asked, which leaves it the 580 checked
  // below. Its output limit of 300 is under the ceiling of 512 and is passed on as it is.
  clock.advance(20'000'000'000);
  auto route = route_discussion_intent(client, "Fix beta", {{}, view}, view, false,
                                       {32'768, 2'097'152, 4'096, 300}, started, clock);
  ASSERT_TRUE(route.has_value());
  // std::get throws if the route is of another kind, so a wrong route fails the test here.
  const auto& write = std::get<agent::DocumentIntentWriteScope>(*route);
  EXPECT_EQ(write.block_ids, std::vector<std::string>{"b1"});
  ASSERT_EQ(client.calls.size(), 1u);
  EXPECT_EQ(client.calls[0].method, "json");
  EXPECT_EQ(client.calls[0].budget, std::chrono::nanoseconds(580s));
  EXPECT_NE(client.calls[0].request.find(R"("maxOutputTokens":300)"), std::string::npos);

  // 20 + 580 seconds use up the window exactly. The route fails without asking the model, so the
  // count stays at 1.
  clock.advance(580'000'000'000);
  EXPECT_FALSE(
      route_discussion_intent(client, "Fix beta", {{}, view}, view, false, {}, started, clock)
          .has_value());
  EXPECT_EQ(client.calls.size(), 1u);
}

}  // namespace
}  // namespace orbel::desktop::task_runtime
