/*
 * Tests the journal of pending share operations together with the table of stored shares, on the
 * fixture's database. A publish records an intent and is then stored with the same generation and
 * operation id, which uses the intent up. A revoke is recorded or queued and then finished, which
 * clears the journal row and leaves the share marked revoked. A document has at most one journal
 * row, so a newer operation replaces the older one. Results are checked through returned values,
 * exact error texts and a text dump of both tables, and the last test ties the same rows to the
 * workspace bootstrap and to purging.
 */
#include "orbel/storage/documents/shares.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "../support/workspace_fixture.hpp"
#include "orbel/storage/documents/purges.hpp"
#include "orbel/storage/workspace/workspaces.hpp"

namespace orbel::storage {
namespace {

using testing::at;
using testing::must;
using Kind = PendingShareOperationKind;
using Ids = std::vector<std::string>;

class SharesTest : public testing::WorkspaceFixture {
 protected:
  std::string doc(const std::string& id,
                  core::DocumentStatus status = core::DocumentStatus::Active) {
    add_document({.id = id, .paragraphs = {"text"}, .status = status});
    return id;
  }

  // Both tables as text, to show that a refused or answered-false call changed nothing.
  std::string tables() {
    // Share rows give five fields and journal rows six, so the two kinds can be told apart in one
    // sorted dump. In SQLite `||` with a NULL operand gives NULL, so the generation and operation
    // id, which a legacy row may lack, are turned into '-' to keep the row's text.
    auto rows = conn().query_all(
        "SELECT document_id || '|' || workspace_id || '|' || share_id || '|' || status || '|' "
        "|| updated_at FROM document_shares UNION ALL SELECT document_id || '|' || "
        "IFNULL(expected_generation, '-') || '|' || operation_kind || '|' || "
        "IFNULL(operation_id, '-') || '|' || created_at || '|' || updated_at "
        "FROM pending_share_revokes ORDER BY 1",
        {}, [](const Row& row) { return row.column_text(0); });
    if (!rows) throw std::runtime_error(rows.error().to_string());
    std::string out;
    for (const std::string& row : *rows) out += row + "\n";
    return out;
  }

  // A valid share record in the fixture's workspace, with revision 3 and two different times.
  // Tests copy it and spoil one field, so a refusal can come only from that field. The publish
  // time has a fractional part, so comparing a stored record with this one also shows that the
  // fraction survives.
  DocumentShareRecord share_of(const std::string& document_id, const std::string& share_id) {
    return {document_id, workspace(), share_id, "https://share.example/" + share_id, 3,
            at(5, 123'000'000), "active", at(6)};
  }

  // Flattens success to "ok" and failure to its full text, so a table of cases needs a single
  // expected string for both outcomes.
  static std::string message(const StorageStatus& status) {
    return status ? std::string("ok") : status.error().to_string();
  }
};

// Runs every case through the validator alone and then through the call that writes, expecting the
// same text from both. A rule that is changed in one path but not in the other fails here.
TEST_F(SharesTest, OperationRules) {
  // The two lengths sit on either side of the limit: 160 characters are accepted and 161 are
  // refused.
  const std::string id160(160, 'o');
  const std::string id161(161, 'o');
  struct Case {
    Kind kind;
    std::optional<std::int64_t> generation;
    std::optional<std::string> operation_id;
    std::string expected;
  };
  // A legacy operation must have no operation id. The other three kinds need a generation of at
  // least 1 and an id that is present, not blank and not too long. A missing id and a blank one
  // are told apart by their messages, while a missing generation reads the same as 0 or -1.
  const Case cases[] = {
      {Kind::Legacy, std::nullopt, std::nullopt, "ok"},
      {Kind::Legacy, 7, std::nullopt, "ok"},  // a legacy generation is not looked at
      {Kind::Legacy, 1, "op", "invalid local content: legacy pending share operation must not "
                              "claim an operation id"},
      {Kind::PublishCleanup, 1, id160, "ok"},
      {Kind::Revoke, 1, id161, "invalid local content: pending share operation id is too long"},
      {Kind::RemoteUnknown, 1, " \t", "invalid local content: share operation ID cannot be empty"},
      {Kind::Revoke, 0, "op", "invalid local content: pending share operation generation is "
                              "invalid"},
      {Kind::PublishCleanup, std::nullopt, "op",
       "invalid local content: pending share operation generation is invalid"},
      {Kind::RemoteUnknown, 2, std::nullopt,
       "invalid local content: pending share operation id is missing"},
      // Checked in order: the generation before the id.
      {Kind::Revoke, -1, id161, "invalid local content: pending share operation generation is "
                                "invalid"},
  };
  const std::string d = doc("d1");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(pending_share_operation_kind_text(c.kind)) + " " +
                 c.operation_id.value_or("(none)").substr(0, 8));
    EXPECT_EQ(message(validate_pending_share_operation(c.kind, c.generation, c.operation_id)),
              c.expected);
    // Taken anew for each case because all cases share one document and the accepted ones rewrite
    // its journal row. The first refused case, for example, is compared with the row left by the
    // legacy case before it.
    const std::string before = tables();
    EXPECT_EQ(message(record_pending_share_operation(repo(), d, workspace(), c.kind, c.generation,
                                                     c.operation_id)),
              c.expected);
    if (c.expected != "ok") {
      EXPECT_EQ(tables(), before);
    }
  }
  // Not even a generation of 0 (the table itself keeps that out of a stored row).
  EXPECT_TRUE(validate_pending_share_operation(Kind::Legacy, 0, std::nullopt));
}

