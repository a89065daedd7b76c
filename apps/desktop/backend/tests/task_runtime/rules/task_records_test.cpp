/*
 * Builds task records, task messages and source chunk records from small fixed inputs and compares
 * them with expected fields or exact refusals. A fake clock and one two-block document feed the
 * scope builders, and the resulting scopes go into the record builder, so a task's ID comes from
 * its scope. The message and chunk tests need no scope and probe both sides of the size limits.
 * Refusals are matched by error kind and, where several rules share a kind, by message too.
 */
#include "task_runtime/rules/task_records_internal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbel/core/document/block.hpp"
#include "task_runtime/rules/scope_builders_internal.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using Kind = core::DomainError::Kind;

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Block IDs are derived from the document ID and the position, so "d1" with two texts gets d1-b0
// and d1-b1. The tests below name blocks by these strings, so a change to the pattern breaks their
// scopes.
core::Document document_of(const std::string& id, const std::vector<std::string>& texts) {
  core::Document d;
  d.id = id;
  d.workspace_id = "w1";
  d.title = "Notes";
  d.revision = 2;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    core::BlockContent c;
    c.content = texts[i];
    d.blocks.push_back(*core::new_block_with_id(id + "-b" + std::to_string(i), c));
  }
  return d;
}

class TaskRecordTest : public ::testing::Test {
 protected:
  TaskRecordTest()
      : clock_(*core::Timestamp::from_unix(1'700'000'000, 0)),
        doc_(document_of("d1", {"one", "two"})) {}

  // Gives a valid scope for task "t1" at the asked level. The builders' results are dereferenced
  // unchecked, so the fixture's inputs have to stay acceptable to them.
  core::TaskScope scope_at(core::ScopeLevel level) {
    switch (level) {
      case core::ScopeLevel::Blocks:
        // The range 0 to 3 covers the whole text "one" of the first block.
        return *build_text_selection_scope("t1", "fix", doc_, {{"d1-b0", 0, 3}}, clock_);
      case core::ScopeLevel::Workspace: {
        const std::vector<core::Document> sources = {doc_};
        return *build_workspace_draft_scope("t1", "draft", sources, document_of("out", {""}),
                                            clock_);
      }
      default:
        return *build_document_edit_scope("t1", "add", doc_, "d1-b1", clock_);
    }
  }

  core::FakeClock clock_;
  core::Document doc_;
};

TEST_F(TaskRecordTest, ANewTaskIsQueuedWithItsScopeHashAndEntryPoint) {
  struct Case {
    const char* name;
    core::TaskScope scope;
    core::TaskExecutionMode mode;
    core::TaskEntryPoint entry;
    // Left out by the three fast-edit rows, which therefore also show that a task may have no
    // primary document.
    std::optional<std::string> primary = std::nullopt;
  };
  // Three rows share the FastEdit mode and differ in scope level, so their entry points can only
  // follow from the scope. The loop row adds a primary document.
  const Case cases[] = {
      {"fast edit on blocks", scope_at(core::ScopeLevel::Blocks), core::TaskExecutionMode::FastEdit,
       core::TaskEntryPoint::Inline},
      {"fast edit on a document", scope_at(core::ScopeLevel::Document),
       core::TaskExecutionMode::FastEdit, core::TaskEntryPoint::Document},
      {"fast edit on a workspace", scope_at(core::ScopeLevel::Workspace),
       core::TaskExecutionMode::FastEdit, core::TaskEntryPoint::Workspace},
      {"document loop", *build_document_loop_insert_scope("t1", "add", doc_, "d1-b1", clock_),
       core::TaskExecutionMode::DocumentLoopV1, core::TaskEntryPoint::Document, "d1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = new_task_record("w1", c.primary, c.scope, c.mode, core::TaskPurpose::Edit, clock_);
    ASSERT_TRUE(task) << task.error().debug_string();
    EXPECT_EQ(task->task_id, "t1");
    EXPECT_EQ(task->workspace_id, "w1");
    EXPECT_EQ(task->primary_document_id, c.primary);
    EXPECT_EQ(task->scope, c.scope);
    // Recomputed from the scope that was passed in, so the stored hash has to describe exactly
    // that scope.
    EXPECT_EQ(task->scope_hash, core::task_scope_hash(c.scope));
    EXPECT_EQ(task->entry_point, c.entry);
    EXPECT_EQ(task->execution_mode, c.mode);
    EXPECT_EQ(task->origin, core::TaskOrigin{core::TaskOriginGateway{}});
    EXPECT_EQ(task->status, core::TaskState::Queued);
    EXPECT_EQ(task->attempt, 0);
    // A queued task has no outcome yet; one set field among the four is enough to fail this line.
    EXPECT_FALSE(task->current_proposal_id || task->pause_reason || task->last_error ||
                 task->completed_at);
    EXPECT_EQ(task->created_at, clock_.now());
    EXPECT_EQ(task->updated_at, task->created_at);
  }
  // A primary document is accepted for a fast edit as well, here because d1 lies inside the
  // scope's read set. The refusal test below uses d2 for the opposite case.
  auto with_primary =
      new_task_record("w1", std::string("d1"), scope_at(core::ScopeLevel::Document),
                      core::TaskExecutionMode::FastEdit, core::TaskPurpose::Edit, clock_);
  ASSERT_TRUE(with_primary);
  EXPECT_EQ(with_primary->primary_document_id, "d1");
}

TEST_F(TaskRecordTest, RefusalsInTheirOrder) {
  core::TaskScope blank = scope_at(core::ScopeLevel::Document);
  // U+3000 is the full-width space. An instruction made of it and an ASCII space counts as blank,
  // so a check for ASCII white space alone would let it through.
  blank.instruction = " \u3000";
  // Frozen in the future as well: the blank instruction is named first.
  blank.read_scope.frozen_at = *core::Timestamp::from_unix(1'800'000'000, 0);
  auto refused = new_task_record("w1", std::nullopt, blank, core::TaskExecutionMode::FastEdit,
                                 core::TaskPurpose::Edit, clock_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::InvalidTaskScope);
  EXPECT_EQ(refused.error().message, "task ID and initial instruction are required");

  core::TaskScope future = scope_at(core::ScopeLevel::Document);
  // The fixture's clock stands at 1,700,000,000, so this freeze time lies 100,000,000 seconds
  // ahead of it. With a valid instruction, the time is now the rule that refuses.
  future.read_scope.frozen_at = *core::Timestamp::from_unix(1'800'000'000, 0);
  EXPECT_EQ(new_task_record("w1", std::nullopt, future, core::TaskExecutionMode::FastEdit,
                            core::TaskPurpose::Edit, clock_)
                .error()
                .kind,
            Kind::ScopeNotFrozen);

  auto outside =
      new_task_record("w1", std::string("d2"), scope_at(core::ScopeLevel::Document),
                      core::TaskExecutionMode::FastEdit, core::TaskPurpose::Edit, clock_);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind, Kind::DocumentReadOutOfScope);
  // The error carries the document that was refused, not the task or the one in scope.
  EXPECT_EQ(outside.error().id, "d2");

  // A conversation must not be able to write.
  auto writing =
      new_task_record("w1", std::nullopt, scope_at(core::ScopeLevel::Document),
                      core::TaskExecutionMode::FastEdit, core::TaskPurpose::Conversation, clock_);
  // The same scope is accepted above for the Edit purpose; the purpose alone turns its write
  // access into a refusal.
  ASSERT_FALSE(writing);
  EXPECT_EQ(writing.error().message, "conversation tasks must be strictly read-only");
}

TEST_F(TaskRecordTest, MessagesKeepTheLimitsOfTheirRole) {
  // The user limit counts characters: 4000 of them pass although they take 12,000 bytes, and 4001
  // are refused.
  auto first = task_message_for_new_task("t1", repeat("\u5B57", 4000), clock_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sequence, 0);
  EXPECT_EQ(first->role, core::TaskMessageRole::User);
  EXPECT_EQ(first->task_id, "t1");
  // The ID is made by the builder and not passed in, so its length is what can be checked.
  EXPECT_EQ(first->message_id.size(), 36u);
  EXPECT_EQ(first->created_at, clock_.now());
  EXPECT_EQ(task_message_for_new_task("t1", repeat("\u5B57", 4001), clock_).error().kind,
            Kind::InvalidTaskMessage);

  auto insert = new_answer_insert_message("t1", clock_);
  ASSERT_TRUE(insert);
  // The text is fixed by the builder; the caller supplies just the task ID and the clock.
  EXPECT_EQ(insert->content, "插入讨论回答");
  EXPECT_EQ(insert->sequence, 0);

  // 16,000 characters in 48,000 bytes fit an assistant message.
  auto answer = build_task_message("t1", 3, core::TaskMessageRole::Assistant,
                                   repeat("\u5B57", 16000), clock_);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->sequence, 3);
  struct Case {
    const char* name;
    std::int64_t sequence;
    std::string task_id;
    std::string content;
    Kind kind;
  };
  // A negative sequence and blank content have kinds of their own, while the other rows share
  // InvalidTaskMessage. The NUL row passes the length 3, since a plain literal would end at "a".
  // The last row is 16,001 bytes, far below the 48,000 accepted above, so it is the character
  // count that refuses it.
  const Case cases[] = {
      {"negative sequence", -1, "t1", "hi", Kind::InvalidTaskMessageSequence},
      {"blank content", 1, "t1", " \u3000", Kind::EmptyTaskMessage},
      {"NUL", 1, "t1", std::string("a\0b", 3), Kind::InvalidTaskMessage},
      {"blank task id", 1, " ", "hi", Kind::InvalidTaskMessage},
      {"16,001 characters", 1, "t1", repeat("a", 16001), Kind::InvalidTaskMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = build_task_message(c.task_id, c.sequence, core::TaskMessageRole::Assistant,
                                      c.content, clock_);
    ASSERT_FALSE(message);
    EXPECT_EQ(message.error().kind, c.kind);
  }
}

TEST(SourceChunkRecord, HashesItsFieldsAndKeepsTheChunkRules) {
  auto chunk = new_source_chunk_record("s1", 2, std::nullopt, std::nullopt, "body");
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->id.size(), 36u);
  EXPECT_EQ(chunk->source_file_id, "s1");
  EXPECT_EQ(chunk->ordinal, 2);
  // The source file ID is not part of the hash, so equal chunks of two files hash alike.
  EXPECT_EQ(chunk->content_hash,
            core::source_chunk_content_hash(2, std::nullopt, std::nullopt, "body"));
  auto located = new_source_chunk_record("s1", 0, std::string("Intro"), 4, "body");
  ASSERT_TRUE(located);
  EXPECT_NE(located->content_hash, chunk->content_hash);
  // Four MiB is 4 × 1024 × 1024 = 4,194,304 bytes, and a text of exactly that size still fits. The
  // table below adds one byte and is refused.
  EXPECT_TRUE(
      new_source_chunk_record("s1", 0, std::nullopt, std::nullopt, std::string(4'194'304, 'x')));

  constexpr const char* kLocator = "chunk heading or page number is invalid";
  constexpr const char* kText =
      "chunk text must be non-empty, contain no NUL, and be at most four MiB";
  struct Case {
    const char* name;
    std::int64_t ordinal;
    std::optional<std::string> heading;
    std::optional<std::int64_t> page;
    std::string text;
    const char* message;
  };
  // Page 0 is refused although ordinal 0 is valid: ordinals count from zero, pages do not.
  const Case cases[] = {
      {"blank heading", 0, std::string(" \t"), std::nullopt, "body", kLocator},
      {"page 0", 0, std::nullopt, 0, "body", kLocator},
      {"text over four MiB", 0, std::nullopt, std::nullopt, std::string(4'194'305, 'x'), kText},
      {"blank text", 0, std::nullopt, std::nullopt, "  ", kText},
      {"negative ordinal", -1, std::nullopt, std::nullopt, "body",
       "IDs and a non-negative ordinal are required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = new_source_chunk_record("s1", c.ordinal, c.heading, c.page, c.text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::InvalidSourceChunk);
    // The kind is the same for the whole table, so the message is what shows which rule refused
    // the chunk.
    EXPECT_EQ(refused.error().message, c.message);
  }
}

}  // namespace
}  // namespace orbel::desktop::task_runtime
