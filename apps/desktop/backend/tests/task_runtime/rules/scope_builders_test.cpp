/*
 * Builds small documents in memory, passes them to the scope builders and compares the resulting
 * task scope, or the exact refusal, with what is expected. A fake clock is handed to the builder
 * and then read again for validation, so the freezing time can be compared exactly. Accepted
 * scopes mostly go through a shared validity check before their own fields are compared, and
 * refusals are table driven, with a document or argument altered to reach one particular rule. The
 * last test stands apart and adds up the fragments and text bytes of a resource workspace.
 */
#include "task_runtime/rules/scope_builders_internal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbel/core/agent/task_scope_validation.hpp"
#include "orbel/core/document/block.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using Kind = core::DomainError::Kind;

// Goes through the core constructor so that id, version and content hash agree. Tests that need an
// inconsistent block take one of these and overwrite a single field afterwards.
core::Block block_of(const std::string& id, const std::string& content) {
  core::BlockContent c;
  c.content = content;
  auto block = core::new_block_with_id(id, c);
  EXPECT_TRUE(block);
  return *block;
}

// The fixed revision 4 is what the frozen documents and selection snapshots are compared with
// below. Documents share workspace "w1" unless a test passes another one, and the status keeps its
// default, which the builders accept as active.
core::Document document_of(const std::string& id, std::vector<core::Block> blocks,
                           const std::string& workspace = "w1") {
  core::Document d;
  d.id = id;
  d.workspace_id = workspace;
  d.title = "Notes " + id;
  d.revision = 4;
  d.blocks = std::move(blocks);
  return d;
}

// Blocks A, B, C; B holds three Chinese characters (nine bytes).
core::Document abc() {
  // Each of B's characters takes three bytes, so a range may cut B at 0, 3, 6 or 9 but not at 1.
  // The ASCII blocks can be cut at every byte.
  return document_of(
      "d1", {block_of("A", "alpha"), block_of("B", "\u4E2D\u6587\u5B57"), block_of("C", "gamma")});
}

