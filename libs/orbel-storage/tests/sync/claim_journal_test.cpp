/*
 * Checks the journal that follows a guest workspace's claim by an account through the statuses
 * prepared, remote_claimed, local_committed and synced. A begin call writes the prepared row, the
 * remote mark adds the remote workspace, binding moves the profile, the device state and the claim
 * together, and the synced mark ends the path. Reader tests insert rows by SQL, while writer tests
 * mostly go through the storage functions in that order. Refused calls are checked by comparing a
 * text dump of the three tables taken before and after.
 */
#include "orbel/storage/sync/claim_journal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/workspace_fixture.hpp"
#include "orbel/storage/database/profile_state.hpp"

namespace orbel::storage {
namespace {

// Makes the protected helpers public and gives `TestBody` an empty body, so the class is concrete
// and a test can declare a further object of it and call `repo()` or `state()` on that object.
// Each object opens a database of its own.
class ClaimJournalTest : public testing::WorkspaceFixture {
 public:
  // Instances serve as second databases inside a test, too.
  void TestBody() override {}
  using WorkspaceFixture::clock_;
  using WorkspaceFixture::conn;
  using WorkspaceFixture::count;
  using WorkspaceFixture::exec;
  using WorkspaceFixture::repo;
  using WorkspaceFixture::workspace;

  // Writes a row by SQL, past the checks of the claim writers, which lets a test set up states
  // those functions refuse. The user is fixed to `user`, the hash to 64 times `f` and the update
  // time to second 9. A failed ASSERT here returns from this helper only; the calling test goes
  // on.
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
  // The fraction `.500` in the stored text has to come back as 500,000,000 nanoseconds.
  EXPECT_EQ(entry->created_at, testing::at(1, 500'000'000));
  EXPECT_EQ(entry->updated_at, testing::at(9));

  // An unknown claim is a successful call with an empty optional: `must` would throw on an error.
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

// Insertion order differs from the expected order on purpose. `c-z` is from second 1, `c-a` and
// `c-b` share second 2 and are ordered by id, and `c-0` is from second 3. `c-s` is older than all
// of them but synced, so it is left out.
TEST_F(ClaimJournalTest, UnsyncedClaimsOldestFirstThenById) {
  add_claim("c-b", "g1", "prepared", "2025-03-01T00:00:02.000Z");
  add_claim("c-a", "g2", "local_committed", "2025-03-01T00:00:02.000Z");
  add_claim("c-0", "g3", "remote_claimed", "2025-03-01T00:00:03.000Z");
  add_claim("c-z", "g4", "prepared", "2025-03-01T00:00:01.000Z");
  add_claim("c-s", "g5", "synced", "2025-03-01T00:00:00.000Z");
  EXPECT_EQ(testing::must(list_unsynced_claim_ids(repo())),
            (std::vector<std::string>{"c-z", "c-a", "c-b", "c-0"}));
}


// --- writers ------------------------------------------------------------------------------------

const std::string kHash(64, 'a');
// Differs from `kHash` in the first character, which is the one character of the hash that
// `state()` prints.
const std::string kOtherHash(64, 'b');

class ClaimWriterTest : public ClaimJournalTest {
 public:
  // As the set-up hook leaves every workspace database.
  ClaimWriterTest() { testing::must(ensure_profile_state(repo())); }

  // `begin_guest_claim` takes no workspace argument; it records this one as the guest workspace,
  // while the merged form is told which guest to record.
  std::string guest() { return workspace(); }

  ProfileState profile() { return testing::must(get_profile_state(repo())); }

  // The profile, the device state's remote workspace and every claim row, to show that a refused
  // call changed nothing.
  std::string state() {
    // Joins three tables into one sorted list of lines. IFNULL is needed because `||` with a NULL
    // operand gives NULL, which would lose the whole line. The profile's generation and the
    // claims' update times are included, so even a write that leaves the other values equal shows
    // up.
    auto rows = conn().query_all(
        "SELECT profile_kind || '|' || IFNULL(account_user_id, '-') || '|' || "
        "IFNULL(remote_workspace_id, '-') || '|' || lock_status || '|' || generation || '|' || "
        "IFNULL(key_version, '-') FROM profile_state "
        "UNION ALL SELECT 'device|' || IFNULL(remote_workspace_id, '-') FROM sync_device_state "
        "UNION ALL SELECT claim_id || '|' || guest_workspace_id || '|' || account_user_id || '|' "
        "|| substr(manifest_hash, 1, 1) || '|' || IFNULL(remote_workspace_id, '-') || '|' || "
        "status || '|' || updated_at FROM claim_journal ORDER BY 1",
        {}, [](const Row& row) { return row.column_text(0); });
    if (!rows) throw std::runtime_error(rows.error().to_string());
    std::string out;
    for (const std::string& row : *rows) out += row + "\n";
    return out;
  }

