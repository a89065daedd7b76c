// The editor commands as the shell reaches them: argument decoding in the command's order, and
// the written answer.

#include "editor/bindings.hpp"

#include "orbel/storage/workspace/open.hpp"
#include "shared/commands_test_support.hpp"
#include "app/command_table.hpp"
#include "editor/editor_test_support.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::editor {

// The clock the databases of these tests are opened with.
const core::SystemClock kTestClock{};

namespace {

using desktop::testing::Answer;

// Runs the commands through the app's dispatcher with JSON arguments, as a caller in the shell
// would, and reads the written JSON back. The app and the inherited helpers share one state, so a
// test can seed a document directly, change it through `call` and check it with `stored`.
class EditorBindings : public testing::EditorTest {
 protected:
  // The order matters: the base fixture is set up first, then the app is built and given its own
  // `AppState` over an in-memory database, and last `use_state` points the helpers at that state.
  // Without the last step `seed` would write to a different repository from the one the dispatched
  // commands read.
  void SetUp() override {
    EditorTest::SetUp();
    shell::Builder builder;
    auto built = builder.build(desktop::testing::test_context().shell);
    ASSERT_TRUE(built) << built.error().message;
    app_ = std::move(*built);
    auto repository = storage::open_memory_database(kTestClock);
    ASSERT_TRUE(repository);
    app_->manage<commands::AppState>(
        commands::AppStateParts{std::move(*repository), "/nonexistent/sources"});
    use_state(*app_->try_state<commands::AppState>());
  }

  // Dispatches `command` with the JSON object `args`; answers what the call was answered.
  Answer call(const std::string& command, const std::string& args) {
    // Shared with the invocation, which fills it in when the command answers. The value is checked
    // as soon as the dispatch returns, so this helper suits only commands that answer before then.
    // The checks are `EXPECT`s because a function that returns a value cannot use `ASSERT`.
    auto answer = std::make_shared<Answer>();
    auto invocation = desktop::testing::make_invocation(command, args, answer, nullptr, app_.get());
    EXPECT_TRUE(app::dispatch_invoke(invocation)) << command;
    EXPECT_TRUE(answer->value.has_value()) << command;
    return *answer;
  }

  // Returns the text as a complete JSON string, with quotes and escapes, ready to be joined into
  // an argument object.
  static std::string quoted(std::string_view text) {
    std::string out;
    core::write_json_string(out, text);
    return out;
  }

  // Owns the state the inherited helpers work on, so it has to stay alive for as long as a test
  // uses them.
  std::unique_ptr<shell::App> app_;
};

TEST_F(EditorBindings, AnUpdateAnswersTheDocumentWithoutAFocusKey) {
  auto document = seed("a\n");
  const auto& block = document.blocks[0];
  auto answer = call("update_block", "{\"documentId\":" + quoted(document.id) + ",\"blockId\":" +
                                         quoted(block.id) + ",\"content\":\"b\",\"expectedHash\":" +
                                         quoted(block.content_hash) + "}");
  ASSERT_TRUE(answer.ok()) << answer.json();
  auto value = core::parse_json(answer.json());
  ASSERT_TRUE(value && value->is_object());
  const auto& object = value->as_object();
  // Exactly two keys: a command without a focus block leaves `focusBlockId` out instead of writing
  // null.
  EXPECT_EQ(object.size(), 2u);
  EXPECT_TRUE(object.contains("document"));
  EXPECT_TRUE(object.contains("changeId"));
  // A prefix check on the raw text, since a parsed object would not show the order: `document`
  // comes first in the answer and `id` first in the document.
  EXPECT_EQ(answer.json().rfind("{\"document\":{\"id\":" + quoted(document.id), 0), 0u);
  EXPECT_EQ(stored(document.id).blocks[0].content, "b");
}

TEST_F(EditorBindings, AFocusedAnswerEndsWithTheFocusBlock) {
  auto document = seed("a\n");
  const auto& block = document.blocks[0];
  // Splitting "a" into "a" and "" leaves an empty second block, and that one gets the focus. Its
  // id is new, so the test has to read it from the stored document.
  auto answer = call("split_block", "{\"documentId\":" + quoted(document.id) + ",\"blockId\":" +
                                        quoted(block.id) +
                                        ",\"beforeContent\":\"a\",\"afterContent\":\"\","
                                        "\"expectedHash\":" +
                                        quoted(block.content_hash) + ",\"expectedRevision\":0}");
  ASSERT_TRUE(answer.ok()) << answer.json();
  const auto after = stored(document.id);
  EXPECT_TRUE(answer.json().ends_with(",\"focusBlockId\":" + quoted(after.blocks[1].id) + "}"));
}

// Decoding errors must end the call before the command touches the document. Most rows name a
// block "b" with hash "h" that do not exist, so a call that reached the body would fail with an
// error of its own and not name the bad argument.
TEST_F(EditorBindings, ARefusedArgumentStopsTheCallBeforeTheBody) {
  auto document = seed("a\n\nb\n");
  const std::string doc = "\"documentId\":" + quoted(document.id);
  const std::string ids = ",\"selectedBlockIds\":[" + quoted(document.blocks[0].id) +
                          "],\"selectedExpectedHashes\":[" +
                          quoted(document.blocks[0].content_hash) + "]";
  struct Case {
    std::string command;
    std::string args;
    std::string_view key;  // the argument the refusal names
  };
  // The rows cover a fraction and a string where a whole number is due, a negative index, an
  // unknown name, a wrong type and a missing key. Arguments are decoded one after another and the
  // first failure ends it. So the first `move_block` row is refused for `blockId`, although its
  // `targetIndex` is -1 and its revision is missing, and the short `cut_blocks` row for the number
  // in its id list, not for the arguments it lacks.
  const std::vector<Case> cases = {
      {"split_block", "{" + doc + ",\"blockId\":\"b\",\"beforeContent\":\"\",\"afterContent\":\"\","
                      "\"expectedHash\":\"h\",\"expectedRevision\":3.5}",
       "expectedRevision"},
      {"split_block", "{" + doc + ",\"blockId\":\"b\",\"beforeContent\":\"\",\"afterContent\":\"\","
                      "\"expectedHash\":\"h\",\"expectedRevision\":\"3\"}",
       "expectedRevision"},
      // The earliest bad argument is the one named.
      {"move_block", "{" + doc + ",\"blockId\":1,\"expectedHash\":\"h\",\"targetIndex\":-1}",
       "blockId"},
      {"move_block", "{" + doc + ",\"blockId\":\"b\",\"expectedHash\":\"h\",\"targetIndex\":-1,"
                     "\"expectedRevision\":0}",
       "targetIndex"},
      {"insert_block", "{" + doc + ",\"afterBlockId\":null,\"expectedRevision\":0,\"kind\":\"Todo\"}",
       "kind"},
      {"set_todo_checked", "{" + doc + ",\"blockId\":\"b\",\"content\":\"x\",\"checked\":\"yes\","
                           "\"expectedHash\":\"h\",\"expectedRevision\":0}",
       "checked"},
      {"cut_blocks", "{" + doc + ids + ",\"beforeContent\":\"\",\"afterContent\":\"\","
                     "\"replacement\":{\"kind\":\"bold\"},\"expectedRevision\":0}",
       "replacement"},
      {"cut_blocks", "{" + doc + ",\"selectedBlockIds\":[1],\"selectedExpectedHashes\":[]}",
       "selectedBlockIds"},
      {"apply_editor_command", "{" + doc + ",\"selection\":[],\"editorCommand\":{\"command\":"
                               "\"indentList\",\"delta\":200},\"expectedRevision\":0}",
       "editorCommand"},
      {"paste_markdown", "{" + doc + ",\"blockId\":\"b\",\"beforeContent\":\"\",\"afterContent\":"
                         "\"\",\"expectedHash\":\"h\",\"expectedRevision\":0}",
       "markdown"},
  };
  for (const Case& c : cases) {
    auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer.ok()) << c.command;
    // The answer has to name both the argument and the command; the rest of the wording is left
    // open.
    EXPECT_NE(answer.json().find(std::string(c.key)), std::string::npos)
        << c.command << ": " << answer.json();
    EXPECT_NE(answer.json().find(c.command), std::string::npos) << answer.json();
  }
  // One comparison after all the rows is enough, because they share the document and any stored
  // change would still show.
  EXPECT_EQ(stored(document.id), document);
}

