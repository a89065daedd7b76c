#pragma once
// The cloud integration client: the only code that talks to the cloud integration service under
// "/api/integrations/orbel/v1" on the account service's origin. Every call is authorised by a
// short-lived cloud session token, obtained by exchanging the account session (through the
// account's authorized transport) and kept in a one-entry cache; a 401 empties the cache and the
// call is repeated once after a new exchange. Nothing else is retried here.
//
// All operations block (up to 120 s a request, plus an exchange): run them on the blocking pool,
// never on the IPC or event-loop thread. The cache lock is held only to copy or replace the
// session, never across a request or a file read.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/config.hpp"
#include "cloud/cloud_error.hpp"
#include "cloud/cloud_records.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/net/http_client.hpp"

namespace orbel::desktop::cloud {

inline constexpr std::string_view kCloudBasePath = "/api/integrations/orbel/v1";
// No reply body of a service call is read beyond this.
inline constexpr std::size_t kCloudReplyLimit = 524'288;

// A session token: its buffer is overwritten with zeros before it is released.
class CloudToken {
 public:
  CloudToken() = default;
  explicit CloudToken(std::string text) : text_(std::move(text)) {}
  CloudToken(const CloudToken& other) : text_(other.text_) {}
  CloudToken& operator=(const CloudToken& other);
  CloudToken(CloudToken&&) noexcept = default;
  CloudToken& operator=(CloudToken&&) noexcept;
  ~CloudToken();
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

struct CachedCloudSession {
  std::string account_user_id;  // the cache key
  CloudToken token;
  core::Timestamp expires_at;
};

struct CloudClientOptions {
  // A PEM file of authorities to trust instead of the system's (tests and their fakes only).
  std::string ca_file;
  std::chrono::milliseconds connect_timeout{5'000};
  std::chrono::milliseconds request_timeout{120'000};
  // The clock sessions are judged by; none: the system clock. Must outlive the client.
  const core::Clock* clock = nullptr;
};

class CloudIntegrationClient {
 public:
  CloudIntegrationClient(std::shared_ptr<net::HttpTransport> http, const core::Clock& clock,
                         std::chrono::milliseconds request_timeout);
  CloudIntegrationClient(const CloudIntegrationClient&) = delete;
  CloudIntegrationClient& operator=(const CloudIntegrationClient&) = delete;

  net::HttpTransport& http() const { return *http_; }
  const core::Clock& clock() const { return *clock_; }
  std::chrono::milliseconds request_timeout() const { return request_timeout_; }

  std::mutex cache_mutex;
  std::optional<CachedCloudSession> cache;  // guarded by `cache_mutex`

 private:
  std::shared_ptr<net::HttpTransport> http_;
  const core::Clock* clock_;
  std::chrono::milliseconds request_timeout_;
};

// The process's client: 5 s to connect, 120 s a request, redirects never followed, no proxy.
std::shared_ptr<CloudIntegrationClient> cloud_integration_http_client(
    CloudClientOptions options = {});

// What each call is made for: the account connection (origin, authorized transport,
// credentials) and the account user id, the cache key.
struct AccountRequestContext {
  account::AccountClientConfig config;
  std::string account_user_id;
};

// Organisation and cloud document ids: 1 to 200 bytes of ASCII letters, digits, '-', '.', '_'
// and ':', and not made of dots alone (which URL resolution would turn into another path).
bool is_cloud_identifier(std::string_view id);

// The token of a session for the context's user: the cached one while it has more than 30 s
// left (unless `force_exchange`), else a new exchange, which replaces the cache entry.
CloudResult<CloudToken> cloud_integration_session(CloudIntegrationClient& client,
                                                  const AccountRequestContext& context,
                                                  bool force_exchange);
// Empties the cache (its token wiped).
void clear_cloud_session_cache(CloudIntegrationClient& client);

CloudResult<std::vector<CloudOrganization>> fetch_cloud_organizations(
    CloudIntegrationClient& client, const AccountRequestContext& context);
// A tenant id outside the id rule is InvalidResponse before any request.
CloudResult<std::vector<CloudDocumentReference>> fetch_cloud_documents(
    CloudIntegrationClient& client, const AccountRequestContext& context,
    std::string_view tenant_id);
CloudResult<ProvisionEnvelope> request_cloud_provision(CloudIntegrationClient& client,
                                                       const AccountRequestContext& context);

// What the upload sends about the source.
struct CloudMirrorUpload {
  std::string source_file_id;
  std::string file_name;
  std::string media_type;
  std::string content_hash;
};

// The part of an outbox task the two mirror calls read.
struct CloudMirrorCall {
  std::string tenant_id;
  std::optional<std::string> cloud_document_id;  // trash: required
  std::string source_file_id;
  std::string content_hash;
  std::optional<CloudMirrorUpload> upload;  // upload: required
};

// Reads the stored file at `path` once, refuses it (ORBEL_LOCAL_SOURCE_CHANGED, 409, nothing
// sent) when its SHA-256 is not the upload's content hash, and posts it as the multipart form
// sourceFileId, contentHash, file.
CloudResult<MirrorDocumentWire> upload_cloud_mirror(CloudIntegrationClient& client,
                                                    const AccountRequestContext& context,
                                                    const CloudMirrorCall& call,
                                                    const std::string& path);
CloudResult<void> trash_cloud_mirror(CloudIntegrationClient& client,
                                     const AccountRequestContext& context,
                                     const CloudMirrorCall& call);

// Whether `text` reads as a MIME type: type "/" subtype, then ";"-separated parameters, tokens
// as HTTP defines them.
bool is_mime_type(std::string_view text);

}  // namespace orbel::desktop::cloud
