/*
 * Checks that an image block and the row describing its file are stored together or not at all,
 * and that a path outside the profile directory is refused on the way in and on the way out. The
 * database tests start from document "d" with one block, pair a change set from insert_change with
 * an Attachment from attachment, and hand both to insert. The two sides have to agree on the
 * attachment id, the workspace and the document. A change set takes its base revision and anchor
 * block from the document as stored at that moment, so it has to be built after the previous
 * commit.
 */
#include "orbel/storage/documents/attachments.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orbel/core/document/block.hpp"
#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "../support/workspace_documents_fixture.hpp"

namespace orbel::storage {
namespace {

// Kept without a trailing slash because cases append to it: adding "0/a.png" gives
// ".../profiles/p10/a.png", a sibling directory that shares the whole text of this prefix.
constexpr std::string_view kProfile = "/home/u/.local/share/com.kez.orbel/profiles/p1";

class AttachmentsTest : public testing::WorkspaceDocumentsFixture {
 protected:
  // The one block gives insert_change an anchor; blocks.back() needs a document that is not empty.
  AttachmentsTest() { store(document("d", {plain_block("first", "hello")})); }

  // Both properties are in the content before the block is built, so no refresh_block_hash call is
  // needed here, unlike in the cases that edit a finished block.
  static core::Block image_block(std::string id, const std::string& attachment_id,
                                 std::string media_type = "image/png") {
    core::BlockContent c;
    c.kind = core::BlockKind::Image;
    c.properties.insert_or_assign("attachmentId", attachment_id);
    c.properties.insert_or_assign("mediaType", std::move(media_type));
    auto block = core::new_block_with_id(std::move(id), std::move(c));
    // EXPECT rather than ASSERT, since googletest's ASSERT macros return void and cannot be used
    // in a function that returns a value.
    EXPECT_TRUE(block) << testing::text_of(block.error());
    return *block;
  }

  // A change set that inserts `block` after the last block of document "d" as it is now.
  core::ChangeSet insert_change(std::string change_id, core::Block block) {
    auto d = require_document(conn(), "d");
    EXPECT_TRUE(d);
    const core::Block& last = d->blocks.back();
    // The insertion names its anchor by id and content hash, and the change set carries the
    // revision just read. If another change to "d" is committed before this one is used, that base
    // revision is out of date.
    return core::ChangeSet{std::move(change_id),
                           workspace_id(),
                           "d",
                           repository_.default_device_id(),
                           d->revision,
                           core::ChangeActor::Human,
                           std::nullopt,
                           std::nullopt,
                           {core::InsertBlock{last.id, last.content_hash, std::move(block)}},
                           clock_.now()};
  }

  // The defaults fit image_block("img", "att-1"), and the path is relative to kProfile. The tests
  // work on metadata alone: none of them writes a file at that path.
  Attachment attachment(std::string id = "att-1", std::string block_id = "img") {
    return Attachment{std::move(id),       workspace_id(),       "d",  std::move(block_id),
                      "attachments/a.png", std::string(64, 'a'), 1234, "image/png"};
  }

  StorageResult<CommittedChange> insert(const core::ChangeSet& change, const Attachment& a) {
    return insert_image_attachment(repository_, kProfile, change, a);
  }

