/*
 * Drives the gateway model calls against a fake TLS server and checks what goes out and how an
 * answer, a failure or a time limit comes back. A test builds a Fixture, sets the overview where
 * the case needs one, queues replies for the model path and then makes the call. Replies have to
 * be queued first, because the fake answers 500 from an empty queue. Outcomes are read from the
 * returned result, from the requests the transport recorded and from the paths the server
 * received. The table tests build a new Fixture for each case, so recorded requests and delta
 * counts do not carry over.
 */
#include "agent/model/gateway_calls_internal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent/model/gateway_fake.hpp"
#include "orbel/core/json/json_reader.hpp"

namespace orbel::desktop::account {
// GoogleTest finds PrintTo by argument-dependent lookup, so the declaration has to sit in the
// namespace of the enum and be visible before the comparisons below. With it, a failed EXPECT_EQ
// on an error kind goes through this function instead of the default printing.
void PrintTo(AccountErrorKind kind, std::ostream* os);
}  // namespace orbel::desktop::account

namespace orbel::desktop::agent {
namespace {

using namespace std::chrono_literals;
using K = AccountErrorKind;
using orbel::testing::ScriptedReply;
using testing::event_stream;
using testing::gateway_delta;
using testing::gateway_done;
using testing::gateway_event;
using testing::json_answer;

// The parse result is dereferenced unchecked, which holds because the literal is valid JSON. Its
// keys stand in a different order from the body that is sent: "model" comes first here and last
// there.
core::JsonValue sample_request() {
  return *core::parse_json(R"({"model":"kez-1","messages":[{"role":"user","content":"hi"}]})");
}

// Every way of calling the gateway, so that each case can say which it means.
enum class Call { Json, Stream, StreamUntil };

// One signed-in account with its own server. Members are destroyed in reverse order, so the
// context and this reference to the transport go before the gateway they talk to.
struct Fixture {
  testing::FakeGateway gateway;
  std::shared_ptr<testing::RecordingTransport> transport;
  GatewayAccountContext context;
  // Counts the progress callbacks. It is atomic because a call may run on another thread than the
  // test's, as in the session test at the end.
  std::atomic<int> deltas = 0;

  // The context can only be built in the body: signed_in_context needs the running gateway for its
  // addresses and fills in transport through a reference.
  explicit Fixture(std::optional<std::string> organization = {}) {
    context = testing::signed_in_context(gateway, transport, std::move(organization));
  }

  // Builds a new calls object from context each time, so a test may change the context between
  // calls and the next call sees it. The budget reaches call_json and stream_for_route; with
  // Call::Stream it is ignored, since stream_unbudgeted takes none.
  ModelCallResult call(Call how, std::chrono::nanoseconds budget = 300s,
                       std::string_view key = "call-key_1") {
    AccountGatewayModelCalls calls(context);
    const ModelProgress progress = [this] { ++deltas; };
    switch (how) {
      case Call::Json:
        return calls.call_json(key, sample_request(), budget);
      case Call::Stream:
        return calls.stream_unbudgeted(key, sample_request(), progress);
      case Call::StreamUntil:
        // Leaves the switch for the return below it, so that the function ends in a return
        // whatever the value of how.
        break;
    }
    return calls.stream_for_route(key, sample_request(), budget, progress);
  }

  // The transport's record of the model request (the last one sent to "/v1/ai/responses").
  std::optional<testing::SentRequest> model_request() {
    // Later matches overwrite earlier ones, and the result is a copy. It is empty when no model
    // request reached the transport, which is how tests show that a call stopped earlier.
    std::optional<testing::SentRequest> found;
    for (auto& sent : transport->sent()) {
      if (sent.url.ends_with("/v1/ai/responses")) found = sent;
    }
    return found;
  }
};

// Keeps the order in which the headers were added, so comparisons made with it check order as well
// as content.
std::vector<std::pair<std::string, std::string>> header_list(const testing::SentRequest& sent) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& header : sent.headers) out.emplace_back(header.name, header.value);
  return out;
}

