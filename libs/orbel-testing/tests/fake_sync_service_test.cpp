/*
 * Sends real HTTPS requests to a fake sync service owned by the fixture, then checks both the
 * answers and the state the service shows through its own accessors. Requests go mostly through
 * Device helpers, which carry a token and a device id; the token decides the account, so two of
 * the three devices share one. GoogleTest builds a new fixture for each test, so workspaces,
 * sequences and idempotency keys start afresh. Within a test the order matters: a workspace is
 * claimed and devices are registered before changes are pushed, and later expected sequence
 * numbers build on earlier pushes.
 */
#include "orbel/testing/fake_sync_service.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "fake_sync_support.hpp"
#include "orbel/core/json/json_reader.hpp"

namespace {

using orbel::core::FakeClock;
using orbel::core::JsonValue;
using orbel::core::Timestamp;
using orbel::net::HttpMethod;
using orbel::testing::FakeSyncService;
using orbel::testing::FakeSyncServiceOptions;
using orbel::testing::RecoveryKey;
using orbel::testing::StoredSyncChange;
using orbel::testing::SyncOperation;
using namespace orbel::testing::sync_test;

// Uses EXPECT because ASSERT macros need a function returning void. Text that doesn't parse marks
// the test as failed and yields a default JsonValue, so the caller's next member lookup can still
// go wrong.
JsonValue parse(const std::string& text) {
  auto value = orbel::core::parse_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : JsonValue();
}

// Precondition: value is an object whose member key is an integer that fits 64 bits. The lookups
// are dereferenced unchecked, so a missing member is not reported as an ordinary test failure.
std::int64_t integer(const JsonValue& value, std::string_view key) {
  return *value.as_object().find(key)->as_number().as_i64();
}
std::string text(const JsonValue& value, std::string_view key) {
  return value.as_object().find(key)->as_string();
}

// Members are initialised in the order they are declared: the service takes the clock's address,
// and the devices take the service's origin and CA file. Reordering them would hand out values
// from objects not yet constructed. Destruction runs the other way round, so the clock outlives
// the service.
class FakeSyncServiceTest : public ::testing::Test {
 protected:
  // Accepting a token makes the account known but gives it no workspace and no devices. Tests that
  // need those call claimed_workspace().
  FakeSyncServiceTest() {
    service.accept_token("token-a", "user-a");
    service.accept_token("token-c", "user-c");
  }

  // Passes the clock by address, so a later clock.advance() in a test is seen by the running
  // service. It is static because a default member initialiser calls it while the fixture is still
  // being built.
  static FakeSyncServiceOptions options_with(const FakeClock& clock) {
    FakeSyncServiceOptions options;
    options.clock = &clock;
    return options;
  }

  // Claims a workspace for user-a and registers devices a and b.
  std::string claimed_workspace() {
    // Uses up claim id claim-1 and guest guest-1, so a test calling this helper must pick other
    // ids for claims of its own.
    auto claimed = a.claim("claim-1", "guest-1", kManifest);
    EXPECT_TRUE(claimed && claimed->status == 201);
    // Checks that both replies arrived, not their status. Device b is registered only if a's
    // request was answered, because && stops at the first failure.
    EXPECT_TRUE(a.register_device() && b.register_device());
    return *service.workspace_of("user-a");
  }

  // Pushes `count` changes of device a in batches of at most 100.
  void push_many(const std::string& workspace, int count) {
    // For a count of 1001 this makes eleven batches, starting at 0, 100 and so on up to 1000, the
    // last holding one change. Change ids and device sequences count from 1 while the sealed text
    // counts from 0, so c1 carries "0"; the pull test relies on that.
    for (int first = 0; first < count; first += 100) {
      std::vector<std::string> changes;
      for (int i = first; i < std::min(count, first + 100); ++i) {
        changes.push_back(
            push_change("c" + std::to_string(i + 1), i + 1, envelope(1, 1, std::to_string(i))));
      }
      // The batch's start goes into the idempotency key, so each batch is a new request and not a
      // reuse of the previous key. A failed ASSERT leaves this helper only; the calling test runs
      // on.
      auto pushed = a.push("sync-push-" + std::to_string(first), push_body(workspace, changes));
      ASSERT_TRUE(pushed && pushed->status == 200) << (pushed ? pushed->body : "");
    }
  }

