#pragma once
// The two values that identify a claimed guest workspace, computed from its content rather than
// drawn at random: the same content claimed by the same account always gives the same claim id,
// which is how an interrupted claim is found again.
//   manifest hash: the bundle's own digest (64 lowercase hex digits);
//   claim id: "claim-" + lowercase hex SHA-256 of
//     "kez-orbel-guest-claim-v2" 0x00 user-id 0x00 guest-workspace-id 0x00 manifest-hash-text
//   (no length prefixes, nothing after the manifest hash; the zero bytes keep "ab"+"c" apart
//   from "a"+"bc").

#include <string>
#include <string_view>

#include "command/command_error.hpp"

namespace orbel::storage {
struct WorkspaceSnapshotBundle;
class CheckedWorkspaceSnapshotBundle;
}

namespace orbel::desktop::workspace_sync {

struct GuestClaimDigest {
  std::string claim_id;       // "claim-" + 64 hex digits
  std::string manifest_hash;  // 64 hex digits
  friend bool operator==(const GuestClaimDigest&, const GuestClaimDigest&) = default;
};

// Both values for `bundle` claimed by `account_user_id` (hashed exactly as given, empty
// included). A bundle that fails its checks or cannot be serialised is WORKSPACE_CLAIM_ERROR
// "匿名工作区确权准备失败。" with a diagnostic ("workspace_claim" /
// "claim_manifest_serialize_failed").
commands::Result<GuestClaimDigest> guest_claim_digest(std::string_view account_user_id,
                                                      const storage::WorkspaceSnapshotBundle& bundle);
// The same for a bundle already checked, which is not checked again and so cannot fail.
GuestClaimDigest guest_claim_digest(std::string_view account_user_id,
                                    const storage::CheckedWorkspaceSnapshotBundle& bundle);

// The claim id alone, from its three parts.
std::string guest_claim_id(std::string_view account_user_id, std::string_view guest_workspace_id,
                           std::string_view manifest_hash);

}  // namespace orbel::desktop::workspace_sync
