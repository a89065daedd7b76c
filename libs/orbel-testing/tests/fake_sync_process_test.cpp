/*
 * Runs the fake sync service as a separate program and checks that it behaves as one shared
 * service for two devices. Client requests travel over HTTPS as an application would send them,
 * while a control object sets up accounts, injects faults and reads back stored state. The single
 * test builds up state step by step, so later counts and sequences depend on the requests before
 * them. It ends by stopping the process and checking its exit status and the removal of its files.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include "fake_sync_support.hpp"
#include "orbel/testing/fake_sync_control.hpp"

namespace {

using orbel::testing::FakeSyncProcess;
using orbel::testing::RecoveryKey;
using orbel::testing::SyncFault;
using orbel::testing::SyncFaultKind;
using orbel::testing::SyncOperation;
using namespace orbel::testing::sync_test;

// Tells only whether stat succeeds, so a path that cannot be reached also counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Two devices of one account share the service that runs in its own process, while the test
// steers it through the control endpoint.
TEST(FakeSyncProcess, TwoDevicesShareOneServiceThatTheTestSteersAndStops) {
  FakeSyncProcess process(ORBEL_FAKE_SYNC_PROGRAM);
  auto& control = process.control();
  const auto& endpoint = process.endpoint();
  EXPECT_TRUE(endpoint.origin.starts_with("https://127.0.0.1:"));
  // The clients below load this file to verify the service's certificate; its presence now also
  // gives meaning to the check after the stop.
  ASSERT_TRUE(exists(endpoint.ca_file));

  // Tokens have to be made known before use, since both devices sign in with this one.
  ASSERT_TRUE(control.accept_token("token-a", "user-a"));
  {
    Device first(endpoint.origin, endpoint.ca_file, "token-a", "dev-1");
    Device second(endpoint.origin, endpoint.ca_file, "token-a", "dev-2");
    auto claimed = first.claim("claim-1", "guest-1", kManifest);
    ASSERT_TRUE(claimed.has_value());
    ASSERT_EQ(claimed->status, 201) << claimed->body;
    const auto workspace = control.workspace_of("user-a");
    // Two layers are checked: the control call itself can fail, and a successful call can still
    // report that the account has no workspace.
    ASSERT_TRUE(workspace && workspace->has_value()) << (workspace ? "" : workspace.error());
    // The claim already made the workspace, so ensuring it returns the same one and not a second.
    EXPECT_EQ(control.ensure_workspace("user-a"), **workspace);

    ASSERT_TRUE(control.set_recovery_key(**workspace, RecoveryKey{"AES-256-GCM", 3, "a2V5"}));
    // Set through the control and read by a device, which shows that both paths reach the same
    // state.
    EXPECT_EQ(second.recovery_key()->body,
              "{\"algorithm\":\"AES-256-GCM\",\"keyVersion\":3,\"recoveryKey\":\"a2V5\"}");

    ASSERT_EQ(first.register_device()->status, 200);
    ASSERT_EQ(second.register_device()->status, 200);
    const Envelope sealed = envelope(1, 3, "first");
    ASSERT_EQ(
        first.push("sync-push-1", push_body(**workspace, {push_change("c1", 1, sealed)}))->status,
        200);
    auto pulled = second.pull(**workspace, 0);
    ASSERT_TRUE(pulled.has_value());
    // The page names the device that pushed the change, not the one pulling it.
    EXPECT_NE(pulled->body.find("\"deviceId\":\"dev-1\""), std::string::npos);
    ASSERT_EQ(second.ack(**workspace, 1)->status, 200);

    const auto changes = control.changes(**workspace);
    ASSERT_TRUE(changes.has_value()) << changes.error();
    ASSERT_EQ(changes->size(), 1u);
    // The envelope must come back as the exact text that was pushed, through the service and the
    // control's own encoding.
    EXPECT_EQ((*changes)[0].envelope, sealed.text);
    EXPECT_EQ((*changes)[0].device_id, "dev-1");
    const auto acked = control.acknowledged(**workspace, "dev-2");
    ASSERT_TRUE(acked.has_value()) << acked.error();
    EXPECT_EQ(*acked, std::optional<std::int64_t>(1));
    // Pushing a change does not acknowledge it: the first device has sent no ack, so it has none
    // on record.
    EXPECT_EQ(*control.acknowledged(**workspace, "dev-1"), std::nullopt);

    SyncFault busy;
    busy.kind = SyncFaultKind::Status;
    busy.operation = SyncOperation::Pull;
    busy.status = 429;
    busy.code = "RATE_LIMITED";
    busy.retry_after = "2";
    ASSERT_TRUE(control.inject(busy));
    auto limited = second.pull(**workspace, 0);
    EXPECT_EQ(limited->status, 429);
    EXPECT_EQ(limited->header("retry-after"), "2");
    // Injected again but not triggered, so that it is still pending and its fields can be compared
    // after the trip through the control endpoint.
    ASSERT_TRUE(control.inject(busy));
    const auto pending = control.pending_faults();
    ASSERT_TRUE(pending.has_value()) << pending.error();
    ASSERT_EQ(pending->size(), 1u);
    EXPECT_EQ((*pending)[0].operation, SyncOperation::Pull);
    EXPECT_EQ((*pending)[0].status, 429);
    EXPECT_EQ((*pending)[0].code, "RATE_LIMITED");
    EXPECT_EQ((*pending)[0].retry_after, "2");
    // Only the first copy met a pull; the waiting one has not fired.
    EXPECT_EQ(control.faults_fired(), 1u);
    ASSERT_TRUE(control.clear_faults());
    EXPECT_TRUE(control.pending_faults()->empty());
    // Without the clearing above, this pull would have used up the second fault and answered 429.
    EXPECT_EQ(second.pull(**workspace, 0)->status, 200);
    ASSERT_TRUE(control.set_claimed(false));
    // Same guest under a new idempotency key, so this is a fresh request that shows the setting
    // and not a replay of the first claim's answer.
    EXPECT_NE(first.claim("claim-2", "guest-1", kManifest)->body.find("\"claimed\":false"),
              std::string::npos);

    auto published = first.send(
        orbel::net::HttpMethod::Put, "/v1/shares/doc-1",
        {{"x-kez-public-share-version", "2"}, {"content-type", "application/json"}},
        "{\"workspaceId\":\"" + **workspace +
            "\",\"publishedRevision\":2,\"markdown\":\"# T\\n\",\"operationId\":\"op-1\"}");
    ASSERT_EQ(published->status, 201) << published->body;
    const auto share = control.share(**workspace, "doc-1");
    ASSERT_TRUE(share && share->has_value());
    EXPECT_EQ((*share)->generation, 1);
    // The JSON escape in the request has become a real line break, so the service stores decoded
    // text.
    EXPECT_EQ((*share)->markdown, "# T\n");
    // An unpublished document is a successful call with an empty result, not an error.
    EXPECT_EQ(*control.share(**workspace, "doc-2"), std::nullopt);
    const auto devices = control.devices("user-a");
    ASSERT_TRUE(devices.has_value());
    ASSERT_EQ(devices->size(), 2u);
    // Devices are listed in the order they registered, so the second one is at index 1.
    EXPECT_EQ((*devices)[1].device_id, "dev-2");
    EXPECT_EQ((*devices)[1].platform, "Windows");
    const auto counts = control.request_counts();
    ASSERT_TRUE(counts.has_value()) << counts.error();
    // The plain pull, the one refused with 429 and the one after clearing; a faulted request still
    // counts.
    EXPECT_EQ(counts->at(SyncOperation::Pull), 3u);
    EXPECT_EQ(counts->at(SyncOperation::Claim), 2u);

    const auto requests = control.requests();
    ASSERT_TRUE(requests.has_value()) << requests.error();
    ASSERT_FALSE(requests->empty());
    // The first entry is the claim although a control call, accept_token, came before it, because
    // control traffic is left out of the record.
    EXPECT_EQ(requests->front().path, "/v1/workspaces/claim");
    EXPECT_EQ(requests->front().header("idempotency-key"), "claim-1");
    EXPECT_EQ(requests->front().header("authorization"), "Bearer token-a");
    for (const auto& request : *requests) EXPECT_FALSE(request.path.starts_with("/__control/"));

    // Murlo: a change queued through the control lands in the feed at the next Murlo sync,
    // under the importer's device, and the sync answers the has-more the test set.
    const std::vector<orbel::net::HttpHeader> murlo{{"content-type", "application/json"},
                                                    {"x-kez-murlo-preference-version", "1"}};
    ASSERT_EQ(
        first.send(orbel::net::HttpMethod::Post, "/v1/murlo/link", murlo, R"({"grant":"g-1"})")
            ->status,
        200);
    // The envelope is the text pushed earlier, so the feed can be compared with a known value,
    // while the change id is new.
    orbel::testing::MurloFeedChange imported;
    imported.change_id = "murlo-1";
    imported.document_id = "murlo-doc";
    imported.envelope = sealed.text;
    imported.ciphertext_hash = "h-murlo";
    ASSERT_TRUE(control.queue_murlo_change("user-a", imported));
    ASSERT_TRUE(control.set_murlo_has_more("user-a", true));
    auto murlo_sync = first.send(orbel::net::HttpMethod::Post, "/v1/murlo/sync", murlo, "{}");
    ASSERT_EQ(murlo_sync->status, 200) << murlo_sync->body;
    // Queuing alone puts nothing in the reply; the one queued change is reported as imported by
    // the sync that follows it.
    EXPECT_NE(murlo_sync->body.find(R"("imported":1,)"), std::string::npos);
    EXPECT_NE(murlo_sync->body.find(R"("hasMore":true)"), std::string::npos);
    const auto fed = control.changes(**workspace);
    ASSERT_TRUE(fed && !fed->empty());
    // The imported change is appended, so it sits after the one pushed by the first device.
    EXPECT_EQ(fed->back().change_id, "murlo-1");
    EXPECT_EQ(fed->back().device_id, "murlo-cloud-importer");
    EXPECT_EQ(fed->back().envelope, sealed.text);
    ASSERT_TRUE(control.set_murlo_has_more("user-a", false));
    // The earlier sync emptied the queue, so a second one has nothing to import.
    EXPECT_NE(first.send(orbel::net::HttpMethod::Post, "/v1/murlo/sync", murlo, "{}")
                  ->body.find(R"("imported":0,)"),
              std::string::npos);

    // The control endpoint wants its token.
    orbel::testing::FakeSyncControl stranger({endpoint.origin, endpoint.ca_file, "wrong"});
    EXPECT_FALSE(stranger.accept_token("token-x", "user-x"));
  }  // the clients' connections close, as when their processes end

  // Called once the devices in the block above are destroyed, so no client connection is still
  // open while the service shuts down.
  const int status = process.stop();
  EXPECT_TRUE(WIFEXITED(status));
  // WEXITSTATUS has meaning only if the process exited by itself, which is why WIFEXITED is
  // checked first; a process ended by a signal fails there.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(exists(endpoint.ca_file));  // its authority went with it
}

}  // namespace
