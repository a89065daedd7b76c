/*
 * Plays the account service and the model gateway on an in-process HTTPS server, and builds a
 * runtime that talks to it. Each request passes through the handler installed by the constructor,
 * which runs the test's hook, tries the built-in routes and then falls back to the test's own
 * handler or a 404. The routes share one FakeAccountState guarded by its mutex: SMS verification
 * leaves a code and challenge there, the token route checks them and issues tokens, and later
 * routes compare the bearer with the latest token. The fixture points the environment at the
 * server before it builds the runtime.
 */
#include "account/fake_account_service.hpp"

#include "account/sign_in.hpp"
#include "orbel/core/crypto/base64.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/net/url.hpp"

namespace orbel::desktop::account::testing {
namespace {

using orbel::testing::RecordedRequest;
using orbel::testing::ScriptedReply;

// The no-store headers are on by default because token replies are refused without them;
// require_no_store_token_response wants both. Routes that pass false send neither.
ScriptedReply json_reply(int status, std::string body, bool no_store = true) {
  ScriptedReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.content_type = "application/json";
  if (no_store) {
    reply.headers = {{"Cache-Control", "no-store"}, {"Pragma", "no-cache"}};
  }
  return reply;
}

// Returns the first match. A missing key and an empty value both give an empty string, so callers
// cannot tell them apart.
std::string form_value(const std::string& body, const std::string& key) {
  for (auto& [k, v] : net::parse_form_urlencoded(body)) {
    if (k == key) return v;
  }
  return "";
}

// Must be called with s.mutex held. Each call replaces both tokens, so the previous bearer and
// refresh token stop matching at once. With the counter at 4, the next access token is
// access-token-5-abcdefgh.
std::string tokens_body(FakeAccountState& s) {
  ++s.token_counter;
  s.access_token = "access-token-" + std::to_string(s.token_counter) + "-abcdefgh";
  s.refresh_token = "refresh-token-" + std::to_string(s.token_counter) + "-abcdefgh";
  // Runs before the reply is built, so a listener knows the new token before the client can use
  // it. The caller still holds s.mutex here, the mutex that hits() takes as well.
  if (s.on_token_issued) s.on_token_issued(s.access_token, s.user_id);
  // The scope is pasted in as it stands, so a test has to set text that needs no JSON escaping.
  return R"({"token_type":"Bearer","access_token":")" + s.access_token + R"(","expires_in":)" +
         std::to_string(s.expires_in) + R"(,"refresh_token":")" + s.refresh_token +
         R"(","refresh_expires_in":86400,"scope":")" + s.scope + R"("})";
}

// Outside an organization the list is empty but still present, which account validation accepts.
// The user id and display name are not escaped.
std::string me_body(const FakeAccountState& s) {
  return R"({"user":{"id":")" + s.user_id + R"(","displayName":")" + s.display_name +
         R"(","avatarUrl":""},"organizations":[)" +
         (s.in_organization ? R"({"id":"org_1","name":"Team","status":"active",)"
                              R"("role":"Owner","memberStatus":"active"})"
                            : "") +
         "]}";
}

// Takes s.mutex itself, so it has to be called with the mutex free.
ScriptedReply handle_model_request(FakeAccountState& s, const RecordedRequest& request) {
  FakeModelResponder responder;
  std::string request_id;
  {
    // Holds the lock just long enough to count, check the token and copy the responder. The
    // responder then runs unlocked, so a slow one does not block other requests.
    std::lock_guard lock(s.mutex);
    ++s.hits["POST /v1/ai/responses"];
    // A missing header compares unequal to any string, so it is refused like a wrong token. The
    // hit has been counted by then.
    if (request.header("authorization") != "Bearer " + s.access_token) {
      return json_reply(401, "{}", false);
    }
    responder = s.responder;
    request_id = "gw-e2e-" + std::to_string(++s.stream_counter);
  }
  // Without a responder the gateway behaves as if it were down, so a test has to install one to
  // get an answer.
  if (!responder) {
    return json_reply(503, R"({"error":{"code":"UNAVAILABLE","message":"x","requestId":"r"}})",
                      false);
  }
  FakeModelAnswer answer = responder(request);
  ScriptedReply reply;
  // Streaming needs both an Accept header that asks for it and a 200 answer. Errors stay plain
  // JSON even when the client asked for a stream.
  const bool streamed =
      request.header("accept").value_or("").find("text/event-stream") != std::string::npos;
  if (answer.status == 200 && streamed) {
    reply = event_stream_reply(answer.body, request_id);
  } else {
    reply = json_reply(answer.status, std::move(answer.body), false);
  }
  // Lets a single answer be held back; the constructor's handler later combines this with the set
  // of held routes.
  reply.hold = answer.hold;
  return reply;
}

