/*
 * Runs Quick Captures into the Inbox document through append_quick_capture and checks the returned
 * outcome, the document loaded back and row counts read with SQL. The fixture supplies the
 * repository, connection and clock, while the capture time stays fixed unless a test changes it,
 * so two captures with equal arguments count as a replay. The tests cover refused input, replacing
 * the first paragraph or appending after it, replays and id collisions, and the ways in which an
 * Inbox is replaced by a new one. The last test needs no fixture and checks the rule that tells
 * whether an Inbox is still blank.
 */
#include "orbel/storage/documents/inbox.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbel/core/document/block.hpp"
#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "../support/workspace_documents_fixture.hpp"

namespace orbel::storage {
namespace {

using core::BlockKind;

class InboxTest : public testing::WorkspaceDocumentsFixture {
 protected:
  // The defaults keep kind, source and time constant, so a test that repeats an id and content
  // gets a true replay. A test that needs another capture time sets captured_at_ first or calls
  // append_quick_capture directly.
  StorageResult<QuickCaptureOutcome> capture(std::string_view id, std::string_view content,
                                             BlockKind kind = BlockKind::Paragraph,
                                             std::string_view source = "Notes.app") {
    return append_quick_capture(repository_, id, kind, content, captured_at_, source);
  }

  // Loads the Inbox afresh on each call, so it shows what was stored and not what a capture
  // returned. It throws on failure because GoogleTest's ASSERT macros cannot be used in a function
  // that returns a value.
  core::Document inbox() {
    auto d = require_document(conn(), repository_.inbox_document_id());
    if (!d) throw std::runtime_error(testing::text_of(d.error()));
    return *d;
  }

  // Reads the first column of a single row as an integer. A failed query is recorded as a test
  // failure and gives -1, which no count can equal, so the caller's comparison fails as well.
  std::int64_t count(std::string_view sql_text, std::initializer_list<Param> params = {}) {
    auto n = conn().query_one(sql_text, params, [](const Row& row) { return row.column_i64(0); });
    EXPECT_TRUE(n) << testing::text_of(n.error());
    return n ? *n : -1;
  }

