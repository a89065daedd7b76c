// The cloud integration client against the fake service over TLS: the session exchange and its
// cache, the call protocol (the one repeat after a 401, content types, size caps, cut and endless
// replies), the multipart upload and the trash.

#include "cloud/cloud_client.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cloud_fixture.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/net/http_client.hpp"

namespace orbel::desktop::cloud {
namespace {

using orbel::testing::CloudFault;
using orbel::testing::CloudFaultKind;
using orbel::testing::CloudOperation;
using testing::SignedInCloud;

// Turns either outcome into one string, so a table case can expect "ok" or an error text in the
// same field.
std::string describe(const CloudResult<std::vector<CloudOrganization>>& result) {
  return result ? "ok" : describe_cloud_error(result.error());
}

// Makes the fake answer one operation with exactly this status, body and content type, for replies
// that its normal error format could not produce.
CloudFault raw(CloudOperation operation, int status, std::string body,
               std::string content_type = "application/json") {
  CloudFault fault;
  fault.kind = CloudFaultKind::Raw;
  fault.operation = operation;
  fault.status = status;
  fault.body = std::move(body);
  fault.content_type = std::move(content_type);
  return fault;
}

// Keeps the default fault kind, where the fake writes the error reply itself from the code and the
// message.
CloudFault status(CloudOperation operation, int code_status, std::string code,
                  std::string message = "m") {
  CloudFault fault;
  fault.operation = operation;
  fault.status = code_status;
  fault.code = std::move(code);
  fault.message = std::move(message);
  return fault;
}

// The signed-in user owns org-a and belongs to no other organisation, so calls for org-a succeed
// and those for another tenant meet a 404.
class CloudClientTest : public ::testing::Test {
 protected:
  CloudClientTest() { s_.cloud.add_organization(s_.user_id(), {"org-a", "Team A", "owner"}); }

  CloudResult<std::vector<CloudOrganization>> organizations() {
    return fetch_cloud_organizations(*s_.client, s_.context());
  }

