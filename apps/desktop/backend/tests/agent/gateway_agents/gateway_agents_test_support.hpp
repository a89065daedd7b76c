#pragma once
// A scripted model client for the gateway agents' tests: a queue of answers, a record of every
// call (method, idempotency key, request text, budget), a number of progress deltas to report
// per streamed call, and a debug recorder that notes what it was handed.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "agent/gateway_agents/call_procedure_internal.hpp"
#include "agent/model/model_client_internal.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::agent::testing {

struct RecordedCall {
  std::string method;  // "stream", "stream_until", "json"
  std::string key;
  std::string request;  // compact text
  std::optional<std::chrono::nanoseconds> budget;
};

class ScriptedModelClient : public AgentModelClient {
 public:
  std::deque<ModelCallResult> answers;
  AccountResult<account::GatewayOverview> overview =
      std::unexpected(AccountErrorKind::GatewayUnavailable);
  int deltas_per_call = 0;
  std::vector<RecordedCall> calls;
  int overview_calls = 0;

  // Queues a reply with this body and server request id.
  void reply(std::string body, std::optional<std::string> request_id = "srv-1") {
    answers.push_back(ModelReply{std::move(body), std::move(request_id)});
  }
  void fail(AccountErrorKind kind, std::optional<std::string> request_id = std::nullopt) {
    answers.push_back(std::unexpected(ModelCallError{kind, std::move(request_id)}));
  }

  ModelCallResult stream_model_turn(std::string_view key, const core::JsonValue& request,
                                    const ModelProgress& progress) override {
    return next({"stream", std::string(key), core::json_value_to_string(request), std::nullopt},
                progress);
  }
  ModelCallResult stream_model_turn_until(std::string_view key, const core::JsonValue& request,
                                          std::chrono::nanoseconds budget,
                                          const ModelProgress& progress) override {
    return next({"stream_until", std::string(key), core::json_value_to_string(request), budget},
                progress);
  }
  ModelCallResult request_model_json(std::string_view key, const core::JsonValue& request,
                                     std::chrono::nanoseconds budget) override {
    return next({"json", std::string(key), core::json_value_to_string(request), budget}, {});
  }
  AccountResult<account::GatewayOverview> resolve_route_overview() override {
    ++overview_calls;
    return overview;
  }

 private:
  ModelCallResult next(RecordedCall call, const ModelProgress& progress) {
    calls.push_back(std::move(call));
    if (progress) {
      for (int i = 0; i < deltas_per_call; ++i) progress();
    }
    if (answers.empty()) {
      ADD_FAILURE() << "a model call that the test did not script";
      return std::unexpected(ModelCallError{});
    }
    ModelCallResult answer = std::move(answers.front());
    answers.pop_front();
    return answer;
  }
};

struct DebugEntry {
  std::string operation;
  std::string client_request_id;
  std::optional<std::string> server_request_id;
  std::string body;
};

// Notes every reply it is handed and answers "record-N".
struct NotingRecorder {
  std::vector<DebugEntry> entries;
  ModelDebugRecorder recorder() {
    return [this](std::string_view operation, std::string_view client_request_id,
                  std::optional<std::string_view> server_request_id, std::string_view body) {
      entries.push_back(
          {std::string(operation), std::string(client_request_id),
           server_request_id ? std::optional<std::string>(*server_request_id) : std::nullopt,
           std::string(body)});
      return std::optional<std::string>("record-" + std::to_string(entries.size()));
    };
  }
};

// The gateway's content envelope around `content`.
inline std::string content_envelope(std::string_view content) {
  std::string body = R"({"message":{"role":"assistant","content":)";
  core::write_json_string(body, content);
  body += R"(},"finishReason":"stop"})";
  return body;
}

inline std::string json_string(std::string_view text) {
  std::string out;
  core::write_json_string(out, text);
  return out;
}

}  // namespace orbel::desktop::agent::testing
