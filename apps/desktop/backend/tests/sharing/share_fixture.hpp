/*
 * Prepares a signed-in workspace for each test and wraps the share commands so that a test names
 * only documents. Set-up activates the guest workspace, applies the account session to it and then
 * remembers the service's id for it, which the later lookups of remote shares need. Publishing and
 * revoking pass the signed-in user as the expected one, while the readers fetch the service's
 * copy, the local share row or the pending operation for comparison.
 */
#pragma once
// A device signed in to the account whose first sign-in claimed its guest workspace, talking to
// the fake sync service over TLS as the application does, with the share rows of its workspace
// at hand.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/documents/shares.hpp"
#include "orbel/testing/fake_sync_service.hpp"
#include "sharing/share_commands.hpp"
#include "workspace_sync/account_gate.hpp"
#include "workspace_sync/public_shares.hpp"
#include "workspace_sync/sign_in_switch.hpp"
#include "workspace_sync/sync_devices.hpp"
#include "workspace_sync/workspace_fixture.hpp"

namespace orbel::desktop::sharing::testing {

namespace ws = workspace_sync;
using ws::testing::need;

class ShareFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The order matters: the session is applied to the workspace that is active, and the service
    // is asked for the account's workspace only after that has succeeded.
    fixture_.activate(fixture_.guest());
    auto done =
        ws::apply_account_session_to_workspace(fixture_.access(), user(), account_.context());
    // A fatal failure leaves SetUp here, before the lookup below is dereferenced, and googletest
    // then skips the test's body.
    ASSERT_TRUE(done) << done.error().message;
    remote_ = *account_.sync.workspace_of(user());
  }

  std::string user() { return account_.user_id(); }
  ShareCommandContext context() {
    return {fixture_.state(), fixture_.profiles(), *account_.runtime};
  }
  ws::SyncIdentity identity() {
    return need(ws::verify_account_workspace_identity(fixture_.access(), user()));
  }
  ws::SyncServiceConnection connect() { return account_.connect(); }

  std::string create_document(const std::string& title, const std::string& text) {
    return fixture_.create_document(title, text);
  }
  // A document of one paragraph per text.
  std::string create_document(const std::string& title, const std::vector<std::string>& texts) {
    // The lock is held to the end of the function, so the default workspace id and the insert
    // belong to the same repository state.
    auto repository = fixture_.state().document_repository.lock();
    storage::DocumentRepository& r = **repository;
    core::Document document;
    document.id = "doc-" + core::new_uuid_v7_string();
    document.workspace_id = r.default_workspace_id();
    document.title = title;
    for (const std::string& text : texts) {
      document.blocks.push_back(*core::new_block(ws::testing::paragraph(text)));
    }
    document.created_at = fixture_.clock().now();
    document.updated_at = document.created_at;
    // The document row goes in before its blocks, both in one write transaction, so a failed block
    // write is not meant to leave a document without text.
    need(storage::run_write_transaction(
        r.connection(), [&](storage::Connection& c) -> storage::StorageStatus {
          ORBEL_TRY(storage::insert_document_row(c, document, false));
          return storage::write_document_blocks(c, document, fixture_.clock());
        }));
    return document.id;
  }

  commands::Result<DocumentShareStatus> publish(const std::string& document_id) {
    // To try a user who is not signed in, a test calls the command itself with another id.
    return publish_document_share(context(), document_id, user());
  }
  commands::Result<std::vector<std::string>> revoke(std::vector<std::string> ids) {
    return revoke_shares_for_documents(context(), ids, user());
  }

  // The service's share of the document.
  std::optional<orbel::testing::FakeShare> remote_share(const std::string& document_id) {
    return account_.sync.share(remote_, document_id);
  }
  std::optional<storage::DocumentShareRecord> local_share(const std::string& document_id) {
    auto repository = fixture_.state().document_repository.lock();
    return need(storage::load_document_share_record(**repository, document_id));
  }
  std::optional<storage::PendingShareOperation> pending(const std::string& document_id) {
    auto repository = fixture_.state().document_repository.lock();
    return need(storage::load_pending_share_operation(**repository, document_id));
  }
  // The body runs with the repository locked until it returns. The other helpers take that lock
  // themselves, so call them outside the body.
  template <class F>
  void with_repository(F&& body) {
    auto repository = fixture_.state().document_repository.lock();
    body(**repository);
  }

  std::size_t share_requests() {
    // Only the three share operations are summed, so the sync requests made by signing in do not
    // disturb a check for zero.
    auto counts = account_.sync.request_counts();
    using orbel::testing::SyncOperation;
    return counts[SyncOperation::GetShare] + counts[SyncOperation::PublishShare] +
           counts[SyncOperation::RevokeShare];
  }

  // Members are destroyed in reverse order, so the workspace goes first, while the account and its
  // fake service still exist.
  ws::testing::SignedInSync account_;
  ws::testing::WorkspaceFixture fixture_;
  std::string remote_;
};

}  // namespace orbel::desktop::sharing::testing
