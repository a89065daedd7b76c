/*
 * Builds the JSON bodies of sync requests by plain string concatenation and sends them through
 * Device, which adds its token and device id. A pushed change takes three steps: envelope() makes
 * the sealed part, push_change() wraps it with its ids and hash, and push_body() joins the changes
 * for Device::push(). Strings go in unescaped, so the ids and hashes passed in must hold no quotes
 * or backslashes. Requests answer with std::expected, so a test has to check for an HttpError
 * before it reads the response.
 */
#pragma once
// What the fake sync service's tests share: requests written as the sync client sends them
// (header order, compact bodies in the documented member order) and sent with the real HTTP
// client trusting the service's authority.

#include <cstdint>
#include <string>
#include <vector>

#include "orbel/core/base/time.hpp"
#include "orbel/core/crypto/base64.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/net/http_client.hpp"
#include "orbel/testing/fake_sync_service.hpp"

namespace orbel::testing::sync_test {

using net::HttpHeader;
using net::HttpMethod;

// 64 characters is the length of a SHA-256 digest in hex, and both 'a' and 'b' are hex digits. The
// two values differ, so one claim can be sent with either manifest.
inline const std::string kManifest(64, 'a');
inline const std::string kOtherManifest(64, 'b');

// A sealed-looking envelope: the service never opens one, so random bytes stand for the
// ciphertext; "ciphertextHash" is their digest, as the sealing side computes it.
struct Envelope {
  std::string text;
  std::string ciphertext_hash;
};

// The same seed and versions give the same envelope, so a change can be built again byte for byte.
// Another seed changes the ciphertext, its hash and "aadHash".
inline Envelope envelope(std::uint32_t schema_version, std::uint32_t key_version,
                         std::string_view seed) {
  std::vector<std::uint8_t> bytes(48);
  const auto digest = core::sha256(seed);
  // A digest has 32 bytes, so the last 16 of the 48 wrap around: byte 32 reuses digest[0], but XOR
  // with 32 instead of 0 makes it differ from byte 0.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = digest[i % digest.size()] ^ i;
  std::string text =
      "{\"schemaVersion\":" + std::to_string(schema_version) +
      ",\"algorithm\":\"AES-256-GCM\",\"keyVersion\":" + std::to_string(key_version) +
      ",\"nonce\":\"AAAAAAAAAAAAAAAA\",\"aadHash\":\"" + core::sha256_hex(seed) +
      "\",\"ciphertext\":\"" + core::base64_encode(bytes) + "\"}";
  // The hash covers the raw bytes, not their base64 text.
  return {text, core::sha256_hex(bytes)};
}

// One element of "changes", members in the documented order.
inline std::string push_change(const std::string& change_id, std::int64_t device_sequence,
                               const Envelope& sealed, const std::string& document_id = "doc-1") {
  // The hash comes from the struct, not from the envelope text, so a test can alter one of the two
  // and send a mismatch.
  return "{\"changeId\":\"" + change_id +
         "\",\"deviceSequence\":" + std::to_string(device_sequence) + ",\"documentId\":\"" +
         document_id +
         "\",\"baseRevision\":3,\"isTombstone\":false,\"isPurge\":false,\"envelope\":" +
         sealed.text + ",\"ciphertextHash\":\"" + sealed.ciphertext_hash + "\"}";
}

inline std::string push_body(const std::string& workspace_id,
                             const std::vector<std::string>& changes) {
  std::string body = "{\"workspaceId\":\"" + workspace_id + "\",\"changes\":[";
  // The comma goes before each change but the first: no changes give "changes":[] and two give
  // "changes":[c1,c2].
  for (std::size_t i = 0; i < changes.size(); ++i) body += (i ? "," : "") + changes[i];
  return body + "]}";
}

// A client of the service acting as one device of one account.
class Device {
 public:
  Device(const std::string& origin, const std::string& ca_file, std::string token,
         std::string device_id)
      : origin_(origin), token_(std::move(token)), device_id_(std::move(device_id)) {
    net::HttpClientOptions options;
    options.ca_file = ca_file;
    options.timeout = std::chrono::seconds(20);
    client_ = std::make_unique<net::HttpClient>(options);
  }

  const std::string& device_id() const { return device_id_; }