  // A fixed start time makes expiry depend on clock.advance() and not on how long the test runs.
  FakeClock clock{*Timestamp::from_unix(1'800'000'000, 0)};
  FakeSyncService service{options_with(clock)};
  // a and b present the same token and so act for user-a as two devices; c acts for user-c and
  // serves as the stranger in the tests below.
  Device a{service.origin(), service.ca_file(), "token-a", "dev-a"};
  Device b{service.origin(), service.ca_file(), "token-a", "dev-b"};
  Device c{service.origin(), service.ca_file(), "token-c", "dev-c"};
};

TEST_F(FakeSyncServiceTest, ListensOnLoopbackOverTlsOfItsOwnAuthority) {
  EXPECT_TRUE(service.origin().starts_with("https://127.0.0.1:"));
  EXPECT_TRUE(service.origin().ends_with("/"));
  // Default options name no CA file, so the service's certificate has no trusted issuer for this
  // client.
  orbel::net::HttpClient untrusting(orbel::net::HttpClientOptions{});
  auto refused =
      untrusting.send({HttpMethod::Get, service.url("/v1/keys/recovery"), {}, "", {}, {}}, {});
  ASSERT_FALSE(refused.has_value());
  // The kind tells a failed certificate check from a refused connection, which would also leave no
  // reply.
  EXPECT_EQ(refused.error().kind, orbel::net::HttpError::Kind::Tls);
}

TEST_F(FakeSyncServiceTest, RequestsWithoutAnAcceptedBearerTokenAreRefused) {
  // Two rows carry the accepted token-a under the wrong scheme: lower-case "bearer" and "Basic".
  // They show that the scheme is compared exactly, not just the token behind it.
  const std::vector<std::vector<orbel::net::HttpHeader>> cases = {
      {},
      {{"authorization", "Bearer token-unknown"}},
      {{"authorization", "bearer token-a"}},
      {{"authorization", "Basic token-a"}},
      {{"authorization", "Bearer "}},
  };
  // This client trusts the service's CA, so a refusal has to come from the token check and not
  // from TLS. It is a plain HttpClient because a Device brings its own token.
  orbel::net::HttpClientOptions options;
  options.ca_file = service.ca_file();
  orbel::net::HttpClient client(options);
  for (const auto& headers : cases) {
    // Five header sets on three paths give fifteen requests. They share one answer, so the token
    // is judged ahead of anything particular to the path, such as the query of a pull.
    for (const char* path : {"/v1/keys/recovery", "/v1/sync/changes:pull", "/v1/murlo/status"}) {
      SCOPED_TRACE(std::string(path) + " " + (headers.empty() ? "none" : headers[0].value));
      auto reply = client.send({HttpMethod::Get, service.url(path), headers, "", {}, {}}, {});
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->status, 401);
      EXPECT_EQ(reply->header("content-type"), "application/json");
      EXPECT_EQ(reply->body, error_json("ACCOUNT_TOKEN_INVALID"));
    }
  }
  // A refused request must not create a workspace as a side effect.
  EXPECT_FALSE(service.workspace_of("user-a").has_value());
}

TEST_F(FakeSyncServiceTest, AClaimMakesTheAccountsOneWorkspaceAndIsAnsweredAgainByItsKey) {
  auto first = a.claim("claim-1", "guest-1", kManifest);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 201);
  const auto workspace = service.workspace_of("user-a");
  ASSERT_TRUE(workspace.has_value());
  EXPECT_EQ(first->body, "{\"workspaceId\":\"" + *workspace + "\",\"claimed\":true}");
  // The service also remembers which workspace a claim id led to; both sides are optionals, and
  // the right one is known to be set here.
  EXPECT_EQ(service.claim_workspace("claim-1"), workspace);