  // Thirty seconds before the fixture's epoch plus 5 nanoseconds. It differs from the clock's
  // time, so a capture that stored the commit time instead would be noticed, and the 5 shows that
  // full nanosecond precision survives.
  core::Timestamp captured_at_ = *core::Timestamp::from_unix(testing::kFixtureEpoch - 30, 5);
};

TEST_F(InboxTest, InputChecks) {
  // The explicit length keeps the NUL inside the string. Built from the plain literal, it would
  // stop at "app" and the source would be accepted.
  const std::string nul_source("app\0", 4);
  const struct {
    const char* name;
    std::string id;
    BlockKind kind;
    std::string content;
    std::string source;
    std::string error;  // "" when accepted
  } cases[] = {
      {"blank capture id", " \t", BlockKind::Paragraph, "x", "", "capture ID cannot be empty"},
      {"heading", "c", BlockKind::Heading1, "x", "",
       "Quick Capture kind must be paragraph text or todo"},
      {"quote", "c", BlockKind::Quote, "x", "",
       "Quick Capture kind must be paragraph text or todo"},
      {"spaces and line breaks", "c", BlockKind::Paragraph, " \n\r\n\u3000", "",
       "Quick Capture content cannot be blank"},
      {"65,537 bytes of mostly spaces", "c", BlockKind::Paragraph, "x" + std::string(65'536, ' '),
       "", "Quick Capture content exceeds 65536 UTF-8 bytes"},
      {"source application of 257 bytes", "c", BlockKind::Paragraph, "x", std::string(257, 'a'),
       "Quick Capture source application must be at most 256 UTF-8 bytes and contain no NUL"},
      {"source application with NUL", "c", BlockKind::Paragraph, "x", nul_source,
       "Quick Capture source application must be at most 256 UTF-8 bytes and contain no NUL"},
      {"content with NUL", "c", BlockKind::Paragraph, std::string("a\0b", 3), "",
       "block schema is invalid: Markdown contains a NUL byte"},
      {"65,536 bytes", "c1", BlockKind::Paragraph, std::string(65'536, 'y'), "", ""},
      {"source application of 256 bytes", "c2", BlockKind::Todo, "x", std::string(256, 'a'), ""},
  };
  // The refused cases share the id "c", which works because a refused capture does not claim its
  // id. The accepted ones need different ids, or the second would collide with the first. The
  // limits are tested on both sides: 65,536 bytes of content pass, while "x" plus 65,536 spaces
  // makes 65,537 and fails, so trailing spaces count towards the size.
  for (const auto& c : cases) {
    auto result = capture(c.id, c.content, c.kind, c.source);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(result) << c.name << ": " << testing::text_of(result.error());
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(testing::text_of(result.error()), c.error) << c.name;
    }
  }
  // Two rows for the two accepted cases, so the refused ones left nothing in the change log.
  EXPECT_EQ(count("SELECT count(*) FROM changesets"), 2);
}

TEST_F(InboxTest, FirstCaptureReplacesTheEmptyParagraphLaterOnesAppend) {
  const std::string inbox_id = repository_.inbox_document_id();
  auto first = capture("c1", "*word* here", BlockKind::Paragraph, "");
  ASSERT_TRUE(first) << testing::text_of(first.error());
  EXPECT_FALSE(first->committed.replayed);
  EXPECT_EQ(first->latest_change_id, "c1");
  // One block, not two: the untouched empty paragraph of a new Inbox is replaced by the first
  // capture.
  ASSERT_EQ(first->committed.document.blocks.size(), 1u);
  const core::Block& b = first->committed.document.blocks[0];
  // The plain content has lost the emphasis marks, the source keeps them as typed, and the parsed
  // body holds the emphasis as its first inline node.
  EXPECT_EQ(b.content, "word here");
  EXPECT_EQ(b.markdown_source, "*word* here");
  ASSERT_TRUE(b.body);
  const auto& inlines = std::get<core::InlineContent>(*b.body).inlines;
  ASSERT_FALSE(inlines.empty());
  EXPECT_TRUE(std::holds_alternative<core::InlineEmphasis>(inlines[0].node));
  // Compares the whole object, so an additional property would fail too. An empty source
  // application is stored as an empty string and not left out.
  EXPECT_EQ(b.properties, (core::JsonObject{{"captured_at", "2023-11-14T22:12:50.000000005Z"},
                                            {"source_application", ""}}));
  EXPECT_EQ(first->committed.change_set.id, "c1");
  EXPECT_EQ(first->committed.change_set.device_id, repository_.default_device_id());
  EXPECT_TRUE(
      std::holds_alternative<core::ReplaceBlock>(first->committed.change_set.operations[0]));

  clock_.advance(1'000'000);
  // The Inbox now holds text, so this capture is appended as a second block and the first keeps
  // its place.
  auto second = capture("c2", "buy milk", BlockKind::Todo);
  ASSERT_TRUE(second) << testing::text_of(second.error());
  EXPECT_EQ(second->latest_change_id, "c2");
  const core::Document& d = second->committed.document;
  ASSERT_EQ(d.blocks.size(), 2u);
  EXPECT_EQ(d.blocks[1].kind, BlockKind::Todo);
  EXPECT_EQ(d.blocks[1].properties.find("checked")->as_bool(), false);
  EXPECT_EQ(d.blocks[0].properties.find("checked"), nullptr);
  EXPECT_EQ(d.revision, 2);
  EXPECT_EQ(d.id, inbox_id);
  EXPECT_EQ(repository_.inbox_document_id(), inbox_id);

  // Undo takes a capture back like any edit.
  ASSERT_TRUE(undo_latest_change(repository_, inbox_id, "c2"));
  EXPECT_EQ(inbox().blocks.size(), 1u);
}

TEST_F(InboxTest, CaptureTimeIsStoredInUtc) {
  // Noon at +08:00 is 04:00 UTC, and the half second is written with nine decimals, so
  // 12:00:00.5+08:00 becomes 04:00:00.500000000Z.
  auto offset_time = core::parse_rfc3339("2024-05-01T12:00:00.5+08:00");
  ASSERT_TRUE(offset_time);
  captured_at_ = *offset_time;
  auto result = capture("c1", "x");
  ASSERT_TRUE(result) << testing::text_of(result.error());
  EXPECT_EQ(result->committed.document.blocks[0].properties.find("captured_at")->as_string(),
            "2024-05-01T04:00:00.500000000Z");
}

TEST_F(InboxTest, ReplayAndCollision) {
  auto first = capture("c1", "note");
  ASSERT_TRUE(first) << testing::text_of(first.error());
  // Moves the clock between the two calls, so a change set built anew with the current time would
  // not equal the first one.
  clock_.advance(5'000'000);
  auto again = capture("c1", "note");
  ASSERT_TRUE(again) << testing::text_of(again.error());
  EXPECT_TRUE(again->committed.replayed);
  EXPECT_EQ(again->committed.document, first->committed.document);
  EXPECT_EQ(again->committed.change_set, first->committed.change_set);
  EXPECT_EQ(again->latest_change_id, "c1");
  // The replay adds neither a block nor a log row.
  EXPECT_EQ(inbox().blocks.size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM changesets"), 1);

  const struct {
    const char* name;
    std::string content;
    BlockKind kind;
    std::string source;
    core::Timestamp at;
  } collisions[] = {
      {"another content", "other note", BlockKind::Paragraph, "Notes.app", captured_at_},
      {"another kind", "note", BlockKind::Todo, "Notes.app", captured_at_},
      {"another source application", "note", BlockKind::Paragraph, "Mail", captured_at_},
      {"another capture time", "note", BlockKind::Paragraph, "Notes.app",
       *captured_at_.add_nanos(1)},
  };
  // Every case reuses the id "c1" and differs from the stored capture in one input. One nanosecond
  // of difference in the capture time is enough to turn a replay into a collision.
  for (const auto& c : collisions) {
    auto result =
        append_quick_capture(repository_, "c1", c.kind, c.content, c.at, c.source);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), StorageError::change_id_collision("c1")) << c.name;
  }

  // An editor change that took the id first.
  const core::Document d = inbox();
  // The base revision comes from the Inbox just loaded, after the capture raised it.
  const core::ChangeSet rename{"editor-1",
                               workspace_id(),
                               d.id,
                               repository_.default_device_id(),
                               d.revision,
                               core::ChangeActor::Human,
                               std::nullopt,
                               std::nullopt,
                               {core::RenameDocument{d.title, "Renamed"}},
                               clock_.now()};
  ASSERT_TRUE(commit_change_set(repository_, rename));
  // Ids are shared by captures and ordinary edits, so an id used by the rename cannot be taken by
  // a capture, whatever its content.
  auto taken = capture("editor-1", "note");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), StorageError::change_id_collision("editor-1"));
}

TEST_F(InboxTest, ArchivedInboxIsReleasedByTheNextCapture) {
  auto first = capture("c1", "kept");
  ASSERT_TRUE(first);
  const std::string old_inbox = repository_.inbox_document_id();
  ASSERT_TRUE(archive_document_by_id(repository_, old_inbox));
  // Archiving alone does not change which document the repository names as its Inbox. The switch
  // happens in the next capture.
  EXPECT_EQ(repository_.inbox_document_id(), old_inbox);

  auto next = capture("c2", "fresh");
  ASSERT_TRUE(next) << testing::text_of(next.error());
  const core::Document& created = next->committed.document;
  EXPECT_NE(created.id, old_inbox);
  EXPECT_EQ(repository_.inbox_document_id(), created.id);
  EXPECT_EQ(created.title, kInboxTitle);
  ASSERT_EQ(created.blocks.size(), 1u);
  EXPECT_EQ(created.blocks[0].content, "fresh");
  // The new Inbox also starts with an empty paragraph, so its first capture replaces that block
  // just as in a fresh workspace.
  EXPECT_TRUE(std::holds_alternative<core::ReplaceBlock>(next->committed.change_set.operations[0]));

  auto old = require_document(conn(), old_inbox);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->status, core::DocumentStatus::Archived);
  ASSERT_EQ(old->blocks.size(), 1u);
  EXPECT_EQ(old->blocks[0].content, "kept");
  // The flag moves with the switch: one document carries it, and the archived one has lost it.
  EXPECT_EQ(count("SELECT count(*) FROM documents WHERE is_inbox = 1"), 1);
  EXPECT_EQ(count("SELECT is_inbox FROM documents WHERE id = ?1", {old_inbox}), 0);