// The operation passed in the loop, generation 1 with id "op", is valid, so only the document or
// workspace can cause the refusal. A document that exists in another workspace gets the same
// answer as one that does not exist at all.
TEST_F(SharesTest, IdsAndWorkspaceAreCheckedBeforeAnyWrite) {
  const std::string d = doc("d1");
  const std::string other = add_workspace("w2");
  struct Case {
    std::string document_id;
    std::string workspace_id;
    std::string expected;
  };
  const Case cases[] = {
      {" ", workspace(), "invalid local content: document ID cannot be empty"},
      {d, "", "invalid local content: workspace ID cannot be empty"},
      {d, other, "invalid local content: pending share revoke document is outside the workspace"},
      {"missing", workspace(),
       "invalid local content: pending share revoke document is outside the workspace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document_id + "/" + c.workspace_id);
    EXPECT_EQ(message(record_share_revoke_intent(repo(), c.document_id, c.workspace_id, 1, "op")),
              c.expected);
    EXPECT_EQ(message(queue_pending_share_revoke(repo(), c.document_id, c.workspace_id, 1, "op")),
              c.expected);
  }
  // queue_pending_share_revoke checks the operation before the ids.
  EXPECT_EQ(message(queue_pending_share_revoke(repo(), " ", "", 0, "op")),
            "invalid local content: pending share operation generation is invalid");
  // One check covers both calls over all the cases: adding a document and a second workspace puts
  // nothing in these two tables, so any text here would come from a refused call.
  EXPECT_EQ(tables(), "");
}

// A document purged here (a purge pulled from another device keeps its share rows) still has
// its share to take down: the journal accepts its revoke in the workspace it was purged from,
// and the revoke settles both rows. Its tombstone in another workspace does not count.
TEST_F(SharesTest, APurgedDocumentsShareCanStillBeRevoked) {
  const std::string other = add_workspace("w2");
  exec("INSERT INTO document_shares VALUES ('purged', '" + workspace() +
       "', 'sh-p', 'u', 1, '2025-03-01T00:00:00Z', 'active', '2025-03-01T00:00:00Z')");
  // Writes two purge records, one in the fixture's workspace and one in w2. The loop at the end of
  // the test asks for each document in the workspace where it was not purged, so both lookups find
  // the id but not the pair.
  exec("INSERT INTO purged_documents (document_id, workspace_id, purge_id, purged_at) VALUES "
       "('purged', '" + workspace() + "', 'purge-1', '2025-03-02T00:00:00Z'), ('elsewhere', "
       "'w2', 'purge-2', '2025-03-02T00:00:00Z')");
  must(record_share_revoke_intent(repo(), "purged", workspace(), 3, "op-3"));
  // Queueing journals the operation as RemoteUnknown rather than Revoke. It replaces the row
  // written just before, which is why the list below holds one entry and not two.
  must(queue_pending_share_revoke(repo(), "purged", workspace(), 4, "op-4"));
  const auto pending = must(load_pending_share_operation(repo(), "purged"));
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->kind, Kind::RemoteUnknown);
  EXPECT_EQ(must(list_pending_share_operations(repo(), workspace())).size(), 1u);
  // Takes only the document id: it removes whatever operation is pending for the document and
  // leaves the share row in place as "revoked".
  must(finish_share_revoke(repo(), "purged"));
  EXPECT_FALSE(must(load_pending_share_operation(repo(), "purged")).has_value());
  EXPECT_EQ(must(load_document_share_record(repo(), "purged"))->status, "revoked");

  for (const auto& [id, ws] : {std::pair<std::string, std::string>{"purged", other},
                               {"elsewhere", workspace()}}) {
    SCOPED_TRACE(id + "/" + ws);
    EXPECT_EQ(message(record_share_revoke_intent(repo(), id, ws, 1, "op")),
              "invalid local content: pending share revoke document is outside the workspace");
  }
}

