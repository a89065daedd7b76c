// Listing, revoking and proving the grants of local agent integrations, on a migrated in-memory
// workspace database whose grant rows are written with SQL (nothing in the system inserts one).

#include "orbel/storage/local_agents/local_agent_grants.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../support/workspace_fixture.hpp"
#include "orbel/storage/database/stored_time.hpp"

namespace orbel::storage {
namespace {

using core::LocalAgentIntegration;
using core::LocalAgentPermission;

// The value is 64 characters long, the same length as its hash, so length alone cannot tell the
// two apart in the tests below.
constexpr std::string_view kSecret =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The defaults describe an active, read-only grant of profile-1, so a test names only the fields
// it is about. Every row stores the hash of kSecret unless told otherwise, which lets the proving
// test hand over the right secret and still expect a refusal for another reason.
struct GrantRow {
  std::string id;
  std::string profile_id = "profile-1";
  std::string permission = "read_only";
  std::string status = "active";
  std::string created_at = "2025-03-01T08:09:10.123456789Z";
  std::optional<std::string> last_used_at{};
  std::string secret_hash = local_agent_secret_hash(kSecret);
};

class LocalAgentGrantsTest : public testing::WorkspaceFixture {
 protected:
  void insert(const GrantRow& row) {
    // The sixth parameter fills both the creation and the update time, and also the revocation
    // time when the status is 'revoked'. For any other status the CASE has no branch to take and
    // gives NULL. A failed insert throws, so a broken setup is not mistaken for a result.
    auto inserted = conn().execute(
        "INSERT INTO local_agent_integrations (integration_id, profile_id, label, permission, "
        "secret_hash, status, created_at, updated_at, last_used_at, revoked_at) VALUES "
        "(?1, ?2, 'Helper', ?3, ?4, ?5, ?6, ?6, ?7, CASE WHEN ?5 = 'revoked' THEN ?6 END)",
        {row.id, row.profile_id, row.permission, row.secret_hash, row.status, row.created_at,
         row.last_used_at});
    if (!inserted) throw std::runtime_error("insert: " + inserted.error().to_string());
  }

  // A row the table's checks would refuse, as a damaged or foreign database may hold.
  void insert_unchecked(const GrantRow& row) {
    exec("PRAGMA ignore_check_constraints = ON");
    insert(row);
    exec("PRAGMA ignore_check_constraints = OFF");
  }

  // Keeps the order of the list, so tests can compare it directly. A failed listing throws, so
  // tests that expect a refusal call the library function themselves.
  std::vector<std::string> listed_ids(std::string_view profile_id) {
    auto listed = list_active_local_agent_integrations(repo(), profile_id);
    if (!listed) throw std::runtime_error("list: " + listed.error().debug_string());
    std::vector<std::string> ids;
    for (const LocalAgentIntegration& grant : *listed) ids.push_back(grant.id);
    return ids;
  }

