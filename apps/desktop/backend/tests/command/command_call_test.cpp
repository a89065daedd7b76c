// Decoding of command arguments by kind, and the rule that the earliest refused parameter in the
// command's order is the one answered.

#include "command/command_call.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "shared/commands_test_support.hpp"
#include "window_chrome/appearance_internal.hpp"
#include "orbel/core/json/json_reader.hpp"

namespace orbel::desktop::commands {
namespace {

using testing::Answer;
using testing::make_invocation;

// Runs one binding against a made-up invocation and returns a copy of the answer. The command name
// matters only for the refusal texts, which quote it.
Answer call_with(std::string_view args, const std::function<void(CommandCall&)>& binding,
                 std::string command = "split_block") {
  // The answer is shared with the invocation. The inner block ends both the invocation and the
  // call before the answer is copied, so anything they still do at their end is already in the
  // copy.
  auto answer = std::make_shared<Answer>();
  {
    auto invocation = make_invocation(std::move(command), args, answer);
    CommandCall call(invocation);
    binding(call);
  }
  return *answer;
}

// The text of a rejection that the shell wrote as a JSON string.
std::string rejection_text(const Answer& answer) {
  EXPECT_TRUE(answer.value && !answer.value->ok());
  // The rejection is parsed and not compared raw, because a decoder message such as string "true"
  // has its quotes escaped in the JSON text. Text that is no JSON string comes back marked, so the
  // caller's comparison fails with the raw answer in view.
  auto value = core::parse_json(answer.json());
  if (!value || !value->is_string()) return "<not a JSON string: " + answer.json() + ">";
  return value->as_string();
}

// Reads the argument "v" with the decoder of one kind and answers what it read, as JSON.
using KindReader = std::function<void(CommandCall&)>;

// The reader answers with the decoded value written back as JSON, so a case can check what was
// understood and not only that it was accepted.
template <class T>
KindReader required_kind() {
  return [](CommandCall& call) {
    auto v = call.value<T>("v");
    // The value may be looked at only after this check. A refused argument leaves nothing to read,
    // and the refusal is reported without further help from the binding.
    if (call.failed()) return;
    call.answer_json(core::to_json_string(*v));
  };
}

// Two levels of optional are in play: the outer one says whether decoding worked, the inner one
// whether there was a value. A missing key and an explicit null both give an empty inner one,
// which is written as null. A value of the wrong type is still refused.
template <class T>
KindReader optional_kind() {
  return [](CommandCall& call) {
    auto v = call.optional_value<T>("v");
    if (call.failed()) return;
    call.answer_json(core::to_json_string(*v));
  };
}

// Exactly one of the last two members is set in a case. The error is a fragment to be found in the
// message, so it may be shorter than the full decoder text.
struct KindCase {
  const char* label;
  KindReader reader;
  const char* args;
  const char* answer;  // the JSON answered, or null when the call is refused ...
  const char* error;   // ... with this decoder message
};

TEST(CommandArguments, EachKindAcceptsOnlyItsOwnValues) {
  const KindReader text = required_kind<std::string>();
  const KindReader optional_text = optional_kind<std::string>();
  const KindReader boolean = required_kind<bool>();
  const KindReader i64 = required_kind<std::int64_t>();
  const KindReader u64 = required_kind<std::uint64_t>();
  const KindReader number = required_kind<double>();
  const KindReader enumeration = required_kind<window_chrome::AppearancePreference>();
  const KindReader optional_enumeration = optional_kind<window_chrome::AppearancePreference>();
  const KindReader texts = required_kind<std::vector<std::string>>();

  // Integers must be spelled as integers, so 3.0 and 1e2 are refused for i64 although they are
  // whole. The bounds are exact: 9223372036854775807 reads as i64 and one more does not, and
  // 18446744073709551615 is the largest u64. A double takes the integer 12 and writes it back as
  // 12.0. An enumeration accepts its name as text or as an object with that single key and null;
  // any other value under the key is refused, and case counts.
  const std::vector<KindCase> cases = {
      {"empty text", text, R"({"v":""})", R"("")", nullptr},
      {"text", text, R"({"v":"数据"})", R"("数据")", nullptr},
      {"text null", text, R"({"v":null})", nullptr, "invalid type: null, expected a string"},
      {"text missing", text, R"({"w":"x"})", nullptr, "missing required key"},
      {"text number", text, R"({"v":5})", nullptr, "invalid type: integer `5`, expected a string"},
      {"optional text missing", optional_text, R"({})", "null", nullptr},
      {"optional text null", optional_text, R"({"v":null})", "null", nullptr},
      {"optional text", optional_text, R"({"v":"x"})", R"("x")", nullptr},
      {"optional text number", optional_text, R"({"v":1})", nullptr,
       "invalid type: integer `1`, expected a string"},
      {"boolean", boolean, R"({"v":false})", "false", nullptr},
      {"boolean as text", boolean, R"({"v":"true"})", nullptr,
       "invalid type: string \"true\", expected a boolean"},
      {"boolean as number", boolean, R"({"v":1})", nullptr,
       "invalid type: integer `1`, expected a boolean"},
      {"i64 negative", i64, R"({"v":-1})", "-1", nullptr},
      {"i64 largest", i64, R"({"v":9223372036854775807})", "9223372036854775807", nullptr},
      {"i64 one past", i64, R"({"v":9223372036854775808})", nullptr,
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"i64 fraction", i64, R"({"v":3.5})", nullptr,
       "invalid type: floating point `3.5`, expected i64"},
      {"i64 whole float", i64, R"({"v":3.0})", nullptr,
       "invalid type: floating point `3.0`, expected i64"},
      {"i64 exponent", i64, R"({"v":1e2})", nullptr, "expected i64"},
      {"i64 as text", i64, R"({"v":"3"})", nullptr, "invalid type: string \"3\", expected i64"},
      {"u64 largest", u64, R"({"v":18446744073709551615})", "18446744073709551615", nullptr},
      {"u64 negative", u64, R"({"v":-1})", nullptr, "expected u64"},
      {"number from integer", number, R"({"v":12})", "12.0", nullptr},
      {"number", number, R"({"v":0.8})", "0.8", nullptr},
      {"number as text", number, R"({"v":"12"})", nullptr, "invalid type: string \"12\""},
      {"enumeration", enumeration, R"({"v":"dark"})", R"("dark")", nullptr},
      {"enumeration object form", enumeration, R"({"v":{"dark":null}})", R"("dark")", nullptr},
      {"enumeration wrong case", enumeration, R"({"v":"Dark"})", nullptr,
       "unknown variant `Dark`"},
      {"enumeration object with a value", enumeration, R"({"v":{"dark":1}})", nullptr,
       "invalid type"},
      {"optional enumeration null", optional_enumeration, R"({"v":null})", "null", nullptr},
      {"list of texts", texts, R"({"v":["a","b"]})", R"(["a","b"])", nullptr},
      {"list with a number", texts, R"({"v":["a",1]})", nullptr,
       "invalid type: integer `1`, expected a string"},
      {"list as text", texts, R"({"v":"a"})", nullptr, "expected a sequence"},
  };
  for (const auto& c : cases) {
    // Names the case in each failure below, since many cases share the same reader and message.
    SCOPED_TRACE(c.label);
    const Answer answer = call_with(c.args, c.reader);
    ASSERT_TRUE(answer.value.has_value());
    // A null pointer selects the refusal branch, so a case that expects the JSON value null has to
    // spell it as the text "null".
    if (c.answer != nullptr) {
      ASSERT_TRUE(answer.ok()) << answer.json();
      EXPECT_EQ(answer.json(), c.answer);
    } else {
      EXPECT_EQ(answer.value->shell_error, shell::ShellError::Kind::InvalidArgument);
      const std::string refused = rejection_text(answer);
      // The front part is the same for each kind and names the parameter and the command; the
      // decoder's own message follows the colon.
      EXPECT_TRUE(refused.starts_with("invalid argument `v` of command split_block: ")) << refused;
      EXPECT_NE(refused.find(c.error), std::string::npos) << refused;
    }
  }
}

// The parameters of split_block, in its order; counts how often the body ran.
void split_block_like(CommandCall& call, int& body_runs) {
  // All six parameters are read before the one check, with no test in between. This works because
  // a call that has failed keeps its first refusal: later reads neither replace it nor add to it.
  // The order of these lines therefore decides which parameter is named and must match the
  // command's order.
  auto document_id = call.text("documentId");
  auto block_id = call.text("blockId");
  auto before = call.text("beforeContent");
  auto after = call.text("afterContent");
  auto hash = call.text("expectedHash");
  auto revision = call.i64("expectedRevision");
  // Without this return the body would run on arguments that were never decoded.
  if (call.failed()) return;
  ++body_runs;
  call.answer_json(core::to_json_string(*revision));
}

TEST(CommandArguments, TheEarliestRefusedParameterIsAnsweredAndTheBodyDoesNotRun) {
  struct Case {
    const char* args;
    const char* key;  // the parameter named in the answer; null: accepted
  };
  // The last case lacks five of the six parameters, and documentId is named because it is read
  // first. In the second, blockId holds 7 and expectedRevision 3.5; the text decoder for blockId
  // runs earlier, so the revision is not mentioned.
  const std::vector<Case> cases = {
      {R"({"documentId":"d","blockId":"b","beforeContent":"","afterContent":"",)"
       R"("expectedHash":"h","expectedRevision":3})",
       nullptr},
      // Two bad parameters: the first in the command's order wins, whatever the object's order.
      {R"({"expectedRevision":3.5,"documentId":"d","blockId":7,"beforeContent":"",)"
       R"("afterContent":"","expectedHash":"h"})",
       "blockId"},
      {R"({"documentId":"d","blockId":"b","beforeContent":"","afterContent":"",)"
       R"("expectedHash":"h","expectedRevision":3.5})",
       "expectedRevision"},
      {R"({"documentId":"d","blockId":"b","beforeContent":"","afterContent":"",)"
       R"("expectedHash":"h","expectedRevision":"3"})",
       "expectedRevision"},
      {R"({"blockId":"b"})", "documentId"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // Starts at zero for each case, so the checks below can tell one run of the body from none.
    int body_runs = 0;
    const Answer answer =
        call_with(c.args, [&](CommandCall& call) { split_block_like(call, body_runs); });
    if (c.key == nullptr) {
      EXPECT_TRUE(answer.ok());
      EXPECT_EQ(answer.json(), "3");
      EXPECT_EQ(body_runs, 1);
      continue;
    }
    EXPECT_EQ(body_runs, 0);
    // The comparison ends at the command name and leaves the decoder's reason open, as only the
    // choice of the parameter matters here.
    EXPECT_TRUE(rejection_text(answer).starts_with(std::string("invalid argument `") + c.key +
                                                   "` of command split_block"))
        << rejection_text(answer);
  }
}

TEST(CommandArguments, ARawBodyHasNoKeyedArguments) {
  auto answer = std::make_shared<Answer>();
  {
    auto invocation = make_invocation("create_source_file", "{}", answer);
    // The length is given explicitly because the literal starts with a zero byte; built from the
    // bare pointer, the string would be empty. The raw body replaces the JSON payload that the
    // invocation was made with.
    invocation.request.payload = shell::RawBody{std::string("\0\0\0\2{}", 6), {}};
    CommandCall call(invocation);
    // An optional argument simply counts as absent in a raw body: the read succeeds and the inner
    // optional is empty. The call is still good afterwards, so the failure checked below comes
    // from the required read alone.
    auto optional = call.optional_text("fileName");
    ASSERT_TRUE(optional.has_value());
    EXPECT_FALSE(optional->has_value());
    (void)call.text("fileName");
    EXPECT_TRUE(call.failed());
  }
  EXPECT_NE(rejection_text(*answer).find("missing required key"), std::string::npos);
}

TEST(CommandArguments, AStateThatIsNotManagedIsTheShellsStateError) {
  // Looking up a state needs an app to ask, so this test hands the invocation a running one and
  // its window.
  testing::RunningTestApp running;
  // A type local to this test can't have been registered with the app, so the lookup is bound to
  // miss.
  struct NeverManaged {};
  auto answer = std::make_shared<Answer>();
  {
    // The number 5 is wrong on purpose, as taskId is read as text. Were it reported, the answer
    // would be an argument error and not the state error expected below.
    auto invocation = make_invocation("get_task", R"({"taskId":5})", answer,
                                      running.app().get_window("main"), &running.app());
    CommandCall call(invocation);
    // A missing state gives a null pointer and marks the call as failed, so a binding has to check
    // the call before it uses the pointer.
    EXPECT_EQ(call.state<NeverManaged>("state"), nullptr);
    // The argument after the missing state is not read, so its bad value goes unreported.
    (void)call.text("taskId");
  }
  EXPECT_EQ(answer->value->shell_error, shell::ShellError::Kind::StateNotManaged);
  // The refusal quotes the parameter name passed to the lookup, not the type that was asked for.
  EXPECT_NE(rejection_text(*answer).find("`state` of command get_task"), std::string::npos);
}

}  // namespace
}  // namespace orbel::desktop::commands
