/*
 * Pins how a guest claim's id and manifest hash are derived from the user, the source workspace
 * and the snapshot bundle. Fixed ids guard the exact bytes hashed, and a small one-document bundle
 * is varied one input at a time to show which output depends on which input. A bundle whose
 * references don't hold must give an error and no digest.
 */
#include "workspace_sync/claim_digest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "orbel/core/base/time.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/storage/workspace/guest_claim.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

// Whole-second offsets from a fixed instant. Reading the clock here would give two otherwise equal
// bundles different timestamps.
core::Timestamp at(std::int64_t seconds) { return *core::Timestamp::from_unix(1'740'787'200 + seconds, 0); }

// Builds a bundle that passes the storage checks: the inbox id names the one document in it, and
// that document carries the source workspace's id. With the ids and times fixed, two calls with
// the same text describe the same content.
storage::WorkspaceSnapshotBundle inbox_bundle(std::string text) {
  storage::WorkspaceSnapshotBundle bundle;
  bundle.snapshot.source_workspace_id = "ws-guest";
  bundle.snapshot.inbox_document_id = "inbox";
  core::BlockContent content;
  content.content = std::move(text);
  core::Document inbox;
  inbox.id = "inbox";
  inbox.workspace_id = "ws-guest";
  inbox.title = "Inbox";
  inbox.blocks.push_back(*core::new_block_with_id("inbox-b0", std::move(content)));
  inbox.created_at = at(0);
  inbox.updated_at = at(1);
  bundle.snapshot.documents.push_back(std::move(inbox));
  return bundle;
}

// The bytes hashed are fixed: these ids were computed independently of this code.
TEST(GuestClaimId, GoldenIdsAndSeparatedFields) {
  const std::string manifest(64, '0');
  struct Case {
    const char* user;
    const char* workspace;
    const char* claim_id;
  };
  // The last two cases both read "abc" when user and workspace are simply joined. Their different
  // ids show that the boundary between the fields is part of what is hashed. An empty user is also
  // accepted and has its own id.
  const Case cases[] = {
      {"user-1", "ws-guest", "claim-16f0b046b40013db2292ac57164e8a27af03fe8667e4fec5cbcbc6ea37588144"},
      {"", "ws-guest", "claim-7bb20f31d701e96f0f757ca127a6bec782171b7296a26168292bc7edc1b6acd2"},
      {"ab", "c", "claim-52255894e0b2aa5eda942e2304ca882f77048baac04c394a0c69fe60d20309e3"},
      {"a", "bc", "claim-9862f48523852a40710f4cf619898d22414c5d7b22f57e85ae272725a8fda0a3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + "|" + c.workspace);
    const std::string id = guest_claim_id(c.user, c.workspace, manifest);
    EXPECT_EQ(id, c.claim_id);
    // Six characters of "claim-" and 64 hex digits.
    EXPECT_EQ(id.size(), 70u);
  }
}

TEST(GuestClaimDigest, DerivedFromTheUserTheWorkspaceAndTheBundleDigest) {
  const auto bundle = inbox_bundle("hello");
  auto first = guest_claim_digest("user-1", bundle);
  ASSERT_TRUE(first) << first.error().message;
  // The bundle is built again rather than reused, so equality must come from its content and not
  // from the object.
  auto again = guest_claim_digest("user-1", inbox_bundle("hello"));
  ASSERT_TRUE(again);
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(first->manifest_hash, *storage::workspace_snapshot_bundle_digest(bundle));
  EXPECT_EQ(first->manifest_hash.size(), 64u);
  EXPECT_EQ(first->claim_id, guest_claim_id("user-1", "ws-guest", first->manifest_hash));
  // A checked bundle, hashed without a second check, gives the same two values.
  auto checked = storage::check_workspace_snapshot_bundle(bundle);
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ(guest_claim_digest("user-1", *checked), *first);

  // Changing the user leaves the manifest hash alone and changes only the claim id. Changing one
  // letter of the text changes the manifest hash, and through it the claim id.
  auto other_user = guest_claim_digest("user-2", bundle);
  auto other_text = guest_claim_digest("user-1", inbox_bundle("hellp"));
  ASSERT_TRUE(other_user && other_text);
  EXPECT_EQ(other_user->manifest_hash, first->manifest_hash);
  EXPECT_NE(other_user->claim_id, first->claim_id);
  EXPECT_NE(other_text->manifest_hash, first->manifest_hash);
  EXPECT_NE(other_text->claim_id, first->claim_id);
}

TEST(GuestClaimDigest, BundleThatFailsItsChecksIsAClaimErrorWithDiagnostic) {
  auto bundle = inbox_bundle("");
  // No document in the bundle has this id, so the inbox reference dangles. The error is expected
  // before any hash is returned.
  bundle.snapshot.inbox_document_id = "missing";
  auto digest = guest_claim_digest("user-1", bundle);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().code, "WORKSPACE_CLAIM_ERROR");
  EXPECT_TRUE(digest.error().message.starts_with("匿名工作区确权准备失败。"));
  EXPECT_TRUE(digest.error().diagnostic_id);
}

}  // namespace
}  // namespace orbel::desktop::workspace_sync