  struct Case {
    const char* name;
    // Refers to a fixture device without copying it, so the table must not outlive the test.
    const Device& device;
    std::string claim_id, guest, manifest;
    std::optional<std::string> key;  // none: the claim id
    int status;
    std::string body;  // for a success: the first answer's
  };
  // Repeated claims are expected to return these exact bytes, so the rows compare with the first
  // answer and do not rebuild it.
  const std::string created = first->body;
  // The rows run in order against one service and build on claim-1. A replay under the same key
  // repeats the stored 201, while a new claim id that leads to the same workspace gets 200.
  // Reusing a key with another manifest gives 422, and a guest already claimed by user-a gives
  // user-c a 409.
  const std::vector<Case> cases = {
      {"replay of the same claim", a, "claim-1", "guest-1", kManifest, {}, 201, created},
      {"same key, another request",
       a,
       "claim-1",
       "guest-1",
       kOtherManifest,
       {},
       422,
       error_json("IDEMPOTENCY_KEY_REUSED")},
      {"same guest and manifest, new claim id",
       a,
       "claim-2",
       "guest-1",
       kManifest,
       {},
       200,
       created},
      {"another guest merged into the workspace",
       b,
       "claim-3",
       "guest-2",
       kManifest,
       {},
       200,
       created},
      {"another account, the claimed guest",
       c,
       "claim-4",
       "guest-1",
       kManifest,
       {},
       409,
       error_json("GUEST_WORKSPACE_ALREADY_CLAIMED")},
      {"key other than the claim id", a, "claim-5", "guest-1", kManifest, "claim-other", 400,
       error_json("INVALID_IDEMPOTENCY_KEY")},
      {"manifest in upper case",
       a,
       "claim-6",
       "guest-1",
       std::string(64, 'A'),
       {},
       400,
       error_json("INVALID_REQUEST")},
      {"guest id outside the id alphabet",
       a,
       "claim-7",
       "guest/1",
       kManifest,
       {},
       400,
       error_json("INVALID_REQUEST")},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto reply = test.device.claim(test.claim_id, test.guest, test.manifest, test.key);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, test.status);
    EXPECT_EQ(reply->body, test.body);
  }
  // Merging guest-2 must not have moved user-a to another workspace, and the refused claim-4 must
  // not have left user-c with one.
  EXPECT_EQ(*service.workspace_of("user-a"), *workspace);
  EXPECT_FALSE(service.workspace_of("user-c").has_value());

  // Another account claiming a guest of its own gets a workspace of its own; the answer's flag
  // is what the test configured.
  service.set_claimed(false);
  auto other = c.claim("claim-8", "guest-3", kManifest);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->status, 201);
  const auto theirs = service.workspace_of("user-c");
  // An ASSERT, since the next line dereferences the optional.
  ASSERT_TRUE(theirs && *theirs != *workspace);
  EXPECT_EQ(other->body, "{\"workspaceId\":\"" + *theirs + "\",\"claimed\":false}");
}

TEST_F(FakeSyncServiceTest, RegistrationAndRecoveryKeyBelongToTheAccount) {
  // Runs before the claim on purpose: with no workspace there is no key to hand out.
  EXPECT_EQ(a.recovery_key()->body, error_json("WORKSPACE_NOT_FOUND"));
  const std::string workspace = claimed_workspace();
  // claimed_workspace() has already registered dev-a, so this is the same request under the same
  // key. It is answered with 200 again, and the device count below stays at two.
  auto registered = a.register_device();
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(registered->status, 200);
  EXPECT_EQ(registered->body, "{\"id\":\"dev-a\"}");
  EXPECT_EQ(service.devices("user-a").size(), 2u);
  EXPECT_TRUE(service.devices("user-c").empty());

  // A new application version re-registers under the same key once the service has forgotten
  // it; before, the same key with another request is refused.
  EXPECT_EQ(a.register_device("1.5.0")->status, 422);
  // 25 hours in nanoseconds, 90,000,000,000,000. The LL suffix makes the multiplication 64-bit
  // from the start; in 32-bit int it would overflow.
  clock.advance(25LL * 3600 * 1'000'000'000);
  EXPECT_EQ(a.register_device("1.5.0")->status, 200);
  // The second registration updates dev-a's entry, which is still the first in the list.
  EXPECT_EQ(service.devices("user-a")[0].app_version, "1.5.0");

  auto key = a.recovery_key();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->status, 200);
  const JsonValue first = parse(key->body);
  // Counting the members catches an additional one that the lookups by name would miss.
  EXPECT_EQ(first.as_object().size(), 3u);
  EXPECT_EQ(text(first, "algorithm"), "AES-256-GCM");
  EXPECT_EQ(integer(first, "keyVersion"), 1);
  const auto bytes = orbel::core::base64_decode(text(first, "recoveryKey"));
  ASSERT_TRUE(bytes.has_value());
  // AES-256 takes a key of 32 bytes.
  EXPECT_EQ(bytes->size(), 32u);

  ASSERT_TRUE(service.set_recovery_key(workspace, RecoveryKey{"AES-256-GCM", 2, "a2V5"}));
  EXPECT_EQ(a.recovery_key()->body,
            "{\"algorithm\":\"AES-256-GCM\",\"keyVersion\":2,\"recoveryKey\":\"a2V5\"}");
  // Setting version 2 changes what the route returns, but version 1 can still be looked up with
  // its original key text.
  EXPECT_EQ(service.recovery_key(workspace, 1)->recovery_key, text(first, "recoveryKey"));
  // user-c has made no claim in this test, so it gets 404 and not user-a's key.
  EXPECT_EQ(c.recovery_key()->status, 404);
  EXPECT_FALSE(service.set_recovery_key("ws-none", RecoveryKey{}));
}

