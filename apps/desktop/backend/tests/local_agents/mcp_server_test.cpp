// The MCP server handler driven line by line, as a local agent's client would over standard input
// and output, built on a grant proved by its secret in an in-memory workspace database.

#include "local_agents/mcp_server.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orbel/core/json/json_reader.hpp"
#include "orbel/storage/local_agents/local_agent_grants.hpp"
#include "orbel/storage/workspace/open.hpp"

namespace orbel::desktop::local_agents {
namespace {

// Sixty-four hex digits held as a view of a literal. Proving a grant empties the string it is
// given, so the tests copy this into a std::string for each attempt.
constexpr std::string_view kSecret =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Gives each test its own in-memory database holding one read-only grant, 'g-1' of 'profile-1'.
// The clock is declared before the repository because members are built in declaration order and
// opening the database already uses the clock. Handlers made here log into log_ through a pointer
// to the fixture, so they must not outlive it; the tests keep them as locals.
class McpServerTest : public ::testing::Test {
 protected:
  McpServerTest() : repository_(*storage::open_memory_database(clock_)) {
    // The row carries the hash of the secret, bound as ?1, not the secret itself. Proving a grant
    // must therefore work from the hash, and the tests have to present the plain kSecret.
    auto inserted = repository_.connection().execute(
        "INSERT INTO local_agent_integrations (integration_id, profile_id, label, permission, "
        "secret_hash, created_at, updated_at) VALUES ('g-1', 'profile-1', 'Helper', 'read_only', "
        "?1, '2025-03-01T00:00:00Z', '2025-03-01T00:00:00Z')",
        {storage::local_agent_secret_hash(kSecret)});
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // insert is only recorded and the test body still runs.
    EXPECT_TRUE(inserted);
  }

  // Proves the fixture's grant with a fresh copy of the secret. It returns a value, which rules
  // out ASSERT macros, so a refusal is thrown instead; gtest reports the exception as a failure of
  // the test, with the storage error as its text.
  McpGrant proved() {
    std::string secret(kSecret);
    auto grant = prove_mcp_grant(repository_, "profile-1", "g-1", secret);
    if (!grant) throw std::runtime_error(grant.error().debug_string());
    return std::move(*grant);
  }

  // Builds a handler on a newly proved grant. Without an argument it uses the platform's own
  // registry; a test that needs tools passes one, which is moved in.
  McpServerHandler handler(McpToolRegistry registry = mcp_tool_registry()) {
    // The line arrives as a view, and emplace_back turns it into an owned string, so log_ stays
    // readable after the handler has finished with its buffer.
    return McpServerHandler(proved(), std::move(registry),
                            [this](std::string_view line) { log_.emplace_back(line); });
  }

  // The answer to `line`, or "(none)".
  std::string answer(McpServerHandler& server, std::string_view line) {
    // No value means that the handler sends nothing back. "(none)" is not JSON, so it cannot be
    // mistaken for a reply.
    return server.handle_line(line).value_or("(none)");
  }

