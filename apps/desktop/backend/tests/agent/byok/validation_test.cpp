/*
 * Runs provider validation end to end against a fake HTTPS server, an in-memory key store and a
 * temporary directory. The input is checked first, then a streamed JSON probe and a plain
 * tool-call probe are sent, and only when both pass are the key and the settings saved. Tests
 * steer the run by swapping the fake's answer function or the credential store, then look at the
 * error code, the recorded requests, the store and the file. A deletion from another thread may
 * cancel a validation that is under way.
 */
#include "agent/byok/validation_internal.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "agent/byok/byok_test_support.hpp"
#include "orbel/core/base/fs.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/testing/temp_dir.hpp"
#include "orbel/testing/wait.hpp"

namespace orbel::desktop::agent {
namespace {

using account::AccountErrorKind;
using orbel::testing::FakeHttpServer;
using orbel::testing::RecordedRequest;
using orbel::testing::ScriptedReply;
using testing::json_reply;
using testing::sse_of;
using testing::sse_reply;

// A provider that passes both probes unless told otherwise.
struct FakeProvider {
  FakeHttpServer server{FakeHttpServer::Scheme::Https};
  std::function<ScriptedReply(bool stream)> answer = [](bool stream) {
    // The JSON content is split in the middle of the object, "{"ok"" and then ":true}", so the
    // probe passes only if the streamed pieces are joined before parsing.
    if (stream) return sse_reply(sse_of({R"({"ok")", ":true}"}));
    return json_reply(testing::tool_call_completion());
  };

  // The handler looks up answer on each request, so a test can replace it after the server has
  // started. It tells the probes apart by the compact text "stream":true in the body. It captures
  // this, so the object has to stay where it is.
  FakeProvider() {
    server.set_handler([this](const RecordedRequest& request) {
      return answer(request.body.find(R"("stream":true)") != std::string::npos);
    });
  }
};

ByokSettingsInput input(std::string base_url, std::string key = std::string(testing::kTestApiKey),
                        bool ack = true) {
  ByokSettingsInput in;
  in.base_url = std::move(base_url);
  // The blanks are deliberate input: the saved view and the request bodies must show the trimmed
  // "m-1".
  in.model = " m-1 ";
  in.api_key = std::move(key);
  in.acknowledge_automatic_fallback = ack;
  return in;
}

class ByokValidationTest : public ::testing::Test {
 protected:
  FakeProvider provider;
  std::shared_ptr<testing::MemoryCredentialStore> store =
      std::make_shared<testing::MemoryCredentialStore>();
  // Built from provider and store, so both have to be declared above it. The tests keep their own
  // store pointer to inspect the keys the runtime saved.
  std::shared_ptr<ByokProviderRuntime> runtime = testing::runtime_for(provider.server, store);
  orbel::testing::TempDir dir;
  std::string file = dir / "byok-settings.json";

  // Gives the full endpoint, not the base, so a validation also goes through the address
  // normalisation.
  std::string base() const { return provider.server.url("/v1/chat/completions"); }

  std::expected<ByokSettingsView, ByokValidationFailure> validate(ByokSettingsInput in) {
    return validate_byok_provider(*runtime, dir.path(), std::move(in));
  }
  // Reduces a validation to its error code, or to "ok", which keeps the tables to one string for
  // each case.
  std::string code_of(ByokSettingsInput in) {
    auto result = validate(std::move(in));
    if (result) return "ok";
    return std::string(byok_validation_error(result.error()).code);
  }
  // A load error and a missing file both come out as an empty optional, so tests that care about
  // the difference read the file itself.
  std::optional<StoredByokSettings> stored() {
    auto loaded = load_stored_byok_settings(core::default_fs(), dir.path());
    return loaded ? *loaded : std::nullopt;
  }
};

TEST_F(ByokValidationTest, ProbesThenStoresTheKeyAndTheSettings) {
  auto view = validate(input(base()));
  ASSERT_TRUE(view) << byok_validation_error(view.error()).code;
  EXPECT_EQ(view->status, ByokStatus::Ready);
  EXPECT_EQ(view->base_url, provider.server.url("/v1/"));
  EXPECT_EQ(view->endpoint_host, "127.0.0.1");
  EXPECT_EQ(view->model, "m-1");

  // Both probe bodies, golden.
  auto requests = provider.server.requests();
  // The streamed JSON probe comes first and the tool probe second, with no further request for the
  // save.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(
      requests[0].body,
      R"({"max_tokens":256,"messages":[{"content":"Return only a json object.","role":"system"},{"content":"Compatibility check. Return this exact json example: {\"ok\":true}.","role":"user"}],"model":"m-1","response_format":{"type":"json_object"},"stream":true,"temperature":0})");
  EXPECT_EQ(
      requests[1].body,
      R"({"max_tokens":256,"messages":[{"content":"Call the required compatibility tool once.","role":"system"},{"content":"Run the compatibility check.","role":"user"}],"model":"m-1","stream":false,"temperature":0,"tool_choice":"required","tools":[{"function":{"description":"Confirm standard function tool calling.","name":"byok_compatibility_check","parameters":{"additionalProperties":false,"properties":{},"type":"object"}},"type":"function"}]})");

  auto first = stored();
  ASSERT_TRUE(first);
  // One instant serves for both times. The file holds the credential id, and the store holds the
  // key under that id.
  EXPECT_EQ(first->validated_at, first->automatic_fallback_acknowledged_at);
  EXPECT_EQ(store->keys().at(first->credential_id), testing::kTestApiKey);
  // The key never reaches the file.
  EXPECT_EQ(core::read_file(file)->find(testing::kTestApiKey), std::string::npos);

  // Saving again retires the first key, deletes it and drops it from the file.
  ASSERT_TRUE(validate(input(provider.server.url("/v1"))));
  auto second = stored();
  ASSERT_TRUE(second);
  EXPECT_NE(second->credential_id, first->credential_id);
  EXPECT_TRUE(second->retired_credential_ids.empty());
  EXPECT_EQ(store->keys().size(), 1u);
  EXPECT_EQ(store->removed, std::vector<std::string>{first->credential_id});
}