TEST_F(FakeSyncServiceTest, PushStoresChangesByteForByteUnderConsecutiveSequences) {
  const std::string workspace = claimed_workspace();
  const Envelope first = envelope(1, 1, "one");
  const Envelope second = envelope(2, 1, "two");
  const std::string batch =
      push_body(workspace, {push_change("c1", 1, first), push_change("c2", 2, second, "doc-2")});
  // Receipts come back in batch order. The sequences belong to the workspace: c1 and c2 get 1 and
  // 2 here, and c3 from device b then gets 3, although its device sequence is 1.
  auto pushed = a.push("sync-push-1", batch);
  ASSERT_TRUE(pushed.has_value());
  EXPECT_EQ(pushed->status, 200);
  EXPECT_EQ(pushed->body,
            "{\"receipts\":[{\"changeId\":\"c1\",\"serverSeq\":1,\"duplicate\":false},"
            "{\"changeId\":\"c2\",\"serverSeq\":2,\"duplicate\":false}],\"latestServerSeq\":2}");

  // Another device of the account goes on where the workspace stands.
  auto next =
      b.push("sync-push-2", push_body(workspace, {push_change("c3", 1, envelope(1, 1, "3"))}));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(parse(next->body).as_object().find("receipts")->as_array()[0],
            parse("{\"changeId\":\"c3\",\"serverSeq\":3,\"duplicate\":false}"));

  const auto stored = service.changes(workspace);
  ASSERT_EQ(stored.size(), 3u);
  // doc-1 and base revision 3 are what push_change() fills in when the caller gives neither. The
  // additional parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(stored[0], (StoredSyncChange{1, "c1", "dev-a", 1, "doc-1", 3, false, false, first.text,
                                         first.ciphertext_hash}));
  // Compares the envelope as text, so reformatting or reordering its members on the way in would
  // fail here.
  EXPECT_EQ(stored[1].envelope, second.text);
  EXPECT_EQ(stored[1].document_id, "doc-2");
  EXPECT_EQ(stored[2].device_id, "dev-b");

  // The same request under its key: the first answer, nothing stored again.
  auto replay = a.push("sync-push-1", batch);
  // If the replay were handled as a fresh push of held changes, the receipts would say duplicate
  // true; equal bodies show that the stored answer was returned.
  ASSERT_TRUE(replay.has_value());
  EXPECT_EQ(replay->status, 200);
  EXPECT_EQ(replay->body, pushed->body);
  EXPECT_EQ(service.changes(workspace).size(), 3u);

  struct Case {
    const char* name;
    const Device& device;
    std::string key, body;
    int status;
    std::string answer;
  };
  // Each row leaves the store at three changes. A held change sent unchanged keeps its old
  // sequence, so c1 comes back as 1 with latestServerSeq still 3, while c1 with other content is a
  // 409. Device c is not registered either, yet it gets WORKSPACE_NOT_FOUND, so the workspace is
  // judged before the device.
  const std::vector<Case> cases = {
      {"the key with another batch", a, "sync-push-1",
       push_body(workspace, {push_change("c9", 9, envelope(1, 1, "9"))}), 422,
       error_json("IDEMPOTENCY_KEY_REUSED")},
      {"a held change under a new key", a, "sync-push-3",
       push_body(workspace, {push_change("c1", 1, first)}), 200,
       "{\"receipts\":[{\"changeId\":\"c1\",\"serverSeq\":1,\"duplicate\":true}],"
       "\"latestServerSeq\":3}"},
      {"a held change id with other content", a, "sync-push-4",
       push_body(workspace, {push_change("c1", 1, second)}), 409, error_json("CHANGE_ID_CONFLICT")},
      {"a change id twice in one batch", a, "sync-push-5",
       push_body(workspace, {push_change("c7", 7, first), push_change("c7", 7, first)}), 400,
       error_json("INVALID_REQUEST")},
      {"another account's workspace", c, "sync-push-6",
       push_body(workspace, {push_change("c8", 8, first)}), 404, error_json("WORKSPACE_NOT_FOUND")},
      {"an empty batch", a, "sync-push-7", push_body(workspace, {}), 200,
       "{\"receipts\":[],\"latestServerSeq\":3}"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto reply = test.device.push(test.key, test.body);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, test.status);
    EXPECT_EQ(reply->body, test.answer);
  }
  EXPECT_EQ(service.changes(workspace).size(), 3u);

  // The token is accepted and the workspace is the account's own, so the unregistered device id is
  // what remains to be refused.
  Device unregistered(service.origin(), service.ca_file(), "token-a", "dev-x");
  auto refused =
      unregistered.push("sync-push-8", push_body(workspace, {push_change("c8", 1, first)}));
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, error_json("DEVICE_NOT_REGISTERED"));
}

