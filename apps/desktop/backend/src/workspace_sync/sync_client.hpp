#pragma once
// The one client of the maker's sync service. Sync rounds, public sharing and the Murlo import
// reach the service only through `SyncServiceClient`; its one real implementation sends every
// request through the account's authorized transport (bearer token, the transport's size and
// time limits, and the check that the session did not change while the request ran).
//
// A connection is built afresh for each round and command from the account's sync context and
// the service origin ("KEZ_ORBEL_SYNC_URL", else the built-in origin; https with the root path
// only). The client is immutable and may be used from several threads at once; no operation
// retries, retrying is the callers' business.
//
// The request and reply records of the operations live in sync_operations.hpp.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/config.hpp"
#include "account/transport.hpp"
#include "workspace_sync/sync_error.hpp"

namespace orbel::desktop::workspace_sync {

struct ClaimWorkspaceRequest;
struct ClaimWorkspaceResponse;
struct RegisterDeviceRequest;
struct RecoveryKeyResponse;
struct PublicShareMetadata;
struct PublishPublicShareRequest;
struct PublicSharePublishResult;
struct PushChangesRequest;
struct PushResponse;
struct PullChangesQuery;
struct PullResponse;
struct AcknowledgeChangesRequest;
struct MurloLinkResult;
struct MurloSyncResult;
struct MurloStatusResult;
struct MurloRevokeResult;

// The built-in origin, used when "KEZ_ORBEL_SYNC_URL" is unset or blank.
inline constexpr std::string_view kBuiltInSyncOrigin = "https://sync.kezorbel.com/";
inline constexpr std::string_view kSyncUrlVariable = "KEZ_ORBEL_SYNC_URL";

// Ids exchanged with the service: `min` to `max` bytes of ASCII letters, digits and "-", ".",
// ":", "_", checked byte by byte.
bool is_sync_id(std::string_view text, std::size_t max = 160) noexcept;

// An ordered header list: lower-case names, owned values.
using SyncHeaderList = std::vector<account::HeaderEntry>;
// "x-kez-public-share-version: 2", sent by the three share operations.
SyncHeaderList public_share_version_header();
// "x-kez-murlo-preference-version: 1", sent by the five Murlo operations.
SyncHeaderList murlo_preference_version_header();

// The fourteen operations, in their fixed order. Each is one blocking request; request records
// are consumed. Implementations other than the HTTP one are test stand-ins.
class SyncServiceClient {
 public:
  virtual ~SyncServiceClient();

  virtual SyncResult<ClaimWorkspaceResponse> claim_workspace(std::string_view device_id,
                                                             ClaimWorkspaceRequest request) = 0;
  virtual SyncResult<void> register_device(std::string_view device_id,
                                           RegisterDeviceRequest request) = 0;
  virtual SyncResult<RecoveryKeyResponse> fetch_recovery_key() = 0;
  // The reply's "share": none when the service holds none for the document.
  virtual SyncResult<std::optional<PublicShareMetadata>> get_public_share(
      std::string_view document_id) = 0;
  virtual SyncResult<PublicSharePublishResult> publish_public_share(
      std::string_view document_id, PublishPublicShareRequest request) = 0;
  // The reply's "revoked".
  virtual SyncResult<bool> revoke_public_share_remote(std::string_view document_id,
                                                      std::int64_t expected_generation,
                                                      std::string_view expected_operation_id) = 0;
  virtual SyncResult<PushResponse> push_changes(std::string_view device_id,
                                                std::string_view idempotency_key,
                                                PushChangesRequest request) = 0;
  virtual SyncResult<PullResponse> pull_changes(PullChangesQuery query) = 0;
  // The reply's "serverSeq"; comparing it with the one sent is the caller's.
  virtual SyncResult<std::int64_t> acknowledge_changes(std::string_view device_id,
                                                       AcknowledgeChangesRequest request) = 0;
  // The grant is wiped once the request is over, on every path.
  virtual SyncResult<MurloLinkResult> link_murlo(std::string grant) = 0;
  virtual SyncResult<MurloSyncResult> sync_murlo() = 0;
  virtual SyncResult<MurloStatusResult> get_murlo_status() = 0;
  virtual SyncResult<MurloStatusResult> set_murlo_preference(bool enabled) = 0;
  virtual SyncResult<MurloRevokeResult> revoke_murlo() = 0;
};

// The account user, this installation's sync device id (both checked ids) and the client.
struct SyncServiceConnection {
  std::string user_id;    // 1 to 256 bytes of the id alphabet
  std::string device_id;  // 1 to 160 bytes of the id alphabet
  std::shared_ptr<SyncServiceClient> client;
};

// Builds the client from the account part of the sync context and the two ids. Nothing (not an
// error) when sync is not configured: the built-in origin is in use and blank. A service origin
// that does not parse or is not "https://host[:port]/" is Configuration (an http origin too,
// loopback included; nothing falls back to the built-in origin); ids outside their alphabet or
// length are Protocol. Reads the environment anew each time, changes nothing.
SyncResult<std::optional<SyncServiceConnection>> new_sync_service_client(
    account::AccountClientConfig transport, std::string user_id, std::string device_id);

// The error of a reply whose status is not a success of its operation: the body's
// {"error":{"code":C}} when C is 1 to 80 bytes of A-Z, 0-9 and "_", else "REMOTE_REJECTED";
// status 426 with "CLIENT_UPGRADE_REQUIRED" is UpgradeRequired(4), everything else
// RemoteRejected(code, status).
SyncError sync_remote_error(std::uint16_t status, std::string_view body);

}  // namespace orbel::desktop::workspace_sync
