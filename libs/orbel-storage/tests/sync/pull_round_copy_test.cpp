// A pending copy of this device's change, edited here and made again when a change of the other
// device is ordered ahead: the copy made again holds what that change did to its document, and
// the user's edit of the copy, which waits until the change it copies is ordered, still lands in
// it, on both devices, rather than becoming a copy of the copy.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "orbel/core/document/block.hpp"
#include "orbel/storage/sync/conflict_copies.hpp"
#include "orbel/storage/sync/sync_storage.hpp"
#include "pull_round_fixture.hpp"

namespace orbel::storage {
namespace {

using testing::at;
using testing::need;
using testing::paragraph;
using testing::paragraph_content;

using Operations = std::vector<core::PatchOperation>;
using Edit = std::function<Operations(const core::Document&)>;

struct LaterChangeCase {
  const char* name;
  Edit on_source;  // B's second change of the document, pulled by A before A pushes anything
  std::vector<Edit> on_copy;  // the user's edits of A's copy before that pull, one after another
  std::size_t copies;         // on each device at the end
  // The copy of A's change at the end, on both devices: its title, then its blocks' texts.
  std::vector<std::string> copy;
};

void PrintTo(const LaterChangeCase& c, std::ostream* os) { *os << c.name; }

class PullRoundCopyTest : public testing::PullRoundFixture,
                          public ::testing::WithParamInterface<LaterChangeCase> {
 protected:
  // What both devices must agree on for a copy (block versions count each device's own writes).
  static std::vector<std::string> shape_of(const core::Document& copy) {
    std::vector<std::string> shape{copy.id + " " + copy.title};
    for (const core::Block& block : copy.blocks) shape.push_back(block.id + " " + block.content);
    return shape;
  }

  void run(const LaterChangeCase& c, bool a_pushes_first);
};

core::PatchOperation replace(const core::Block& block, std::string text) {
  return core::ReplaceBlock{block.id, block.content_hash, paragraph_content(std::move(text))};
}

Operations rename_source(const core::Document& d) {
  return {core::RenameDocument{d.title, "Renamed"}};
}
Operations replace_second_of_source(const core::Document& d) {
  return {replace(d.blocks.at(1), "two from B")};
}
Operations delete_second_of_source(const core::Document& d) {
  return {core::DeleteBlock{d.blocks.at(1).id, d.blocks.at(1).content_hash}};
}
Operations trash_source(const core::Document&) {
  return {core::SetDocumentStatus{core::DocumentStatus::Active, core::DocumentStatus::Deleted}};
}
Operations replace_second_of_copy(const core::Document& c) {
  return {replace(c.blocks.at(1), "two, kept")};
}
Operations insert_after_second_of_copy(const core::Document& c) {
  const core::Block& anchor = c.blocks.at(1);
  return {core::InsertBlock{anchor.id, anchor.content_hash, paragraph("three")}};
}
Operations replace_last_of_copy(const core::Document& c) {
  return {replace(c.blocks.back(), "kept twice")};
}

const std::string kSuffix(kConflictCopyTitleSuffix);
const std::string kFromB = "From B" + kSuffix;
// The source in the trash: the copy made again holds only what A's change carries.
const std::string kRecovered = std::string(kConflictFallbackTitle) + kSuffix;
const std::string kNotice(kConflictRecoveryNotice);

const LaterChangeCase kCases[] = {
    {"CopyRenamedSourceRenamedAgain",
     rename_source,
     {[](const core::Document& c) {
       return Operations{core::RenameDocument{c.title, "Mine"}};
     }},
     1,
     {"Mine", "from A", "two"}},
    {"BlockReplacedInBoth",
     replace_second_of_source,
     {replace_second_of_copy},
     1,
     {kFromB, "from A", "two, kept"}},
    {"BlockPutAfterOneReplacedInTheSource",
     replace_second_of_source,
     {insert_after_second_of_copy},
     1,
     {kFromB, "from A", "two from B", "three"}},
    {"BothBlocksReplacedAtOnce",
     replace_second_of_source,
     {[](const core::Document& c) {
       return Operations{replace(c.blocks.at(1), "two, kept"),
                         replace(c.blocks.at(0), "from A, kept")};
     }},
     1,
     {kFromB, "from A, kept", "two, kept"}},
    // A block the user replaced is gone from the copy made again: the replacement is kept as a
    // block of its own, and a later edit of it lands there.
    {"BlockReplacedTwiceDeletedInTheSource",
     delete_second_of_source,
     {replace_second_of_copy, replace_last_of_copy},
     1,
     {kFromB, "from A", "kept twice"}},
    {"BlockPutAfterOneOfATrashedSource",
     trash_source,
     {insert_after_second_of_copy},
     1,
     {kRecovered, kNotice, "from A", "three"}},
    {"BlockReplacedOfATrashedSource",
     trash_source,
     {replace_second_of_copy},
     1,
     {kRecovered, kNotice, "from A", "two, kept"}},
    // Nothing of the edit is left for the copy made again, which no longer holds the block: the
    // edit goes, with no copy of the copy, and the edit after it still lands.
    {"BlockDeletedInBoth",
     delete_second_of_source,
     {[](const core::Document& c) {
        return Operations{core::DeleteBlock{c.blocks.at(1).id, c.blocks.at(1).content_hash}};
      },
      [](const core::Document& c) { return Operations{core::RenameDocument{c.title, "Mine"}}; }},
     1,
     {"Mine", "from A"}},
    {"BlockMovedDeletedInTheSource",
     delete_second_of_source,
     {[](const core::Document& c) {
       return Operations{
           core::MoveBlock{c.blocks.at(1).id, c.blocks.at(1).content_hash, std::nullopt,
                           std::nullopt}};
     }},
     1,
     {kFromB, "from A"}},
};

// A replaces the first block of "Notes" while B renames it, and pulls before it pushes: the copy
// of A's change is "From B" with A's text. The user edits the copy; then B changes the document
// again, ordered ahead of A's change, so A makes the copy again from the document as B left it
// (as B makes it), under edits made on the copy as it stood before. A meets B's change either
// by a pull before it pushes anything, or only after its push, in the same round: the edits of
// a copy whose change the service has not ordered yet wait until it has.
void PullRoundCopyTest::run(const LaterChangeCase& c, bool a_pushes_first) {
  const core::Document notes = store_document({paragraph("one"), paragraph("two")});
  round(repo());
  round(b_);
  const core::Document b_notes =
      commit_on_b(on_b(notes.id), {core::RenameDocument{"Notes", "From B"}}).document;
  round(b_);
  const CommittedChange own = commit(change_of(notes, {replace(notes.blocks[0], "from A")}));
  testing::pull_into(repo(), service_);
  core::Document copy = need(
      require_document(conn(), derive_sync_id("conflict-document", own.change_set.id, "document")));
  ASSERT_EQ(copy.title, kFromB);
  ASSERT_EQ(testing::PullFixture::contents_of(copy), (std::vector<std::string>{"from A", "two"}));
  for (const Edit& edit : c.on_copy) copy = commit(change_of(copy, edit(copy))).document;

  commit_on_b(b_notes, c.on_source(b_notes));
  round(b_);
  if (!a_pushes_first) testing::pull_into(repo(), service_);
  round(repo());
  round(b_);
  round(repo());
  round(b_);

  const auto a_copies = copies_on(repo());
  const auto b_copies = copies_on(b_);
  ASSERT_EQ(a_copies.size(), c.copies);
  ASSERT_EQ(b_copies.size(), c.copies);
  for (std::size_t i = 0; i < a_copies.size(); ++i) {
    EXPECT_EQ(shape_of(a_copies[i]), shape_of(b_copies[i]));
  }
  const core::Document a_copy = need(require_document(conn(), copy.id));
  std::vector<std::string> seen{a_copy.title};
  for (const std::string& text : testing::PullFixture::contents_of(a_copy)) seen.push_back(text);
  EXPECT_EQ(seen, c.copy);
  EXPECT_EQ(testing::PullFixture::contents_of(load(notes.id)),
            testing::PullFixture::contents_of(on_b(notes.id)));
  EXPECT_FALSE(need(has_pending_sync_work(repo())));
  EXPECT_FALSE(need(has_pending_sync_work(b_)));
}

TEST_P(PullRoundCopyTest, AnUnsentEditOfACopyMadeAgainLandsInItWhenTheSourceChangedUnderIt) {
  run(GetParam(), false);
}

TEST_P(PullRoundCopyTest, AnEditOfACopyWaitsUntilTheServiceOrderedTheChangeItCopies) {
  run(GetParam(), true);
}

INSTANTIATE_TEST_SUITE_P(Cases, PullRoundCopyTest, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace orbel::storage
