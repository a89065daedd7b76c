/*
 * Pins down how the single profile_state row is created, locked and bound to an account. Every
 * test gets its own in-memory database and a clock that stands still unless advanced, so
 * updated_at tells whether a call wrote the row. Account rows are inserted by raw SQL with the
 * time 't', a mark that survives only while nothing rewrites it. The generation serves as a second
 * witness, since a successful lock or bind raises it by one and a refused call leaves it alone.
 */
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/workspace/open.hpp"

#include <gtest/gtest.h>

namespace orbel::storage {
namespace {

class ProfileStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_memory_database(clock_);
    ASSERT_TRUE(opened) << opened.error().to_string();
    repository_.emplace(std::move(*opened));
  }
  Connection& conn() { return repository_->connection(); }
  // Dereferences the answer unchecked, so a profile_state row must exist before this is called.
  std::string updated_at() {
    return *conn().query_one("SELECT updated_at FROM profile_state", {},
                             [](const Row& row) { return row.column_text(0); });
  }
  // Needs an empty table, since the row takes the fixed singleton_id 1. Generation starts at 4, so
  // the next change gives 5, and remote_workspace_id is not set. A failed ASSERT here leaves this
  // helper but not the calling test.
  void make_account(std::string_view lock_status = "unlocked") {
    ASSERT_TRUE(conn().execute(
        "INSERT INTO profile_state(singleton_id,profile_kind,account_user_id,lock_status,"
        "generation,updated_at) VALUES(1,'account','u1',?1,4,'t')",
        {std::string(lock_status)}));
  }

  // Equals 2026-01-05T08:09:10.123Z, the text the tests expect in updated_at. Declared before
  // repository_, so it is destroyed after the repository that was opened with it.
  core::FakeClock clock_{*core::Timestamp::from_unix_millis(1767600550123)};
  std::optional<DocumentRepository> repository_;
};

TEST_F(ProfileStateTest, EnsureCreatesTheGuestRowOnceAndNeverChangesIt) {
  // Reading does not create the row: before the first ensure_profile_state it is reported as not
  // found.
  auto missing = get_profile_state(*repository_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), StorageError::not_found("profile_state", "default"));

  auto created = ensure_profile_state(*repository_);
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(*created, ProfileState{});
  EXPECT_EQ(updated_at(), "2026-01-05T08:09:10.123Z");

  // With the clock moved on, a second write would show up as a later updated_at.
  clock_.advance(5'000'000'000);
  EXPECT_EQ(ensure_profile_state(*repository_), ProfileState{});
  EXPECT_EQ(updated_at(), "2026-01-05T08:09:10.123Z");
}

TEST_F(ProfileStateTest, AGuestProfileCannotBeLockedEitherWay) {
  ASSERT_TRUE(ensure_profile_state(*repository_));
  // Unlocking is refused just like locking, and the generation still being 1 afterwards shows that
  // neither attempt wrote.
  for (bool locked : {true, false}) {
    auto refused = set_profile_lock_status(*repository_, locked);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              StorageError::invalid_data("guest profile cannot be locked as an account"));
  }
  EXPECT_EQ(get_profile_state(*repository_)->generation, 1);
}

TEST_F(ProfileStateTest, LockingAnAccountRaisesTheGenerationEachTime) {
  make_account();
  auto first = set_profile_lock_status(*repository_, true);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(first->lock_status, ProfileLockStatus::Locked);
  EXPECT_EQ(first->generation, 5);
  // Locking a locked account is not a no-op: it succeeds again and takes the generation from 5 to
  // 6.
  auto second = set_profile_lock_status(*repository_, true);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->lock_status, ProfileLockStatus::Locked);
  EXPECT_EQ(second->generation, 6);
  EXPECT_EQ(second->account_user_id, "u1");
  EXPECT_EQ(updated_at(), "2026-01-05T08:09:10.123Z");
  auto unlocked = set_profile_lock_status(*repository_, false);
  ASSERT_TRUE(unlocked);
  EXPECT_EQ(unlocked->lock_status, ProfileLockStatus::Unlocked);
}

TEST_F(ProfileStateTest, AnUnknownStoredKindIsInvalidData) {
  // The table's own check keeps other kinds out; drop it to reach the reader's check.
  ASSERT_TRUE(conn().execute("PRAGMA ignore_check_constraints = 1"));
  ASSERT_TRUE(conn().execute(
      "INSERT INTO profile_state(singleton_id,profile_kind,updated_at) VALUES(1,'Guest','t')"));
  auto state = get_profile_state(*repository_);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(), StorageError::invalid_data("unknown profile kind"));
}

