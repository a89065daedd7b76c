/*
 * Gives the gateway tests a scripted server, builders for its answers and a context wired to it.
 * signed_in_context puts a RecordingTransport in front of the real HTTP client, so a request is
 * first recorded, then either failed on the spot or sent to FakeGateway over TLS. The handler
 * there picks the answer by path, taking model replies from a queue that the test fills
 * beforehand. Test thread and handler share the scripted answers under the gateway's mutex, and
 * the transport guards its own records with another.
 */
#pragma once
// A fake of the model gateway on 127.0.0.1 over TLS ("/v1/devices", "/v1/agent/overview" and
// "/v1/ai/responses"), and a signed-in account context against it whose transport records what
// each request carried and can be told to fail the model request without sending it.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/credential_store_internal.hpp"
#include "account/tokens.hpp"
#include "agent/model/gateway_calls_internal.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/net/http_client.hpp"
#include "orbel/testing/fake_http_server.hpp"

namespace orbel::desktop::agent::testing {

// Stored as the access token by signed_in_context and expected after "Bearer " in the
// authorization header.
inline constexpr std::string_view kAccessToken = "gateway-access-token-0123456789";

// The default is a used-up quota, 100 requests of 100, and calls against it still go out: the
// count in the overview does not stop them. reset_at is inserted without escaping, so it must not
// contain quotes or backslashes.
inline std::string personal_overview_json(std::string_view reset_at = "2027-01-16T00:00:00Z",
                                          int used = 100) {
  return std::string(R"({"mode":"personal","userId":"user_1","personal":{"entitlements":)"
                     R"({"planCode":"free","model":"kez-1","dailyRequestLimit":100,)"
                     R"("requestsPerMinute":10,"maxOutputTokens":8192},"usage":)"
                     R"({"usageDate":"2027-01-15","requestCount":)") +
         std::to_string(used) + R"(,"dailyRequestLimit":100,"resetAt":")" + std::string(reset_at) +
         R"("}},"organization":null})";
}

// What the gateway answers for an organization account asked without its organization.
inline std::string bare_organization_overview_json() {
  return R"({"mode":"organization","userId":"user_1","personal":null,"organization":null})";
}

// The id "org_1" appears both on the organization and in its usage, and it is the one the tests
// choose in their context.
inline std::string organization_overview_json() {
  return R"({"mode":"organization","userId":"user_1","personal":null,"organization":)"
         R"({"organizationId":"org_1","organizationName":"Team","productStatus":"active",)"
         R"("accessStatus":"active","entitlements":{"planCode":"team","model":"kez-1",)"
         R"("monthlyTokenLimit":1000000,"requestsPerMinute":60,"maxOutputTokens":4096},)"
         R"("usage":{"organizationId":"org_1","usageMonth":"2027-01-01","requestCount":5,)"
         R"("inputTokens":10,"outputTokens":20,"estimatedCostMicros":7,"reservedTokens":0,)"
         R"("monthlyTokenLimit":1000000}}})";
}

// One named event of the gateway's stream.
inline std::string gateway_event(std::string_view name, std::string_view data) {
  // The blank line ends the event. Data has to be a single line, because a line break in it would
  // start a new field of the event stream format.
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}
inline std::string gateway_delta(std::string_view text) {
  std::string data = R"({"delta":{"content":)";
  // Appends the text with its quotes and escapes: lo "x" becomes {"delta":{"content":"lo \"x\""}}.
  // Escaping also turns line breaks into \n, which keeps the data on one line.
  core::write_json_string(data, text);
  data += "}}";
  return gateway_event("delta", data);
}
inline std::string gateway_done(std::string_view request_id = "req_stream_1") {
  // The id is inserted unescaped, so it must be plain text without quotes.
  return gateway_event("done", R"({"requestId":")" + std::string(request_id) + R"("})");
}

// Leaves the status at the reply's default. Tests that need pauses, parts or a held reply set
// those fields on the result.
inline orbel::testing::ScriptedReply event_stream(std::string body) {
  orbel::testing::ScriptedReply reply;
  reply.content_type = "text/event-stream";
  reply.body = std::move(body);
  return reply;
}
// Leaves the content type at the reply's default, which the calls accept as JSON.
inline orbel::testing::ScriptedReply json_answer(int status, std::string body) {
  orbel::testing::ScriptedReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// What one request through the account transport carried.
struct SentRequest {
  std::string url;
  std::vector<account::HeaderEntry> headers;
  std::string body;
  std::chrono::nanoseconds timeout{0};
  std::uint64_t response_limit = 0;
};

// Wraps another transport and sees a request before it does. A failed model request is therefore
// in the records although the server never received it.
class RecordingTransport final : public account::AccountHttpTransport {
 public:
  explicit RecordingTransport(std::shared_ptr<account::AccountHttpTransport> inner)
      : inner_(std::move(inner)) {}

  account::TransportResult send(account::AccountHttpRequest request) override {
    // The lock is taken and released inside record(), so it is not held while the request is under
    // way and sent() can be called during a slow one.
    if (auto failure = record(request)) return std::unexpected(*failure);
    return inner_->send(std::move(request));
  }
  account::TransportResult send_streaming(account::AccountHttpRequest request,
                                          const account::TransportChunkSink& sink) override {
    // On a scripted failure the sink is not called, so the caller sees no bytes at all.
    if (auto failure = record(request)) return std::unexpected(*failure);
    return inner_->send_streaming(std::move(request), sink);
  }

  std::vector<SentRequest> sent() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can go through it while further requests are being recorded.
    return sent_;
  }
  // The model request answers this failure without going out (once).
  void fail_model_request(account::AccountTransportFailure failure) {
    // Replaces a failure that was set earlier and not yet used; there is no queue of them.
    std::lock_guard lock(mutex_);
    model_failure_ = failure;
  }

 private:
  std::optional<account::AccountTransportFailure> record(const account::AccountHttpRequest& r) {
    std::lock_guard lock(mutex_);
    sent_.push_back({r.url, r.headers, r.body, r.timeout, r.response_limit});
    // Other paths leave the failure in place, so the device and overview requests before the model
    // request do not use it up.
    if (r.url.ends_with("/v1/ai/responses") && model_failure_) {
      // Hands out the failure and clears it in one step, so the next model request goes through to
      // the inner transport.
      return std::exchange(model_failure_, std::nullopt);
    }
    return std::nullopt;
  }

  std::shared_ptr<account::AccountHttpTransport> inner_;
  std::mutex mutex_;
  std::vector<SentRequest> sent_;
  std::optional<account::AccountTransportFailure> model_failure_;
};