// Returns nullopt when no built-in route matches, which tells the caller to try other handlers.
// Apart from the model route, everything here runs under s.mutex.
std::optional<ScriptedReply> handle(FakeAccountState& s, const RecordedRequest& request) {
  // Has to come before the lock below, because the model handler locks the same mutex on its own.
  if (request.method == "POST" && request.path == "/v1/ai/responses") {
    return handle_model_request(s, request);
  }
  std::lock_guard lock(s.mutex);
  const std::string key = request.method + " " + request.path;
  // Counted before any check, so refused requests and paths without a route here are included.
  ++s.hits[key];
  const std::string bearer = request.header("authorization").value_or("");
  if (key == "POST /api/account/oauth/native/sms/request") {
    return json_reply(200, R"({"ok":true,"expiresAt":"2027-01-15T08:00:00Z","code":null})");
  }
  if (key == "POST /api/account/oauth/native/sms/verify") {
    auto parsed = core::parse_json(request.body);
    const auto& root = parsed->as_object();
    if (root.find("code")->as_string() != s.sms_code) {
      return json_reply(
          400, R"({"error":{"code":"ACCOUNT_CODE_INVALID","message":"x","requestId":"r"}})");
    }
    // Keeps the challenge and code for the token route, which will demand a matching verifier. A
    // wrong SMS code returns earlier and leaves both as they were.
    const auto& auth = root.find("authorization")->as_object();
    s.pending_challenge = auth.find("codeChallenge")->as_string();
    s.pending_code = "authorization-code-0123456789";
    // Sends back the state the client supplied, so that the client can match the callback to its
    // own login.
    return json_reply(200, R"({"redirectUri":"http://127.0.0.1:49152/oauth2/callback?code=)" +
                               s.pending_code + "&state=" + auth.find("state")->as_string() +
                               R"("})");
  }
  if (key == "POST /api/account/oauth/token") {
    const std::string grant = form_value(request.body, "grant_type");
    if (grant == "authorization_code") {
      const auto verifier = form_value(request.body, "code_verifier");
      // The PKCE check: the SHA-256 of the verifier, in base64url without padding, has to equal
      // the challenge stored during verification. Either mismatch gives the same invalid_grant.
      if (form_value(request.body, "code") != s.pending_code ||
          core::base64url_encode_unpadded(core::sha256(verifier)) != s.pending_challenge) {
        return json_reply(400, R"({"error":"invalid_grant"})");
      }
      return json_reply(200, tokens_body(s));
    }
    if (grant == "refresh_token") {
      // Stored before the checks, so a test can see the attempt id of a refresh that was refused.
      s.last_refresh_attempt_id = form_value(request.body, "refresh_attempt_id");
      // Just the most recently issued refresh token is accepted.
      if (form_value(request.body, "refresh_token") != s.refresh_token) {
        return json_reply(400, R"({"error":"invalid_grant"})");
      }
      // Lets a test fail a refresh whose token is correct. No new tokens are issued in that case,
      // so the current ones keep matching.
      if (s.refresh_status != 200)
        return json_reply(s.refresh_status, R"({"error":"invalid_grant"})");
      return json_reply(200, tokens_body(s));
    }
    return json_reply(400, R"({"error":"unsupported_grant_type"})");
  }
  if (key == "GET /api/account/me") {
    if (bearer != "Bearer " + s.access_token) return json_reply(401, "{}");
    return json_reply(200, me_body(s), false);
  }
  // Answers success without looking at the token or changing the state, so the tokens still match
  // afterwards. The revoke-all route below does the same with a 204.
  if (key == "POST /api/account/oauth/revoke") {
    ScriptedReply reply;
    reply.status = 200;
    reply.content_type = "text/plain";
    return reply;
  }
  if (key == "POST /api/account/sessions/revoke-all") {
    ScriptedReply reply;
    reply.status = 204;
    reply.content_type = "text/plain";
    return reply;
  }
  if (key == "POST /v1/analytics/client-daily") {
    // Body and device id are stored ahead of the bearer check, so a test can inspect an upload
    // that got a 401.
    s.last_usage_body = request.body;
    s.last_usage_device = request.header("x-kez-device-id").value_or("");
    if (bearer != "Bearer " + s.access_token) return json_reply(401, "{}", false);
    return json_reply(202, s.usage_accepted ? R"({"accepted":true})" : R"({"accepted":false})",
                      false);
  }
  if (key == "POST /api/account/phone-verifications/request" ||
      key == "POST /api/account/phone-verifications/verify") {
    if (bearer != "Bearer " + s.access_token) return json_reply(401, "{}", false);
    auto parsed = core::parse_json(request.body);
    // The pointer refers into parsed, which has to stay alive while body is used. Text that is not
    // a JSON object gives null here, then a null purpose, and ends in the 400 below.
    const core::JsonObject* body =
        parsed && parsed->is_object() ? &parsed->as_object() : nullptr;
    const core::JsonValue* purpose = body ? body->find("purpose") : nullptr;
    if (purpose == nullptr || !purpose->is_string() || purpose->as_string() != "murlo.link") {
      return json_reply(400, R"({"error":"invalid_request"})", false);
    }
    // Both phone routes share the bearer and purpose checks; the request route is done here and
    // the verify route goes on to compare the code.
    if (key.ends_with("/request")) {
      return json_reply(
          200, R"({"ok":true,"phone_masked":"138****0000","expires_at":"2027-01-15T08:05:00Z"})",
          false);
    }
    // body cannot be null at this point, because a purpose was found in it.
    const core::JsonValue* code = body->find("code");
    if (code == nullptr || !code->is_string() || code->as_string() != s.phone_code) {
      return json_reply(400, R"({"error":"invalid_code"})", false);
    }
    std::string grant = R"({"grant":)";
    // Appends the grant quoted and escaped, so a test may set any text as the grant.
    core::write_json_string(grant, s.phone_grant);
    grant += R"(,"purpose":"murlo.link","audience":"murlo-cloud",)"
             R"("expires_at":"2027-01-15T08:05:00Z","expires_in":300})";
    return json_reply(200, std::move(grant), false);
  }
  if (key == "GET /v1/agent/overview") {
    // Stored without value_or, unlike the bearer, so a missing header does not turn into an empty
    // string. Both are stored before the token check.
    s.last_overview_organization = request.header("x-kez-organization-id");
    s.last_overview_bearer = bearer;
    if (bearer != "Bearer " + s.access_token) return json_reply(401, "{}", false);
    ScriptedReply reply = json_reply(s.overview_status, s.overview_body, false);
    // Status, body and content type all come from the state, so a test can serve a reply with the
    // wrong type.
    reply.content_type = s.overview_content_type;
    return reply;
  }
  if (key == "POST /v1/client-diagnostics") {
    // The token is optional (a guest install uploads too), but one that is sent must be valid.
    if (!bearer.empty() && bearer != "Bearer " + s.access_token) return json_reply(401, "{}", false);
    auto parsed = core::parse_json(request.body);
    if (!parsed || !parsed->is_object()) return json_reply(400, "{}", false);
    const auto* events = parsed->as_object().find("events");
    if (events == nullptr || !events->is_array()) return json_reply(400, "{}", false);
    std::string body = R"({"acceptedDiagnosticIds":[)";
    bool first = true;
    for (const auto& event : events->as_array()) {
      const auto* id = event.is_object() ? event.as_object().find("diagnosticId") : nullptr;
      // An event without a string id is left out of both the acknowledgement and the received
      // list, and does not fail the upload. An event with an id but no usable code is recorded as
      // an empty string.
      if (id == nullptr || !id->is_string()) continue;
      const auto* code = event.as_object().find("eventCode");
      s.diagnostics_received.push_back(code != nullptr && code->is_string() ? code->as_string()
                                                                            : std::string());
      if (!first) body += ",";
      first = false;
      core::write_json_string(body, id->as_string());
    }
    return json_reply(202, body + "]}", false);
  }
  if (key == "POST /v1/devices") {
    // Stored before the bearer check, so a refused registration can be inspected too.
    s.last_device_body = request.body;
    if (bearer != "Bearer " + s.access_token) return json_reply(401, "{}", false);
    return json_reply(200, R"({"device":{"id":"d1"}})", false);
  }
  return std::nullopt;
}

}  // namespace

