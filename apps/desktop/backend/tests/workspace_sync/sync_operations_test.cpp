// The fourteen operations on the wire: golden method, URL, headers and body bytes (the sync and
// share operations against the fake sync service, the Murlo ones against a capturing server),
// the checks each makes of its reply, and the checked reading of a share.

#include "workspace_sync/sync_operations.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "workspace_sync/reply_records.hpp"
#include "workspace_sync/sync_test_support.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

using Kind = SyncError::Kind;

// A fixed 64-character manifest hash, used in the claim request and again in the expected body so
// the two cannot drift apart.
const std::string kManifest(64, 'b');
constexpr std::string_view kDisclaimer =
    "导入的是 Kez·Murlo云端版本，可能不包含手机上的发言人改名和本地校对。";

using Wire = testing::SentRequest;

// Wraps a body as a scripted reply; the status defaults to 200, and only the claim cases pass
// another.
orbel::testing::ScriptedReply json_reply(std::string body, int status = 200) {
  orbel::testing::ScriptedReply out;
  out.status = status;
  out.body = std::move(body);
  return out;
}

// A sealed change the fake takes: a valid envelope and the digest of its ciphertext.
PushChange sealed_change(std::string change_id, std::int64_t sequence,
                         std::string_view workspace_id) {
  // A fixed key is enough, since the test compares the envelope it sealed with what was sent and
  // stored and does not open it again.
  std::array<std::uint8_t, kWorkspaceKeySize> bytes{};
  bytes.fill(7);
  const WorkspaceKey key(bytes, 1);
  const std::string plaintext = R"({"schemaVersion":1,"kind":"changeSet","payload":null})";
  // The envelope is sealed for this user, workspace and change id, so the change has to be pushed
  // under the same workspace and id. The call must stay ahead of the move of change_id below,
  // which empties the string it reads.
  auto sealed = seal_envelope(
      key, "user_1", workspace_id, change_id, 1,
      std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
  EXPECT_TRUE(sealed.has_value());
  PushChange change;
  change.change_id = std::move(change_id);
  change.device_sequence = sequence;
  change.document_id = "doc-1";
  change.base_revision = 4;
  change.envelope = sealed->envelope;
  change.ciphertext_hash = sealed->ciphertext_hash;
  return change;
}

// The steps build on one another and cannot be reordered freely. The claim yields the workspace id
// used by push, pull, acknowledgement and shares; the pull expects the change just pushed; the
// republish and the revoke name the share state left by the step before them.
TEST(SyncOperationsWire, SyncAndShareOperationsAgainstTheFakeService) {
  testing::SignedInSync f;
  const auto c = f.connect();
  const std::string bearer = "Bearer " + f.token();
  const std::string& device = c.device_id;
  ASSERT_EQ(device.size(), 69u);
  const std::string origin = f.sync.url("");
  // Counts the recorded requests already compared. It starts at zero, so the claim has to be the
  // first request the recorder sees.
  std::size_t seen = 0;
  // Returns the next recorded request with the service's origin cut off, so expectations can list
  // plain paths. Every operation that sends something needs one call to this, or all later
  // comparisons shift by one.
  auto next = [&] {
    const auto sent = f.recorder->sent();
    EXPECT_GT(sent.size(), seen);
    // An ASSERT cannot be used in a lambda that returns a value, so a missing request is reported
    // above and an empty one is returned instead of indexing past the end.
    if (sent.size() <= seen) return Wire{};
    Wire wire = sent[seen++];
    EXPECT_TRUE(wire.url.starts_with(origin)) << wire.url;
    wire.url = wire.url.substr(origin.size());
    return wire;
  };

  auto claimed =
      c.client->claim_workspace(device, ClaimWorkspaceRequest{"claim-1", "guest-ws-1", kManifest});
  ASSERT_TRUE(claimed.has_value()) << claimed.error().to_string();
  const std::string workspace = claimed->workspace_id;
  // Checks that the id in the reply is the workspace the service really holds for this user.
  EXPECT_EQ(f.sync.workspace_of(f.user_id()), workspace);
  // Headers are compared in order along with the exact body bytes, so a reordered header or JSON
  // member fails too. The claim id doubles as the idempotency key.
  EXPECT_EQ(next(),
            (Wire{"POST",
                  "/v1/workspaces/claim",
                  {{"authorization", bearer},
                   {"accept", "application/json"},
                   {"x-kez-device-id", device},
                   {"idempotency-key", "claim-1"},
                   {"content-type", "application/json"}},
                  R"({"claimId":"claim-1","guestWorkspaceId":"guest-ws-1","manifestHash":")" +
                      kManifest + R"("})"}));

  ASSERT_TRUE(c.client->register_device(
      device, RegisterDeviceRequest{device, "Kez Orbel PC", "Windows", "0.1.64"}));
  // The idempotency key is built from the device id alone, so registering the same device again
  // sends the same key.
  EXPECT_EQ(next(),
            (Wire{"POST",
                  "/v1/devices/register",
                  {{"authorization", bearer},
                   {"accept", "application/json"},
                   {"x-kez-device-id", device},
                   {"idempotency-key", "sync-register-" + device},
                   {"content-type", "application/json"}},
                  R"({"deviceId":")" + device +
                      R"(","name":"Kez Orbel PC","platform":"Windows","appVersion":"0.1.64"})"}));
  ASSERT_EQ(f.sync.devices(f.user_id()).size(), 1u);

  auto key = c.client->fetch_recovery_key();
  ASSERT_TRUE(key.has_value()) << key.error().to_string();
  EXPECT_EQ(key->algorithm, "AES-256-GCM");
  EXPECT_EQ(key->key_version, 1u);
  // The recovery key is requested for the account as a whole: there is no device id header, and as
  // a read it has no idempotency key.
  EXPECT_EQ(next(), (Wire{"GET",
                          "/v1/keys/recovery",
                          {{"authorization", bearer}, {"accept", "application/json"}},
                          ""}));

  const PushChange change = sealed_change("change-1", 1, workspace);
  // Unlike registration and acknowledgement, the push takes its idempotency key from the caller,
  // and it must reach the header unchanged.
  auto pushed = c.client->push_changes(device, "sync-push-" + std::string(64, 'e'),
                                       PushChangesRequest{workspace, {change}});
  ASSERT_TRUE(pushed.has_value()) << pushed.error().to_string();
  ASSERT_EQ(pushed->receipts.size(), 1u);
  EXPECT_EQ(pushed->receipts[0].change_id, "change-1");
  EXPECT_EQ(pushed->receipts[0].server_seq, 1);
  // The envelope is expected in the bytes write_encrypted_envelope_json gives, embedded as a JSON
  // object and not as a quoted string.
  EXPECT_EQ(next(), (Wire{"POST",
                          "/v1/sync/changes:push",
                          {{"authorization", bearer},
                           {"accept", "application/json"},
                           {"x-kez-device-id", device},
                           {"idempotency-key", "sync-push-" + std::string(64, 'e')},
                           {"content-type", "application/json"}},
                          R"({"workspaceId":")" + workspace +
                              R"(","changes":[{"changeId":"change-1","deviceSequence":1,)"
                              R"("documentId":"doc-1","baseRevision":4,"isTombstone":false,)"
                              R"("isPurge":false,"envelope":)" +
                              write_encrypted_envelope_json(change.envelope) +
                              R"(,"ciphertextHash":")" + change.ciphertext_hash + R"("}]})"}));
  // The service holds the envelope exactly as it was written.
  ASSERT_EQ(f.sync.changes(workspace).size(), 1u);
  EXPECT_EQ(f.sync.changes(workspace)[0].envelope, write_encrypted_envelope_json(change.envelope));
  EXPECT_EQ(f.sync.changes(workspace)[0].device_id, device);

  // The change above got server sequence 1, so asking for what comes after -1 includes it. The
  // limit of 500 goes into the query as given.
  auto page = c.client->pull_changes(PullChangesQuery{workspace, -1, 500});
  ASSERT_TRUE(page.has_value()) << page.error().to_string();
  ASSERT_EQ(page->changes.size(), 1u);
  EXPECT_EQ(page->changes[0].device_id, device);
  // A pull states the highest envelope version it accepts, and carries no device id or idempotency
  // key.
  EXPECT_EQ(next(), (Wire{"GET",
                          "/v1/sync/changes:pull?workspaceId=" + workspace + "&after=-1&limit=500",
                          {{"authorization", bearer},
                           {"accept", "application/json"},
                           {"x-kez-sync-envelope-max-version", "3"}},
                          ""}));

  auto acked = c.client->acknowledge_changes(device, AcknowledgeChangesRequest{workspace, 1});
  ASSERT_TRUE(acked.has_value()) << acked.error().to_string();
  EXPECT_EQ(*acked, 1);
  EXPECT_EQ(f.sync.acknowledged(workspace, device), 1);
  // The key is derived from workspace and sequence, so repeating an acknowledgement of sequence 1
  // repeats the key, while a later sequence gets a new one.
  EXPECT_EQ(next(), (Wire{"POST",
                          "/v1/sync/acks",
                          {{"authorization", bearer},
                           {"accept", "application/json"},
                           {"x-kez-device-id", device},
                           {"idempotency-key", "sync-ack-" + workspace + "-1"},
                           {"content-type", "application/json"}},
                          R"({"workspaceId":")" + workspace + R"(","serverSeq":1})"}));

  // A document that was never shared is a success holding an empty optional, so callers must check
  // both the result and the optional inside it.
  auto none = c.client->get_public_share("doc-1");
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_FALSE(none->has_value());
  // Kept as a value because fetch_public_share below has to send exactly the same request.
  const Wire share_get{"GET",
                       "/v1/shares/doc-1",
                       {{"authorization", bearer},
                        {"accept", "application/json"},
                        {"x-kez-public-share-version", "2"}},
                       ""};
  EXPECT_EQ(next(), share_get);

  // The last two members are left empty on a first publish, and the body below then omits their
  // names entirely instead of writing null.
  auto published = c.client->publish_public_share(
      "doc-1", PublishPublicShareRequest{workspace, 3, "# Title\n\nText", "op-1", {}, {}});
  ASSERT_TRUE(published.has_value()) << published.error().to_string();
  EXPECT_EQ(published->share.status, "active");
  EXPECT_TRUE(check_public_share_metadata(published->share, "doc-1"));
  // There is no idempotency key header here; the operation id travels in the body. Inside the raw
  // string \n is a backslash and a letter, the JSON escape of the real line breaks in the markdown
  // above.
  EXPECT_EQ(next(), (Wire{"PUT",
                          "/v1/shares/doc-1",
                          {{"authorization", bearer},
                           {"accept", "application/json"},
                           {"x-kez-public-share-version", "2"},
                           {"content-type", "application/json"}},
                          R"({"workspaceId":")" + workspace +
                              R"(","publishedRevision":3,"markdown":"# Title\n\nText",)"
                              R"("operationId":"op-1"})"}));

  // A republish names the share it replaces, both optional members in their order.
  auto fetched = fetch_public_share(c, "doc-1");
  ASSERT_TRUE(fetched.has_value() && fetched->has_value());
  EXPECT_EQ(next(), share_get);
  // Cuts the token out of the share's URL by skipping the origin and the two characters after it;
  // a change to the URL's shape in the fake service would break this offset.
  const std::string token =
      f.sync.share(workspace, "doc-1")->url.substr(f.sync.origin().size() + 2);
  // Names generation 1, the one made by the first publish, together with the token of that share.
  auto republished = c.client->publish_public_share(
      "doc-1", PublishPublicShareRequest{workspace, 4, "# T", "op-2", token, 1});
  ASSERT_TRUE(republished.has_value()) << republished.error().to_string();
  EXPECT_EQ(next().body, R"({"workspaceId":")" + workspace +
                             R"(","publishedRevision":4,"markdown":"# T","operationId":"op-2",)"
                             R"("capabilityToken":")" +
                             token + R"(","expectedGeneration":1})");

  // Generation 2 and op-2 describe the share as the republish left it.
  auto revoked = c.client->revoke_public_share_remote("doc-1", 2, "op-2");
  ASSERT_TRUE(revoked.has_value()) << revoked.error().to_string();
  EXPECT_TRUE(*revoked);
  // Both expectations travel in the query, so the DELETE has no body and no content type.
  EXPECT_EQ(next(), (Wire{"DELETE",
                          "/v1/shares/doc-1?expectedGeneration=2&expectedOperationId=op-2",
                          {{"authorization", bearer},
                           {"accept", "application/json"},
                           {"x-kez-public-share-version", "2"}},
                          ""}));
  // A revoked share stays in the service with a new status; it is not removed.
  EXPECT_EQ(f.sync.share(workspace, "doc-1")->status, "revoked");
}