TEST_F(ByokValidationTest, ChecksTheInputBeforeSendingAnything) {
  const std::vector<ByokSettingsInput> refused = [&] {
    std::vector<ByokSettingsInput> v;
    v.push_back(input(base(), "k", false));
    // A line break or tab makes a key invalid; it is not trimmed away as blanks around the model
    // are. The oversized key is exactly one byte above the limit.
    v.push_back(input(base(), "sk-1\n"));
    v.push_back(input(base(), "sk\t1"));
    v.push_back(input(base(), std::string(kMaxByokApiKeyBytes + 1, 'k')));
    v.push_back(input(base(), ""));
    v.push_back(input("http://127.0.0.1/v1"));
    auto bad_model = input(base());
    bad_model.model = "";
    v.push_back(bad_model);
    return v;
  }();
  for (const auto& in : refused) EXPECT_EQ(code_of(in), "BYOK_INVALID_CONFIGURATION");
  // Not one of the refused inputs reached the network, so the key is not sent before the whole
  // input has passed.
  EXPECT_EQ(provider.server.request_count(), 0u);
  // The longest key passes the checks (the fake then refuses a header that long).
  EXPECT_NE(code_of(input(base(), std::string(kMaxByokApiKeyBytes, 'k'))),
            "BYOK_INVALID_CONFIGURATION");
}

TEST_F(ByokValidationTest, MapsEveryProbeFailureToItsCode) {
  struct Case {
    std::string name;
    std::function<ScriptedReply(bool stream)> answer;
    std::string code;
  };
  // Puts the failing reply on the streamed probe and lets the tool probe pass; on_tool does the
  // reverse, so the code can be traced to one probe. The reply is captured by value because the
  // returned function outlives the parameter.
  auto on_json = [](ScriptedReply reply) {
    return [reply](bool stream) {
      return stream ? reply : json_reply(testing::tool_call_completion());
    };
  };
  auto on_tool = [](ScriptedReply reply) {
    return [reply](bool stream) { return stream ? sse_reply(sse_of({R"({"ok":true})"})) : reply; };
  };
  // Status 400 is reported per probe, as JSON or tool rejected, while 404 gives the same code for
  // both. Status 201 is refused too, although it is in the success range. Content is judged
  // strictly: "true" as text, JSON inside a code fence, a second tool call, arguments that are an
  // array, a finish reason of "stop" or a tool name in another case make the provider
  // incompatible.
  const std::vector<Case> cases = {
      {"json 401", on_json(json_reply("{}", 401)), "BYOK_VALIDATION_AUTH_REJECTED"},
      {"json 402", on_json(json_reply("{}", 402)), "BYOK_VALIDATION_BILLING_REJECTED"},
      {"json 404", on_json(json_reply("{}", 404)), "BYOK_VALIDATION_ENDPOINT_REJECTED"},
      {"tool 404", on_tool(json_reply("{}", 404)), "BYOK_VALIDATION_ENDPOINT_REJECTED"},
      {"json 400", on_json(json_reply("{}", 400)), "BYOK_VALIDATION_JSON_REJECTED"},
      {"tool 400", on_tool(json_reply("{}", 400)), "BYOK_VALIDATION_TOOL_REJECTED"},
      {"json 201", on_json(json_reply("{}", 201)), "BYOK_VALIDATION_REQUEST_REJECTED"},
      {"json 429", on_json(json_reply("{}", 429)), "BYOK_RATE_LIMITED"},
      {"tool 503", on_tool(json_reply("{}", 503)), "BYOK_UNAVAILABLE"},
      {"ok as string", on_json(sse_reply(sse_of({R"({"ok":"true"})"}))),
       "BYOK_VALIDATION_JSON_INCOMPATIBLE"},
      {"fenced json", on_json(sse_reply(sse_of({"```json\n{\"ok\":true}\n```"}))),
       "BYOK_VALIDATION_JSON_INCOMPATIBLE"},
      {"json truncated", on_json(sse_reply(sse_of({R"({"ok":)"}, "length"))),
       "BYOK_VALIDATION_JSON_INCOMPATIBLE"},
      {"two calls",
       on_tool(json_reply(
           R"({"choices":[{"message":{"tool_calls":[{"type":"function","function":{"name":"byok_compatibility_check","arguments":"{}"}},{"type":"function","function":{"name":"byok_compatibility_check","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})")),
       "BYOK_VALIDATION_TOOL_INCOMPATIBLE"},
      {"finish stop",
       on_tool(json_reply(testing::tool_call_completion("byok_compatibility_check", "{}", "stop"))),
       "BYOK_VALIDATION_TOOL_INCOMPATIBLE"},
      {"array arguments",
       on_tool(json_reply(testing::tool_call_completion("byok_compatibility_check", "[]"))),
       "BYOK_VALIDATION_TOOL_INCOMPATIBLE"},
      {"name case", on_tool(json_reply(testing::tool_call_completion("BYOK_compatibility_check"))),
       "BYOK_VALIDATION_TOOL_INCOMPATIBLE"},
  };
  for (const auto& c : cases) {
    provider.answer = c.answer;
    EXPECT_EQ(code_of(input(base())), c.code) << c.name;
    // Checked after each case, since store and directory are shared by all of them: one leftover
    // key or file would also spoil the cases that follow.
    EXPECT_FALSE(stored()) << c.name;
    EXPECT_TRUE(store->keys().empty()) << c.name;
  }
  auto error = byok_validation_error({ByokValidationFailure::Stage::JsonProbe,
                                      ByokCallError::rejected(ProviderRejectionReason::Auth)});
  EXPECT_EQ(error.message,
            "API Key 未通过服务鉴权。请确认 Key 属于该服务、仍有效，并有权使用所填模型。");
  EXPECT_FALSE(error.diagnostic_id);
}