  template <class T>
  static std::string failure(const StorageResult<T>& result) {
    // Turns a result into text that can be compared: `ok`, the bare message for invalid data, or
    // the debug form for other kinds, such as `NotFound { entity: "profile_state", id: "default"
    // }`.
    if (result) return "ok";
    return result.error().kind == StorageError::Kind::InvalidData ? result.error().message
                                                                   : result.error().debug_string();
  }

  // Makes the profile an account's without going through a claim, so the journal stays empty.
  void make_account(const std::string& user, const std::string& remote = "remote-0") {
    testing::must(bind_account_profile_without_key_version(repo(), user, remote));
  }

  // A claim taken to remote_claimed with `remote`.
  void claim_remotely(const std::string& claim_id, const std::string& user,
                      const std::string& remote) {
    testing::must(begin_guest_claim(repo(), claim_id, user, kHash));
    testing::must(mark_claim_journal_remote_claimed(repo(), claim_id, remote));
  }
};

// The two begin functions differ in strictness. Both refuse a blank claim id, a blank user and a
// hash that is not 64 characters long. Only the merged form also looks at the digits: 64 times `z`
// passes as a guest claim and fails as a merged one.
TEST_F(ClaimWriterTest, MetadataRules) {
  const std::string not_hex(64, 'z');
  struct Case {
    std::string claim_id;
    std::string guest_workspace;  // for the merged claim
    std::string user;
    std::string hash;
    std::string guest_claim;
    std::string merged_claim;
  };
  const Case cases[] = {
      {"c1", "g1", "user", kHash, "ok", "ok"},
      {"c2", "g2", "user", std::string(64, 'F'), "ok", "ok"},  // either case of hex digits
      {"c3", "g3", "user", not_hex, "ok", "invalid claim metadata"},
      {"c4", "g4", "user", std::string(63, 'a'), "invalid claim metadata",
       "invalid claim metadata"},
      {"c5", "g5", "user", std::string(65, 'a'), "invalid claim metadata",
       "invalid claim metadata"},
      {" ", "g6", "user", kHash, "invalid claim metadata", "invalid claim metadata"},
      {"c7", "g7", "\t", kHash, "invalid claim metadata", "invalid claim metadata"},
      {"c8", " ", "user", kHash, "ok", "invalid claim metadata"},
  };
  // One database for each form: a new guest claim replaces the prepared one before it, and each
  // merged claim names another guest workspace.
  ClaimWriterTest merged;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claim_id + "/" + c.hash.substr(0, 2) + std::to_string(c.hash.size()));
    const std::string guest_before = state();
    EXPECT_EQ(failure(begin_guest_claim(repo(), c.claim_id, c.user, c.hash)), c.guest_claim);
    if (c.guest_claim != "ok") {
      EXPECT_EQ(state(), guest_before);
    }
    // The first merged claim turns this profile into the account of `user`, so the later accepted
    // case has to name the same user. The blank guest workspace of `c8` reaches only this call,
    // which is why the guest form accepts that case.
    const std::string merged_before = merged.state();
    EXPECT_EQ(failure(begin_merged_guest_claim(merged.repo(), c.claim_id, c.guest_workspace,
                                               c.user, c.hash)),
              c.merged_claim);
    if (c.merged_claim != "ok") {
      EXPECT_EQ(merged.state(), merged_before);
    }
  }
}

TEST_F(ClaimWriterTest, ABegunClaimIsAnsweredAgainAndItsIdKeepsItsContent) {
  const ClaimJournalEntry first = testing::must(begin_guest_claim(repo(), "c1", "user", kHash));
  EXPECT_EQ(first.status, ClaimStatus::Prepared);
  EXPECT_EQ(first.guest_workspace_id, guest());
  EXPECT_EQ(first.created_at, testing::at(0));
  EXPECT_FALSE(first.remote_workspace_id);
  // With the clock one second on, the equality below would fail if the repeated call wrote new
  // times into the row.
  clock_.advance(1'000'000'000);
  EXPECT_EQ(testing::must(begin_guest_claim(repo(), "c1", "user", kHash)), first);

  const std::string before = state();
  // A claim id is bound to its user and its hash. Changing either one under the same id is a
  // collision, not a replacement, although the claim is still prepared.
  EXPECT_EQ(failure(begin_guest_claim(repo(), "c1", "user", kOtherHash)),
            "ChangeIdCollision { change_id: \"c1\" }");
  EXPECT_EQ(failure(begin_guest_claim(repo(), "c1", "other-user", kHash)),
            "ChangeIdCollision { change_id: \"c1\" }");
  EXPECT_EQ(state(), before);

  // Any status: a claim that went on is still answered as it stands.
  testing::must(mark_claim_journal_remote_claimed(repo(), "c1", "remote-1"));
  EXPECT_EQ(testing::must(begin_guest_claim(repo(), "c1", "user", kHash)).status,
            ClaimStatus::RemoteClaimed);
}

TEST_F(ClaimWriterTest, OnlyAnUnlockedGuestIsClaimed) {
  make_account("user");
  const std::string account = state();
  // The profile has not been locked yet at this point, so being an account is enough for the
  // refusal; locking it afterwards gives the same message.
  EXPECT_EQ(failure(begin_guest_claim(repo(), "c1", "user", kHash)),
            "only an unlocked guest profile can be claimed");
  testing::must(set_profile_lock_status(repo(), true));
  EXPECT_EQ(failure(begin_guest_claim(repo(), "c1", "user", kHash)),
            "only an unlocked guest profile can be claimed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM claim_journal"), 0);
}

TEST_F(ClaimWriterTest, AStalePreparedClaimIsReplacedAndALaterOneIsNot) {
  testing::must(begin_guest_claim(repo(), "first", "user-a", kHash));
  // The guest content changed, or another account signs in: a new claim id for the same guest.
  clock_.advance(1'000'000);
  // A different id replaces the prepared claim of this guest even though the user and the hash
  // differ too. The old row is gone afterwards, so a lookup of `first` finds nothing.
  const ClaimJournalEntry second =
      testing::must(begin_guest_claim(repo(), "second", "user-b", kOtherHash));
  EXPECT_EQ(second.account_user_id, "user-b");
  EXPECT_FALSE(testing::must(get_claim_journal_entry(repo(), "first")));
  EXPECT_EQ(testing::must(list_unsynced_claim_ids(repo())), std::vector<std::string>{"second"});

  // Once the service answered, the claim stands: a third claim is refused and changes nothing.
  testing::must(mark_claim_journal_remote_claimed(repo(), "second", "remote-b"));
  const std::string before = state();
  // The profile is still an unlocked guest here, so the profile rule does not stop this call. The
  // refusal comes as a Sqlite error, and the unchanged dump shows that the claim `second` survived
  // the attempt to replace it.
  auto third = begin_guest_claim(repo(), "third", "user-c", kHash);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().kind, StorageError::Kind::Sqlite);
  EXPECT_EQ(state(), before);