TEST(GatewayCalls, JsonExchangeSendsWhatTheGatewayExpects) {
  // The second round chooses an organization, which adds one overview request and one header to
  // what is expected.
  for (const bool organization : {false, true}) {
    SCOPED_TRACE(organization ? "organization" : "personal");
    Fixture f(organization ? std::optional<std::string>("org_1") : std::nullopt);
    // Replaces only the answer to an overview asked without the organization header. The second
    // request carries that header and gets the fake's full organization overview.
    if (organization) f.gateway.set_overview(testing::bare_organization_overview_json());
    f.gateway.queue(json_answer(200, R"({"output":"ok","requestId":"req_json_1"})"));
    auto reply = f.call(Call::Json, 300s);
    ASSERT_TRUE(reply) << account::account_error_kind_name(reply.error().kind);
    EXPECT_EQ(reply->body, R"({"output":"ok","requestId":"req_json_1"})");
    EXPECT_EQ(reply->request_id, "req_json_1");

    // Device first, then the overview (twice for an organization: bare, then for it).
    std::vector<std::string> expected_paths = {"POST /v1/devices", "GET /v1/agent/overview"};
    if (organization) expected_paths.push_back("GET /v1/agent/overview");
    expected_paths.push_back("POST /v1/ai/responses");
    EXPECT_EQ(f.gateway.paths(), expected_paths);

    auto sent = f.model_request();
    ASSERT_TRUE(sent);
    // The origin's own path is replaced.
    EXPECT_EQ(sent->url, f.gateway.server.url("/v1/ai/responses"));
    std::vector<std::pair<std::string, std::string>> headers = {
        {"authorization", "Bearer " + std::string(testing::kAccessToken)},
        {"x-kez-device-id", "device-1"},
        {"idempotency-key", "call-key_1"},
        {"content-type", "application/json"},
        {"accept", "application/json"}};
    // The organization header is expected last, after the five that both rounds share.
    if (organization) headers.emplace_back("x-kez-organization-id", "org_1");
    EXPECT_EQ(header_list(*sent), headers);
    // Object keys go out in alphabetical order at both levels: "messages" before "model" and
    // "content" before "role".
    EXPECT_EQ(sent->body, R"({"messages":[{"content":"hi","role":"user"}],"model":"kez-1"})");
    // A 300-second budget still sends with the 120-second cap.
    EXPECT_EQ(sent->timeout, 120s);
    // 16 MiB: 16 * 1024 * 1024 = 16,777,216 bytes.
    EXPECT_EQ(sent->response_limit, 16'777'216u);
  }
}

TEST(GatewayCalls, StreamGathersTheDeltasIntoTheReplyEnvelope) {
  for (const Call how : {Call::Stream, Call::StreamUntil}) {
    Fixture f;
    // The "usage" event between the deltas must neither end the stream nor add text. The pieces
    // "Hel", "" and "lo "x"" join to "Hello "x"", and the quotes are escaped again in the
    // envelope.
    f.gateway.queue(event_stream(gateway_delta("Hel") + gateway_event("usage", "{}") +
                                 gateway_delta("") + gateway_delta("lo \"x\"") +
                                 gateway_done("req_s_9")));
    auto reply = f.call(how, 60s);
    ASSERT_TRUE(reply) << account::account_error_kind_name(reply.error().kind);
    EXPECT_EQ(reply->body, R"({"message":{"content":"Hello \"x\""}})");
    EXPECT_EQ(reply->request_id, "req_s_9");
    EXPECT_EQ(f.deltas.load(), 2);  // the empty delta tells nobody
    auto sent = f.model_request();
    ASSERT_TRUE(sent);
    // Index 4 is the accept header, the fifth in the order checked by the JSON test. It is the
    // header that asks for events instead of a JSON document.
    EXPECT_EQ(header_list(*sent)[4],
              (std::pair<std::string, std::string>{"accept", "text/event-stream"}));
    if (how == Call::Stream) {
      // The 60 seconds given to call() do not apply here, so the 120-second cap is what gets sent.
      EXPECT_EQ(sent->timeout, 120s);
    } else {
      // The device and overview requests have already used part of the 60 seconds, so the model
      // request gets what remains. The lower bound leaves ten seconds for them on a slow machine.
      EXPECT_LE(sent->timeout, 60s);
      EXPECT_GT(sent->timeout, 50s);
    }
    // Both streamed calls register the device first.
    EXPECT_EQ(f.gateway.paths().front(), "POST /v1/devices");
  }
}