TEST_F(ProfileStateTest, BindingRefusesBlankIdsAndKeyVersionsBelowOneBeforeTouchingTheRow) {
  struct Case {
    const char* user;
    const char* remote;
    std::optional<std::int64_t> key_version;
  };
  // The first three cases have a blank user id, the last two valid ids with a key version below
  // one.
  const Case cases[] = {
      {"   ", "rw-1", std::nullopt},
      {"", "rw-1", std::nullopt},
      {"u1", "\u3000\t", std::nullopt},  // ideographic space is White_Space too
      {"u1", "rw-1", 0},
      {"u1", "rw-1", -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "|" + c.remote);
    // This tests whether a key version is present, not whether it is nonzero, so the 0 case does
    // go to the variant that takes one.
    auto bound =
        c.key_version
            ? bind_account_profile_with_key_version(*repository_, c.user, c.remote, *c.key_version)
            : bind_account_profile_without_key_version(*repository_, c.user, c.remote);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), StorageError::invalid_data("invalid account profile binding"));
    // No row was created in this test, so not_found shows that the refusal came before even a
    // guest row was made.
    EXPECT_EQ(get_profile_state(*repository_).error(),
              StorageError::not_found("profile_state", "default"));
  }
}

TEST_F(ProfileStateTest, BindingAGuestMakesAnUnlockedAccountAndPointsSyncAtTheRemoteWorkspace) {
  ASSERT_TRUE(ensure_profile_state(*repository_));
  auto bound = bind_account_profile_with_key_version(*repository_, "u1", "rw-1", 3);
  ASSERT_TRUE(bound) << bound.error().to_string();
  // The last two numbers are the generation, raised from the guest's 1 to 2, and the key version
  // 3.
  EXPECT_EQ(*bound, (ProfileState{StoredProfileKind::Account, "u1", "rw-1",
                                  ProfileLockStatus::Unlocked, 2, 3}));
  EXPECT_EQ(*conn().query_one("SELECT remote_workspace_id FROM sync_device_state", {},
                              [](const Row& row) { return row.column_text(0); }),
            "rw-1");
  // Bound again to the same binding without a key version: the version stays.
  auto again = bind_account_profile_without_key_version(*repository_, "u1", "rw-1");
  ASSERT_TRUE(again) << again.error().to_string();
  // Binding to the same pair again still counts as a change, so the generation goes from 2 to 3.
  EXPECT_EQ(again->generation, 3);
  EXPECT_EQ(again->key_version, 3);
  EXPECT_FALSE(conn().in_transaction());
  // A locked account profile is unlocked by binding it to its own binding.
  ASSERT_TRUE(set_profile_lock_status(*repository_, true));
  auto unlocked = bind_account_profile_with_key_version(*repository_, "u1", "rw-1", 4);
  ASSERT_TRUE(unlocked);
  EXPECT_EQ(unlocked->lock_status, ProfileLockStatus::Unlocked);
  // Locking made it 4 and this binding 5.
  EXPECT_EQ(unlocked->generation, 5);
  EXPECT_EQ(unlocked->key_version, 4);
}

TEST_F(ProfileStateTest, BindingAnAccountToAnythingButItsOwnBindingChangesNothing) {
  struct Case {
    const char* name;
    const char* stored_remote;  // null: an account without a remote workspace yet
    const char* user;
    const char* remote;
  };
  // The user id u10 begins with the stored u1, so a comparison by prefix would wrongly accept it.
  const Case cases[] = {
      {"another user", "rw-1", "u2", "rw-1"},
      {"another remote workspace", "rw-1", "u1", "rw-2"},
      {"a user id one byte longer", "rw-1", "u10", "rw-1"},
      {"no remote workspace yet", nullptr, "u1", "rw-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table holds one row, so it is cleared for each case before make_account inserts a fresh
    // one.
    ASSERT_TRUE(conn().execute("DELETE FROM profile_state"));
    make_account();
    if (c.stored_remote) {
      ASSERT_TRUE(conn().execute("UPDATE profile_state SET remote_workspace_id=?1",
                                 {std::string(c.stored_remote)}));
    }
    const auto before = *get_profile_state(*repository_);
    auto bound = bind_account_profile_without_key_version(*repository_, c.user, c.remote);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), StorageError::invalid_data("account profile binding mismatch"));
    EXPECT_EQ(*get_profile_state(*repository_), before);
    // Still the inserted 't', so the row was not even rewritten with equal values.
    EXPECT_EQ(updated_at(), "t");
  }
}

TEST_F(ProfileStateTest, AFailedBindingLeavesNeitherTheRowNorTheSyncStateChanged) {
  ASSERT_TRUE(ensure_profile_state(*repository_));
  // Makes the write to sync_device_state fail during a binding. RAISE(ABORT) undoes just the
  // failing statement, so the guest row found below depends on the binding rolling back its whole
  // transaction.
  ASSERT_TRUE(
      conn().exec("CREATE TEMP TRIGGER refuse_sync_state BEFORE INSERT ON sync_device_state "
                  "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto bound = bind_account_profile_without_key_version(*repository_, "u1", "rw-1");
  ASSERT_FALSE(bound);
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(*get_profile_state(*repository_), ProfileState{});
  EXPECT_EQ(*conn().query_one("SELECT count(*) FROM sync_device_state", {},
                              [](const Row& row) { return row.column_i64(0); }),
            0);
}

}  // namespace
}  // namespace orbel::storage
