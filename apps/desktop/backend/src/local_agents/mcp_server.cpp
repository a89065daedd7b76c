/*
 * Turns each JSON-RPC line from a local agent into at most one reply string. A secret goes through
 * prove_mcp_grant to give the McpGrant that a McpServerHandler is built from; handle_line then
 * parses a line, checks its envelope and compares the method name branch by branch, each branch
 * returning its own reply. Listing and calling tools both read the registry given at construction.
 * The one member handle_line changes is peer_info_, set by initialize. The handler takes no lock,
 * so calls on one handler must not overlap.
 */
#include "local_agents/mcp_server.hpp"

#include <unistd.h>

#include <array>
#include <utility>

#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/storage/local_agents/local_agent_grants.hpp"

namespace orbel::desktop::local_agents {

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be private to its source file.
const std::string_view kMcpInstructions =
    "Kez Orbel is a local-first document workspace. Read documents first; edits to existing "
    "documents are review-only proposals.";

namespace {

// JSON-RPC's own codes and texts.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

// Keep this value in the list below, or a client that asks for the default would be logged as
// unsupported.
constexpr std::string_view kDefaultRevision = "2025-11-25";
// The count is part of the type: raise it with each added revision. Too high a count leaves empty
// entries, and an empty protocolVersion would then match.
constexpr std::array<std::string_view, 5> kRevisions = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                        "2025-11-25", "2026-07-28"};

// The server's own name and version, as the framework reports them.
constexpr std::string_view kServerName = "kez-orbel-mcp";
constexpr std::string_view kServerVersion = "0.1.64";

// Goes on after a short write; on an error the rest of the line is dropped, as there is nowhere
// left to report it.
void write_stderr(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + written, text.size() - written);
    if (n <= 0) return;
    written += static_cast<std::size_t>(n);
  }
}

// Leaves the object open after the id: the caller adds its error or result member and the closing
// brace. A null pointer is written as the JSON null.
void write_id(std::string& out, const core::JsonValue* id) {
  out += "{\"jsonrpc\":\"2.0\",\"id\":";
  if (id == nullptr) {
    out += "null";
  } else {
    core::write_json_value(out, *id);
  }
}

std::string error_reply(const core::JsonValue* id, int code, std::string_view message) {
  std::string out;
  write_id(out, id);
  out += ",\"error\":{\"code\":";
  core::write_json_i64(out, code);
  out += ",\"message\":";
  core::write_json_string(out, message);
  out += "}}";
  return out;
}

std::string result_reply(const core::JsonValue* id, std::string_view result_json) {
  std::string out;
  write_id(out, id);
  out += ",\"result\":";
  // Inserted as it stands, so result_json must already be one complete JSON value.
  out += result_json;
  out += '}';
  return out;
}

// 7 and "a" qualify; 1.5, null, true and objects do not.
bool is_request_id(const core::JsonValue& id) {
  return id.is_string() || (id.is_number() && id.as_number().is_integer());
}

// Takes null and non-objects as having no members, so lookups can be chained without a test at
// each step. The pointer leads into the object and lives no longer than it does.
const core::JsonValue* member(const core::JsonValue* object, std::string_view key) {
  if (object == nullptr || !object->is_object()) return nullptr;
  return object->as_object().find(key);
}

// "forbidden", "optional" or "required"; an absent or other value counts as forbidden.
std::string_view task_support(const McpToolRoute& route) {
  const core::JsonValue* support = member(member(&route.definition, "execution"), "taskSupport");
  if (support != nullptr && support->is_string()) {
    const std::string& text = support->as_string();
    // The view refers to the text inside the route's definition, so the route must outlive its
    // use.
    if (text == "optional" || text == "required") return text;
  }
  return "forbidden";
}

}  // namespace

McpToolRegistry mcp_tool_registry() { return {}; }

// The map's std::less<> lets a string_view be looked up without building a string. Hidden tools
// are found as well; leaving them out is up to the caller.
const McpToolRoute* get_mcp_tool(const McpToolRegistry& registry, std::string_view name) {
  auto found = registry.routes.find(name);
  return found == registry.routes.end() ? nullptr : &found->second;
}