// Turns a JSON answer into a stream of two delta events and a done event. If the body has no
// string at message.content, the text is empty, but all three events are still sent.
ScriptedReply event_stream_reply(const std::string& body, const std::string& request_id) {
  std::string content;
  if (auto parsed = core::parse_json(body); parsed && parsed->is_object()) {
    const auto* message = parsed->as_object().find("message");
    if (message != nullptr && message->is_object()) {
      const auto* text = message->as_object().find("content");
      if (text != nullptr && text->is_string()) content = text->as_string();
    }
  }
  auto delta = [](std::string_view piece) {
    // The blank line at the end is what finishes an event in this format; the text is escaped, so
    // a line break in it cannot split the event.
    std::string event = "event: delta\ndata: {\"delta\":{\"content\":";
    core::write_json_string(event, piece);
    return event + "}}\n\n";
  };
  // Split on a code point boundary, so each event is valid UTF-8 on its own.
  std::size_t half = content.size() / 2;
  while (half > 0 && (static_cast<unsigned char>(content[half]) & 0xC0) == 0x80) --half;
  ScriptedReply reply;
  reply.content_type = "text/event-stream";
  // The two halves joined give the original text. For a single two-byte character half starts at
  // 1, lands on a continuation byte and moves back to 0, so the first delta is empty and the
  // second carries everything.
  reply.pieces = {delta(std::string_view(content).substr(0, half)),
                  delta(std::string_view(content).substr(half)),
                  "event: done\ndata: {\"requestId\":\"" + request_id + "\"}\n\n"};
  return reply;
}