  // The table name is joined into the statement because SQLite cannot bind identifiers as
  // parameters. A failed query gives -1, which no caller expects, so the caller's comparison fails
  // as well.
  std::int64_t count(std::string_view table) {
    auto n = conn().query_one("SELECT count(*) FROM " + std::string(table), {},
                              [](const Row& row) { return row.column_i64(0); });
    EXPECT_TRUE(n);
    return n ? *n : -1;
  }
};

TEST(AttachmentPaths, ConfinedToTheProfileDirectory) {
  // A relative path counts from the profile, while an absolute one has to continue the profile's
  // text at a slash: "/pq/a.png" begins with "/p" but is refused, and so is "/P/a.png", as case
  // matters. Empty, "." and ".." segments are refused wherever they stand. The profile must be
  // absolute and in the same plain form, with "/" alone allowed to end in a slash.
  const struct {
    std::string_view profile;
    std::string_view path;
    // True only for something below the directory; the directory itself, as "/p" or "/p/", does
    // not count.
    bool confined;
  } cases[] = {
      {"/p", "a.png", true},
      {"/p", "images/2024/a.png", true},
      {"/p", "/p/images/a.png", true},
      {"/", "/a.png", true},
      {"/", "a.png", true},
      {"/p", "", false},
      {"/p", "../a.png", false},
      {"/p", "images/../../a.png", false},
      {"/p", "./a.png", false},
      {"/p", "images//a.png", false},
      {"/p", "images/", false},
      {"/p", "/etc/passwd", false},
      {"/p", "/p/../etc/passwd", false},
      {"/p", "/p", false},
      {"/p", "/p/", false},
      {"/p", "/pq/a.png", false},
      {"/p", "/P/a.png", false},
      {"p", "a.png", false},
      {"/p/", "a.png", false},
      {"/p/../q", "a.png", false},
      {"", "a.png", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attachment_path_is_confined(c.profile, c.path), c.confined)
        << c.profile << " " << c.path;
  }
}

// Each case starts from a change set and attachment that fit together and then alters them. All
// refusals share one message, so the case name in the output is what tells them apart.
TEST_F(AttachmentsTest, MetadataChecks) {
  using Change = std::function<void(core::ChangeSet&, Attachment&)>;
  // Both ends of the range are included: 1 byte and 20 * 1024 * 1024 = 20'971'520 bytes pass, one
  // less or one more does not.
  auto with_size = [](std::int64_t size) -> Change {
    return [size](core::ChangeSet&, Attachment& a) { a.byte_size = size; };
  };
  // Refreshing the hash after the edit keeps the block consistent, so the property is the only
  // thing wrong with it.
  auto with_properties = [](std::function<void(core::JsonObject&)> edit) -> Change {
    return [edit](core::ChangeSet& c, Attachment&) {
      core::Block& block = std::get<core::InsertBlock>(c.operations[0]).block;
      edit(block.properties);
      core::refresh_block_hash(block);
    };
  };
  auto with_path = [](std::string path) -> Change {
    return [path](core::ChangeSet&, Attachment& a) { a.local_path = path; };
  };
  const struct {
    const char* name;
    Change change;
    bool accepted;
  } cases[] = {
      {"as built", [](core::ChangeSet&, Attachment&) {}, true},
      {"1 byte", with_size(1), true},
      {"20 MiB", with_size(20'971'520), true},
      {"0 bytes", with_size(0), false},
      {"20 MiB and 1 byte", with_size(20'971'521), false},
      {"jpeg",
       [](core::ChangeSet& c, Attachment& a) {
         // Changed here and in the block below, so that both sides still name the same type.
         a.media_type = "image/jpeg";
         core::Block& block = std::get<core::InsertBlock>(c.operations[0]).block;
         block.properties.insert_or_assign("mediaType", "image/jpeg");
         core::refresh_block_hash(block);
       },
       true},
      {"gif", [](core::ChangeSet&, Attachment& a) { a.media_type = "image/gif"; }, false},
      {"png in upper case", [](core::ChangeSet&, Attachment& a) { a.media_type = "IMAGE/PNG"; },
       false},
      {"upper-case hash",
       [](core::ChangeSet&, Attachment& a) { a.content_hash = std::string(64, 'F'); }, true},
      {"63 hex digits", [](core::ChangeSet&, Attachment& a) { a.content_hash.pop_back(); }, false},
      {"65 hex digits", [](core::ChangeSet&, Attachment& a) { a.content_hash += "a"; }, false},
      {"a g in the hash", [](core::ChangeSet&, Attachment& a) { a.content_hash[10] = 'g'; }, false},
      {"no mediaType property", with_properties([](core::JsonObject& p) { p.erase("mediaType"); }),
       false},
      {"attachmentId a number",
       with_properties([](core::JsonObject& p) { p.insert_or_assign("attachmentId", 7); }), false},
      {"attachmentId of another attachment",
       with_properties([](core::JsonObject& p) { p.insert_or_assign("attachmentId", "att-2"); }),
       false},
      {"block of kind paragraph",
       [](core::ChangeSet& c, Attachment&) {
         // The block keeps both image properties, so its kind alone has to cause the refusal.
         core::Block& block = std::get<core::InsertBlock>(c.operations[0]).block;
         block.kind = core::BlockKind::Paragraph;
         core::refresh_block_hash(block);
       },
       false},
      {"image placed by replace_block",
       [](core::ChangeSet& c, Attachment&) {
         // The same image content arrives by replacement instead of insertion. "h" is not a hash
         // of any stored block, yet the metadata error is expected, so this check comes before
         // block hashes are compared.
         const core::Block block = std::get<core::InsertBlock>(c.operations[0]).block;
         c.operations[0] = core::ReplaceBlock{block.id, "h", core::block_content_of(block)};
       },
       false},
      {"another workspace", [](core::ChangeSet&, Attachment& a) { a.workspace_id = "w2"; }, false},
      {"another document", [](core::ChangeSet&, Attachment& a) { a.document_id = "d2"; }, false},
      {"blank attachment id",
       [](core::ChangeSet& c, Attachment& a) {
         // Set on both sides so that the ids agree and only their blankness is left to refuse.
         a.id = " ";
         core::Block& block = std::get<core::InsertBlock>(c.operations[0]).block;
         block.properties.insert_or_assign("attachmentId", " ");
         core::refresh_block_hash(block);
       },
       false},
      {"empty local path", with_path(""), false},
      {"absolute path in the profile", with_path(std::string(kProfile) + "/attachments/a.png"),
       true},
      {"path out of the profile", with_path("../p2/a.png"), false},
      {"absolute path elsewhere", with_path("/etc/passwd"), false},
      {"sibling profile", with_path(std::string(kProfile) + "0/a.png"), false},
  };
  int accepted = 0;
  for (const auto& c : cases) {
    // Built anew for each case because an accepted one raises the revision twice, once for the
    // insertion and once for its undo. The case name keeps change ids distinct, as undone changes
    // stay in the log.
    core::ChangeSet change = insert_change("c-" + std::string(c.name), image_block("img", "att-1"));
    Attachment a = attachment();
    a.id = "att-1";
    c.change(change, a);
    auto result = insert(change, a);
    if (c.accepted) {
      ASSERT_TRUE(result) << c.name << ": " << testing::text_of(result.error());
      // Take it back so the next case starts from the same document.
      ++accepted;
      ASSERT_TRUE(undo_latest_change(repository_, "d", change.id)) << c.name;
      // The undo takes back the block but not the attachment row; left there, it would hold
      // "att-1" when the next case inserts it.
      sql("DELETE FROM attachments");
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(testing::text_of(result.error()), "document attachment metadata is invalid")
          << c.name;
    }
  }
  // Fails if the table ever loses its accepted cases and the loop shows refusals only.
  EXPECT_GT(accepted, 0);
}

TEST_F(AttachmentsTest, RepeatedAndConflictingRequests) {
  const core::ChangeSet change = insert_change("c1", image_block("img", "att-1"));
  const Attachment a = attachment();
  auto first = insert(change, a);
  ASSERT_TRUE(first) << testing::text_of(first.error());
  EXPECT_FALSE(first->replayed);
  EXPECT_EQ(first->document.blocks.size(), 2u);

  clock_.advance(1'000);
  // The same change set with the same attachment is answered as a replay: the document comes back
  // equal and no second row appears.
  auto again = insert(change, a);
  ASSERT_TRUE(again) << testing::text_of(again.error());
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->document, first->document);
  EXPECT_EQ(count("attachments"), 1);

  auto stored = get_document_attachment(repository_, kProfile, "d", "att-1");
  ASSERT_TRUE(stored) << testing::text_of(stored.error());
  EXPECT_EQ(*stored, a);

  // The same attachment id for another file: refused, with its change set rolled back.
  const core::ChangeSet other = insert_change("c2", image_block("img2", "att-1"));
  // Change id and block id are both new, so the attachment id is the only clash.
  Attachment moved = attachment("att-1", "img2");
  moved.local_path = "attachments/b.png";
  auto conflict = insert(other, moved);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error(), StorageError::already_exists("attachment", "att-1"));
  auto d = require_document(conn(), "d");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->revision, first->document.revision);
  EXPECT_EQ(core::find_block(*d, "img2"), nullptr);
  EXPECT_EQ(count("attachments"), 1);
  // The remaining row is c1's; the entry for c2 went back together with its block.
  EXPECT_EQ(count("changesets"), 1);
}

