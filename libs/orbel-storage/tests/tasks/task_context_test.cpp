/*
 * Exercises the measuring and loading of a workspace's documents as task context against a real
 * database filled by the fixture. Documents are stored through the fixture's helpers, sometimes
 * bent with raw SQL into states those helpers do not produce, then passed by id to the measure and
 * load functions. The expected byte totals come from plain_document_bytes, a separate count in the
 * test, so a change in what the library counts has to be repeated there. Loading has three
 * outcomes the tests keep apart: an error, success with no value when a limit is exceeded, and the
 * documents themselves.
 */
#include "orbel/storage/tasks/task_context.hpp"
#include "orbel/storage/workspace/workspaces.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbel/storage/documents/documents.hpp"
#include "../support/workspace_documents_fixture.hpp"

namespace orbel::storage {
namespace {

using Ids = std::vector<std::string>;

// The stored size of a document of `fixture` built from plain paragraphs: the document columns
// that count, and per block its id, document id, "\"paragraph\"", content, "{}" and 64 hash
// digits (no Markdown source, no body).
std::uint64_t plain_document_bytes(const core::Document& d) {
  // Status and timestamps count at the length of their stored text, so the status adds 8 bytes,
  // its JSON quotes included.
  std::uint64_t bytes =
      d.id.size() + d.workspace_id.size() + d.title.size() + std::string_view("\"active\"").size() +
      stored_timestamp_text(d.created_at).size() + stored_timestamp_text(d.updated_at).size();
  for (const core::Block& b : d.blocks) {
    // An empty block costs its id, its document id and 77 fixed bytes: 11 for the quoted kind, 2
    // for the empty properties and 64 for the hash.
    bytes += b.id.size() + d.id.size() + std::string_view("\"paragraph\"").size() +
             b.content.size() + 2 + 64;
  }
  return bytes;
}

class TaskContextTest : public testing::WorkspaceDocumentsFixture {
 protected:
  StorageResult<WorkspaceContextMeasure> measure(const Ids& ids) {
    return measure_workspace_context(conn(), workspace_id(), ids);
  }

  // The placeholder text lets a case that expected a refusal fail as a readable string mismatch,
  // without asking a successful result for its error.
  std::string error_of(const StorageResult<WorkspaceContextMeasure>& result) {
    return result ? std::string("(measured)") : testing::text_of(result.error());
  }