// Only the user id varies, and it is escaped. The adjacent literals join into one JSON text, so an
// edit must keep commas and braces balanced across the line ends. The daily request limit and the
// output token limit each appear twice and agree.
std::string personal_overview_body(std::string_view user_id) {
  std::string body = R"({"mode":"personal","userId":)";
  core::write_json_string(body, user_id);
  body += R"(,"personal":{"entitlements":{"planCode":"free","model":"kez-1",)"
          R"("dailyRequestLimit":100,"requestsPerMinute":60,"maxOutputTokens":8192},"usage":)"
          R"({"usageDate":"2027-01-15","requestCount":3,"dailyRequestLimit":100,)"
          R"("resetAt":"2027-01-16T00:00:00+08:00"}},"organization":null,"agentCapabilities":)"
          R"({"clientToolLoopVersions":["document-loop-v1","document-loop-v1.2"],)"
          R"("resourceWorkspaceVersions":["resource-workspace-v1"],)"
          R"("coverageExecutionVersions":["coverage-first-v1"],"maxTools":32,)"
          R"("maxToolCallsPerTurn":8,"maxRequestBytes":2097152,"maxMessages":512,)"
          R"("maxInputTokens":128000,"maxOutputTokens":8192,"supportsToolCallStreaming":true,)"
          R"("inputTokenEstimation":"utf8-bytes-upper-bound-v1","coverageLimits":)"
          R"({"maxResources":16,"maxUnits":32,"maxFragments":36,"maxTextUtf8Bytes":147456,)"
          R"("maxModelCalls":80,"maxActiveMs":1800000}}})";
  return body;
}

