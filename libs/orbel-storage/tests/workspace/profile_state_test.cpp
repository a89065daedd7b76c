/*
 * Checks the single stored profile row through the functions that read it, create it on demand and
 * set its lock status. The tests take it through different states: absent, a guest profile, an
 * account that can be locked, and a kind the reader does not know. A fake clock makes updated_at
 * predictable, so a test can tell whether a call wrote the row.
 */
#include "orbel/storage/workspace/profile_state.hpp"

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
  std::string updated_at() {
    return *conn().query_one("SELECT updated_at FROM profile_state", {},
                             [](const Row& row) { return row.column_text(0); });
  }
  // Inserts the row directly as an account at generation 4, the base for the 5 and 6 expected
  // later. It takes singleton_id 1, so it is meant for a database where no profile row has been
  // created yet.
  void make_account(std::string_view lock_status = "unlocked") {
    ASSERT_TRUE(conn().execute(
        "INSERT INTO profile_state(singleton_id,profile_kind,account_user_id,lock_status,"
        "generation,updated_at) VALUES(1,'account','u1',?1,4,'t')",
        {std::string(lock_status)}));
  }

  // 1767600550123 ms is 2026-01-05T08:09:10.123Z, the text the tests expect in updated_at.
  core::FakeClock clock_{*core::Timestamp::from_unix_millis(1767600550123)};
  std::optional<DocumentRepository> repository_;
};

TEST_F(ProfileStateTest, EnsureCreatesTheGuestRowOnceAndNeverChangesIt) {
  auto missing = get_profile_state(*repository_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), StorageError::not_found("profile_state", "default"));

  auto created = ensure_profile_state(*repository_);
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(*created, ProfileState{});
  EXPECT_EQ(updated_at(), "2026-01-05T08:09:10.123Z");

  // With the clock moved on, a second write would show as a later updated_at.
  clock_.advance(5'000'000'000);
  EXPECT_EQ(ensure_profile_state(*repository_), ProfileState{});
  EXPECT_EQ(updated_at(), "2026-01-05T08:09:10.123Z");
}

TEST_F(ProfileStateTest, AGuestProfileCannotBeLockedEitherWay) {
  ASSERT_TRUE(ensure_profile_state(*repository_));
  // Unlocking is refused as well as locking; generation 1 afterwards shows that neither attempt
  // raised it.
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
  // Locking what is already locked still counts: generation 4 became 5, and now 6.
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

}  // namespace
}  // namespace orbel::storage
