/*
 * Checks the rules that decide whether a task may start on a document and whether a created task
 * still fits the documents it froze. The first tests validate selections and insert plans against
 * documents in memory. The stored tests build a scope, wrap it in a task record, then change the
 * database, the clock or a document copy and expect the freshness check to answer with a
 * particular code and message. The last test covers the lookup of path entries.
 */
#include "task_runtime/rules/selection_checks_internal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "agent/stored_workspace.hpp"
#include "orbel/core/agent/task_scope_validation.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"
#include "task_runtime/rules/document_context_internal.hpp"
#include "task_runtime/rules/scope_builders_internal.hpp"
#include "task_runtime/rules/task_records_internal.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using agent::testing::must;
using agent::testing::store_paragraph_document;

void expect_error(const commands::CommandError& error, std::string_view code,
                  std::string_view message) {
  EXPECT_EQ(error.code, code);
  EXPECT_EQ(error.message, message);
  // These refusals are ordinary answers to the user, so they must not carry a diagnostic id.
  EXPECT_FALSE(error.diagnostic_id);
}

// Block ids follow the position, "b0", "b1" and so on, and the revision is 5. The tests rely on
// both when they name anchors or give a revision that is off by one.
core::Document document_of(std::size_t blocks) {
  core::Document d;
  d.id = "d1";
  d.workspace_id = "w1";
  d.title = "Notes";
  d.revision = 5;
  for (std::size_t i = 0; i < blocks; ++i) {
    core::BlockContent c;
    c.content = "\u6BB5\u843D " + std::to_string(i);  // two Chinese characters, then ASCII
    d.blocks.push_back(*core::new_block_with_id("b" + std::to_string(i), c));
  }
  return d;
}

// Copies the revision and hashes from the document, so the selection is current until a test
// spoils a field. Each block gets the same range; the default 0 to 3 covers exactly the first
// three-byte character. The positions are used as given, which lets tests ask for gaps or a wrong
// order.
BlockTaskSelectionInput select(const core::Document& d, std::vector<std::size_t> positions,
                               std::uint64_t start = 0, std::uint64_t end = 3) {
  BlockTaskSelectionInput selection{d.revision, {}};
  for (std::size_t p : positions) {
    selection.blocks.push_back({d.blocks[p].id, d.blocks[p].content_hash, start, end});
  }
  return selection;
}