  // The first capture is still recognised, although its Inbox was replaced since; a replay
  // leaves the repository's Inbox as it is.
  auto replay = capture("c1", "kept");
  ASSERT_TRUE(replay) << testing::text_of(replay.error());
  EXPECT_TRUE(replay->committed.replayed);
  EXPECT_EQ(replay->committed.document.id, old_inbox);
  EXPECT_EQ(repository_.inbox_document_id(), created.id);
}

TEST_F(InboxTest, DeletedOrMissingInboxIsReplaced) {
  const std::string old_inbox = repository_.inbox_document_id();
  ASSERT_TRUE(delete_document_by_id(repository_, old_inbox));
  auto after_delete = capture("c1", "one");
  ASSERT_TRUE(after_delete) << testing::text_of(after_delete.error());
  EXPECT_NE(after_delete->committed.document.id, old_inbox);

  // Clears the flag on every row, so no document is marked as the Inbox although the one from "c1"
  // still exists. The next capture creates another document and does not adopt that one.
  sql("UPDATE documents SET is_inbox = 0");
  auto after_none = capture("c2", "two");
  ASSERT_TRUE(after_none) << testing::text_of(after_none.error());
  EXPECT_NE(after_none->committed.document.id, after_delete->committed.document.id);
  EXPECT_EQ(repository_.inbox_document_id(), after_none->committed.document.id);
}