  // A document of 512 blocks whose stored size is `bytes` (at least about 1,100).
  core::Document store_sized(const std::string& id, std::size_t blocks, std::uint64_t bytes) {
    // Numbering from 1000 keeps the block ids equally long, so in "exact" each empty block costs
    // the same 92 bytes (10 + 5 + 77).
    core::Document d = document(id, {});
    for (std::size_t i = 0; i < blocks; ++i) {
      d.blocks.push_back(plain_block(id + "-" + std::to_string(1000 + i), ""));
    }
    // The size with empty contents is the floor; whatever is missing up to the requested size is
    // then made up with block content.
    const std::uint64_t fixed = plain_document_bytes(d);
    EXPECT_LE(fixed, bytes);
    std::uint64_t rest = bytes - fixed;
    for (std::size_t i = 0; i < blocks && rest > 0; ++i) {
      // Content is one-byte characters, at most 4000 per block, so bytes and characters agree
      // here. For "exact" the 512 empty blocks take 47,104 bytes and the remainder fills roughly
      // the first 244 blocks, leaving the later ones empty.
      const std::uint64_t take = std::min<std::uint64_t>(rest, 4000);
      d.blocks[i] = plain_block(d.blocks[i].id, std::string(take, 'x'));
      rest -= take;
    }
    EXPECT_EQ(rest, 0u) << "too small a document for that size";
    EXPECT_EQ(plain_document_bytes(d), bytes);
    store(d);
    return d;
  }
};

// One message covers several causes, so a test that expects it cannot tell which of them was met;
// the case name has to say so.
constexpr std::string_view kMalformed =
    "workspace context contains missing, inactive, foreign, empty, or malformed documents";
constexpr std::string_view kBadPayload =
    "workspace context contains malformed document or Block payloads";

TEST_F(TaskContextTest, ListRules) {
  Ids sixteen;
  // Seventeen documents are stored, d0 to d16, and the shorter list is made by dropping the last.
  // The longer list is therefore refused for its length and not for an unknown id.
  for (int i = 0; i < 17; ++i) {
    sixteen.push_back("d" + std::to_string(i));
    store_blocks(sixteen.back(), 1, "x");
  }
  const Ids seventeen = sixteen;
  sixteen.pop_back();
  // Both spellings exist as separate documents, so the uniqueness rule and the lookup must compare
  // ids with case.
  store_blocks("Case", 1, "x");
  store_blocks("case", 1, "x");

  const struct {
    const char* name;
    Ids ids;
    std::string_view error;  // "" when measured
  } cases[] = {
      {"sixteen ids", sixteen, ""},
      {"seventeen ids", seventeen, "workspace context must select 1 to 16 documents"},
      {"no id", {}, "workspace context must select 1 to 16 documents"},
      {"an id of three spaces",
       {"d1", "   "},
       "workspace context document IDs must be non-empty and unique"},
      {"an id listed twice",
       {"d1", "d2", "d1"},
       "workspace context document IDs must be non-empty and unique"},
      {"ids that differ in case", {"Case", "case"}, ""},
      {"an unknown id", {"d1", "nope"}, kMalformed},
  };
  for (const auto& c : cases) {
    auto result = measure(c.ids);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << testing::text_of(result.error());
      // The documents in the measured cases hold one block apiece, so the number of ids is also
      // the expected number of blocks.
      EXPECT_EQ(result->documents, c.ids.size()) << c.name;
      EXPECT_EQ(result->blocks, c.ids.size()) << c.name;
    } else {
      EXPECT_EQ(error_of(result), c.error) << c.name;
    }
  }

  // A workspace that does not exist is reported as itself, before the listed id can lead to the
  // general message about documents.
  auto unknown_workspace = measure_workspace_context(conn(), "no-such-workspace", Ids{"d1"});
  ASSERT_FALSE(unknown_workspace);
  EXPECT_EQ(unknown_workspace.error(), StorageError::not_found("workspace", "no-such-workspace"));
}

TEST_F(TaskContextTest, DocumentsThatCannotBeRead) {
  // The readable partner for the mixed lists below, which show that one bad document refuses the
  // whole selection.
  store_blocks("ok", 2, "x");
  store_blocks("archived", 1, "x");
  sql("UPDATE documents SET status_json = '\"archived\"' WHERE id = 'archived'");
  store_blocks("deleted", 1, "x");
  sql("UPDATE documents SET status_json = '\"deleted\"' WHERE id = 'deleted'");
  store(document("empty", {}));
  sql("INSERT INTO workspaces (id, name, is_default, created_at, updated_at) "
      "SELECT 'w2', 'Other', 0, created_at, updated_at FROM workspaces LIMIT 1");
  core::Document foreign = document("foreign", {plain_block("fb", "x")});
  foreign.workspace_id = "w2";
  store(foreign);
  store_blocks("short-hash", 1, "x");
  // substr from position 2 drops the first digit and leaves 63.
  sql("UPDATE blocks SET content_hash = substr(content_hash, 2) WHERE document_id = 'short-hash'");
  store_blocks("upper-hash", 1, "x");
  // The length stays 64, which is why this row ends in the payload message while the shortened
  // hash gets the other one.
  sql("UPDATE blocks SET content_hash = upper(content_hash) WHERE document_id = 'upper-hash'");
  store_blocks("bad-kind", 1, "x");
  sql("PRAGMA ignore_check_constraints = ON");  // rows no current writer makes
  // Without its double quotes the bare word paragraph is not a JSON value.
  sql("UPDATE blocks SET kind_json = 'paragraph' WHERE document_id = 'bad-kind'");
  sql("PRAGMA ignore_check_constraints = OFF");

  const struct {
    const char* name;
    Ids ids;
    std::string_view error;
  } cases[] = {
      {"archived", {"ok", "archived"}, kMalformed},
      {"deleted", {"deleted"}, kMalformed},
      {"without blocks", {"ok", "empty"}, kMalformed},
      {"of another workspace", {"foreign"}, kMalformed},
      {"a content hash of 63 characters", {"short-hash"}, kMalformed},
      {"a content hash in upper case", {"ok", "upper-hash"}, kBadPayload},
      {"a kind that is not JSON", {"bad-kind"}, kBadPayload},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(measure(c.ids)), c.error) << c.name;
  }
}