// The capturing server hands out queued replies in order, so the replies are queued in the order
// of the calls below, and a call added between them needs its own reply at the same place.
TEST(SyncOperationsWire, MurloOperationsAndEncodingsAgainstACapturingServer) {
  testing::SignedInSync f;
  const auto c = f.connect_capture();
  const std::string bearer = "Bearer " + f.token();
  // Ends the JSON object as well as adding the disclaimer, so each reply that uses it stops after
  // a comma.
  const std::string tail = R"("disclaimer":")" + std::string(kDisclaimer) + R"("})";
  // Queued twice below: the status call and the preference call are both answered with it.
  const std::string status = R"({"linked":true,"status":"active","importedTasks":3,)" + tail;
  f.capture.enqueue(json_reply(R"({"linked":true,"status":"active","workspaceId":"ws-1",)" + tail));
  f.capture.enqueue(json_reply(R"({"linked":true,"status":"active","imported":1,"unchanged":2,)"
                               R"("unavailable":0,"skipped":0,"hasMore":false,)" +
                               tail));
  f.capture.enqueue(json_reply(status));
  f.capture.enqueue(json_reply(status));
  f.capture.enqueue(json_reply(R"({"revoked":true,"linked":false,"status":"revoked",)" + tail));

  // The quotes in the grant show that it is escaped as JSON: the expected body holds grant \"1\"
  // between its own quotes.
  auto linked = c.client->link_murlo("grant \"1\"");
  ASSERT_TRUE(linked.has_value()) << linked.error().to_string();
  EXPECT_EQ(linked->workspace_id, "ws-1");
  auto synced = c.client->sync_murlo();
  ASSERT_TRUE(synced.has_value()) << synced.error().to_string();
  EXPECT_EQ(synced->unchanged, 2u);
  auto got = c.client->get_murlo_status();
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(got->imported_tasks, 3u);
  // Just success is checked here; the enabled flag is compared on the wire further down.
  ASSERT_TRUE(c.client->set_murlo_preference(true).has_value());
  auto revoked = c.client->revoke_murlo();
  ASSERT_TRUE(revoked.has_value()) << revoked.error().to_string();
  EXPECT_TRUE(revoked->revoked);

  const std::pair<std::string, std::string> auth{"authorization", bearer};
  const std::pair<std::string, std::string> accept{"accept", "application/json"};
  const std::pair<std::string, std::string> murlo{"x-kez-murlo-preference-version", "1"};
  const std::pair<std::string, std::string> json{"content-type", "application/json"};
  // Header lists are in sending order. Calls without arguments still post an empty object with a
  // content type, while the status GET has neither.
  const std::vector<Wire> expected = {
      {"POST", "/v1/murlo/link", {auth, accept, murlo, json}, R"({"grant":"grant \"1\""})"},
      {"POST", "/v1/murlo/sync", {auth, accept, murlo, json}, "{}"},
      {"GET", "/v1/murlo/status", {auth, accept, murlo}, ""},
      {"POST", "/v1/murlo/preference", {auth, accept, murlo, json}, R"({"enabled":true})"},
      {"POST", "/v1/murlo/revoke", {auth, accept, murlo, json}, "{}"},
  };
  const std::string origin = f.capture.base_url();
  // Takes its argument by value, so cutting off the origin leaves the recorded request untouched.
  auto local = [&](Wire wire) {
    EXPECT_TRUE(wire.url.starts_with(origin)) << wire.url;
    wire.url = wire.url.substr(origin.size());
    return wire;
  };
  const auto sent = f.recorder->sent();
  // Fatal, since the loop indexes both lists by the same position.
  ASSERT_EQ(sent.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(local(sent[i]), expected[i]);
  // What arrived is what was sent.
  const auto arrived = f.capture.requests();
  ASSERT_EQ(arrived.size(), expected.size());
  // The recorder sees requests before they leave and the server sees them on arrival; the server's
  // path has no origin, so it is compared with the expected URL directly.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(arrived[i].method, expected[i].method);
    EXPECT_EQ(arrived[i].path, expected[i].url);
    EXPECT_EQ(arrived[i].body, expected[i].body);
  }

  // Query encoding and the derived acknowledgement key of a negative sequence.
  f.capture.enqueue(json_reply(R"({"changes":[],"latestServerSeq":0,"hasMore":false})"));
  // The workspace id is chosen for its encoding: the blank becomes +, the slash %2F, and é its two
  // UTF-8 bytes %C3%A9.
  ASSERT_TRUE(c.client->pull_changes(PullChangesQuery{"w s/é", 7, 2}).has_value());
  EXPECT_EQ(local(f.recorder->sent().back()).url,
            "/v1/sync/changes:pull?workspaceId=w+s%2F%C3%A9&after=7&limit=2");
  f.capture.enqueue(json_reply(R"({"serverSeq":-5})"));
  auto acked = c.client->acknowledge_changes("dev-1", AcknowledgeChangesRequest{"ws-1", -5});
  ASSERT_TRUE(acked.has_value());
  const Wire ack = f.recorder->sent().back();
  // Index 3 is the idempotency key, after authorization, accept and device id. The double dash is
  // the separator followed by the minus sign of -5.
  EXPECT_EQ(ack.headers[3],
            (std::pair<std::string, std::string>{"idempotency-key", "sync-ack-ws-1--5"}));
  EXPECT_EQ(ack.body, R"({"workspaceId":"ws-1","serverSeq":-5})");
  // A reply of false is still a successful call; the result's presence is tested, not its value.
  // The & in the operation id must become %26, or it would start another query parameter.
  f.capture.enqueue(json_reply(R"({"revoked":false})"));
  ASSERT_TRUE(c.client->revoke_public_share_remote("doc-1", -7, "op a&b").has_value());
  EXPECT_EQ(local(f.recorder->sent().back()).url,
            "/v1/shares/doc-1?expectedGeneration=-7&expectedOperationId=op+a%26b");
}

