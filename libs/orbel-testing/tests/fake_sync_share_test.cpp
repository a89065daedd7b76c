/*
 * Publishes, reads and revokes public shares of documents over HTTPS and checks how the fake
 * service moves a share through its states. The main test is one long sequence: generation 1 is
 * published, replaced by generation 2, revoked, and followed by generation 3, with refused
 * requests in between that must change nothing. Later steps reuse the address, token and operation
 * ids of earlier ones, so steps cannot be reordered or removed singly. The second test covers the
 * form of a request and needs no share to exist.
 */
#include <gtest/gtest.h>

#include "fake_sync_support.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/testing/fake_sync_service.hpp"

namespace {

using orbel::core::JsonValue;
using orbel::net::HttpMethod;
using orbel::testing::FakeSyncService;
using namespace orbel::testing::sync_test;

// The get, put and revoke helpers send this header. Tests of a missing or older version call
// Device::send() directly.
const orbel::net::HttpHeader kShareVersion{"x-kez-public-share-version", "2"};

// Absent optionals are left out of the body entirely, because the service refuses a member that is
// null. Arguments are inserted without JSON escaping, so they must not contain quotes or
// backslashes.
std::string publish_body(const std::string& workspace, std::int64_t revision,
                         const std::string& operation_id,
                         const std::optional<std::string>& token = std::nullopt,
                         std::optional<std::int64_t> expected = std::nullopt) {
  std::string body =
      "{\"workspaceId\":\"" + workspace + "\",\"publishedRevision\":" + std::to_string(revision) +
      ",\"markdown\":\"# Notes\\n\\nbody\\n\"," + "\"operationId\":\"" + operation_id + "\"";
  if (token) body += ",\"capabilityToken\":\"" + *token + "\"";
  if (expected) body += ",\"expectedGeneration\":" + std::to_string(*expected);
  return body + "}";
}

// Workspaces are made directly on the service, without a claim over HTTP, and no device is
// registered by these tests. user-c gets a workspace too, so its reads are answered from that and
// not from user-a's. The service is declared before the devices because they are built from its
// origin and CA file.
class FakeSyncShareTest : public ::testing::Test {
 protected:
  FakeSyncShareTest() {
    service.accept_token("token-a", "user-a");
    service.accept_token("token-c", "user-c");
    workspace = service.ensure_workspace("user-a");
    service.ensure_workspace("user-c");
  }

  auto get(const Device& device, const std::string& document) {
    return device.send(HttpMethod::Get, "/v1/shares/" + document, {kShareVersion});
  }
  auto put(const Device& device, const std::string& document, const std::string& body) {
    return device.send(HttpMethod::Put, "/v1/shares/" + document,
                       {kShareVersion, {"content-type", "application/json"}}, body);
  }
  // The condition travels in the query: the service takes the share down only if both generation
  // and operation id match the active snapshot.
  auto revoke(const Device& device, const std::string& document, std::int64_t generation,
              const std::string& operation_id) {
    return device.send(HttpMethod::Delete,
                       "/v1/shares/" + document + "?expectedGeneration=" +
                           std::to_string(generation) + "&expectedOperationId=" + operation_id,
                       {kShareVersion});
  }

  // The share of a reply ({"share": ...}), checked as the client checks a share record.
  static JsonValue share_of(const std::string& body, const std::string& document) {
    auto value = orbel::core::parse_json(body);
    EXPECT_TRUE(value.has_value()) << body;
    // Copied out, since the parsed document is local to this function.
    const JsonValue share = *value->as_object().find("share");
    // A document without a share is answered with null, which has no members to check.
    if (share.is_null()) return share;
    const auto& object = share.as_object();
    // Eight members: the four checked here, and generation, status, operationId and
    // publishedRevision, which the tests read.
    EXPECT_EQ(object.size(), 8u);
    EXPECT_EQ(object.find("documentId")->as_string(), document);
    EXPECT_FALSE(object.find("shareId")->as_string().empty());
    EXPECT_TRUE(orbel::core::parse_rfc3339(object.find("publishedAt")->as_string()).has_value());
    EXPECT_TRUE(orbel::core::parse_rfc3339(object.find("updatedAt")->as_string()).has_value());
    return share;
  }
  static std::int64_t generation(const JsonValue& share) {
    return *share.as_object().find("generation")->as_number().as_i64();
  }
  static std::string member(const JsonValue& share, std::string_view key) {
    return share.as_object().find(key)->as_string();
  }
  // The address stands next to the share in a publish reply, not inside the share record.
  static std::string url_of(const std::string& body) {
    return orbel::core::parse_json(body)->as_object().find("url")->as_string();
  }

