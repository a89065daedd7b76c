#pragma once
// The application state over one workspace profile on disk, as start-up builds it: a profile
// store in a temporary directory, its guest, and an account profile made from a copy of the
// guest when a test asks for one.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "command/app_state.hpp"
#include "orbel/core/base/fs.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"
#include "workspace_profiles/active_profile.hpp"
#include "workspace_profiles/startup.hpp"
#include "workspace_sync/sync_workspace.hpp"

namespace orbel::desktop::workspace_sync::testing {

class WorkspaceFixture {
 public:
  // `fs`: the seam every change of the store goes through (must outlive the fixture).
  explicit WorkspaceFixture(core::Fs& fs = core::default_fs()) : fs_(&fs) { restart_store(); }

  // Opens the store again, as the next start does: interrupted transitions are finished.
  void restart_store() {
    auto opened = workspace_profiles::open_profile_store(*fs_, clock_, dir_.path());
    if (!opened) throw std::runtime_error("open the store: " + opened.error().to_string());
    store_ = std::make_unique<workspace_profiles::ProfileStore>(std::move(*opened));
  }

  // The next start: the store opened again and the profile it resolves made active.
  void restart() {
    profiles_.reset();
    state_.reset();
    restart_store();
    activate(guest());
  }

  const std::string& root() const { return dir_.path(); }
  const workspace_profiles::ProfileStore& store() const { return *store_; }
  const core::Clock& clock() const { return clock_; }

  workspace_profiles::WorkspaceProfile guest() {
    auto profile = workspace_profiles::resolve_active_profile(*store_);
    if (!profile) throw std::runtime_error("resolve the guest");
    return std::move(*profile);
  }

  // The guest's profile dressed as an account profile (same files): enough for the checks that
  // look only at the profile's kind and its database.
  workspace_profiles::WorkspaceProfile account_like(const std::string& subject_hash) {
    auto profile = guest();
    profile.account_subject_hash = subject_hash;
    return profile;
  }

  // As start-up does: `profile`'s database opened and its profile-state row made sure of.
  void activate(const workspace_profiles::WorkspaceProfile& profile) {
    auto repository = storage::open_workspace_database(profile.database_path, false, clock_);
    if (!repository || !storage::ensure_profile_state(*repository)) {
      throw std::runtime_error("open " + profile.database_path);
    }
    state_ = std::make_unique<commands::AppState>(
        commands::AppStateParts{std::move(*repository), profile.sources_directory});
    profiles_ = std::make_unique<workspace_profiles::ActiveProfileState>(*store_, profile);
  }

  commands::AppState& state() { return *state_; }
  workspace_profiles::ActiveProfileState& profiles() { return *profiles_; }
  SyncWorkspaceAccess access() { return SyncWorkspaceAccess{*state_, *profiles_}; }

  // Runs `sql` on the active database.
  void exec(const std::string& sql) {
    auto repository = state_->document_repository.lock();
    ASSERT_TRUE(repository);
    ASSERT_TRUE((**repository).connection().exec(sql)) << sql;
  }

  // A document of one paragraph in the active workspace, as the create command stores it.
  std::string create_document(const std::string& title, const std::string& text) {
    auto repository = state_->document_repository.lock();
    storage::DocumentRepository& r = **repository;
    core::Document document;
    document.id = "doc-" + core::new_uuid_v7_string();
    document.workspace_id = r.default_workspace_id();
    document.title = title;
    core::BlockContent content;
    content.content = text;
    document.blocks.push_back(*core::new_block(std::move(content)));
    document.created_at = clock_.now();
    document.updated_at = document.created_at;
    auto written = storage::run_write_transaction(
        r.connection(), [&](storage::Connection& c) -> storage::StorageStatus {
          ORBEL_TRY(storage::insert_document_row(c, document, false));
          return storage::write_document_blocks(c, document, clock_);
        });
    if (!written) throw std::runtime_error("write the document");
    return document.id;
  }

  std::int64_t count(const std::string& sql) {
    auto repository = state_->document_repository.lock();
    auto value = (**repository).connection().query_one(
        sql, {}, [](const storage::Row& row) { return row.column_i64(0); });
    if (!value) throw std::runtime_error(sql);
    return *value;
  }

  storage::ProfileState profile_state() {
    auto repository = state_->document_repository.lock();
    auto state = storage::get_profile_state(**repository);
    if (!state) throw std::runtime_error("read the profile state");
    return *state;
  }

  void bind(const std::string& user, const std::string& remote_workspace) {
    auto repository = state_->document_repository.lock();
    ASSERT_TRUE(
        storage::bind_account_profile_without_key_version(**repository, user, remote_workspace));
  }

 private:
  orbel::testing::TempDir dir_;
  core::SystemClock clock_;
  core::Fs* fs_;
  std::unique_ptr<workspace_profiles::ProfileStore> store_;
  std::unique_ptr<commands::AppState> state_;
  std::unique_ptr<workspace_profiles::ActiveProfileState> profiles_;
};

}  // namespace orbel::desktop::workspace_sync::testing
