// Building the sync service client, the error of a refused reply, and the reply rule every
// operation reads its answer by.

#include "workspace_sync/sync_client.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbel/testing/xdg_dirs.hpp"
#include "workspace_sync/sync_client_internal.hpp"
#include "workspace_sync/sync_operations.hpp"
#include "workspace_sync/sync_test_support.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

using Kind = SyncError::Kind;

// A well-formed device id of 69 bytes: the five of the prefix and 64 letters.
const std::string kDevice = "sync-" + std::string(64, 'a');
const std::string kBuiltIn(kBuiltInSyncOrigin);

// Defaults to the JSON type, so a test names a content type only when that is what it checks.
orbel::testing::ScriptedReply reply(int status, std::string body,
                                    std::string content_type = "application/json") {
  orbel::testing::ScriptedReply out;
  out.status = status;
  out.body = std::move(body);
  out.content_type = std::move(content_type);
  return out;
}

// One row gives the inputs and one of three outcomes: a connection, no connection without an
// error, or an error. When an error is set, the loop does not look at `connected`.
struct OriginCase {
  const char* name;
  std::optional<std::string> variable;  // none: unset
  std::string built_in;
  std::string user = "user_1";
  std::string device = kDevice;
  // Answer: none means "no connection", else the error kind; `connected` for a connection.
  bool connected = false;
  std::optional<Kind> error = std::nullopt;
};

// Covers how the origin is chosen and which origins and ids are accepted. A set, non-blank
// variable wins over the built-in origin, and a wrong origin gives Configuration while a wrong id
// gives Protocol.
TEST(SyncClientConstruction, OriginsAndIdsByTable) {
  const std::vector<OriginCase> cases = {
      {"unset uses the built-in origin", std::nullopt, kBuiltIn, "user_1", kDevice, true},
      {"blank is as unset", " \t\u3000", kBuiltIn, "user_1", kDevice, true},
      {"host alone", "https://sync.example", kBuiltIn, "user_1", kDevice, true},
      {"upper case and a port", "HTTPS://Sync.Example:8443/", kBuiltIn, "user_1", kDevice, true},
      {"loopback https", "https://127.0.0.1:9/", kBuiltIn, "user_1", kDevice, true},
      {"a path", "https://sync.example/v1/", kBuiltIn, "user_1", kDevice, false,
       Kind::Configuration},
      {"plain http", "http://sync.example/", kBuiltIn, "user_1", kDevice, false,
       Kind::Configuration},
      {"plain http to loopback", "http://127.0.0.1:9/", kBuiltIn, "user_1", kDevice, false,
       Kind::Configuration},
      {"a user name", "https://me@sync.example/", kBuiltIn, "user_1", kDevice, false,
       Kind::Configuration},
      {"a password", "https://:pw@sync.example/", kBuiltIn, "user_1", kDevice, false,
       Kind::Configuration},
      {"an empty query", "https://sync.example/?", kBuiltIn, "user_1", kDevice, false,
       Kind::Configuration},
      {"an empty fragment", "https://sync.example/#", kBuiltIn, "user_1", kDevice, false,
       Kind::Configuration},
      // A value that was set but is wrong never falls back to the built-in origin.
      {"unparsable", "https://exa mple.com/", kBuiltIn, "user_1", kDevice, false,
       Kind::Configuration},
      {"another scheme", "ftp://sync.example/", kBuiltIn, "user_1", kDevice, false,
       Kind::Configuration},
      {"blank built-in origin: not configured", std::nullopt, "  ", "user_1", kDevice},
      {"set variable beats a blank built-in", "https://sync.example/", "", "user_1", kDevice, true},
      {"device id of 161 bytes", std::nullopt, kBuiltIn, "user_1", std::string(161, 'd'), false,
       Kind::Protocol},
      {"device id with a slash", std::nullopt, kBuiltIn, "user_1", "sync-a/b", false,
       Kind::Protocol},
      {"device id empty", std::nullopt, kBuiltIn, "user_1", "", false, Kind::Protocol},
      {"user id of 256 bytes", std::nullopt, kBuiltIn, std::string(256, 'u'), kDevice, true},
      {"user id of 257 bytes", std::nullopt, kBuiltIn, std::string(257, 'u'), kDevice, false,
       Kind::Protocol},
      {"user id not ASCII", std::nullopt, kBuiltIn, "usér", kDevice, false, Kind::Protocol},
      // The origin is checked first.
      {"both wrong", "http://sync.example/", kBuiltIn, "user_1", "a/b", false, Kind::Configuration},
  };
  for (const OriginCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each row, so one row's variable cannot leak into the next. The unset case
    // clears it explicitly, because the shell that runs the tests may have it set.
    orbel::testing::ScopedEnv env;
    if (c.variable) {
      env.set(std::string(kSyncUrlVariable), *c.variable);
    } else {
      env.unset(std::string(kSyncUrlVariable));
    }
    auto built = new_sync_service_client_with_origin({}, c.user, c.device, c.built_in);
    if (c.error) {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error().kind, *c.error) << built.error().to_string();
      continue;
    }
    ASSERT_TRUE(built.has_value()) << built.error().to_string();
    // The result has two levels: the outer one holds an error or success, the inner one may be
    // empty. An unset variable with a blank built-in origin is a success that holds no client.
    ASSERT_EQ(built->has_value(), c.connected);
    if (c.connected) {
      EXPECT_EQ((*built)->user_id, c.user);
      EXPECT_EQ((*built)->device_id, c.device);
      EXPECT_NE((*built)->client, nullptr);
    }
  }
}

