// The Murlo commands against the fake account and sync services, with the imports the service
// places into the feed pulled by the round that `sync_murlo_import` runs.

#include "murlo/commands.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "murlo/murlo_fixtures.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/shell/runtime.hpp"
#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/workspace/workspaces.hpp"
#include "workspace_sync/envelope.hpp"
#include "workspace_sync/sign_in_switch.hpp"
#include "workspace_sync/sync_test_support.hpp"
#include "workspace_sync/workspace_fixture.hpp"

namespace orbel::desktop::murlo {
namespace {

using orbel::testing::SyncFault;
using orbel::testing::SyncFaultKind;
using orbel::testing::SyncOperation;
using testing::cloud_result_json;
using testing::import_payload_json;
using testing::ImportParts;

// GoogleTest builds a new fixture for each test, so feed contents, request counts and sessions
// never carry over. Tests that reach the service call sign_in first, then context, and then
// compare the answer text with what the fake services recorded.
class MurloCommandsTest : public ::testing::Test {
 protected:
  // Starts from the guest workspace and applies the account session to it, then keeps the id the
  // sync service gave that user's workspace. A failed ASSERT leaves only this helper, not the test
  // that called it.
  void sign_in() {
    fixture_.activate(fixture_.guest());
    auto done = workspace_sync::apply_account_session_to_workspace(
        fixture_.access(), account_.user_id(), account_.context());
    ASSERT_TRUE(done) << done.error().message;
    remote_ = *account_.sync.workspace_of(account_.user_id());
  }

  // Hands over the shared account runtime, so a session changed after the context was built is
  // still seen by the next command.
  MurloCommandContext context() { return {fixture_.access(), account_.runtime, runtime_}; }

  // The count runs from the start of the test and is not reset between steps, so later
  // expectations are cumulative.
  std::size_t requests(SyncOperation operation) {
    return account_.sync.request_counts()[operation];
  }

  // A Murlo change sealed as the service seals it, waiting for the next Murlo sync.
  void queue(const std::string& change_id, std::string_view kind, const std::string& document,
             const std::string& payload) {
    // Needs sign_in first, because the key is looked up under remote_. Key version 1 is used here
    // and again when the WorkspaceKey is built.
    auto key_record = account_.sync.recovery_key(remote_, 1);
    ASSERT_TRUE(key_record);
    auto bytes = workspace_sync::decode_sync_base64(key_record->recovery_key);
    // The size is checked before the copy, since a longer key would write past the end of the
    // 32-byte array.
    ASSERT_TRUE(bytes && bytes->size() == 32);
    std::array<std::uint8_t, 32> raw{};
    std::copy(bytes->begin(), bytes->end(), raw.begin());
    const workspace_sync::WorkspaceKey key(raw, 1);
    const auto plaintext = workspace_sync::write_inbound_plaintext(3, kind, payload);
    // The change id sealed here is the one the feed change carries below, and the 3 matches the
    // one written into the plaintext.
    auto sealed = workspace_sync::seal_envelope(key, account_.user_id(), remote_, change_id, 3,
                                                plaintext.bytes());
    ASSERT_TRUE(sealed);
    orbel::testing::MurloFeedChange change;
    change.change_id = change_id;
    change.document_id = document;
    change.envelope = workspace_sync::write_encrypted_envelope_json(sealed->envelope);
    change.ciphertext_hash = sealed->ciphertext_hash;
    account_.sync.queue_murlo_change(account_.user_id(), std::move(change));
  }

  // The feed entry is filed under source_document even when the import suggests another document.
  // The second import of the edit test is therefore queued for "murlo-doc" although its copy lands
  // in "murlo-doc-cloud-2".
  void queue_import(const ImportParts& parts) {
    queue(parts.change_id, "murlo_import", parts.source_document, import_payload_json(parts));
  }