TEST_F(SharesTest, ANewOperationReplacesTheOldButKeepsItsFirstTime) {
  const std::string d = doc("d1");
  must(record_share_publish_intent(repo(), d, workspace(), 4, "pub-1"));
  // The clock advances in nanoseconds, so this is two seconds. In the dump below the creation time
  // stays at 00:00:00.000 from the publish intent, while the update time moves to 00:00:02.000
  // with the revoke.
  clock_.advance(2'000'000'000);
  must(record_share_revoke_intent(repo(), d, workspace(), 5, "rev-1"));
  EXPECT_EQ(must(load_pending_share_operation(repo(), d)),
            (PendingShareOperation{d, workspace(), 5, Kind::Revoke, "rev-1"}));
  EXPECT_EQ(tables(),
            "d1|5|revoke|rev-1|2025-03-01T00:00:00.000Z|2025-03-01T00:00:02.000Z\n");
  // A document with no journal row is a successful read of an empty optional, not an error; must()
  // would not accept an error.
  EXPECT_FALSE(must(load_pending_share_operation(repo(), "d2")));
}

// A store that does not match the journaled intent is answered with false, not with an error.
// Generation, operation id and workspace are varied one at a time, so each is shown to be part of
// the match.
TEST_F(SharesTest, StoringAPublishNeedsItsOwnIntent) {
  const std::string d = doc("d1");
  must(record_share_publish_intent(repo(), d, workspace(), 4, "pub-1"));
  const std::string before = tables();
  // Another generation, another id, another workspace: the intent is not this one.
  EXPECT_FALSE(must(store_published_share(repo(), share_of(d, "s1"), 5, "pub-1")));
  EXPECT_FALSE(must(store_published_share(repo(), share_of(d, "s1"), 4, "pub-2")));
  DocumentShareRecord elsewhere = share_of(d, "s1");
  elsewhere.workspace_id = add_workspace("w2");
  EXPECT_FALSE(must(store_published_share(repo(), elsewhere, 4, "pub-1")));
  // The refused attempts must leave the intent in place as well as writing no share, since the
  // matching store that follows depends on it.
  EXPECT_EQ(tables(), before);

  EXPECT_TRUE(must(store_published_share(repo(), share_of(d, "s1"), 4, "pub-1")));
  // Compares the whole record, so a field that is dropped or rounded on its way through the table
  // shows up here.
  EXPECT_EQ(must(load_document_share_record(repo(), d)), share_of(d, "s1"));
  EXPECT_FALSE(must(load_pending_share_operation(repo(), d)));
  // A second answer for the same intent finds it gone.
  EXPECT_FALSE(must(store_published_share(repo(), share_of(d, "s1"), 4, "pub-1")));
}

// The intent matches the generation and id used by the first four cases, so those refusals come
// from the record itself. The last case has a good record but generation 0, which is an error,
// unlike a valid generation that merely differs from the intent's and is answered with false.
TEST_F(SharesTest, AnInvalidShareRecordIsRefusedFirst) {
  const std::string d = doc("d1");
  must(record_share_publish_intent(repo(), d, workspace(), 4, "pub-1"));
  auto blank_share = share_of(d, " ");
  auto no_url = share_of(d, "s1");
  no_url.share_url.clear();
  auto negative = share_of(d, "s1");
  negative.published_revision = -1;
  auto paused = share_of(d, "s1");
  paused.status = "paused";
  struct Case {
    DocumentShareRecord record;
    std::int64_t generation;
    std::string expected;
  };
  const Case cases[] = {
      {blank_share, 4, "invalid local content: share ID cannot be empty"},
      {no_url, 4, "invalid local content: document share is invalid"},
      {negative, 4, "invalid local content: document share is invalid"},
      {paused, 4, "invalid local content: document share is invalid"},
      {share_of(d, "s1"), 0, "invalid local content: pending share operation generation is "
                             "invalid"},
  };
  const std::string before = tables();
  for (const Case& c : cases) {
    auto stored = store_published_share(repo(), c.record, c.generation, "pub-1");
    // This tests that the call failed, not that it answered false. A successful result holding
    // false would count as true here and fail the assertion.
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().to_string(), c.expected);
  }
  EXPECT_EQ(tables(), before);
}

