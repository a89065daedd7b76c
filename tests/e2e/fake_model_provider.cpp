/*
 * Answers each request by a fixed chain of checks: route, key, JSON body, the two probes, and last
 * the scripted responder. The first check that decides ends the chain, so a request with a wrong
 * path and a wrong key gets 404, not 401. Content goes out through streamed() or completed(), as
 * the request's "stream" member asks. mutex_ guards the responder and the call count, which tests
 * may touch while requests are served.
 */
#include "fake_model_provider.hpp"

#include <utility>

#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::e2e {
namespace {

using orbel::testing::ScriptedReply;

ScriptedReply reply_of(int status, std::string body, std::string content_type) {
  ScriptedReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.content_type = std::move(content_type);
  return reply;
}

// The content in two chat-completion chunks, then the end of the stream.
ScriptedReply streamed(const std::string& content) {
  // `finish` goes in as raw JSON, so the caller passes null bare and "stop" with its quotes;
  // `piece` is escaped here.
  auto chunk = [](std::string_view piece, std::string_view finish) {
    std::string out = R"(data: {"id":"c1","choices":[{"index":0,"delta":{"content":)";
    core::write_json_string(out, piece);
    out += R"(},"finish_reason":)";
    out += finish;
    return out + "}]}\n\n";
  };
  // Moves back from a UTF-8 continuation byte so that no character is split. {"ok":true} has 11
  // bytes and splits after 5; a single three-byte character moves from 1 to 0 and leaves the first
  // piece empty.
  std::size_t half = content.size() / 2;
  while (half > 0 && (static_cast<unsigned char>(content[half]) & 0xC0) == 0x80) --half;
  ScriptedReply reply = reply_of(200, "", "text/event-stream");
  reply.pieces = {chunk(std::string_view(content).substr(0, half), "null"),
                  chunk(std::string_view(content).substr(half), R"("stop")"), "data: [DONE]\n\n"};
  return reply;
}

ScriptedReply completed(const std::string& content) {
  std::string body = R"({"id":"c1","choices":[{"index":0,"message":{"role":"assistant","content":)";
  core::write_json_string(body, content);
  body += R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":3}})";
  return reply_of(200, std::move(body), "application/json");
}

bool mentions(const std::string& body, std::string_view text) {
  return body.find(text) != std::string::npos;
}

}  // namespace

FakeModelProvider::FakeModelProvider(std::string api_key) : api_key_(std::move(api_key)) {
  // The handler keeps `this`. server_ is declared last in the class, so it is destroyed before the
  // members the handler uses.
  server_.set_handler([this](const orbel::testing::RecordedRequest& r) { return answer(r); });
}

void FakeModelProvider::set_responder(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

int FakeModelProvider::task_calls() {
  std::lock_guard lock(mutex_);
  return task_calls_;
}

ScriptedReply FakeModelProvider::answer(const orbel::testing::RecordedRequest& request) {
  if (request.method != "POST" || request.path != "/v1/chat/completions") {
    return reply_of(404, R"({"error":{"message":"not found"}})", "application/json");
  }
  if (request.header("authorization") != "Bearer " + api_key_) {
    return reply_of(401, R"({"error":{"message":"invalid api key"}})", "application/json");
  }
  auto parsed = core::parse_json(request.body);
  if (!parsed || !parsed->is_object()) {
    return reply_of(400, R"({"error":{"message":"bad json"}})", "application/json");
  }
  const auto* stream = parsed->as_object().find("stream");
  // A missing or non-boolean "stream" means a plain JSON answer.
  const bool streaming = stream != nullptr && stream->is_bool() && stream->as_bool();
  // The settings validation's probes: a JSON object streamed back, then one required tool call.
  if (streaming && mentions(request.body, "Compatibility check."))
    return streamed(R"({"ok":true})");
  // Both probes return before the count below, which keeps them out of task_calls().
  if (!streaming && mentions(request.body, "byok_compatibility_check")) {
    return reply_of(
        200,
        R"({"id":"c2","choices":[{"index":0,"message":{"role":"assistant","content":null,)"
        R"("tool_calls":[{"id":"call_1","type":"function","function":)"
        R"({"name":"byok_compatibility_check","arguments":"{}"}}]},"finish_reason":"tool_calls"}],)"
        R"("usage":{"prompt_tokens":12,"completion_tokens":3}})",
        "application/json");
  }
  Responder responder;
  {
    // The responder is copied under the lock and called outside it, so it may itself call
    // set_responder() or task_calls() without a deadlock. The count rises before the answer
    // exists, and also for a request that ends in the 503 below.
    std::lock_guard lock(mutex_);
    ++task_calls_;
    responder = responder_;
  }
  if (!responder) {
    return reply_of(503, R"({"error":{"message":"no model"}})", "application/json");
  }
  const std::string content = responder(request.body);
  return streaming ? streamed(content) : completed(content);
}

}  // namespace orbel::e2e