  core::FakeClock clock_;
  storage::DocumentRepository repository_;
  std::vector<std::string> log_;
};

TEST_F(McpServerTest, OnlyAGrantProvedByItsSecretBuildsAHandlerAndTheSecretIsWiped) {
  std::string secret(kSecret);
  auto grant = prove_mcp_grant(repository_, "profile-1", "g-1", secret);
  ASSERT_TRUE(grant) << grant.error().debug_string();
  EXPECT_EQ(grant->grant().id, "g-1");
  EXPECT_TRUE(secret.empty());

  // The first wrong secret drops the leading digit and appends a 0, so it has the right length and
  // only its content differs. The others are empty and the grant's own id. The loop variable is a
  // copy because list elements are const, while the call must be able to wipe its argument.
  for (std::string wrong :
       {std::string(kSecret.substr(1)) + "0", std::string(), std::string("g-1")}) {
    auto refused = prove_mcp_grant(repository_, "profile-1", "g-1", wrong);
    ASSERT_FALSE(refused);
    // Each wrong secret gets the same "not found" error, which names the integration id and says
    // nothing about the secret.
    EXPECT_EQ(refused.error(), storage::StorageError::not_found("local Agent integration", "g-1"));
    // Wiping does not depend on success: a refused secret is emptied too.
    EXPECT_TRUE(wrong.empty());
  }
  // The first copy was emptied above, so a new one is needed; otherwise this refusal would come
  // from an empty secret and not from the profile.
  std::string right(kSecret);
  EXPECT_FALSE(prove_mcp_grant(repository_, "profile-2", "g-1", right)) << "another profile";
}

TEST_F(McpServerTest, InitializeNegotiatesTheRevisionAndDescribesTheServer) {
  McpServerHandler server = handler();
  EXPECT_FALSE(server.peer_info());
  // Pins the length of the text in bytes, beside the full wording compared in the reply below.
  EXPECT_EQ(kMcpInstructions.size(), 123u);
  // Asks for a revision that the server does not know and gets 2025-11-25 instead of an error. The
  // replies are compared as text, so member order and the lack of spaces are part of what is
  // checked.
  EXPECT_EQ(
      answer(
          server,
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
          R"("2099-01-01","capabilities":{"roots":{}},"clientInfo":{"name":"codex","version":"1"}}})"),
      R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-11-25","capabilities":)"
      R"({"tools":{}},"serverInfo":{"name":"kez-orbel-mcp","version":"0.1.64"},"instructions":)"
      R"("Kez Orbel is a local-first document workspace. Read documents first; edits to )"
      R"(existing documents are review-only proposals."}})");
  // The fallback is logged once; the size check further down relies on this being the only line.
  EXPECT_EQ(log_, (std::vector<std::string>{
                      "client requested unsupported protocol version; falling back to server "
                      "default"}));
  ASSERT_TRUE(server.peer_info());
  // The peer info is the params object without protocolVersion. It is compared as parsed JSON, so
  // spacing plays no part.
  EXPECT_EQ(*server.peer_info(),
            *core::parse_json(R"({"capabilities":{"roots":{}},"clientInfo":{"name":"codex",)"
                              R"("version":"1"}})"));

  // Each known revision is answered with itself. 2026-07-28 is later than the fallback 2025-11-25,
  // so the fallback is not an upper limit. The same handler is initialized again each time, which
  // it accepts.
  for (std::string_view revision :
       {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"}) {
    const std::string reply = answer(
        server, R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{"protocolVersion":")" +
                    std::string(revision) + R"(","capabilities":{},"clientInfo":{}}})");
    // Only the start of the reply is checked, up to the closing quote of the revision, so a longer
    // value with the same beginning would not pass.
    EXPECT_TRUE(reply.starts_with(R"({"jsonrpc":"2.0","id":"i","result":{"protocolVersion":")" +
                                  std::string(revision) + "\""))
        << reply;
  }
  // Still the one line from the first request: none of the five revisions took the fallback.
  EXPECT_EQ(log_.size(), 1u);
  EXPECT_EQ(answer(server, R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{}})"),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Invalid params"}})");
}

TEST_F(McpServerTest, ThisPlatformsRegistryHasNoToolAndEveryOtherRequestHasItsAnswer) {
  McpServerHandler server = handler();
  struct Case {
    std::string_view request;
    std::string_view reply;
  };
  // The third case names a tool that is not registered, yet its "task" member brings -32603 and
  // not "tool not found". An unknown tool is reported as such only when the call is not
  // task-based.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"read_document"}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"tool not found"}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"x","task":{}}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"Task processing not implemented"}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"ping"})", R"({"jsonrpc":"2.0","id":4,"result":{}})"},
      {R"({"jsonrpc":"2.0","id":5,"method":"prompts/list"})",
       R"({"jsonrpc":"2.0","id":5,"result":{"prompts":[]}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":6,"result":{"resources":[]}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"resources/templates/list"})",
       R"({"jsonrpc":"2.0","id":7,"result":{"resourceTemplates":[]}})"},
      {R"({"jsonrpc":"2.0","id":8,"method":"completion/complete","params":{}})",
       R"({"jsonrpc":"2.0","id":8,"result":{"completion":{"values":[]}}})"},
  };
  // No initialize is sent to this handler, so these requests are answered without a handshake.
  for (const Case& c : cases) EXPECT_EQ(answer(server, c.request), c.reply) << c.request;

  // Methods without an answer here get -32601 with the method name, as sent, for a message.
  // "Tools/List" is among them because method names are matched with their case.
  for (std::string_view method :
       {"prompts/get", "resources/read", "resources/subscribe", "resources/unsubscribe",
        "logging/setLevel", "tasks/get", "tasks/list", "tasks/cancel", "tasks/result",
        "sampling/createMessage", "Tools/List"}) {
    EXPECT_EQ(answer(server, R"({"jsonrpc":"2.0","id":"x","method":")" + std::string(method) +
                                 R"(","params":{"name":"p"}})"),
              R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":")" +
                  std::string(method) + R"("}})");
  }
}

