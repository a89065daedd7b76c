/*
 * Builds documents for tests and stores them through the library's own row writers, then reads
 * them back, so a test starts from what the database holds and not from the value it put together.
 * The free functions make content and blocks. The fixture ties them to one repository and one
 * clock: a stored document yields the ids, hashes and revision that a change set must quote, and
 * the commit goes through the same repository. The helpers return values, which gtest's ASSERT
 * macros do not allow in a function, so they report a failed set-up by throwing.
 */
#pragma once
// A workspace database in memory with a fake clock, and the few builders the document, change
// set and lifecycle tests share: blocks, stored documents, change sets and row reads.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/document/change_set.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/workspace/open.hpp"

namespace orbel::storage::testing {

// Throws on text that does not parse, so it can serve in an initialiser such as the one of clock_,
// where no assertion could stand.
inline core::Timestamp at(std::string_view rfc3339) {
  auto t = core::parse_rfc3339(rfc3339);
  if (!t) throw std::runtime_error("bad test timestamp");
  return *t;
}

inline core::BlockContent paragraph_content(std::string text) {
  core::BlockContent content;
  content.kind = core::BlockKind::Paragraph;
  content.content = std::move(text);
  return content;
}

// The caller picks the id, which lets a test name the row directly in SQL. Ids are unique across
// documents, so a second document in the same database needs ids of its own.
inline core::Block block_with_id(std::string id, std::string text) {
  auto block = core::new_block_with_id(std::move(id), paragraph_content(std::move(text)));
  if (!block) throw std::runtime_error(block.error().to_string());
  return std::move(*block);
}

// A fresh id on every call: two paragraphs with the same text are still two different blocks.
inline core::Block paragraph(std::string text) {
  return block_with_id(core::new_uuid_v7_string(), std::move(text));
}

class DocumentStoreTest : public ::testing::Test {
 protected:
  DocumentStoreTest() : repository_(open()) {}

  DocumentRepository& repo() { return repository_; }
  Connection& conn() { return repository_.connection(); }
  const std::string& workspace() { return repository_.default_workspace_id(); }
  const std::string& device() { return repository_.default_device_id(); }

  // A stored document (row and blocks) in the default workspace, as loaded back.
  core::Document store_document(std::vector<core::Block> blocks, std::string title = "Notes",
                                std::string id = core::new_uuid_v7_string()) {
    core::Document document;
    document.id = std::move(id);
    document.workspace_id = workspace();
    document.title = std::move(title);
    document.blocks = std::move(blocks);
    document.created_at = clock_.now();
    document.updated_at = clock_.now();
    // Row and blocks share one transaction, so a failure in either leaves nothing behind for the
    // reload to find.
    expect_ok(run_write_transaction(conn(), [&](Connection& c) -> StorageStatus {
      if (auto done = insert_document_row(c, document, false); !done) return done;
      return write_document_blocks(c, document, clock_);
    }));
    // The answer is the reloaded document, so a test that compares with it later compares stored
    // values with stored values.
    auto loaded = require_document(conn(), document.id);
    if (!loaded) throw std::runtime_error(loaded.error().to_string());
    return std::move(*loaded);
  }

  core::Document load(const std::string& id) {
    auto loaded = require_document(conn(), id);
    if (!loaded) throw std::runtime_error(loaded.error().to_string());
    return std::move(*loaded);
  }

  // A human change set on the default device against the document's current revision.
  core::ChangeSet change_of(const core::Document& document,
                            std::vector<core::PatchOperation> operations) {
    core::ChangeSet change_set;
    change_set.id = core::new_uuid_v7_string();
    change_set.workspace_id = document.workspace_id;
    change_set.document_id = document.id;
    change_set.device_id = device();
    // The revision is the one of the document passed in. To follow one commit with another, pass
    // the document the first commit returned, or the change is refused as stale.
    change_set.base_revision = document.revision;
    change_set.actor = core::ChangeActor::Human;
    change_set.operations = std::move(operations);
    change_set.created_at = clock_.now();
    return change_set;
  }

  // Quotes the block's present hash as the guard, so the block must be as stored when the change
  // is committed.
  static core::PatchOperation replace(const core::Block& block, std::string text) {
    return core::ReplaceBlock{block.id, block.content_hash, paragraph_content(std::move(text))};
  }

  // Commits a change that must succeed.
  CommittedChange commit(const core::ChangeSet& change_set) {
    auto committed = commit_change_set(repo(), change_set);
    if (!committed) throw std::runtime_error(committed.error().debug_string());
    return std::move(*committed);
  }

  // Reads the first column of the result as an integer, so it fits any query that answers with one
  // number, not just COUNT.
  std::int64_t count(std::string_view sql, std::initializer_list<Param> params = {}) {
    auto n = conn().query_one(sql, params, [](const Row& row) { return row.column_i64(0); });
    if (!n) throw std::runtime_error(n.error().to_string());
    return *n;
  }

  std::string text(std::string_view sql, std::initializer_list<Param> params = {}) {
    auto t = conn().query_one(sql, params, [](const Row& row) { return row.column_text(0); });
    if (!t) throw std::runtime_error(t.error().to_string());
    return *t;
  }

  void exec(std::string_view sql, std::initializer_list<Param> params = {}) {
    auto done = conn().execute(sql, params);
    if (!done) throw std::runtime_error(done.error().to_string());
  }

  // Takes a result of any value type and ignores the value. It suits set-up steps; a test that
  // expects a refusal must look at the result itself.
  template <class T>
  static void expect_ok(const StorageResult<T>& result) {
    if (!result) throw std::runtime_error(result.error().debug_string());
  }

  // Time stands still until a test advances it, so stored stamps can be compared exactly with
  // now(). It is declared before repository_ because members are built in order of declaration and
  // open() already hands the clock to the database.
  core::FakeClock clock_{at("2025-03-01T08:30:00Z")};

 private:
  DocumentRepository open() {
    auto repository = open_memory_database(clock_);
    if (!repository) throw std::runtime_error(repository.error().debug_string());
    return std::move(*repository);
  }

  DocumentRepository repository_;
};

}  // namespace orbel::storage::testing