TEST(GatewayCalls, StatusesAndMediaTypesMapPerExchange) {
  // One reply and the error it must give in each exchange. The kinds differ for 408 and for a 409
  // with an unlisted code, which are GatewayUnavailable for JSON and GatewayRequestRejected for a
  // stream.
  struct Case {
    const char* name;
    ScriptedReply reply;
    K json;
    K stream;
    std::optional<std::string> request_id;
  };
  // Takes the reply by value, so the caller's reply keeps its own content type.
  auto with_type = [](ScriptedReply reply, std::string type) {
    reply.content_type = std::move(type);
    return reply;
  };
  // This code turns a 402 into the personal quota error. The match is case-sensitive: the
  // lower-case spelling in the table falls back to AgentQuotaExceeded, like a 402 with no body at
  // all.
  const std::string quota = R"({"error":{"code":"DAILY_QUOTA_EXHAUSTED","requestId":"req_q"}})";
  const Case cases[] = {
      {"personal quota", json_answer(402, quota), K::PersonalQuotaExceeded,
       K::PersonalQuotaExceeded, "req_q"},
      {"402 without a body", json_answer(402, ""), K::AgentQuotaExceeded, K::AgentQuotaExceeded,
       std::nullopt},
      {"402 with a code in another case",
       json_answer(402, R"({"error":{"code":"daily_quota_exhausted"}})"), K::AgentQuotaExceeded,
       K::AgentQuotaExceeded, std::nullopt},
      {"409 key reused",
       json_answer(409, R"({"requestId":"req_top","error":{"code":"IDEMPOTENCY_KEY_REUSED"}})"),
       K::GatewayRequestRejected, K::GatewayRequestRejected, "req_top"},
      {"409 other", json_answer(409, R"({"error":{"code":"BUSY"}})"), K::GatewayUnavailable,
       K::GatewayRequestRejected, std::nullopt},
      {"408", json_answer(408, "{}"), K::GatewayUnavailable, K::GatewayRequestRejected,
       std::nullopt},
      {"413 input", json_answer(413, R"({"error":{"code":"MODEL_INPUT_TOO_LARGE"}})"),
       K::ContextTooLarge, K::ContextTooLarge, std::nullopt},
      {"503 truncated", json_answer(503, R"({"error":{"code":"MODEL_OUTPUT_TRUNCATED"}})"),
       K::OutputTruncated, K::OutputTruncated, std::nullopt},
      {"request id too long", json_answer(429, R"({"requestId":")" + std::string(161, 'r') + "\"}"),
       K::AgentRateLimited, K::AgentRateLimited, std::nullopt},
      {"204", json_answer(204, ""), K::InvalidResponse, K::InvalidResponse, std::nullopt},
      {"200 as text/json", with_type(json_answer(200, "{}"), "text/json"), K::InvalidResponse,
       K::InvalidResponse, std::nullopt},
      {"200 without a content type", with_type(json_answer(200, "{}"), ""), K::InvalidResponse,
       K::InvalidResponse, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Queued twice because the case makes two calls, one JSON and one stream, and each takes a
    // reply off the queue.
    f.gateway.queue(c.reply);
    f.gateway.queue(c.reply);
    auto json = f.call(Call::Json);
    ASSERT_FALSE(json);
    // Compares the request id too. It is found inside "error" or at the top level, and an id of
    // 161 characters is dropped while the error kind stays as it was.
    EXPECT_EQ(json.error(), (ModelCallError{c.json, c.request_id}));
    auto stream = f.call(Call::Stream);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error(), (ModelCallError{c.stream, c.request_id}));
  }

  // A JSON media type with a parameter is still JSON; each exchange wants its own type.
  Fixture f;
  // The three replies are taken in this order, so the calls below must run as JSON, stream, JSON.
  // The first is accepted despite its upper-case letters and the space before the semicolon.
  f.gateway.queue(with_type(json_answer(200, "{}"), "Application/JSON ; charset=utf-8"));
  f.gateway.queue(with_type(event_stream(gateway_done()), "application/json"));
  f.gateway.queue(with_type(json_answer(200, "{}"), "text/event-stream"));
  EXPECT_TRUE(f.call(Call::Json));
  EXPECT_EQ(f.call(Call::Stream).error().kind, K::InvalidResponse);
  EXPECT_EQ(f.call(Call::Json).error().kind, K::InvalidResponse);
}