TEST_F(InboxTest, EditedFirstParagraphIsKept) {
  // A first paragraph edited and emptied again has a higher version: the capture goes after it.
  core::Document d = inbox();
  const core::Block& first = d.blocks[0];
  // The two edits get the ids "edit-draft" and "edit-", which differ, so the second is not taken
  // for a replay of the first.
  for (const char* text : {"draft", ""}) {
    core::BlockContent c;
    c.content = text;
    // Reloaded in each round because the first edit changes both the revision and the content hash
    // that the next change set must name.
    const core::Document now = inbox();
    const core::ChangeSet edit{"edit-" + std::string(text),
                               workspace_id(),
                               now.id,
                               repository_.default_device_id(),
                               now.revision,
                               core::ChangeActor::Human,
                               std::nullopt,
                               std::nullopt,
                               {core::ReplaceBlock{first.id, now.blocks[0].content_hash, c}},
                               clock_.now()};
    ASSERT_TRUE(commit_change_set(repository_, edit));
  }
  auto captured = capture("c1", "after");
  ASSERT_TRUE(captured) << testing::text_of(captured.error());
  // The first paragraph is empty again, yet it is kept: its version, not its text alone, shows
  // that somebody worked on it.
  ASSERT_EQ(captured->committed.document.blocks.size(), 2u);
  EXPECT_EQ(captured->committed.document.blocks[0].id, first.id);
}

TEST_F(InboxTest, InboxWithoutBlocksWritesNothing) {
  // Removes the blocks behind the store's back to reach a state with nothing to replace or append
  // to.
  sql("DELETE FROM blocks WHERE document_id = ?1", {repository_.inbox_document_id()});
  const std::int64_t documents = count("SELECT count(*) FROM documents");
  auto result = capture("c1", "x");
  ASSERT_FALSE(result);
  EXPECT_EQ(testing::text_of(result.error()), "the Inbox has no Blocks");
  EXPECT_EQ(count("SELECT count(*) FROM changesets"), 0);
  // The number of documents is unchanged as well, so the failed capture did not create a
  // replacement Inbox.
  EXPECT_EQ(count("SELECT count(*) FROM documents"), documents);
}

TEST(InboxRules, BlankInboxBlock) {
  // Builds a valid block from the content and then overwrites its version, so a case can pose as
  // an edited block without a stored document.
  auto block = [](core::BlockContent c, std::int64_t version = 1) {
    auto b = core::new_block(std::move(c));
    EXPECT_TRUE(b);
    b->version = version;
    return *b;
  };
  core::BlockContent empty;
  core::BlockContent spaces;
  spaces.content = " \u3000\n";
  core::BlockContent with_source = empty;
  with_source.markdown_source = "ignored";
  core::BlockContent with_properties = empty;
  with_properties.properties.insert_or_assign("x", 1);
  core::BlockContent with_original = empty;
  // An empty string still sets the optional. Its presence is what makes the block count as not
  // blank, even without any text in it.
  with_original.original_markdown = "";
  core::BlockContent heading = empty;
  heading.kind = BlockKind::Heading1;
  core::BlockContent text = empty;
  text.content = "x";

  const struct {
    const char* name;
    std::vector<core::Block> blocks;
    bool blank;
  } cases[] = {
      {"one empty paragraph", {block(empty)}, true},
      {"white space only", {block(spaces)}, true},
      {"Markdown source is not looked at", {block(with_source)}, true},
      {"no blocks", {}, false},
      {"two empty paragraphs", {block(empty), block(empty)}, false},
      {"version 2", {block(empty, 2)}, false},
      {"with properties", {block(with_properties)}, false},
      {"with original Markdown", {block(with_original)}, false},
      {"a heading", {block(heading)}, false},
      {"with text", {block(text)}, false},
  };
  // A blank Inbox is exactly one paragraph at version 1 with no text beyond white space, no
  // properties and no original Markdown. An empty list is not blank, which is why an Inbox without
  // blocks takes another path.
  for (const auto& c : cases) EXPECT_EQ(is_blank_inbox_block(c.blocks), c.blank) << c.name;
}

}  // namespace
}  // namespace orbel::storage