  // `own` are the operation's headers in order; authorization and accept go first.
  std::expected<net::HttpResponse, net::HttpError> send(
      HttpMethod method, const std::string& path_and_query, std::vector<HttpHeader> own,
      std::string body = {}, std::optional<std::chrono::milliseconds> timeout = {}) const {
    net::HttpRequest request;
    request.method = method;
    // The path loses its leading slash here, so the origin has to end in one. An empty path would
    // make substr throw std::out_of_range.
    request.url = origin_ + path_and_query.substr(1);
    request.headers = {{"authorization", "Bearer " + token_}, {"accept", "application/json"}};
    request.headers.insert(request.headers.end(), own.begin(), own.end());
    request.body = std::move(body);
    request.timeout = timeout;
    return client_->send(request, {});
  }

  // `key`: the idempotency key when it is not the claim id, as it should be.
  std::expected<net::HttpResponse, net::HttpError> claim(
      const std::string& claim_id, const std::string& guest, const std::string& manifest,
      const std::optional<std::string>& key = std::nullopt) const {
    // Without `key`, claim "c1" goes out under idempotency key "c1", so a repeat reuses it. With
    // key "k2" the header says "k2" while the body still names "c1".
    return send(HttpMethod::Post, "/v1/workspaces/claim",
                {{"x-kez-device-id", device_id_},
                 {"idempotency-key", key.value_or(claim_id)},
                 {"content-type", "application/json"}},
                "{\"claimId\":\"" + claim_id + "\",\"guestWorkspaceId\":\"" + guest +
                    "\",\"manifestHash\":\"" + manifest + "\"}");
  }

  std::expected<net::HttpResponse, net::HttpError> register_device(
      const std::string& app_version = "1.4.0") const {
    // The idempotency key depends on the device id alone, so registering again with another app
    // version sends a changed body under the same key.
    return send(HttpMethod::Post, "/v1/devices/register",
                {{"x-kez-device-id", device_id_},
                 {"idempotency-key", "sync-register-" + device_id_},
                 {"content-type", "application/json"}},
                "{\"deviceId\":\"" + device_id_ +
                    "\",\"name\":\"Kez Orbel PC\",\"platform\":\"Windows\",\"appVersion\":\"" +
                    app_version + "\"}");
  }

  std::expected<net::HttpResponse, net::HttpError> recovery_key() const {
    return send(HttpMethod::Get, "/v1/keys/recovery", {});
  }

  std::expected<net::HttpResponse, net::HttpError> push(
      const std::string& key, const std::string& body,
      std::optional<std::chrono::milliseconds> timeout = {}) const {
    // Key and body are both the caller's, so a test can repeat a push exactly or send another body
    // under a used key.
    return send(HttpMethod::Post, "/v1/sync/changes:push",
                {{"x-kez-device-id", device_id_},
                 {"idempotency-key", key},
                 {"content-type", "application/json"}},
                body, timeout);
  }

  std::expected<net::HttpResponse, net::HttpError> pull(const std::string& workspace_id,
                                                        std::int64_t after,
                                                        std::int64_t limit = 500) const {
    // The workspace id enters the query without percent-encoding, so it must be URL-safe as it
    // stands. After 7 with the default limit, the query ends in "&after=7&limit=500".
    return send(HttpMethod::Get,
                "/v1/sync/changes:pull?workspaceId=" + workspace_id +
                    "&after=" + std::to_string(after) + "&limit=" + std::to_string(limit),
                {{"x-kez-sync-envelope-max-version", "3"}});
  }

  std::expected<net::HttpResponse, net::HttpError> ack(const std::string& workspace_id,
                                                       std::int64_t seq) const {
    // Workspace "w1" at sequence 12 gives the key "sync-ack-w1-12": a repeated ack reuses its key,
    // and a later sequence gets a new one.
    return send(
        HttpMethod::Post, "/v1/sync/acks",
        {{"x-kez-device-id", device_id_},
         {"idempotency-key", "sync-ack-" + workspace_id + "-" + std::to_string(seq)},
         {"content-type", "application/json"}},
        "{\"workspaceId\":\"" + workspace_id + "\",\"serverSeq\":" + std::to_string(seq) + "}");
  }

 private:
  std::string origin_;
  std::string token_;
  std::string device_id_;
  // Sole ownership makes a Device movable but not copyable; a moved-from Device has no client and
  // must not send.
  std::unique_ptr<net::HttpClient> client_;
};

// {"error":{"code":"<code>"}}
inline std::string error_json(const std::string& code) {
  return "{\"error\":{\"code\":\"" + code + "\"}}";
}

}  // namespace orbel::testing::sync_test
