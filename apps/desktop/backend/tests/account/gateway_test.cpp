/*
 * Exercises the account gateway client from plain parsing up to real TLS exchanges. An overview is
 * tested in stages: strict reading from JSON text, then the cross-field check against the
 * requested user and organisation, then the fetch with its mapping of statuses to error kinds.
 * Event streams climb a similar ladder: chunks are fed straight into the stream state, then passed
 * through the client transport over a scripted transport, then sent by a TLS server. In each
 * stream run one state object takes the chunks in order and is finished exactly once, even after a
 * chunk was refused. The last test moves the fixture's clock to see when the access token is
 * withheld.
 */
#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "account/fake_account_service.hpp"
#include "account/gateway.hpp"
#include "account/tokens.hpp"
#include "account/usage_report.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/net/http_client.hpp"
#include "orbel/testing/stream_cuts.hpp"

namespace orbel::desktop::account {
// Google Test finds PrintTo by argument-dependent lookup, so this declaration has to stand in the
// namespace of the enum and not in the unnamed namespace below.
void PrintTo(AccountErrorKind kind, std::ostream* os);
}  // namespace orbel::desktop::account

namespace {

using namespace orbel::desktop::account;
using orbel::core::JsonValue;
using orbel::desktop::account::testing::AccountFixture;
using orbel::desktop::account::testing::event_stream_reply;
using orbel::testing::FakeHttpServer;
using orbel::testing::ScriptedReply;

// A JSON value tree edited in place by a dotted path, so each case states only what it changes.
struct Doc {
  JsonValue root;
  // The text must be valid JSON, because the parse result is dereferenced without a check.
  explicit Doc(std::string_view text) : root(*orbel::core::parse_json(text)) {}
  // Walks one object key per dotted segment: "personal.usage" looks up "personal" in the root,
  // then "usage" in what it found. An empty path gives the root and a missing key gives nullptr.
  // Every node that is stepped through must be an object, so array elements cannot be reached.
  JsonValue* at(std::string_view path) {
    JsonValue* node = &root;
    while (!path.empty()) {
      const auto dot = path.find('.');
      node = node->as_object().find(path.substr(0, dot));
      if (node == nullptr) return nullptr;
      // After the last segment the path becomes empty, which ends the loop with the node just
      // found.
      path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    }
    return node;
  }
  // Splits at the last dot, so "personal.usage.note" has the parent "personal.usage" and the key
  // "note". The parent must already exist. The value is JSON text, not a plain string: a string
  // value carries its own quotes, as in R"("team")".
  Doc& set(std::string_view path, std::string_view json) {
    const auto dot = path.rfind('.');
    JsonValue* parent = dot == std::string_view::npos ? &root : at(path.substr(0, dot));
    const std::string key(dot == std::string_view::npos ? path : path.substr(dot + 1));
    // A key that is absent gets added, which is how the cases with extra keys are made. A present
    // key is replaced, so this can never produce the same key twice.
    parent->as_object().insert_or_assign(key, *orbel::core::parse_json(json));
    return *this;
  }
  // Takes the key out altogether. That is a different input from setting it to null, and the tests
  // below use both. As with set, the parent must exist.
  Doc& erase(std::string_view path) {
    const auto dot = path.rfind('.');
    JsonValue* parent = dot == std::string_view::npos ? &root : at(path.substr(0, dot));
    parent->as_object().erase(
        std::string(dot == std::string_view::npos ? path : path.substr(dot + 1)));
    return *this;
  }
  // Turns the edited tree back into text, so that each case passes through the same reader as a
  // reply from the network.
  std::string text() const {
    std::string out;
    orbel::core::write_json_value(out, root);
    return out;
  }
};

// Shared by both overviews and, further down, set as a value by itself. Its maxOutputTokens of
// 4096 equals the organisation's entitlement and lies below the personal one of 8192, so in the
// organisation answer a single token more goes over.
constexpr std::string_view kCapabilities =
    R"({"clientToolLoopVersions":["document-loop-v1.2"],)"
    R"("resourceWorkspaceVersions":["resource-workspace-v1"],)"
    R"("coverageExecutionVersions":["coverage-first-v1"],"maxTools":32,"maxToolCallsPerTurn":8,)"
    R"("maxRequestBytes":1048576,"maxMessages":200,"maxInputTokens":128000,)"
    R"("maxOutputTokens":4096,"supportsToolCallStreaming":true,"inputTokenEstimation":"chars/4",)"
    R"("coverageLimits":{"maxResources":17,"maxUnits":32,"maxFragments":36,)"
    R"("maxTextUtf8Bytes":147456,"maxModelCalls":80,"maxActiveMs":1800000}})";

// A consistent personal answer: dailyRequestLimit is 100 in both the entitlements and the usage. A
// case that changes one of the two creates a contradiction.
std::string personal_overview() {
  return std::string(R"({"mode":"personal","userId":"user_1","personal":{"entitlements":)"
                     R"({"planCode":"free","model":"kez-1","dailyRequestLimit":100,)"
                     R"("requestsPerMinute":10,"maxOutputTokens":8192},"usage":)"
                     R"({"usageDate":"2027-01-15","requestCount":3,"dailyRequestLimit":100,)"
                     R"("resetAt":"2027-01-16T00:00:00+08:00"}},"organization":null,)"
                     R"("agentCapabilities":)") +
         std::string(kCapabilities) + "}";
}

// A consistent organisation answer: the id "org_1" and the monthly limit of 1000000 each appear
// twice and agree. A change to these sample values has to be made in both places, or the "as sent"
// case fails.
std::string organization_overview() {
  return std::string(R"({"mode":"organization","userId":"user_1","personal":null,"organization":)"
                     R"({"organizationId":"org_1","organizationName":"Team",)"
                     R"("productStatus":"active","accessStatus":"active","entitlements":)"
                     R"({"planCode":"team","model":"kez-1","monthlyTokenLimit":1000000,)"
                     R"("requestsPerMinute":60,"maxOutputTokens":4096},"usage":)"
                     R"({"organizationId":"org_1","usageMonth":"2027-01-01","requestCount":5,)"
                     R"("inputTokens":10,"outputTokens":20,"estimatedCostMicros":7,)"
                     R"("reservedTokens":0,"monthlyTokenLimit":1000000}},"agentCapabilities":)") +
         std::string(kCapabilities) + "}";
}

// Starts each case from a valid answer and applies one edit, so that a refusal can be put down to
// that edit. Cases that sit on a limit come in pairs where possible: output 4096 passes and 4097
// fails, month 12 passes and month 13 fails.
TEST(GatewayOverview, EveryFieldIsCheckedBeforeUse) {
  struct Case {
    const char* name;
    bool organization;  // the organisation answer (requested with org_1), else the personal one
    std::function<void(Doc&)> edit;
    // Whether check_gateway_overview should accept the edited answer; reading it has to succeed
    // either way.
    bool ok;
  };
  const std::optional<std::string> org = "org_1";
  const Case cases[] = {
      {"personal as sent", false, [](Doc&) {}, true},
      {"organisation as sent", true, [](Doc&) {}, true},
      {"user id differs in case", false, [](Doc& d) { d.set("userId", R"("User_1")"); }, false},
      {"unknown mode", false, [](Doc& d) { d.set("mode", R"("team")"); }, false},
      {"personal with an organisation", false,
       [](Doc& d) {
         Doc other(organization_overview());
         // The organisation part is copied from an answer that is valid by itself, so the only
         // thing wrong is that a personal answer carries one.
         d.root.as_object().insert_or_assign("organization", *other.at("organization"));
       },
       false},
      {"personal limit differs from usage", false,
       [](Doc& d) { d.set("personal.usage.dailyRequestLimit", "99"); }, false},
      {"usage date not a calendar day", false,
       [](Doc& d) { d.set("personal.usage.usageDate", R"("2027-02-30")"); }, false},
      {"reset time without offset", false,
       [](Doc& d) { d.set("personal.usage.resetAt", R"("2027-01-16T00:00:00")"); }, false},
      {"requests per minute above a million", false,
       [](Doc& d) { d.set("personal.entitlements.requestsPerMinute", "1000001"); }, false},
      {"plan code with a control character", false,
       [](Doc& d) { d.set("personal.entitlements.planCode", R"("fr\u0085ee")"); }, false},
      {"capability output one above the entitlement", true,
       [](Doc& d) { d.set("agentCapabilities.maxOutputTokens", "4097"); }, false},
      {"capability output at the entitlement", true,
       [](Doc& d) { d.set("agentCapabilities.maxOutputTokens", "4096"); }, true},
      {"max resources 18", true,
       [](Doc& d) { d.set("agentCapabilities.coverageLimits.maxResources", "18"); }, false},
      {"coverage without the resource workspace", true,
       [](Doc& d) { d.set("agentCapabilities.resourceWorkspaceVersions", "[]"); }, false},
      {"resource workspace without the loop it needs", true,
       [](Doc& d) { d.set("agentCapabilities.clientToolLoopVersions", R"(["document-loop-v1"])"); },
       false},
      {"no coverage and no limits", true,
       [](Doc& d) {
         // Coverage versions and limits have to go together. Dropping both is accepted, while the
         // next case drops only the versions, keeps the limits and is refused.
         d.set("agentCapabilities.coverageExecutionVersions", "[]");
         d.set("agentCapabilities.coverageLimits", "null");
       },
       true},
      {"limits without coverage", true,
       [](Doc& d) { d.set("agentCapabilities.coverageExecutionVersions", "[]"); }, false},
      {"a version listed twice", true,
       [](Doc& d) {
         // The repeated version is a supported one, so it is the repetition that gets the list
         // refused.
         d.set("agentCapabilities.clientToolLoopVersions",
               R"(["document-loop-v1.2","document-loop-v1.2"])");
       },
       false},
      {"usage month 13", true,
       [](Doc& d) { d.set("organization.usage.usageMonth", R"("2027-13-01")"); }, false},
      {"usage month on the second day", true,
       [](Doc& d) { d.set("organization.usage.usageMonth", R"("2027-01-02")"); }, false},
      {"usage month 12", true,
       [](Doc& d) { d.set("organization.usage.usageMonth", R"("2027-12-01")"); }, true},
      {"tokens above the safe sum", true,
       [](Doc& d) {
         // The first count is 2^53 - 1, the largest integer up to which a double represents every
         // integer exactly. One output token brings the sum to 2^53, so the case turns on the sum
         // of the two counts.
         d.set("organization.usage.inputTokens", "9007199254740991");
         d.set("organization.usage.outputTokens", "1");
       },
       false},
      {"another organisation answered", true,
       [](Doc& d) { d.set("organization.organizationId", R"("org_2")"); }, false},
      {"not provisioned, inactive, nothing else", true,
       [](Doc& d) {
         // All four further parts have to change with the product status: access is inactive,
         // entitlements and usage are null, and the capabilities are gone.
         d.set("organization.productStatus", R"("not_provisioned")");
         d.set("organization.accessStatus", R"("inactive")");
         d.set("organization.entitlements", "null");
         d.set("organization.usage", "null");
         d.erase("agentCapabilities");
       },
       true},
      {"not provisioned but revoked", true,
       [](Doc& d) {
         // Differs from the accepted case above only in the access status, which shows that
         // "not_provisioned" goes with "inactive" and not with "revoked".
         d.set("organization.productStatus", R"("not_provisioned")");
         d.set("organization.accessStatus", R"("revoked")");
         d.set("organization.entitlements", "null");
         d.set("organization.usage", "null");
         d.erase("agentCapabilities");
       },
       false},
      {"suspended access keeps no usage", true,
       [](Doc& d) { d.set("organization.accessStatus", R"("suspended")"); }, false},
      {"suspended access without usage or capabilities", true,
       [](Doc& d) {
         // The entitlements stay here, unlike in the cases without provisioning. Only the usage
         // and the capabilities have to disappear with the suspension; the case before this one
         // leaves them in and is refused.
         d.set("organization.accessStatus", R"("suspended")");
         d.set("organization.usage", "null");
         d.erase("agentCapabilities");
       },
       true},
  };
  for (const Case& c : cases) {
    Doc doc(c.organization ? organization_overview() : personal_overview());
    c.edit(doc);
    auto overview = orbel::core::read_json<GatewayOverview>(doc.text());
    // An edit that broke the reading would make a case with ok == false pass for the wrong reason,
    // so a failed read ends the test at once.
    ASSERT_TRUE(overview) << c.name << ": " << overview.error().message();
    // The organisation passed in stands for the one the request named. That is how "another
    // organisation answered" fails: the reply says org_2 where org_1 was asked for.
    EXPECT_EQ(check_gateway_overview(*overview, "user_1", c.organization ? org : std::nullopt)
                  .has_value(),
              c.ok)
        << c.name;
  }

  // A first request without an organisation may learn only that the user works in one.
  Doc bare(R"({"mode":"organization","userId":"user_1","personal":null,"organization":null})");
  auto overview = orbel::core::read_json<GatewayOverview>(bare.text());
  EXPECT_TRUE(check_gateway_overview(*overview, "user_1", std::nullopt));
  // The same answer is refused once org_1 was asked for, because it says nothing about that
  // organisation.
  EXPECT_FALSE(check_gateway_overview(*overview, "user_1", org));
  // Capabilities have nothing to belong to in an answer without personal or organisation details,
  // so adding them spoils the answer that was accepted above.
  bare.set("agentCapabilities", kCapabilities);
  overview = orbel::core::read_json<GatewayOverview>(bare.text());
  EXPECT_FALSE(check_gateway_overview(*overview, "user_1", std::nullopt));
}

// The reply is read strictly, before any check: a key no record lists (at any depth), a key
// given twice or a number outside its width drops the whole reply.
TEST(GatewayOverview, ReadingRefusesWhatNoRecordLists) {
  struct Case {
    const char* name;
    std::function<void(Doc&)> edit;
    bool ok;
  };
  const Case cases[] = {
      {"as sent", [](Doc&) {}, true},
      {"an extra key inside coverageLimits",
       [](Doc& d) { d.set("agentCapabilities.coverageLimits.maxPages", "1"); }, false},
      {"an extra key at the top", [](Doc& d) { d.set("UserId", R"("user_1")"); }, false},
      {"an extra key inside usage", [](Doc& d) { d.set("personal.usage.note", "null"); }, false},
      {"personal null", [](Doc& d) { d.set("personal", "null"); }, true},
      {"entitlements null inside personal", [](Doc& d) { d.set("personal.entitlements", "null"); },
       false},
      {"requests per minute 2^32",
       [](Doc& d) { d.set("personal.entitlements.requestsPerMinute", "4294967296"); }, false},
      {"capability output 2^32",
       [](Doc& d) { d.set("agentCapabilities.maxOutputTokens", "4294967296"); }, true},
      {"a count of 5.0", [](Doc& d) { d.set("personal.usage.requestCount", "5.0"); }, false},
      {"a count of -1", [](Doc& d) { d.set("agentCapabilities.maxTools", "-1"); }, false},
      {"a required key null", [](Doc& d) { d.set("agentCapabilities.maxTools", "null"); }, false},
  };
  // Looks at reading alone, without check_gateway_overview. So a capability output of 2^32 is fine
  // here, while the same number in requestsPerMinute is refused as too wide for that field.
  for (const Case& c : cases) {
    Doc doc(personal_overview());
    c.edit(doc);
    EXPECT_EQ(orbel::core::read_json<GatewayOverview>(doc.text()).has_value(), c.ok) << c.name;
  }
  // Doc replaces a key that exists, so the duplicate has to be spliced into the text. Position 1
  // is just after the opening brace, giving {"mode":"personal","mode":"personal",... Both values
  // are equal, so the repetition itself is what is refused.
  std::string twice = personal_overview();
  twice.insert(1, R"("mode":"personal",)");
  EXPECT_FALSE(orbel::core::read_json<GatewayOverview>(twice));

  // The front-end form: capabilities without coverage limits leave the key out.
  Doc doc(personal_overview());
  doc.set("agentCapabilities.coverageExecutionVersions", "[]");
  // The key is removed and not set to null, which also shows that the reader accepts capabilities
  // without it.
  doc.erase("agentCapabilities.coverageLimits");
  auto overview = orbel::core::read_json<GatewayOverview>(doc.text());
  ASSERT_TRUE(overview) << overview.error().message();
  const std::string written = orbel::core::to_json_string(*overview);
  EXPECT_EQ(written.find("coverageLimits"), std::string::npos) << written;
  // Two rules in one string: a missing organisation is still written as null, although missing
  // coverage limits are not written, and the capabilities follow directly after it.
  EXPECT_NE(written.find(R"("organization":null,"agentCapabilities":{"clientToolLoopVersions")"),
            std::string::npos)
      << written;

  // An organization without entitlements or usage keeps both keys as null; an overview without
  // capabilities has no such key at all.
  Doc bare_org(organization_overview());
  bare_org.set("organization.entitlements", "null");
  // One key is null and the other absent, so the comparison below shows that both read as "no
  // value" and are written the same way.
  bare_org.erase("organization.usage");
  bare_org.erase("agentCapabilities");
  overview = orbel::core::read_json<GatewayOverview>(bare_org.text());
  ASSERT_TRUE(overview) << overview.error().message();
  // Comparing the whole text fixes the order of the keys as well as their values.
  EXPECT_EQ(orbel::core::to_json_string(*overview),
            R"({"mode":"organization","userId":"user_1","personal":null,"organization":)"
            R"({"organizationId":"org_1","organizationName":"Team","productStatus":"active",)"
            R"("accessStatus":"active","entitlements":null,"usage":null}})");
}

// Uses one signed-in fixture throughout and changes only what the fake answers, first looking at
// the headers the request carried and then at the error kind that each status or content type
// gives.
TEST(GatewayOverview, FetchedOverTlsWithTheAccountTokenAndMappedByStatus) {
  AccountFixture f;
  // Signing in comes first, since the request is later expected to carry the access token that
  // this sign-in obtained.
  ASSERT_NE(f.sign_in().find("\"authenticated\""), std::string::npos);
  auto config = *f.runtime->client_config();
  auto& s = f.service.state();
  {
    // The server shares this state, so every access takes the mutex. The block ends before the
    // fetch, which leaves the mutex free while the fake answers.
    std::lock_guard lock(s.mutex);
    s.overview_body = organization_overview();
  }
  auto overview = fetch_gateway_overview(config, "user_1", "org_1", std::chrono::seconds(30));
  ASSERT_TRUE(overview) << account_error_kind_name(overview.error());
  EXPECT_EQ(overview->organization->organization_name, "Team");
  {
    std::lock_guard lock(s.mutex);
    EXPECT_EQ(s.last_overview_organization, "org_1");
    // Compares against the token the fake holds now, so a stale or altered token would be noticed.
    EXPECT_EQ(s.last_overview_bearer, "Bearer " + s.access_token);
  }
  // What the overview command answers: absent members as null, capabilities left out.
  Doc bare(R"({"mode":"organization","userId":"user_1"})");
  {
    std::lock_guard lock(s.mutex);
    s.overview_body = bare.text();
  }
  overview = fetch_gateway_overview(config, "user_1", std::nullopt, std::nullopt);
  ASSERT_TRUE(overview);
  EXPECT_EQ(orbel::core::to_json_string(*overview),
            R"({"mode":"organization","userId":"user_1","personal":null,"organization":null})");
  {
    std::lock_guard lock(s.mutex);
    // The optional tells a header that was not sent from an empty one. It also shows that "org_1"
    // from the first request did not stay behind in the state.
    EXPECT_EQ(s.last_overview_organization, std::nullopt);
  }

  struct StatusCase {
    int status;
    const char* content_type;
    AccountErrorKind kind;
  };
  // The body is a valid personal overview in every round, so the failure can only come from the
  // status or the content type. In the last case even a 200 is refused, because the type is
  // text/plain.
  for (const StatusCase& c :
       {StatusCase{402, "application/json", AccountErrorKind::AgentQuotaExceeded},
        StatusCase{403, "application/json", AccountErrorKind::AgentAccessDenied},
        StatusCase{404, "application/json", AccountErrorKind::GatewayRequestRejected},
        StatusCase{429, "application/json", AccountErrorKind::AgentRateLimited},
        StatusCase{503, "application/json", AccountErrorKind::GatewayUnavailable},
        StatusCase{200, "text/plain", AccountErrorKind::InvalidResponse}}) {
    {
      std::lock_guard lock(s.mutex);
      s.overview_status = c.status;
      s.overview_content_type = c.content_type;
      s.overview_body = personal_overview();
    }
    auto answer = fetch_gateway_overview(config, "user_1", std::nullopt, std::nullopt);
    ASSERT_FALSE(answer) << c.status;
    EXPECT_EQ(answer.error(), c.kind) << c.status;
  }
  // The fake is still set to 200 with text/plain, which would give InvalidResponse. Getting the
  // time limit kind below therefore already points to a stop before the request, and the unchanged
  // count confirms it.
  const auto sent = f.service.hits("GET /v1/agent/overview");
  EXPECT_EQ(
      fetch_gateway_overview(config, "user_1", std::nullopt, std::chrono::nanoseconds(0)).error(),
      AccountErrorKind::AgentTimeLimitExceeded);
  EXPECT_EQ(f.service.hits("GET /v1/agent/overview"), sent);  // nothing was sent
}

// Feeds `stream` in the given pieces and finishes it.
GatewayStreamOutcome run_stream(const std::vector<std::string>& pieces,
                                std::optional<AccountTransportFailure>* stopped = nullptr,
                                int* progress = nullptr) {
  GatewayEventStreamState state;
  // Without a counter the callback stays empty, so most runs also show that the reader works when
  // nobody listens for progress.
  if (progress != nullptr) state.progress = [progress] { ++*progress; };
  for (const auto& piece : pieces) {
    // A returned failure ends the feeding, as it would end a transfer; the pieces left over are
    // never read.
    if (auto stop = read_gateway_event_stream_chunk(state, piece)) {
      if (stopped != nullptr) *stopped = stop;
      break;
    }
  }
  // Finishing also runs after a stop, because the kind of the outcome is held in the state: an
  // error event read earlier decides it even when a later chunk was rejected. "header-id" plays
  // the id from the response header, used when the stream supplies none.
  return finish_gateway_event_stream(state, "header-id");
}

// Checks the stream reader without a transport: one mixed stream cut at every position, a table of
// broken streams, and last the two size limits.
TEST(GatewayEventStream, NamedEventsBecomeTheAnswerOrItsKind) {
  // Mixes what the format allows: CR LF and LF line ends, a comment, a usage event that adds
  // nothing, data with and without a blank after the colon, a JSON value spread over two data
  // lines, and extra blank lines at the end.
  const std::string whole =
      "event: delta\r\ndata: {\"delta\":{\"content\":\"Hel\"}}\r\n\r\n"
      ": comment\nevent: usage\ndata: {}\n\n"
      "event: delta\ndata:{\"delta\":\n"
      "data: {\"content\":\"lo\"}}\n\n"
      "event: delta\ndata: {\"delta\":{\"content\":\"\"}}\n\n"
      "event: done\ndata: {\"requestId\":\"req_1\"}\r\n\r\n\r\n";
  int progress = 0;
  auto one = run_stream({whole}, nullptr, &progress);
  ASSERT_TRUE(one.body);
  EXPECT_EQ(*one.body, R"({"message":{"content":"Hello"}})");
  EXPECT_EQ(one.request_id, "req_1");
  // There are three delta events but only two steps of progress, because the empty delta does not
  // lengthen the answer.
  EXPECT_EQ(progress, 2);
  // Cut anywhere, the first boundary's CR LF CR LF included, the answer is the same.
  for (std::size_t cut = 1; cut < whole.size(); ++cut) {
    auto two = run_stream({whole.substr(0, cut), whole.substr(cut)});
    ASSERT_TRUE(two.body) << cut;
    EXPECT_EQ(*two.body, *one.body) << cut;
  }

  struct Case {
    const char* name;
    std::string stream;
    AccountErrorKind kind;
    // What the chunk reader itself returned. Empty means the whole stream was taken and the
    // failure appeared only at the end. An error event alone does not stop the reading; an event
    // after it does, and the kind of the error is kept.
    std::optional<AccountTransportFailure> stop;
  };
  const auto rejected = AccountTransportFailure::Rejected;
  const Case cases[] = {
      {"no done event", "event: delta\ndata: {\"delta\":{\"content\":\"x\"}}\n\n",
       AccountErrorKind::InvalidResponse, std::nullopt},
      {"truncated", "event: error\ndata: {\"error\":{\"code\":\"MODEL_OUTPUT_TRUNCATED\"}}\n\n",
       AccountErrorKind::OutputTruncated, std::nullopt},
      {"quota", "event: error\ndata: {\"error\":{\"code\":\"DAILY_QUOTA_EXHAUSTED\"}}\n\n",
       AccountErrorKind::AgentQuotaExceeded, std::nullopt},
      {"other error code", "event: error\ndata: {\"error\":{}}\n\n",
       AccountErrorKind::GatewayUnavailable, std::nullopt},
      {"delta after an error",
       "event: error\ndata: {\"error\":{\"code\":\"MODEL_OUTPUT_TRUNCATED\"}}\n\n"
       "event: delta\ndata: {\"delta\":{\"content\":\"x\"}}\n\n",
       AccountErrorKind::OutputTruncated, rejected},
      {"named event without data", "event: delta\n\n", AccountErrorKind::InvalidResponse, rejected},
      {"unknown event name", "event: Delta\ndata: {}\n\n", AccountErrorKind::InvalidResponse,
       rejected},
      {"done twice",
       "event: done\ndata: {\"requestId\":\"a\"}\n\nevent: done\ndata: {\"requestId\":\"b\"}\n\n",
       AccountErrorKind::InvalidResponse, rejected},
      {"request id of 161 bytes",
       "event: done\ndata: {\"requestId\":\"" + std::string(161, 'r') + "\"}\n\n",
       AccountErrorKind::InvalidResponse, rejected},
      {"request id with a dot", "event: done\ndata: {\"requestId\":\"a.b\"}\n\n",
       AccountErrorKind::InvalidResponse, rejected},
      {"bytes after the last event", "event: done\ndata: {\"requestId\":\"a\"}\n\nx",
       AccountErrorKind::InvalidResponse, std::nullopt},
      {"invalid UTF-8", "event: delta\ndata: {\"delta\":{\"content\":\"\xff\"}}\n\n",
       AccountErrorKind::InvalidResponse, rejected},
  };
  for (const Case& c : cases) {
    std::optional<AccountTransportFailure> stopped;
    auto outcome = run_stream({c.stream}, &stopped);
    ASSERT_FALSE(outcome.body) << c.name;
    EXPECT_EQ(outcome.body.error(), c.kind) << c.name;
    EXPECT_EQ(stopped, c.stop) << c.name;
  }
  // Blanks and line ends may follow the last event, whereas the "x" in the table above counts as
  // the start of an unfinished event and spoils the answer.
  EXPECT_EQ(run_stream({"event: done\ndata: {\"requestId\":\"a\"}\n\n \t\r\n"}).request_id, "a");
  // No done event names a request id here, so the id passed to the finishing call is used.
  EXPECT_EQ(run_stream({"event: delta\ndata: {}\n\n"}).request_id, "header-id");

  // An unfinished event may hold 262,144 bytes; one more breaks the stream.
  GatewayEventStreamState state;
  // The bytes contain no blank line, so all of them stay pending as one unfinished event.
  EXPECT_EQ(read_gateway_event_stream_chunk(state, std::string(kGatewayPendingEventLimit, 'x')),
            std::nullopt);
  EXPECT_EQ(read_gateway_event_stream_chunk(state, "x"), rejected);
  // The failure is also recorded in the state, where the finishing call can see it.
  EXPECT_TRUE(state.failed);

  // The answer text may reach 16 MiB; a delta past it ends the reading as too long.
  GatewayEventStreamState big;
  // Each delta carries half the limit, 8 MiB, so two fill it exactly. Both are far larger than the
  // limit for an unfinished event but pass, since each arrives complete in a single chunk.
  const std::string delta = "event: delta\ndata: {\"delta\":{\"content\":\"" +
                            std::string(kGatewayContentLimit / 2, 'a') + "\"}}\n\n";
  EXPECT_EQ(read_gateway_event_stream_chunk(big, delta), std::nullopt);
  EXPECT_EQ(read_gateway_event_stream_chunk(big, delta), std::nullopt);
  EXPECT_EQ(big.content.size(), kGatewayContentLimit);
  // One byte over the limit gives ResponseLimitExceeded and not Rejected, so an overlong answer
  // can be told from a malformed one.
  EXPECT_EQ(read_gateway_event_stream_chunk(
                big, "event: delta\ndata: {\"delta\":{\"content\":\"a\"}}\n\n"),
            AccountTransportFailure::ResponseLimitExceeded);
}

// Hands one event stream to the client in the given pieces, as reads of a network would.
class PiecewiseStream final : public orbel::net::HttpTransport {
 public:
  explicit PiecewiseStream(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}