FakeAccountService::FakeAccountService()
    : state_(std::make_shared<FakeAccountState>()),
      server_(orbel::testing::FakeHttpServer::Scheme::Https) {
  // Captures the shared state and not this, so the state lives as long as the handler does.
  server_.set_handler([state = state_](const RecordedRequest& r) {
    const std::string key = r.method + " " + r.path;
    std::function<void(const std::string&)> on_request;
    bool hold = false;
    {
      // The hook and the hold flag are copied under the lock, which is released before the hook
      // runs. The hook can therefore call hits(), which takes the same mutex.
      std::lock_guard lock(state->mutex);
      on_request = state->on_request;
      hold = state->held.contains(key);
    }
    if (on_request) on_request(key);
    if (auto reply = handle(*state, r)) {
      // A reply is held if either the answer asked for it or the route is in the held set.
      reply->hold = reply->hold || hold;
      return std::move(*reply);
    }
    orbel::testing::FakeHttpServer::Handler other;
    {
      // Also copied and then called without the lock. The held set is not applied to these replies
      // or to the 404.
      std::lock_guard lock(state->mutex);
      other = state->other_paths;
    }
    return other ? other(r) : json_reply(404, "{}", false);
  });
}

int FakeAccountService::hits(const std::string& key) {
  std::lock_guard lock(state_->mutex);
  // A key that was never requested gives 0, and the lookup adds an entry for it, which is why the
  // lock is needed for a read as well.
  return state_->hits[key];
}

AccountFixture::AccountFixture(std::string_view service_name) {
  // Both origins name the same server, since it answers the account routes and the gateway routes.
  // They have to be set before build_account_runtime below.
  env.set(std::string(kAccountOriginVariable), service.origin());
  env.set(std::string(kGatewayUrlVariable), service.origin());
  AccountRuntimeOptions options;
  options.ca_file = service.ca_file();
  // The clock reads a shared value on every call, so a test can move time forward after the
  // runtime exists.
  options.clock = [now = now]() -> std::optional<std::uint64_t> { return now->load(); };
  // The callbacks hold copies of the shared pointers and not the fixture itself. The forward
  // function is looked up at call time, so a test can install it later, and it runs after the
  // reports lock is released.
  options.keychain_report = [r = reports, m = reports_mutex,
                             forward = keychain_forward](std::string_view reason) {
    {
      std::lock_guard lock(*m);
      r->push_back("account_credentials/" + std::string(reason));
    }
    if (*forward) (*forward)(reason);
  };
  options.report = [r = reports, m = reports_mutex](std::string_view c, std::string_view reason) {
    std::lock_guard lock(*m);
    r->push_back(std::string(c) + "/" + std::string(reason));
  };
  runtime = build_account_runtime("device-1", dir.path(), service_name, options);
  // Derived from the same directory and service name as the runtime, so tests can find its files
  // here.
  channel = account_channel_directory(dir.path(), service_name);
}

// Runs the whole SMS login in its required order, passing the flow id from the first step to the
// other two. Returns the session view, or a text such as "request: " and the kind name that says
// which step failed.
std::string AccountFixture::sign_in() {
  auto flow = begin_loopback_login(*runtime, true);
  if (!flow) return "begin: " + std::string(account_error_kind_name(flow.error()));
  auto code = request_sms_login_code(*runtime, flow->flow_id, "13800000000");
  if (!code) return "request: " + std::string(account_error_kind_name(code.error()));
  // The code has to equal the state's sms_code; a test that changes that value makes this step
  // fail with a "verify: " text.
  auto view = complete_sms_login(*runtime, flow->flow_id, "13800000000", "123456");
  if (!view) return "verify: " + std::string(account_error_kind_name(view.error()));
  return *view;
}

}  // namespace orbel::desktop::account::testing
