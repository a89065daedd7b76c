/*
 * Checks how resources frozen into a task are paged, searched and read, first on a workspace built
 * in memory and then through a reader loaded from a stored task. The in-memory half calls the
 * paging, search and read functions directly to pin cursors, limits and error kinds. The stored
 * half uses a fixture that fills a memory database, freezes d1 and s1 into task t1 and loads a
 * DocumentAgentResourceReader from it. Objects outside that scope are stored alongside so that a
 * leak would show, and a later edit to the database must turn reads into ContentChanged.
 */
#include "agent/tools/resource_reader_internal.hpp"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent/stored_workspace.hpp"
#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/sources/source_repository.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "orbel/storage/workspace/open.hpp"

namespace orbel::desktop::agent {
namespace {

using core::ResourceWorkspace;
using Kind = ResourceReadError::Kind;

// A template because the operations return different value types with one error type. The value is
// dropped, so success and failure both compare as plain text.
template <class T>
std::string kind_of(const std::expected<T, ResourceReadError>& result) {
  return result ? "ok" : std::string(resource_read_error_name(result.error().kind));
}

// ---------------------------------------------------------------------------------------------
// The operations on a workspace in hand.

// `resources` resources of one unit each, whose one fragment holds `text`.
ResourceWorkspace synthetic_workspace(std::size_t resources, const std::string& text) {
  // Manifest and contents are filled in the same order, so index r means the same resource in
  // both. The hash is a fixed filler that does not depend on the text, which lets a test swap a
  // fragment's text and still read it with the old hash.
  ResourceWorkspace workspace;
  for (std::size_t r = 0; r < resources; ++r) {
    core::ResourceManifestItem item;
    item.resource_id = core::resource_id_of(r);
    item.title = "title " + std::to_string(r);
    workspace.manifest.resources.push_back(item);
    core::ResourceFragment fragment{
        core::fragment_id_of(r, 0, 0), text, "sha256:" + std::string(64, 'a'), 0, 0, text.size()};
    core::ResourceUnit unit{
        core::SyntheticEmptyLocator{}, core::unit_id_of(r, 0), "uh", {fragment}, 0};
    workspace.contents.push_back(core::ResourceContent{item.resource_id, {unit}, r});
  }
  return workspace;
}

// A cursor is "c:" followed by the index of the next item. With 20 resources and a limit of 16,
// the first page ends with "c:16" and the second holds the remaining 4 and has no cursor.
TEST(ResourcePaging, CursorsAndLimits) {
  const ResourceWorkspace workspace = synthetic_workspace(20, "x");
  auto first = page_manifest_of(workspace, std::nullopt, 16);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->resources.size(), 16u);
  EXPECT_EQ(first->next_cursor, "c:16");
  auto second = page_manifest_of(workspace, *first->next_cursor, 16);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->resources.size(), 4u);
  EXPECT_EQ(second->resources.front().resource_id, "r:016");
  EXPECT_FALSE(second->next_cursor);
  // An index equal to the count is still valid and gives an empty last page; "c:21" below is one
  // too far.
  auto end = page_manifest_of(workspace, "c:20", 16);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->resources.empty());
  EXPECT_FALSE(end->next_cursor);
  // A single leading plus sign is accepted in the number, while "c:++1" and "c:-1" are refused.
  EXPECT_EQ(page_manifest_of(workspace, "c:+4", 1)->resources.front().resource_id, "r:004");
  EXPECT_EQ(page_manifest_of(workspace, "c:3", 1)->next_cursor, "c:4");

  // The last entry has twenty digits and does not fit in 64 bits, so overflow has to be refused
  // and not wrapped to some valid index.
  for (std::string_view cursor :
       {"c:21", "c:1a", "c:", "16", "c:-1", "c:++1", "C:1", "c:99999999999999999999"}) {
    EXPECT_EQ(kind_of(page_manifest_of(workspace, cursor, 16)), "InvalidRequest") << cursor;
  }
  // Length is checked apart from value: "c:" plus 255 zeros is 257 bytes and refused, while 254
  // zeros make 256 bytes and read as index 0.
  EXPECT_EQ(kind_of(page_manifest_of(workspace, "c:" + std::string(255, '0'), 16)),
            "InvalidRequest");
  EXPECT_EQ(kind_of(page_manifest_of(workspace, "c:" + std::string(254, '0'), 16)), "ok");
  // Page limits run from 1 to 16; 0 and 17 are errors and are not clamped.
  EXPECT_EQ(kind_of(page_manifest_of(workspace, std::nullopt, 0)), "InvalidRequest");
  EXPECT_EQ(kind_of(page_manifest_of(workspace, std::nullopt, 17)), "InvalidRequest");
  // A well-formed id that the workspace lacks is NotInScope, which keeps it apart from a malformed
  // request.
  EXPECT_EQ(kind_of(page_units_of(workspace, "r:999", std::nullopt, 16)), "NotInScope");
  auto units = page_units_of(workspace, "r:002", std::nullopt, 16);
  ASSERT_TRUE(units);
  EXPECT_EQ(units->units.at(0).fragment_ids, std::vector<std::string>{"f:002:000:000"});
}

