// The shared sync steps against the fake sync service: argument checks that send nothing, the
// claim reply that is not a claim in effect, device registration, register and cycle, the key
// version refresh, the claim journal, and the round's database steps under a changed profile.

#include "workspace_sync/sync_steps.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbel/core/crypto/base64.hpp"
#include "orbel/storage/sync/claim_journal.hpp"
#include "workspace_sync/pull_apply.hpp"
#include "workspace_sync/sync_devices.hpp"
#include "workspace_sync/workspace_steps.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

using Kind = SyncError::Kind;
using orbel::testing::SyncFault;
using orbel::testing::SyncFaultKind;
using orbel::testing::SyncOperation;
using testing::need;

// Sixty-four lower-case characters, a form the claim call accepts. Refusal cases that use it
// therefore fail for the argument their name gives.
const std::string kHash(64, 'a');

// The variable is changed between two connects on the same fixture, so the origin has to be read
// at each connect and not once at start-up.
TEST(SyncSteps, ConnectingWithAnUnusableOriginIsTheConfigurationAnswer) {
  testing::SignedInSync f;
  f.env.set(std::string(kSyncUrlVariable), "http://127.0.0.1:9/");
  auto refused = connect_sync_service(f.context());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "SYNC_NOT_CONFIGURED");
  EXPECT_TRUE(refused.error().diagnostic_id.has_value());

  f.env.set(std::string(kSyncUrlVariable), f.sync.origin());
  auto connected = connect_sync_service(f.context());
  ASSERT_TRUE(connected.has_value());
  EXPECT_EQ(connected->user_id, f.user_id());
  EXPECT_EQ(connected->device_id.size(), 69u);
}

TEST(SyncSteps, ArgumentsOutsideTheirRulesAreRefusedWithoutARequest) {
  testing::SignedInSync f;
  // The workspace is created directly at the fake, not through the client, so it does not show up
  // among the recorder's sent requests checked below.
  f.sync.ensure_workspace(f.user_id());
  const SyncServiceConnection connection = f.connect();
  // Each row breaks one rule and keeps the other arguments valid. If a rule were dropped, the call
  // would go out and only that row's trace would show the failure.
  const struct {
    const char* name;
    std::string claim_id, guest, hash;
  } claims[] = {
      {"an upper-case hash", "claim-1", "guest-1", std::string(64, 'A')},
      {"a short hash", "claim-1", "guest-1", std::string(63, 'a')},
      {"a claim id with a slash", "claim/1", "guest-1", kHash},
      {"an empty guest workspace", "claim-1", "", kHash},
      {"a claim id of 161 bytes", std::string(161, 'c'), "guest-1", kHash},
  };
  for (const auto& c : claims) {
    SCOPED_TRACE(c.name);
    auto refused = claim_remote_workspace(connection, c.claim_id, c.guest, c.hash);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::Protocol);
  }
  // Blank names are judged by Unicode white space as well as ASCII: U+3000 and U+00A0 alone do not
  // make a name. U+0085 takes two bytes in UTF-8, both above the ASCII control range, so a check
  // of single bytes below 0x20 would miss it.
  const struct {
    const char* name;
    std::string device_name, platform, version;
  } registrations[] = {
      {"a name of 121 bytes", std::string(121, 'n'), "Windows", "0.1.64"},
      {"a name of blanks", " \t ", "Windows", "0.1.64"},
      {"a name of Unicode white space", "\u3000\u00a0", "Windows", "0.1.64"},
      {"a control character", "PC\x07", "Windows", "0.1.64"},
      {"a C1 control character", "PC\u0085x", "Windows", "0.1.64"},
      {"an empty name", "", "Windows", "0.1.64"},
      {"a platform with a space", "PC", "Win dows", "0.1.64"},
      {"an empty version", "PC", "Windows", ""},
      {"a version of 41 bytes", "PC", "Windows", std::string(41, '1')},
  };
  for (const auto& r : registrations) {
    SCOPED_TRACE(r.name);
    auto refused = register_sync_device(connection, r.device_name, r.platform, r.version);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, Kind::Protocol);
  }
  // Covers both tables: a Protocol error alone could also come from a bad reply, and the empty
  // record shows that the arguments were refused locally.
  EXPECT_TRUE(f.recorder->sent().empty());

  // The accepted edge of the name limit: 118 letters plus "é", which is two bytes in UTF-8, make
  // 120 bytes, while the 121-byte name above was refused.
  ASSERT_TRUE(register_sync_device(connection, std::string(118, 'n') + "é", "Windows", "0.1.64"));
  const auto devices = f.sync.devices(f.user_id());
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device_id, connection.device_id);
  EXPECT_EQ(devices[0].platform, "Windows");
}