// Goes through the entry point that takes no built-in origin and then through the error mapping,
// so it checks the answer a caller gets and not just the error kind.
TEST(SyncClientConstruction, AnHttpOriginAnswersSyncNotConfiguredWithADiagnostic) {
  orbel::testing::ScopedEnv env;
  env.set(std::string(kSyncUrlVariable), "http://127.0.0.1:8080/");
  auto built = new_sync_service_client({}, "user_1", kDevice);
  ASSERT_FALSE(built.has_value());
  const auto answer = map_sync_error(built.error());
  EXPECT_EQ(answer.code, "SYNC_NOT_CONFIGURED");
  EXPECT_TRUE(answer.diagnostic_id.has_value());
}

// What a refused reply must turn into. The code is compared only for RemoteRejected, so the row
// for UpgradeRequired leaves it empty.
struct RemoteCase {
  std::uint16_t status;
  std::string body;
  Kind kind;
  std::string code = {};  // RemoteRejected
};

// Calls the mapping directly with a status and a body, so no server or connection is involved.
TEST(SyncRemoteError, CodesAndUpgradeByTable) {
  // UpgradeRequired needs both status 426 and the exact code; either one alone stays a plain
  // rejection that keeps its code. The code is read from `error`, also when an array stands in
  // place of an object. It must be a string of 1 to 80 characters: 80 letters are kept, 81 become
  // REMOTE_REJECTED. Lower case, a space, a repeated key, a number or a body that is not JSON end
  // in the same fallback.
  const std::vector<RemoteCase> cases = {
      {426, R"({"error":{"code":"CLIENT_UPGRADE_REQUIRED"}})", Kind::UpgradeRequired},
      {400, R"({"error":{"code":"CLIENT_UPGRADE_REQUIRED"}})", Kind::RemoteRejected,
       "CLIENT_UPGRADE_REQUIRED"},
      {426, R"({"error":{"code":"PUBLIC_SHARE_UPGRADE_REQUIRED"}})", Kind::RemoteRejected,
       "PUBLIC_SHARE_UPGRADE_REQUIRED"},
      {409, R"({"error":{"code":"SHARE_1","detail":"x"},"requestId":"r"})", Kind::RemoteRejected,
       "SHARE_1"},
      {409, R"({"error":["SHARE_1"]})", Kind::RemoteRejected, "SHARE_1"},
      {409, R"([{"code":"SHARE_1"}])", Kind::RemoteRejected, "SHARE_1"},
      {409, R"({"error":{"code":")" + std::string(80, 'A') + R"("}})", Kind::RemoteRejected,
       std::string(80, 'A')},
      {409, R"({"error":{"code":")" + std::string(81, 'A') + R"("}})", Kind::RemoteRejected,
       "REMOTE_REJECTED"},
      {409, R"({"error":{"code":""}})", Kind::RemoteRejected, "REMOTE_REJECTED"},
      {409, R"({"error":{"code":"Lower"}})", Kind::RemoteRejected, "REMOTE_REJECTED"},
      {409, R"({"error":{"code":"TWO WORDS"}})", Kind::RemoteRejected, "REMOTE_REJECTED"},
      {409, R"({"error":{"code":"A","code":"B"}})", Kind::RemoteRejected, "REMOTE_REJECTED"},
      {409, R"({"error":{"code":7}})", Kind::RemoteRejected, "REMOTE_REJECTED"},
      {409, R"({"error":{}})", Kind::RemoteRejected, "REMOTE_REJECTED"},
      {409, R"({"code":"SHARE_1"})", Kind::RemoteRejected, "REMOTE_REJECTED"},
      {500, "<html>oops</html>", Kind::RemoteRejected, "REMOTE_REJECTED"},
      {503, "", Kind::RemoteRejected, "REMOTE_REJECTED"},
  };
  for (const RemoteCase& c : cases) {
    SCOPED_TRACE(c.body);
    const SyncError error = sync_remote_error(c.status, c.body);
    // Stops the row on a wrong kind, since the kind decides which fields are compared next.
    ASSERT_EQ(error.kind, c.kind) << error.to_string();
    if (c.kind == Kind::UpgradeRequired) {
      // The reply body carries no version, so this number comes from the client's side.
      EXPECT_EQ(error.version, 4u);
    } else {
      EXPECT_EQ(error.remote_code, c.code);
      // The status is kept even when the code was replaced by the fallback, so 500 and 503 can
      // still be told apart.
      EXPECT_EQ(error.http_status, c.status);
    }
  }
}