  // Binary mode keeps the bytes as given, so the hash of the string is also the hash of the file.
  std::string write_file(const std::string& name, const std::string& bytes) {
    const std::string path = s_.dir.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // The hash comes from the argument, not from the file, so passing other bytes than the file
  // holds imitates a file that changed after it was queued. The source id and the hash stand both
  // in the call and in its upload part, and a test that changes one must change the other.
  CloudMirrorCall upload_call(const std::string& bytes) {
    CloudMirrorCall call;
    call.tenant_id = "org-a";
    call.source_file_id = "src-1";
    call.content_hash = core::sha256_hex(bytes);
    call.upload = CloudMirrorUpload{"src-1", "notes \"v2\".md", "text/markdown", call.content_hash};
    return call;
  }

  SignedInCloud s_;
};

TEST_F(CloudClientTest, ASessionIsReusedWhileMoreThanThirtySecondsRemain) {
  // GoogleTest evaluates the streamed message only when the check fails, so the second call inside
  // it does not disturb the request counts.
  ASSERT_TRUE(organizations()) << describe(organizations());
  ASSERT_TRUE(organizations());
  EXPECT_EQ(s_.cloud.request_count(CloudOperation::Exchange), 1u);
  // The fake's session lasts 15 minutes, 900 s. After 869 s there are 31 left and the session is
  // reused; one second later exactly 30 remain, which is no longer more than thirty, and a new
  // exchange follows.
  s_.advance(15 * 60 - 31);  // 31 s left
  ASSERT_TRUE(organizations());
  EXPECT_EQ(s_.cloud.request_count(CloudOperation::Exchange), 1u);
  s_.advance(1);  // 30 s left
  ASSERT_TRUE(organizations());
  EXPECT_EQ(s_.cloud.request_count(CloudOperation::Exchange), 2u);

  // Another account's cached session is never reused: it is replaced.
  {
    // The block releases the mutex before the next request, which works on the same cache and
    // would otherwise wait for this thread.
    std::lock_guard lock(s_.client->cache_mutex);
    s_.client->cache->account_user_id = "someone-else";
  }
  ASSERT_TRUE(organizations());
  EXPECT_EQ(s_.cloud.request_count(CloudOperation::Exchange), 3u);
  std::lock_guard lock(s_.client->cache_mutex);
  EXPECT_EQ(s_.client->cache->account_user_id, s_.user_id());
}

TEST_F(CloudClientTest, TheExchangeAcceptsOnlyAUsableSession) {
  auto session = [](std::string token, std::string type, std::string expires) {
    return "{\"session\":{\"token\":\"" + token + "\",\"tokenType\":\"" + type +
           "\",\"expiresAt\":\"" + expires + "\"}}";
  };
  // 08:00 at +08:00 is midnight UTC, and the last check of this test expects the cached expiry in
  // that form, so the offset has to be applied and not dropped.
  const std::string later = "2030-01-01T08:00:00+08:00";
  // Equal to the test clock's start: a session that expires at this very moment is already
  // refused.
  const std::string now = "2027-01-15T08:00:00Z";  // kStartSeconds
  struct Case {
    std::string name;
    CloudFault fault;
    std::string expected;
  };
  // The 201 case carries a usable session and is still rejected, with a fixed code and message,
  // because only 200 counts as success here. The other cases have the right status and fail on
  // their content: the type is compared with its case, and a member beyond session is not
  // tolerated.
  const std::vector<Case> cases = {
      {"201", raw(CloudOperation::Exchange, 201, session("t", "Bearer", later)),
       "Rejected(ORBEL_INTEGRATION_EXCHANGE_FAILED, 201, Cloud 集成授权失败)"},
      {"lower-case type", raw(CloudOperation::Exchange, 200, session("t", "bearer", later)),
       "InvalidResponse"},
      {"empty token", raw(CloudOperation::Exchange, 200, session("", "Bearer", later)),
       "InvalidResponse"},
      {"8193 bytes",
       raw(CloudOperation::Exchange, 200, session(std::string(8193, 't'), "Bearer", later)),
       "InvalidResponse"},
      {"expired now", raw(CloudOperation::Exchange, 200, session("t", "Bearer", now)),
       "InvalidResponse"},
      {"not a time", raw(CloudOperation::Exchange, 200, session("t", "Bearer", "soon")),
       "InvalidResponse"},
      {"extra member", raw(CloudOperation::Exchange, 200, R"({"session":{},"x":1})"),
       "InvalidResponse"},
  };
  for (const auto& c : cases) {
    s_.cloud.inject(c.fault);
    auto token = cloud_integration_session(*s_.client, s_.context(), true);
    ASSERT_FALSE(token) << c.name;
    EXPECT_EQ(describe_cloud_error(token.error()), c.expected) << c.name;
  }
  {
    std::lock_guard lock(s_.client->cache_mutex);
    EXPECT_FALSE(s_.client->cache) << "a refused session is never cached";
  }

  // 8192 bytes is the longest token accepted, one less than the case refused above.
  s_.cloud.inject(
      raw(CloudOperation::Exchange, 200, session(std::string(8192, 't'), "Bearer", later)));
  auto token = cloud_integration_session(*s_.client, s_.context(), true);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->text().size(), 8192u);
  std::lock_guard lock(s_.client->cache_mutex);
  EXPECT_EQ(core::format_rfc3339_millis(s_.client->cache->expires_at), "2030-01-01T00:00:00.000Z");
}

TEST_F(CloudClientTest, A401IsAnsweredByOneNewExchangeAndOneRepeat) {
  ASSERT_TRUE(organizations());
  // The cached session still looks valid to the client, so the next call learns of the revocation
  // only from the 401.
  s_.cloud.revoke_sessions();
  ASSERT_TRUE(organizations()) << describe(organizations());
  EXPECT_EQ(s_.cloud.request_count(CloudOperation::Exchange), 2u);
  // One request came before the revocation, then one that met the 401 and one repeat with the new
  // session, which makes three.
  EXPECT_EQ(s_.cloud.request_count(CloudOperation::Organizations), 3u);

  CloudFault twice = status(CloudOperation::Organizations, 401, "ORBEL_SESSION_INVALID", "again");
  // Two faults cover the call and its repeat. The second 401 is handed to the caller as it is,
  // after one new exchange and without a further try, so the exchange count goes from 2 to 3.
  twice.count = 2;
  s_.cloud.inject(twice);
  EXPECT_EQ(describe(organizations()), "Rejected(ORBEL_SESSION_INVALID, 401, again)");
  EXPECT_EQ(s_.cloud.request_count(CloudOperation::Exchange), 3u);

  // Faults are used in the order they were injected: the first 401 causes the repeat, and the
  // repeat meets an HTML page. The result then follows the second reply, not the first.
  s_.cloud.inject(status(CloudOperation::Organizations, 401, "X"));
  s_.cloud.inject(raw(CloudOperation::Organizations, 401, "<html>", "text/html"));
  EXPECT_EQ(describe(organizations()), "InvalidResponse");
}

TEST_F(CloudClientTest, RepliesAreCheckedForTypeSizeAndCompleteness) {
  const std::string empty = R"({"organizations":[]})";
  // Trailing spaces keep the JSON valid, so only the size can decide the case. The size must be no
  // smaller than the text itself, or the unsigned subtraction would wrap round.
  auto padded = [&](std::size_t size) { return empty + std::string(size - empty.size(), ' '); };
  struct Case {
    std::string name;
    CloudFault fault;
    std::string expected;
  };
  // The cap is 524,288 bytes (512 KiB), and this reply is one byte over it. The same body is sent
  // with its length declared and in chunks, because a chunked reply gives no length beforehand and
  // must be measured while it is read.
  CloudFault declared_over = raw(CloudOperation::Organizations, 200, padded(524'289));
  CloudFault chunked_over = declared_over;
  chunked_over.chunked = true;
  CloudFault chunked_at = raw(CloudOperation::Organizations, 200, padded(524'288));
  chunked_at.chunked = true;
  // A reply that breaks off is reported as Unavailable, a failed transfer, and not as a malformed
  // answer.
  CloudFault cut;
  cut.kind = CloudFaultKind::CutBody;
  cut.operation = CloudOperation::Organizations;
  // The content type is judged before the status: a 502 with HTML is an invalid response, while a
  // 302 with JSON is a rejection with the general code and message. For a JSON rejection, a code
  // in lower case is replaced by the general one but its message is kept, and control characters
  // such as the tab are taken out of the message.
  const std::vector<Case> cases = {
      {"charset", raw(CloudOperation::Organizations, 200, empty, "Application/JSON; charset=utf-8"),
       "ok"},
      {"text/json", raw(CloudOperation::Organizations, 200, empty, "text/json"), "InvalidResponse"},
      {"problem", raw(CloudOperation::Organizations, 200, empty, "application/problem+json"),
       "InvalidResponse"},
      {"html 502", raw(CloudOperation::Organizations, 502, "<h1>bad gateway</h1>", "text/html"),
       "InvalidResponse"},
      {"declared at the cap", raw(CloudOperation::Organizations, 200, padded(524'288)), "ok"},
      {"declared over the cap", declared_over, "InvalidResponse"},
      {"chunked at the cap", chunked_at, "ok"},
      {"chunked over the cap", chunked_over, "InvalidResponse"},
      {"cut body", cut, "Unavailable"},
      {"fourth member",
       raw(CloudOperation::Organizations, 200,
           R"({"organizations":[{"id":"o","name":"n","role":"r","x":"y"}]})"),
       "InvalidResponse"},
      {"403 code", status(CloudOperation::Organizations, 403, "ORBEL_FORBIDDEN", "不\t可"),
       "Rejected(ORBEL_FORBIDDEN, 403, 不可)"},
      {"403 lower-case code", status(CloudOperation::Organizations, 403, "orbel_forbidden"),
       "Rejected(ORBEL_CLOUD_REQUEST_REJECTED, 403, m)"},
      {"302 not followed", raw(CloudOperation::Organizations, 302, "{}"),
       "Rejected(ORBEL_CLOUD_REQUEST_REJECTED, 302, Cloud 请求被拒绝)"},
  };
  for (const auto& c : cases) {
    // Each fault is used up by one request, so the next case starts with a normally working
    // service.
    s_.cloud.inject(c.fault);
    EXPECT_EQ(describe(organizations()), c.expected) << c.name;
  }
}

// Does not use the fixture because it needs a client with a limit of its own, 1.5 s here. The
// reply never finishes, so only that limit ends the call, with the same error as a cut body.
TEST(CloudClientEndless, ABodyThatNeverEndsMeetsTheTimeLimit) {
  SignedInCloud s(std::chrono::milliseconds(1500));
  CloudFault endless;
  endless.kind = CloudFaultKind::Endless;
  endless.operation = CloudOperation::Organizations;
  s.cloud.inject(endless);
  auto result = fetch_cloud_organizations(*s.client, s.context());
  ASSERT_FALSE(result);
  EXPECT_EQ(describe_cloud_error(result.error()), "Unavailable");
}

TEST_F(CloudClientTest, BadTenantIdsAreRefusedWithoutARequest) {
  // The tenant id becomes a segment of the request path, where a slash or ".." would lead to
  // another address. The last two cases are the relative step and the missing id.
  for (const std::string& tenant : {std::string(201, 'a'), std::string("a/b"), std::string("a b"),
                                    std::string(".."), std::string()}) {
    auto documents = fetch_cloud_documents(*s_.client, s_.context(), tenant);
    ASSERT_FALSE(documents) << tenant;
    EXPECT_EQ(describe_cloud_error(documents.error()), "InvalidResponse");
  }
  // Not even a session exchange was sent, so the id is checked before anything else.
  EXPECT_TRUE(s_.cloud.requests().empty());
  const CloudError not_member =
      CloudRejected{"ORBEL_ORGANIZATION_NOT_FOUND", "no such organization", 404};
  // 200 characters is the longest id allowed, so this one reaches the service and comes back with
  // the service's own 404.
  EXPECT_EQ(fetch_cloud_documents(*s_.client, s_.context(), std::string(200, 'a')).error(),
            not_member);
}

TEST_F(CloudClientTest, UploadsSendTheFormInOrderAndTrashesItsDocument) {
  const std::string bytes = "# notes\n\nline\n";
  const std::string path = write_file("a.source", bytes);
  auto uploaded = upload_cloud_mirror(*s_.client, s_.context(), upload_call(bytes), path);
  ASSERT_TRUE(uploaded) << describe_cloud_error(uploaded.error());
  EXPECT_EQ(uploaded->content_version, 1);
  auto documents = s_.cloud.documents("org-a");
  ASSERT_EQ(documents.size(), 1u);
  EXPECT_EQ(documents[0].id, uploaded->id);
  EXPECT_EQ(documents[0].file, bytes);
  EXPECT_EQ(documents[0].sha256, core::sha256_hex(bytes));
  // The quotes in the name arrive as %22, because a bare quote would end the filename parameter in
  // the part's header.
  EXPECT_EQ(documents[0].original_filename, "notes %22v2%22.md");
  EXPECT_EQ(documents[0].mime_type, "text/markdown");
  const auto requests = s_.cloud.requests();
  // The list is a copy that has to outlive this reference into it. Its last entry is the upload,
  // since reading the fake's documents sends no request.
  const auto& form = requests.back().form_parts;
  ASSERT_EQ(form.size(), 3u);
  EXPECT_EQ(form[0].name + " " + form[0].content, "sourceFileId src-1");
  EXPECT_EQ(form[1].name + " " + form[1].content, "contentHash " + core::sha256_hex(bytes));
  EXPECT_EQ(form[2].name, "file");

  // A file changed since it was queued is refused before anything is sent.
  const auto before = s_.cloud.requests().size();
  auto changed = upload_cloud_mirror(*s_.client, s_.context(), upload_call("other"), path);
  ASSERT_FALSE(changed);
  // The refusal is made locally but has the form of a service rejection with status 409, so
  // callers handle both in the same way.
  EXPECT_EQ(changed.error(),
            (CloudError{CloudRejected{std::string(kLocalSourceChangedCode),
                                      std::string(kLocalSourceChangedMessage), 409}}));
  EXPECT_EQ(s_.cloud.requests().size(), before);
  // An empty file uploads with the hash of nothing.
  const std::string empty_path = write_file("empty.source", "");
  CloudMirrorCall empty = upload_call("");
  // The id is set in both places, the call and its upload part, so that they still agree.
  empty.source_file_id = empty.upload->source_file_id = "src-2";
  EXPECT_TRUE(upload_cloud_mirror(*s_.client, s_.context(), empty, empty_path));
  EXPECT_EQ(s_.cloud.documents("org-a").back().sha256,
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A missing file cannot be read.
  auto missing = upload_cloud_mirror(*s_.client, s_.context(), upload_call(bytes),
                                     s_.dir.path() + "/missing.source");
  EXPECT_EQ(missing.error(), CloudError{CloudUnavailable{}});

  CloudMirrorCall trash = upload_call(bytes);
  // A trash call names the document by the id the service gave at upload and carries no upload
  // part.
  trash.cloud_document_id = uploaded->id;
  trash.upload.reset();
  ASSERT_TRUE(trash_cloud_mirror(*s_.client, s_.context(), trash));
  // The body is compared byte for byte, so the order of the members matters as well: contentHash
  // comes first.
  EXPECT_EQ(s_.cloud.requests().back().body,
            "{\"contentHash\":\"" + core::sha256_hex(bytes) + "\",\"sourceFileId\":\"src-1\"}");
  EXPECT_EQ(s_.cloud.documents("org-a")[0].status, "trashed");

  // An empty 204 counts as an invalid response, while a 200 whose JSON is only null is accepted:
  // the reply need not describe the document.
  s_.cloud.inject(raw(CloudOperation::Trash, 204, ""));
  EXPECT_EQ(trash_cloud_mirror(*s_.client, s_.context(), trash).error(),
            CloudError{CloudInvalidResponse{}});
  s_.cloud.inject(raw(CloudOperation::Trash, 200, "null"));
  EXPECT_TRUE(trash_cloud_mirror(*s_.client, s_.context(), trash));
}

TEST_F(CloudClientTest, AMirrorReplyNamingAnUnusableDocumentIsRefused) {
  const std::string bytes = "text";
  const std::string path = write_file("b.source", bytes);
  // The status of these replies says success, but the document's id later becomes part of the
  // trash path, so the ids are held to the same limits as tenant ids. A version that is not a
  // whole number is refused as well.
  for (const std::string body : {R"({"document":{"id":"..","contentVersion":1}})",
                                 R"({"document":{"id":"a/b","contentVersion":1}})",
                                 R"({"document":{"id":"c","contentVersion":1.5}})"}) {
    s_.cloud.inject(raw(CloudOperation::Upload, 201, body));
    auto uploaded = upload_cloud_mirror(*s_.client, s_.context(), upload_call(bytes), path);
    ASSERT_FALSE(uploaded) << body;
    EXPECT_EQ(uploaded.error(), CloudError{CloudInvalidResponse{}}) << body;
  }
  CloudMirrorCall bad_type = upload_call(bytes);
  // The line break would add a header of its own to the file part. The call is refused before it
  // is sent, so the upload count below stays at the three from the loop.
  bad_type.upload->media_type = "text/plain\r\nx-injected: 1";
  EXPECT_EQ(upload_cloud_mirror(*s_.client, s_.context(), bad_type, path).error(),
            CloudError{CloudInvalidResponse{}});
  EXPECT_EQ(s_.cloud.request_count(CloudOperation::Upload), 3u);
}

// The fake holds clients to the protocol, so the client tests above prove something.
TEST_F(CloudClientTest, TheFakeRefusesRequestsOutsideTheProtocol) {
  // The client supplies a valid session, and a bare HTTP client then sends the requests, because
  // the client itself would never send most of these.
  auto token = cloud_integration_session(*s_.client, s_.context(), false);
  ASSERT_TRUE(token);
  net::HttpClientOptions options;
  options.ca_file = s_.cloud.ca_file();
  net::HttpClient http(options);
  // Writes the parts in the order given, which lets a case swap them. The boundary "b" must match
  // the one named in the content type below.
  auto form = [&](std::vector<std::pair<std::string, std::string>> parts) {
    std::string body;
    for (const auto& [name, value] : parts) {
      body += "--b\r\nContent-Disposition: form-data; name=\"" + name + "\"";
      if (name == "file") body += "; filename=\"f.txt\"\r\nContent-Type: text/plain";
      body += "\r\n\r\n" + value + "\r\n";
    }
    return body + "--b--\r\n";
  };
  // Gives the status, or -1 when no reply came, which equals none of the expected numbers. The
  // path is appended to an origin that already ends in a slash.
  auto post = [&](const std::string& path, std::string body, std::string type, std::string bearer) {
    net::HttpRequest request;
    request.method = net::HttpMethod::Post;
    request.url = s_.cloud.origin() + "api/integrations/orbel/v1" + path;
    request.headers = {{"authorization", "Bearer " + bearer},
                       {"accept", "application/json"},
                       {"content-type", std::move(type)}};
    request.body = std::move(body);
    auto reply = http.send(request, {});
    return reply ? reply->status : -1;
  };
  const std::string hash = core::sha256_hex("x");
  const std::string multipart = "multipart/form-data; boundary=b";
  // The well-formed request comes first and gets 201. Each upload after it changes one thing: the
  // order of the fields gives 400, a file that does not match its hash gives 422, and an
  // organisation the user is not in gives 404.
  EXPECT_EQ(post("/organizations/org-a/mirrors",
                 form({{"sourceFileId", "s"}, {"contentHash", hash}, {"file", "x"}}), multipart,
                 token->text()),
            201);
  EXPECT_EQ(post("/organizations/org-a/mirrors",
                 form({{"contentHash", hash}, {"sourceFileId", "s"}, {"file", "x"}}), multipart,
                 token->text()),
            400);
  EXPECT_EQ(post("/organizations/org-a/mirrors",
                 form({{"sourceFileId", "s"}, {"contentHash", hash}, {"file", "y"}}), multipart,
                 token->text()),
            422);
  EXPECT_EQ(post("/organizations/org-b/mirrors",
                 form({{"sourceFileId", "s"}, {"contentHash", hash}, {"file", "x"}}), multipart,
                 token->text()),
            404);
  // A complete trash body for an unknown document gives 410, while a body without sourceFileId
  // gives 400.
  EXPECT_EQ(post("/organizations/org-a/mirrors/nope/trash",
                 R"({"contentHash":"h","sourceFileId":"s"})", "application/json", token->text()),
            410);
  EXPECT_EQ(post("/organizations/org-a/mirrors/cdoc-1/trash", R"({"contentHash":"h"})",
                 "application/json", token->text()),
            400);
  EXPECT_EQ(post("/provision", "", "application/json", "cst_unknown"), 401);
}

TEST_F(CloudClientTest, ProvisionSendsAnEmptyBodyAndListsSendNone) {
  auto provision = request_cloud_provision(*s_.client, s_.context());
  ASSERT_TRUE(provision);
  EXPECT_FALSE(provision->created);  // the account already has an organisation
  ASSERT_TRUE(fetch_cloud_documents(*s_.client, s_.context(), "org-a"));
  // Goes through everything the fake recorded, so the rule covers every request made on the way
  // and not just the two calls above.
  for (const auto& request : s_.cloud.requests()) {
    EXPECT_TRUE(request.body.empty()) << request.path;
    if (request.path.ends_with("/provision")) {
      // The provision POST must state its zero length explicitly, not merely leave the body out.
      EXPECT_EQ(request.header("content-length"), std::optional<std::string>("0"));
    }
  }
}

}  // namespace
}  // namespace orbel::desktop::cloud