TEST(GatewayCalls, OverviewModesDecideTheOrganization) {
  struct Case {
    const char* name;
    std::optional<std::string> organization;
    std::string overview;
    // Empty when both calls must succeed, otherwise the error both must end with.
    std::optional<K> kind;
  };
  const Case cases[] = {
      // The gateway thinks this user works in an organization, but none is chosen here.
      {"organization mode without a chosen one", std::nullopt,
       testing::bare_organization_overview_json(), K::OrganizationRequired},
      {"personal account with an organization chosen", "org_1", testing::personal_overview_json(),
       std::nullopt},
      {"unknown mode", std::nullopt,
       R"({"mode":"team","userId":"user_1","personal":null,"organization":null})",
       K::InvalidResponse},
      {"overview of another user", std::nullopt,
       R"({"mode":"organization","userId":"user_2","personal":null,"organization":null})",
       K::InvalidResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.organization);
    f.gateway.set_overview(c.overview);
    // One reply for each exchange. In the failing cases both stay in the queue, as the call ends
    // at the overview.
    f.gateway.queue(json_answer(200, "{}"));
    f.gateway.queue(event_stream(gateway_done()));
    for (const Call how : {Call::Json, Call::Stream}) {
      auto result = f.call(how);
      if (c.kind) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, *c.kind);
      } else {
        EXPECT_TRUE(result);
      }
    }
    // A rejected overview must stop the call before any prompt text leaves, so there is no model
    // request to look at.
    if (c.kind) {
      EXPECT_FALSE(f.model_request());
    } else {
      // A personal overview sends no organization header, whatever the context says.
      for (const auto& [name, value] : header_list(*f.model_request())) {
        EXPECT_NE(name, "x-kez-organization-id");
      }
    }
  }

  // The overview read alone, as the model client's quota bookkeeping uses it.
  Fixture f("org_1");
  f.gateway.set_overview(testing::bare_organization_overview_json());
  // Goes through both overview requests, because the bare answer has no organization in it. The id
  // checked below can therefore only come from the second answer.
  auto overview = AccountGatewayModelCalls(f.context).overview();
  ASSERT_TRUE(overview);
  ASSERT_TRUE(overview->organization);
  EXPECT_EQ(overview->organization->organization_id, "org_1");
  // A user id with a space and an organization id of 129 characters both end as NotConfigured.
  EXPECT_EQ(gateway_call_with_deadline(f.context, "user 1", std::nullopt, std::nullopt).error(),
            K::NotConfigured);
  EXPECT_EQ(
      gateway_call_with_deadline(f.context, "user_1", std::string(129, 'o'), std::nullopt).error(),
      K::NotConfigured);
}

TEST(GatewayCalls, LimitsAreCheckedBeforeTheModelRequestGoes) {
  struct Case {
    const char* name;
    std::string key;
    std::size_t body_text;  // characters of one JSON string: the body is two bytes longer
    std::optional<K> kind;
  };
  // The key limit is tested on both sides, 160 and 161 characters. For the body, 4,194,302
  // characters plus two quotes make 4,194,304 bytes, exactly 4 MiB, and one more character is
  // refused.
  const Case cases[] = {
      {"key of 160", std::string(160, 'k'), 10, std::nullopt},
      {"key of 161", std::string(161, 'k'), 10, K::NotConfigured},
      {"key with a full stop", "call.key", 10, K::NotConfigured},
      {"empty key", "", 10, K::NotConfigured},
      {"body of exactly 4 MiB", "k", 4'194'302, std::nullopt},
      {"body one byte over", "k", 4'194'303, K::RequestTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.gateway.queue(json_answer(200, "{}"));
    AccountGatewayModelCalls calls(f.context);
    // The letter 'a' needs no escaping in JSON, so the body is the text plus its two quotes and
    // its size can be set to the byte.
    auto result = calls.call_json(c.key, core::JsonValue(std::string(c.body_text, 'a')), 300s);
    // The device and the overview were asked either way.
    EXPECT_EQ(f.transport->sent().size(), c.kind ? 2u : 3u);
    if (c.kind) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, *c.kind);
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(f.model_request()->body.size(), c.body_text + 2);
    }
  }
  Fixture f;
  // The full stop makes the id unacceptable, as it does in a key above. The context is changed in
  // place, and both calls below build their calls object from it afterwards.
  f.context.device_id = "device.1";
  // The device registration refuses such an id before anything goes out.
  EXPECT_EQ(f.call(Call::Json).error().kind, K::NotConfigured);
  EXPECT_EQ(
      AccountGatewayModelCalls(f.context).stream_unbudgeted("k", sample_request(), {}).error().kind,
      K::NotConfigured);
  EXPECT_TRUE(f.transport->sent().empty());
}