// The reply rule, against a capturing https server: which statuses succeed, which content
// types are read, and what a body must be.
struct ReplyCase {
  const char* name;
  int status;
  std::string content_type;
  std::string body;
  std::optional<Kind> error;  // none: success
};

// Runs one GET operation over the table, then a publish to show that the accepted statuses depend
// on the operation.
TEST(SyncReplyRule, StatusContentTypeAndBodyByTable) {
  testing::SignedInSync f;
  const auto connection = f.connect_capture();
  // A valid answer that says there is no share. It counts as a success with an empty value, which
  // the loop checks separately from the success itself.
  const std::string none = R"({"share":null})";
  // Parameters and blanks around the type are ignored, but the type itself is compared whole and
  // by case: `Application/JSON` and `application/json-seq` both fail. The body must be one JSON
  // value with nothing but whitespace after it. The status is judged first: the empty 204 gives
  // RemoteRejected, although an empty body would not parse, and 201 is refused despite a good
  // body.
  const std::vector<ReplyCase> get_cases = {
      {"200 json", 200, "application/json", none, std::nullopt},
      {"charset parameter", 200, "application/json; charset=utf-8", none, std::nullopt},
      {"blanks around", 200, " application/json ;x=1", none, std::nullopt},
      {"trailing whitespace after the value", 200, "application/json", none + " \r\n",
       std::nullopt},
      {"capital letters", 200, "Application/JSON", none, Kind::Protocol},
      {"another type", 200, "text/plain", none, Kind::Protocol},
      {"json suffix", 200, "application/json-seq", none, Kind::Protocol},
      {"a second value", 200, "application/json", none + " {}", Kind::Protocol},
      {"not json", 200, "application/json", "{\"share\":", Kind::Protocol},
      {"wrong type", 200, "application/json", R"({"share":5})", Kind::Protocol},
      {"204 is no success", 204, "application/json", "", Kind::RemoteRejected},
      {"201 is no success here", 201, "application/json", none, Kind::RemoteRejected},
      {"an error status", 404, "application/json", R"({"error":{"code":"NOT_FOUND"}})",
       Kind::RemoteRejected},
  };
  for (const ReplyCase& c : get_cases) {
    SCOPED_TRACE(c.name);
    // The reply has to be queued before the call that consumes it. One reply for one call keeps
    // the rows independent.
    f.capture.enqueue(reply(c.status, c.body, c.content_type));
    auto answer = connection.client->get_public_share("doc-1");
    if (!c.error) {
      ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
      EXPECT_FALSE(answer->has_value());
    } else {
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().kind, *c.error) << answer.error().to_string();
      if (*c.error == Kind::RemoteRejected) {
        // Only a rejection is checked for its status; the Protocol rows all arrive with a 200.
        EXPECT_EQ(answer.error().http_status, c.status);
      }
    }
  }

  // A publish also takes 201, nothing else of the 2xx.
  const std::string share =
      R"({"share":{"shareId":"s1","documentId":"doc-1","operationId":"op-1","status":"active",)"
      R"("generation":1,"publishedRevision":2,"publishedAt":"2025-03-01T08:30:00Z",)"
      R"("updatedAt":"2025-03-01T08:30:00Z"},"url":"https://s.example/s/t"})";
  for (int status : {200, 201, 202}) {
    SCOPED_TRACE(status);
    // The same body is sent for all three statuses, so the status alone decides the outcome.
    f.capture.enqueue(reply(status, share));
    auto answer = connection.client->publish_public_share(
        "doc-1", PublishPublicShareRequest{"ws-1", 2, "# A", "op-1", {}, {}});
    EXPECT_EQ(answer.has_value(), status != 202);
  }
}

