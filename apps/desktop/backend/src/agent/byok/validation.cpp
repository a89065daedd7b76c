/*
 * Tries a provider with live calls before its settings are kept, and turns failures into command
 * errors. One run holds the settings lock throughout: it checks the input, sends a streamed JSON
 * probe and a tool-call probe, stores the key under a new credential id, writes the file and then
 * prunes the retired keys. The generation read at the start is compared again after taking the
 * lock, after the probes and after storing the key, so a change made meanwhile cancels the run.
 * Each failure carries its stage, which decides the code and wording the user gets.
 */
#include "agent/byok/validation_internal.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "agent/byok/provider_request_internal.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/json/json_reader.hpp"

namespace orbel::desktop::agent {

using account::AccountErrorKind;
using core::JsonArray;
using core::JsonObject;
using core::JsonValue;
using Failure = ByokValidationFailure;

namespace {

// Given to each probe separately, so the two together can keep the settings lock for about 90
// seconds.
constexpr std::chrono::seconds kProbeTimeout{45};

// The limit counts bytes, so 16384 pass and 16385 don't. White space at either end is refused
// rather than trimmed away ("abc " trims from 4 bytes to 3), while a space in the middle is
// allowed.
bool api_key_acceptable(std::string_view key) {
  if (key.empty() || key.size() > kMaxByokApiKeyBytes) return false;
  if (core::trim_white_space(key).size() != key.size()) return false;
  for (std::size_t i = 0; i < key.size();) {
    auto decoded = core::decode_utf8_at(key, i);
    if (!decoded) return false;
    char32_t c = decoded->scalar;
    // Tested on the decoded scalar, not on bytes: U+0100 is encoded as C4 80, and its second byte
    // alone would look like a control character. Line breaks, tabs and DEL are refused.
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
    i += decoded->length;
  }
  return true;
}

JsonValue message(std::string_view role, std::string content) {
  return JsonObject{{"content", std::move(content)}, {"role", std::string(role)}};
}

}  // namespace

// The run checks for precisely the `{"ok":true}` asked for here, so prompt and check must change
// together. Services of this API form commonly refuse json_object mode unless the messages mention
// json, so that word has to stay.
JsonValue byok_json_probe_request() {
  return JsonObject{
      {"maxOutputTokens", 256},
      {"messages",
       JsonArray{message("system", "Return only a json object."),
                 message("user",
                         R"(Compatibility check. Return this exact json example: {"ok":true}.)")}},
      {"responseFormat", JsonObject{{"type", "json_object"}}},
      {"stream", true},
      {"temperature", 0}};
}

// The tool takes no arguments, so an empty object is a complete call. Its name must equal the one
// check_compatibility_tool_call compares with.
JsonValue byok_tool_probe_request() {
  JsonObject schema{
      {"additionalProperties", false}, {"properties", JsonObject{}}, {"type", "object"}};
  return JsonObject{
      {"maxOutputTokens", 256},
      {"messages", JsonArray{message("system", "Call the required compatibility tool once."),
                             message("user", "Run the compatibility check.")}},
      {"stream", false},
      {"temperature", 0},
      {"toolChoice", "required"},
      {"tools", JsonArray{JsonObject{{"description", "Confirm standard function tool calling."},
                                     {"inputSchema", std::move(schema)},
                                     {"name", "byok_compatibility_check"}}}}};
}

// Passes for one call only, such as
// `[{"type":"function","function":{"name":"byok_compatibility_check","arguments":"{}"}}]` with the
// finish reason "tool_calls". Every refusal gives the same kind, so the caller can't tell which
// condition failed.
account::AccountResult<void> check_compatibility_tool_call(
    const std::optional<std::string>& finish_reason, const JsonValue& tool_calls) {
  auto fail = std::unexpected(AccountErrorKind::ByokModelIncompatible);
  const auto* calls = tool_calls.if_array();
  if (calls == nullptr || calls->size() != 1) return fail;
  const auto* call = calls->front().if_object();
  if (call == nullptr) return fail;
  const auto* function = call->find("function");
  const auto* f = function == nullptr ? nullptr : function->if_object();
  if (f == nullptr) return fail;
  const auto* arguments = f->find("arguments");
  if (arguments == nullptr || !arguments->is_string()) return fail;
  // The arguments are JSON inside a string and need a parse of their own. "{}" passes and "[]"
  // fails; members inside the object are not looked at.
  auto parsed = core::parse_json(arguments->as_string());
  if (!parsed || !parsed->is_object()) return fail;
  // An empty optional compares unequal to the text, so a missing finish reason fails as well.
  if (finish_reason != "tool_calls") return fail;
  const auto* type = call->find("type");
  if (type == nullptr || !type->is_string() || type->as_string() != "function") return fail;
  const auto* name = f->find("name");
  if (name == nullptr || !name->is_string() || name->as_string() != "byok_compatibility_check") {
    return fail;
  }
  return {};
}

// The tool probe is sent only once the JSON probe has passed. A failed call keeps its own error,
// including any rejection reason, while a reply of the wrong shape becomes ByokModelIncompatible.
std::expected<void, Failure> run_byok_compatibility_probes(const ByokRoute& route) {
  auto incompatible = [](Failure::Stage stage) {
    return std::unexpected(
        Failure{stage, ByokCallError::of(AccountErrorKind::ByokModelIncompatible)});
  };
  {
    bool progressed = false;
    auto reply = byok_call_stream(route, byok_json_probe_request(), kProbeTimeout,
                                  [&progressed] { progressed = true; });
    if (!reply) return std::unexpected(Failure{Failure::Stage::JsonProbe, reply.error()});
    auto parsed = core::parse_json(reply->body);
    const JsonValue* content = nullptr;
    if (parsed && parsed->is_object()) {
      if (const auto* m = parsed->as_object().find("message"); m != nullptr && m->is_object()) {
        content = m->as_object().find("content");
      }
    }
    if (content == nullptr || !content->is_string()) return incompatible(Failure::Stage::JsonProbe);
    // Second parse: the body holds `message.content` as a string, and that string must itself be a
    // JSON object.
    auto answer = core::parse_json(content->as_string());
    // A correct answer still fails when the progress callback never ran, since the probe is also
    // meant to show that the reply streams.
    if (!answer || !progressed || !answer->is_object()) {
      return incompatible(Failure::Stage::JsonProbe);
    }
    const auto* ok = answer->as_object().find("ok");
    // Only the boolean true counts, not 1 or "true"; further members beside `ok` are tolerated.
    if (ok == nullptr || !ok->is_bool() || !ok->as_bool()) {
      return incompatible(Failure::Stage::JsonProbe);
    }
  }
  auto reply = byok_call_json(route, byok_tool_probe_request(), kProbeTimeout);
  if (!reply) return std::unexpected(Failure{Failure::Stage::ToolProbe, reply.error()});
  auto parsed = core::parse_json(reply->body);
  if (!parsed || !parsed->is_object()) return incompatible(Failure::Stage::ToolProbe);
  const auto& root = parsed->as_object();
  const auto* m = root.find("message");
  const JsonValue* calls =
      m != nullptr && m->is_object() ? m->as_object().find("tool_calls") : nullptr;
  if (calls == nullptr || !calls->is_array()) return incompatible(Failure::Stage::ToolProbe);
  // Stays empty when `finishReason` is absent or not a string, which the check below then refuses.
  std::optional<std::string> finish;
  if (const auto* f = root.find("finishReason"); f != nullptr && f->is_string()) {
    finish = f->as_string();
  }
  if (!check_compatibility_tool_call(finish, *calls))
    return incompatible(Failure::Stage::ToolProbe);
  return {};
}

std::expected<ByokSettingsView, Failure> validate_byok_provider(ByokProviderRuntime& runtime,
                                                                const std::string& settings_dir,
                                                                ByokSettingsInput input) {
  // Read before waiting for the lock. If a deletion holds the lock and bumps the generation
  // meanwhile, the comparison after the wait sees it; a value read after the wait would miss it.
  const std::uint64_t generation = runtime.generation->current();
  auto guard = runtime.settings_lock.lock();
  if (!guard) return std::unexpected(Failure::settings(AccountErrorKind::StateUnavailable));
  auto cancelled = [] {
    return std::unexpected(Failure::settings(AccountErrorKind::ByokRequestCancelled));
  };
  if (runtime.generation->current() != generation) return cancelled();
  // This kind reaches the user as BYOK_INVALID_CONFIGURATION through byok_error_code.
  auto config = [] { return std::unexpected(Failure::settings(AccountErrorKind::NotConfigured)); };
  if (!input.acknowledge_automatic_fallback) return config();
  auto base = ORBEL_TRY_AS(normalize_byok_base_url(input.base_url), Failure::settings);
  auto model = ORBEL_TRY_AS(normalize_byok_model(input.model), Failure::settings);
  if (!api_key_acceptable(input.api_key)) return config();
  // Loaded before any network call, so an unreadable file ends the run before a key is sent or
  // stored. The old credential id is needed later to retire it.
  auto previous =
      ORBEL_TRY_AS(load_stored_byok_settings(*runtime.fs, settings_dir), Failure::settings);

  auto now = core::SystemClock().now();
  ByokRoute route;
  route.settings.schema_version = 1;
  route.settings.base_url = std::move(base.base_url);
  route.settings.endpoint_host = std::move(base.endpoint_host);
  route.settings.model = std::move(model);
  // A fresh id for each run keeps the new key from overwriting the one the current file refers to,
  // so a failed run can drop its own key and leave the old settings usable.
  route.settings.credential_id = core::new_uuid_v7_string();
  route.settings.validated_at = now;
  route.settings.automatic_fallback_acknowledged_at = now;
  route.api_key = input.api_key;
  // The route now holds the copy that the probes and the store need, so the input's copy is
  // cleared before the slow calls rather than at return.
  wipe_string(input.api_key);
  route.http = runtime.http;
  route.generation = runtime.generation;
  route.expected_generation = generation;

  ORBEL_TRY(run_byok_compatibility_probes(route));
  if (runtime.generation->current() != generation) return cancelled();
  const auto& id = route.settings.credential_id;
  // The key goes in before the file is written, so the file never names a credential that was not
  // stored first.
  ORBEL_TRY_AS(runtime.credentials->store(id, route.api_key), Failure::settings);
  // Storing may take time as well. After a change in between, the key just added is removed again,
  // and the file has not been touched yet.
  if (runtime.generation->current() != generation) {
    (void)runtime.credentials->remove(id);
    return cancelled();
  }
  StoredByokSettings settings = route.settings;
  // The replaced credential joins those still waiting for deletion. Sorting comes first because
  // `unique` drops only adjacent duplicates: b, a with a previous id of b becomes a, b, b and then
  // a, b.
  if (previous) {
    auto& retired = settings.retired_credential_ids;
    retired = previous->retired_credential_ids;
    retired.push_back(previous->credential_id);
    std::sort(retired.begin(), retired.end());
    retired.erase(std::unique(retired.begin(), retired.end()), retired.end());
  }
  // On failure the new key would belong to no settings, so it is removed; the write's error is
  // reported, whatever the removal returns.
  if (auto written = write_stored_byok_settings(*runtime.fs, settings_dir, settings); !written) {
    (void)runtime.credentials->remove(id);
    return std::unexpected(Failure::settings(written.error()));
  }
  // Comes after the write, when the file no longer names the old key as current. Deleting earlier
  // could leave the old settings without their key if the write failed.
  prune_retired_byok_credentials(*runtime.fs, settings_dir, settings, *runtime.credentials);
  auto held = runtime.credentials->contains(id);
  ByokSettingsView view;
  // `held` says whether the lookup worked and `*held` whether the key is there. If either is false
  // the run still succeeds, as the file is written, but the view reports the credential as
  // unavailable.
  view.status = held && *held ? ByokStatus::Ready : ByokStatus::CredentialUnavailable;
  view.base_url = settings.base_url;
  view.endpoint_host = settings.endpoint_host;
  view.model = settings.model;
  view.validated_at = settings.validated_at;
  return view;
}

// Kinds not listed, such as StateUnavailable from a failed lock, share BYOK_RUNTIME_ERROR, though
// the message still follows the original kind. A new provider kind needs a case here to show its
// own code.
commands::CommandError byok_error_code(AccountErrorKind kind) {
  std::string_view code = "BYOK_RUNTIME_ERROR";
  switch (kind) {
    case AccountErrorKind::NotConfigured:
      code = "BYOK_INVALID_CONFIGURATION";
      break;
    case AccountErrorKind::ByokNotConfigured:
    case AccountErrorKind::ByokCredentialUnavailable:
    case AccountErrorKind::ByokRequestRejected:
    case AccountErrorKind::ByokRateLimited:
    case AccountErrorKind::ByokUnavailable:
    case AccountErrorKind::ByokRequestCancelled:
    case AccountErrorKind::ByokModelIncompatible:
    case AccountErrorKind::ByokContextTooLarge:
      code = account::account_error_code(kind);
      break;
    default:
      break;
  }
  return commands::command_error(code, account::account_error_message(kind));
}

// Goes from the most specific cause to the least: settings stage, rejection reason, incompatible
// output, then the plain kind.
commands::CommandError byok_validation_error(const Failure& failure) {
  using R = ProviderRejectionReason;
  const auto& error = failure.error;
  if (failure.stage == Failure::Stage::Settings) return byok_error_code(error.kind);
  const bool json = failure.stage == Failure::Stage::JsonProbe;
  if (error.rejection) {
    switch (*error.rejection) {
      case R::Auth:
        return commands::command_error(
            "BYOK_VALIDATION_AUTH_REJECTED",
            "API Key 未通过服务鉴权。请确认 Key 属于该服务、仍有效，并有权使用所填模型。");
      case R::Billing:
        return commands::command_error(
            "BYOK_VALIDATION_BILLING_REJECTED",
            "服务商拒绝了计费请求。请检查供应商账户余额、预付额度或账单状态。");
      case R::NotFound:
        return commands::command_error(
            "BYOK_VALIDATION_ENDPOINT_REJECTED",
            "服务未找到该模型或验证地址。请确认模型名，并填写 API Base URL；也可直接粘贴完整 "
            "/chat/completions 地址。");
      case R::BadRequest:
        // The one rejection whose meaning depends on the probe: the same refusal points to
        // streaming JSON in the first and to required tool calls in the second.
        if (json) {
          return commands::command_error(
              "BYOK_VALIDATION_JSON_REJECTED",
              "服务拒绝了流式 JSON 验证参数。请确认该模型支持 OpenAI-compatible stream 和 "
              "response_format=json_object。");
        }
        return commands::command_error(
            "BYOK_VALIDATION_TOOL_REJECTED",
            "服务拒绝了 required tool call 验证参数。请选择默认非思考模式，并原生支持 "
            "OpenAI-compatible tools 与 tool_choice=required "
            "的模型；客户端不会注入供应商专有思考参数。");
      case R::UnexpectedStatus:
        return commands::command_error(
            "BYOK_VALIDATION_REQUEST_REJECTED",
            "服务拒绝了验证请求。请检查供应商服务状态、账户权限、模型和端点。");
    }
  }
  // Truncated output counts as incompatible, because a probe answer cut short can't be checked.
  if (error.kind == AccountErrorKind::OutputTruncated ||
      error.kind == AccountErrorKind::ByokModelIncompatible) {
    if (json) {
      return commands::command_error(
          "BYOK_VALIDATION_JSON_INCOMPATIBLE",
          "服务已响应，但流式 JSON 输出不符合兼容协议。请改用支持标准 SSE 与 JSON Output 的模型。");
    }
    return commands::command_error(
        "BYOK_VALIDATION_TOOL_INCOMPATIBLE",
        "服务已响应，但 required tool call "
        "输出不符合兼容协议。请选择默认非思考且支持标准函数工具调用的模型。");
  }
  // What remains had a reply problem of neither sort, for instance a cancelled call without a
  // rejection reason, which keeps its general code.
  return byok_error_code(error.kind);
}

}  // namespace orbel::desktop::agent