  std::string status_of(std::string_view id) {
    // Packs the status, revocation time and update time into one string, with '-' for a grant that
    // was not revoked. Without coalesce a NULL revocation time would make the whole string NULL.
    auto status = conn().query_one(
        "SELECT status || ' ' || coalesce(revoked_at, '-') || ' ' || updated_at "
        "FROM local_agent_integrations WHERE integration_id = ?1",
        {id}, [](const Row& row) { return row.column_text(0); });
    if (!status) throw std::runtime_error("status: " + status.error().to_string());
    return *status;
  }
};

// g-a and g-b share the default creation time, so they are ordered by id although g-b was inserted
// first. The revoked grant and the other profile's grant have the latest times of all and would
// head the list if either filter failed.
TEST_F(LocalAgentGrantsTest, ListsTheProfilesActiveGrantsNewestFirstThenById) {
  EXPECT_TRUE(listed_ids("profile-1").empty());
  insert({.id = "g-b"});
  insert({.id = "g-a"});
  insert({.id = "g-new",
          .permission = "read_review_write",
          .created_at = "2025-03-02T00:00:00Z",
          .last_used_at = "2025-03-03 08:00:00+08:00"});
  insert({.id = "g-revoked", .status = "revoked", .created_at = "2025-03-04T00:00:00Z"});
  insert({.id = "g-other", .profile_id = "profile-2", .created_at = "2025-03-05T00:00:00Z"});
  EXPECT_EQ(listed_ids("profile-1"), (std::vector<std::string>{"g-new", "g-a", "g-b"}));

  auto listed = list_active_local_agent_integrations(repo(), "profile-1");
  ASSERT_TRUE(listed);
  const LocalAgentIntegration& newest = (*listed)[0];
  EXPECT_EQ(newest.profile_id, "profile-1");
  EXPECT_EQ(newest.label, "Helper");
  EXPECT_EQ(newest.permission, LocalAgentPermission::ReadReviewWrite);
  EXPECT_EQ(newest.created_at, *core::parse_rfc3339("2025-03-02T00:00:00Z"));
  // 08:00 with an offset of +08:00 is midnight UTC on the same day.
  EXPECT_EQ(newest.last_used_at, core::parse_rfc3339("2025-03-03T00:00:00Z"))
      << "an offset and a blank separator are read as the same UTC instant";
  EXPECT_FALSE(newest.revoked_at);
  const LocalAgentIntegration& plain = (*listed)[1];
  EXPECT_EQ(plain.permission, LocalAgentPermission::ReadOnly);
  // All nine fraction digits must survive the reading; one cut to milliseconds would not be equal.
  EXPECT_EQ(plain.created_at, *core::parse_rfc3339("2025-03-01T08:09:10.123456789Z"));
  EXPECT_FALSE(plain.last_used_at);

  // A profile whose grants are all revoked lists nothing.
  insert({.id = "g-gone", .profile_id = "profile-3", .status = "revoked"});
  EXPECT_TRUE(listed_ids("profile-3").empty());
}

// The 128-byte id is tried first because a successful listing needs the tables, which are dropped
// right after it.
TEST_F(LocalAgentGrantsTest, AProfileIdOutsideTheRuleIsRefusedBeforeAnySql) {
  EXPECT_TRUE(listed_ids(std::string(128, 'p')).empty()) << "128 bytes are allowed";
  // Without the tables any statement would fail as a database error; these never get that far.
  exec("DROP TABLE local_agent_invocations; DROP TABLE local_agent_integrations;");
  // Covers one byte over the limit, empty and blank ids, including Unicode spaces, a NUL at the
  // start, middle and end, and a byte that is not valid UTF-8. The strings with a NUL need their
  // explicit lengths: built from the literal alone, "p\0p" would stop at the NUL and become the
  // valid id "p".
  const std::string refused[] = {std::string(129, 'p'),
                                 "",
                                 " \t\n",
                                 "\u3000\u00a0",
                                 std::string("\0p", 2),
                                 std::string("p\0p", 3),
                                 std::string("p\0", 2),
                                 std::string("\xff", 1)};
  for (const std::string& id : refused) {
    auto listed = list_active_local_agent_integrations(repo(), id);
    ASSERT_FALSE(listed) << id.size() << " bytes";
    EXPECT_EQ(listed.error(), StorageError::invalid_data("local Agent identifier is invalid"));
  }
  auto listed = list_active_local_agent_integrations(repo(), "profile-1");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, StorageError::Kind::Sqlite) << "a valid id does run the query";
}

// The damaged row is inserted between two readable ones, so a listing that skipped it or returned
// the rows read so far would succeed and fail the test.
TEST_F(LocalAgentGrantsTest, OneUnreadableRowFailsTheWholeList) {
  struct Case {
    const char* name;
    GrantRow row;
    std::string_view message;
  };
  const Case cases[] = {
      {"a permission of another name",
       {.id = "g-bad", .permission = "admin"},
       "unknown local Agent integration permission"},
      {"a creation time that is not RFC 3339",
       {.id = "g-bad", .created_at = "yesterday"},
       "invalid local Agent timestamp"},
      {"a last use without an offset",
       {.id = "g-bad", .last_used_at = "2025-03-01T00:00:00"},
       "invalid local Agent timestamp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the rows of the case before, so that only the current damage can cause the error.
    exec("DELETE FROM local_agent_integrations");
    insert({.id = "g-a"});
    insert_unchecked(c.row);
    insert({.id = "g-z"});
    auto listed = list_active_local_agent_integrations(repo(), "profile-1");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), StorageError::invalid_data(std::string(c.message)));
  }
}