// The replies here are valid JSON with the expected members, so a refusal comes from the
// operation's own checks and not from decoding.
TEST(SyncOperationsChecks, RepliesThatDecodeButBreakTheOperationsChecks) {
  testing::SignedInSync f;
  const auto c = f.connect_capture();
  const ClaimWorkspaceRequest claim{"claim-1", "guest-1", kManifest};
  // An empty `error` means the reply is accepted and its values must come through unchanged.
  struct ClaimCase {
    int status;
    std::string workspace;
    bool claimed;
    std::optional<Kind> error;
  };
  // Status 202 is refused even though it is in the success range and its body is good. The
  // remaining refusals have status 201 and differ in the workspace id: empty, with a slash, with a
  // blank, or 161 characters long.
  const std::vector<ClaimCase> claims = {
      {201, "ws-1", true, std::nullopt},
      {200, "ws-1", false, std::nullopt},  // handed on; the claim step decides
      {202, "ws-1", true, Kind::RemoteRejected},
      {201, "", true, Kind::Protocol},
      {201, "a/b", true, Kind::Protocol},
      {201, "a b", true, Kind::Protocol},
      {201, std::string(161, 'w'), true, Kind::Protocol},
  };
  for (const ClaimCase& k : claims) {
    SCOPED_TRACE(k.workspace + " " + std::to_string(k.status));
    f.capture.enqueue(json_reply(R"({"workspaceId":")" + k.workspace + R"(","claimed":)" +
                                     (k.claimed ? "true" : "false") + "}",
                                 k.status));
    auto answer = c.client->claim_workspace("dev-1", claim);
    if (k.error) {
      // Fatal, because error() may not be read from a result that holds a value.
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().kind, *k.error);
    } else {
      ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
      EXPECT_EQ(answer->workspace_id, k.workspace);
      EXPECT_EQ(answer->claimed, k.claimed);
    }
  }

  const RegisterDeviceRequest registration{"dev-1", "Kez Orbel PC", "Windows", "1"};
  // The reply must repeat the registered id exactly; the same letters in upper case count as
  // another device.
  f.capture.enqueue(json_reply(R"({"id":"DEV-1"})"));
  auto upper = c.client->register_device("dev-1", registration);
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error().kind, Kind::Protocol);
  f.capture.enqueue(json_reply(R"({"id":"dev-1"})"));
  EXPECT_TRUE(c.client->register_device("dev-1", registration).has_value());
}

