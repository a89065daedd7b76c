#pragma once
// An application state over an in-memory workspace database (or one on a file), with helpers to
// store documents whose paragraphs the discovery searches find, and to count what a task start
// stored.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/stored_workspace.hpp"
#include "command/app_state.hpp"
#include "command/command_error.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace orbel::desktop::task_runtime::testing {

using agent::testing::must;

inline void expect_error(const commands::CommandError& error, std::string_view code,
                         std::string_view message) {
  EXPECT_EQ(error.code, code);
  EXPECT_EQ(error.message, message);
  EXPECT_FALSE(error.diagnostic_id);
}

class WorkspaceFixture : public ::testing::Test {
 protected:
  // On a file, the searches run on connections of their own beside the repository's.
  explicit WorkspaceFixture(bool on_file = false)
      : clock_(*core::Timestamp::from_unix(1'700'000'000, 0)),
        state_(commands::AppStateParts{open_database(on_file), "/sources"}) {}

  storage::DocumentRepository& repository() { return *state_.document_repository.lock().value(); }
  const std::string& workspace() { return repository().default_workspace_id(); }

  // Document `id` titled "Notes <id>" with one paragraph per text (blocks "<id>-b<i>").
  core::Document store(const std::string& id, const std::vector<std::string>& paragraphs,
                       core::DocumentStatus status = core::DocumentStatus::Active) {
    auto guard = state_.document_repository.lock();
    storage::DocumentRepository& repo = **guard;
    core::Document d;
    d.id = id;
    d.workspace_id = repo.default_workspace_id();
    d.title = "Notes " + id;
    d.revision = 1;
    d.status = status;
    d.created_at = d.updated_at = clock_.now();
    for (std::size_t i = 0; i < paragraphs.size(); ++i) {
      core::BlockContent content;
      content.content = paragraphs[i];
      d.blocks.push_back(
          must_block(core::new_block_with_id(id + "-b" + std::to_string(i), std::move(content))));
    }
    must(storage::insert_document_row(repo.connection(), d, false));
    must(storage::write_document_blocks(repo.connection(), d, clock_));
    return d;
  }

  // Documents "<prefix>00" .. whose one paragraph holds `word`.
  std::vector<std::string> store_many(const std::string& prefix, std::size_t count,
                                      const std::string& word) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < count; ++i) {
      std::string id = prefix + (i < 10 ? "0" : "") + std::to_string(i);
      store(id, {"a note about " + word});
      ids.push_back(std::move(id));
    }
    return ids;
  }

  std::int64_t count(std::string_view table) {
    return *repository().connection().query_one(
        "SELECT count(*) FROM " + std::string(table), {},
        [](const storage::Row& row) { return row.column_i64(0); });
  }

  static core::Block must_block(std::expected<core::Block, core::DomainError> block) {
    if (!block) throw std::runtime_error(block.error().debug_string());
    return std::move(*block);
  }

  storage::DocumentRepository open_database(bool on_file) {
    if (!on_file) return must(storage::open_memory_database(clock_));
    return must(storage::open_workspace_database(dir_ / "workspace.sqlite3", true, clock_));
  }

  orbel::testing::TempDir dir_;
  core::FakeClock clock_;
  commands::AppState state_;
};

}  // namespace orbel::desktop::task_runtime::testing