  FakeSyncService service;
  Device a{service.origin(), service.ca_file(), "token-a", "dev-a"};
  Device c{service.origin(), service.ca_file(), "token-c", "dev-c"};
  std::string workspace;
};

TEST_F(FakeSyncShareTest, PublishRepublishAndRevokeFollowGenerationsAndOperationIds) {
  EXPECT_EQ(get(a, "doc-1")->body, "{\"share\":null}");

  // The first publish names neither token nor generation, and is answered with 201 and generation
  // 1.
  auto first = put(a, "doc-1", publish_body(workspace, 4, "op-1"));
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->status, 201) << first->body;
  const JsonValue created = share_of(first->body, "doc-1");
  EXPECT_EQ(generation(created), 1);
  EXPECT_EQ(member(created, "status"), "active");
  EXPECT_EQ(member(created, "operationId"), "op-1");
  EXPECT_EQ(*created.as_object().find("publishedRevision")->as_number().as_i64(), 4);
  const std::string url = url_of(first->body);
  ASSERT_TRUE(url.starts_with(service.origin() + "s/")) << url;
  // The token is the last part of the address. It is kept for the republish and, further down, to
  // show that it stops working after the revoke.
  const std::string token = url.substr(url.rfind('/') + 1);
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(share_of(get(a, "doc-1")->body, "doc-1"), created);
  EXPECT_EQ(get(c, "doc-1")->body, "{\"share\":null}");  // another account's workspace

  // A republish names the active generation and keeps the public address.
  auto second = put(a, "doc-1", publish_body(workspace, 5, "op-2", token, 1));
  // Replacing an active share answers 200, where creating one answered 201.
  ASSERT_EQ(second->status, 200) << second->body;
  const JsonValue replaced = share_of(second->body, "doc-1");
  EXPECT_EQ(generation(replaced), 2);
  EXPECT_EQ(url_of(second->body), url);
  // The share id belongs to the snapshot and changes with each of these publishes, while the
  // address stays.
  EXPECT_NE(member(replaced, "shareId"), member(created, "shareId"));