  // Fails on purpose: if the client took the path without streaming, the expected replies would
  // not come about.
  std::expected<orbel::net::HttpResponse, orbel::net::HttpError> send(
      const orbel::net::HttpRequest&, std::stop_token) override {
    return std::unexpected(orbel::net::HttpError{orbel::net::HttpError::Kind::Transport, "no"});
  }
  // Keeps the order of a real exchange: the head is offered to the decider first, then the pieces
  // are handed over one by one, and the head is returned at the end with an empty body.
  std::expected<orbel::net::HttpResponse, orbel::net::HttpError> send_stream(
      const orbel::net::HttpRequest&, const orbel::net::StreamDecider& decide,
      const orbel::net::BodyChunkHandler& on_chunk, std::stop_token) override {
    orbel::net::HttpResponse head{
        200, {{"Content-Type", "text/event-stream"}, {"X-Request-Id", "header-id"}}, ""};
    if (!decide(head.status, head.headers)) {
      return std::unexpected(orbel::net::HttpError{orbel::net::HttpError::Kind::Transport, "no"});
    }
    for (const std::string& piece : pieces_) {
      // The handler's false ends the transfer with a plain Transport error. The tests expect the
      // sink's own failure instead, so the account transport has to remember it and report it in
      // place of this one.
      if (!on_chunk(piece)) {
        return std::unexpected(
            orbel::net::HttpError{orbel::net::HttpError::Kind::Transport, "stopped"});
      }
    }
    return head;
  }