// Bodies and headers outside the documented form, for every operation that takes a body.
TEST_F(FakeSyncServiceTest, ReadsWhatClientsSendStrictly) {
  const std::string workspace = claimed_workspace();
  const Envelope sealed = envelope(1, 1, "x");
  const std::string change = push_change("c1", 1, sealed);
  // Puts an envelope text unchanged into an otherwise valid change. The hash stays that of the
  // intact envelope, so the altered envelope is the one thing wrong with the request.
  auto with_envelope = [&](const std::string& text) {
    return push_body(workspace, {"{\"changeId\":\"c1\",\"deviceSequence\":1,\"documentId\":\"d\","
                                 "\"baseRevision\":0,\"isTombstone\":false,\"isPurge\":false,"
                                 "\"envelope\":" +
                                 text + ",\"ciphertextHash\":\"" + sealed.ciphertext_hash + "\"}"});
  };
  // Position 1 is just behind the opening brace, so the result is still well-formed JSON with one
  // additional member.
  std::string envelope_extra = sealed.text;
  envelope_extra.insert(1, "\"version\":1,");
  std::string envelope_short = sealed.text;
  // The 27 characters must cover the nonce member with its value and comma. If envelope() writes a
  // nonce of another length, this number has to follow, or the row would test broken JSON and not
  // a missing member.
  envelope_short.replace(envelope_short.find("\"nonce\""), 27, "");
  const std::string json = "application/json";
  struct Case {
    const char* name;
    std::string path;
    std::vector<orbel::net::HttpHeader> headers;
    std::string body;
    int status;
    std::string code;
  };
  // Several rows send different bodies under this one key and still expect their own error, not
  // IDEMPOTENCY_KEY_REUSED; a refused request does not tie up its key.
  const std::vector<orbel::net::HttpHeader> push_headers = {
      {"x-kez-device-id", "dev-a"}, {"idempotency-key", "k"}, {"content-type", json}};
  // Left without its closing brace so that the rows can append members and close it themselves.
  const std::string ws = "{\"workspaceId\":\"" + workspace + "\"";
  // Rows keep the rest of the request valid so that the named defect causes the refusal.
  // Acknowledgement keys therefore follow the form sync-ack-, workspace, sequence. The last row
  // breaks just that form: the workspace holds no changes, so sequence 1 is out of range too, but
  // the key is judged first.
  const std::vector<Case> cases = {
      {"unknown member",
       "/v1/sync/acks",
       {{"x-kez-device-id", "dev-a"},
        {"idempotency-key", "sync-ack-" + workspace + "-1"},
        {"content-type", json}},
       ws + ",\"serverSeq\":1,\"extra\":0}",
       400,
       "INVALID_REQUEST"},
      {"duplicate member",
       "/v1/sync/acks",
       {{"x-kez-device-id", "dev-a"},
        {"idempotency-key", "sync-ack-" + workspace + "-1"},
        {"content-type", json}},
       ws + ",\"serverSeq\":1,\"serverSeq\":1}",
       400,
       "INVALID_REQUEST"},
      {"missing member",
       "/v1/sync/acks",
       {{"x-kez-device-id", "dev-a"},
        {"idempotency-key", "sync-ack-" + workspace + "-1"},
        {"content-type", json}},
       ws + "}",
       400,
       "INVALID_REQUEST"},
      {"integer as a float",
       "/v1/sync/acks",
       {{"x-kez-device-id", "dev-a"},
        {"idempotency-key", "sync-ack-" + workspace + "-1"},
        {"content-type", json}},
       ws + ",\"serverSeq\":1.0}",
       400,
       "INVALID_REQUEST"},
      {"positional form",
       "/v1/devices/register",
       {{"x-kez-device-id", "dev-a"},
        {"idempotency-key", "sync-register-dev-a"},
        {"content-type", json}},
       "[\"dev-a\",\"PC\",\"Windows\",\"1.0\"]",
       400,
       "INVALID_REQUEST"},
      {"body and device header disagree",
       "/v1/devices/register",
       {{"x-kez-device-id", "dev-a"},
        {"idempotency-key", "sync-register-dev-a"},
        {"content-type", json}},
       "{\"deviceId\":\"dev-b\",\"name\":\"PC\",\"platform\":\"Windows\",\"appVersion\":\"1\"}",
       400,
       "INVALID_REQUEST"},
      {"second value after the body", "/v1/sync/changes:push", push_headers,
       push_body(workspace, {change}) + " {}", 400, "INVALID_REQUEST"},
      {"envelope with a further member", "/v1/sync/changes:push", push_headers,
       with_envelope(envelope_extra), 400, "INVALID_REQUEST"},
      {"envelope without its nonce", "/v1/sync/changes:push", push_headers,
       with_envelope(envelope_short), 400, "INVALID_REQUEST"},
      {"digest of the Base64 text", "/v1/sync/changes:push", push_headers,
       push_body(workspace,
                 {push_change("c1", 1, {sealed.text, orbel::core::sha256_hex(sealed.text)})}),
       400, "CIPHERTEXT_HASH_MISMATCH"},
      {"no content type",
       "/v1/sync/changes:push",
       {{"x-kez-device-id", "dev-a"}, {"idempotency-key", "k"}},
       push_body(workspace, {change}),
       415,
       "UNSUPPORTED_MEDIA_TYPE"},
      {"text content type",
       "/v1/sync/changes:push",
       {{"x-kez-device-id", "dev-a"}, {"idempotency-key", "k"}, {"content-type", "text/plain"}},
       push_body(workspace, {change}),
       415,
       "UNSUPPORTED_MEDIA_TYPE"},
      {"no device id",
       "/v1/sync/changes:push",
       {{"idempotency-key", "k"}, {"content-type", json}},
       push_body(workspace, {change}),
       400,
       "INVALID_REQUEST"},
      {"no idempotency key",
       "/v1/sync/changes:push",
       {{"x-kez-device-id", "dev-a"}, {"content-type", json}},
       push_body(workspace, {change}),
       400,
       "INVALID_REQUEST"},
      {"acknowledgement key not derived",
       "/v1/sync/acks",
       {{"x-kez-device-id", "dev-a"}, {"idempotency-key", "sync-ack-1"}, {"content-type", json}},
       ws + ",\"serverSeq\":1}",
       400,
       "INVALID_IDEMPOTENCY_KEY"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto reply = a.send(HttpMethod::Post, test.path, test.headers, test.body);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, test.status) << reply->body;
    EXPECT_EQ(reply->body, error_json(test.code));
  }
  // Several rows carried the valid change c1 and failed on a header, so an empty store shows that
  // nothing was written before the refusal.
  EXPECT_TRUE(service.changes(workspace).empty());

  // 16 MiB of body is the most a request may carry.
  auto large = a.push("k", std::string((16u << 20) + 1, ' '));
  // The body is 16,777,217 spaces, one byte over the limit. It is not JSON either, so answering
  // 413 and not 400 shows that size is checked before content.
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(large->status, 413);
  EXPECT_EQ(large->body, error_json("REQUEST_TOO_LARGE"));
}