TEST_F(SharesTest, RevokesAndUnknownOutcomesSettleBothRows) {
  const std::string shared = doc("d1");
  const std::string bare = doc("d2");
  must(record_share_publish_intent(repo(), shared, workspace(), 1, "pub"));
  ASSERT_TRUE(must(store_published_share(repo(), share_of(shared, "s1"), 1, "pub")));

  clock_.advance(1'000'000'000);
  // Queueing marks the stored share as revoked at once and leaves a RemoteUnknown entry in the
  // journal. The second call shows that a document without a share row is journaled just the same.
  must(queue_pending_share_revoke(repo(), shared, workspace(), 2, "unk"));
  must(queue_pending_share_revoke(repo(), bare, workspace(), 2, "unk2"));  // no share row: fine
  EXPECT_EQ(must(load_document_share_record(repo(), shared))->status, "revoked");
  EXPECT_EQ(must(load_pending_share_operation(repo(), bare))->kind, Kind::RemoteUnknown);

  // Deleting needs the exact operation.
  EXPECT_FALSE(must(delete_pending_share_operation(repo(), shared, Kind::Revoke, 2, "unk")));
  EXPECT_FALSE(
      must(delete_pending_share_operation(repo(), shared, Kind::RemoteUnknown, 3, "unk")));
  EXPECT_TRUE(must(delete_pending_share_operation(repo(), shared, Kind::RemoteUnknown, 2, "unk")));
  EXPECT_FALSE(must(load_pending_share_operation(repo(), shared)));

  // Replaces the RemoteUnknown entry still pending for d2, and finishing then clears it although
  // there is no share row to mark. Finishing a document with no rows at all succeeds too.
  must(record_share_revoke_intent(repo(), bare, workspace(), 3, "rev"));
  must(finish_share_revoke(repo(), bare));
  must(finish_share_revoke(repo(), "nothing-here"));
  // Only d1's share row is left. Its update time is the one second set before queueing, and both
  // journal rows are gone.
  EXPECT_EQ(tables(),
            "d1|" + workspace() + "|s1|revoked|2025-03-01T00:00:01.000Z\n");
}

TEST_F(SharesTest, TheJournalListsOldestFirstAndAnUnknownKindFailsTheList) {
  const std::string a = doc("a");
  const std::string b = doc("b");
  const std::string c = doc("c");
  must(record_share_revoke_intent(repo(), b, workspace(), 1, "rb"));
  must(record_share_revoke_intent(repo(), c, workspace(), 1, "rc"));
  // One millisecond, the smallest step that shows in the journal's times, which are written with
  // three fraction digits.
  clock_.advance(1'000'000);
  must(record_share_publish_intent(repo(), a, workspace(), 1, "pa"));
  must(record_share_revoke_intent(repo(), b, workspace(), 2, "rb2"));  // keeps its first time
  Ids order;
  for (const auto& op : must(list_pending_share_operations(repo(), workspace()))) {
    order.push_back(op.document_id);
  }
  // Document b was rewritten at the later time but keeps its creation time, so it stays ahead of
  // a. Ordering by update time instead would move it behind c.
  EXPECT_EQ(order, (Ids{"b", "c", "a"}));

  // A stored kind outside the four (the table's CHECK taken away) fails the row and the list.
  exec("PRAGMA ignore_check_constraints = ON");
  exec("UPDATE pending_share_revokes SET operation_kind = 'publish' WHERE document_id = 'c'");
  auto one = load_pending_share_operation(repo(), "c");
  ASSERT_FALSE(one);
  // The message field holds the bare text. The prefix "invalid local content: " seen in the
  // earlier tests is added by to_string().
  EXPECT_EQ(one.error().message, "unknown pending document share operation");
  auto all = list_pending_share_operations(repo(), workspace());
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message, "unknown pending document share operation");
  // The damage in c's row stops the list, which has to read it, but not a load of another
  // document.
  EXPECT_TRUE(load_pending_share_operation(repo(), "b"));

  // A stored row that breaks the rules fails its read too.
  exec("UPDATE pending_share_revokes SET operation_id = NULL WHERE document_id = 'b'");
  // Loading applies the same rule as recording: b's entry is a revoke, and a revoke without an
  // operation id is refused in both directions.
  auto broken = load_pending_share_operation(repo(), "b");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message, "pending share operation id is missing");

  // The insert names no columns and so relies on the table's column order. The text 'soon' lands
  // where the other inserts put the publish time.
  exec("INSERT INTO document_shares VALUES ('a', '" + workspace() +
       "', 's', 'u', 1, 'soon', 'active', '2025-03-01T00:00:00Z')");
  auto bad_time = load_document_share_record(repo(), "a");
  ASSERT_FALSE(bad_time);
  EXPECT_EQ(bad_time.error().message, "invalid timestamp");
}

