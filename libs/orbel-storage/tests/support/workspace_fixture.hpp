/*
 * Opens an in-memory database for a test and supplies helpers that write rows and read counts on
 * it. The constructor opens it against a fake clock set to `at(0)`, and the accessors reach the
 * connection and default workspace through that one repository. The helpers turn a failed storage
 * result into a `std::runtime_error`, so a broken setup stops the test instead of letting it run
 * on half-made data.
 */
#pragma once
// A small in-memory workspace for the notebook, workspace and search tests: the default records
// on a fake clock, and documents added straight through the row writers.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orbel/core/base/time.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/workspace/open.hpp"

namespace orbel::storage::testing {

// 2025-03-01T00:00:00Z plus `seconds` and `nanos`.
inline core::Timestamp at(std::int64_t seconds, std::uint32_t nanos = 0) {
  // The result is dereferenced unchecked, so pass only values that `from_unix` accepts. `at(1,
  // 500'000'000)` is 00:00:01.5 on that day.
  return *core::Timestamp::from_unix(1'740'787'200 + seconds, nanos);
}

// Unwraps a result or throws. Unlike the ASSERT macros, which need a function returning void, it
// can stand inside an expression, an initializer or a constructor.
template <class T>
T must(StorageResult<T> result, std::string_view what = "storage call") {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().debug_string());
  return std::move(*result);
}
inline void must(StorageStatus result, std::string_view what = "storage call") {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().debug_string());
}

// What `add_document` stores.
struct DocumentSpec {
  std::string id{};
  std::string title = "Untitled";
  std::vector<std::string> paragraphs{};  // one paragraph block each, ids "{id}-b{i}"
  core::DocumentStatus status = core::DocumentStatus::Active;
  std::optional<std::string> notebook_id{};
  bool is_favorite = false;
  core::Timestamp updated_at = at(0);
  std::optional<std::string> workspace_id{};  // default: the repository's
};

class WorkspaceFixture : public ::testing::Test {
 protected:
  WorkspaceFixture() : clock_(at(0)) {
    auto opened = open_memory_database(clock_);
    if (!opened) throw std::runtime_error("open: " + opened.error().debug_string());
    repository_.emplace(std::move(*opened));
  }

  DocumentRepository& repo() { return *repository_; }
  Connection& conn() { return repository_->connection(); }
  const std::string& workspace() { return repository_->default_workspace_id(); }

  core::Document add_document(const DocumentSpec& spec) {
    core::Document document;
    document.id = spec.id;
    document.workspace_id = spec.workspace_id.value_or(workspace());
    document.notebook_id = spec.notebook_id;
    document.title = spec.title;
    document.revision = 1;
    document.status = spec.status;
    document.is_favorite = spec.is_favorite;
    document.created_at = at(0);
    document.updated_at = spec.updated_at;
    // Block ids count from zero: a document `d` with two paragraphs gets `d-b0` and `d-b1`.
    for (std::size_t i = 0; i < spec.paragraphs.size(); ++i) {
      core::BlockContent content;
      content.content = spec.paragraphs[i];
      auto block = core::new_block_with_id(spec.id + "-b" + std::to_string(i), content);
      if (!block) throw std::runtime_error("block: " + block.error().to_string());
      document.blocks.push_back(std::move(*block));
    }
    must(insert_document_row(conn(), document, false), "insert_document_row");
    must(write_document_blocks(conn(), document, clock_), "write_document_blocks");
    return document;
  }

  // A second workspace, for the cross-workspace rules.
  std::string add_workspace(const std::string& id) {
    auto inserted = conn().execute(
        "INSERT INTO workspaces (id, name, is_default, created_at, updated_at) "
        "VALUES (?1, 'Other', 0, ?2, ?2)",
        {id, stored_timestamp_text(at(0))});
    if (!inserted) throw std::runtime_error("workspace: " + inserted.error().to_string());
    return id;
  }

  void exec(std::string_view sql) {
    if (auto done = conn().exec(sql); !done) {
      throw std::runtime_error("exec: " + done.error().to_string());
    }
  }

  // The query has to yield its number in the first column, as `SELECT COUNT(*)` does; other
  // columns are ignored.
  std::int64_t count(std::string_view sql) {
    auto n = conn().query_one(sql, {}, [](const Row& row) { return row.column_i64(0); });
    if (!n) throw std::runtime_error("count: " + n.error().to_string());
    return *n;
  }

  // The order of these two members counts: the clock exists before the constructor body hands it
  // to the opened database, and it is destroyed after the repository.
  core::FakeClock clock_;
  std::optional<DocumentRepository> repository_;
};

}  // namespace orbel::storage::testing