TEST_F(ByokValidationTest, ThePlatformStoreSavesNothing) {
  runtime->credentials = std::make_shared<UnavailableByokCredentialStore>();
  EXPECT_EQ(code_of(input(base())), "BYOK_CREDENTIAL_UNAVAILABLE");
  // Both probes ran before the store refused the key, so this failure appears only at the saving
  // step, and no settings file is written without its key.
  EXPECT_EQ(provider.server.request_count(), 2u);
  EXPECT_FALSE(core::read_file(file));
}

TEST_F(ByokValidationTest, ADamagedFileBlocksValidation) {
  // An existing file that cannot be loaded is not treated as absent: validation fails, even though
  // the provider would pass both probes.
  ASSERT_TRUE(core::atomic_replace(core::default_fs(), file, std::string(20000, ' '), 0600));
  auto failed = validate(input(base()));
  ASSERT_FALSE(failed);
  auto error = byok_validation_error(failed.error());
  EXPECT_EQ(error.code, "BYOK_RUNTIME_ERROR");
  EXPECT_EQ(error.message, "本地账户协调状态不可用");
}

TEST_F(ByokValidationTest, ADeletionDuringAProbeCancelsTheValidation) {
  // Set on the server's side and polled by the test thread, hence atomic.
  std::atomic<bool> probing = false;
  provider.answer = [&](bool) {
    probing = true;
    ScriptedReply held = sse_reply(sse_of({R"({"ok":true})"}));
    // The held reply keeps the probe waiting for its answer, so the deletion reliably falls into
    // the middle of a request.
    held.hold = true;
    return held;
  };
  std::optional<std::expected<ByokSettingsView, ByokValidationFailure>> result;
  std::thread validation([&] { result = validate(input(base())); });
  // Waits until the probe has reached the server. A deletion before that point might come before
  // the validation had started and would cancel nothing.
  ASSERT_TRUE(orbel::testing::eventually([&] { return probing.load(); }));
  runtime->generation->bump();
  ASSERT_TRUE(delete_byok_settings_and_credentials(*runtime, dir.path()));
  // Joined before the held reply is released, so the validation can end only through the
  // cancellation and not through a late success. The join also makes it sound to read result from
  // this thread.
  validation.join();
  provider.server.release_held_replies();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(byok_validation_error(result->error()).code, "BYOK_REQUEST_CANCELLED");
  // The cancelled run must not bring back what was deleted: neither the file nor a key may exist
  // afterwards.
  EXPECT_FALSE(core::read_file(file));
  EXPECT_TRUE(store->keys().empty());
}

}  // namespace
}  // namespace orbel::desktop::agent