// The document id becomes a path segment of the share URL, so the three client operations and
// fetch_public_share must all refuse these ids.
TEST(SyncOperationsChecks, IdsThatWouldChangeTheSharePathAreRefusedUnsent) {
  testing::SignedInSync f;
  const auto c = f.connect_capture();
  // Put into the path unescaped, ".." would step up a level, "/" would add a segment, "?" would
  // begin a query and "#" a fragment, while an empty id would leave no segment at all.
  for (const std::string& id :
       std::vector<std::string>{".", "..", "...", "a/b", "a?b", "a#b", "", std::string(161, 'd')}) {
    SCOPED_TRACE(id);
    auto got = c.client->get_public_share(id);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, Kind::Protocol);
    auto published =
        c.client->publish_public_share(id, PublishPublicShareRequest{"ws", 1, "# A", "op", {}, {}});
    ASSERT_FALSE(published.has_value());
    EXPECT_EQ(published.error().kind, Kind::Protocol);
    auto revoked = c.client->revoke_public_share_remote(id, 1, "op");
    ASSERT_FALSE(revoked.has_value());
    EXPECT_EQ(revoked.error().kind, Kind::Protocol);
    auto fetched = fetch_public_share(c, id);
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error().kind, Kind::Protocol);
  }
  // No replies were queued and no request arrived, which shows the refusals happen before sending
  // and do not come from a server's answer.
  EXPECT_EQ(f.capture.request_count(), 0u);
}