TEST_F(FakeSyncServiceTest, PullHandsOutPagesOfAtMost500InSequence) {
  const std::string workspace = claimed_workspace();
  // Two full pages of 500 and one change over, so that the third page is a short one.
  push_many(workspace, 1001);

  // after and limit are sent; first, count and has_more are expected. Where count is 0, first is
  // not used.
  struct Page {
    std::int64_t after, limit;
    std::int64_t first, count;
    bool has_more;
  };
  // after is exclusive: 500 starts at 501 and ends at 1000, with 1001 still to come, so hasMore is
  // true; 995 gives the six changes 996 to 1001. An after of -1 acts like 0, and a limit of 5000
  // is cut to 500. The largest 64-bit after must give an empty page, where adding 1 to it would
  // overflow.
  const std::vector<Page> pages = {
      {0, 500, 1, 500, true},      {500, 500, 501, 500, true},
      {1000, 500, 1001, 1, false}, {1001, 500, 0, 0, false},
      {-1, 10, 1, 10, true},       {0, 5000, 1, 500, true},
      {995, 500, 996, 6, false},   {std::numeric_limits<std::int64_t>::max(), 500, 0, 0, false},
  };
  for (const Page& page : pages) {
    SCOPED_TRACE("after " + std::to_string(page.after) + " limit " + std::to_string(page.limit));
    auto reply = b.pull(workspace, page.after, page.limit);
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(reply->header("content-type"), "application/json");
    const JsonValue value = parse(reply->body);
    const auto& changes = value.as_object().find("changes")->as_array();
    ASSERT_EQ(static_cast<std::int64_t>(changes.size()), page.count);
    for (std::size_t i = 0; i < changes.size(); ++i) {
      EXPECT_EQ(integer(changes[i], "serverSeq"), page.first + static_cast<std::int64_t>(i));
    }
    // Reports the end of the workspace, not of the page, so it is 1001 even when the page is
    // empty.
    EXPECT_EQ(integer(value, "latestServerSeq"), 1001);
    EXPECT_EQ(value.as_object().find("hasMore")->as_bool(), page.has_more);
  }

  // A pulled change carries what was pushed, the pushing device and the envelope's own bytes,
  // members in the reply record's order.
  const Envelope sealed = envelope(1, 1, "0");
  // c1 was pushed by push_many() with the text "0", so the envelope built above has to match it
  // byte for byte.
  auto one = b.pull(workspace, 0, 1);
  EXPECT_EQ(one->body,
            "{\"changes\":[{\"serverSeq\":1,\"changeId\":\"c1\",\"deviceId\":\"dev-a\","
            "\"deviceSequence\":1,\"documentId\":\"doc-1\",\"baseRevision\":3,"
            "\"isTombstone\":false,\"isPurge\":false,\"envelope\":" +
                sealed.text + ",\"ciphertextHash\":\"" + sealed.ciphertext_hash +
                "\"}],\"latestServerSeq\":1001,\"hasMore\":true}");

  struct Refusal {
    const char* name;
    std::string query;
    std::vector<orbel::net::HttpHeader> headers;
    int status;
    std::string code;
  };
  // Device::send() is given this header explicitly, so that rows can leave it out or change its
  // value.
  const std::vector<orbel::net::HttpHeader> version = {{"x-kez-sync-envelope-max-version", "3"}};
  const std::string ws = "workspaceId=" + workspace;
  // A limit that is too large is cut down, as the pages above show, but a limit of 0 is refused.
  // An unknown or repeated query pair is refused as well, not ignored.
  const std::vector<Refusal> refusals = {
      {"no envelope version", ws + "&after=0&limit=500", {}, 400, "INVALID_REQUEST"},
      {"a pair twice", ws + "&after=0&after=1&limit=500", version, 400, "INVALID_REQUEST"},
      {"an unknown pair", ws + "&after=0&limit=500&x=1", version, 400, "INVALID_REQUEST"},
      {"no limit", ws + "&after=0", version, 400, "INVALID_REQUEST"},
      {"limit 0", ws + "&after=0&limit=0", version, 400, "INVALID_REQUEST"},
      {"after not a number", ws + "&after=1.0&limit=5", version, 400, "INVALID_REQUEST"},
      {"another workspace", "workspaceId=ws-other&after=0&limit=5", version, 404,
       "WORKSPACE_NOT_FOUND"},
      {"envelope version 0",
       ws + "&after=0&limit=5",
       {{"x-kez-sync-envelope-max-version", "0"}},
       400,
       "INVALID_REQUEST"},
  };
  for (const Refusal& test : refusals) {
    SCOPED_TRACE(test.name);
    auto reply = b.send(HttpMethod::Get, "/v1/sync/changes:pull?" + test.query, test.headers);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, test.status);
    EXPECT_EQ(reply->body, error_json(test.code));
  }
  EXPECT_EQ(c.pull(workspace, 0)->status, 404);
}

