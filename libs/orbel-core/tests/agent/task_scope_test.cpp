/*
 * Pins down the JSON form, the hash and the read checks of a task scope. The JSON tests compare
 * exact text, because the hash is taken over those bytes and a changed member order or an added
 * default would alter it. The check tests freeze a four-block document with selection_scope,
 * change the scope or the document, and compare the exact error, which also fixes which rule
 * answers first. Offsets in a selection count UTF-8 bytes, so the text of block b1 contains
 * two-byte letters.
 */
#include "orbel/core/agent/task_scope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbel/core/document/block.hpp"
#include "orbel/core/crypto/crypto.hpp"

namespace orbel::core {
namespace {

using Kind = DomainError::Kind;

// Dereferences the result of from_unix without a check, so the arguments have to form a valid
// time.
Timestamp at(std::int64_t seconds, std::uint32_t nanos = 0) {
  return *Timestamp::from_unix(seconds, nanos);
}

constexpr std::int64_t kFrozen = 1'700'000'000;  // 2023-11-14T22:13:20Z

std::string write(const TaskScope& scope) {
  std::string out;
  serialize_task_scope(out, scope);
  return out;
}

// Sets only what the checks and the reader need and leaves each optional member unset. The reader
// rows compare against this value, so a new field set here also has to appear in kMinimalJson.
TaskScope minimal_scope() {
  TaskScope scope;
  scope.task_id = "t1";
  scope.instruction = "tidy";
  scope.level = ScopeLevel::Document;
  scope.read_scope.frozen_at = at(kFrozen);
  return scope;
}

// The exact bytes expected for minimal_scope. Empty lists such as noteIds are written, while unset
// members such as query, frozenSourceFiles, allowLargeDelete and documentWriteMode are left out.
// The reader rows make their input by editing this text.
constexpr std::string_view kMinimalJson =
    R"({"taskId":"t1","instruction":"tidy","level":"document","discoveryScope":{"collectionIds":[]},)"
    R"("readScope":{"noteIds":[],"blockIds":[],"sourceFileIds":[],"frozenDocuments":[],)"
    R"("frozenBlocks":[],"mode":"relevant","frozenAt":"2023-11-14T22:13:20Z"},)"
    R"("writeScope":{"noteIds":[],"blockIds":[],"allowCreateDraft":false,)"
    R"("allowInsertAdjacent":false},"actionScope":{"allowRename":false,"allowMove":false,)"
    R"("allowArchive":false,"allowDelete":false}})";

// Fills the optional members as well, so that each one shows up in the text. The values only have
// to survive the round trip and need not fit together: "h1" and "sh", for example, are not real
// digests.
TaskScope full_scope() {
  TaskScope scope = minimal_scope();
  scope.level = ScopeLevel::Blocks;
  scope.discovery_scope.collection_ids = {"c1"};
  scope.discovery_scope.query = "q";
  scope.discovery_scope.max_results = 16;
  scope.discovery_scope.additional_queries = {"q2"};
  scope.discovery_scope.candidate_note_ids = {"d1", "d2"};
  scope.discovery_scope.initial_candidate_note_ids = {"d1"};
  scope.discovery_scope.pinned_note_ids = {"d2"};
  scope.discovery_scope.approved_expansion_note_ids = {"d3"};
  scope.read_scope.note_ids = {"d1"};
  scope.read_scope.block_ids = {"b1"};
  scope.read_scope.source_file_ids = {"s1"};
  scope.read_scope.frozen_documents = {{"d1", 4}};
  scope.read_scope.frozen_blocks = {{"b1", 2, "h1"}};
  scope.read_scope.frozen_source_files = {
      {"s1", std::string(64, 'a'), 3, std::string(64, 'b'), SourceParseStatus::Ready}};
  scope.read_scope.mode = ReadMode::FullCoverage;
  // Given by position: note IDs, block IDs, allowCreateDraft, allowInsertAdjacent and the block to
  // insert after.
  scope.write_scope = {{"d1"}, {"b1"}, true, true, "b1"};
  scope.action_scope = {true, true, true, true, true};
  scope.document_write_mode = DocumentWriteMode::ReplaceSelection;
  // The last three numbers are source length 10, start 2 and end 5. They differ from each other,
  // so a swap in the writer or the reader would be noticed.
  scope.selection_snapshot = TaskSelectionSnapshot{"d1", 4, {{"b1", "h1", "sh", 10, 2, 5}}};
  scope.conversation_seed = ConversationSeed{"t0", "m0", std::string(64, 'c')};
  return scope;
}

TEST(TaskScopeJson, MinimalScopeLeavesOutEveryAbsentMember) {
  EXPECT_EQ(write(minimal_scope()), kMinimalJson);
  auto read = deserialize_task_scope(kMinimalJson);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, minimal_scope());
  // The hash is the SHA-256 of the compact JSON, byte for byte. Any change to the writer's output
  // therefore invalidates hashes that were stored earlier.
  EXPECT_EQ(task_scope_hash(minimal_scope()), sha256_hex(kMinimalJson));
}

TEST(TaskScopeJson, FullScopeWritesDeclaredOrderAndReadsBack) {
  const TaskScope scope = full_scope();
  const std::string text = write(scope);
  // Comparing the whole text, and not the parsed value, is what fixes the order of the members.
  // Parsing alone would accept any order.
  EXPECT_EQ(text,
            R"({"taskId":"t1","instruction":"tidy","level":"blocks","discoveryScope":{)"
            R"("collectionIds":["c1"],"query":"q","maxResults":16,"additionalQueries":["q2"],)"
            R"("candidateNoteIds":["d1","d2"],"initialCandidateNoteIds":["d1"],)"
            R"("pinnedNoteIds":["d2"],"approvedExpansionNoteIds":["d3"]},"readScope":{)"
            R"("noteIds":["d1"],"blockIds":["b1"],"sourceFileIds":["s1"],)"
            R"("frozenDocuments":[{"documentId":"d1","revision":4}],)"
            R"("frozenBlocks":[{"blockId":"b1","version":2,"contentHash":"h1"}],)"
            R"("frozenSourceFiles":[{"sourceFileId":"s1","contentHash":")" +
                std::string(64, 'a') + R"(","chunkCount":3,"chunkSetHash":")" +
                std::string(64, 'b') +
                R"(","parseStatus":"ready"}],"mode":"full-coverage",)"
                R"("frozenAt":"2023-11-14T22:13:20Z"},"writeScope":{"noteIds":["d1"],)"
                R"("blockIds":["b1"],"allowCreateDraft":true,"allowInsertAdjacent":true,)"
                R"("insertAfterBlockId":"b1"},"actionScope":{"allowRename":true,)"
                R"("allowMove":true,"allowArchive":true,"allowDelete":true,)"
                R"("allowLargeDelete":true},"documentWriteMode":"replaceSelection",)"
                R"("selectionSnapshot":{"documentId":"d1","documentRevision":4,"blocks":[{)"
                R"("blockId":"b1","contentHash":"h1","sourceHash":"sh","sourceLength":10,)"
                R"("start":2,"end":5}]},"conversationSeed":{"taskId":"t0","messageId":"m0",)"
                R"("contentHash":")" +
                std::string(64, 'c') + R"("}})");
  auto read = deserialize_task_scope(text);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(*read, scope);
  // A second way in: the scope is turned into a JSON value and read from there, without going
  // through text. Both readers have to give the same scope.
  auto from_value = deserialize_task_scope_value(to_json_value(scope));
  ASSERT_TRUE(from_value) << from_value.error().to_string();
  EXPECT_EQ(*from_value, scope);
}

