#pragma once
// A fake of an OpenAI-compatible model provider ("/v1/chat/completions" on 127.0.0.1 over TLS,
// with an authority made for the test), as the user's own provider route reaches it. It answers
// the two compatibility probes the settings validation sends as a compatible model would, and
// every other request with the content a test scripts, streamed when the request asks for it.

#include <functional>
#include <mutex>
#include <string>

#include "orbel/testing/fake_http_server.hpp"

namespace orbel::e2e {

class FakeModelProvider {
 public:
  // The assistant message content for a request body (a chat completion request).
  using Responder = std::function<std::string(const std::string& body)>;

  explicit FakeModelProvider(std::string api_key);
  // "https://127.0.0.1:<port>/v1/"
  std::string base_url() const { return server_.url("/v1/"); }
  const std::string& ca_file() const { return server_.ca_file(); }
  void set_responder(Responder responder);
  // The task requests answered so far (the probes not counted).
  int task_calls();

 private:
  orbel::testing::ScriptedReply answer(const orbel::testing::RecordedRequest& request);

  std::string api_key_;
  std::mutex mutex_;
  Responder responder_;
  int task_calls_ = 0;
  orbel::testing::FakeHttpServer server_{orbel::testing::FakeHttpServer::Scheme::Https};
};

}  // namespace orbel::e2e