TEST_F(FakeSyncServiceTest, APageHoldingANewerEnvelopeThanTheClientReadsAsksForAnUpgrade) {
  const std::string workspace = claimed_workspace();
  // The push succeeds: an envelope version that readers may not know is no reason to refuse
  // storing it. The check happens on the pull, where the reader states its highest version.
  ASSERT_EQ(
      a.push("k", push_body(workspace, {push_change("c1", 1, envelope(4, 1, "new"))}))->status,
      200);
  auto reply = b.pull(workspace, 0);
  // The reply is the error alone; the page is not delivered with the newer change left out.
  EXPECT_EQ(reply->status, 426);
  EXPECT_EQ(reply->body, error_json("CLIENT_UPGRADE_REQUIRED"));
}

TEST_F(FakeSyncServiceTest, AcknowledgementsArePerDeviceAndWithinTheWorkspace) {
  const std::string workspace = claimed_workspace();
  push_many(workspace, 5);
  auto acked = b.ack(workspace, 3);
  ASSERT_TRUE(acked.has_value());
  EXPECT_EQ(acked->status, 200);
  EXPECT_EQ(acked->body, "{\"serverSeq\":3}");
  EXPECT_EQ(service.acknowledged(workspace, "dev-b"), 3);
  // A device that has acknowledged nothing has no position, which is distinct from position 0.
  EXPECT_FALSE(service.acknowledged(workspace, "dev-a").has_value());

  EXPECT_EQ(b.ack(workspace, 3)->body, "{\"serverSeq\":3}");  // again: the same answer
  // The answer repeats the sequence asked for, 2, while the stored position remains 3 as the next
  // check shows. A client cannot read its position from this reply.
  EXPECT_EQ(b.ack(workspace, 2)->body, "{\"serverSeq\":2}");
  EXPECT_EQ(service.acknowledged(workspace, "dev-b"), 3);  // never moves back
  // Five changes are stored, so 1 to 5 can be acknowledged. 6 is beyond the end and 0 is below the
  // start.
  EXPECT_EQ(b.ack(workspace, 6)->body, error_json("ACK_OUT_OF_RANGE"));
  EXPECT_EQ(b.ack(workspace, 0)->status, 400);
  EXPECT_EQ(c.ack(workspace, 1)->body, error_json("WORKSPACE_NOT_FOUND"));
}

