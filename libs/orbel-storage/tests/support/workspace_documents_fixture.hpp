#pragma once
// A fresh in-memory workspace with a fake clock, and documents stored into it through the
// ordinary document writers.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orbel/core/base/time.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/workspace/open.hpp"

namespace orbel::storage::testing {

// The message of an InvalidData error, else the error's display sentence.
inline std::string text_of(const StorageError& error) {
  return error.kind == StorageError::Kind::InvalidData ? error.message : error.to_string();
}

// 2023-11-14T22:13:20Z
inline constexpr std::int64_t kFixtureEpoch = 1'700'000'000;

class WorkspaceDocumentsFixture : public ::testing::Test {
 protected:
  WorkspaceDocumentsFixture()
      : clock_(*core::Timestamp::from_unix(kFixtureEpoch, 0)), repository_(open(clock_)) {}

  static DocumentRepository open(const core::Clock& clock) {
    auto repository = open_memory_database(clock);
    if (!repository) throw std::runtime_error(repository.error().to_string());
    return std::move(*repository);
  }

  Connection& conn() { return repository_.connection(); }
  const std::string& workspace_id() const { return repository_.default_workspace_id(); }

  // A block with plain `content` and nothing else (no body, no Markdown source).
  static core::Block plain_block(std::string id, std::string content,
                                 core::BlockKind kind = core::BlockKind::Paragraph) {
    core::BlockContent c;
    c.kind = kind;
    c.content = std::move(content);
    auto block = core::new_block_with_id(std::move(id), std::move(c));
    if (!block) throw std::runtime_error(block.error().to_string());
    return std::move(*block);
  }

  // A document of the default workspace (unless `workspace` is given) with these blocks.
  core::Document document(std::string id, std::vector<core::Block> blocks,
                          std::string title = "Notes") {
    core::Document d;
    d.id = std::move(id);
    d.workspace_id = workspace_id();
    d.title = std::move(title);
    d.blocks = std::move(blocks);
    d.created_at = clock_.now();
    d.updated_at = clock_.now();
    return d;
  }

  // Stores `d` (row and blocks) in one transaction.
  void store(const core::Document& d, bool is_inbox = false) {
    auto stored = run_write_transaction(conn(), [&](Connection& c) -> StorageStatus {
      if (auto row = insert_document_row(c, d, is_inbox); !row) return row;
      return write_document_blocks(c, d, clock_);
    });
    if (!stored) throw std::runtime_error(stored.error().to_string());
  }

  // Stores a document of `count` plain blocks "<id>-<i>" holding `content`.
  core::Document store_blocks(std::string id, std::size_t count, const std::string& content) {
    std::vector<core::Block> blocks;
    blocks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      blocks.push_back(plain_block(id + "-" + std::to_string(i), content));
    }
    core::Document d = document(std::move(id), std::move(blocks));
    store(d);
    return d;
  }

  // Runs one statement, which must succeed.
  void sql(std::string_view text, std::initializer_list<Param> params = {}) {
    auto done = conn().execute(text, params);
    if (!done) throw std::runtime_error(done.error().to_string());
  }

  core::FakeClock clock_;
  DocumentRepository repository_;
};

}  // namespace orbel::storage::testing