 private:
  std::vector<std::string> pieces_;
};

// What the client made of a streamed reply: the failure that stopped the reading, the answer
// (or its kind) and its request id, and how often the answer grew.
struct ClientReply {
  std::optional<AccountTransportFailure> stop;
  AccountResult<std::string> body;
  std::optional<std::string> request_id;
  int progress = 0;
  // Compares all four members, so a single assertion covers the stop, the answer, the id and the
  // progress count.
  friend bool operator==(const ClientReply&, const ClientReply&) = default;
};

// Lets a failed comparison show readable values. Failures and kinds appear as their enum numbers,
// with -1 where the reading was not stopped.
void PrintTo(const ClientReply& r, std::ostream* os) {
  *os << "{stop=" << (r.stop ? static_cast<int>(*r.stop) : -1) << " body="
      << (r.body ? *r.body : "kind " + std::to_string(static_cast<int>(r.body.error())))
      << " request_id=" << r.request_id.value_or("none") << " progress=" << r.progress << "}";
}

// Joins the same parts as a real model request: the account transport passes chunks to the stream
// state, and the state is then finished with the id from the response header.
ClientReply read_through_client(std::vector<std::string> pieces) {
  DefaultAccountHttpTransport transport(std::make_shared<PiecewiseStream>(std::move(pieces)));
  AccountHttpRequest request;
  request.url = "https://gateway.example/v1/ai/responses";
  request.method = AccountHttpMethod::Post;
  request.response_limit = 1 << 20;
  // The sink and the progress callback refer to these locals, which therefore have to be declared
  // before the call and outlive it.
  GatewayEventStreamState state;
  int progress = 0;
  state.progress = [&progress] { ++progress; };
  auto reply = transport.send_streaming(std::move(request), [&state](std::string_view chunk) {
    return read_gateway_event_stream_chunk(state, chunk);
  });
  // The header's id exists only when the transport returned a reply. That is why the rejected
  // cases expect no request id, while a stream that merely closed too early falls back to
  // "header-id".
  auto finished = finish_gateway_event_stream(
      state, reply ? valid_request_id(reply->request_id) : std::nullopt);
  return {reply ? std::nullopt : std::optional(reply.error()), std::move(finished.body),
          std::move(finished.request_id), progress};
}

TEST(GatewayEventStream, TheClientReadsTheSameAnswerHoweverTheNetworkCutsTheStream) {
  // Builds the expected body with the JSON writer, so that quoting and escaping follow the same
  // rules as the text being compared. The two closing braces end the message and the outer object.
  const auto answer = [](std::string_view content) {
    std::string body = R"({"message":{"content":)";
    orbel::core::write_json_string(body, content);
    return AccountResult<std::string>(body + "}}");
  };
  const auto kind = [](AccountErrorKind k) { return AccountResult<std::string>(std::unexpected(k)); };
  const auto rejected = AccountTransportFailure::Rejected;
  std::string served;
  // Joins the fake's pieces into one text, so that the cuts below are free to fall inside an event
  // or inside one of the multi-byte characters.
  for (const std::string& piece :
       event_stream_reply(R"({"message":{"content":"Grüße, 世界"}})", "gw-e2e-1").pieces) {
    served += piece;
  }
  const std::string delta_a = "event: delta\ndata: {\"delta\":{\"content\":\"a\"}}\n\n";
  struct Case {
    const char* name;
    std::string stream;
    ClientReply reply;
  };
  // The last number in each reply is the progress count: text that arrived before a failure still
  // counts, so "malformed data" expects 1 for the delta ahead of it. An id in an error event, such
  // as "e1", takes precedence over the header's.
  const Case cases[] = {
      {"the fake service's reply", served,
       {std::nullopt, answer("Grüße, 世界"), "gw-e2e-1", 2}},
      {"CR LF, comments, usage and data over two lines",
       "event: delta\r\ndata: {\"delta\":{\"content\":\"Hel\"}}\r\n\r\n"
       ": comment\nevent: usage\ndata: {}\n\n"
       "event: delta\ndata:{\"delta\":\n"
       "data: {\"content\":\"lo\"}}\n\n"
       "event: done\ndata: {\"requestId\":\"req_1\"}\r\n\r\n\r\n",
       {std::nullopt, answer("Hello"), "req_1", 2}},
      {"blanks after done", "event: done\ndata:  {\"requestId\":\"a\"}\n\n \t\r\n",
       {std::nullopt, answer(""), "a", 0}},
      {"an error after a delta",
       delta_a + "event: error\ndata: {\"error\":{\"code\":\"DAILY_QUOTA_EXHAUSTED\"},"
                 "\"requestId\":\"e1\"}\n\n",
       {std::nullopt, kind(AccountErrorKind::AgentQuotaExceeded), "e1", 1}},
      {"a delta after an error",
       "event: error\ndata: {\"error\":{\"code\":\"MODEL_OUTPUT_TRUNCATED\"}}\n\n" + delta_a,
       {rejected, kind(AccountErrorKind::OutputTruncated), std::nullopt, 0}},
      {"malformed data", delta_a + "event: delta\ndata: {\"delta\":\n\n",
       {rejected, kind(AccountErrorKind::InvalidResponse), std::nullopt, 1}},
      {"a named event without data", delta_a + "event: delta\n\n",
       {rejected, kind(AccountErrorKind::InvalidResponse), std::nullopt, 1}},
      {"an unknown event", "event: delta2\ndata: {}\n\n",
       {rejected, kind(AccountErrorKind::InvalidResponse), std::nullopt, 0}},
      {"invalid UTF-8 in a comment", delta_a + ": \xc3\n\n",
       {rejected, kind(AccountErrorKind::InvalidResponse), std::nullopt, 1}},
      {"closed before done", delta_a,
       {std::nullopt, kind(AccountErrorKind::InvalidResponse), "header-id", 1}},
      {"bytes after done", "event: done\ndata: {\"requestId\":\"a\"}\n\nevent: del",
       {std::nullopt, kind(AccountErrorKind::InvalidResponse), "a", 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every way of cutting has to give an equal reply, failures included; a result that depended
    // on where the network split the bytes would show up here.
    for (const auto& pieces : orbel::testing::stream_cuts(c.stream)) {
      ASSERT_EQ(read_through_client(pieces), c.reply)
          << pieces.size() << " pieces, the first " << pieces.front().size() << " bytes";
    }
  }
}

TEST(GatewayHelpers, ErrorBodiesContentTypesAndTimeLimits) {
  EXPECT_EQ(gateway_error_code(R"({"error":{"code":"RATE_LIMITED"}})"), "RATE_LIMITED");
  EXPECT_EQ(gateway_error_code(R"({"error":{"code":"bad code"}})"), std::nullopt);
  // The code is 81 letters long and otherwise well formed, so its length is what gets it refused;
  // "bad code" above fails because of the blank.
  EXPECT_EQ(gateway_error_code(R"({"error":{"code":")" + std::string(81, 'A') + "\"}}"),
            std::nullopt);
  EXPECT_EQ(gateway_error_code("not json"), std::nullopt);
  EXPECT_EQ(gateway_error_request_id(R"({"requestId":"top","error":{"requestId":"inner"}})"),
            "top");
  EXPECT_EQ(gateway_error_request_id(R"({"error":{"requestId":"inner"}})"), "inner");
  // A top-level member that is no request id is not replaced by the inner one.
  EXPECT_EQ(gateway_error_request_id(R"({"requestId":7,"error":{"requestId":"inner"}})"),
            std::nullopt);
  EXPECT_EQ(valid_request_id("a.b"), std::nullopt);
  EXPECT_EQ(valid_request_id("req-1"), "req-1");

  using Opt = std::optional<std::string>;
  // The comparison ignores case, blanks around the type and any parameters after the semicolon.
  for (const char* ok : {"text/event-stream", " TEXT/Event-Stream ; charset=utf-8"}) {
    EXPECT_TRUE(check_event_stream_content_type(Opt(ok))) << ok;
  }
  // "text/event-streams" guards against a mere prefix comparison, and the empty optional stands
  // for a reply without the header.
  for (const Opt& bad : {Opt(), Opt("text/event-streams"), Opt("application/json")}) {
    EXPECT_FALSE(check_event_stream_content_type(bad));
  }
  EXPECT_TRUE(is_event_stream_content_type(200, Opt("TEXT/EVENT-STREAM; charset=utf-8")));
  // The type alone is not enough: a 201 with the right type is not treated as a stream.
  EXPECT_FALSE(is_event_stream_content_type(201, Opt("text/event-stream")));

  const auto now = std::chrono::steady_clock::now();
  // The result has two layers. No limit is a success that holds an empty optional, which differs
  // from the error returned when the time has run out.
  EXPECT_EQ(*remaining_time_limit(std::nullopt, now), std::nullopt);
  EXPECT_TRUE(remaining_time_limit(std::chrono::hours(1), now).value().has_value());
  // The work began two seconds ago and had one second, so the limit was passed a second ago.
  EXPECT_EQ(remaining_time_limit(std::chrono::seconds(1), now - std::chrono::seconds(2)).error(),
            AccountErrorKind::AgentTimeLimitExceeded);
}

// The production transport against a TLS fake that writes its reply in pieces.
struct StreamingFixture {
  // The server has to be declared before the transport: members are initialised in this order, and
  // options() reads the server's CA file while the transport is being built.
  FakeHttpServer server{FakeHttpServer::Scheme::Https};
  DefaultAccountHttpTransport transport{std::make_shared<orbel::net::HttpClient>(options())};

  orbel::net::HttpClientOptions options() const {
    orbel::net::HttpClientOptions o;
    o.ca_file = server.ca_file();
    return o;
  }

  AccountHttpRequest request(std::uint64_t limit = 1 << 20) {
    AccountHttpRequest r;
    r.url = server.url("/v1/ai/responses");
    r.method = AccountHttpMethod::Post;
    r.body = "{}";
    r.headers = {{"authorization", "Bearer secret"}};
    r.response_limit = limit;
    // The server speaks HTTPS, so the request needs no exception for plain HTTP on the loopback
    // address.
    r.allow_loopback_http = false;
    return r;
  }
};

// Runs five exchanges against one server, queuing the reply before each request. They cover
// delivery to the sink, a status that is not streamed, a failure raised by the sink, and both
// sides of the size limit.
TEST(AccountTransportStreaming, EventStreamsGoToTheSinkInBoundedPieces) {
  StreamingFixture f;
  ScriptedReply reply;
  reply.content_type = "TEXT/EVENT-STREAM; charset=utf-8";
  reply.pieces = {std::string(20'000, 'a'), std::string(5, 'b')};
  f.server.enqueue(reply);
  std::vector<std::size_t> sizes;
  std::string seen;
  // The return type is spelled out because a bare std::nullopt would otherwise make the lambda
  // return std::nullopt_t and not an optional failure.
  auto answer = f.transport.send_streaming(
      f.request(), [&](std::string_view chunk) -> std::optional<AccountTransportFailure> {
        sizes.push_back(chunk.size());
        seen.append(chunk);
        return std::nullopt;
      });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  // What went to the sink is not collected a second time in the reply.
  EXPECT_TRUE(answer->body.empty());
  EXPECT_EQ(seen, std::string(20'000, 'a') + "bbbbb");
  // The first piece has 20,000 bytes, but the bound is checked on what the sink received: no call
  // may be empty or larger than kStreamChunkBytes, however the server wrote its data.
  for (std::size_t size : sizes) {
    EXPECT_GT(size, 0u);
    EXPECT_LE(size, kStreamChunkBytes);
  }

  // Another status is read whole, even with the event-stream type.
  reply.status = 201;
  f.server.enqueue(reply);
  int calls = 0;
  answer = f.transport.send_streaming(
      f.request(), [&](std::string_view) -> std::optional<AccountTransportFailure> {
        ++calls;
        return std::nullopt;
      });
  ASSERT_TRUE(answer);
  EXPECT_EQ(calls, 0);
  // Both pieces together, 20,000 + 5, are in the body, and the sink was not called at all.
  EXPECT_EQ(answer->body.size(), 20'005u);

  // The sink's failure ends the reading and is the answer.
  reply.status = 200;
  reply.hold_open = true;  // the server would go on: the client must stop by itself
  f.server.enqueue(reply);
  answer = f.transport.send_streaming(
      f.request(), [](std::string_view) -> std::optional<AccountTransportFailure> {
        return AccountTransportFailure::Rejected;
      });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), AccountTransportFailure::Rejected);
  // The client has already given up on this reply, so the server is told to let go of it before
  // the next exchanges.
  f.server.release_held_replies();

  // The whole stream counts against the limit: N passes, N + 1 fails.
  reply.hold_open = false;
  reply.pieces = {std::string(100, 'a')};
  auto sink = [](std::string_view) -> std::optional<AccountTransportFailure> {
    return std::nullopt;
  };
  f.server.enqueue(reply);
  EXPECT_TRUE(f.transport.send_streaming(f.request(100), sink));
  // A single byte more, 101 against a limit of 100, turns success into a failure of the whole
  // call, although the sink accepted everything it was given.
  reply.pieces = {std::string(101, 'a')};
  f.server.enqueue(reply);
  answer = f.transport.send_streaming(f.request(100), sink);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), AccountTransportFailure::ResponseLimitExceeded);
}

// The target itself is available throughout; only its token comes and goes with the sign-in, a
// running refresh and the time left.
TEST(ClientDiagnosticsTarget, TokenOnlyWhileItStaysUsable) {
  AccountFixture f;
  auto target = client_diagnostics_target(*f.runtime);
  ASSERT_TRUE(target);
  // The origin already ends in a slash, so the path is appended without one.
  EXPECT_EQ(target->url, f.service.origin() + "v1/client-diagnostics");
  EXPECT_EQ(target->access_token, std::nullopt);  // signed out

  f.sign_in();
  target = client_diagnostics_target(*f.runtime);
  ASSERT_TRUE(target);
  {
    std::lock_guard lock(f.service.state().mutex);
    EXPECT_EQ(target->access_token, f.service.state().access_token);
  }
  // The token gate in this config is shared with the runtime, so a change made through it affects
  // the targets the runtime gives out next.
  auto config = *f.runtime->client_config();
  {
    std::lock_guard gate(config.token_gate->mutex);
    // Marks a refresh as running without starting one; while the mark is set, the stored token is
    // not offered.
    config.token_gate->fields.refresh_in_flight = true;
  }
  EXPECT_EQ(client_diagnostics_target(*f.runtime)->access_token, std::nullopt);
  {
    std::lock_guard gate(config.token_gate->mutex);
    // The mark has to be cleared again, or the expiry checks below would see no token for the
    // wrong reason.
    config.token_gate->fields.refresh_in_flight = false;
  }
  // The token is good for 3600 s: with 60 s or less left it is no longer handed out.
  f.now->store(1'800'000'000 + 3600 - 61);
  EXPECT_TRUE(client_diagnostics_target(*f.runtime)->access_token.has_value());
  f.now->store(1'800'000'000 + 3600 - 60);
  EXPECT_EQ(client_diagnostics_target(*f.runtime)->access_token, std::nullopt);
}

}  // namespace