TEST_F(EditorBindings, ACutRunsWithAnAbsentOrNullReplacement) {
  // Each fragment brings its own leading comma, so the empty one leaves valid JSON with the key
  // absent. Absent and null must both be accepted, as must a real replacement.
  for (std::string_view replacement : {"", ",\"replacement\":null",
                                       ",\"replacement\":{\"kind\":\"paragraphBreak\"}"}) {
    // The call keeps "a" and "c" of "abc", so the cut takes out "b". A new document per round
    // keeps the expected revision 0 true after the earlier cuts.
    auto document = seed("abc\n");
    const auto& block = document.blocks[0];
    auto answer = call("cut_blocks", "{\"documentId\":" + quoted(document.id) +
                                         ",\"selectedBlockIds\":[" + quoted(block.id) +
                                         "],\"selectedExpectedHashes\":[" +
                                         quoted(block.content_hash) +
                                         "],\"beforeContent\":\"a\",\"afterContent\":\"c\"" +
                                         std::string(replacement) + ",\"expectedRevision\":0}");
    ASSERT_TRUE(answer.ok()) << replacement << ": " << answer.json();
  }
}

TEST_F(EditorBindings, ABodyRefusalIsAnsweredAsItsCommandError) {
  auto document = seed("a\n");
  auto answer = call("delete_block", "{\"documentId\":" + quoted(document.id) +
                                         ",\"blockId\":\"missing\",\"expectedHash\":\"h\","
                                         "\"expectedRevision\":0}");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.json(), R"({"code":"BLOCK_NOT_FOUND","message":"目标段落不存在"})");
}

// Looks each command up by the name the shell uses, so a renamed or dropped table entry fails
// here. A new editor command has to be added to this list by hand.
TEST_F(EditorBindings, EveryEditorCommandHasItsBinding) {
  for (std::string_view name :
       {"update_block", "set_todo_checked", "insert_block", "insert_mermaid_block", "delete_block",
        "move_block", "merge_block_backward", "paste_markdown", "apply_editor_command",
        "cut_blocks", "split_block"}) {
    const auto* entry = commands::find_command(app::command_table(), name);
    // Must be an `ASSERT`, since the next lines dereference `entry`.
    ASSERT_NE(entry, nullptr) << name;
    // `call` relies on this kind: it reads the answer as soon as the dispatch returns.
    EXPECT_EQ(entry->kind, commands::CommandKind::Sync) << name;
    EXPECT_NE(entry->binding, nullptr) << name;
  }
}

}  // namespace
}  // namespace orbel::desktop::editor