TEST_F(TaskContextTest, BlankTitleIsAPayloadFaultOnlyWithinTheLimits) {
  // Both documents get the same blank title, but 600 blocks is over the limit of 512. The small
  // one is refused for its payload, while the large one is still measured, so its size comes back
  // instead of an error.
  store_blocks("small", 3, "x");
  store_blocks("large", 600, "x");
  // The schema's own check refuses a title of spaces; such a row comes from an older writer.
  sql("PRAGMA ignore_check_constraints = ON");
  sql("UPDATE documents SET title = '   ' WHERE id IN ('small', 'large')");
  sql("PRAGMA ignore_check_constraints = OFF");

  EXPECT_EQ(error_of(measure({"small"})), kBadPayload);
  auto large = measure({"large"});
  ASSERT_TRUE(large) << testing::text_of(large.error());
  EXPECT_EQ(large->blocks, 600u);
  EXPECT_FALSE(workspace_context_within_limits(*large));
  auto loaded = load_workspace_task_context(repository_, workspace_id(), Ids{"large"});
  ASSERT_TRUE(loaded) << testing::text_of(loaded.error());
  // Being over the limits is an ordinary answer when loading: the result succeeds and holds no
  // documents.
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(TaskContextTest, BlockAndByteLimits) {
  store_sized("exact", 512, kWorkspaceContextMaxBytes);
  store_sized("one-byte-more", 512, kWorkspaceContextMaxBytes + 1);
  // The 513 empty blocks take 102 bytes each, 52,326 together, which leaves room under 60,000. The
  // byte total is far below its limit, so the block count alone decides this case.
  store_sized("513-blocks", 513, 60'000);

  const struct {
    const char* name;
    std::string id;
    std::uint64_t blocks;
    std::uint64_t bytes;
    bool loaded;
  } cases[] = {
      {"512 blocks and 1,024,000 bytes", "exact", 512, kWorkspaceContextMaxBytes, true},
      {"1,024,001 bytes", "one-byte-more", 512, kWorkspaceContextMaxBytes + 1, false},
      {"513 blocks", "513-blocks", 513, 60'000, false},
  };
  for (const auto& c : cases) {
    auto measured = measure({c.id});
    ASSERT_TRUE(measured) << c.name << ": " << testing::text_of(measured.error());
    // Measuring succeeds on both sides of the limits and gives exact numbers; the limits show only
    // in what loading returns.
    EXPECT_EQ(*measured, (WorkspaceContextMeasure{1, c.blocks, c.bytes})) << c.name;
    auto loaded = load_workspace_task_context(repository_, workspace_id(), Ids{c.id});
    ASSERT_TRUE(loaded) << c.name << ": " << testing::text_of(loaded.error());
    ASSERT_EQ(loaded->has_value(), c.loaded) << c.name;
    if (c.loaded) {
      // The first dereference opens the result and the second the optional inside it.
      EXPECT_EQ((**loaded)[0].blocks.size(), c.blocks);
    }
  }
  // Checked after loads that returned documents and loads that stopped early, since either path
  // could leave a transaction open.
  EXPECT_FALSE(conn().in_transaction());
}

TEST_F(TaskContextTest, WhatCountsTowardsTheBytes) {
  core::Document d = store_blocks("d", 2, "abc");
  auto before = measure({"d"});
  ASSERT_TRUE(before);
  EXPECT_EQ(before->bytes, plain_document_bytes(d));

  // A name this long would shift the total by 5000 bytes if the notebook id were counted.
  const std::string notebook(5000, 'n');
  sql("INSERT INTO notebooks (id, workspace_id, name, created_at, updated_at) "
      "VALUES (?1, ?2, 'N', 'x', 'x')",
      {notebook, workspace_id()});
  sql("UPDATE documents SET notebook_id = ?1, revision = 99999, is_favorite = 1 WHERE id = 'd'",
      {notebook});
  auto with_notebook = measure({"d"});
  ASSERT_TRUE(with_notebook);
  // Notebook id, revision and the favorite mark were all changed, yet the total must stay the
  // same.
  EXPECT_EQ(with_notebook->bytes, before->bytes);

  // The growth is in bytes of stored text: 'é' is one character but adds 2, and replacing {} with
  // {"a":1} goes from 2 bytes to 7, which adds 5.
  const struct {
    const char* name;
    std::string_view statement;
    std::uint64_t added;
  } grows[] = {
      {"title", "UPDATE documents SET title = title || '12345' WHERE id = 'd'", 5},
      {"parent", "UPDATE documents SET parent_document_id = 'p' WHERE id = 'd'", 1},
      {"content", "UPDATE blocks SET content = content || 'é' WHERE id = 'd-0'", 2},
      {"properties", "UPDATE blocks SET properties_json = '{\"a\":1}' WHERE id = 'd-0'", 5},
      {"original Markdown", "UPDATE blocks SET original_markdown = 'om' WHERE id = 'd-0'", 2},
      {"Markdown source", "UPDATE blocks SET markdown_source = 'ms' WHERE id = 'd-1'", 2},
      {"body", "UPDATE blocks SET body_json = '[]' WHERE id = 'd-1'", 2},
  };
  // The updates are not undone between cases, so the expected total runs on and the order of the
  // table matters only for reading a failure.
  std::uint64_t expected = before->bytes;
  // Gives the parent link a stored document to point at; its own bytes stay out of the total
  // because the measurement lists just "d".
  store_blocks("p", 1, "parent");
  for (const auto& c : grows) {
    sql(c.statement);
    expected += c.added;
    auto measured = measure({"d"});
    ASSERT_TRUE(measured) << c.name << ": " << testing::text_of(measured.error());
    EXPECT_EQ(measured->bytes, expected) << c.name;
  }
}

TEST_F(TaskContextTest, LoadsInTheOrderAsked) {
  store_blocks("c", 1, "third");
  store_blocks("a", 2, "first");
  store_blocks("b", 1, "second");
  // The order asked for, b c a, differs from both the order of storing (c a b) and the
  // alphabetical one, so neither can pass by chance.
  auto loaded = load_workspace_task_context(repository_, workspace_id(), Ids{"b", "c", "a"});
  ASSERT_TRUE(loaded) << testing::text_of(loaded.error());
  ASSERT_TRUE(loaded->has_value());
  std::vector<std::string> order;
  for (const core::Document& d : **loaded) order.push_back(d.id);
  EXPECT_EQ(order, (Ids{"b", "c", "a"}));
  EXPECT_EQ((**loaded)[2].blocks.size(), 2u);

  auto refused = load_workspace_task_context(repository_, workspace_id(), Ids{"a", "zz"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(testing::text_of(refused.error()), kMalformed);
  EXPECT_FALSE(conn().in_transaction());

  // The plain listing names the first id it cannot find, whereas the task context answers the same
  // list with its general message.
  auto listed = load_listed_documents(conn(), Ids{"a", "zz"});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), StorageError::not_found("document", "zz"));
}

}  // namespace
}  // namespace orbel::storage
