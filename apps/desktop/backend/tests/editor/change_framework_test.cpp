// The editor skeleton: the revision check, the change set every command stores, the content
// builders, the lock, and that a refused command leaves everything as it was.

#include "editor/change_framework_internal.hpp"

#include "editor/block_commands_internal.hpp"
#include "editor/editor_errors_internal.hpp"
#include "editor/editor_test_support.hpp"
#include "orbel/core/document/block_body.hpp"
#include "orbel/storage/documents/change_sets.hpp"

namespace orbel::desktop::editor {
namespace {

using core::BlockKind;
using testing::EditorTest;
using testing::expect_error;

// The tests on this fixture use `delete_block` as the sample command, since the revision check,
// the stored change set and the lock do not depend on which command runs. The content builders
// further down need no stored document, so they are plain `TEST`s.
class ChangeFramework : public EditorTest {};

// The first delete takes the document to revision 1. The second names an existing block with its
// current hash, read back from the store, so the outdated 0 is the only thing wrong with it. The
// change count stays at 1, the one from the first delete.
TEST_F(ChangeFramework, ARevisionBehindIsAConflictNamingBothNumbersAndStoresNothing) {
  auto document = seed("a\n\nb\n");
  ASSERT_TRUE(delete_block(state(), document.id, document.blocks[1].id,
                           document.blocks[1].content_hash, 0));
  auto after = stored(document.id);
  ASSERT_EQ(after.revision, 1);
  expect_error(delete_block(state(), document.id, after.blocks[0].id, after.blocks[0].content_hash,
                            0),
               "REVISION_CONFLICT", "文档已变化：预期 revision 0，当前为 1");
  EXPECT_EQ(stored(document.id), after);
  EXPECT_EQ(change_count(document.id), 1);
}

// The document has to be loaded before a block can be looked up in it, so the answer is about the
// document even though block "b" does not exist either.
TEST_F(ChangeFramework, AMissingDocumentIsNotFound) {
  auto result = delete_block(state(), "no-such-document", "b", "h", 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "NOT_FOUND");
  EXPECT_EQ(result.error().message, "找不到目标文档或内容，请刷新后重试。");
}

TEST_F(ChangeFramework, StoresOneHumanChangeSetAgainstTheLoadedRevision) {
  auto document = seed("a\n\nb\n");
  auto result = delete_block(state(), document.id, document.blocks[0].id,
                             document.blocks[0].content_hash, 0);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(change_count(document.id), 1);
  // Reads the stored payload itself rather than the command's answer, so the fields below are
  // checked as they were saved. The returned `change_id` must lead to that row.
  auto row = repository().connection().query_one(
      "SELECT payload_json FROM changesets WHERE change_id = ?1", {result->change_id},
      [](const storage::Row& r) { return r.column_text(0); });
  ASSERT_TRUE(row);
  auto change = core::deserialize_change_set(*row);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->actor, core::ChangeActor::Human);
  // The base is the revision the change was made against, so it stays one behind the result: base
  // 0 gives document revision 1.
  EXPECT_EQ(change->base_revision, 0);
  EXPECT_FALSE(change->task_id);
  EXPECT_FALSE(change->undoes_change_id);
  EXPECT_EQ(change->workspace_id, document.workspace_id);
  EXPECT_EQ(change->device_id, repository().default_device_id());
  EXPECT_EQ(result->document.revision, 1);
  // The change is undoable like any other.
  auto undone = storage::undo_latest_change(repository(), document.id, result->change_id);
  ASSERT_TRUE(undone);
  EXPECT_EQ(texts(undone->document), texts(document));
}

// The revision matches and the block exists, so nothing stops the call before the commit, where
// the hash is compared. The caller gets the general message, with no hint of which block was
// stale.
TEST_F(ChangeFramework, AStaleHashCarriedIntoTheCommitIsAnInvalidChange) {
  auto document = seed("a\n\nb\n");
  auto result = delete_block(state(), document.id, document.blocks[0].id, "stale", 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "INVALID_CHANGE");
  EXPECT_EQ(result.error().message, "文档内容已发生变化或数据无效，请刷新后重试。");
  EXPECT_EQ(stored(document.id), document);
  EXPECT_EQ(change_count(document.id), 0);
}

TEST_F(ChangeFramework, APoisonedRepositoryLockAnswersUnavailable) {
  auto document = seed("a\n");
  // The document is seeded first, while the repository can still be used. Everything passed
  // afterwards is valid, so the lock alone causes the refusal.
  state().document_repository.poison_for_testing();
  auto result = delete_block(state(), document.id, document.blocks[0].id,
                             document.blocks[0].content_hash, 0);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "LOCAL_STATE_UNAVAILABLE");
  // `rfind` with position 0 can match only at the start, so this is a prefix check: the message
  // may carry more detail after these words.
  EXPECT_EQ(result.error().message.rfind("document repository is unavailable", 0), 0u);
}