  // The merged form replaces the same way, inside its transaction.
  ClaimWriterTest merged;
  testing::must(begin_merged_guest_claim(merged.repo(), "m1", "guest-x", "user", kHash));
  const ClaimJournalEntry m2 =
      testing::must(begin_merged_guest_claim(merged.repo(), "m2", "guest-x", "user", kOtherHash));
  EXPECT_EQ(m2.manifest_hash, kOtherHash);
  EXPECT_FALSE(testing::must(get_claim_journal_entry(merged.repo(), "m1")));
}

TEST_F(ClaimWriterTest, MergedClaimTakesTheProfileForTheAccount) {
  // A guest becomes the account's, remote workspace still absent; every call raises the
  // generation once more.
  const ClaimJournalEntry entry =
      testing::must(begin_merged_guest_claim(repo(), "m1", "guest-x", "user", kHash));
  EXPECT_EQ(entry.guest_workspace_id, "guest-x");
  // The generation starts at 1 and the claim raises it to 2. The repeated claim makes it 3
  // although it answers the same entry, the lock makes it 4 and the claim that unlocks the profile
  // makes it 5.
  EXPECT_EQ(profile(), (ProfileState{StoredProfileKind::Account, "user", std::nullopt,
                                     ProfileLockStatus::Unlocked, 2, std::nullopt}));
  EXPECT_EQ(testing::must(begin_merged_guest_claim(repo(), "m1", "guest-x", "user", kHash)),
            entry);
  EXPECT_EQ(profile().generation, 3);

  // A locked account of the same user passes and is unlocked.
  testing::must(set_profile_lock_status(repo(), true));
  testing::must(begin_merged_guest_claim(repo(), "m1", "guest-x", "user", kHash));
  EXPECT_EQ(profile().lock_status, ProfileLockStatus::Unlocked);
  EXPECT_EQ(profile().generation, 5);

  // Refusals leave the profile and the journal as they were, the collision included (rolled
  // back after the profile update).
  const std::string before = state();
  EXPECT_EQ(failure(begin_merged_guest_claim(repo(), "m1", "guest-x", "user", kOtherHash)),
            "ChangeIdCollision { change_id: \"m1\" }");
  // The profile already belongs to `user`, so a claim for another user is refused even with a
  // fresh id and a fresh guest workspace.
  EXPECT_EQ(failure(begin_merged_guest_claim(repo(), "m9", "guest-y", "other", kHash)),
            "only an unlocked guest or the matching account profile can retain a merged guest "
            "claim");
  EXPECT_EQ(state(), before);

  ClaimWriterTest locked_guest;
  // A locked guest is refused, in contrast to the locked account of the same user above.
  locked_guest.exec("UPDATE profile_state SET lock_status = 'locked'");
  EXPECT_EQ(failure(begin_merged_guest_claim(locked_guest.repo(), "m1", "g", "user", kHash)),
            "only an unlocked guest or the matching account profile can retain a merged guest "
            "claim");

  ClaimWriterTest no_profile;
  no_profile.exec("DELETE FROM profile_state");
  EXPECT_EQ(failure(begin_merged_guest_claim(no_profile.repo(), "m1", "g", "user", kHash)),
            "NotFound { entity: \"profile_state\", id: \"default\" }");
}