storage::StorageResult<McpGrant> prove_mcp_grant(storage::DocumentRepository& repository,
                                                 std::string_view profile_id,
                                                 std::string_view grant_id, std::string& secret) {
  auto proved = storage::prove_local_agent_grant(repository, profile_id, grant_id, secret);
  // Wiped before the outcome is looked at, so both paths are covered. The wipe must also precede
  // clear(), which sets the size to zero and would leave nothing for the span to cover while the
  // characters stayed in memory.
  core::secure_wipe(std::span<char>(secret.data(), secret.size()));
  secret.clear();
  if (!proved) return std::unexpected(std::move(proved).error());
  return McpGrant(std::move(*proved));
}

// An empty Log is replaced by write_stderr, so handle_line can call log_ without testing it.
McpServerHandler::McpServerHandler(McpGrant grant, McpToolRegistry registry, Log log)
    : grant_(std::move(grant)),
      registry_(std::move(registry)),
      log_(log ? std::move(log) : Log(write_stderr)) {}

std::optional<std::string> McpServerHandler::handle_line(std::string_view line) {
  auto parsed = core::parse_json(line);
  if (!parsed) return error_reply(nullptr, kParseError, "Parse error");
  // One request object per message: a batch array is refused whole.
  if (!parsed->is_object()) return error_reply(nullptr, kInvalidRequest, "Invalid Request");
  // The pointers taken from here on lead into parsed, which has to live until the reply is built.
  const core::JsonObject& message = parsed->as_object();
  const core::JsonValue* id = message.find("id");
  // Two pointers keep an absent id apart from an unusable one. With "id":1.5, id is set and
  // valid_id is null, so the refusal carries a null id instead of echoing 1.5.
  const core::JsonValue* valid_id = id != nullptr && is_request_id(*id) ? id : nullptr;
  const core::JsonValue* version = message.find("jsonrpc");
  if (version == nullptr || !version->is_string() || version->as_string() != "2.0") {
    return error_reply(valid_id, kInvalidRequest, "Invalid Request");
  }
  const core::JsonValue* method = message.find("method");
  if (method == nullptr) {
    // A client's answer to a request of ours: nothing to say back.
    if (valid_id != nullptr && (message.contains("result") || message.contains("error"))) {
      return std::nullopt;
    }
    return error_reply(valid_id, kInvalidRequest, "Invalid Request");
  }
  if (!method->is_string()) return error_reply(valid_id, kInvalidRequest, "Invalid Request");
  const std::string& name = method->as_string();
  // No id member at all means a notification: notifications/initialized is taken in silence, while
  // ping without an id is refused. An explicit "id":null does not come in here and is refused just
  // below.
  if (id == nullptr) {
    if (name.starts_with("notifications/")) return std::nullopt;
    return error_reply(nullptr, kInvalidRequest, "Invalid Request");
  }
  // Past this line id and valid_id are the same pointer, so the branches below can use id.
  if (valid_id == nullptr) return error_reply(nullptr, kInvalidRequest, "Invalid Request");
  const core::JsonValue* params = message.find("params");
  // A null params passes like an absent one, since member() finds nothing in either. Arrays are
  // refused because the methods here look parameters up by name.
  if (params != nullptr && !params->is_object() && !params->is_null()) {
    return error_reply(id, kInvalidParams, "Invalid params");
  }

  if (name == "initialize") {
    const core::JsonValue* asked = member(params, "protocolVersion");
    if (asked == nullptr || !asked->is_string()) {
      return error_reply(id, kInvalidParams, "Invalid params");
    }
    std::string_view revision = kDefaultRevision;
    bool known = false;
    for (std::string_view r : kRevisions) known = known || r == asked->as_string();
    if (known) {
      revision = asked->as_string();
    } else {
      log_("client requested unsupported protocol version; falling back to server default");
    }
    const core::JsonValue* capabilities = member(params, "capabilities");
    const core::JsonValue* client = member(params, "clientInfo");
    // Copied, because parsed ends with this call. Missing capabilities are kept as {} and a
    // missing clientInfo as null. A later initialize replaces the value; one refused above leaves
    // it as it was.
    peer_info_ = core::JsonValue(core::JsonObject{
        {"capabilities",
         capabilities != nullptr ? *capabilities : core::JsonValue(core::JsonObject{})},
        {"clientInfo", client != nullptr ? *client : core::JsonValue()}});
    std::string result = "{\"protocolVersion\":";
    core::write_json_string(result, revision);
    result += ",\"capabilities\":{\"tools\":{}},\"serverInfo\":{\"name\":";
    core::write_json_string(result, kServerName);
    result += ",\"version\":";
    core::write_json_string(result, kServerVersion);
    result += "},\"instructions\":";
    core::write_json_string(result, kMcpInstructions);
    result += '}';
    return result_reply(id, result);
  }
  if (name == "ping") return result_reply(id, "{}");
  if (name == "tools/list") {
    std::string result = "{\"tools\":[";
    bool first = true;
    // Hidden tools are skipped, so the comma depends on a flag and not on the position: with a, b
    // and c routed and a hidden, the list is b,c.
    for (const auto& [tool, route] : registry_.routes) {
      if (registry_.hidden.contains(tool)) continue;
      if (!first) result += ',';
      first = false;
      core::write_json_value(result, route.definition);
    }
    result += "]}";
    return result_reply(id, result);
  }
  if (name == "tools/call") {
    const core::JsonValue* tool = member(params, "name");
    if (tool == nullptr || !tool->is_string()) {
      return error_reply(id, kInvalidParams, "Invalid params");
    }
    const core::JsonValue* arguments = member(params, "arguments");
    if (arguments != nullptr && !arguments->is_object() && !arguments->is_null()) {
      return error_reply(id, kInvalidParams, "Invalid params");
    }
    const core::JsonValue* task = member(params, "task");
    // An explicit null task counts as no task.
    const bool with_task = task != nullptr && !task->is_null();
    const std::string& tool_name = tool->as_string();
    const McpToolRoute* route = get_mcp_tool(registry_, tool_name);
    // An unrouted name has no definition to ask, so it skips these checks and meets the two
    // refusals below.
    if (route != nullptr) {
      const std::string_view support = task_support(*route);
      if (support == "required" && !with_task) {
        return error_reply(id, kMethodNotFound, "Tool requires task-based invocation");
      }
      if (support == "forbidden" && with_task) {
        return error_reply(id, kInvalidParams, "Tool does not support task-based invocation");
      }
    }
    // With the checks above, this means a "required" tool cannot run at all: without a task it was
    // refused there, with one it is refused here. What gets past is an "optional" or "forbidden"
    // tool called without a task.
    if (with_task) return error_reply(id, kInternalError, "Task processing not implemented");
    // The null test comes first and also guards the route->run call below.
    if (route == nullptr || registry_.hidden.contains(tool_name)) {
      return error_reply(id, kInvalidParams, "tool not found");
    }
    // Runs on the caller's thread, and the reply waits for it. The answer is sent as the result
    // unchanged, so the route must build the complete tools/call result itself.
    const core::JsonValue answer =
        route->run(arguments != nullptr ? *arguments : core::JsonValue());
    std::string result;
    core::write_json_value(result, answer);
    return result_reply(id, result);
  }
  // Initialize announces tools alone; a client that asks for these anyway gets an empty list in
  // place of an error.
  if (name == "prompts/list") return result_reply(id, "{\"prompts\":[]}");
  if (name == "resources/list") return result_reply(id, "{\"resources\":[]}");
  if (name == "resources/templates/list") return result_reply(id, "{\"resourceTemplates\":[]}");
  if (name == "completion/complete") return result_reply(id, "{\"completion\":{\"values\":[]}}");
  // The name is the client's own text; error_reply escapes it, so a quote in it cannot end the
  // message string.
  return error_reply(id, kMethodNotFound, name);
}

}  // namespace orbel::desktop::local_agents