  // Takes the repository lock itself, so the tests call it outside the blocks that already hold
  // that lock. A storage error throws, while an id without a document gives an empty optional.
  std::optional<core::Document> document(const std::string& id) {
    auto repository = fixture_.state().document_repository.lock();
    return testing_need(storage::load_document((**repository).connection(), id));
  }
  // Throws instead of using ASSERT, which can't be used in a function that returns a value.
  // GoogleTest reports the exception as a failure of the running test.
  template <class T, class E>
  static T testing_need(std::expected<T, E> result) {
    if (!result) throw std::runtime_error(result.error().to_string());
    return std::move(*result);
  }

  // Members are destroyed in reverse order, so runtime_ goes first and the account services
  // outlive both it and the workspace.
  workspace_sync::testing::SignedInSync account_;
  workspace_sync::testing::WorkspaceFixture fixture_;
  std::string remote_;
  shell::AsyncRuntime runtime_;
};

TEST_F(MurloCommandsTest, AGuestWorkspaceIsRefusedBeforeAnyRequest) {
  fixture_.activate(fixture_.guest());
  const MurloCommandContext c = context();
  // The braces run the commands in the order listed. The code and grant are ones the linking test
  // gets accepted, so the guest workspace is the only ground for refusal.
  const std::vector<commands::Result<std::string>> answers = {
      request_murlo_phone_verification(c),
      verify_murlo_phone_verification(c, "246810"),
      link_murlo_import(c, "murlo-grant-1"),
      sync_murlo_import(c, {}),
      get_murlo_import_status(c),
      set_murlo_import_enabled(c, true),
      revoke_murlo_import(c)};
  for (const auto& answer : answers) {
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "ACCOUNT_LOGIN_REQUIRED");
    EXPECT_EQ(answer.error().message, "请先登录后再同步个人文稿。");
    EXPECT_FALSE(answer.error().diagnostic_id.has_value());
  }
  EXPECT_TRUE(account_.sync.requests().empty());
  EXPECT_EQ(account_.account.hits("POST /api/account/phone-verifications/request"), 0);
  EXPECT_EQ(account_.account.hits("POST /api/account/phone-verifications/verify"), 0);
}

TEST_F(MurloCommandsTest, TheAccountRuntimeRefusesAnotherOrAMissingSessionBeforeAnyRequest) {
  sign_in();
  const MurloCommandContext c = context();
  {
    std::lock_guard lock(account_.runtime->state_mutex);
    // Only the runtime's user changes; the workspace still belongs to the user who signed in. That
    // mismatch gives ACCOUNT_SESSION_CHANGED, not a login error.
    account_.runtime->state.session->user.id = "someone-else";
  }
  auto changed = get_murlo_import_status(c);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().code, "ACCOUNT_SESSION_CHANGED");
  EXPECT_EQ(changed.error().message, "账户会话已切换，请重试操作");
  {
    std::lock_guard lock(account_.runtime->state_mutex);
    account_.runtime->state.session.reset();
  }
  auto missing = verify_murlo_phone_verification(c, "246810");
  ASSERT_FALSE(missing);
  // The code is the same as for a guest workspace but the message differs: here the workspace is
  // signed in and only the session is gone.
  EXPECT_EQ(missing.error().code, "ACCOUNT_LOGIN_REQUIRED");
  EXPECT_EQ(missing.error().message, "需要重新授权");
  // Checked per operation rather than as an empty log, because sign_in may already have sent sync
  // requests.
  EXPECT_EQ(requests(SyncOperation::MurloStatus), 0u);
  EXPECT_EQ(account_.account.hits("POST /api/account/phone-verifications/verify"), 0);
}