// Fractions come in groups of three digits: none, three, six or nine. 1,500,000 ns are written as
// .001500 and not .0015, 2,000,000 ns as .002, and 123 ns need all nine digits.
TEST(TaskScopeJson, FrozenAtUsesTheFewestFractionDigits) {
  const struct {
    std::uint32_t nanos;
    std::string_view written;
  } cases[] = {
      {1'500'000, "2023-11-14T22:13:20.001500Z"},
      {2'000'000, "2023-11-14T22:13:20.002Z"},
      {123, "2023-11-14T22:13:20.000000123Z"},
      {0, "2023-11-14T22:13:20Z"},
  };
  for (const auto& c : cases) {
    TaskScope scope = minimal_scope();
    scope.read_scope.frozen_at = at(kFrozen, c.nanos);
    const std::string text = write(scope);
    // The search includes the closing quote, so a fraction with extra digits does not pass as a
    // match for a shorter one.
    EXPECT_NE(text.find("\"frozenAt\":\"" + std::string(c.written) + "\""), std::string::npos)
        << text;
    auto read = deserialize_task_scope(text);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->read_scope.frozen_at, scope.read_scope.frozen_at);
  }
}

// Replaces the first `from` in the minimal text by `to`.
std::string minimal_with(std::string_view from, std::string_view to) {
  std::string text(kMinimalJson);
  // Only the first match counts, and noteIds followed by blockIds occurs in the read scope before
  // the write scope. The write-scope row therefore adds the start of "allowCreateDraft" to its
  // search text, which occurs only there.
  const auto at_pos = text.find(from);
  // A text that is not found is reported here, and the replace below then throws std::out_of_range
  // for npos, so a row with a mistyped pattern cannot pass unnoticed.
  EXPECT_NE(at_pos, std::string::npos) << from;
  text.replace(at_pos, from.size(), to);
  return text;
}