// The bootstrap's shared documents and the purge's refusal read the same rows: a document is
// listed exactly when its purge is refused for its shares.
TEST_F(SharesTest, TheBootstrapListsExactlyWhatThePurgeRefuses) {
  using core::DocumentStatus;
  // An empty share_status or journal means that no such row is written. The expected value follows
  // one rule: a document is shared when its share is active or when it has a journal row of any
  // kind. So "revoked" alone is not shared, but "revoked-legacy" is.
  struct Case {
    std::string id;
    std::optional<std::string> share_status;
    std::optional<Kind> journal;
    bool shared;
  };
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt, false},
      {"active", "active", std::nullopt, true},
      {"revoked", "revoked", std::nullopt, false},
      {"revoked-legacy", "revoked", Kind::Legacy, true},
      {"revoked-publish", "revoked", Kind::PublishCleanup, true},
      {"revoked-revoke", "revoked", Kind::Revoke, true},
      {"revoked-unknown", "revoked", Kind::RemoteUnknown, true},
      {"journal-only", std::nullopt, Kind::Revoke, true},
  };
  for (const Case& c : cases) {
    // The documents are added as deleted and are still expected in the list, so the listing must
    // not leave out deleted documents.
    doc(c.id, DocumentStatus::Deleted);
    if (c.share_status) {
      exec("INSERT INTO document_shares VALUES ('" + c.id + "', '" + workspace() + "', 'sh-" +
           c.id + "', 'u', 1, '2025-03-01T00:00:00Z', '" + *c.share_status +
           "', '2025-03-01T00:00:00Z')");
    }
    if (c.journal) {
      // A legacy operation may not carry an id, while the other kinds need both a generation and
      // an id; anything else would be refused before the row is written.
      const bool legacy = *c.journal == Kind::Legacy;
      must(record_pending_share_operation(repo(), c.id, workspace(), *c.journal,
                                          legacy ? std::nullopt : std::optional<std::int64_t>(1),
                                          legacy ? std::nullopt
                                                 : std::optional<std::string>("op")));
    }
  }
  // Rows of documents that are gone or belong elsewhere are not the workspace's shared documents.
  const std::string other = add_workspace("w2");
  add_document({.id = "foreign", .paragraphs = {"x"}, .workspace_id = other});
  exec("INSERT INTO document_shares VALUES ('foreign', 'w2', 'sh-f', 'u', 1, "
       "'2025-03-01T00:00:00Z', 'active', '2025-03-01T00:00:00Z')");
  exec("INSERT INTO document_shares VALUES ('gone', '" + workspace() +
       "', 'sh-g', 'u', 1, '2025-03-01T00:00:00Z', 'active', '2025-03-01T00:00:00Z')");
  exec("INSERT INTO pending_share_revokes (document_id, workspace_id, created_at, updated_at) "
       "VALUES ('gone2', '" + workspace() + "', '2025-03-01T00:00:00Z', '2025-03-01T00:00:00Z')");
  // This row claims the fixture's workspace for a document that lives in w2. The list must
  // therefore go by the document's own workspace and not only by the one named in the row.
  exec("INSERT INTO pending_share_revokes (document_id, workspace_id, created_at, updated_at) "
       "VALUES ('foreign', '" + workspace() + "', '2025-03-01T00:00:00Z', "
       "'2025-03-01T00:00:00Z')");

  const Ids listed = must(list_shared_document_ids(repo(), workspace()));
  // Compares the order as well as the members, so the bootstrap and the direct list must agree on
  // both.
  EXPECT_EQ(must(load_workspace_bootstrap(repo())).shared_document_ids, listed);
  Ids expected;
  for (const Case& c : cases) {
    if (c.shared) expected.push_back(c.id);
  }
  // The cases stand in reading order, while the list comes back sorted by id.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  // Runs after the listing has been checked, because a purge that succeeds removes its document.
  // Each batch holds a single id, so one document's refusal cannot decide the result for another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(must(document_has_share_state(repo(), c.id)), c.shared);
    auto purged = purge_document_batch(repo(), std::vector<std::string>{c.id});
    if (c.shared) {
      ASSERT_FALSE(purged);
      EXPECT_EQ(purged.error().message,
                "document " + c.id + " must be unshared before permanent deletion");
    } else {
      EXPECT_TRUE(purged) << purged.error().to_string();
    }
  }
}

}  // namespace
}  // namespace orbel::storage
