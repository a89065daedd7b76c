#pragma once
// A fake of the maker's cloud integration service on 127.0.0.1 over TLS (a test authority, see
// test_ca.hpp), for tests of the cloud library client, its commands and the mirror outbox.
//
// It serves the paths under "/api/integrations/orbel/v1" and keeps what the service keeps: the
// account tokens it accepts at the session exchange, the cloud sessions it granted (each with its
// expiry), every account's organisations, every organisation's documents with the files
// uploaded into them (bytes, name, type, content hash and content version), and what was moved
// to the trash. It reads what clients send as strictly as a service would: the bearer tokens, an
// empty body where none is documented, the multipart form of an upload with exactly the parts
// sourceFileId, contentHash and file in that order (the file's SHA-256 must be the contentHash),
// and the trash body with exactly contentHash and sourceFileId.
//
// Answers it chose where the protocol leaves the service's side open:
// - an unknown account token at the exchange: 401 (the client answers that with its own
//   exchange failure); an unknown or expired cloud session: 401 ORBEL_SESSION_INVALID;
// - an organisation the account is not a member of: 404 ORBEL_ORGANIZATION_NOT_FOUND, the same
//   for an unknown one;
// - a malformed request (form, body, id of dots alone): 400 ORBEL_INVALID_REQUEST; a file whose
//   SHA-256 is not the sent contentHash: 422 ORBEL_MIRROR_HASH_MISMATCH;
// - an upload of a source already mirrored (and not trashed) in the organisation updates that
//   document, its content version raised by one; otherwise a new document, version 1 (201);
// - trashing an unknown document: 410 ORBEL_MIRROR_REMOTE_DELETED; one of another source or
//   content hash: 409 ORBEL_MIRROR_SOURCE_CONFLICT; an already trashed one answers as the first
//   trash did;
// - provisioning an account without organisations makes one ("org-<n>", role "owner") and
//   answers created true; afterwards created false.
// Every error is {"error":"<code>","message":"<text>"} as application/json.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orbel/core/base/time.hpp"
#include "orbel/testing/fake_http_server.hpp"

namespace orbel::testing {

enum class CloudOperation {
  Exchange,       // POST /session/exchange
  Organizations,  // GET /organizations
  Documents,      // GET /organizations/{tenant}/documents
  Provision,      // POST /provision
  Upload,         // POST /organizations/{tenant}/mirrors
  Trash,          // POST /organizations/{tenant}/mirrors/{document}/trash
  Other,          // anything else
  Any,            // in a fault: every operation
};

enum class CloudFaultKind {
  Status,     // `status` with {"error":`code`,"message":`message`}
  Raw,        // `status`, `content_type` and `body` exactly as given
  CutBody,    // the true answer's length declared, half its body sent, connection closed
  Oversized,  // a 200 JSON answer whose declared length is `size` bytes
  Endless,    // a 200 JSON answer sent in pieces that never ends
  Delay,      // the true answer, sent after `delay` (the request takes effect at once)
};

// The next `count` requests of `operation` get this answer instead of their own. Under Status
// and Raw the request takes effect first when `applied`; under CutBody it always does (the
// answer is what breaks); under Oversized and Endless never.
struct CloudFault {
  CloudFaultKind kind = CloudFaultKind::Status;
  CloudOperation operation = CloudOperation::Any;
  int count = 1;
  int status = 503;
  std::string code = "ORBEL_CLOUD_UNAVAILABLE";
  std::string message = "service unavailable";
  std::string content_type = "application/json";
  std::string body;
  std::size_t size = 524'289;
  bool applied = false;
  // Raw: sent with chunked transfer coding (no declared length).
  bool chunked = false;
  std::chrono::milliseconds delay{0};
};

struct FakeCloudOrganization {
  std::string id;
  std::string name;
  std::string role = "member";
};

// One document of an organisation's library.
struct FakeCloudDocument {
  std::string id;
  std::string title;
  std::string original_filename;
  std::string mime_type;
  std::int64_t size_bytes = 0;
  std::string sha256;
  std::string status = "ready";  // "ready", or "trashed"
  std::string updated_at;
  std::string source_json = "null";  // the "source" member's JSON text
  // Mirrors only: the local source it mirrors, its content version and the uploaded bytes.
  std::string source_file_id;
  std::int64_t content_version = 0;
  std::string file;
};

struct FakeCloudServiceOptions {
  // The service's clock (session expiry, update times); none: the system clock. Must outlive
  // the service.
  const core::Clock* clock = nullptr;
  // How long a granted cloud session lasts.
  std::chrono::seconds session_lifetime{std::chrono::minutes(15)};
};

class FakeCloudService {
 public:
  explicit FakeCloudService(FakeCloudServiceOptions options = {});
  ~FakeCloudService();
  FakeCloudService(const FakeCloudService&) = delete;
  FakeCloudService& operator=(const FakeCloudService&) = delete;

  // "https://127.0.0.1:<port>/".
  std::string origin() const;
  const std::string& ca_file() const;
  // Answers one request as the service's own server would (recording it the same way), for a
  // test that serves the cloud paths from another fake on the same origin.
  ScriptedReply handle(const RecordedRequest& request);

  // The exchange accepts "authorization: Bearer <token>" for the account.
  void accept_account_token(std::string token, std::string account_user_id);
  // Every cloud session granted so far stops working (the next call with one answers 401).
  void revoke_sessions();
  // The `expiresAt` text of the next exchanges instead of now + session lifetime (none: back to
  // the lifetime).
  void set_session_expires_at(std::optional<std::string> text);
  std::size_t sessions_granted() const;

  void add_organization(const std::string& account_user_id, FakeCloudOrganization organization);
  void add_document(const std::string& tenant_id, FakeCloudDocument document);
  std::vector<FakeCloudDocument> documents(const std::string& tenant_id) const;

  void inject(CloudFault fault);
  void clear_faults();

  // Every request, in arrival order, and the count per operation.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count(CloudOperation operation) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace orbel::testing