// The service answers this claim, but says it is not in effect. The client must turn that reply
// into a RemoteRejected error with its own code; taken as a success, it would bind a workspace the
// account does not hold.
TEST(SyncSteps, AClaimThatIsNotInEffectIsNotTakenForOne) {
  testing::SignedInSync f;
  const SyncServiceConnection connection = f.connect();
  f.sync.set_claimed(false);
  auto not_in_effect = claim_remote_workspace(connection, "claim-1", "guest-1", kHash);
  ASSERT_FALSE(not_in_effect.has_value());
  EXPECT_EQ(not_in_effect.error().kind, Kind::RemoteRejected);
  EXPECT_EQ(not_in_effect.error().remote_code, kClaimNotInEffect);

  // A later claim (under its own id: the service keeps the first answer of an id) takes effect.
  f.sync.set_claimed(true);
  auto claimed = claim_remote_workspace(connection, "claim-2", "guest-1", kHash);
  ASSERT_TRUE(claimed.has_value()) << claimed.error().to_string();
  EXPECT_EQ(*claimed, f.sync.workspace_of(f.user_id()));
}

// Registration comes first and the cycle runs only if it succeeds. The function reports by bool
// alone, so the test reads the effects from the service's changes, the local outbox and the pull
// count.
TEST(SyncSteps, RegisterAndPushRunsACycleAndTellsFailureAsFalse) {
  testing::SignedInSync f;
  const std::string workspace = f.sync.ensure_workspace(f.user_id());
  testing::SyncDevice device(f, workspace, "device-a", testing::SyncDevice::Form::Direct);
  // Gives the cycle something to push; without it the changes at the service could stay empty.
  const std::string doc = device.create_document("Claimed", "text");

  bool pushed = device.with_repository([&](storage::DocumentRepository& repository) {
    return register_device_and_push(device.connection(), repository, workspace);
  });
  EXPECT_TRUE(pushed);
  EXPECT_GE(f.sync.changes(workspace).size(), 1u);
  // An empty outbox shows that the pushed entries were also settled locally, not just sent.
  EXPECT_EQ(device.count("SELECT count(*) FROM sync_outbox"), 0);

  f.sync.inject(SyncFault{SyncFaultKind::Status, SyncOperation::RegisterDevice});
  // The first push has already pulled, so the count is compared with this value and not with zero.
  const auto pulls = f.sync.request_counts()[SyncOperation::Pull];
  bool failed = device.with_repository([&](storage::DocumentRepository& repository) {
    return register_device_and_push(device.connection(), repository, workspace);
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(f.sync.request_counts()[SyncOperation::Pull], pulls);  // no cycle after it
}

TEST(SyncSteps, TheKeyVersionRefreshStoresTheServicesVersion) {
  testing::SignedInSync f;
  const std::string workspace = f.sync.ensure_workspace(f.user_id());
  testing::SyncDevice device(f, workspace, "device-a", testing::SyncDevice::Form::Direct);
  // Reads the stored profile state afresh on each call, so the checks see what the refresh wrote
  // and not its return value alone.
  auto key_version = [&] {
    return device.with_repository([](storage::DocumentRepository& repository) {
      return need(storage::get_profile_state(repository)).key_version;
    });
  };
  // A well-formed key: 32 bytes are the 256 bits AES-256 needs. Its version, 3, is the value
  // expected in the profile afterwards.
  orbel::testing::RecoveryKey key{"AES-256-GCM", 3,
                                  core::base64_encode(std::vector<std::uint8_t>(32, 3))};
  ASSERT_TRUE(f.sync.set_recovery_key(workspace, key));
  auto refresh = [&] {
    return device.with_repository([&](storage::DocumentRepository& repository) {
      return refresh_workspace_key_version(device.connection(), repository, f.user_id(),
                                           workspace);
    });
  };
  EXPECT_TRUE(refresh());
  EXPECT_EQ(key_version(), 3);

  key.key_version = 4;
  // One byte short, 248 bits, under the newer version 4. The fake accepts it, so the refusal has
  // to come from the client, and the stored version must stay at 3: a version may not be recorded
  // for a key that cannot be used.
  key.recovery_key = core::base64_encode(std::vector<std::uint8_t>(31, 3));
  ASSERT_TRUE(f.sync.set_recovery_key(workspace, key));
  EXPECT_FALSE(refresh());
  EXPECT_EQ(key_version(), 3);

  // Another account's binding is not overwritten.
  EXPECT_FALSE(device.with_repository([&](storage::DocumentRepository& repository) {
    return refresh_workspace_key_version(device.connection(), repository, "user-other",
                                         workspace);
  }));
}

// Works on an in-memory database without any service, so the reconciliation relies on the journal
// and the profile binding alone.
TEST(SyncSteps, ReconcilingTheJournalMarksLocallyCommittedClaimsSynced) {
  core::FakeClock clock{*core::parse_rfc3339("2025-03-01T08:30:00Z")};
  auto repository = need(storage::open_memory_database(clock));
  // These three calls follow the order of a claim: journal entry, remote workspace recorded,
  // profile bound to it. They stop before the entry is marked synced, which is the state the
  // reconciliation has to finish.
  need(storage::begin_guest_claim(repository, "claim-1", "user-1", kHash));
  need(storage::mark_claim_journal_remote_claimed(repository, "claim-1", "ws-1"));
  need(storage::bind_profile_to_claimed_workspace(repository, "claim-1"));
  reconcile_claim_journal(repository);
  EXPECT_EQ(need(storage::get_claim_journal_entry(repository, "claim-1"))->status,
            storage::ClaimStatus::Synced);
  EXPECT_TRUE(need(storage::list_unsynced_claim_ids(repository)).empty());
}

TEST(SyncWorkspaceSteps, EveryStepChecksTheRoundsIdentityFirst) {
  testing::SignedInSync f;
  const std::string workspace = f.sync.ensure_workspace(f.user_id());
  testing::SyncDevice device(f, workspace, "device-a", testing::SyncDevice::Form::Locked);
  const std::string doc = device.create_document("Doc", "text");
  SyncIdentity stale = device.identity();
  // A difference of one in the generation is enough to make the identity stale; the rest of it
  // still matches the device.
  stale.generation += 1;
  SyncCycleReport report;

  // Taken after the device is set up, so that only requests made by the steps below are counted.
  const auto before = f.sync.requests().size();
  EXPECT_EQ(with_sync_workspace_device_state(device.access(), stale).error().kind,
            Kind::ProfileChanged);
  EXPECT_EQ(with_sync_workspace_stage_outbox(device.access(), stale).error().kind,
            Kind::ProfileChanged);
  EXPECT_EQ(with_sync_workspace_ack_server_seq(device.access(), stale, 0).error().kind,
            Kind::ProfileChanged);
  EXPECT_EQ(with_sync_workspace_mark_claim_synced(device.access(), stale).error().kind,
            Kind::ProfileChanged);
  // The page is empty and would change nothing, yet the call is refused: the identity is checked
  // before the content is looked at.
  EXPECT_EQ(with_sync_workspace_apply_pulled_page(device.access(), stale, {}, 0, report)
                .error()
                .kind,
            Kind::ProfileChanged);
  auto cycle = sync_push_pull_cycle(device.access(), stale, device.connection(), workspace);
  ASSERT_FALSE(cycle.has_value());
  EXPECT_EQ(cycle.error().kind, Kind::ProfileChanged);
  // The document created above was waiting to be staged, so an empty outbox proves that the
  // refused staging wrote nothing.
  EXPECT_EQ(device.count("SELECT count(*) FROM sync_outbox"), 0);
  // Only the key was fetched: the first database step refused before the first pull.
  EXPECT_EQ(f.sync.requests().size(), before + 1);

  // Under the round's identity: staging gives the document, and an acknowledgement beyond the
  // pulled range is the storage refusal.
  const auto staged = with_sync_workspace_stage_outbox(device.access(), device.identity());
  ASSERT_TRUE(staged.has_value());
  EXPECT_FALSE(staged->empty());
  // This device has pulled nothing, so sequence 5 lies beyond its range. The Storage kind, in
  // place of ProfileChanged, shows that the identity check passed and the storage rule refused.
  auto beyond = with_sync_workspace_ack_server_seq(device.access(), device.identity(), 5);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().kind, Kind::Storage);
  EXPECT_TRUE(with_sync_workspace_mark_claim_synced(device.access(), device.identity()));
}

}  // namespace
}  // namespace orbel::desktop::workspace_sync