// The three resources get different texts so that a query finds its hit in a known place: r:000
// mixed case, r:001 Chinese, r:002 a long run around NEEDLE.
TEST(ResourceSearch, MatchingModesAndExcerpts) {
  const std::string long_text = std::string(300, 'a') + "NEEDLE" + std::string(300, 'b');
  ResourceWorkspace workspace = synthetic_workspace(3, "say aBc and abc");
  workspace.contents[1].units[0].fragments[0].text = "中文 名字 中文";
  workspace.contents[2].units[0].fragments[0].text = long_text;

  // The query is trimmed and compared without regard to case, so it finds "aBc" at bytes 4 to 7.
  // The excerpt keeps the text's own case.
  auto folded = search_fragments_of(workspace, {}, "  ABC ", 20);
  ASSERT_TRUE(folded);
  ASSERT_EQ(folded->size(), 1u);  // only the first occurrence of a fragment
  EXPECT_EQ(folded->at(0).byte_start, 4u);
  EXPECT_EQ(folded->at(0).byte_end, 7u);
  EXPECT_EQ(folded->at(0).excerpt, "say aBc and abc");

  auto exact = search_fragments_of(workspace, {}, "名字", 20);
  ASSERT_TRUE(exact);
  ASSERT_EQ(exact->size(), 1u);
  EXPECT_EQ(exact->at(0).resource_id, "r:001");
  // A query without a match is a success with no hits, not an error.
  EXPECT_EQ(search_fragments_of(workspace, {}, "中文 名字 中文X", 20)->size(), 0u);

  // 234 characters of budget go before the match first: all of them fit.
  auto windowed = search_fragments_of(workspace, {}, "needle", 20);
  ASSERT_TRUE(windowed);
  ASSERT_EQ(windowed->size(), 1u);
  // The excerpt holds 240 characters: 240 - 6 for the match leaves 234, and the 300 letters before
  // it use that up, so no "b" follows.
  EXPECT_EQ(windowed->at(0).excerpt, std::string(234, 'a') + "NEEDLE");
  // A match at offset 0 spends its budget after the match.
  auto at_start = search_fragments_of(workspace, {}, "say", 20);
  EXPECT_EQ(at_start->at(0).excerpt, "say aBc and abc");

  const std::vector<std::string> twice{"r:000", "r:000"};
  // A filter that names a resource twice is refused with the same kind as one that names an
  // unknown resource.
  EXPECT_EQ(kind_of(search_fragments_of(workspace, twice, "abc", 20)), "NotInScope");
  const std::vector<std::string> outside{"r:009"};
  EXPECT_EQ(kind_of(search_fragments_of(workspace, outside, "abc", 20)), "NotInScope");
  const std::vector<std::string> only_last{"r:002"};
  // The filter does narrow the search: r:000 contains "abc", but r:002 does not.
  EXPECT_EQ(search_fragments_of(workspace, only_last, "abc", 20)->size(), 0u);
  // U+3000, the ideographic space, counts as blank too, so nothing is left of this query after
  // trimming.
  EXPECT_EQ(kind_of(search_fragments_of(workspace, {}, " \u3000", 20)), "InvalidRequest");
  EXPECT_EQ(kind_of(search_fragments_of(workspace, {}, std::string("a\0b", 3), 20)),
            "InvalidRequest");
  EXPECT_EQ(kind_of(search_fragments_of(workspace, {}, "abc", 21)), "InvalidRequest");
  EXPECT_EQ(kind_of(search_fragments_of(workspace, {}, std::string(2049, 'a'), 20)),
            "InvalidRequest");
  // One hit each from r:000 and r:002, the two fragments with an "a", so a limit of 2 is just
  // enough.
  EXPECT_EQ(search_fragments_of(workspace, {}, "a", 2)->size(), 2u);
}

