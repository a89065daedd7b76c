/*
 * Derives the claim id and manifest hash of a guest workspace from its content. Both
 * guest_claim_digest overloads get the manifest hash from the bundle, then pass it with the user
 * id and source workspace id to guest_claim_id; they differ in whether the bundle digest can fail.
 */
#include "workspace_sync/claim_digest.hpp"

#include <utility>

#include "diagnostics/diagnosed_error.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/storage/workspace/guest_claim.hpp"

namespace orbel::desktop::workspace_sync {

namespace {

// Part of the hashed input: changing a character changes every claim id, and an interrupted claim
// would no longer be found under its old one.
constexpr std::string_view kClaimDomain = "kez-orbel-guest-claim-v2";

// High nibble first, two digits per byte: 0xa7 gives "a7" and 0x05 gives "05", so leading zeros
// are kept.
std::string lower_hex(const core::Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (const std::uint8_t byte : digest) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

}  // namespace

std::string guest_claim_id(std::string_view account_user_id, std::string_view guest_workspace_id,
                           std::string_view manifest_hash) {
  static constexpr char kZero[1] = {'\0'};
  // The explicit length matters: a view built from the literal "\0" alone would measure it as
  // empty and drop the separators.
  const std::string_view zero(kZero, 1);
  core::Sha256 hash;
  hash.update(kClaimDomain);
  hash.update(zero);
  hash.update(account_user_id);
  hash.update(zero);
  hash.update(guest_workspace_id);
  hash.update(zero);
  // The manifest hash goes in as its hex text, not as decoded bytes.
  hash.update(manifest_hash);
  return "claim-" + lower_hex(hash.finish());
}

commands::Result<GuestClaimDigest> guest_claim_digest(
    std::string_view account_user_id, const storage::WorkspaceSnapshotBundle& bundle) {
  auto manifest = storage::workspace_snapshot_bundle_digest(bundle);
  if (!manifest) {
    return std::unexpected(commands::command_error_with_diagnostic_text(
        "WORKSPACE_CLAIM_ERROR", "匿名工作区确权准备失败。", "workspace_claim",
        "claim_manifest_serialize_failed"));
  }
  // The id is computed before the return moves `manifest` away; the two cannot be merged into one
  // expression without care for evaluation order.
  std::string claim_id =
      guest_claim_id(account_user_id, bundle.snapshot.source_workspace_id, *manifest);
  return GuestClaimDigest{std::move(claim_id), std::move(*manifest)};
}

GuestClaimDigest guest_claim_digest(std::string_view account_user_id,
                                    const storage::CheckedWorkspaceSnapshotBundle& bundle) {
  std::string manifest = storage::workspace_snapshot_bundle_digest(bundle);
  std::string claim_id =
      guest_claim_id(account_user_id, bundle->snapshot.source_workspace_id, manifest);
  return GuestClaimDigest{std::move(claim_id), std::move(manifest)};
}

}  // namespace orbel::desktop::workspace_sync