TEST(SyncOperationsChecks, SharesAreCheckedAgainstTheRequestedDocument) {
  // Also marks what is still allowed: generation 1, revision 0, and a timestamp with a blank, a
  // fraction and an offset. 16:30:00.125+08:00 is 08:30:00.125 UTC, so the update lies 125
  // milliseconds after publication.
  const PublicShareMetadata good{"share-1",
                                 "Doc-1",
                                 "op-1",
                                 "active",
                                 1,
                                 0,
                                 "2025-03-01T08:30:00Z",
                                 "2025-03-01 16:30:00.125+08:00"};
  EXPECT_TRUE(check_public_share_metadata(good, "Doc-1"));
  struct Bad {
    const char* name;
    PublicShareMetadata share;
    // Only the first case overrides this; its share is good in itself and fails because another
    // document was asked for.
    std::string expected = "Doc-1";
  };
  // Changes a copy of the good share, so each case built with it breaks one field and the refusal
  // can be put down to that field.
  auto with = [&](auto change) {
    PublicShareMetadata share = good;
    change(share);
    return share;
  };
  // The boundaries sit right beside the good values: generation 0 against 1, revision -1 against
  // 0. Status is case-sensitive, and a timestamp needs both a time and an offset.
  const std::vector<Bad> bad = {
      {"document id in other case", good, "doc-1"},
      {"share id not an id", with([](auto& s) { s.share_id = "a b"; })},
      {"operation id empty", with([](auto& s) { s.operation_id = ""; })},
      {"status unknown", with([](auto& s) { s.status = "Active"; })},
      {"generation 0", with([](auto& s) { s.generation = 0; })},
      {"negative revision", with([](auto& s) { s.published_revision = -1; })},
      {"a date alone", with([](auto& s) { s.published_at = "2025-03-01"; })},
      {"no offset", with([](auto& s) { s.updated_at = "2025-03-01T08:30:00"; })},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    auto checked = check_public_share_metadata(b.share, b.expected);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind, Kind::Protocol);
  }
  // Revoked is a valid status, so the check passes a share that is no longer public; callers that
  // need a live one must look at the status themselves.
  EXPECT_TRUE(check_public_share_metadata(with([](auto& s) { s.status = "revoked"; }), "Doc-1"));

  // Through the client: a share that fails the check never reaches the caller.
  testing::SignedInSync f;
  const auto c = f.connect_capture();
  // This share is well formed in every field; it is refused because it belongs to doc-2 while
  // doc-1 was requested.
  f.capture.enqueue(json_reply(
      R"({"share":{"shareId":"s1","documentId":"doc-2","operationId":"op-1","status":"active",)"
      R"("generation":1,"publishedRevision":2,"publishedAt":"2025-03-01T08:30:00Z",)"
      R"("updatedAt":"2025-03-01T08:30:00Z"}})"));
  auto fetched = fetch_public_share(c, "doc-1");
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error().kind, Kind::Protocol);
  // A null share means there is none, which must come back as an empty optional without running
  // into the metadata check.
  f.capture.enqueue(json_reply(R"({"share":null})"));
  auto none = fetch_public_share(c, "doc-1");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace orbel::desktop::workspace_sync
