#pragma once
// Fixture of the block editor tests: an AppState around a private in-memory workspace, documents
// seeded from Markdown, and read-backs of what was stored.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "command/app_state.hpp"
#include "editor/change_framework_internal.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/workspace/open.hpp"

namespace orbel::desktop::editor::testing {

// The clock the databases of these tests are opened with.
inline const core::SystemClock kTestClock{};

class EditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto repository = storage::open_memory_database(kTestClock);
    ASSERT_TRUE(repository.has_value());
    owned_ = std::make_unique<commands::AppState>(
        commands::AppStateParts{std::move(*repository), "/nonexistent/sources"});
    state_ = owned_.get();
  }

  // Makes the tests work on `state` (one that an application manages) instead.
  void use_state(commands::AppState& state) { state_ = &state; }

  commands::AppState& state() { return *state_; }

  storage::DocumentRepository& repository() {
    // Tests run on one thread and never hold the lock across this access.
    return repository_unlocked();
  }

  // Stores a new document (revision 0) holding `blocks`.
  core::Document seed_blocks(std::vector<core::Block> blocks) {
    core::Document document;
    document.id = core::new_uuid_v7_string();
    document.workspace_id = repository().default_workspace_id();
    document.title = "Notes";
    document.created_at = kTestClock.now();
    document.updated_at = document.created_at;
    document.blocks = std::move(blocks);
    auto& conn = repository().connection();
    EXPECT_TRUE(storage::insert_document_row(conn, document, false).has_value());
    EXPECT_TRUE(storage::write_document_blocks(conn, document, kTestClock).has_value());
    return stored(document.id);
  }

  // Stores a new document of the blocks `markdown` parses into.
  core::Document seed(std::string_view markdown) {
    auto blocks = core::parse_markdown_blocks(markdown);
    EXPECT_TRUE(blocks.has_value()) << markdown;
    return seed_blocks(blocks ? std::move(*blocks) : std::vector<core::Block>{});
  }

  core::Document stored(const std::string& document_id) {
    auto document = storage::require_document(repository(), document_id);
    EXPECT_TRUE(document.has_value());
    return document ? std::move(*document) : core::Document{};
  }

  std::int64_t change_count(const std::string& document_id) {
    auto n = repository().connection().query_one(
        "SELECT count(*) FROM changesets WHERE document_id = ?1", {document_id},
        [](const storage::Row& row) { return row.column_i64(0); });
    EXPECT_TRUE(n.has_value());
    return n ? *n : -1;
  }

  // The contents of the document's blocks, in order.
  std::vector<std::string> texts(const core::Document& document) {
    std::vector<std::string> out;
    for (const auto& block : document.blocks) out.push_back(block.content);
    return out;
  }
  std::vector<core::BlockKind> kinds(const core::Document& document) {
    std::vector<core::BlockKind> out;
    for (const auto& block : document.blocks) out.push_back(block.kind);
    return out;
  }
  std::vector<std::string> ids(const core::Document& document) {
    std::vector<std::string> out;
    for (const auto& block : document.blocks) out.push_back(block.id);
    return out;
  }

 private:
  storage::DocumentRepository& repository_unlocked() {
    auto guard = state_->document_repository.lock();
    EXPECT_TRUE(guard.has_value());
    return **guard;  // the value outlives the guard; no other thread touches it in these tests
  }

  std::unique_ptr<commands::AppState> owned_;
  commands::AppState* state_ = nullptr;
};

// A block of `kind` whose inline Markdown is `text` (any kind that carries inline content).
inline core::Block inline_block(core::BlockKind kind, std::string_view text,
                                core::JsonObject properties = {}) {
  auto content = core::inline_markdown_content(kind, text);
  EXPECT_TRUE(content.has_value());
  content->properties = std::move(properties);
  auto block = core::new_block(std::move(*content));
  EXPECT_TRUE(block.has_value());
  return std::move(*block);
}

// An image block as the image command stores one.
inline core::Block image_block(std::string_view attachment_id = "0190a0f0-0000-7000-8000-000000000001") {
  std::string source = "![scan](kez-attachment:" + std::string(attachment_id) + ")";
  return inline_block(core::BlockKind::Image, source,
                      core::JsonObject{{"attachmentId", core::JsonValue(attachment_id)},
                                       {"mediaType", core::JsonValue("image/png")}});
}

// Expects `result` to have failed with exactly this code and message.
template <class T>
void expect_error(const EditorResult<T>& result, std::string_view code,
                  std::string_view message) {
  ASSERT_FALSE(result.has_value()) << "expected " << code;
  EXPECT_EQ(result.error().code, code);
  EXPECT_EQ(result.error().message, message);
  EXPECT_FALSE(result.error().diagnostic_id.has_value());
}

}  // namespace orbel::desktop::editor::testing
