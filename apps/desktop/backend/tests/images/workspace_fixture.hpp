#pragma once
// A workspace for command bodies: a profile directory in a temporary directory with its
// database and (not yet created) sources directory, wrapped in an AppState.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "command/app_state.hpp"
#include "markdown_import/new_document.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "shared/commands_test_support.hpp"

namespace orbel::desktop::testing {

// The clock the databases of these tests are opened with.
inline const core::SystemClock kTestClock{};

class WorkspaceFixture {
 public:
  WorkspaceFixture()
      : profile_(dir_.path() + "/profiles/guest"), sources_(profile_ + "/sources") {
    std::filesystem::create_directories(profile_);
    auto repository =
        storage::open_workspace_database(profile_ + "/workspace.sqlite3", false, kTestClock);
    if (!repository) {
      ADD_FAILURE() << "the workspace database did not open";
      std::abort();
    }
    state_ = std::make_unique<commands::AppState>(
        commands::AppStateParts{std::move(*repository), sources_});
  }

  commands::AppState& state() { return *state_; }
  const std::string& root() const { return dir_.path(); }
  const std::string& profile() const { return profile_; }
  const std::string& sources() const { return sources_; }

  // Runs `fn` with the repository, its lock held.
  template <class Fn>
  auto with_repository(Fn&& fn) {
    auto guard = state_->document_repository.lock_ignoring_poison();
    return fn(*guard);
  }

  std::string workspace_id() {
    return with_repository([](storage::DocumentRepository& r) { return r.default_workspace_id(); });
  }

  // A stored document made from `markdown`.
  core::Document make_document(std::string_view markdown, std::string title = "Doc") {
    auto blocks = core::parse_markdown_blocks(markdown);
    EXPECT_TRUE(blocks);
    return with_repository([&](storage::DocumentRepository& r) {
      auto document = markdown_import::insert_new_document(r, r.default_workspace_id(),
                                                           std::move(title), std::move(*blocks),
                                                           std::nullopt);
      EXPECT_TRUE(document);
      return std::move(*document);
    });
  }

  std::optional<core::Document> load(const std::string& id) {
    return with_repository([&](storage::DocumentRepository& r) {
      auto document = storage::load_document(r.connection(), id);
      EXPECT_TRUE(document);
      return document ? std::move(*document) : std::nullopt;
    });
  }

  // A count from one SQL statement over the database.
  std::int64_t count(const std::string& sql) {
    return with_repository([&](storage::DocumentRepository& r) -> std::int64_t {
      auto value = r.connection().query_one(
          sql, {}, [](const storage::Row& row) { return row.column_i64(0); });
      EXPECT_TRUE(value) << sql;
      return value ? *value : -1;
    });
  }

  // The names in the sources directory, sorted.
  std::vector<std::string> stored_files() const {
    std::vector<std::string> names;
    std::error_code ignored;
    if (!std::filesystem::exists(sources_, ignored)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(sources_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  TempDir dir_;
  std::string profile_;
  std::string sources_;
  std::unique_ptr<commands::AppState> state_;
};

}  // namespace orbel::desktop::testing