TEST(GatewayCalls, TransportFailuresAndTheBudget) {
  using F = account::AccountTransportFailure;
  struct Case {
    const char* name;
    Call how;
    std::chrono::nanoseconds budget;
    F failure;
    K kind;
  };
  // A time-out is blamed on whichever limit was the shorter. With a 300-second budget the
  // 120-second cap runs out first and the gateway is unavailable; with 10 seconds it is the
  // agent's own time limit. An exceeded response limit also differs by exchange:
  // GatewayUnavailable for JSON, ResponseTooLarge for a stream.
  const Case cases[] = {
      // The 120-second cap ran out, not the budget.
      {"json time-out at the cap", Call::Json, 300s, F::TimedOut, K::GatewayUnavailable},
      {"json time-out on the budget", Call::Json, 10s, F::TimedOut, K::AgentTimeLimitExceeded},
      {"json over the response limit", Call::Json, 300s, F::ResponseLimitExceeded,
       K::GatewayUnavailable},
      {"json connection failed", Call::Json, 300s, F::ConnectFailed, K::GatewayUnavailable},
      {"stream time-out without a budget", Call::Stream, 0s, F::TimedOut, K::GatewayUnavailable},
      {"stream time-out on the budget", Call::StreamUntil, 10s, F::TimedOut,
       K::AgentTimeLimitExceeded},
      {"stream over the response limit", Call::Stream, 0s, F::ResponseLimitExceeded,
       K::ResponseTooLarge},
      {"stream request failed", Call::StreamUntil, 300s, F::RequestFailed, K::GatewayUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Only the model request fails; the device and overview requests still go to the server. The
    // failed request is recorded before it fails, so its timeout can be checked below.
    f.transport->fail_model_request(c.failure);
    auto result = f.call(c.how, c.budget);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), (ModelCallError{c.kind, std::nullopt}));
    auto sent = f.model_request();
    ASSERT_TRUE(sent);
    // The timeout sent is what is left of the 10 seconds after the first two requests, so it is
    // checked as a range.
    if (c.budget == 10s) {
      EXPECT_LE(sent->timeout, 10s);
      EXPECT_GT(sent->timeout, 5s);
    }
  }

  // A budget too small to survive the device registration never reaches the model request.
  Fixture f;
  // Zero and negative budgets both count as already spent and give the time-limit error instead of
  // wrapping round or meaning "no limit".
  EXPECT_EQ(f.call(Call::Json, 0ns).error().kind, K::AgentTimeLimitExceeded);
  EXPECT_EQ(f.call(Call::StreamUntil, -1s).error().kind, K::AgentTimeLimitExceeded);
  EXPECT_FALSE(f.model_request());
}