TEST_F(FakeSyncServiceTest, UnknownPathsAreNotServedAndMurloRequestsNeedTheirHeader) {
  claimed_workspace();
  for (const char* path : {"/v1/murlo", "/v1/unknown", "/__control/tokens"}) {
    SCOPED_TRACE(path);
    auto reply = a.send(HttpMethod::Post, path, {{"content-type", "application/json"}}, "{}");
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(reply->body, error_json("NOT_FOUND"));
  }
  // These paths exist but not for POST, hence 405 and not 404.
  EXPECT_EQ(a.send(HttpMethod::Post, "/v1/keys/recovery", {})->status, 405);
  EXPECT_EQ(a.send(HttpMethod::Post, "/v1/murlo/status", {})->status, 405);
  // Three unknown paths and two wrong methods make five. The POST to the status path counts as
  // Other and not as a status request.
  EXPECT_EQ(service.request_counts()[SyncOperation::Other], 5u);
  // A Murlo request without "x-kez-murlo-preference-version: 1" is refused.
  auto unversioned = a.send(HttpMethod::Post, "/v1/murlo/sync",
                            {{"content-type", "application/json"}}, "{}");
  EXPECT_EQ(unversioned->status, 400);
  auto versioned = a.send(HttpMethod::Post, "/v1/murlo/sync",
                          {{"content-type", "application/json"},
                           {"x-kez-murlo-preference-version", "1"}},
                          "{}");
  // With the header in place the request gets past the version check and fails on the account, for
  // which no link was set up.
  EXPECT_EQ(versioned->body, error_json("MURLO_NOT_LINKED"));
  // The refused request without the header is counted too, so tests that read these counts see
  // attempts and not successes.
  EXPECT_EQ(service.request_counts()[SyncOperation::MurloSync], 2u);
}

}  // namespace