class ScopeBuilderTest : public ::testing::Test {
 protected:
  // The time is fixed and stands still during a test, which lets frozen_at be compared for
  // equality instead of within a tolerance.
  ScopeBuilderTest() : clock_(*core::Timestamp::from_unix(1'700'000'000, 0)) {}

  // Every accepted scope must also pass the core rule on its own, at the freezing time.
  void expect_valid(const ScopeResult& scope) {
    // Stops before the lines below dereference a result that holds an error. A failed ASSERT
    // returns from this helper only, not from the test that called it.
    ASSERT_TRUE(scope) << scope.error().debug_string();
    EXPECT_EQ(scope->read_scope.frozen_at, clock_.now());
    EXPECT_TRUE(core::validate_task_scope(*scope, clock_.now()));
    // From here on the checks cover parts of a scope that must stay unset whichever builder made
    // it: discovery, source files, actions and the conversation seed.
    EXPECT_FALSE(core::discovery_scope_is_set(scope->discovery_scope));
    EXPECT_TRUE(scope->read_scope.source_file_ids.empty());
    EXPECT_TRUE(scope->read_scope.frozen_source_files.empty());
    EXPECT_EQ(scope->action_scope, core::ActionScope{});
    EXPECT_FALSE(scope->conversation_seed);
  }

  static void expect_error(const ScopeResult& scope, Kind kind, const std::string& text) {
    ASSERT_FALSE(scope);
    EXPECT_EQ(scope.error().kind, kind) << scope.error().debug_string();
    // A BlockNotFound error carries the block id rather than a message, so for that kind the
    // expected text is the id, such as "X". For other kinds it is the full message.
    EXPECT_EQ(kind == Kind::BlockNotFound ? scope.error().id : scope.error().message, text);
  }

  core::FakeClock clock_;
};

TEST_F(ScopeBuilderTest, InsertScopeReadsTheWholeDocumentAndWritesAfterItsAnchor) {
  const core::Document d = abc();
  // The anchor is the middle block, so reading all of A, B and C can be told apart from writing at
  // B alone.
  const ScopeResult scope = build_document_edit_scope("t1", "add a line", d, "B", clock_);
  expect_valid(scope);
  EXPECT_EQ(scope->task_id, "t1");
  EXPECT_EQ(scope->instruction, "add a line");
  EXPECT_EQ(scope->level, core::ScopeLevel::Document);
  EXPECT_EQ(scope->read_scope.note_ids, std::vector<std::string>{"d1"});
  EXPECT_EQ(scope->read_scope.block_ids, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(scope->read_scope.frozen_documents,
            (std::vector<core::FrozenDocument>{core::FrozenDocument{"d1", 4}}));
  ASSERT_EQ(scope->read_scope.frozen_blocks.size(), 3u);
  // A frozen block records version and content hash beside the id, so a later change to the block
  // can be noticed even though its id stays the same.
  EXPECT_EQ(scope->read_scope.frozen_blocks[1],
            (core::FrozenBlock{"B", d.blocks[1].version, d.blocks[1].content_hash}));
  EXPECT_EQ(scope->read_scope.mode, core::ReadMode::FullCoverage);
  // The true flag and the trailing "B" mark an insert after an anchor. Selection and draft scopes
  // further down have false and an empty anchor in these places.
  EXPECT_EQ(scope->write_scope, (core::WriteScope{{"d1"}, {"B"}, false, true, "B"}));
  EXPECT_FALSE(scope->document_write_mode);
  EXPECT_FALSE(scope->selection_snapshot);

  // The other entry points are the same rule; the loop form only adds its write mode.
  EXPECT_EQ(build_scope_request_edit_scope("t1", "add a line", d, "B", clock_), scope);
  EXPECT_EQ(build_answer_insert_scope("t1", "add a line", d, "B", clock_), scope);
  const ScopeResult loop = build_document_loop_insert_scope("t1", "add a line", d, "B", clock_);
  expect_valid(loop);
  // Starting from a copy of the plain scope and setting one field makes the comparison fail if the
  // loop form differs anywhere else.
  core::TaskScope expected = *scope;
  expected.document_write_mode = core::DocumentWriteMode::InsertAfterAnchor;
  EXPECT_EQ(*loop, expected);
}

TEST_F(ScopeBuilderTest, InsertScopeRefusesDocumentsThatCannotBeFrozen) {
  // One message answers four different defects in the table: a repeated id, version 0, a hash that
  // no longer fits the content, and a blank id.
  constexpr const char* kBlocks =
      "document insert tasks require unique, valid, Hash-consistent Blocks";
  core::Document archived = abc();
  archived.status = core::DocumentStatus::Archived;
  core::Document repeated = abc();
  // The ids become A, B, A. Anchor B still exists exactly once, so the refusal comes from the
  // repeated id and not from the anchor lookup.
  repeated.blocks[2].id = "A";
  core::Document unversioned = abc();
  unversioned.blocks[1].version = 0;
  core::Document stale = abc();
  // Only the content is replaced. The stored hash still belongs to "gamma", so a builder has to
  // recompute the hash to notice.
  stale.blocks[2].content = "changed without a new hash";
  core::Document blank_id = abc();
  // The id is a single space rather than an empty string, so testing for emptiness alone would let
  // it through.
  blank_id.blocks[0].id = " ";
  struct Case {
    const char* name;
    core::Document document;
    std::string anchor;
    std::string text;
  };
  const Case cases[] = {
      // The status comes first, even when the anchor exists.
      {"archived", archived, "B", "a document insert task requires an active document"},
      {"missing anchor", abc(), "Z", "a document insert task requires a current anchor Block"},
      {"repeated block id", repeated, "B", kBlocks},
      {"version 0", unversioned, "B", kBlocks},
      {"stale content hash", stale, "B", kBlocks},
      {"blank block id", blank_id, "B", kBlocks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both insert forms run on each row, because the loop form must refuse with the same kind and
    // text as the plain one.
    expect_error(build_document_edit_scope("t1", "add", c.document, c.anchor, clock_),
                 Kind::InvalidTaskScope, c.text);
    expect_error(build_document_loop_insert_scope("t1", "add", c.document, c.anchor, clock_),
                 Kind::InvalidTaskScope, c.text);
  }
  // The same refusal reaches the conversation builder.
  expect_error(build_document_conversation_scope("t1", "why", repeated, clock_),
               Kind::InvalidTaskScope, kBlocks);
}

TEST_F(ScopeBuilderTest, ConversationScopeReadsEverythingAndWritesNothing) {
  const core::Document single = document_of("d1", {block_of("only", "text")});
  const ScopeResult scope = build_document_conversation_scope("t1", "why?", single, clock_);
  expect_valid(scope);
  EXPECT_EQ(scope->level, core::ScopeLevel::Document);
  EXPECT_EQ(scope->read_scope.block_ids, std::vector<std::string>{"only"});
  EXPECT_EQ(scope->read_scope.mode, core::ReadMode::FullCoverage);
  // A default WriteScope names no document, block or anchor, so a conversation can read the whole
  // document but change nothing.
  EXPECT_EQ(scope->write_scope, core::WriteScope{});

  core::Document deleted = abc();
  deleted.status = core::DocumentStatus::Deleted;
  // An empty document and a deleted one with blocks share one message, so either condition alone
  // is enough for the refusal.
  for (const core::Document& d : {document_of("d1", {}), deleted}) {
    expect_error(build_document_conversation_scope("t1", "why?", d, clock_), Kind::InvalidTaskScope,
                 "a document conversation requires a non-empty active document");
  }
}

TEST_F(ScopeBuilderTest, SelectionBlocksFollowTheGivenOrderAndNameTheFirstUnknownId) {
  const core::Document d = abc();
  // C before A is the reverse of document order, and A and C are not neighbours. This builder
  // accepts both, while build_text_selection_scope refuses such input.
  const ScopeResult scope = collect_selection_blocks("t1", "fix", d, {"C", "A"}, clock_);
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->level, core::ScopeLevel::Blocks);
  EXPECT_EQ(scope->read_scope.block_ids, (std::vector<std::string>{"C", "A"}));
  EXPECT_EQ(scope->read_scope.frozen_blocks[0].block_id, "C");
  EXPECT_EQ(scope->read_scope.mode, core::ReadMode::Relevant);
  EXPECT_EQ(scope->write_scope, (core::WriteScope{{"d1"}, {"C", "A"}, false, false, {}}));
  EXPECT_TRUE(core::validate_task_scope(*scope, clock_.now()));

  // A is known, X and Y are not. The error names X, the first unknown id in the order given.
  expect_error(collect_selection_blocks("t1", "fix", d, {"A", "X", "Y"}, clock_),
               Kind::BlockNotFound, "X");
}

TEST_F(ScopeBuilderTest, TextSelectionFreezesContiguousRangesOfTheMarkdownSource) {
  core::Document d = abc();
  // The source is nine bytes long while the content "gamma" has five. The range 9 to 9 on C is
  // therefore valid only if the Markdown source is measured when there is one.
  d.blocks[2].markdown_source = "**gamma**";
  const ScopeResult scope =
      build_text_selection_scope("t1", "fix", d, {{"B", 0, 3}, {"C", 9, 9}}, clock_);
  expect_valid(scope);
  EXPECT_EQ(scope->level, core::ScopeLevel::Blocks);
  EXPECT_EQ(scope->read_scope.block_ids, (std::vector<std::string>{"B", "C"}));
  EXPECT_EQ(scope->write_scope.block_ids, (std::vector<std::string>{"B", "C"}));
  ASSERT_TRUE(scope->selection_snapshot);
  const core::TaskSelectionSnapshot& snapshot = *scope->selection_snapshot;
  EXPECT_EQ(snapshot.document_id, "d1");
  EXPECT_EQ(snapshot.document_revision, 4);
  ASSERT_EQ(snapshot.blocks.size(), 2u);
  // B has no Markdown source: its content is measured, in bytes.
  EXPECT_EQ(snapshot.blocks[0],
            (core::FrozenSelectionBlock{"B", d.blocks[1].content_hash,
                                        core::sha256_hex_of_str("\u4E2D\u6587\u5B57"), 9, 0, 3}));
  // The recorded length is that of the whole source, not of the selected range, which is empty for
  // this block. The empty range is allowed because B contributes three bytes.
  EXPECT_EQ(snapshot.blocks[1].source_length, 9u);
  EXPECT_EQ(snapshot.blocks[1].source_hash, core::sha256_hex_of_str("**gamma**"));
  // Unlike the check in expect_valid, this rule also receives the document, so the frozen
  // selection is compared with the blocks it was taken from.
  EXPECT_TRUE(core::validate_new_task_scope(*scope, d, clock_.now()));
}

TEST_F(ScopeBuilderTest, TextSelectionRefusals) {
  constexpr const char* kOrder = "selected Blocks must be contiguous and ordered";
  core::Document archived = abc();
  archived.status = core::DocumentStatus::Archived;
  struct Case {
    const char* name;
    core::Document document;
    std::vector<SelectionRange> ranges;
    Kind kind;
    std::string text;
  };
  // The range 1 to 1 on B is empty but still refused, since it lies inside the first three-byte
  // character. The range 0 to 10 ends one byte past B's nine. The ranges 9 to 9 and 0 to 0 are
  // valid cuts, so they get as far as the last rule, which wants some content. In the B, C, C row
  // no block follows C in the document.
  const Case cases[] = {
      {"no range",
       abc(),
       {},
       Kind::InvalidTaskScope,
       "a text selection requires an active document and at least one Block"},
      {"archived",
       archived,
       {{"B", 0, 3}},
       Kind::InvalidTaskScope,
       "a text selection requires an active document and at least one Block"},
      {"unknown first block", abc(), {{"Q", 0, 1}}, Kind::BlockNotFound, "Q"},
      {"reversed", abc(), {{"C", 0, 1}, {"B", 0, 3}}, Kind::InvalidTaskScope, kOrder},
      {"skipping a block", abc(), {{"A", 0, 1}, {"C", 0, 1}}, Kind::InvalidTaskScope, kOrder},
      {"running past the end",
       abc(),
       {{"B", 0, 1}, {"C", 0, 1}, {"C", 0, 1}},
       Kind::InvalidTaskScope,
       kOrder},
      {"inside a character",
       abc(),
       {{"B", 1, 1}},
       Kind::InvalidTaskScope,
       "selection range for Block B is not a valid UTF-8 source range"},
      {"end past the source",
       abc(),
       {{"B", 0, 10}},
       Kind::InvalidTaskScope,
       "selection range for Block B is not a valid UTF-8 source range"},
      {"start after end",
       abc(),
       {{"A", 3, 2}},
       Kind::InvalidTaskScope,
       "selection range for Block A is not a valid UTF-8 source range"},
      {"only empty ranges",
       abc(),
       {{"B", 9, 9}, {"C", 0, 0}},
       Kind::InvalidTaskScope,
       "a text selection must contain source content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(build_text_selection_scope("t1", "fix", c.document, c.ranges, clock_), c.kind,
                 c.text);
  }
}

TEST_F(ScopeBuilderTest, WorkspaceDraftReadsSourcesThenOutputAndWritesTheOutputBlock) {
  const core::Document s1 = document_of("s1", {block_of("s1a", "one"), block_of("s1b", "two")});
  const core::Document s2 = document_of("s2", {block_of("s2a", "three")});
  // The output block holds no text, which a draft accepts. What matters is that there is exactly
  // one block to write to.
  const core::Document out = document_of("out", {block_of("o1", "")});
  const std::vector<core::Document> sources = {s1, s2};
  const ScopeResult scope = build_workspace_draft_scope("t1", "draft", sources, out, clock_);
  expect_valid(scope);
  EXPECT_EQ(scope->level, core::ScopeLevel::Workspace);
  EXPECT_EQ(scope->read_scope.note_ids, (std::vector<std::string>{"s1", "s2", "out"}));
  EXPECT_EQ(scope->read_scope.block_ids, (std::vector<std::string>{"s1a", "s1b", "s2a", "o1"}));
  EXPECT_EQ(scope->read_scope.frozen_documents.size(), 3u);
  EXPECT_EQ(scope->read_scope.mode, core::ReadMode::FullCoverage);
  // The sources are read but missing from the write scope, so a draft can change the output block
  // and nothing in the documents it draws on.
  EXPECT_EQ(scope->write_scope, (core::WriteScope{{"out"}, {"o1"}, false, false, {}}));

  constexpr const char* kDocuments =
      "workspace source and output documents must be unique and belong to one workspace";
  const core::Document two_blocks = document_of("out", {block_of("o1", ""), block_of("o2", "")});
  const core::Document foreign = document_of("s3", {block_of("s3a", "x")}, "w2");
  // The document has its own id, "s4", but reuses block id "s1a" from s1. The document rule passes
  // and only the block id rule can refuse it.
  const core::Document shared_block = document_of("s4", {block_of("s1a", "x")});
  struct Case {
    const char* name;
    std::vector<core::Document> sources;
    core::Document output;
    std::string text;
  };
  const Case cases[] = {
      {"no source", {}, out, "a workspace draft task requires at least one source document"},
      // Tested before uniqueness, although the output is also among the sources.
      {"two output blocks",
       {s1, two_blocks},
       two_blocks,
       "a workspace draft task requires exactly one output Block"},
      {"output among the sources", {s1, out}, out, kDocuments},
      {"repeated source", {s1, s1}, out, kDocuments},
      {"foreign source", {s1, foreign}, out, kDocuments},
      {"block id in two documents",
       {s1, shared_block},
       out,
       "workspace source and output Block IDs must be unique"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(build_workspace_draft_scope("t1", "draft", c.sources, c.output, clock_),
                 Kind::InvalidTaskScope, c.text);
  }
}

TEST(ResourceTotals, CountFragmentsAndTheirBytes) {
  // Takes the texts by value so that each string can be moved into its fragment.
  auto unit_of = [](std::vector<std::string> texts) {
    core::ResourceUnit unit;
    for (std::string& text : texts) {
      core::ResourceFragment fragment;
      fragment.text = std::move(text);
      unit.fragments.push_back(std::move(fragment));
    }
    return unit;
  };
  // An empty workspace gives zero for both totals. The byte total comes wrapped in a result, hence
  // value(), while the count is a plain number.
  core::ResourceWorkspace workspace;
  EXPECT_EQ(total_fragment_count(workspace), 0u);
  EXPECT_EQ(total_text_utf8_bytes(workspace).value(), 0u);
  workspace.contents.resize(2);
  // The fragments hold 2, 3, 0 and 3 bytes. The empty one adds nothing to the 8 bytes but still
  // counts, which gives 4 fragments over both contents.
  workspace.contents[0].units = {unit_of({"ab", "\u5B57"}), unit_of({""})};
  workspace.contents[1].units = {unit_of({"xyz"})};
  EXPECT_EQ(total_fragment_count(workspace), 4u);
  EXPECT_EQ(total_text_utf8_bytes(workspace).value(), 8u);
}

}  // namespace
}  // namespace orbel::desktop::task_runtime
