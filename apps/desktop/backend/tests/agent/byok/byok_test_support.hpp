/*
 * Gives the provider tests an in-memory credential store, a runtime and route aimed at a local TLS
 * fake, and builders for the reply text the fake sends. A test starts the fake, gets a runtime
 * that trusts its authority, derives a route from the two, and scripts replies built here. The
 * route shares the runtime's HTTP client and generation channel, so bumping the runtime's
 * generation reaches routes already handed out. Caller text goes through `write_json_string`, so
 * quotes and control characters in it cannot break the surrounding JSON.
 */
#pragma once
// Shared pieces of the provider tests: a working in-memory credential store (this platform's
// refuses everything), routes against a TLS fake, and builders of provider replies.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "agent/byok/provider_call_internal.hpp"
#include "agent/byok/settings_file_internal.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/testing/fake_http_server.hpp"

namespace orbel::desktop::agent::testing {

// Keeps keys in memory; `fail_remove_of` ids refuse their deletion.
class MemoryCredentialStore final : public ByokCredentialStore {
 public:
  account::AccountResult<void> store(const std::string& id, std::string_view key) override {
    std::lock_guard lock(mutex_);
    keys_[id] = std::string(key);
    return {};
  }
  account::AccountResult<bool> contains(const std::string& id) override {
    std::lock_guard lock(mutex_);
    return keys_.contains(id);
  }
  account::AccountResult<std::string> load(const std::string& id) override {
    std::lock_guard lock(mutex_);
    auto found = keys_.find(id);
    if (found == keys_.end()) {
      return std::unexpected(account::AccountErrorKind::ByokCredentialUnavailable);
    }
    return found->second;
  }
  account::AccountResult<void> remove(const std::string& id) override {
    std::lock_guard lock(mutex_);
    // The refusal comes before the erase, so a refused id keeps its key and is not listed in
    // `removed`.
    if (fail_remove_of.contains(id)) {
      return std::unexpected(account::AccountErrorKind::ByokCredentialUnavailable);
    }
    // Erasing an id that is not stored does nothing, yet the call still succeeds and records the
    // id.
    keys_.erase(id);
    removed.push_back(id);
    return {};
  }
  // Returns a copy made under the lock, so a test can inspect it while the runtime goes on using
  // the store.
  std::map<std::string, std::string> keys() {
    std::lock_guard lock(mutex_);
    return keys_;
  }

  std::set<std::string> fail_remove_of;
  std::vector<std::string> removed;

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> keys_;
};

inline constexpr std::string_view kTestApiKey = "sk-test-SECRET-4f1c9a";

// A route to `server` ("/v1/" under its base), with the runtime's client and generation.
inline ByokRoute route_to(const orbel::testing::FakeHttpServer& server,
                          const ByokProviderRuntime& runtime, std::string model = "m-1") {
  ByokRoute route;
  route.settings.schema_version = 1;
  route.settings.base_url = server.url("/v1/");
  // The bare host, without the port that the fake's URL carries.
  route.settings.endpoint_host = "127.0.0.1";
  route.settings.model = std::move(model);
  route.settings.credential_id = "01890a5d-ac96-774b-bcce-b302099a8057";
  route.api_key = std::string(kTestApiKey);
  route.http = runtime.http;
  route.generation = runtime.generation;
  // Taken once, when the route is built. Any later bump makes the two differ and the route stale,
  // so build the route after the last bump a test wants it to survive.
  route.expected_generation = runtime.generation->current();
  return route;
}

// One "data:" event of a streamed chat completion.
inline std::string delta_event(std::string_view content,
                               std::optional<std::string_view> finish = std::nullopt) {
  std::string out = R"(data: {"choices":[{"delta":{"content":)";
  core::write_json_string(out, content);
  out += R"(},"finish_reason":)";
  if (finish) {
    core::write_json_string(out, *finish);
  } else {
    out += "null";
  }
  out += "}]}\n\n";
  return out;
}

// Only the last delta carries `finish`; the earlier ones have a null reason. `sse_of({"Hel",
// "lo"})` gives "Hel" with null, "lo" with "stop", then the `[DONE]` event. An empty list gives no
// finish reason at all, just the marker.
inline std::string sse_of(const std::vector<std::string>& deltas, std::string_view finish = "stop",
                          bool done = true) {
  std::string out;
  for (std::size_t i = 0; i < deltas.size(); ++i) {
    out += delta_event(deltas[i], i + 1 == deltas.size() ? std::optional(finish) : std::nullopt);
  }
  if (done) out += "data: [DONE]\n\n";
  return out;
}

inline orbel::testing::ScriptedReply sse_reply(std::string body) {
  orbel::testing::ScriptedReply reply;
  reply.content_type = "text/event-stream";
  reply.body = std::move(body);
  return reply;
}

inline orbel::testing::ScriptedReply json_reply(std::string body, int status = 200) {
  orbel::testing::ScriptedReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

inline std::string tool_call_completion(std::string_view name = "byok_compatibility_check",
                                        std::string_view arguments = "{}",
                                        std::string_view finish = "tool_calls") {
  std::string out =
      R"({"id":"x","choices":[{"index":0,"message":{"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":)";
  core::write_json_string(out, name);
  out += R"(,"arguments":)";
  // The arguments are written as a JSON string holding JSON text, the way the chat completions
  // format carries them, so `{}` goes out as `"{}"` and not as an object.
  core::write_json_string(out, arguments);
  out += R"(}}]},"finish_reason":)";
  core::write_json_string(out, finish);
  out += R"(}],"usage":{"prompt_tokens":12,"completion_tokens":3}})";
  return out;
}

// A runtime whose client trusts `server`'s authority.
inline std::shared_ptr<ByokProviderRuntime> runtime_for(
    const orbel::testing::FakeHttpServer& server,
    std::shared_ptr<ByokCredentialStore> store = nullptr) {
  ByokProviderRuntimeOptions options;
  options.ca_file = server.ca_file();
  options.credentials = std::move(store);
  return create_byok_provider_runtime(std::move(options));
}

}  // namespace orbel::desktop::agent::testing