TEST_F(ClaimWriterTest, TheRemoteWorkspaceOfAClaimIsSetOnce) {
  testing::must(begin_guest_claim(repo(), "c1", "user", kHash));
  EXPECT_EQ(failure(mark_claim_journal_remote_claimed(repo(), "c1", " ")),
            "invalid remote workspace");
  // An unknown claim gets the same answer as a forbidden transition here, whereas binding and the
  // synced mark report NotFound for it.
  EXPECT_EQ(failure(mark_claim_journal_remote_claimed(repo(), "missing", "r1")),
            "claim transition rejected");
  const ClaimJournalEntry claimed =
      testing::must(mark_claim_journal_remote_claimed(repo(), "c1", "r1"));
  EXPECT_EQ(claimed.status, ClaimStatus::RemoteClaimed);
  EXPECT_EQ(claimed.remote_workspace_id, "r1");
  // Repeating the mark with the same remote workspace succeeds, so a caller may retry it; naming
  // another workspace is refused.
  EXPECT_EQ(testing::must(mark_claim_journal_remote_claimed(repo(), "c1", "r1")).status,
            ClaimStatus::RemoteClaimed);
  EXPECT_EQ(failure(mark_claim_journal_remote_claimed(repo(), "c1", "r2")),
            "claim transition rejected");

  testing::must(bind_profile_to_claimed_workspace(repo(), "c1"));
  const std::string committed = state();
  // A late repeat answers the status the claim has reached and must not pull it back from
  // local_committed to remote_claimed.
  EXPECT_EQ(testing::must(mark_claim_journal_remote_claimed(repo(), "c1", "r1")).status,
            ClaimStatus::LocalCommitted);
  EXPECT_EQ(state(), committed);
  EXPECT_EQ(failure(mark_claim_journal_remote_claimed(repo(), "c1", "r2")),
            "claim transition rejected");
}

