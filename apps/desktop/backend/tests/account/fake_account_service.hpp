#pragma once
// A fake of the maker's account service and model gateway on 127.0.0.1 over TLS, with a CA made
// for the test, plus a runtime built against it (the CA trusted by that runtime's client only).

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "account/runtime.hpp"
#include "orbel/testing/fake_http_server.hpp"
#include "orbel/testing/temp_dir.hpp"
#include "orbel/testing/xdg_dirs.hpp"

namespace orbel::desktop::account::testing {

// What POST /v1/ai/responses answers to one model request. `body` is the reply of the JSON
// exchange ({"message":{...}} as the gateway sends it); a streamed request gets the message's
// `content` as "delta" events followed by "done". Another status answers `body` as the error.
struct FakeModelAnswer {
  int status = 200;
  std::string body;
  // The reply waits until the server is destroyed, for a client killed while it waits.
  bool hold = false;
};
using FakeModelResponder =
    std::function<FakeModelAnswer(const orbel::testing::RecordedRequest& request)>;

// The gateway's streamed form of a JSON reply `body`: its message content in two "delta" events,
// then "done" with `request_id`, one event a piece.
orbel::testing::ScriptedReply event_stream_reply(const std::string& body,
                                                 const std::string& request_id);

struct FakeAccountState {
  std::mutex mutex;
  std::string sms_code = "123456";
  std::string user_id = "user_1";
  std::string display_name = "Lin";
  // Whether GET /api/account/me lists the user's one organization "org_1" (a personal account
  // has none, and only a personal account falls back to the user's own provider).
  bool in_organization = true;
  std::string access_token;
  std::string refresh_token;
  std::string scope = std::string(kFullAccountScope);
  std::string pending_code;       // the authorization code handed out
  std::string pending_challenge;  // the code challenge of the authorization request
  int token_counter = 0;
  // Called with `mutex` held for every access token handed out, with the user it is for: a sync
  // fake told here accepts exactly the tokens issued, however many sign-ins a test makes.
  std::function<void(const std::string& access_token, const std::string& user_id)>
      on_token_issued;
  std::uint64_t expires_in = 3600;
  int refresh_status = 200;         // 200: new tokens; other: that status with invalid_grant
  std::map<std::string, int> hits;  // "POST /path" -> count
  // Requests ("POST /path") whose replies are held until the server's held replies are let go.
  std::set<std::string> held;
  // Called with each request's "POST /path" before it is answered, without `mutex` held.
  std::function<void(const std::string& key)> on_request;
  std::string last_device_body;
  // The event code of every diagnostic POST /v1/client-diagnostics took, in arrival order.
  std::vector<std::string> diagnostics_received;
  std::string last_refresh_attempt_id;
  bool usage_accepted = true;
  std::string last_usage_body;
  std::string last_usage_device;
  // GET /v1/agent/overview answers these; the organisation header it saw is kept.
  int overview_status = 200;
  std::string overview_body;
  std::string overview_content_type = "application/json";
  std::optional<std::string> last_overview_organization;
  std::string last_overview_bearer;
  // POST /v1/ai/responses with the current access token; called without `mutex` held. Without
  // one the gateway answers 503.
  FakeModelResponder responder;
  int stream_counter = 0;  // names the request id of each streamed reply
  // Phone verification for the Murlo link: "/request" sends `phone_code` (answered masked, the
  // code itself never); "/verify" with that code answers a grant for "murlo-cloud", any other
  // code 400. Both need the current access token and the purpose "murlo.link".
  std::string phone_code = "246810";
  std::string phone_grant = "murlo-grant-1";
  // Answers the paths the account service does not know (another service on the same origin);
  // called without `mutex` held. Without one they answer 404.
  orbel::testing::FakeHttpServer::Handler other_paths;
};

// A personal overview of `user_id`, with free requests left, whose agent capabilities cover every
// task kind (the document loop with resources and coverage included).
std::string personal_overview_body(std::string_view user_id);

class FakeAccountService {
 public:
  FakeAccountService();
  std::string origin() const { return server_.base_url() + "/"; }
  const std::string& ca_file() const { return server_.ca_file(); }
  orbel::testing::FakeHttpServer& server() { return server_; }
  FakeAccountState& state() { return *state_; }
  int hits(const std::string& key);

 private:
  std::shared_ptr<FakeAccountState> state_;
  orbel::testing::FakeHttpServer server_;
};

// A runtime whose origins point at the fake, whose clock the test moves.
struct AccountFixture {
  explicit AccountFixture(std::string_view service_name = kAccountServiceName);
  std::string sign_in();  // the session view

  orbel::testing::TempDir dir{"orbel-account"};
  FakeAccountService service;
  orbel::testing::ScopedEnv env;
  std::shared_ptr<std::atomic<std::uint64_t>> now =
      std::make_shared<std::atomic<std::uint64_t>>(1'800'000'000);
  std::shared_ptr<std::vector<std::string>> reports = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> reports_mutex = std::make_shared<std::mutex>();
  // When set, also handed every credential refusal (to record it where a test looks).
  std::shared_ptr<std::function<void(std::string_view reason)>> keychain_forward =
      std::make_shared<std::function<void(std::string_view reason)>>();
  std::shared_ptr<AccountRuntime> runtime;
  std::string channel;
};

}  // namespace orbel::desktop::account::testing
