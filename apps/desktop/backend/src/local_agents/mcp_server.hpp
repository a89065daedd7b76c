#pragma once
// The Model Context Protocol server that a local agent talks to through the mcp command line:
// JSON-RPC 2.0, one message per line. `McpServerHandler` answers each line it is given; the
// transport around it (standard input and output) is the caller's.
//
// A handler serves exactly one grant, and only a grant proved by its secret: `McpGrant` is made
// by `prove_mcp_grant` alone, so a grant id by itself can never build a handler. On this platform
// the command line refuses every grant before it gets here, and the tool registry is empty.
//
// What the handler answers:
//   initialize            the server information; the revision the client asked for when it is
//                         one of "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25",
//                         "2026-07-28", else "2025-11-25" (with a warning on the log)
//   ping                  {}
//   tools/list            every routed tool not hidden, by name (byte order)
//   tools/call            a routed tool's task support first (-32601 "Tool requires task-based
//                         invocation" without a task when required, -32602 "Tool does not
//                         support task-based invocation" with one when forbidden); then any call
//                         with a task is -32603 "Task processing not implemented"; a hidden or
//                         unrouted name is -32602 "tool not found"; else the route runs
//   prompts/list, resources/list, resources/templates/list   empty lists
//   completion/complete   an empty completion
//   anything else         -32601 with the method name as message
// Messages that are not a well-formed request: -32700 for text that is not JSON (nesting deeper
// than 127 levels included), -32600 for anything else that is not one request object with
// "jsonrpc":"2.0", a string method and a string or integer id (a batch array included). A
// notification (no id) of the protocol's notifications is taken without an answer, and so is a
// client's response; a request of any other method without an id is -32600.

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "orbel/core/json/json_value.hpp"
#include "orbel/core/wire/local_agent_grant.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::desktop::local_agents {

// "Kez Orbel is a local-first document workspace. Read documents first; edits to existing
// documents are review-only proposals."
extern const std::string_view kMcpInstructions;

// One tool: its MCP definition (an object with at least "name"; "execution"."taskSupport" is
// "forbidden", "optional" or "required", absent meaning "forbidden") and what runs a call with
// the call's arguments (null when the call had none), answering the call's result.
struct McpToolRoute {
  core::JsonValue definition;
  std::function<core::JsonValue(const core::JsonValue& arguments)> run;
};

struct McpToolRegistry {
  std::map<std::string, McpToolRoute, std::less<>> routes;
  // Switched-off tools: neither listed nor callable, even with a route.
  std::set<std::string, std::less<>> hidden;
};

// The registry of this platform: no tool.
McpToolRegistry mcp_tool_registry();

// The route of `name`, or null.
const McpToolRoute* get_mcp_tool(const McpToolRegistry& registry, std::string_view name);

// A grant whose secret was checked against its stored hash.
class McpGrant {
 public:
  const core::LocalAgentIntegration& grant() const noexcept { return grant_; }

 private:
  friend storage::StorageResult<McpGrant> prove_mcp_grant(storage::DocumentRepository&,
                                                          std::string_view, std::string_view,
                                                          std::string&);
  explicit McpGrant(core::LocalAgentIntegration grant) : grant_(std::move(grant)) {}
  core::LocalAgentIntegration grant_;
};

// Proves the active grant `grant_id` of `profile_id` with `secret`, which is wiped here whatever
// the outcome (see `storage::prove_local_agent_grant` for the refusals).
storage::StorageResult<McpGrant> prove_mcp_grant(storage::DocumentRepository& repository,
                                                 std::string_view profile_id,
                                                 std::string_view grant_id, std::string& secret);

class McpServerHandler {
 public:
  using Log = std::function<void(std::string_view line)>;

  // `log` receives the warnings (standard error when none is given: standard output belongs to
  // the connection).
  explicit McpServerHandler(McpGrant grant, McpToolRegistry registry = mcp_tool_registry(),
                            Log log = {});

  // The answer to one received line, without its line feed; none when the line asks for none.
  std::optional<std::string> handle_line(std::string_view line);

  const McpGrant& grant() const noexcept { return grant_; }
  // The client's information and capabilities from its last initialize ({"clientInfo":..,
  // "capabilities":..}), none before.
  const std::optional<core::JsonValue>& peer_info() const noexcept { return peer_info_; }

 private:
  McpGrant grant_;
  McpToolRegistry registry_;
  Log log_;
  std::optional<core::JsonValue> peer_info_;
};

}  // namespace orbel::desktop::local_agents