TEST_F(AttachmentsTest, ReadingAndListing) {
  store(document("d2", {plain_block("x", "x")}));
  // Stored as att-b, then att-a, the reverse of the order expected from the listing, so insertion
  // order cannot explain the result.
  ASSERT_TRUE(
      insert(insert_change("c1", image_block("img-b", "att-b")), attachment("att-b", "img-b")));
  ASSERT_TRUE(
      insert(insert_change("c2", image_block("img-a", "att-a")), attachment("att-a", "img-a")));

  // "d2" exists and so does the attachment, but under "d"; asking through the wrong document gives
  // the same error as an unknown id.
  auto other_document = get_document_attachment(repository_, kProfile, "d2", "att-a");
  ASSERT_FALSE(other_document);
  EXPECT_EQ(other_document.error(), StorageError::not_found("attachment", "att-a"));

  auto listed = list_document_attachments(repository_, kProfile, "d");
  ASSERT_TRUE(listed) << testing::text_of(listed.error());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "att-a");
  EXPECT_EQ((*listed)[1].id, "att-b");

  // Deleting the image block leaves the row, its block id now empty.
  auto d = require_document(conn(), "d");
  ASSERT_TRUE(d);
  const core::Block* image = core::find_block(*d, "img-a");
  ASSERT_NE(image, nullptr);
  core::ChangeSet removal{"c3",
                          workspace_id(),
                          "d",
                          repository_.default_device_id(),
                          d->revision,
                          core::ChangeActor::Human,
                          std::nullopt,
                          std::nullopt,
                          {core::DeleteBlock{image->id, image->content_hash}},
                          clock_.now()};
  // An ordinary commit with no attachment function involved, and still the row's block id is
  // emptied.
  ASSERT_TRUE(commit_change_set(repository_, removal));
  auto in_workspace = list_workspace_attachments(repository_, kProfile, workspace_id());
  ASSERT_TRUE(in_workspace) << testing::text_of(in_workspace.error());
  ASSERT_EQ(in_workspace->size(), 2u);
  EXPECT_EQ((*in_workspace)[0].block_id, "");
  EXPECT_EQ((*in_workspace)[1].block_id, "img-b");
}