TEST_F(McpServerTest, ToolCallsFollowTheRoutesTaskSupportAndHiddenNames) {
  McpToolRegistry registry;
  // Makes a route whose definition is built as JSON text; names go in unescaped, so they must hold
  // no quotes or backslashes. Without a support value the "execution" member is left out, which is
  // a different definition from "forbidden" although calls treat the two alike.
  auto tool = [](std::string_view name, std::optional<std::string_view> support) {
    std::string definition = R"({"name":")" + std::string(name) + "\"";
    if (support) definition += R"(,"execution":{"taskSupport":")" + std::string(*support) + "\"}";
    definition += "}";
    return McpToolRoute{
        *core::parse_json(definition),
        [name = std::string(name)](const core::JsonValue& arguments) {
          // The result repeats the route's name and the arguments it received, so a reply shows
          // both which route ran and what reached it. The name is captured as an owned string
          // because the route outlives this lambda's call.
          return core::JsonValue(core::JsonObject{{"tool", name}, {"arguments", arguments}});
        }};
  };
  registry.routes.emplace("plain", tool("plain", std::nullopt));
  registry.routes.emplace("needs-task", tool("needs-task", "required"));
  registry.routes.emplace("any", tool("any", "optional"));
  registry.routes.emplace("Zed", tool("Zed", "forbidden"));
  registry.routes.emplace("off", tool("off", std::nullopt));
  // The route stays in the registry, but a hidden name is left out of tools/list and a call to it
  // is answered like one to an unknown tool.
  registry.hidden.insert("off");
  McpServerHandler server = handler(std::move(registry));

  // The tools come in byte order of their names, not in the order of insertion: "Zed" precedes
  // "any" because capitals sort before small letters. Members are sorted too, so "execution" comes
  // before "name" although the definition was written the other way round.
  EXPECT_EQ(answer(server, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"),
            R"({"jsonrpc":"2.0","id":1,"result":{"tools":[{"execution":{"taskSupport":)"
            R"("forbidden"},"name":"Zed"},{"execution":{"taskSupport":"optional"},"name":"any"},)"
            R"({"execution":{"taskSupport":"required"},"name":"needs-task"},{"name":"plain"}]}})");
  struct Case {
    std::string_view params;
    std::string_view outcome;  // the result or error member of the reply
  };
  // Support and the "task" member decide together. With a task, absent or forbidden support gives
  // -32602, while optional or required support reaches the -32603 of unimplemented tasks. Without
  // a task, only "required" is refused, with -32601. Left-out arguments reach the tool as null,
  // but an array in their place is refused before the tool runs.
  const Case cases[] = {
      {R"({"name":"plain","arguments":{"a":1}})",
       R"("result":{"arguments":{"a":1},"tool":"plain"})"},
      {R"({"name":"plain"})", R"("result":{"arguments":null,"tool":"plain"})"},
      {R"({"name":"plain","task":{"ttl":1}})",
       R"("error":{"code":-32602,"message":"Tool does not support task-based invocation"})"},
      {R"({"name":"Zed","task":{}})",
       R"("error":{"code":-32602,"message":"Tool does not support task-based invocation"})"},
      {R"({"name":"needs-task"})",
       R"("error":{"code":-32601,"message":"Tool requires task-based invocation"})"},
      {R"({"name":"needs-task","task":{}})",
       R"("error":{"code":-32603,"message":"Task processing not implemented"})"},
      {R"({"name":"any","task":{}})",
       R"("error":{"code":-32603,"message":"Task processing not implemented"})"},
      {R"({"name":"any"})", R"("result":{"arguments":null,"tool":"any"})"},
      {R"({"name":"off"})", R"("error":{"code":-32602,"message":"tool not found"})"},
      {R"({"name":"PLAIN"})", R"("error":{"code":-32602,"message":"tool not found"})"},
      {R"({"arguments":{}})", R"("error":{"code":-32602,"message":"Invalid params"})"},
      {R"({"name":"plain","arguments":[1]})",
       R"("error":{"code":-32602,"message":"Invalid params"})"},
  };
  for (const Case& c : cases) {
    // Puts the shared envelope around the params and the expected outcome, so the table holds only
    // what differs between cases.
    EXPECT_EQ(answer(server, R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":)" +
                                 std::string(c.params) + "}"),
              R"({"jsonrpc":"2.0","id":9,)" + std::string(c.outcome) + "}")
        << c.params;
  }
}

