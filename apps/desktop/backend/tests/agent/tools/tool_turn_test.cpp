/*
 * Feeds gateway reply bodies to parse_gateway_tool_turn and checks what is accepted and which
 * error is reported otherwise. Small builders assemble a body from JSON fragments, so that a case
 * can spoil one member and leave the rest well formed. A turn is judged against the offered tool
 * set and a limit on calls, and its usage counts must be present in the expected form. Argument
 * hashes are checked to depend on the content of the arguments and not on their layout.
 */
#include "agent/tools/tool_turn_internal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::agent {
namespace {

using Error = ToolTurnError;

// The offered tools. submit_answer is left out, which the "tool not offered" case relies on, and
// submit_proposal is in, for the cases with a terminal call.
const std::vector<std::string> kLoopSet{
    "inspect_document",  "read_blocks", "search_document", "read_draft",
    "apply_draft_patch", "update_plan", "submit_proposal", "finish_without_changes"};

// A call as the gateway sends it; `arguments` is JSON text, quoted here.
std::string call(std::string_view id, std::string_view name, std::string_view arguments,
                 std::string_view type = "function") {
  std::string out = R"({"id":)";
  core::write_json_string(out, id);
  out += R"(,"type":)";
  core::write_json_string(out, type);
  out += R"(,"function":{"name":)";
  core::write_json_string(out, name);
  out += R"(,"arguments":)";
  core::write_json_string(out, arguments);
  out += "}}";
  return out;
}

// Starts with a comma, so that envelope() can append it after the message or leave it out whole.
constexpr std::string_view kUsage = R"(,"usage":{"inputTokens":12,"outputTokens":3})";

// Pastes the fragments in unescaped, and each brings its own comma: message_extra and usage at
// their start, finish at its end. An empty string thus removes the member and still leaves valid
// JSON.
std::string envelope(const std::vector<std::string>& calls, std::string_view message_extra = "",
                     std::string_view finish = R"("finishReason":"tool_calls",)",
                     std::string_view role = "assistant", std::string_view usage = kUsage) {
  std::string out = R"({"requestId":"req-1","model":"m-1",)";
  out += finish;
  out += R"("message":{"role":")";
  out += role;
  out += '"';
  out += message_extra;
  out += R"(,"tool_calls":[)";
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (i > 0) out += ',';
    out += calls[i];
  }
  out += "]}";
  out += usage;
  out += "}";
  return out;
}

std::string one_call(std::string_view arguments = "{}") {
  return envelope({call("c1", "read_draft", arguments)});
}

// Arguments nested `levels` deep in all: the object and arrays inside it.
std::string nested_arguments(int levels) {
  // Three levels give {"a":[[]]}, one object and two arrays. levels must be at least 1, since a
  // negative count would turn into a huge string size.
  return R"({"a":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

TEST(ToolTurn, AcceptsAWellFormedTurn) {
  const std::string body =
      envelope({call("c1", "read_blocks", R"({"blockIds":["b1"]})"),
                call("c2", "read_draft", R"({ "includeDiffSummary" : true })")},
               R"(,"content":"\n  ")");
  // Line ends after the JSON value are accepted, as is the message content made of nothing but
  // white space. The limit of 2 is met exactly by the two calls.
  auto turn = parse_gateway_tool_turn(body + "\n\r\n", kLoopSet, 2);
  ASSERT_TRUE(turn) << tool_turn_error_name(turn.error());
  EXPECT_EQ(turn->request_id, "req-1");
  EXPECT_EQ(turn->model, "m-1");
  ASSERT_EQ(turn->tool_calls.size(), 2u);
  EXPECT_EQ(turn->tool_calls[0].id, "c1");
  EXPECT_EQ(turn->tool_calls[1].name, "read_draft");
  // These arguments are already compact with a single key, so the hash of the canonical form
  // equals the hash of the text as sent.
  EXPECT_EQ(turn->tool_calls[0].argument_hash, core::sha256_hex(R"({"blockIds":["b1"]})"));
  EXPECT_EQ(turn->usage.input_tokens, 12u);
  EXPECT_EQ(turn->usage.output_tokens, 3u);
}

TEST(ToolTurn, ArgumentHashIgnoresKeyOrderAndWhitespace) {
  auto a = parse_gateway_tool_turn(one_call(R"({"b":[1,2.0,"x\ny"],"a":{"d":null,"c":true}})"),
                                   kLoopSet, 1);
  auto b = parse_gateway_tool_turn(
      one_call(" { \"a\" : { \"c\" : true , \"d\" : null } , \"b\" : [ 1 , 2.0 , \"x\\ny\" ] } "),
      kLoopSet, 1);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->tool_calls[0].argument_hash, b->tool_calls[0].argument_hash);
  // The canonical form sorts keys at both levels and drops white space, but keeps the array order
  // and writes 2.0 as 2.0, not as 2.
  EXPECT_EQ(a->tool_calls[0].argument_hash,
            core::sha256_hex(R"({"a":{"c":true,"d":null},"b":[1,2.0,"x\ny"]})"));
  // The hash can be computed again from the parsed arguments alone, without the original text.
  EXPECT_EQ(a->tool_calls[0].argument_hash, tool_call_argument_hash(a->tool_calls[0].arguments));
}

