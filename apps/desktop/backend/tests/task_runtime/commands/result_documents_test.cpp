// Saving discussion answers and rewrite proposals as new documents, and the title rule.

#include "task_runtime/commands/result_documents_internal.hpp"

#include <gtest/gtest.h>

#include "documents/notebook_commands_internal.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "task_runtime/commands/answer_insert_internal.hpp"
#include "task_runtime/commands/proposal_commands_internal.hpp"
#include "task_runtime/commands/task_commands_test_support.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using storage::TaskDetail;

using storage::TaskProposalStatus;
using testing::expect_refused;

// The title is taken from the first heading that has text, else from the first block with text,
// else from the fallback. Runs of white space become one space, and more than eighty characters
// are cut to eighty with "…" added.
TEST(ResultDocumentTitleTest, TitleRule) {
  const std::string eighty(80, 'x');
  struct Case {
    const char* name;
    std::string markdown;
    std::string expected;
  };
  // In the cut case the input is eighty "x" and one "y"; the result is the eighty "x" plus the
  // ellipsis, so a cut title is itself eighty-one characters long. In the last case the tab and
  // the three spaces each become a single space.
  const std::vector<Case> cases = {
      {"a later heading wins over a first paragraph", "intro\n\nmore\n\n## The  heading",
       "The heading"},
      {"a blank heading is passed over", "#  \n\nbody text", "body text"},
      {"no heading: the first block with text", "first one\n\nsecond", "first one"},
      {"no text at all: the fallback", "---", "Agent 结果"},
      {"eighty characters stay whole", eighty, eighty},
      {"eighty-one are cut", eighty + "y", eighty + "…"},
      {"white space runs collapse", "# a\tb   c", "a b c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto blocks = core::parse_markdown_blocks(c.markdown);
    ASSERT_TRUE(blocks);
    EXPECT_EQ(derive_result_document_title(*blocks, "Agent 结果"), c.expected);
  }
  // A fallback that is itself blank is used unchanged.
  EXPECT_EQ(derive_result_document_title({}, "  "), "  ");
}

TEST(ResultDocumentTitleTest, WriteScopesCompareFieldByField) {
  core::WriteScope a;
  a.note_ids = {"d1"};
  a.block_ids = {"b1", "b2"};
  core::WriteScope b = a;
  EXPECT_TRUE(write_scope_eq(a, b));
  // The same ids in another order make a different scope, so the comparison treats the block list
  // as a sequence and not as a set.
  b.block_ids = {"b2", "b1"};
  EXPECT_FALSE(write_scope_eq(a, b));
  // Starting again from `a` before each change keeps the scopes apart in one field only; otherwise
  // an earlier difference would hide a field that the comparison ignores.
  b = a;
  b.insert_after_block_id = "b1";
  EXPECT_FALSE(write_scope_eq(a, b));
  b = a;
  b.allow_insert_adjacent = true;
  EXPECT_FALSE(write_scope_eq(a, b));
}

class ResultDocumentsTest : public testing::TaskCommandsTest {};

TEST_F(ResultDocumentsTest, AnAnswerBecomesANewDocumentBesideItsSource) {
  // The answer parses into three blocks: the paragraph "前言", the heading "结论" and the paragraph
  // "要点". The title below comes from the heading although a paragraph stands before it.
  const TaskDetail talk = answered_conversation("talk-1", "前言\n\n## 结论\n\n要点");
  auto saved = create_task_result_document_body(state(), "talk-1",
                                                TaskResultAnswer{talk.messages.back().message_id});
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_NE(saved->id, "d1");
  EXPECT_EQ(saved->title, "结论");
  EXPECT_EQ(saved->workspace_id, workspace_);
  // d1 is in no notebook here, so the new document is in none either; the next test covers the
  // other case.
  EXPECT_FALSE(saved->notebook_id.has_value());
  ASSERT_EQ(saved->blocks.size(), 3u);
  EXPECT_EQ(saved->blocks[2].content, "要点");
  // The new document is read back by its id to show that it was stored, and d1 is then read to
  // show that no block was added to it.
  EXPECT_EQ(document(saved->id).blocks.size(), 3u);
  EXPECT_EQ(document().blocks.size(), 3u);
}

TEST_F(ResultDocumentsTest, AResultLandsInTheSourcesNotebook) {
  auto notebook = documents::create_notebook(state(), "项目");
  ASSERT_TRUE(notebook) << notebook.error().message;
  const std::vector<std::string> ids = {"d1"};
  // The result is expected to take over d1's notebook, so d1 has to be moved there before the
  // answer is saved.
  ASSERT_TRUE(documents::move_documents_to_notebook(state(), ids, notebook->id));
  const TaskDetail talk = answered_conversation("talk-1", "要点");
  auto saved = create_task_result_document_body(state(), "talk-1",
                                                TaskResultAnswer{talk.messages.back().message_id});
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(saved->notebook_id, notebook->id);
}

TEST_F(ResultDocumentsTest, APendingRewriteBecomesACompleteDocumentAndStaysPending) {
  // Three spaces replace "alpha" in the first block, which makes that block useless as a source
  // for the title.
  const TaskDetail edit = edit_with_proposal("edit-1", "   ");
  const std::string proposal_id = edit.proposals[0].proposal.id;
  auto saved = create_task_result_document_body(state(), "edit-1", TaskResultProposal{proposal_id});
  ASSERT_TRUE(saved) << saved.error().message;
  // The first block was rewritten blank, so the title comes from the next block with text.
  EXPECT_EQ(saved->title, "beta");
  // The proposal touches one block, yet the saved document has three: it is the whole source with
  // the rewrite applied, including the block outside the task's write scope.
  ASSERT_EQ(saved->blocks.size(), 3u);
  const core::Document source = document();
  for (std::size_t i = 0; i < 3; ++i) {
    // Copied blocks get ids of their own, so an id still points to a block of one document only,
    // and their versions start at 1.
    EXPECT_NE(saved->blocks[i].id, source.blocks[i].id);
    EXPECT_EQ(saved->blocks[i].version, 1);
  }
  EXPECT_EQ(saved->blocks[1].content, "beta");
  EXPECT_EQ(source.blocks[0].content, "alpha");
  EXPECT_EQ(detail("edit-1").proposals[0].status, TaskProposalStatus::Pending);
  // Saving a copy does not use up the proposal: it can still be accepted into d1 afterwards.
  EXPECT_TRUE(accept_task_proposal_body(state(), "edit-1", proposal_id).has_value());
}

TEST_F(ResultDocumentsTest, ARewriteOfASourceEditedSinceIsStale) {
  const TaskDetail edit = edit_with_proposal("edit-1");
  // The third block lies outside both the proposal and the task's write scope, yet editing it
  // makes the rewrite stale. The saved copy would cover the whole document, so a change anywhere
  // in the source matters.
  edit_block(2, "gamma, edited");
  expect_refused(create_task_result_document_body(
                     state(), "edit-1", TaskResultProposal{edit.proposals[0].proposal.id}),
                 "STALE_TASK_RESULT", "原文已经变化，无法保存这版改写，请重新生成");
  EXPECT_EQ(detail("edit-1").proposals[0].status, TaskProposalStatus::Pending);
}

TEST_F(ResultDocumentsTest, RefusedOutcomes) {
  const TaskDetail talk = answered_conversation("talk-1", "答复");
  const TaskDetail rejected = edit_with_proposal("edit-rejected");
  const std::string rejected_id = rejected.proposals[0].proposal.id;
  // Settles the proposal for the cases below. A rejection leaves d1 alone, so the document read
  // next still has the revision and hashes that the insertion needs.
  ASSERT_TRUE(reject_task_proposal_body(state(), "edit-rejected", rejected_id));
  const core::Document d = document();
  // Creates an edit task from the answer, with a proposal that inserts instead of rewriting. It
  // serves two cases: its proposal is no rewrite, and its message does not belong to a discussion.
  auto inserted = create_answer_insert_task_body(
      state(), {"talk-1", talk.messages.back().message_id, "d1", d.revision, d.blocks[0].id,
                d.blocks[0].content_hash});
  ASSERT_TRUE(inserted) << inserted.error().message;
  const std::string insert_task = inserted->task.task_id;
  const std::string insert_proposal = inserted->proposals[0].proposal.id;

  struct Case {
    const char* name;
    std::string task_id;
    TaskResultDocumentInput input;
    std::string_view message;
  };
  // The refusals share one code, so the message alone tells which rule applied. In "talk-1" the
  // first message is the user's instruction and the last is the answer, which is why front() is
  // refused here while back() is accepted elsewhere.
  const std::vector<Case> cases = {
      {"an insertion is no rewrite", insert_task, TaskResultProposal{insert_proposal},
       "只有改写提案可以另存为完整文档"},
      {"a settled proposal", "edit-rejected", TaskResultProposal{rejected_id},
       "只有待审阅的改写提案可以另存为文档"},
      {"an unknown proposal", "edit-rejected", TaskResultProposal{"nope"},
       "找不到要保存的改写提案"},
      {"an answer of an edit task", insert_task,
       TaskResultAnswer{inserted->messages.back().message_id}, "只有讨论回答可以保存为回答文档"},
      {"the user's turn is no answer", "talk-1", TaskResultAnswer{talk.messages.front().message_id},
       "找不到要保存的 Agent 回答"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(create_task_result_document_body(state(), c.task_id, c.input),
                   "INVALID_TASK_RESULT", c.message);
  }
  EXPECT_EQ(detail(insert_task).proposals[0].status, TaskProposalStatus::Pending);
}

TEST_F(ResultDocumentsTest, AnArchivedSourceIsRefused) {
  const TaskDetail talk = answered_conversation("talk-1", "答复");
  // The status is set directly in the table. The column holds JSON, so the value needs its own
  // double quotes inside the SQL quotes. This happens after the discussion was answered, so only
  // the saving meets an archived source.
  with_repo([&](storage::DocumentRepository& r) {
    return r.connection()
        .exec("UPDATE documents SET status_json = '\"archived\"' WHERE id = 'd1'")
        .has_value();
  });
  expect_refused(create_task_result_document_body(
                     state(), "talk-1", TaskResultAnswer{talk.messages.back().message_id}),
                 "INVALID_TASK_RESULT", "来源文档当前不可用于保存 Agent 结果");
}

}  // namespace
}  // namespace orbel::desktop::task_runtime
