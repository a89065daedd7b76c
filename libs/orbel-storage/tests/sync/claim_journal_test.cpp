#include "orbel/storage/sync/claim_journal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/workspace_fixture.hpp"

namespace orbel::storage {
namespace {

class ClaimJournalTest : public testing::WorkspaceFixture {
 protected:
  void add_claim(const std::string& id, const std::string& guest, const std::string& status,
                 const std::string& created_at, std::optional<std::string> remote = {}) {
    auto inserted = conn().execute(
        "INSERT INTO claim_journal (claim_id, guest_workspace_id, account_user_id, "
        "manifest_hash, remote_workspace_id, status, created_at, updated_at) "
        "VALUES (?1, ?2, 'user', ?3, ?4, ?5, ?6, '2025-03-01T00:00:09.000Z')",
        {id, guest, std::string(64, 'f'), remote, status, created_at});
    ASSERT_TRUE(inserted) << inserted.error().to_string();
  }
};

TEST_F(ClaimJournalTest, ReadsEveryColumnAndAnswersNoneForAnUnknownClaim) {
  add_claim("claim-1", "guest-ws", "remote_claimed", "2025-03-01T00:00:01.500Z", "remote-ws");
  auto entry = testing::must(get_claim_journal_entry(repo(), "claim-1"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->claim_id, "claim-1");
  EXPECT_EQ(entry->guest_workspace_id, "guest-ws");
  EXPECT_EQ(entry->account_user_id, "user");
  EXPECT_EQ(entry->manifest_hash, std::string(64, 'f'));
  EXPECT_EQ(entry->remote_workspace_id, "remote-ws");
  EXPECT_EQ(entry->status, ClaimStatus::RemoteClaimed);
  EXPECT_EQ(entry->created_at, testing::at(1, 500'000'000));
  EXPECT_EQ(entry->updated_at, testing::at(9));

  EXPECT_FALSE(testing::must(get_claim_journal_entry(repo(), "claim-2")));
}

TEST_F(ClaimJournalTest, AnUnreadableTimeIsInvalidData) {
  // The table's CHECK keeps unknown statuses out; a time that is not RFC 3339 gets in.
  add_claim("bad-time", "guest-a", "prepared", "yesterday");
  auto entry = get_claim_journal_entry(repo(), "bad-time");
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error().kind, StorageError::Kind::InvalidData);
  EXPECT_EQ(entry.error().message, "invalid timestamp");
}

TEST_F(ClaimJournalTest, UnsyncedClaimsOldestFirstThenById) {
  add_claim("c-b", "g1", "prepared", "2025-03-01T00:00:02.000Z");
  add_claim("c-a", "g2", "local_committed", "2025-03-01T00:00:02.000Z");
  add_claim("c-0", "g3", "remote_claimed", "2025-03-01T00:00:03.000Z");
  add_claim("c-z", "g4", "prepared", "2025-03-01T00:00:01.000Z");
  add_claim("c-s", "g5", "synced", "2025-03-01T00:00:00.000Z");
  EXPECT_EQ(testing::must(list_unsynced_claim_ids(repo())),
            (std::vector<std::string>{"c-z", "c-a", "c-b", "c-0"}));
}

}  // namespace
}  // namespace orbel::storage
