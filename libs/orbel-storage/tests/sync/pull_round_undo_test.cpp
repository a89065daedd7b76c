// Two devices syncing through the stand-in service, where a device's undos are taken back behind
// a change ordered ahead of them and met again: each undo must end as it ends on the peer that
// pulls it, whatever the change it undoes left in this device's log.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "pull_round_fixture.hpp"

namespace orbel::storage {
namespace {

using testing::at;
using testing::need;
using testing::paragraph;

class PullRoundUndoTest : public testing::PullRoundFixture {
 protected:
  void undo_latest_on_a(const std::string& document_id) {
    const auto latest = need(latest_undoable_change_id(conn(), document_id));
    ASSERT_TRUE(latest.has_value());
    need(undo_latest_change(repo(), document_id, *latest));
  }
};

// Every document of the device as the user sees it, ids and all, and its conflict rows.
std::string workspace_text(DocumentRepository& device) {
  std::string out = testing::workspace_text(device);
  for (const std::string& row : need(device.connection().query_all(
           "SELECT remote_change_id||' '||document_id||' '||reason||' '||status FROM "
           "sync_conflicts ORDER BY remote_change_id",
           {}, [](const Row& row) { return row.column_text(0); }))) {
    out += "conflict " + row + "\n";
  }
  return out;
}

struct UndoCase {
  const char* name;
  bool sent_as_changes;  // the rename and deletion reach B as changes, not in A's snapshot
  bool a_pulls_first;    // A pulls the restore before it pushes its undos
};

void PrintTo(const UndoCase& c, std::ostream* os) { *os << c.name; }

class UndoMetAgainTest : public PullRoundUndoTest,
                         public ::testing::WithParamInterface<UndoCase> {};

// A renames and deletes a document; B restores it, and A, before it meets the restore, undoes
// its deletion and its rename and edits the document. The restore is ordered first: the undo of
// the deletion, made against the deleted document, is a copy on both devices, and the undo of
// the rename then meets the restored document at the revision it was made at. B checks it
// against the rename when it holds the rename as a change (the rename is not the latest change
// there, so the undo is a copy, and the edit behind it too), and cannot when the rename reached
// it folded into A's snapshot of the document (the undo applies, and the edit with it). A holds
// the rename either way and must end as B does.
TEST_P(UndoMetAgainTest, EndsAsOnThePeer) {
  const UndoCase& c = GetParam();
  const core::Document created = store_document({paragraph("base")}, "Notes");
  if (c.sent_as_changes) {
    round_a();
    round_b();
  }
  commit(change_of(created, {core::RenameDocument{"Notes", "Renamed"}}));
  need(delete_document_by_id(repo(), created.id));
  round_a();
  round_b();
  ASSERT_EQ(on_b(created.id).status, core::DocumentStatus::Deleted);
  ASSERT_EQ(need(b_.connection().query_one("SELECT COUNT(*) FROM changesets WHERE document_id=?1",
                                           {created.id},
                                           [](const Row& row) { return row.column_i64(0); })),
            c.sent_as_changes ? 2 : 0);
  need(restore_document_by_id(b_, created.id));
  round_b();

  undo_latest_on_a(created.id);  // the deletion
  undo_latest_on_a(created.id);  // the rename
  const core::Document undone = load(created.id);
  ASSERT_EQ(undone.title, "Notes");
  commit(change_of(undone, {replace(undone.blocks.at(0), "from A")}));
  if (c.a_pulls_first) testing::pull_into(repo(), service_);
  round_a();
  round_b();
  round_a();

  EXPECT_EQ(workspace_text(repo()), workspace_text(b_));
  const core::Document on_a = load(created.id);
  EXPECT_EQ(on_a.status, core::DocumentStatus::Active);
  EXPECT_EQ(on_a.title, c.sent_as_changes ? "Renamed" : "Notes");
  EXPECT_EQ(testing::PullFixture::contents_of(on_a),
            std::vector<std::string>{c.sent_as_changes ? "base" : "from A"});
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_conflicts"), c.sent_as_changes ? 3 : 1);
  EXPECT_FALSE(need(has_pending_sync_work(repo())));
  EXPECT_FALSE(need(has_pending_sync_work(b_)));
}

INSTANTIATE_TEST_SUITE_P(
    Undos, UndoMetAgainTest,
    ::testing::Values(UndoCase{"FoldedIntoTheSnapshotPulledFirst", false, true},
                      UndoCase{"FoldedIntoTheSnapshotPushedFirst", false, false},
                      UndoCase{"SentAsChangesPulledFirst", true, true},
                      UndoCase{"SentAsChangesPushedFirst", true, false}),
    [](const ::testing::TestParamInfo<UndoCase>& tested) { return std::string(tested.param.name); });

}  // namespace
}  // namespace orbel::storage