TEST_F(MurloCommandsTest, PhoneVerificationThenLinkAndItsRefusals) {
  sign_in();
  const MurloCommandContext c = context();
  auto challenge = request_murlo_phone_verification(c);
  ASSERT_TRUE(challenge) << challenge.error().message;
  EXPECT_EQ(*challenge, R"({"phoneMasked":"138****0000","expiresAt":"2027-01-15T08:05:00Z"})");

  auto bad_code = verify_murlo_phone_verification(c, "12a4");
  ASSERT_FALSE(bad_code);
  EXPECT_EQ(bad_code.error().code, "ACCOUNT_REQUEST_REJECTED");
  // This zero has to be checked before the valid code is sent, and it shows that "12a4" was turned
  // down locally.
  EXPECT_EQ(account_.account.hits("POST /api/account/phone-verifications/verify"), 0);
  auto grant = verify_murlo_phone_verification(c, "246810");
  ASSERT_TRUE(grant) << grant.error().message;
  EXPECT_NE(grant->find(R"("grant":"murlo-grant-1")"), std::string::npos);

  // A blank grant is a protocol error with a diagnostic, and nothing is sent.
  auto blank = link_murlo_import(c, "   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().code, "SYNC_PROTOCOL_ERROR");
  EXPECT_TRUE(blank.error().message.starts_with("云端同步返回了无法识别的数据。"));
  EXPECT_TRUE(blank.error().diagnostic_id.has_value());
  EXPECT_EQ(requests(SyncOperation::MurloLink), 0u);

  // A missing account on the other side is a successful answer with "linked":false and a guide,
  // not an error, and it doesn't stop the next link from working.
  auto none = link_murlo_import(c, "no-murlo-account");
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_NE(none->find(R"("linked":false,"status":"murlo_account_not_found","guide":)"),
            std::string::npos);
  auto linked = link_murlo_import(c, "murlo-grant-1");
  ASSERT_TRUE(linked) << linked.error().message;
  EXPECT_TRUE(
      linked->starts_with(R"({"linked":true,"status":"active","workspaceId":")" + remote_ + "\""));
  // Covers the requests logged so far; the switch, sync and revoke calls below come after this
  // loop.
  for (const auto& request : account_.sync.requests()) {
    if (!request.path.starts_with("/v1/murlo/")) continue;
    EXPECT_EQ(request.header("x-kez-murlo-preference-version"), "1") << request.path;
  }

  // Switched off, a sync is refused by the service; revoking answers the revoked record.
  auto off = set_murlo_import_enabled(c, false);
  ASSERT_TRUE(off) << off.error().message;
  EXPECT_NE(off->find(R"("syncEnabled":false)"), std::string::npos);
  auto paused = sync_murlo_import(c, {});
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().code, "MURLO_SYNC_DISABLED");
  EXPECT_TRUE(paused.error().message.starts_with("Kez·Murlo同步已暂停。"));
  auto revoked = revoke_murlo_import(c);
  ASSERT_TRUE(revoked) << revoked.error().message;
  EXPECT_TRUE(revoked->starts_with(R"({"revoked":true,"linked":false,"status":"revoked")"));
  // After revoking, the status query still succeeds and reports "revoked" instead of failing.
  auto status = get_murlo_import_status(c);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->starts_with(R"({"linked":false,"status":"revoked","importedTasks":0)"));
}

