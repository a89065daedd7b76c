#pragma once
// Opening one change pulled from the sync service: its metadata and envelope header are checked,
// both digests verified, the envelope decrypted with the workspace key, and the sealed plaintext
// read into the record of its kind. Touches no database and keeps no state.

#include <string_view>

#include "workspace_sync/envelope.hpp"
#include "workspace_sync/payload_records.hpp"
#include "workspace_sync/reply_records.hpp"
#include "workspace_sync/sync_error.hpp"

namespace orbel::desktop::workspace_sync {

struct DecryptedPulledChange {
  PulledChange change;  // exactly as pulled, the envelope included
  PulledPayload payload;
};

// The checks, in this order; the first that fails decides:
//  1. serverSeq and deviceSequence at least 1, baseRevision at least 0 (Protocol);
//  2. changeId, deviceId, documentId each 1 to 160 bytes of letters, digits, "-", ".", ":",
//     "_" (Protocol);
//  3. envelope schemaVersion above 3: UpgradeRequired with it; 0: Protocol; before any other
//     envelope check, so a newer envelope always reads as an upgrade;
//  4. algorithm exactly "AES-256-GCM"; 5. keyVersion the key's; 6./7. aadHash and
//     ciphertextHash 64 lowercase hex digits; 8. nonce strict Base64 of 12 bytes (Protocol);
//  9. ciphertext strict Base64 (Protocol) of at least the 16 tag bytes (Integrity);
// 10. SHA-256 of the decoded ciphertext equals ciphertextHash (Integrity);
// 11. the associated data of (user, workspace, changeId, keyVersion, schemaVersion) has the
//     digest aadHash (Integrity), so an envelope moved to another change, account or workspace
//     is refused here;
// 12. the key opens it (Decryption);
// 13.-16. the plaintext is an InboundPlaintext of the envelope's schema version whose kind is
//     allowed at that version, and its payload reads as the kind's record (Protocol).
// The payload is not compared with the change's metadata (the pull step does that). The
// plaintext and the associated data are wiped on every path.
SyncResult<DecryptedPulledChange> decrypt_inbound_change(std::string_view user_id,
                                                         std::string_view workspace_id,
                                                         const WorkspaceKey& key,
                                                         PulledChange change);

// 1 to 160 bytes, each an ASCII letter or digit or one of "-", ".", ":", "_".
bool is_sync_identifier(std::string_view text) noexcept;

}  // namespace orbel::desktop::workspace_sync