TEST(ToolTurn, RefusalsAndTheirKinds) {
  // The wrapping takes 8 bytes, six before the text and two after it, so 131064 letters bring the
  // total to 131072.
  const std::string big_args = R"({"a":")" + std::string(131'072 - 8, 'x') + R"("})";
  ASSERT_EQ(big_args.size(), 131'072u);
  // The million spaces report BodyTooLarge and not MalformedTurn, so size is checked before
  // parsing. Limits of 0 and 5 are refused although the single call is good. Argument size counts
  // the decoded text including white space: one trailing space takes 131072 bytes over the limit.
  // The bad UTF-8 byte already fails as part of the body, whereas the lone surrogate is found when
  // the arguments are parsed. An escaped NUL is refused in a value but accepted in a key.
  struct Case {
    const char* label;
    std::string body;
    std::uint64_t limit;
    std::optional<Error> error;  // none: accepted
  } cases[] = {
      {"body over 1 MiB", std::string(1'048'577, ' '), 1, Error::BodyTooLarge},
      {"limit 0", one_call(), 0, Error::CallCountOutOfRange},
      {"limit 5", one_call(), 5, Error::CallCountOutOfRange},
      {"not JSON", "{", 1, Error::MalformedTurn},
      {"a second value", one_call() + " {}", 1, Error::MalformedTurn},
      {"finish reason stop",
       envelope({call("c1", "read_draft", "{}")}, "", R"("finishReason":"stop",)"), 1,
       Error::MalformedTurn},
      {"finish reason missing", envelope({call("c1", "read_draft", "{}")}, "", ""), 1,
       Error::MalformedTurn},
      {"role Assistant",
       envelope({call("c1", "read_draft", "{}")}, "", R"("finishReason":"tool_calls",)",
                "Assistant"),
       1, Error::MalformedTurn},
      {"request id with a space",
       [] {
         // envelope() has no parameter for the request id, so the finished body is edited: five
         // characters become six, the last one a space.
         std::string b = one_call();
         b.replace(b.find("req-1"), 5, "req-1 ");
         return b;
       }(),
       1, Error::MalformedTurn},
      {"content with a word", envelope({call("c1", "read_draft", "{}")}, R"(,"content":"hi")"), 1,
       Error::UnexpectedContent},
      {"content null", envelope({call("c1", "read_draft", "{}")}, R"(,"content":null)"), 1,
       std::nullopt},
      {"no calls", envelope({}), 1, Error::CallCountOutOfRange},
      {"no tool_calls member",
       R"({"requestId":"r","model":"m","finishReason":"tool_calls","message":{"role":"assistant"},)"
       R"("usage":{"inputTokens":1,"outputTokens":1}})",
       1, Error::CallCountOutOfRange},
      {"three calls under limit 2",
       envelope({call("c1", "read_draft", "{}"), call("c2", "read_draft", "{}"),
                 call("c3", "read_draft", "{}")}),
       2, Error::CallCountOutOfRange},
      {"type Function", envelope({call("c1", "read_draft", "{}", "Function")}), 1,
       Error::MalformedTurn},
      {"call id with a trailing space", envelope({call("c1 ", "read_draft", "{}")}), 1,
       Error::MalformedTurn},
      {"call id of 161 bytes", envelope({call(std::string(161, 'i'), "read_draft", "{}")}), 1,
       Error::MalformedTurn},
      {"same id, different tools",
       envelope({call("c1", "read_draft", "{}"), call("c1", "read_blocks", "{}")}), 2,
       Error::DuplicateCallId},
      {"tool not offered", envelope({call("c1", "submit_answer", "{}")}), 1, Error::ToolNotOffered},
      {"tool name case", envelope({call("c1", "Read_draft", "{}")}), 1, Error::ToolNotOffered},
      {"arguments an array", one_call("[]"), 1, Error::InvalidArguments},
      {"arguments null", one_call("null"), 1, Error::InvalidArguments},
      {"arguments not JSON", one_call("{"), 1, Error::InvalidArguments},
      {"arguments of 131072 bytes", one_call(big_args), 1, std::nullopt},
      {"arguments of 131073 bytes", one_call(big_args + " "), 1, Error::InvalidArguments},
      {"escaped NUL in a value", one_call(R"({"a":["x\u0000"]})"), 1, Error::InvalidArguments},
      {"escaped NUL in a key", one_call(R"({"a\u0000":1})"), 1, std::nullopt},
      {"invalid UTF-8 in the body", one_call("{\"a\":\"\xff\"}"), 1, Error::MalformedTurn},
      {"lone surrogate in arguments", one_call(R"({"a":"\ud800"})"), 1, Error::InvalidArguments},
      {"127 levels", one_call(nested_arguments(127)), 1, std::nullopt},
      {"128 levels", one_call(nested_arguments(128)), 1, Error::InvalidArguments},
      {"terminal with another call",
       envelope(
           {call("c1", "submit_proposal", R"({"summary":"s"})"), call("c2", "read_draft", "{}")}),
       2, Error::TerminalCallNotAlone},
      {"terminal alone", envelope({call("c1", "submit_proposal", R"({"summary":"s"})")}), 1,
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto turn = parse_gateway_tool_turn(c.body, kLoopSet, c.limit);
    if (c.error) {
      // Asserted, not just expected, because error() may be read only when there is no value.
      ASSERT_FALSE(turn) << c.label;
      EXPECT_EQ(tool_turn_error_name(turn.error()), tool_turn_error_name(*c.error)) << c.label;
    } else {
      EXPECT_TRUE(turn) << c.label << ": " << tool_turn_error_name(turn.error());
    }
  }
}

// The usage counts are part of the reply record: a turn whose body lacks them, or names them
// otherwise, is no turn, however good its calls.
TEST(ToolTurn, TheUsageCountsMustBeTheEnvelopes) {
  const std::string read_draft = call("c1", "read_draft", "{}");
  // Equals the default of envelope(); it has to be spelled out because C++ cannot skip earlier
  // default arguments to reach usage.
  const std::string tool_calls = R"("finishReason":"tool_calls",)";
  // Counts must be unsigned integers written as such: 12.0, -1 and "12" are refused, while 0 and
  // 18446744073709551615, the largest 64-bit value, are accepted. An extra member beside the two
  // counts does no harm, but a repeated "usage" member makes the turn malformed.
  struct Case {
    const char* label;
    std::string_view usage;
    bool accepted;
  } cases[] = {
      {"no usage", "", false},
      {"usage null", R"(,"usage":null)", false},
      {"usage empty", R"(,"usage":{})", false},
      {"the provider's names", R"(,"usage":{"prompt_tokens":12,"completion_tokens":3})", false},
      {"snake case", R"(,"usage":{"input_tokens":12,"output_tokens":3})", false},
      {"no outputTokens", R"(,"usage":{"inputTokens":12})", false},
      {"both forms", R"(,"usage":{"inputTokens":12,"outputTokens":3,"prompt_tokens":99})", true},
      {"inputTokens 0", R"(,"usage":{"inputTokens":0,"outputTokens":3})", true},
      {"a count of 12.0", R"(,"usage":{"inputTokens":12.0,"outputTokens":3})", false},
      {"a count of -1", R"(,"usage":{"inputTokens":-1,"outputTokens":3})", false},
      {"a count as text", R"(,"usage":{"inputTokens":"12","outputTokens":3})", false},
      {"the largest count", R"(,"usage":{"inputTokens":18446744073709551615,"outputTokens":3})",
       true},
      {"usage twice",
       R"(,"usage":{"inputTokens":1,"outputTokens":1},"usage":{"inputTokens":1,"outputTokens":1})",
       false},
  };
  for (const Case& c : cases) {
    auto turn = parse_gateway_tool_turn(
        envelope({read_draft}, "", tool_calls, "assistant", c.usage), kLoopSet, 1);
    if (!c.accepted) {
      ASSERT_FALSE(turn) << c.label;
      EXPECT_EQ(tool_turn_error_name(turn.error()), "MalformedTurn") << c.label;
    } else {
      ASSERT_TRUE(turn) << c.label << ": " << tool_turn_error_name(turn.error());
      // The accepted rows all give outputTokens as 3, so one expected value serves them;
      // inputTokens differs between them.
      EXPECT_EQ(turn->usage.output_tokens, 3u) << c.label;
    }
  }
}

TEST(ToolTurn, BodyOfExactlyOneMebibyteIsRead) {
  std::string body = one_call();
  // Pads with newlines to 1048576 bytes. Together with the refused body of 1048577 bytes this
  // fixes the limit as inclusive.
  body.append(1'048'576 - body.size(), '\n');
  EXPECT_TRUE(parse_gateway_tool_turn(body, kLoopSet, 1));
}

// An identifier has 1 to 160 bytes. White space at its start and an embedded NUL are refused; the
// explicit length of 3 is needed because a plain literal would end at the NUL.
TEST(ToolTurn, IdentifierRule) {
  EXPECT_TRUE(is_valid_tool_identifier("call_1"));
  EXPECT_TRUE(is_valid_tool_identifier(std::string(160, 'x')));
  EXPECT_FALSE(is_valid_tool_identifier(std::string(161, 'x')));
  EXPECT_FALSE(is_valid_tool_identifier(""));
  EXPECT_FALSE(is_valid_tool_identifier("\t"));
  EXPECT_FALSE(is_valid_tool_identifier(" a"));
  EXPECT_FALSE(is_valid_tool_identifier(std::string("a\0b", 3)));
}

}  // namespace
}  // namespace orbel::desktop::agent