TEST(BlockContentForKind, BuildsTheContentOfEachKindTheUserCanChoose) {
  // The language is present but empty in both the properties and the body; it is not left out.
  auto code = empty_block_content_for_kind(BlockKind::CodeBlock);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->properties, (core::JsonObject{{"language", core::JsonValue("")}}));
  EXPECT_EQ(code->body, core::BlockBody(core::CodeContent{"", ""}));
  EXPECT_EQ(code->markdown_source, "");

  // The one kind here whose source differs from its text: the source is "---" while the text is
  // empty.
  auto rule = empty_block_content_for_kind(BlockKind::ThematicBreak);
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->content, "");
  EXPECT_EQ(rule->markdown_source, "---");
  EXPECT_FALSE(rule->body);
  EXPECT_TRUE(rule->properties.empty());

  auto todo = empty_block_content_for_kind(BlockKind::Todo);
  ASSERT_TRUE(todo);
  EXPECT_EQ(todo->properties, (core::JsonObject{{"checked", core::JsonValue(false)}}));
  auto ordered = block_content_for_kind(BlockKind::OrderedListItem, "**x**");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->properties, (core::JsonObject{{"ordinal", core::JsonValue(1)}}));
  EXPECT_EQ(ordered->content, "x");
  EXPECT_EQ(ordered->markdown_source, "**x**");
  EXPECT_FALSE(ordered->original_markdown);

  struct Refusal {
    BlockKind kind;
    std::string_view text;
    std::string_view message;
  };
  // A thematic break is refused for having text, since the empty one above is accepted. A table is
  // refused even with empty text, and a paragraph for the NUL inside it. The explicit length 3
  // keeps that NUL in the view.
  for (const Refusal& r : {Refusal{BlockKind::ThematicBreak, "x", "分隔线不能包含正文"},
                           Refusal{BlockKind::Table, "", "请通过表格命令创建表格"},
                           Refusal{BlockKind::Paragraph, std::string_view("a\0b", 3),
                                   "段落内容无效，请调整后重试"}}) {
    expect_error(block_content_for_kind(r.kind, r.text), "INVALID_BLOCK", r.message);
  }
}

TEST(ValidateEditedBlock, KeepsTheBlocksPropertiesUnderTheNewSource) {
  auto todo = testing::inline_block(BlockKind::Todo, "old",
                                    core::JsonObject{{"checked", core::JsonValue(true)},
                                                     {"indent", core::JsonValue(2)}});
  auto edited = validate_edited_block(todo, BlockKind::Todo, "*new*");
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->properties, todo.properties);
  EXPECT_EQ(edited->content, "new");
  EXPECT_EQ(edited->markdown_source, "*new*");
  expect_error(validate_edited_block(todo, BlockKind::Todo, std::string_view("\0", 1)),
               "INVALID_BLOCK", "段落内容无效，请调整后重试");
}

// The edit gives only the code. "rust" is carried over from the parsed block, and `*x*` keeps its
// asterisks because code is not read as inline Markdown.
TEST(ValidateEditedBlock, ACodeBlockKeepsItsSourceAsCodeInItsLanguage) {
  auto code = core::parse_markdown_blocks("```rust\nfn main() {}\n```\n");
  ASSERT_TRUE(code);
  auto edited = validate_edited_block(code->front(), BlockKind::CodeBlock, "let *x* = 1;");
  ASSERT_TRUE(edited) << edited.error().message;
  EXPECT_EQ(edited->content, "let *x* = 1;");
  EXPECT_EQ(edited->body, core::BlockBody(core::CodeContent{"let *x* = 1;", "rust"}));
  EXPECT_EQ(edited->properties, code->front().properties);
}

}  // namespace
}  // namespace orbel::desktop::editor