TEST_F(MurloCommandsTest, ASyncBringsTheImportInAndAnEditedDocumentGetsAnUnreadCopy) {
  sign_in();
  const MurloCommandContext c = context();
  ASSERT_TRUE(link_murlo_import(c, "murlo-grant-1"));

  ImportParts first;
  first.change_id = "murlo-change-1";
  first.cloud_result = cloud_result_json(R"(,"todos":[{"text":"发纪要"}])");
  queue_import(first);
  // With more changes announced, a command that looped until the feed was drained would send
  // further requests; the count of 1 below rules that out.
  account_.sync.set_murlo_has_more(account_.user_id(), true);
  int emitted = 0;
  auto synced = sync_murlo_import(c, [&] { ++emitted; });
  ASSERT_TRUE(synced) << synced.error().message;
  EXPECT_NE(synced->find(R"("imported":1,)"), std::string::npos);
  EXPECT_NE(synced->find(R"("hasMore":true)"), std::string::npos);
  EXPECT_EQ(requests(SyncOperation::MurloSync), 1u);  // more to come is the caller's to ask
  EXPECT_EQ(emitted, 1);

  auto imported = document("murlo-doc");
  ASSERT_TRUE(imported);
  // The fixture's title is " 周会 " with a space on each side, so this also shows that the import
  // trims it.
  EXPECT_EQ(imported->title, "周会");
  ASSERT_EQ(imported->blocks.size(), 5u);
  EXPECT_EQ(imported->blocks[2].content, "发纪要");
  {
    // The block limits how long the lock is held, and r is valid only inside it. The new import is
    // expected in both the full and the unread list.
    auto repository = fixture_.state().document_repository.lock();
    auto& r = **repository;
    EXPECT_EQ(testing_need(storage::list_murlo_document_ids(r, r.default_workspace_id())),
              std::vector<std::string>{"murlo-doc"});
    EXPECT_EQ(testing_need(storage::list_unread_murlo_document_ids(r, r.default_workspace_id())),
              std::vector<std::string>{"murlo-doc"});
    // The user edits the imported document.
    core::ChangeSet edit;
    edit.id = core::new_uuid_v7_string();
    edit.workspace_id = r.default_workspace_id();
    edit.document_id = "murlo-doc";
    edit.device_id = r.default_device_id();
    // The edit builds on the revision just loaded, and the rename names the current title as its
    // old value. Once committed, the document counts as edited, which sends the next import down
    // the copy path.
    edit.base_revision = imported->revision;
    edit.operations = {core::RenameDocument{"周会", "我的周会"}};
    edit.created_at = fixture_.clock().now();
    ASSERT_TRUE(storage::commit_change_set(r, edit));
  }

  // A newer cloud version leaves the edited document alone and arrives as an unread copy; a
  // nothing-new sync still tells the windows.
  ImportParts second = first;
  second.change_id = "murlo-change-2";
  second.hash = std::string(64, 'b');
  second.suggested_document = "murlo-doc-cloud-2";
  second.cloud_result = cloud_result_json("", "周会", second.hash);
  queue_import(second);
  ASSERT_TRUE(sync_murlo_import(c, [&] { ++emitted; }));
  ASSERT_TRUE(sync_murlo_import(c, [&] { ++emitted; }));
  // One call from the first sync, one from the sync that made the copy and one from the sync with
  // nothing new make 3.
  EXPECT_EQ(emitted, 3);
  EXPECT_EQ(document("murlo-doc")->title, "我的周会");
  auto copy = document("murlo-doc-cloud-2");
  ASSERT_TRUE(copy);
  // The copy's title comes from the cloud title plus a suffix, not from the user's renamed title.
  EXPECT_EQ(copy->title, "周会（Kez·Murlo云端更新）");
  {
    auto repository = fixture_.state().document_repository.lock();
    auto& r = **repository;
    EXPECT_EQ(testing_need(storage::list_murlo_document_ids(r, r.default_workspace_id())),
              (std::vector<std::string>{"murlo-doc", "murlo-doc-cloud-2"}));
  }
}

TEST_F(MurloCommandsTest, TwoCommandsStartedTogetherAreServedOneAfterTheOther) {
  sign_in();
  SyncFault slow;
  slow.kind = SyncFaultKind::Delay;
  slow.operation = SyncOperation::MurloStatus;
  // The delay must outlast the 500 ms pause below with room to spare: about 2000 ms of it are left
  // when the counts are checked.
  slow.delay = std::chrono::milliseconds(2500);
  account_.sync.inject(slow);
  const MurloCommandContext c = context();
  std::atomic<int> done{0};
  std::thread first([&] {
    EXPECT_TRUE(get_murlo_import_status(c));
    ++done;
  });
  std::thread second([&] {
    EXPECT_TRUE(get_murlo_import_status(c));
    ++done;
  });
  // While the first waits for its answer, the second has not reached the service.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The fake counts a request on arrival, before its delayed answer, so the loop ends while the
  // first command is still waiting. The deadline keeps a command that never sends from hanging the
  // test.
  while (requests(SyncOperation::MurloStatus) == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // EXPECT rather than ASSERT, so a failure still reaches the joins; leaving with a joinable
  // thread would terminate the process.
  EXPECT_EQ(requests(SyncOperation::MurloStatus), 1u);
  EXPECT_EQ(done, 0);
  first.join();
  second.join();
  EXPECT_EQ(requests(SyncOperation::MurloStatus), 2u);
}

}  // namespace
}  // namespace orbel::desktop::murlo
