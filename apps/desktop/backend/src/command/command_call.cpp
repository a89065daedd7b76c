/*
 * Reads the arguments of one shell invocation key by key and sends its answer or rejection through
 * the resolver. The first argument that cannot be read rejects the call, and later reads then
 * return at once. Answering sets the same flag, so `failed_` means that the call is settled, not
 * that it went wrong.
 */
#include "command/command_call.hpp"

#include <variant>

#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::commands {
namespace {

const core::JsonObject& empty_object() {
  static const core::JsonObject empty;
  return empty;
}

}  // namespace

CommandCall::CommandCall(shell::Invocation& invocation)
    : request_(std::move(invocation.request)),
      window_(std::move(invocation.window)),
      app_(invocation.app),
      resolver_(std::move(invocation.resolver)) {}

bool CommandCall::decode(std::string_view key, bool optional, ReadFn read, void* out) {
  if (failed_) return false;
  // A raw body carries no keyed arguments: every key reads as missing.
  const core::JsonObject* args = &empty_object();
  if (const auto* json = std::get_if<shell::JsonArgs>(&request_.payload)) {
    // JSON that is not an object also leaves the empty one in place, so required keys are reported
    // missing and optional ones stay absent.
    if (const auto* object = json->value.if_object()) args = object;
  }
  const core::JsonValue* value = args->find(key);
  if (value == nullptr) {
    if (optional) return true;  // `out` is already absent
    fail(shell::invalid_argument(request_.key, key, "missing required key"));
    return false;
  }
  core::JsonIn in(*value);
  auto status = read(in, out);
  if (!status) {
    fail(shell::invalid_argument(request_.key, key, status.error().to_string()));
    return false;
  }
  return true;
}

void CommandCall::fail(const shell::ShellError& error) {
  failed_ = true;
  // A call already answered keeps that answer; only the flag changes.
  if (!resolver_.answered()) resolver_.reject(error);
}

void CommandCall::answer_json(std::string json) {
  failed_ = true;
  resolver_.resolve(std::move(json));
}

void CommandCall::reject(const CommandError& error) {
  failed_ = true;
  resolver_.reject(command_error_json(error));
}

void CommandCall::reject_text(std::string_view text) {
  failed_ = true;
  std::string json;
  // Encoded as a JSON string, where `reject` sends the error's own JSON.
  core::write_json_string(json, text);
  resolver_.reject(std::move(json));
}

void CommandCall::answer(const Result<void>& result) {
  if (!result) return reject(result.error());
  answer_null();
}

}  // namespace orbel::desktop::commands