  struct Refusal {
    const char* name;
    std::string body;
    int status;
    std::string code;
  };
  // The active snapshot is now generation 2 with op-2. Most rows name generation 2, so that they
  // get past the conflict check and fail on their own defect. op-1 is refused although its
  // snapshot has been replaced, so used operation ids are remembered. The tokens of 43 and 42
  // characters separate a well-formed wrong token from a malformed one.
  const std::vector<Refusal> refusals = {
      {"a stale generation", publish_body(workspace, 6, "op-3", std::nullopt, 1), 409,
       "SHARE_SNAPSHOT_CONFLICT"},
      {"no generation over an active share", publish_body(workspace, 6, "op-4"), 409,
       "SHARE_SNAPSHOT_CONFLICT"},
      {"another share's token", publish_body(workspace, 6, "op-5", std::string(43, 'x'), 2), 409,
       "SHARE_TOKEN_MISMATCH"},
      {"a malformed token", publish_body(workspace, 6, "op-6", std::string(42, 'x'), 2), 400,
       "INVALID_SHARE_TOKEN"},
      {"an operation id used before", publish_body(workspace, 6, "op-1", std::nullopt, 2), 409,
       "SHARE_OPERATION_ID_REUSED"},
      {"another account's workspace", publish_body("ws-other", 6, "op-7", std::nullopt, 2), 404,
       "WORKSPACE_NOT_FOUND"},
      {"an empty text",
       "{\"workspaceId\":\"" + workspace +
           "\",\"publishedRevision\":6,\"markdown\":\"\",\"operationId\":\"op-8\","
           "\"expectedGeneration\":2}",
       400, "INVALID_SHARE_MARKDOWN"},
      {"a null member",
       "{\"workspaceId\":\"" + workspace +
           "\",\"publishedRevision\":6,\"markdown\":\"m\",\"operationId\":\"op-9\","
           "\"capabilityToken\":null,\"expectedGeneration\":2}",
       400, "INVALID_REQUEST"},
  };
  for (const Refusal& test : refusals) {
    SCOPED_TRACE(test.name);
    auto reply = put(a, "doc-1", test.body);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, test.status);
    EXPECT_EQ(reply->body, error_json(test.code));
  }
  // Had one of the refused publishes been carried out, the generation would be 3 here.
  EXPECT_EQ(generation(share_of(get(a, "doc-1")->body, "doc-1")), 2);

  // A conditional revoke takes down only the snapshot it names.
  for (const auto& [gen, op] :
       std::vector<std::pair<std::int64_t, std::string>>{{1, "op-1"}, {2, "op-1"}, {1, "op-2"}}) {
    // The pairs are the replaced snapshot and two mixtures of old and new values. A mismatch is
    // not an error: it gives 200 with revoked false.
    auto refused = revoke(a, "doc-1", gen, op);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 200);
    EXPECT_EQ(refused->body, "{\"revoked\":false}");
  }
  EXPECT_EQ(member(share_of(get(a, "doc-1")->body, "doc-1"), "status"), "active");
  EXPECT_EQ(revoke(a, "doc-1", 2, "op-2")->body, "{\"revoked\":true}");
  // The same revoke again finds nothing active and reports false.
  EXPECT_EQ(revoke(a, "doc-1", 2, "op-2")->body, "{\"revoked\":false}");
  // A revoked share is still returned with its generation, unlike a document never shared, which
  // gives null.
  const JsonValue revoked = share_of(get(a, "doc-1")->body, "doc-1");
  EXPECT_EQ(member(revoked, "status"), "revoked");
  EXPECT_EQ(generation(revoked), 2);

  // After a revoke a publish names nothing, counts on from the last generation and gets a new
  // address.
  EXPECT_EQ(put(a, "doc-1", publish_body(workspace, 6, "op-10", std::nullopt, 2))->body,
            error_json("SHARE_SNAPSHOT_CONFLICT"));
  EXPECT_EQ(put(a, "doc-1", publish_body(workspace, 6, "op-11", token))->body,
            error_json("SHARE_TOKEN_MISMATCH"));
  // Succeeds where the two publishes before it failed, because it names neither generation nor
  // token. Counting continues from 2 to 3, so a late revoke for an earlier generation cannot match
  // the new share.
  auto again = put(a, "doc-1", publish_body(workspace, 6, "op-12"));
  ASSERT_EQ(again->status, 201);
  EXPECT_EQ(generation(share_of(again->body, "doc-1")), 3);
  EXPECT_NE(url_of(again->body), url);
  // The body sent the line breaks as JSON escapes; the service stores the decoded text.
  EXPECT_EQ(service.share(workspace, "doc-1")->markdown, "# Notes\n\nbody\n");
}

TEST_F(FakeSyncShareTest, ShareRequestsNeedTheShareVersionAndAPlainDocumentId) {
  struct Case {
    const char* name;
    HttpMethod method;
    std::string path;
    std::vector<orbel::net::HttpHeader> headers;
    int status;
    std::string code;
  };
  // A missing version is a malformed request, 400, while a lower one asks for an upgrade, 426. No
  // share exists in this test, so the revoke rows fail on their query and not on a generation that
  // does not match.
  const std::vector<Case> cases = {
      {"no version", HttpMethod::Get, "/v1/shares/doc-1", {}, 400, "INVALID_REQUEST"},
      {"an older version",
       HttpMethod::Get,
       "/v1/shares/doc-1",
       {{"x-kez-public-share-version", "1"}},
       426,
       "PUBLIC_SHARE_UPGRADE_REQUIRED"},
      {"an id outside the alphabet",
       HttpMethod::Get,
       "/v1/shares/doc%201",
       {kShareVersion},
       400,
       "INVALID_REQUEST"},
      {"a revoke without its operation id",
       HttpMethod::Delete,
       "/v1/shares/doc-1?expectedGeneration=1",
       {kShareVersion},
       400,
       "INVALID_REQUEST"},
      {"a revoke with a further pair",
       HttpMethod::Delete,
       "/v1/shares/doc-1?expectedGeneration=1&expectedOperationId=o&x=1",
       {kShareVersion},
       400,
       "INVALID_REQUEST"},
      {"a revoke generation not a number",
       HttpMethod::Delete,
       "/v1/shares/doc-1?expectedGeneration=one&expectedOperationId=o",
       {kShareVersion},
       400,
       "INVALID_REQUEST"},
      {"another method",
       HttpMethod::Post,
       "/v1/shares/doc-1",
       {kShareVersion},
       405,
       "METHOD_NOT_ALLOWED"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto reply = a.send(test.method, test.path, test.headers);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, test.status);
    EXPECT_EQ(reply->body, error_json(test.code));
  }
}

}  // namespace