TEST_F(McpServerTest, MalformedMessagesAreAnsweredWithTheProtocolsErrorsAndTheServerGoesOn) {
  McpServerHandler server = handler();
  // The id is null because a line that cannot be parsed yields no id to repeat.
  const std::string parse_error =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})";
  // For requests whose id is missing or of an unusable type. Where the id itself is good, the
  // error repeats it, as the cases with id 1 show.
  const std::string invalid =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})";
  struct Case {
    const char* name;
    std::string line;
    std::string reply;
  };
  // The deep arrays are balanced, so only their depth can make them a parse error; 200 levels
  // inside params are already too many. Lacking an id does not make a message a notification:
  // "tools/list" without one is an invalid request, while "notifications/initialized" gets no
  // reply. The large id is the lowest signed 64-bit integer and must come back digit for digit.
  const std::vector<Case> cases = {
      {"not JSON", "tools/list", parse_error},
      {"cut off", R"({"jsonrpc":"2.0","id":1,"method":"ping")", parse_error},
      {"an empty line", "", parse_error},
      {"nested too deep", std::string(100'000, '[') + std::string(100'000, ']'), parse_error},
      {"nested too deep in params",
       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":)" + std::string(200, '[') +
           std::string(200, ']') + "}}",
       parse_error},
      {"a batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", invalid},
      {"an empty batch", "[]", invalid},
      {"a bare string", R"("ping")", invalid},
      {"no version", R"({"id":1,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"another version", R"({"jsonrpc":"1.0","id":1,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"a version number", R"({"jsonrpc":2.0,"id":1,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"a request without an id", R"({"jsonrpc":"2.0","method":"tools/list"})", invalid},
      {"a null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", invalid},
      {"an object id", R"({"jsonrpc":"2.0","id":{},"method":"ping"})", invalid},
      {"a fractional id", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", invalid},
      {"no method", R"({"jsonrpc":"2.0","id":1})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"a method number", R"({"jsonrpc":"2.0","id":1,"method":7})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request"}})"},
      {"params as an array", R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[1]})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"Invalid params"}})"},
      {"a notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "(none)"},
      {"a client's response", R"({"jsonrpc":"2.0","id":4,"result":{}})", "(none)"},
      {"a large id", R"({"jsonrpc":"2.0","id":-9223372036854775808,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":-9223372036854775808,"result":{}})"},
  };
  // One handler takes the whole table, so each case also shows that the bad lines before it left
  // the handler working.
  for (const Case& c : cases) EXPECT_EQ(answer(server, c.line), c.reply) << c.name;

  // Ten megabytes in one string: read, answered, not echoed unless it is the method.
  const std::string big(10 * 1024 * 1024, 'x');
  EXPECT_EQ(answer(server,
                   R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"pad":")" + big + R"("}})"),
            R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(answer(server, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" +
                               big + R"("}})"),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32602,"message":"tool not found"}})");
  // An unknown method is the one case here where the big string comes back, since the error
  // message is the method name.
  const std::string unknown = answer(server, R"({"jsonrpc":"2.0","id":1,"method":")" + big + "\"}");
  EXPECT_TRUE(
      unknown.starts_with(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"xxx)"));
  // The envelope around the name is 61 bytes: 58 up to the opening quote of the message and 3 for
  // the closing quote and two braces. The name is therefore neither cut nor escaped.
  EXPECT_EQ(unknown.size(), big.size() + 61);

  EXPECT_EQ(answer(server, R"({"jsonrpc":"2.0","id":5,"method":"ping"})"),
            R"({"jsonrpc":"2.0","id":5,"result":{}})")
      << "the connection goes on";
}

}  // namespace
}  // namespace orbel::desktop::local_agents