TEST(ResourceRead, ReferencesAreCheckedInOrder) {
  // Two of these texts make 2 * 65,536 = 131,072 bytes, exactly the limit for one read; a third
  // goes over it.
  ResourceWorkspace workspace = synthetic_workspace(3, std::string(65'536, 'z'));
  const std::string hash = "sha256:" + std::string(64, 'a');
  auto ref = [&](std::string r, std::string u, std::string f, std::string h) {
    return ResourceFragmentReference{std::move(r), std::move(u), std::move(f), std::move(h)};
  };
  const std::vector<ResourceFragmentReference> two{
      ref("r:000", "u:000:000", "f:000:000:000", hash),
      ref("r:001", "u:001:000", "f:001:000:000", hash)};
  // Fragments come back in the order of the references, so the caller can pair them by index.
  auto read = read_fragments_of(workspace, two);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 2u);
  EXPECT_EQ(read->at(1).fragment_id, "f:001:000:000");

  struct Case {
    const char* label;
    std::vector<ResourceFragmentReference> refs;
    const char* kind;
  } cases[] = {
      {"none", {}, "InvalidRequest"},
      {"seventeen",
       std::vector<ResourceFragmentReference>(17, ref("r:000", "u:000:000", "f:000:000:000", hash)),
       "InvalidRequest"},
      {"twice", {two[0], two[0]}, "InvalidRequest"},
      {"unknown fragment", {ref("r:000", "u:000:000", "f:000:000:001", hash)}, "NotInScope"},
      {"fragment of another unit",
       {ref("r:000", "u:001:000", "f:001:000:000", hash)},
       "NotInScope"},
      {"wrong hash",
       {ref("r:000", "u:000:000", "f:000:000:000", "sha256:" + std::string(64, 'b'))},
       "ContentChanged"},
      {"over 131072 bytes",
       {two[0], two[1], ref("r:002", "u:002:000", "f:002:000:000", hash)},
       "LimitExceeded"},
  };
  // The table separates the kinds: a bad list is InvalidRequest, an id path that does not exist as
  // a whole is NotInScope, and a right path with another hash is ContentChanged. The fragment of
  // another unit does exist, but under r:001 and not under r:000.
  for (const Case& c : cases)
    EXPECT_EQ(kind_of(read_fragments_of(workspace, c.refs)), c.kind) << c.label;

  // Ids that hold ':' are compared as a tuple: "a:b"/"c" is not "a"/"b:c".
  workspace.contents[0].resource_id = "a";
  // Ids are changed in the manifest as well as in the contents so that the two stay in step.
  workspace.manifest.resources[0].resource_id = "a";
  workspace.contents[0].units[0].unit_id = "b:c";
  workspace.contents[0].units[0].fragments[0].fragment_id = "d";
  workspace.contents[0].units[0].fragments[0].text = "t";
  workspace.contents[1].resource_id = "a:b";
  workspace.manifest.resources[1].resource_id = "a:b";
  workspace.contents[1].units[0].unit_id = "c";
  workspace.contents[1].units[0].fragments[0].fragment_id = "d";
  workspace.contents[1].units[0].fragments[0].text = "t";
  // Joined with ':' both references would read "a:b:c:d" and look like a repeated fragment, which
  // is refused.
  const std::vector<ResourceFragmentReference> colons{ref("a", "b:c", "d", hash),
                                                      ref("a:b", "c", "d", hash)};
  EXPECT_EQ(kind_of(read_fragments_of(workspace, colons)), "ok");
}

// ---------------------------------------------------------------------------------------------
// The reader over a stored task.

using testing::must;
// Throws on failure so that a statement that did not run cannot pass for a change that had no
// effect.
void exec(storage::Connection& conn, const std::string& sql) {
  if (!conn.execute(sql)) throw std::runtime_error(sql);
}

// Stores one task whose scope covers d1 and s1, next to objects it must not reach: d2 and s2,
// which the scope leaves out, and x1 in workspace w2. Many of their texts share the word "alpha",
// so a search that ignored the scope would return extra hits.
class FrozenReaderTest : public ::testing::Test {
 protected:
  FrozenReaderTest()
      : clock_(*core::Timestamp::from_unix(1'700'000'000, 0)),
        repository_(must(storage::open_memory_database(clock_))) {
    d1_ = store_document("d1", repository_.default_workspace_id(), {"alpha one", "beta two"});
    store_document("d2", repository_.default_workspace_id(), {"outside the scope alpha"});
    s1_ = store_source("s1", 16);
    store_source("s2", 2);
    const std::string now = storage::stored_timestamp_text(clock_.now());
    // The workspace row goes in with plain SQL, before x1 is stored under its id; ?1 fills both
    // timestamps.
    if (!repository_.connection().execute(
            "INSERT INTO workspaces (id, name, is_default, created_at, updated_at) "
            "VALUES ('w2', 'Other', 0, ?1, ?1)",
            {now})) {
      throw std::runtime_error("workspace w2");
    }
    store_document("x1", "w2", {"another workspace alpha"});

    core::TaskRecord task;
    task.task_id = "t1";
    task.workspace_id = repository_.default_workspace_id();
    task.primary_document_id = "d1";
    task.scope.task_id = "t1";
    task.scope.instruction = "what does it say";
    task.scope.level = core::ScopeLevel::Document;
    task.scope.read_scope.note_ids = {"d1"};
    // Blocks are frozen with version and content hash, not just by id, so the scope records the
    // state that was read and not merely the object.
    for (const core::Block& b : d1_.blocks) {
      task.scope.read_scope.block_ids.push_back(b.id);
      task.scope.read_scope.frozen_blocks.push_back({b.id, b.version, b.content_hash});
    }
    // The revision recorded here is what a later UPDATE of the document makes out of date.
    task.scope.read_scope.frozen_documents = {{"d1", d1_.revision}};
    task.scope.read_scope.source_file_ids = {"s1"};
    task.scope.read_scope.frozen_source_files = {
        {s1_.id, s1_.content_hash, s1_.chunk_count, s1_.chunk_set_hash, s1_.parse_status}};
    task.scope.read_scope.frozen_at = clock_.now();
    // Must come after the last change to the scope, since the hash covers its contents.
    task.scope_hash = core::task_scope_hash(task.scope);
    task.entry_point = core::TaskEntryPoint::Document;
    task.execution_mode = core::TaskExecutionMode::DocumentLoopV1;
    task.task_purpose = core::TaskPurpose::Conversation;
    task.created_at = task.updated_at = clock_.now();
    // Kept so that selection() builds against the very scope stored with the task.
    scope_ = task.scope;
    must(storage::create_task(repository_, task,
                              core::TaskMessage{"m1", "t1", 0, core::TaskMessageRole::User,
                                                task.scope.instruction, clock_.now()}));
  }

  core::Document store_document(const std::string& id, const std::string& workspace,
                                const std::vector<std::string>& paragraphs) {
    return testing::store_paragraph_document(repository_, clock_, id, workspace, paragraphs);
  }

  storage::SourceFile store_source(const std::string& id, int chunk_count) {
    return testing::store_chunked_source(repository_, clock_, id, chunk_count);
  }

  // By default it names s1 as an optional reference, while d1 goes in as the primary document. A
  // failed build throws, so tests get a usable selection or stop.
  core::ResourceSelection selection(std::vector<core::ResourceSelectionEntry> references = {
                                        {core::SourceFileObject{"s1"},
                                         core::ResourceRequirement::Optional}}) {
    auto built =
        core::build_resource_selection(scope_, "d1", core::ResourceRetrievalPolicy::SearchFirst,
                                       std::nullopt, std::move(references));
    if (!built) throw std::runtime_error(built.error().debug_string());
    return *built;
  }

  // Passes no recorded manifest, so nothing is compared with an earlier one. Throws with the
  // error's name and detail, which lets tests use the reader without checking it first.
  DocumentAgentResourceReader load() {
    auto reader = load_frozen_resource_context(repository_, "t1", selection(), nullptr);
    if (!reader) {
      throw std::runtime_error(std::string(resource_read_error_name(reader.error().kind)) + ": " +
                               reader.error().detail);
    }
    return std::move(*reader);
  }

  // Members are initialized in declaration order, and repository_ is built from clock_, so clock_
  // has to stay above it.
  core::FakeClock clock_;
  storage::DocumentRepository repository_;
  core::Document d1_;
  storage::SourceFile s1_;
  core::TaskScope scope_;
};

TEST_F(FrozenReaderTest, ReadsOnlyTheFrozenWorkspace) {
  const DocumentAgentResourceReader reader = load();
  auto manifest = reader.page_frozen_manifest(std::nullopt, 16);
  ASSERT_TRUE(manifest) << manifest.error().detail;
  ASSERT_EQ(manifest->resources.size(), 2u);
  // The primary document comes first, as r:000, and the source follows as r:001; the id checks
  // below depend on this order.
  EXPECT_EQ(manifest->resources[0].role, core::ResourceRole::Target);
  EXPECT_EQ(manifest->resources[1].media_type, core::ResourceMediaType::Markdown);

  // Every stored object holds "alpha", but only d1 and s1 are frozen into the task.
  auto hits = reader.search_frozen_fragments({}, "ALPHA", 20);
  ASSERT_TRUE(hits) << hits.error().detail;
  for (const FrozenFragmentHit& hit : *hits) {
    EXPECT_TRUE(hit.resource_id == "r:000" || hit.resource_id == "r:001") << hit.resource_id;
    EXPECT_EQ(hit.excerpt.find("outside"), std::string::npos);
    EXPECT_EQ(hit.excerpt.find("another workspace"), std::string::npos);
    EXPECT_EQ(hit.excerpt.find("s2"), std::string::npos);
  }
  // The search allowed 20 hits, so 17 is the full count and the limit is not what kept other
  // objects out.
  EXPECT_EQ(hits->size(), 17u);  // the d1 fragment and the sixteen s1 chunks

  // Ids of stored objects outside the scope, of another workspace, or of the real documents are
  // not locators of the frozen workspace.
  const std::string hash =
      reader.frozen_resources().contents[0].units[0].fragments[0].fragment_hash;
  // The hash belongs to a real frozen fragment, so a refusal comes from the ids. The fourth row
  // puts d1's stored block ids under a valid resource id, and the fifth is well formed but one
  // past the two resources.
  for (const auto& [r, u, f] :
       std::vector<std::array<std::string, 3>>{{"d2", "d2-b0", "d2-b0"},
                                               {"x1", "x1-b0", "x1-b0"},
                                               {"s2", "s2-c0", "s2-c0"},
                                               {"r:000", "d1-b0", "d1-b0"},
                                               {"r:002", "u:002:000", "f:002:000:000"}}) {
    const std::vector<ResourceFragmentReference> refs{{r, u, f, hash}};
    EXPECT_EQ(kind_of(reader.read_frozen_fragments(refs)), "NotInScope") << r;
  }
  for (std::string_view id : {"d2", "x1", "s2", "r:002"}) {
    EXPECT_EQ(kind_of(reader.page_resource_units(id, std::nullopt, 16)), "NotInScope") << id;
    const std::vector<std::string> filter{std::string(id)};
    // Filtering by an id outside the scope is an error, not an empty result.
    EXPECT_EQ(kind_of(reader.search_frozen_fragments(filter, "alpha", 20)), "NotInScope") << id;
  }
  // Ids and hash are taken from the frozen workspace itself; together they form a reference that
  // the reader accepts.
  const auto& first = reader.frozen_resources().contents[0].units[0];
  const std::vector<ResourceFragmentReference> good{
      {"r:000", first.unit_id, first.fragments[0].fragment_id, first.fragments[0].fragment_hash}};
  auto text = reader.read_frozen_fragments(good);
  ASSERT_TRUE(text) << text.error().detail;
  EXPECT_NE(text->at(0).text.find("alpha one"), std::string::npos);
  // Pages of 16: a fragment repeated within a page is refused, across pages it is read again.
  std::vector<ResourceFragmentReference> distinct;
  for (const core::ResourceUnit& unit : reader.frozen_resources().contents[1].units) {
    distinct.push_back(
        {"r:001", unit.unit_id, unit.fragments[0].fragment_id, unit.fragments[0].fragment_hash});
  }
  ASSERT_EQ(distinct.size(), 16u);
  std::vector<ResourceFragmentReference> seventeen = distinct;
  // The repeat sits at index 16 and so falls on the second page: 16 + 1 = 17 fragments come back,
  // the first one twice.
  seventeen.push_back(distinct[0]);
  auto pages = read_resource_fragments_paged(reader, seventeen);
  ASSERT_TRUE(pages) << pages.error().detail;
  EXPECT_EQ(pages->size(), 17u);
  // Without paging, the same list is over the 16 references one read may take.
  EXPECT_EQ(kind_of(reader.read_frozen_fragments(seventeen)), "InvalidRequest");
  std::vector<ResourceFragmentReference> repeated = distinct;
  // Index 15 is still on the first page, so here the repeat meets its original and is refused.
  repeated[15] = distinct[0];
  EXPECT_EQ(kind_of(read_resource_fragments_paged(reader, repeated)), "InvalidRequest");
  // No references is fine for the paged read, although read_fragments_of refuses an empty list.
  EXPECT_TRUE(read_resource_fragments_paged(reader, {})->empty());
}

TEST_F(FrozenReaderTest, ChangesAfterTheFreezeMakeReadsStale) {
  const DocumentAgentResourceReader reader = load();
  // A copy taken before the database changes, to compare with the reader's workspace at the end.
  const ResourceWorkspace frozen = reader.frozen_resources();
  EXPECT_EQ(kind_of(reader.page_frozen_manifest(std::nullopt, 0)), "InvalidRequest");

  // Raises the revision and leaves the blocks alone: the revision by itself is enough to make
  // manifest, search and unit reads stale.
  exec(repository_.connection(), "UPDATE documents SET revision = revision + 1 WHERE id = 'd1'");
  EXPECT_EQ(kind_of(reader.page_frozen_manifest(std::nullopt, 16)), "ContentChanged");
  EXPECT_EQ(kind_of(reader.search_frozen_fragments({}, "alpha", 20)), "ContentChanged");
  EXPECT_EQ(kind_of(reader.page_resource_units("r:000", std::nullopt, 16)), "ContentChanged");
  // Limits are checked before storage is read.
  EXPECT_EQ(kind_of(reader.page_frozen_manifest(std::nullopt, 17)), "InvalidRequest");
  // The reader reports the change but does not reload; its workspace stays as it was frozen.
  EXPECT_EQ(reader.frozen_resources(), frozen);
}

TEST_F(FrozenReaderTest, CoverageProgressNeedsTheRunsLedger) {
  // The same missing run gives two errors: with the stored task t1 the state is invalid, with the
  // unknown task t9 the storage error comes first.
  EXPECT_EQ(kind_of(freeze_resource_context_for_task(repository_, "t1", "no-such-run", selection(),
                                                     nullptr)),
            "InvalidState");
  EXPECT_EQ(kind_of(freeze_resource_context_for_task(repository_, "t9", "no-such-run", selection(),
                                                     nullptr)),
            "StorageUnavailable");

  core::CoverageLedgerPayload ledger;
  // Sets kind and state and leaves the other fields at their defaults, since these two are what
  // the counts are tested on.
  auto entry = [](core::CoverageEntryKind kind, core::CoverageEntryState state) {
    core::CoverageLedgerEntry e;
    e.kind = kind;
    e.state = state;
    return e;
  };
  using K = core::CoverageEntryKind;
  using S = core::CoverageEntryState;
  ledger.entries = {entry(K::Unit, S::Covered),     entry(K::Unit, S::Failed),
                    entry(K::Unit, S::Unvisited),   entry(K::Fragment, S::Covered),
                    entry(K::Fragment, S::Covered), entry(K::Fragment, S::Skipped),
                    entry(K::Fragment, S::Observed)};
  ledger.resource_failures.resize(1);
  // The leading 3, 1, 4, 2 fit the three Unit entries with one Covered and the four Fragment
  // entries with two Covered; an Observed fragment does not count as covered.
  EXPECT_EQ(count_coverage_progress(ledger), (CoverageProgressCounts{3, 1, 4, 2, 1, 1, 1}));
}

TEST_F(FrozenReaderTest, LoadingChecksTheRecordedManifestAndTheSelection) {
  const DocumentAgentResourceReader reader = load();
  core::ResourceManifest recorded = reader.frozen_resources().manifest;
  EXPECT_EQ(kind_of(load_frozen_resource_context(repository_, "t1", selection(), &recorded)), "ok");
  // Swaps the last character for one that is sure to differ: '0' becomes '1', and whatever else
  // stood there becomes '0'.
  recorded.manifest_hash.back() = recorded.manifest_hash.back() == '0' ? '1' : '0';
  EXPECT_EQ(kind_of(load_frozen_resource_context(repository_, "t1", selection(), &recorded)),
            "ContentChanged");

  // A selection naming a stored source the task never froze does not fit the scope.
  core::ResourceSelection widened = selection();
  widened.references.push_back({core::SourceFileObject{"s2"}, core::ResourceRequirement::Optional});
  // Recomputed after the push so that the selection agrees with its own hash and the refusal comes
  // from s2 being outside the scope, not from a stale hash.
  widened.selection_hash = *core::compute_selection_hash(widened);
  EXPECT_EQ(kind_of(load_frozen_resource_context(repository_, "t1", widened, nullptr)),
            "InvalidState");
  EXPECT_EQ(kind_of(load_frozen_resource_context(repository_, "t9", selection(), nullptr)),
            "StorageUnavailable");
}

}  // namespace
}  // namespace orbel::desktop::agent