TEST_F(LocalAgentGrantsTest, RevokingStampsTheRowOnceAndOnlyForItsProfile) {
  insert({.id = "g-1"});
  insert({.id = "g-2", .profile_id = "profile-2"});
  // The half second is stored with nine fraction digits, as .500000000, and a single stamp goes
  // into both the revocation and the update time.
  clock_.set(*core::parse_rfc3339("2025-04-01T10:00:00.5Z"));
  ASSERT_TRUE(revoke_local_agent_integration_row(repo(), "g-1", "profile-1"));
  EXPECT_EQ(status_of("g-1"),
            "revoked 2025-04-01T10:00:00.500000000Z 2025-04-01T10:00:00.500000000Z");
  EXPECT_TRUE(listed_ids("profile-1").empty());

  struct Case {
    const char* name;
    std::string id;
    std::string profile_id;
  };
  // All four cases give the same not-found error carrying the id that was asked for. That includes
  // the empty id, which is simply not found here, whereas an empty profile id is invalid data when
  // listing.
  const Case cases[] = {
      {"revoked already", "g-1", "profile-1"},
      {"a grant of another profile", "g-2", "profile-1"},
      {"an empty id", "", "profile-1"},
      {"an id that matches nothing", "g-9", "profile-1"},
  };
  // Moves the clock on by a second, so a refused call that still wrote to g-1 would show
  // 10:00:01.5 in the check below.
  clock_.advance(1'000'000'000);
  for (const Case& c : cases) {
    auto revoked = revoke_local_agent_integration_row(repo(), c.id, c.profile_id);
    ASSERT_FALSE(revoked) << c.name;
    EXPECT_EQ(revoked.error(), StorageError::not_found("local Agent integration", c.id)) << c.name;
  }
  EXPECT_EQ(status_of("g-1"),
            "revoked 2025-04-01T10:00:00.500000000Z 2025-04-01T10:00:00.500000000Z");
  EXPECT_EQ(status_of("g-2"), "active - 2025-03-01T08:09:10.123456789Z");
}

// The journal keeps referring to a revoked grant, and a grant with journal rows cannot be
// deleted: a carried database is cleared journal first.
TEST_F(LocalAgentGrantsTest, ARevokedGrantKeepsItsInvocationsWhichHoldItInPlace) {
  insert({.id = "g-1"});
  exec(
      "INSERT INTO local_agent_invocations (integration_id, request_id, request_hash, tool_name, "
      "outcome, created_at, updated_at) VALUES ('g-1', 'r-1', printf('%064d', 0), 'read', "
      "'created', '2025-03-01T00:00:00Z', '2025-03-01T00:00:00Z')");
  ASSERT_TRUE(revoke_local_agent_integration_row(repo(), "g-1", "profile-1"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_agent_invocations WHERE integration_id = 'g-1'"), 1);
  // Without a WHERE clause this reaches g-1, whose invocation row still refers to it. Being
  // revoked does not lift the constraint.
  auto deleted = conn().execute("DELETE FROM local_agent_integrations");
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().is_constraint()) << deleted.error().to_string();
  // The invocations have to go first; in the other order the first statement would fail just as
  // the delete above did.
  exec("DELETE FROM local_agent_invocations; DELETE FROM local_agent_integrations;");
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_agent_integrations"), 0);
}

TEST_F(LocalAgentGrantsTest, AGrantIsProvedOnlyByItsSecret) {
  insert({.id = "g-1"});
  insert({.id = "g-revoked", .status = "revoked"});
  insert({.id = "g-other", .profile_id = "profile-2"});
  auto proved = prove_local_agent_grant(repo(), "profile-1", "g-1", kSecret);
  ASSERT_TRUE(proved) << proved.error().debug_string();
  EXPECT_EQ(proved->id, "g-1");
  EXPECT_EQ(local_agent_secret_hash(kSecret).size(), 64u);

  std::string wrong(kSecret);
  // Changes only the last character, from 'f' to '0', so the length and the first 63 characters
  // still match the real secret.
  wrong.back() = '0';
  struct Case {
    const char* name;
    std::string profile_id;
    std::string id;
    std::string secret;
  };
  // Every refusal has the same error as an unknown grant, so the caller cannot tell a wrong secret
  // from a missing grant. The revoked and other-profile cases pass the right secret and are
  // refused on status or profile alone. The stored hash must fail as a secret because the input is
  // hashed before it is compared.
  const Case cases[] = {
      {"a wrong secret", "profile-1", "g-1", wrong},
      {"no secret", "profile-1", "g-1", ""},
      {"the stored hash itself", "profile-1", "g-1", local_agent_secret_hash(kSecret)},
      {"a revoked grant", "profile-1", "g-revoked", std::string(kSecret)},
      {"a grant of another profile", "profile-1", "g-other", std::string(kSecret)},
      {"an unknown grant", "profile-1", "g-9", std::string(kSecret)},
  };
  for (const Case& c : cases) {
    auto refused = prove_local_agent_grant(repo(), c.profile_id, c.id, c.secret);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), StorageError::not_found("local Agent integration", c.id)) << c.name;
  }
  // A grant id over the length limit is reported as invalid data, with the same message as a bad
  // profile id, and not as a grant that was not found.
  auto bad_id = prove_local_agent_grant(repo(), "profile-1", std::string(129, 'g'), kSecret);
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error(), StorageError::invalid_data("local Agent identifier is invalid"));
}

}  // namespace
}  // namespace orbel::storage