// Paths are checked on reading too. The direct UPDATE goes round the check made on insertion, and
// a single such row fails the whole listing instead of being left out of it.
TEST_F(AttachmentsTest, StoredPathOutsideTheProfileIsNeverHandedOut) {
  const core::ChangeSet change = insert_change("c1", image_block("img", "att-1"));
  ASSERT_TRUE(insert(change, attachment()));
  sql("UPDATE attachments SET local_path = '/etc/passwd'");
  const std::string refused = "attachment att-1 local path lies outside the profile directory";

  auto got = get_document_attachment(repository_, kProfile, "d", "att-1");
  ASSERT_FALSE(got);
  EXPECT_EQ(testing::text_of(got.error()), refused);
  auto listed = list_workspace_attachments(repository_, kProfile, workspace_id());
  ASSERT_FALSE(listed);
  EXPECT_EQ(testing::text_of(listed.error()), refused);
  // A repeated request cannot compare against the row either.
  auto repeated = insert(change, attachment());
  ASSERT_FALSE(repeated);
  EXPECT_EQ(testing::text_of(repeated.error()), refused);

  // The row still holds the outside path, yet the message is about the profile, so the profile is
  // judged before any row's path.
  for (std::string_view profile : {"relative/dir", "/a/../b", "/a/", ""}) {
    auto bad = list_document_attachments(repository_, profile, "d");
    ASSERT_FALSE(bad) << profile;
    EXPECT_EQ(testing::text_of(bad.error()),
              "profile directory must be an absolute path in plain form");
  }
}

}  // namespace
}  // namespace orbel::storage