TEST_F(ClaimWriterTest, BindingNeedsARemotelyOwnedClaimAndAMatchingProfile) {
  // Rows that the writers cannot produce: a remote workspace without the status, and back.
  add_claim("no-remote", "g-a", "remote_claimed", "2025-03-01T00:00:01.000Z");
  add_claim("prepared", "g-b", "prepared", "2025-03-01T00:00:02.000Z", "r-b");
  struct Case {
    std::string claim_id;
    std::string expected;
  };
  // The two existing rows each lack one half of what binding needs: `no-remote` has the status
  // without a workspace, and `prepared` has the workspace `r-b` without the status. Each is
  // refused with a message of its own, so both halves are checked.
  const Case cases[] = {
      {"missing", "NotFound { entity: \"claim_journal\", id: \"missing\" }"},
      {"no-remote", "claim has no remote workspace"},
      {"prepared", "claim is not remotely owned"},
  };
  const std::string before = state();
  for (const Case& c : cases) {
    EXPECT_EQ(failure(bind_profile_to_claimed_workspace(repo(), c.claim_id)), c.expected);
  }
  EXPECT_EQ(state(), before);

  // Another account's profile: nothing of the binding happens.
  ClaimWriterTest other;
  other.claim_remotely("c1", "user", "r1");
  // This has to come after the claim, since `begin_guest_claim` refuses a profile that is already
  // an account's.
  other.make_account("someone-else");
  const std::string other_before = other.state();
  EXPECT_EQ(failure(bind_profile_to_claimed_workspace(other.repo(), "c1")),
            "claim local profile transition was rejected");
  EXPECT_EQ(other.state(), other_before);
}

TEST_F(ClaimWriterTest, BindingMovesProfileDeviceStateAndClaimTogether) {
  claim_remotely("c1", "user", "r1");
  const ProfileState bound = testing::must(commit_account_binding(repo(), "c1", 4));
  // The last two values are the generation and the key version. Beginning and marking the claim
  // left the generation at 1, and the binding raised it once, to 2.
  EXPECT_EQ(bound, (ProfileState{StoredProfileKind::Account, "user", "r1",
                                 ProfileLockStatus::Unlocked, 2, 4}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_device_state WHERE remote_workspace_id = 'r1'"), 1);
  EXPECT_EQ(testing::must(get_claim_journal_entry(repo(), "c1"))->status,
            ClaimStatus::LocalCommitted);

  // Synced only from local_committed; committing a synced claim again returns it to
  // local_committed and keeps the key version.
  EXPECT_EQ(testing::must(mark_claim_journal_synced(repo(), "c1")).status, ClaimStatus::Synced);
  EXPECT_EQ(testing::must(mark_claim_journal_synced(repo(), "c1")).status, ClaimStatus::Synced);
  EXPECT_EQ(testing::must(list_unsynced_claim_ids(repo())), std::vector<std::string>{});
  // This form takes no key version, so the 4 it answers is the one stored by the earlier commit.
  EXPECT_EQ(testing::must(bind_profile_to_claimed_workspace(repo(), "c1")).key_version, 4);
  EXPECT_EQ(testing::must(get_claim_journal_entry(repo(), "c1"))->status,
            ClaimStatus::LocalCommitted);

  // An account profile of the same user takes the claim's remote workspace, even another one.
  ClaimWriterTest same_user;
  same_user.make_account("user", "r-old");
  // The row is inserted by SQL because `begin_guest_claim` would refuse this account profile.
  same_user.add_claim("c2", "g2", "remote_claimed", "2025-03-01T00:00:01.000Z", "r-new");
  same_user.exec("UPDATE claim_journal SET account_user_id = 'user'");
  EXPECT_EQ(testing::must(bind_profile_to_claimed_workspace(same_user.repo(), "c2"))
                .remote_workspace_id,
            "r-new");
}

TEST_F(ClaimWriterTest, SyncedIsOnlyReachedFromACommittedClaim) {
  claim_remotely("c1", "user", "r1");
  const std::string before = state();
  // Marking too early is no error: the call succeeds and answers the claim unchanged. A caller has
  // to look at the returned status to learn whether the claim is synced.
  EXPECT_EQ(testing::must(mark_claim_journal_synced(repo(), "c1")).status,
            ClaimStatus::RemoteClaimed);
  EXPECT_EQ(state(), before);
  EXPECT_EQ(failure(mark_claim_journal_synced(repo(), "missing")),
            "NotFound { entity: \"claim_journal\", id: \"missing\" }");
}

}  // namespace
}  // namespace orbel::storage