// The same body succeeds in the table above when it comes with a JSON type, so the header is what
// makes this reply fail.
TEST(SyncReplyRule, AMissingContentTypeIsAProtocolError) {
  testing::SignedInSync f;
  const auto connection = f.connect_capture();
  f.capture.enqueue(reply(200, R"({"share":null})", ""));
  auto answer = connection.client->get_public_share("doc-1");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, Kind::Protocol);
}

// Three failures at different points: while reading a reply, on a reply that is too long, and
// before sending. They share the kind AccountUnavailable, so the account kind is what tells them
// apart.
TEST(SyncRequestFrame, TransportFailuresArriveAsTheAccountKind) {
  testing::SignedInSync f;
  const auto connection = f.connect_capture();
  // A reply cut mid-body.
  auto cut_reply = reply(200, R"({"share":null})");
  // The body has 14 bytes, so a cut at 3 leaves an incomplete reply. It must be reported as a
  // transport failure, not as bad JSON.
  cut_reply.cut_at = 3;
  f.capture.enqueue(cut_reply);
  auto cut = connection.client->get_public_share("doc-1");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, Kind::AccountUnavailable);
  EXPECT_EQ(cut.error().account_kind, account::AccountErrorKind::Unavailable);

  // A 40 MB reply is refused by the transport's limit, not read.
  f.capture.enqueue(reply(200, std::string(40'000'000, ' ')));
  // The reply is a 200 of the JSON type made up of blanks alone. Had it reached the parser, the
  // error would be Protocol; AccountUnavailable shows that it was stopped earlier.
  auto huge = connection.client->get_public_share("doc-1");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().kind, Kind::AccountUnavailable);
  EXPECT_EQ(huge.error().account_kind, account::AccountErrorKind::ResponseTooLarge);

  // A body above 16 MiB is refused before anything is sent.
  const std::size_t before = f.capture.request_count();
  // The text alone is exactly 16 MiB, 16,777,216 bytes. The other fields and the JSON around it
  // push the body over the limit.
  auto too_large = connection.client->publish_public_share(
      "doc-1", PublishPublicShareRequest{"ws-1", 1, std::string(16 * 1024 * 1024, 'x'), "op-1",
                                         std::nullopt, std::nullopt});
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().kind, Kind::AccountUnavailable);
  EXPECT_EQ(too_large.error().account_kind, account::AccountErrorKind::RequestTooLarge);
  // Compared with the count taken just before, because the earlier calls in this test have already
  // reached the server.
  EXPECT_EQ(f.capture.request_count(), before);
}

}  // namespace
}  // namespace orbel::desktop::workspace_sync