// A gateway that misbehaves: each case ends with the error it must, within the deadline the
// call had, and leaves nothing behind (the held replies are let go at the end).
TEST(GatewayCalls, MisbehavingGatewayEndsEveryCallWithItsError) {
  // Builds an event stream sent in parts. With hold_open the connection stays open after the last
  // part, so the client sees a stall rather than an end of stream.
  auto pieces = [](std::vector<std::string> parts, std::chrono::milliseconds pause,
                   bool hold_open) {
    ScriptedReply reply = event_stream("");
    reply.pieces = std::move(parts);
    reply.pause = pause;
    reply.hold_open = hold_open;
    return reply;
  };
  ScriptedReply slow = json_answer(200, "{}");
  slow.hold = true;
  ScriptedReply slow_stream = event_stream(gateway_done());
  slow_stream.hold = true;
  // 2000 parts with a pause of 5 ms come to about 10 seconds, well past the 3-second deadline.
  // Data keeps arriving, so only a limit on the whole call can end it.
  std::vector<std::string> endless(2000, gateway_delta("tick"));
  // Over 16 MiB in events small enough for the reader, so that only the size ends it.
  std::string many_events;
  // 64 deltas of 4096 characters make 256 KiB of text per part, and 70 parts make 18,350,080
  // characters, above the limit of 16,777,216 bytes.
  for (int i = 0; i < 64; ++i) many_events += gateway_delta(std::string(4096, 'x'));
  std::vector<std::string> oversized(70, many_events);
  struct Case {
    const char* name;
    Call how;
    ScriptedReply reply;
    K kind;
    int min_deltas;
    // The size cap must end the oversized stream before the deadline does, also on a loaded
    // machine; the time-limit cases keep the short one.
    std::chrono::seconds deadline = 3s;
  };
  // A quota code inside a stream gives AgentQuotaExceeded, while the same code with status 402
  // gives the personal kind. A stream must end exactly at its "done" event: closing before it and
  // sending bytes after it are both InvalidResponse.
  const Case cases[] = {
      {"slow json answer", Call::Json, slow, K::AgentTimeLimitExceeded, 0},
      {"slow stream answer", Call::StreamUntil, slow_stream, K::AgentTimeLimitExceeded, 0},
      {"stall mid-stream", Call::StreamUntil, pieces({gateway_delta("a")}, 0ms, true),
       K::AgentTimeLimitExceeded, 1},
      {"endless stream", Call::StreamUntil, pieces(endless, 5ms, true), K::AgentTimeLimitExceeded,
       1},
      {"oversized stream", Call::Stream, pieces(oversized, 0ms, false), K::ResponseTooLarge, 1,
       120s},
      {"malformed data", Call::Stream,
       event_stream(gateway_delta("a") + "event: delta\ndata: {\"delta\":\n\n" + gateway_done()),
       K::InvalidResponse, 1},
      {"unknown event", Call::Stream, event_stream(gateway_event("delta2", "{}") + gateway_done()),
       K::InvalidResponse, 0},
      {"event larger than the reader keeps", Call::Stream,
       pieces({"event: delta\ndata: " + std::string(300'000, ' ')}, 0ms, false), K::InvalidResponse,
       0},
      {"closed before done", Call::Stream, event_stream(gateway_delta("partial")),
       K::InvalidResponse, 1},
      {"bytes after done", Call::Stream, event_stream(gateway_done() + "event: del"),
       K::InvalidResponse, 0},
      {"quota error inside the stream", Call::Stream,
       event_stream(gateway_delta("a") +
                    gateway_event("error", R"({"error":{"code":"DAILY_QUOTA_EXHAUSTED"}})")),
       K::AgentQuotaExceeded, 1},
      {"delta after an error", Call::Stream,
       event_stream(gateway_event("error", R"({"error":{"code":"MODEL_OUTPUT_TRUNCATED"}})") +
                    gateway_delta("late")),
       K::OutputTruncated, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.gateway.queue(c.reply);
    auto result = f.call(c.how, c.deadline);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, c.kind);
    // A lower bound, since how many deltas of an endless or oversized stream arrive before the
    // call ends depends on timing.
    EXPECT_GE(f.deltas.load(), c.min_deltas);
    f.gateway.server.release_held_replies();
  }
}

TEST(GatewayCalls, SessionThatMovesOnDuringTheRequest) {
  for (const Call how : {Call::Json, Call::Stream}) {
    Fixture f;
    // The reply is held back so that the session can change while the model request is in flight.
    ScriptedReply held = how == Call::Json ? json_answer(200, "{}") : event_stream(gateway_done());
    held.hold = true;
    f.gateway.queue(held);
    // Written by the caller thread and read only after join(), so it needs no lock.
    std::optional<ModelCallResult> result;
    std::thread caller([&] { result = f.call(how); });
    // The third request is the model request, after the device and the overview. Waiting for it
    // makes sure that the generation changes after the call has started and not before.
    ASSERT_TRUE(f.gateway.server.wait_for_requests(3, 30s));
    {
      // The gate is shared by pointer, so the running call sees the new generation. The change is
      // made under the gate's own mutex because that call may read the fields at the same time.
      std::lock_guard lock(f.context.config.token_gate->mutex);
      ++f.context.config.token_gate->fields.generation;
    }
    f.gateway.server.release_held_replies();
    caller.join();
    ASSERT_TRUE(result && !*result);
    // The JSON exchange discards the answer as unavailable; the stream says what happened.
    EXPECT_EQ(result->error().kind, how == Call::Json ? K::GatewayUnavailable : K::SessionChanged);
  }
}

}  // namespace
}  // namespace orbel::desktop::agent