class SelectionTest : public ::testing::Test {
 protected:
  SelectionTest() : clock_(*core::Timestamp::from_unix(1'700'000'000, 0)) {}
  core::FakeClock clock_;
};

TEST_F(SelectionTest, ASelectionScopeFreezesTheSelectedRanges) {
  const core::Document d = document_of(4);
  // Blocks 1 and 2 of four touch neither end of the document, so the scope must really pick them
  // out and not take everything.
  auto scope = validate_selection_scope("t1", "fix", d, select(d, {1, 2}), clock_);
  ASSERT_TRUE(scope) << scope.error().message;
  EXPECT_TRUE(core::validate_new_task_scope(*scope, d, clock_.now()));
  EXPECT_EQ(scope->level, core::ScopeLevel::Blocks);
  EXPECT_EQ(scope->read_scope.mode, core::ReadMode::Relevant);
  EXPECT_EQ(scope->write_scope.block_ids, (std::vector<std::string>{"b1", "b2"}));
  ASSERT_TRUE(scope->selection_snapshot);
  EXPECT_EQ(scope->selection_snapshot->document_revision, 5);
  EXPECT_EQ(scope->selection_snapshot->blocks.size(), 2u);

  // Intent and discussion tasks keep the selection but may write nothing.
  auto read_only = check_new_task_scope("t1", "why", d, select(d, {1, 2}), clock_);
  ASSERT_TRUE(read_only);
  EXPECT_EQ(read_only->write_scope, core::WriteScope{});
  // Removing the write permission must leave the frozen selection as it was, because the task
  // still reads and refers to the same ranges.
  EXPECT_EQ(read_only->selection_snapshot, scope->selection_snapshot);
  EXPECT_EQ(read_only->read_scope.block_ids, scope->read_scope.block_ids);
  EXPECT_TRUE(core::validate_task_scope(*read_only, clock_.now()));

  const core::Document large = document_of(40);
  std::vector<std::size_t> thirty_two;
  // Positions 3 to 34 are 32 neighbouring blocks, the largest selection allowed. The run does not
  // start at the first block, and the 40 block document has room for it.
  for (std::size_t i = 0; i < 32; ++i) thirty_two.push_back(i + 3);
  EXPECT_TRUE(validate_selection_scope("t1", "fix", large, select(large, thirty_two), clock_));
}

TEST_F(SelectionTest, SelectionRefusals) {
  // With 40 blocks in the document, all 33 blocks of the oversized selection exist, so only their
  // number can be at fault.
  const core::Document d = document_of(40);
  constexpr const char* kCount = "所选内容必须包含 1 到 32 个连续段落。";
  constexpr const char* kStale = "所选内容已发生变化，请重新选择后发起任务。";
  // One message covers a gap, a wrong order, ranges without content and a cut inside a character.
  // The user gets the same advice for each, to select again.
  constexpr const char* kInvalid = "所选内容不是有效的连续 Markdown 选区，请重新选择。";
  std::vector<std::size_t> thirty_three;
  for (std::size_t i = 0; i < 33; ++i) thirty_three.push_back(i);
  struct Case {
    const char* name;
    BlockTaskSelectionInput selection;
    const char* code;
    const char* message;
  };
  // Takes the selection by value, applies the change to that copy and returns it, so a row of the
  // table can spoil one field inline.
  auto with = [&](BlockTaskSelectionInput s, auto change) {
    change(s);
    return s;
  };
  // The rows also fix the order of the rules: count first, then revision, hash and presence of the
  // block as staleness, then the shape of the selection. A range of 3 to 3 is a valid cut but
  // empty, and 1 to 3 starts inside the first character.
  const Case cases[] = {
      {"no block", BlockTaskSelectionInput{5, {}}, "INVALID_TASK_SELECTION", kCount},
      // The count comes before the revision.
      {"33 blocks on an old revision",
       with(select(d, thirty_three), [](auto& s) { s.expected_revision = 4; }),
       "INVALID_TASK_SELECTION", kCount},
      {"one revision behind", with(select(d, {1}), [](auto& s) { s.expected_revision = 4; }),
       "STALE_TASK_SELECTION", kStale},
      {"changed hash",
       with(select(d, {1}), [](auto& s) { s.blocks[0].expected_hash = std::string(64, '0'); }),
       "STALE_TASK_SELECTION", kStale},
      {"block gone", with(select(d, {1}), [](auto& s) { s.blocks[0].block_id = "gone"; }),
       "STALE_TASK_SELECTION", kStale},
      {"blocks 1 and 3", select(d, {1, 3}), "INVALID_TASK_SELECTION", kInvalid},
      {"out of order", select(d, {2, 1}), "INVALID_TASK_SELECTION", kInvalid},
      {"every range empty", select(d, {1, 2}, 3, 3), "INVALID_TASK_SELECTION", kInvalid},
      {"inside a character", select(d, {1}, 1, 3), "INVALID_TASK_SELECTION", kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scope = validate_selection_scope("t1", "fix", d, c.selection, clock_);
    ASSERT_FALSE(scope);
    expect_error(scope.error(), c.code, c.message);
    // The read-only form must refuse with the same code and message. Writing nothing does not
    // excuse a stale or malformed selection.
    auto read_only = check_new_task_scope("t1", "why", d, c.selection, clock_);
    ASSERT_FALSE(read_only);
    expect_error(read_only.error(), c.code, c.message);
  }
}

TEST_F(SelectionTest, DocumentTaskPlanMustStillHold) {
  const core::Document d = document_of(3);
  const std::string last_hash = d.blocks[2].content_hash;
  EXPECT_TRUE(check_document_task_selection(d, "add a summary", 5, "b2", last_hash));
  // The first block is accepted as an anchor too. The check asks that the anchor exists with the
  // planned hash, not that it is the last block.
  EXPECT_TRUE(check_document_task_selection(d, "add a summary", 5, "b0", d.blocks[0].content_hash));

  constexpr const char* kStale = "文档或末尾段落已在计划后发生变化，请重新确认插入位置";
  struct Case {
    const char* name;
    std::string instruction;
    std::int64_t revision;
    std::string anchor;
    std::string hash;
    const char* code;
    const char* message;
  };
  // Each of the stale rows spoils one part of the plan: revision 6 against the current 5, an
  // anchor id that is gone, or another hash. A revision that is ahead is refused just like one
  // that is behind.
  const Case cases[] = {
      // The keyword test comes first, before the stale revision.
      {"rewrite keyword on a stale plan", "请缩短这篇", 4, "b2", last_hash,
       "DOCUMENT_TASK_REQUIRES_BLOCK_SELECTION", "这类操作需要先选择要修改的段落"},
      {"revision moved", "add", 6, "b2", last_hash, "DOCUMENT_TASK_STALE", kStale},
      {"anchor deleted", "add", 5, "gone", last_hash, "DOCUMENT_TASK_STALE", kStale},
      {"anchor hash changed", "add", 5, "b2", std::string(64, 'f'), "DOCUMENT_TASK_STALE", kStale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_document_task_selection(d, c.instruction, c.revision, c.anchor, c.hash);
    ASSERT_FALSE(checked);
    expect_error(checked.error(), c.code, c.message);
  }
  // The anchor "b0" is missing here as well, yet the answer is not the stale code. The test for an
  // empty document therefore comes before the anchor lookup.
  auto empty = check_document_task_selection(document_of(0), "add", 5, "b0", last_hash);
  ASSERT_FALSE(empty);
  expect_error(empty.error(), "INVALID_DOCUMENT_TASK", "当前文档没有可供 Agent 定位的内容");
}

// A stored workspace with document "d1" of three paragraphs "d1-b0".."d1-b2".
class StoredTaskTest : public ::testing::Test {
 protected:
  StoredTaskTest()
      : clock_(*core::Timestamp::from_unix(1'700'000'000, 0)),
        repository_(must(storage::open_memory_database(clock_))),
        doc_(store("d1", {"alpha", "beta", "gamma"})) {}

  core::Document store(const std::string& id, const std::vector<std::string>& paragraphs) {
    return store_paragraph_document(repository_, clock_, id, workspace(), paragraphs);
  }
  const std::string& workspace() const { return repository_.default_workspace_id(); }

  // Throws when the scope or the record is refused, because a function that returns a task cannot
  // use ASSERT; GoogleTest reports the exception as a failure of the test. Tests on a document
  // other than d1 must pass its id as primary.
  core::TaskRecord task_of(std::expected<core::TaskScope, core::DomainError> scope,
                           std::optional<std::string> primary = "d1") {
    if (!scope) throw std::runtime_error(scope.error().debug_string());
    // The same execution mode and purpose are used even for conversation scopes, so differences
    // between the freshness results come from the scope.
    auto task = new_task_record(workspace(), std::move(primary), std::move(*scope),
                                core::TaskExecutionMode::FastEdit, core::TaskPurpose::Edit, clock_);
    if (!task) throw std::runtime_error(task.error().debug_string());
    return std::move(*task);
  }

  // Replaces the text of block `index` of the stored d1.
  void edit_block(std::size_t index, const std::string& text) {
    // Loads the document again instead of using doc_, which keeps its first state. The replace
    // operation carries the block's present hash, so it has to be built from what is stored now.
    const core::Document current = must(storage::require_document(repository_, "d1"));
    core::BlockContent replacement;
    replacement.content = text;
    must(storage::commit_single_operation(
        repository_, current,
        core::ReplaceBlock{current.blocks[index].id, current.blocks[index].content_hash,
                           replacement}));
  }

  commands::CommandError stale(const core::TaskRecord& task) {
    auto fresh = check_task_scope_fresh(repository_, task);
    EXPECT_FALSE(fresh);
    // If the check passes unexpectedly, the EXPECT above has already recorded the failure and an
    // empty error is returned, so the caller's comparisons can still run without reading an absent
    // error.
    return fresh ? commands::CommandError{} : fresh.error();
  }

  // Members are initialised in the order declared here. The repository needs the clock, and doc_
  // is stored through both, so moving one of them would use a member before it exists.
  core::FakeClock clock_;
  storage::DocumentRepository repository_;
  core::Document doc_;
};

// Which of the two messages applies depends on how the task was made. Tasks from
// validate_selection_scope answer as a stale selection, the other scopes used here as a stale
// scope.
constexpr const char* kStaleScope = "文档内容已在任务开始后变化，请重新创建任务";
constexpr const char* kStaleSelection = "所选内容已发生变化，请重新选择后发起任务。";

TEST_F(StoredTaskTest, AFreshDocumentScopeAnswersTheCurrentDocumentsAndAnEditMakesItStale) {
  const core::TaskRecord task =
      task_of(build_document_conversation_scope("t1", "why", doc_, clock_));
  auto fresh = check_task_scope_fresh(repository_, task);
  ASSERT_TRUE(fresh) << fresh.error().message;
  ASSERT_EQ(fresh->size(), 1u);
  // The check hands back the documents it loaded, so a caller gets the current blocks along with
  // the approval.
  EXPECT_EQ(fresh->front().blocks, doc_.blocks);

  edit_block(1, "beta, edited");
  expect_error(stale(task), "STALE_TASK_SCOPE", kStaleScope);
}

TEST_F(StoredTaskTest, ASelectionTaskGoesStaleAsASelection) {
  const core::TaskRecord task = task_of(
      validate_selection_scope("t1", "fix", doc_, select(doc_, {0, 1}, 0, 2), clock_).value());
  // Passing once before the edit shows that the later refusal is caused by the edit and not by the
  // way the task was built.
  ASSERT_TRUE(check_task_scope_fresh(repository_, task));
  // Even an edit outside the selection moves the revision the selection froze.
  edit_block(2, "gamma, edited");
  expect_error(stale(task), "STALE_TASK_SELECTION", kStaleSelection);
}

TEST_F(StoredTaskTest, AScopeTheCoreRuleNowRefusesIsStale) {
  const core::TaskRecord plain =
      task_of(build_document_conversation_scope("t1", "why", doc_, clock_));
  // The range 0 to 2 lies within "alpha", which is ASCII, so it needs no care about character
  // boundaries.
  const core::TaskRecord selected =
      task_of(validate_selection_scope("t2", "fix", doc_, select(doc_, {0}, 0, 2), clock_).value());
  // A clock set back puts the freezing time in the future.
  clock_.advance(-1'000'000'000);
  // No document has changed at this point. Only the clock moved, and the two tasks still report
  // staleness under their own codes.
  expect_error(stale(plain), "STALE_TASK_SCOPE", kStaleScope);
  expect_error(stale(selected), "STALE_TASK_SELECTION", kStaleSelection);
}

TEST_F(StoredTaskTest, AFrozenBlockInNoLoadedDocumentIsNamed) {
  // The extra block exists only in this copy and is never stored. It repeats the last block under
  // a new id, so its hash and version stay consistent and the builder accepts it.
  core::Document with_ghost = doc_;
  with_ghost.blocks.push_back(with_ghost.blocks.back());
  with_ghost.blocks.back().id = "ghost";
  auto scope = collect_selection_blocks("t1", "fix", with_ghost, {"d1-b0", "ghost"}, clock_);
  const core::TaskRecord task = task_of(std::move(scope));
  // The copy kept the stored revision, so the document itself does not look changed and the check
  // gets as far as naming the absent block.
  expect_error(stale(task), "STALE_TASK_SCOPE", "任务读取范围中的段落 ghost 当前不存在");
}

TEST_F(StoredTaskTest, ABlocksScopeOfAPurgedDocumentIsNotFound) {
  const core::Document other = store("d2", {"one"});
  const core::TaskRecord task =
      task_of(collect_selection_blocks("t1", "fix", other, {"d2-b0"}, clock_), "d2");
  ASSERT_TRUE(check_task_scope_fresh(repository_, task));
  storage::Connection& conn = repository_.connection();
  // The rows are deleted directly, blocks before the document they refer to, so that no document
  // is left to load. That gives NOT_FOUND and not a staleness code.
  ASSERT_TRUE(conn.execute("DELETE FROM blocks WHERE document_id = 'd2'"));
  ASSERT_TRUE(conn.execute("DELETE FROM documents WHERE id = 'd2'"));
  EXPECT_EQ(stale(task).code, "NOT_FOUND");
}

TEST_F(StoredTaskTest, AWorkspaceScopeLoadsSourcesAndOutputInOrder) {
  const core::Document source = store("s1", {"one", "two"});
  const core::Document output = store("out", {""});
  const std::vector<core::Document> sources = {doc_, source};
  const core::TaskRecord task =
      task_of(build_workspace_draft_scope("t1", "draft", sources, output, clock_), "out");
  auto fresh = check_task_scope_fresh(repository_, task);
  ASSERT_TRUE(fresh) << fresh.error().message;
  // The order is that of the scope: sources as they were passed, then the output. The indexes
  // below depend on it.
  ASSERT_EQ(fresh->size(), 3u);
  EXPECT_EQ((*fresh)[0].id, "d1");
  EXPECT_EQ((*fresh)[1].id, "s1");
  EXPECT_EQ((*fresh)[2].id, "out");

  // Document d1 is only a source here and the draft never writes to it, yet a change to what was
  // read is enough to make the task stale.
  edit_block(0, "alpha, edited");
  expect_error(stale(task), "STALE_TASK_SCOPE", kStaleScope);
}

TEST_F(StoredTaskTest, DocumentsInHandAreCheckedAsTheLoadedOnesAreAndNotReadAgain) {
  const core::TaskRecord plain =
      task_of(build_document_conversation_scope("t1", "why", doc_, clock_));
  const core::TaskRecord selected =
      task_of(validate_selection_scope("t2", "fix", doc_, select(doc_, {0}, 0, 2), clock_).value());
  // Only the revision number differs and the blocks stay equal, so this copy is refused on the
  // revision alone.
  core::Document edited = doc_;
  edited.revision += 1;
  // Loses its last block but keeps the revision, which lets the check pass the revision test and
  // report the missing block by id.
  core::Document short_one = doc_;
  short_one.blocks.pop_back();
  // The store is changed too, so an answer read from it would differ from one of the documents.
  edit_block(2, "gamma, edited");

  // The stored d1 is already at a newer revision, so success here shows that the answer rests on
  // the document passed in.
  auto fresh = check_task_documents_fresh(clock_, plain, {doc_});
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_EQ(*fresh, std::vector<core::Document>{doc_});
  struct Case {
    const char* name;
    // Held by reference, which works because both tasks are declared before the table and outlive
    // it.
    const core::TaskRecord& task;
    core::Document document;
    std::string_view code;
    std::string message;
  };
  const Case cases[] = {
      {"a moved revision", plain, edited, "STALE_TASK_SCOPE", kStaleScope},
      {"a moved revision under a selection", selected, edited, "STALE_TASK_SELECTION",
       kStaleSelection},
      {"a read block missing", plain, short_one, "STALE_TASK_SCOPE",
       "任务读取范围中的段落 " + doc_.blocks.back().id + " 当前不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = check_task_documents_fresh(clock_, c.task, {c.document});
    ASSERT_FALSE(refused);
    expect_error(refused.error(), c.code, c.message);
  }
  // Comes after the loop because a clock set back would make both tasks stale for the rows above.
  // The document passed next is unchanged, so time is the only reason left.
  clock_.advance(-1'000'000'000);
  auto future = check_task_documents_fresh(clock_, selected, {doc_});
  ASSERT_FALSE(future);
  expect_error(future.error(), "STALE_TASK_SELECTION", kStaleSelection);
}

TEST_F(StoredTaskTest, DocumentTaskContextLoadsOneUsableDocument) {
  auto loaded = load_document_task_context(repository_, "d1");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->blocks, doc_.blocks);

  constexpr const char* kInvalid = "当前文档不存在、不可用、为空或包含损坏内容";
  // An archived document gets the same answer as an id that was never stored, so the caller cannot
  // tell the two apart from the message.
  must(storage::archive_document_by_id(repository_, store("d2", {"x"}).id));
  for (const char* id : {"missing", "d2"}) {
    SCOPED_TRACE(id);
    auto refused = load_document_task_context(repository_, id);
    ASSERT_FALSE(refused);
    expect_error(refused.error(), "INVALID_DOCUMENT_TASK", kInvalid);
  }

  // A single paragraph whose text alone has 1,024,000 bytes is already refused, although the
  // number of blocks is far below 512.
  store("big", {std::string(1'024'000, 'x')});
  auto too_large = load_document_task_context(repository_, "big");
  ASSERT_FALSE(too_large);
  expect_error(too_large.error(), "DOCUMENT_CONTEXT_TOO_LARGE",
               "当前文档超过 Agent 上限（最多 512 段内容、1,024,000 UTF-8 字节）");
  // A document-level task over the limit is refused the same way when its freshness is checked.
  core::Document big = must(storage::require_document(repository_, "big"));
  // The conversation builder accepts the large document. The size limit is applied when documents
  // are loaded for the freshness check, so the task can be created and is refused there.
  const core::TaskRecord task =
      task_of(build_document_conversation_scope("t1", "why", big, clock_), "big");
  EXPECT_EQ(stale(task).code, "DOCUMENT_CONTEXT_TOO_LARGE");
}

TEST(PathEntry, ALinkCountsAsAnEntryAndNothingIsFalse) {
  const orbel::testing::TempDir dir;
  // The temporary stream is closed at the end of this statement, so the file exists before the
  // paths are looked up.
  std::ofstream(dir / "file") << "x";
  // The link's target does not exist. A lookup that followed links would call the path missing,
  // while the entry itself is there.
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
  struct Case {
    std::string path;
    bool exists;
  };
  // In "file/child" the parent is a regular file, not a directory. This counts as a plain false,
  // the same as a missing name.
  const Case cases[] = {
      {dir / "file", true},     {dir.path(), true},          {dir / "dangling", true},
      {dir / "missing", false}, {dir / "file/child", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto exists = path_entry_exists(c.path);
    // Absence has to arrive as a value of false. An error result would fail here, even for the
    // paths that do not exist.
    ASSERT_TRUE(exists) << exists.error().to_string();
    EXPECT_EQ(*exists, c.exists);
  }
}

}  // namespace
}  // namespace orbel::desktop::task_runtime
