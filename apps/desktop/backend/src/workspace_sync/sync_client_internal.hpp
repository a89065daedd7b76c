#pragma once
// The HTTP implementation of `SyncServiceClient`: the request frame every operation shares and
// the rule by which every operation reads its reply. Only this module's sources include it.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/config.hpp"
#include "account/transport.hpp"
#include "account/usage_report.hpp"
#include "orbel/net/url.hpp"
#include "workspace_sync/sync_client.hpp"

namespace orbel::desktop::workspace_sync {

// `new_sync_service_client` with the built-in origin given (tests choose a blank one).
SyncResult<std::optional<SyncServiceConnection>> new_sync_service_client_with_origin(
    account::AccountClientConfig transport, std::string user_id, std::string device_id,
    std::string_view built_in_origin);

// One request as an operation builds it. The path is joined to the origin; the query pairs are
// form-encoded in their order; a body (when `json_body`) adds "content-type" last.
struct SyncRequest {
  account::AccountHttpMethod method = account::AccountHttpMethod::Get;
  std::string path{};
  std::vector<std::pair<std::string, std::string>> query{};
  SyncHeaderList headers{};
  std::optional<std::string> json_body{};
};

// The reply body, overwritten with zeros over its whole capacity when the holder goes.
class WipedBody {
 public:
  explicit WipedBody(std::string& body) noexcept : body_(body) {}
  WipedBody(const WipedBody&) = delete;
  WipedBody& operator=(const WipedBody&) = delete;
  ~WipedBody();

 private:
  std::string& body_;
};

// Steps 1 and 2 of the reply rule: the status must be one of `success` (else
// `sync_remote_error`), the content type before ";", trimmed, exactly "application/json" (else
// Protocol). Does not wipe; the caller holds the body in a `WipedBody`.
SyncResult<void> check_json_reply(const account::AuthorizedResponse& reply,
                                  std::initializer_list<std::uint16_t> success);

class HttpSyncServiceClient final : public SyncServiceClient {
 public:
  HttpSyncServiceClient(account::AccountClientConfig transport, net::Url origin)
      : transport_(std::move(transport)), origin_(std::move(origin)) {}

  SyncResult<ClaimWorkspaceResponse> claim_workspace(std::string_view device_id,
                                                     ClaimWorkspaceRequest request) override;
  SyncResult<void> register_device(std::string_view device_id,
                                   RegisterDeviceRequest request) override;
  SyncResult<RecoveryKeyResponse> fetch_recovery_key() override;
  SyncResult<std::optional<PublicShareMetadata>> get_public_share(
      std::string_view document_id) override;
  SyncResult<PublicSharePublishResult> publish_public_share(
      std::string_view document_id, PublishPublicShareRequest request) override;
  SyncResult<bool> revoke_public_share_remote(std::string_view document_id,
                                              std::int64_t expected_generation,
                                              std::string_view expected_operation_id) override;
  SyncResult<PushResponse> push_changes(std::string_view device_id,
                                        std::string_view idempotency_key,
                                        PushChangesRequest request) override;
  SyncResult<PullResponse> pull_changes(PullChangesQuery query) override;
  SyncResult<std::int64_t> acknowledge_changes(std::string_view device_id,
                                               AcknowledgeChangesRequest request) override;
  SyncResult<MurloLinkResult> link_murlo(std::string grant) override;
  SyncResult<MurloSyncResult> sync_murlo() override;
  SyncResult<MurloStatusResult> get_murlo_status() override;
  SyncResult<MurloStatusResult> set_murlo_preference(bool enabled) override;
  SyncResult<MurloRevokeResult> revoke_murlo() override;

  // The request frame: URL joining (Configuration on failure), the headers and body, sent
  // through the authorized transport (its failure is AccountUnavailable with its kind). The
  // reply is answered as it came; the caller applies the reply rule.
  SyncResult<account::AuthorizedResponse> send(SyncRequest request) const;

 private:
  account::AccountClientConfig transport_;
  net::Url origin_;
};

}  // namespace orbel::desktop::workspace_sync
