/*
 * Pins the JSON text written for a local agent grant, alone and in a list, and the spellings read
 * as its permission. The writer tests start from one shared view and change single fields of a
 * copy. They compare text and not parsed values, so member order, escaping and the digits of a
 * time all count.
 */
#include "orbel/core/wire/local_agent_grant.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace orbel::core {
namespace {

// Unwraps the timestamp without a test, so the seconds and nanoseconds must be in the range
// `from_unix` accepts.
Timestamp at(std::int64_t seconds, std::uint32_t nanos = 0) {
  return *Timestamp::from_unix(seconds, nanos);
}

constexpr std::int64_t kMay1st = 1714550400;  // 2024-05-01T08:00:00Z

// The quotes in the label make the writer escape text. The two empty values at the end are the
// last-used and revoked times, which the writer is expected to leave out rather than write as
// null.
LocalAgentIntegrationView unused_grant() {
  LocalAgentIntegrationView view;
  view.grant = {"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",
                "profile-1",
                "Editor \"agent\"",
                LocalAgentPermission::ReadReviewWrite,
                at(kMay1st),
                at(kMay1st, 250'000'000),
                std::nullopt,
                std::nullopt};
  view.command = "kez-orbel mcp --integration 0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  view.codex_command = "codex mcp add kez-orbel -- kez-orbel mcp --integration x";
  return view;
}

TEST(LocalAgentGrant, WrittenInOrderWithoutTheTimesItDoesNotHave) {
  std::string out;
  write_local_agent_integration(out, unused_grant());
  EXPECT_EQ(out, R"({"id":"0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","profileId":"profile-1",)"
                 R"("label":"Editor \"agent\"","permission":"read_review_write",)"
                 R"("createdAt":"2024-05-01T08:00:00Z","updatedAt":"2024-05-01T08:00:00.250Z",)"
                 R"("command":"kez-orbel mcp --integration 0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b",)"
                 R"("codexCommand":"codex mcp add kez-orbel -- kez-orbel mcp --integration x"})");

  // A used and revoked grant: both times, between updatedAt and command; the fewest fraction
  // digits that hold each exactly.
  auto revoked = unused_grant();
  revoked.grant.permission = LocalAgentPermission::ReadOnly;
  // 1,500 ns is not a whole number of microseconds, so it takes nine digits: .000001500. The 7 ns
  // below do too.
  revoked.grant.last_used_at = at(kMay1st, 1'500);
  revoked.grant.revoked_at = at(kMay1st, 7);
  out.clear();
  write_local_agent_integration(out, revoked);
  EXPECT_NE(out.find(R"("permission":"read_only",)"), std::string::npos) << out;
  // Searches for one unbroken run from updatedAt to command, so a member written in between would
  // fail the test.
  EXPECT_NE(out.find(R"("updatedAt":"2024-05-01T08:00:00.250Z",)"
                     R"("lastUsedAt":"2024-05-01T08:00:00.000001500Z",)"
                     R"("revokedAt":"2024-05-01T08:00:00.000000007Z","command":)"),
            std::string::npos)
      << out;
  // 120,000 ns is 120 whole microseconds, so six digits hold it: .000120.
  revoked.grant.last_used_at = at(kMay1st, 120'000);
  out.clear();
  write_local_agent_integration(out, revoked);
  EXPECT_NE(out.find(R"("lastUsedAt":"2024-05-01T08:00:00.000120Z")"), std::string::npos) << out;
}

TEST(LocalAgentGrant, AListIsAnArrayOfGrants) {
  std::string out;
  write_local_agent_integrations(out, {});
  EXPECT_EQ(out, "[]");

  std::string one;
  write_local_agent_integration(one, unused_grant());
  // The expected list is built from the single writer's own output, which ties the two formats
  // together: commas without spaces, and equal grants both kept.
  const std::vector<LocalAgentIntegrationView> two{unused_grant(), unused_grant()};
  out.clear();
  write_local_agent_integrations(out, two);
  EXPECT_EQ(out, "[" + one + "," + one + "]");
}

TEST(LocalAgentGrant, PermissionNames) {
  struct Case {
    std::string_view json;
    std::optional<LocalAgentPermission> read;
  };
  // A permission is read from its exact name or from an object whose single member has that name
  // and the value null.
  for (const Case& c : {
           Case{R"("read_only")", LocalAgentPermission::ReadOnly},
           Case{R"("read_review_write")", LocalAgentPermission::ReadReviewWrite},
           Case{R"({"read_review_write":null})", LocalAgentPermission::ReadReviewWrite},
           Case{R"("Read_Only")", std::nullopt},
           Case{R"("readOnly")", std::nullopt},
           Case{R"({"read_only":true})", std::nullopt},
           Case{R"({"read_only":null,"read_review_write":null})", std::nullopt},
           Case{R"(1)", std::nullopt},
       }) {
    auto read = read_json<LocalAgentPermission>(c.json);
    // Ends the test when one side has a value and the other has none, so both hold one inside the
    // branch below.
    ASSERT_EQ(read.has_value(), c.read.has_value()) << c.json;
    if (read) {
      EXPECT_EQ(*read, *c.read) << c.json;
    }
  }
  // Writing gives the plain string form, though the object form is read as well.
  EXPECT_EQ(to_json_string(LocalAgentPermission::ReadOnly), R"("read_only")");
  EXPECT_EQ(local_agent_permission_name(LocalAgentPermission::ReadReviewWrite),
            "read_review_write");
}

}  // namespace
}  // namespace orbel::core
