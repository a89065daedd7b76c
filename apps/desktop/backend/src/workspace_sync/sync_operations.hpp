#pragma once
// The request records of the sync service's operations, the reply records of the share and
// Murlo operations, and the checked reading of one public share.
//
// Request bodies are compact JSON with the members in the order declared here (that order is
// part of the protocol); an absent optional member is left out, never written as null. The
// reply records of the sync operations are in reply_records.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/json/json_codec.hpp"
#include "workspace_sync/envelope.hpp"
#include "workspace_sync/sync_client.hpp"
#include "workspace_sync/sync_error.hpp"

namespace orbel::desktop::account {
struct AuthorizedResponse;
}

namespace orbel::desktop::workspace_sync {

// --- requests ----------------------------------------------------------------------------------

struct ClaimWorkspaceRequest {
  std::string claim_id;  // also the request's idempotency key
  std::string guest_workspace_id;
  std::string manifest_hash;
};

struct RegisterDeviceRequest {
  std::string device_id;
  std::string name;
  std::string platform;
  std::string app_version;
};

struct PushChange {
  std::string change_id;
  std::int64_t device_sequence = 0;
  std::string document_id;
  std::int64_t base_revision = 0;
  bool is_tombstone = false;
  bool is_purge = false;
  EncryptedEnvelope envelope;
  std::string ciphertext_hash;
  friend bool operator==(const PushChange&, const PushChange&) = default;
};

struct PushChangesRequest {
  std::string workspace_id;
  std::vector<PushChange> changes;
};

// The query of a pull; no body.
struct PullChangesQuery {
  std::string workspace_id;
  std::int64_t after = 0;
  std::uint64_t limit = 0;
};

struct AcknowledgeChangesRequest {
  std::string workspace_id;
  std::int64_t server_seq = 0;
};

struct PublishPublicShareRequest {
  std::string workspace_id;
  std::int64_t published_revision = 0;
  std::string markdown;
  std::string operation_id;
  std::optional<std::string> capability_token;
  std::optional<std::int64_t> expected_generation;
};

// The compact JSON bodies, as the operations send them.
std::string write_push_change_json(const PushChange& change);
std::string write_push_changes_request_json(const PushChangesRequest& request);
std::string write_publish_public_share_request_json(const PublishPublicShareRequest& request);

// --- share replies -----------------------------------------------------------------------------

struct PublicShareMetadata {
  std::string share_id;
  std::string document_id;
  std::string operation_id;
  std::string status;  // "active" or "revoked" once checked
  std::int64_t generation = 0;
  std::int64_t published_revision = 0;
  std::string published_at;
  std::string updated_at;
  friend bool operator==(const PublicShareMetadata&, const PublicShareMetadata&) = default;
};

struct PublicShareGetResponse {
  std::optional<PublicShareMetadata> share;  // null: no share
};

struct PublicSharePublishResult {
  PublicShareMetadata share;
  std::string url;
};

struct PublicShareRevokeResponse {
  bool revoked = false;
};

// --- Murlo replies (read strictly: an unknown member refuses the reply) -----------------------

struct MurloLinkResult {
  bool linked = false;
  std::string status;
  std::optional<std::string> workspace_id;
  std::optional<std::string> guide;
  std::optional<bool> sync_enabled;
  std::optional<bool> preference_supported;
  std::optional<bool> automatic_sync_available;
  std::optional<std::string> last_synced_at;
  std::string disclaimer;
};

struct MurloSyncResult {
  bool linked = false;
  std::string status;
  std::uint64_t imported = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t unavailable = 0;
  std::uint64_t skipped = 0;
  bool has_more = false;
  std::optional<bool> sync_enabled;
  std::optional<bool> preference_supported;
  std::optional<bool> automatic_sync_available;
  std::optional<std::string> last_synced_at;
  std::string disclaimer;
};

struct MurloStatusResult {
  bool linked = false;
  std::string status;
  std::uint64_t imported_tasks = 0;
  std::optional<bool> sync_enabled;
  std::optional<bool> preference_supported;
  std::optional<bool> automatic_sync_available;
  std::optional<std::string> last_synced_at;
  std::string disclaimer;
};

struct MurloRevokeResult {
  bool revoked = false;
  bool linked = false;
  std::string status;
  std::optional<bool> sync_enabled;
  std::optional<bool> preference_supported;
  std::optional<bool> automatic_sync_available;
  std::optional<std::string> last_synced_at;
  std::string disclaimer;
};

// A Murlo status or preference reply: status 200 with an "application/json" content type read
// as `MurloStatusResult`, any other status `sync_remote_error`, anything else Protocol. The body
// is wiped on every path.
SyncResult<MurloStatusResult> parse_murlo_status_response(account::AuthorizedResponse reply);

// --- checked share reading -----------------------------------------------------------------------

// The share of `document_id` (an id; else Protocol and nothing is sent), checked with
// `check_public_share_metadata`; none when the service holds none.
SyncResult<std::optional<PublicShareMetadata>> fetch_public_share(
    const SyncServiceConnection& connection, std::string_view document_id);

// "shareId", "documentId" and "operationId" are ids, "documentId" is `expected_document_id`
// byte for byte, "status" is "active" or "revoked", "generation" above 0, "publishedRevision"
// not negative, "publishedAt" and "updatedAt" strict RFC 3339 date-times. Else Protocol.
SyncResult<void> check_public_share_metadata(const PublicShareMetadata& share,
                                             std::string_view expected_document_id);

}  // namespace orbel::desktop::workspace_sync

namespace orbel::core {
ORBEL_DECLARE_JSON_CODEC(desktop::workspace_sync::PublicShareMetadata)
ORBEL_DECLARE_JSON_CODEC(desktop::workspace_sync::PublicShareGetResponse)
ORBEL_DECLARE_JSON_CODEC(desktop::workspace_sync::PublicSharePublishResult)
ORBEL_DECLARE_JSON_CODEC(desktop::workspace_sync::PublicShareRevokeResponse)
ORBEL_DECLARE_JSON_CODEC(desktop::workspace_sync::MurloLinkResult)
ORBEL_DECLARE_JSON_CODEC(desktop::workspace_sync::MurloSyncResult)
ORBEL_DECLARE_JSON_CODEC(desktop::workspace_sync::MurloStatusResult)
ORBEL_DECLARE_JSON_CODEC(desktop::workspace_sync::MurloRevokeResult)
}  // namespace orbel::core
