/*
 * Sets up everything a sync test needs from one device in a single constructor: an in-memory
 * database bound to the account, the application state that takes ownership of it, an active
 * profile and a registered service connection. Later database work goes through with_repository,
 * or through cycle, and both reach the repository by locking the one inside the application state.
 * Tests usually create or edit a document, run a cycle, then read back the text, the device state
 * or a row count. Setup steps go through need, so a storage failure throws out of the helper
 * instead of returning an error.
 */
#pragma once
// Devices of one account syncing through the fake sync service over the real account transport:
// each device is its own workspace database (its own workspace and device ids) with its own sync
// device id, bound to the account's remote workspace and registered with the service. A device
// runs cycles in the locked form (its database inside an application state, under the round's
// identity) or in the direct form.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "command/app_state.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/sync/outbox.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "workspace_profiles/active_profile.hpp"
#include "workspace_sync/sync_cycle.hpp"
#include "workspace_sync/sync_steps.hpp"
#include "workspace_sync/sync_test_support.hpp"

namespace orbel::desktop::workspace_sync::testing {

// Unwraps a result or throws, so helpers can be written without passing errors along; the error
// value itself is dropped. For std::expected<void, E> nothing is returned, which is why the return
// sits behind if constexpr.
template <class T, class E>
T need(std::expected<T, E> result) {
  if (!result) throw std::runtime_error("a test step failed");
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

inline core::BlockContent paragraph(std::string text) {
  core::BlockContent content;
  content.kind = core::BlockKind::Paragraph;
  content.content = std::move(text);
  return content;
}

class SyncDevice {
 public:
  // Selects the branch cycle() takes; nothing else in the device depends on it.
  enum class Form { Locked, Direct };

  SyncDevice(SignedInSync& account, const std::string& workspace, std::string installation,
             Form form)
      : form_(form), workspace_(workspace) {
    auto repository = need(storage::open_memory_database(clock_));
    // Binding comes before the generation is read below, so identity_ describes the database as it
    // is once it belongs to this user and workspace.
    need(storage::bind_account_profile_without_key_version(repository, account.user_id(),
                                                           workspace));
    // Has to run while `repository` is still held here, because the next statement moves it into
    // the application state. An installation of "a" gives the profile id "profile-a", so devices
    // in one test need different installation strings.
    identity_ = SyncIdentity{"profile-" + installation, account.user_id(), workspace,
                             need(storage::get_profile_state(repository)).generation};
    state_ = std::make_unique<commands::AppState>(
        commands::AppStateParts{std::move(repository), "/tmp"});
    workspace_profiles::WorkspaceProfile active;
    // The active profile carries the same id as identity_, so the two agree on which profile the
    // device runs under.
    active.profile_id = identity_.profile_id;
    active.account_subject_hash = "subject";
    profiles_ = std::make_unique<workspace_profiles::ActiveProfileState>(
        workspace_profiles::ProfileStore{}, active);

    auto context = account.context();
    // Copied out before context.config is moved into the client below; afterwards the config could
    // no longer be relied on to hold it.
    transport_ = context.config.transport;
    auto built = new_sync_service_client(std::move(context.config), context.account_user_id,
                                         account::sync_device_id(installation,
                                                                 context.account_user_id));
    // The result has two layers, an expected around an optional, so both are checked here and both
    // are unwrapped on the next line.
    EXPECT_TRUE(built.has_value() && built->has_value());
    connection_ = std::move(**built);
    EXPECT_TRUE(register_sync_device(connection_, kSyncDeviceName, kSyncDevicePlatform, "0.1.64"));
  }

  // One cycle in the device's form.
  SyncResult<SyncCycleReport> cycle() {
    if (form_ == Form::Locked) {
      // No lock is taken here: this form is handed the state and profiles and does its own access.
      // The direct form below holds the repository lock for the whole cycle.
      return sync_push_pull_cycle({*state_, *profiles_}, identity_, connection_, workspace_);
    }
    auto repository = state_->document_repository.lock();
    ORBEL_TRY(run_sync_cycle_on_repository(connection_, **repository, workspace_));
    // The direct form has no report to pass on, so success gives a default one; tests that look at
    // report contents need the locked form.
    return SyncCycleReport{};
  }

  // Runs `body` on the database under its lock (as a command would).
  template <class F>
  auto with_repository(F&& body) {
    // `body` should work on the repository it is given and not call back into the device's other
    // database methods, which would ask for the same lock again. The plain auto return type yields
    // a value, so no reference into the database leaves the lock.
    auto repository = state_->document_repository.lock();
    return body(**repository);
  }

  // A new document of one paragraph, as the create command stores it (sync status local).
  std::string create_document(const std::string& title, const std::string& text) {
    return with_repository([&](storage::DocumentRepository& repository) {
      core::Document document;
      document.id = "doc-" + core::new_uuid_v7_string();
      document.workspace_id = repository.default_workspace_id();
      document.title = title;
      document.blocks.push_back(*core::new_block(paragraph(text)));
      document.created_at = clock_.now();
      document.updated_at = clock_.now();
      // The row and its blocks are written inside one write transaction, so the document and its
      // content are stored as one unit.
      need(storage::run_write_transaction(
          repository.connection(), [&](storage::Connection& c) -> storage::StorageStatus {
            ORBEL_TRY(storage::insert_document_row(c, document, false));
            return storage::write_document_blocks(c, document, clock_);
          }));
      return document.id;
    });
  }

  // Replaces the text of the document's first block with one local change set.
  void edit(const std::string& document_id, const std::string& text) {
    with_repository([&](storage::DocumentRepository& repository) {
      // Loading and committing happen under one lock, so the base revision and block hash put into
      // the change still match the stored document.
      const auto document = need(storage::require_document(repository, document_id));
      core::ChangeSet change;
      change.id = core::new_uuid_v7_string();
      change.workspace_id = document.workspace_id;
      change.document_id = document.id;
      change.device_id = repository.default_device_id();
      change.base_revision = document.revision;
      // at() throws std::out_of_range for a document without blocks.
      const core::Block& block = document.blocks.at(0);
      change.operations.push_back(core::ReplaceBlock{block.id, block.content_hash,
                                                     paragraph(text)});
      change.created_at = clock_.now();
      need(storage::commit_change_set(repository, change));
    });
  }

  std::optional<core::Document> document(const std::string& document_id) {
    return with_repository([&](storage::DocumentRepository& repository) {
      return need(storage::load_document(repository.connection(), document_id));
    });
  }
  std::string first_text(const std::string& document_id) {
    auto document = this->document(document_id);
    // A missing document and one without blocks both give an empty string; use document() to tell
    // them apart.
    return document && !document->blocks.empty() ? document->blocks[0].content : std::string();
  }
  storage::SyncDeviceState device_state() {
    return with_repository([](storage::DocumentRepository& repository) {
      return need(storage::get_sync_device_state(repository));
    });
  }
  // Returns the first column of the query's row as an integer; the SQL takes no bound parameters.
  std::int64_t count(const std::string& sql) {
    return with_repository([&](storage::DocumentRepository& repository) {
      return need(repository.connection().query_one(
          sql, {}, [](const storage::Row& row) { return row.column_i64(0); }));
    });
  }

  const SyncServiceConnection& connection() const { return connection_; }
  // Leaves transport_ alone, so transport() keeps returning the one taken in the constructor.
  void set_connection(SyncServiceConnection connection) { connection_ = std::move(connection); }
  std::shared_ptr<account::AccountHttpTransport> transport() const { return transport_; }
  const SyncIdentity& identity() const { return identity_; }
  SyncWorkspaceAccess access() { return {*state_, *profiles_}; }
  core::FakeClock& clock() { return clock_; }

 private:
  Form form_;
  std::string workspace_;
  // Declared ahead of state_, so it exists before the constructor opens the database with it and
  // is destroyed after the state that owns that database.
  core::FakeClock clock_{*core::parse_rfc3339("2025-03-01T08:30:00Z")};
  SyncIdentity identity_;
  std::unique_ptr<commands::AppState> state_;
  std::unique_ptr<workspace_profiles::ActiveProfileState> profiles_;
  std::shared_ptr<account::AccountHttpTransport> transport_;
  SyncServiceConnection connection_;
};

}  // namespace orbel::desktop::workspace_sync::testing