// Lists may be missing and read as empty, but mode, frozenAt, discoveryScope and the flags tried
// here are required. A null is not the same as a missing member: it is refused even for
// allowLargeDelete and frozenSourceFiles, which may be left out.
TEST(TaskScopeJson, ReaderDefaultsAndRefusals) {
  const struct {
    const char* name;
    std::string text;
    std::string_view error;  // "" when the text reads
  } cases[] = {
      {"read scope without lists",
       minimal_with(R"("noteIds":[],"blockIds":[],"sourceFileIds":[],"frozenDocuments":[],)"
                    R"("frozenBlocks":[],)",
                    ""),
       ""},
      {"read scope without mode", minimal_with(R"("mode":"relevant",)", ""),
       "missing field `mode`"},
      {"read scope without frozenAt", minimal_with(R"(,"frozenAt":"2023-11-14T22:13:20Z")", ""),
       "missing field `frozenAt`"},
      {"write scope without noteIds",
       minimal_with(R"({"noteIds":[],"blockIds":[],"allowC)", R"({"blockIds":[],"allowC)"), ""},
      {"write scope without allowCreateDraft", minimal_with(R"("allowCreateDraft":false,)", ""),
       "missing field `allowCreateDraft`"},
      {"action scope without allowRename", minimal_with(R"("allowRename":false,)", ""),
       "missing field `allowRename`"},
      {"action scope without allowDelete", minimal_with(R"(,"allowDelete":false)", ""),
       "missing field `allowDelete`"},
      {"allowLargeDelete false when written",
       minimal_with(R"("allowDelete":false)", R"("allowDelete":false,"allowLargeDelete":false)"),
       ""},
      {"allowLargeDelete null",
       minimal_with(R"("allowDelete":false)", R"("allowDelete":false,"allowLargeDelete":null)"),
       "invalid type: null, expected a boolean"},
      {"frozenSourceFiles null",
       minimal_with(R"("frozenBlocks":[],)", R"("frozenBlocks":[],"frozenSourceFiles":null,)"),
       "invalid type: null"},
      {"discovery scope may be empty", minimal_with(R"({"collectionIds":[]})", "{}"), ""},
      {"discovery scope missing", minimal_with(R"("discoveryScope":{"collectionIds":[]},)", ""),
       "missing field `discoveryScope`"},
      {"level given twice",
       minimal_with(R"("level":"document",)", R"("level":"document","level":"blocks",)"),
       "duplicate field `level`"},
      {"unknown level", minimal_with(R"("level":"document")", R"("level":"Document")"),
       "unknown variant `Document`"},
      {"unknown member skipped", minimal_with(R"("taskId":"t1",)", R"("taskId":"t1","x":[1],)"),
       ""},
  };
  for (const auto& c : cases) {
    auto read = deserialize_task_scope(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().to_string();
      // Reading without an error is not enough. The result has to equal the minimal scope, which
      // shows that missing lists become empty, that a written false for allowLargeDelete equals
      // leaving it out, and that the unknown member leaves no trace.
      EXPECT_EQ(*read, minimal_scope()) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      // Only a part of the message is looked for, so a row does not depend on what the reader puts
      // around it.
      EXPECT_NE(read.error().to_string().find(c.error), std::string::npos)
          << c.name << ": " << read.error().to_string();
    }
  }
}

TEST(TaskScopeJson, ListOrderChangesEqualityAndHash) {
  TaskScope a = minimal_scope();
  a.write_scope.block_ids = {"b1", "b2"};
  TaskScope b = a;
  // The same two blocks in the other order count as a different scope. Code that sorts or rebuilds
  // a list changes the hash even when the set of blocks stays the same.
  b.write_scope.block_ids = {"b2", "b1"};
  EXPECT_NE(a, b);
  EXPECT_NE(task_scope_hash(a), task_scope_hash(b));
  EXPECT_EQ(task_scope_hash(a), task_scope_hash(TaskScope(a)));

  // Setting an omitted member, even to its reading default, changes the hash.
  TaskScope with_flag = minimal_scope();
  // The member is absent from the minimal text and written once it is true, so the hashed bytes
  // differ.
  with_flag.action_scope.allow_large_delete = true;
  EXPECT_NE(task_scope_hash(with_flag), task_scope_hash(minimal_scope()));
}

TEST(TaskScope, DiscoveryScopeIsSetByAnyMember) {
  EXPECT_FALSE(discovery_scope_is_set(DiscoveryScope{}));
  // One scope per member, each with just that member set, so a member forgotten in the check fails
  // under its own index.
  std::vector<DiscoveryScope> set(8);
  set[0].collection_ids = {"c"};
  // An empty query and a limit of 0 still count as set: for these optional members what matters is
  // that a value is present, not what it is.
  set[1].query = "";
  set[2].max_results = 0;
  set[3].additional_queries = {"q"};
  set[4].candidate_note_ids = {"d"};
  set[5].initial_candidate_note_ids = {"d"};
  set[6].pinned_note_ids = {"d"};
  set[7].approved_expansion_note_ids = {"d"};
  for (std::size_t i = 0; i < set.size(); ++i) {
    EXPECT_TRUE(discovery_scope_is_set(set[i])) << i;
  }
}

// ---------------------------------------------------------------------------------------------
// Read checks

Block make_block(std::string id, std::string content, std::optional<std::string> source = {}) {
  BlockContent c;
  c.content = std::move(content);
  c.markdown_source = std::move(source);
  // A new block starts at version 1, which is the expected_version the stale-block errors below
  // report.
  auto block = new_block_with_id(std::move(id), std::move(c));
  EXPECT_TRUE(block);
  return *block;
}

Document make_document() {
  Document document;
  document.id = "d1";
  document.workspace_id = "w1";
  document.title = "Doc";
  document.revision = 4;
  // b0 and b3 lie around the selected run b1 to b2, so rows can remove or swap neighbours. b1 has
  // text with two-byte letters and no Markdown source, while b2 carries a Markdown source.
  document.blocks = {make_block("b0", "zero"), make_block("b1", "héllo wörld"),
                     make_block("b2", "two **bold**", "two **bold**"), make_block("b3", "end")};
  return document;
}

// Freezes a selection the way the check will compare it: content hash, hash of the source text,
// its length in bytes, and a byte range whose end is exclusive. The source comes from
// block_source_text, so it can differ from the plain content.
FrozenSelectionBlock selected(const Block& block, std::uint64_t start, std::uint64_t end) {
  std::string_view source = block_source_text(block);
  return {block.id, block.content_hash, sha256_hex_of_str(source), source.size(), start, end};
}

// A scope that reads the whole document and has selected blocks b1 and b2.
TaskScope selection_scope(const Document& document) {
  TaskScope scope = minimal_scope();
  scope.level = ScopeLevel::Blocks;
  scope.read_scope.note_ids = {document.id};
  scope.read_scope.frozen_documents = {{document.id, document.revision}};
  // Every block is made readable and frozen in document order, not just the selected ones. Rows
  // rely on that order when they erase entry 1 to drop the snapshot of b1.
  for (const Block& block : document.blocks) {
    scope.read_scope.block_ids.push_back(block.id);
    scope.read_scope.frozen_blocks.push_back({block.id, block.version, block.content_hash});
  }
  // The ranges are bytes. In b1, 0 to 6 is "héllo", five letters of which one takes two bytes; in
  // b2, 4 to 12 is "**bold**", up to the end of its 12-byte source.
  scope.selection_snapshot = TaskSelectionSnapshot{
      document.id,
      document.revision,
      {selected(document.blocks[1], 0, 6), selected(document.blocks[2], 4, 12)}};
  return scope;
}

// One minute after the freeze, so the frozen-before-now rule holds and the other rules get to
// answer.
const Timestamp kNow = at(kFrozen + 60);

// Uses the debug text for every error, so expected strings include the kind and the values and not
// only the message.
std::string outcome(const std::expected<void, DomainError>& result) {
  return result ? std::string("ok") : result.error().debug_string();
}

TEST(TaskScopeChecks, ScopeFrozen) {
  TaskScope scope = minimal_scope();
  EXPECT_EQ(outcome(check_scope_frozen(scope, at(kFrozen))), "ok");
  // One nanosecond before the freeze. The comparison uses the full precision, and the line above
  // shows that the exact moment itself is accepted.
  EXPECT_EQ(outcome(check_scope_frozen(scope, at(kFrozen - 1, 999'999'999))), "ScopeNotFrozen");
  // A space and U+3000, the ideographic space. The blank test has to know Unicode whitespace,
  // since a check for ASCII blanks alone would take this as an instruction.
  scope.instruction = " \u3000";
  EXPECT_EQ(outcome(check_scope_frozen(scope, kNow)),
            "InvalidTaskScope(\"task ID and initial instruction are required\")");
  scope = minimal_scope();
  scope.task_id = "";
  EXPECT_FALSE(ensure_document_readable(scope, "d1", kNow));
}

TEST(TaskScopeChecks, DocumentAndBlockReads) {
  const Document document = make_document();
  const TaskScope base = selection_scope(document);
  const Block& b1 = document.blocks[1];

  EXPECT_EQ(outcome(check_document_read_scope(base, document, kNow)), "ok");
  EXPECT_EQ(outcome(check_block_read_scope(base, b1, kNow)), "ok");

  TaskScope scope = base;
  scope.read_scope.note_ids = {"other"};
  EXPECT_EQ(outcome(check_document_read_scope(scope, document, kNow)),
            "DocumentReadOutOfScope(\"d1\")");

  scope = base;
  // The document may still be read by ID, but without its frozen revision there is nothing to
  // compare with. That makes the scope itself invalid, which is a different error from a stale
  // document.
  scope.read_scope.frozen_documents.clear();
  EXPECT_EQ(outcome(check_document_read_scope(scope, document, kNow)),
            "InvalidTaskScope(\"document d1 has no frozen snapshot\")");

  Document moved = document;
  moved.revision = 7;
  EXPECT_EQ(outcome(check_document_read_scope(base, moved, kNow)),
            "StaleReadDocument { document_id: \"d1\", expected_revision: 4, actual_revision: 7 }");

  scope = base;
  scope.read_scope.block_ids = {"b0"};
  EXPECT_EQ(outcome(check_block_read_scope(scope, b1, kNow)), "BlockReadOutOfScope(\"b1\")");

  scope = base;
  // Entry 1 is b1. The block stays in block_ids, so it passes the permission test and fails for
  // its missing snapshot.
  scope.read_scope.frozen_blocks.erase(scope.read_scope.frozen_blocks.begin() + 1);
  EXPECT_EQ(outcome(check_block_read_scope(scope, b1, kNow)),
            "InvalidTaskScope(\"Block b1 has no frozen snapshot\")");

  Block rehashed = b1;
  // The version is unchanged, so the error shows 1 for both versions. The block is stale by its
  // content hash alone, and equal numbers in this error are no contradiction.
  rehashed.content_hash = std::string(64, '0');
  EXPECT_EQ(outcome(check_block_read_scope(base, rehashed, kNow)),
            "StaleReadBlock { block_id: \"b1\", expected_version: 1, actual_version: 1 }");

  Block bumped = b1;
  // The reverse case: the same content with another version is stale too, so version and hash both
  // have to match.
  bumped.version = 3;
  EXPECT_EQ(outcome(check_block_read_scope(base, bumped, kNow)),
            "StaleReadBlock { block_id: \"b1\", expected_version: 1, actual_version: 3 }");

  scope = base;
  // Listing the source file is enough for this check. The scope has no frozen entry for s1 and it
  // still passes.
  scope.read_scope.source_file_ids = {"s1"};
  EXPECT_EQ(outcome(ensure_source_file_readable(scope, "s1", kNow)), "ok");
  EXPECT_EQ(outcome(ensure_source_file_readable(scope, "s2", kNow)),
            "SourceFileReadOutOfScope(\"s2\")");
}

// The run is looked up by its first block and then compared place by place. Removing b2 and b3
// leaves only one block from b1 on, so two no longer fit. Swapping them puts b3 where b2 was
// selected, and the error names b2, the selected block, although b3 is itself readable and
// unchanged.
TEST(TaskScopeChecks, SelectionSnapshot) {
  const Document document = make_document();
  const std::string stale_b1 =
      "InvalidTaskScope(\"the frozen text selection for Block b1 is stale\")";
  const struct {
    const char* name;
    // The lambdas capture nothing and so convert to a plain function pointer. Each gets its own
    // scope and document to change.
    void (*change)(TaskScope& scope, Document& document);
    std::string expected;
  } cases[] = {
      {"current", [](TaskScope&, Document&) {}, "ok"},
      {"no selection",
       [](TaskScope& s, Document& d) {
         s.selection_snapshot.reset();
         // Without a selection there is nothing to compare, so even a document that has lost all
         // its blocks passes.
         d.blocks.clear();
       },
       "ok"},
      {"selection without blocks",
       [](TaskScope& s, Document&) { s.selection_snapshot->blocks.clear(); },
       "InvalidTaskScope(\"a frozen text selection must contain at least one Block\")"},
      {"document not readable comes before the snapshot revision",
       [](TaskScope& s, Document&) {
         s.read_scope.note_ids.clear();
         s.selection_snapshot->document_revision = 99;
       },
       "DocumentReadOutOfScope(\"d1\")"},
      {"snapshot revision differs",
       [](TaskScope& s, Document&) { s.selection_snapshot->document_revision = 3; },
       "StaleReadDocument { document_id: \"d1\", expected_revision: 3, actual_revision: 4 }"},
      {"first block gone",
       [](TaskScope& s, Document& d) {
         d.blocks.erase(d.blocks.begin() + 1);
         // The snapshot goes together with the block, and the answer is still BlockNotFound, not
         // the message about a missing snapshot.
         s.read_scope.frozen_blocks.erase(s.read_scope.frozen_blocks.begin() + 1);
       },
       "BlockNotFound(\"b1\")"},
      {"last block beyond the end",
       [](TaskScope&, Document& d) { d.blocks.erase(d.blocks.begin() + 2, d.blocks.end()); },
       "InvalidTaskScope(\"selected Blocks are no longer contiguous\")"},
      {"a readable unchanged block in the wrong place",
       [](TaskScope&, Document& d) { std::swap(d.blocks[2], d.blocks[3]); },
       "InvalidTaskScope(\"the frozen text selection for Block b2 is stale\")"},
      {"a block in the run not readable",
       [](TaskScope& s, Document&) {
         // b2 is taken off the readable list while its frozen entry and the selection stay. Having
         // been selected does not grant the right to read a block.
         s.read_scope.block_ids = {"b0", "b1", "b3"};
       },
       "BlockReadOutOfScope(\"b2\")"},
      {"markdown source added after freezing",
       [](TaskScope& s, Document& d) {
         // Only the source changes; the version and the content hash stay as frozen, so the block
         // read check alone would still pass. The extra asterisks move the byte offsets, which is
         // why the selection keeps its own hash and length of the source.
         d.blocks[1].markdown_source = "h\u00e9llo **w\u00f6rld**";
         (void)s;
       },
       stale_b1},
      {"source hash in upper case",
       [](TaskScope& s, Document&) {
         auto& hash = s.selection_snapshot->blocks[0].source_hash;
         // The digest is compared letter by letter, so the same value in capitals does not match.
         // The cast to unsigned char is needed because toupper is undefined for negative values.
         for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       stale_b1},
      {"content hash differs from the frozen selection",
       [](TaskScope& s, Document&) {
         // The block still agrees with the read scope. The selection holds its own copy of the
         // content hash, and that copy is checked as well.
         s.selection_snapshot->blocks[0].content_hash = std::string(64, 'f');
       },
       stale_b1},
      {"start inside a two-byte character",
       [](TaskScope& s, Document&) {
         s.selection_snapshot->blocks[0].start = 2;  // "h" then the 2 bytes of "é"
       },
       stale_b1},
      {"end inside a two-byte character",
       [](TaskScope& s, Document&) {
         s.selection_snapshot->blocks[0].end = 9;  // "héllo w" is 8 bytes, "ö" 2
       },
       stale_b1},
      {"start after end",
       [](TaskScope& s, Document&) {
         // Offsets 3 and 5 both fall between characters of "héllo wörld", so the wrong order is
         // the only reason for the refusal.
         s.selection_snapshot->blocks[0].start = 5;
         s.selection_snapshot->blocks[0].end = 3;
       },
       stale_b1},
      {"end beyond the source",
       [](TaskScope& s, Document&) { s.selection_snapshot->blocks[0].end = 14; }, stale_b1},
      {"start 0 and end the source length",
       [](TaskScope& s, Document&) {
         s.selection_snapshot->blocks[0].start = 0;
         // 13 is the whole source: eleven letters and blanks, two of them two bytes long. The end
         // is exclusive and may equal the length, while 14 in the row above is one too far.
         s.selection_snapshot->blocks[0].end = 13;
       },
       "ok"},
      {"source length differs",
       [](TaskScope& s, Document&) { s.selection_snapshot->blocks[1].source_length += 1; },
       "InvalidTaskScope(\"the frozen text selection for Block b2 is stale\")"},
  };
  for (const auto& c : cases) {
    // Scope and document are built anew for each row, because the change edits both in place.
    TaskScope scope = selection_scope(document);
    Document current = document;
    c.change(scope, current);
    EXPECT_EQ(outcome(check_selection_snapshot_current(scope, current, kNow)), c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace orbel::core