// The gateway's scripted side. Overviews answer by the organization header asked with; model
// requests take the queued replies in order (500 when none is left).
struct FakeGateway {
  std::mutex mutex;
  std::string overview = personal_overview_json();
  std::string organization_overview = organization_overview_json();
  std::deque<orbel::testing::ScriptedReply> model_replies;
  // Other paths the handler should answer (the provider's, in tests that share the server).
  std::function<std::optional<orbel::testing::ScriptedReply>(
      const orbel::testing::RecordedRequest&)>
      other;
  // Last, so that it stops (and its handler with it) before anything the handler reads goes.
  orbel::testing::FakeHttpServer server{orbel::testing::FakeHttpServer::Scheme::Https};

  FakeGateway() {
    // The handler captures this, so the object must stay where it is while the server runs.
    server.set_handler([this](const orbel::testing::RecordedRequest& request) {
      std::lock_guard lock(mutex);
      // The id in this answer differs from the "device-1" of the context. The model request
      // carries the one from the context.
      if (request.path == "/v1/devices") return json_answer(200, R"({"device":{"id":"d1"}})");
      if (request.path == "/v1/agent/overview") {
        return json_answer(
            200, request.header("x-kez-organization-id") ? organization_overview : overview);
      }
      if (request.path == "/v1/ai/responses") {
        // An empty queue gives an error status rather than blocking, so a test that queues too few
        // replies fails at once.
        if (model_replies.empty()) return json_answer(500, "{}");
        auto reply = std::move(model_replies.front());
        model_replies.pop_front();
        return reply;
      }
      // Asked last, so it cannot replace the three paths above. It runs with the mutex held and
      // must not call queue() or set_overview(), which would lock it again.
      if (other) {
        if (auto reply = other(request)) return *reply;
      }
      return json_answer(404, "{}");
    });
  }
  void queue(orbel::testing::ScriptedReply reply) {
    std::lock_guard lock(mutex);
    model_replies.push_back(std::move(reply));
  }
  void set_overview(std::string body) {
    std::lock_guard lock(mutex);
    overview = std::move(body);
  }
  // The paths of the requests received, in order.
  std::vector<std::string> paths() const {
    // Built as method, space and path, for example "POST /v1/devices". Requests failed by the
    // transport are missing here, since the server did not receive them.
    std::vector<std::string> out;
    for (const auto& request : server.requests())
      out.push_back(request.method + " " + request.path);
    return out;
  }
};

// A signed-in account whose access token is valid for an hour, against `gateway`.
inline GatewayAccountContext signed_in_context(FakeGateway& gateway,
                                               std::shared_ptr<RecordingTransport>& transport,
                                               std::optional<std::string> organization = {}) {
  // A fixed time that the clock below returns on each call. The tokens expire 3600 and 86400
  // seconds after it, so neither runs out however long a test takes.
  static constexpr std::uint64_t kNow = 1'800'000'000;
  net::HttpClientOptions http;
  // The client needs the fake server's own certificate authority file, or the TLS handshake would
  // fail.
  http.ca_file = gateway.server.ca_file();
  // The same recorder goes to the caller and into the config, so the test reads exactly what the
  // calls sent.
  transport =
      std::make_shared<RecordingTransport>(std::make_shared<account::DefaultAccountHttpTransport>(
          std::make_shared<net::HttpClient>(std::move(http))));
  GatewayAccountContext context;
  auto& config = context.config;
  config.account_origin = *net::parse_url(gateway.server.base_url() + "/");
  // Has a path on purpose of the JSON test, which checks that "/v1/ai/responses" replaces it
  // rather than being added to it.
  config.gateway_origin = *net::parse_url(gateway.server.base_url() + "/some/path");
  config.transport = transport;
  // Shared by pointer, so a test can raise the generation while a call that uses this context is
  // running.
  config.token_gate = std::make_shared<account::AccountTokenGate>();
  config.clock = [] { return std::optional<std::uint64_t>(kNow); };
  config.credential_store = std::make_shared<account::AccountCredentialStore>(
      std::make_shared<account::PlatformKeychainBackend>(shell::platform_credential_store(), "test", ""), [](std::string_view) {});
  account::StoredAccountCredentials credentials;
  credentials.access_token = std::string(kAccessToken);
  credentials.refresh_token = "refresh-token-0123456789";
  credentials.scope = "openid";
  credentials.access_expires_at = kNow + 3600;
  credentials.refresh_expires_at = kNow + 86400;
  (void)config.credential_store->store(credentials);
  // Matches the "userId" in the overviews above; an overview for another user is refused as
  // InvalidResponse.
  context.account_user_id = "user_1";
  context.device_id = "device-1";
  context.organization_id = std::move(organization);
  return context;
}

}  // namespace orbel::desktop::agent::testing
