/*
 * Pins down which task scopes are accepted and the exact message that refuses the rest. Small
 * builders return scopes that pass as they stand, and the cases alter a fresh copy, so a refusal
 * can be traced to the altered field. Rules are exercised through separate entry points: one
 * judges a scope against a given time, one reads a stored scope without a time, one also takes the
 * document, and one looks at workspace discovery. Because messages are compared word for word and
 * some altered scopes break several rules, the order in which the validator checks its rules is
 * part of what is tested.
 */
#include "orbel/core/agent/task_scope_validation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/document/block.hpp"

namespace orbel::core {
namespace {

using Kind = DomainError::Kind;

// The result of from_unix is dereferenced without a check, so pass only seconds and nanoseconds
// that it accepts.
Timestamp at(std::int64_t seconds, std::uint32_t nanos = 0) {
  return *Timestamp::from_unix(seconds, nanos);
}

// Serves both as the builders' freeze time and as the default "now", so the valid scopes sit
// exactly on the boundary where the two are equal.
constexpr std::int64_t kFrozen = 1'700'000'000;
// Letters a and b are hex digits, so 64 of them have the shape of a lower-case SHA-256 digest
// without being computed from content.
const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');

// A valid "editBlocks" task over one document with two blocks and one ready source file.
TaskScope edit_scope() {
  TaskScope scope;
  scope.task_id = "t1";
  scope.instruction = "tidy";
  scope.level = ScopeLevel::Blocks;
  // Every readable ID below has a matching frozen entry, and the write lists stay inside the read
  // lists. Changing one list without its partner makes the scope invalid for a reason a test may
  // not intend.
  scope.read_scope.note_ids = {"d1"};
  scope.read_scope.block_ids = {"b1", "b2"};
  scope.read_scope.source_file_ids = {"s1"};
  scope.read_scope.frozen_documents = {{"d1", 0}};
  scope.read_scope.frozen_blocks = {{"b1", 1, "h1"}, {"b2", 3, "h2"}};
  // The third value is the chunk count and the fourth the chunk-set hash. A ready source carries
  // both here.
  scope.read_scope.frozen_source_files = {{"s1", kHashA, 3, kHashB, SourceParseStatus::Ready}};
  scope.read_scope.frozen_at = at(kFrozen);
  scope.write_scope.note_ids = {"d1"};
  // b2 stays readable but not writable, which shows that an edit task may write fewer Blocks than
  // it reads.
  scope.write_scope.block_ids = {"b1"};
  scope.document_write_mode = DocumentWriteMode::EditBlocks;
  return scope;
}

// A valid "replaceSelection" task selecting part of b1 and b2.
TaskScope selection_scope() {
  TaskScope scope = edit_scope();
  // The selection has to match the read and the write Blocks, so the write list grows to cover b2
  // as well.
  scope.write_scope.block_ids = {"b1", "b2"};
  scope.document_write_mode = DocumentWriteMode::ReplaceSelection;
  // After the two hashes come the source length, the start and the end. b1 selects 2 to 10 of 10,
  // and b2 selects 0 to 0 of 4. An empty range in one Block is accepted because the other one
  // contributes content.
  scope.selection_snapshot = TaskSelectionSnapshot{
      "d1", 0, {{"b1", "h1", kHashA, 10, 2, 10}, {"b2", "h2", kHashB, 4, 0, 0}}};
  return scope;
}

// A valid "document" task inserting after anchor b2.
TaskScope anchor_scope() {
  TaskScope scope = edit_scope();
  scope.level = ScopeLevel::Document;
  // The anchor must be the single writable Block and adjacent insertion must be on. The three
  // write settings below therefore belong together, and the rule table breaks them one at a time.
  scope.write_scope.block_ids = {"b2"};
  scope.write_scope.allow_insert_adjacent = true;
  scope.write_scope.insert_after_block_id = "b2";
  scope.document_write_mode = DocumentWriteMode::InsertAfterAnchor;
  return scope;
}

// Folds the result into one string so that a test needs a single comparison. An error of another
// kind comes back as its debug string, so a right message under a wrong kind is not mistaken for
// the expected refusal.
std::string reason_of(const TaskScope& scope, Timestamp now = at(kFrozen)) {
  auto result = validate_task_scope(scope, now);
  if (result) return "ok";
  if (result.error().kind != Kind::InvalidTaskScope) return result.error().debug_string();
  return result.error().message;
}

TEST(TaskScopeValidation, ValidScopesPass) {
  EXPECT_EQ(reason_of(edit_scope()), "ok");
  EXPECT_EQ(reason_of(selection_scope()), "ok");
  EXPECT_EQ(reason_of(anchor_scope()), "ok");
}

TEST(TaskScopeValidation, FrozenAtOneNanosecondAheadIsNotFrozenWhenFreezing) {
  TaskScope scope = edit_scope();
  scope.read_scope.frozen_at = at(kFrozen, 1);
  EXPECT_EQ(reason_of(scope), "ScopeNotFrozen");
  // With "now" moved to the same nanosecond the scope passes, so equality is allowed and the
  // comparison does not round to whole seconds.
  EXPECT_EQ(reason_of(scope, at(kFrozen, 1)), "ok");
}

TEST(TaskScopeValidation, StoredScopeFrozenInTheFutureStillReads) {
  // A clock set back after the task was stored must not make the task unreadable.
  TaskScope scope = edit_scope();
  scope.read_scope.frozen_at = at(kFrozen + 3600);
  EXPECT_TRUE(validate_stored_task_scope(scope));
  // Leaving out the clock comparison does not turn the other rules off: a blank instruction is
  // still refused for a stored scope.
  scope.instruction = " ";
  EXPECT_EQ(validate_stored_task_scope(scope).error().message,
            "task ID and initial instruction are required");
}

// One row of the rule table. The scope is built by a function inside the running test, so no row
// can see another's changes. The two pointers must refer to text that lives as long as the
// program, as string literals do.
struct RuleCase {
  const char* name;
  std::function<TaskScope()> build;
  const char* reason;
};

class TaskScopeRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(TaskScopeRules, RefusesWithItsReason) {
  // reason_of returns a std::string, so this compares text and not pointers. The row name is added
  // because the generated tests are told apart by index only.
  EXPECT_EQ(reason_of(GetParam().build()), GetParam().reason) << GetParam().name;
}

// Takes the scope by value, so the change is made to this function's copy and the altered copy is
// returned. This lets a row be written as one expression.
TaskScope with(TaskScope scope, const std::function<void(TaskScope&)>& change) {
  change(scope);
  return scope;
}

// Each of these four messages covers several conditions. A row that expects one should break a
// single condition, or it could pass on account of another.
constexpr const char* kSnapshots =
    "frozen Block snapshots must be unique, readable, and have a valid version and Hash";
constexpr const char* kSources =
    "frozen source snapshots must be unique, readable, and have valid content and chunk metadata";
constexpr const char* kSelectionShape =
    "a text selection must exactly match one frozen document's ordered read/write Blocks";
constexpr const char* kSelectionRange =
    "a frozen text selection contains an invalid Block source range";

// Some rows break more than one rule, and then the expected message fixes which check comes first.
// The blank read Block, for example, also has no frozen entry, yet the ID message is expected
// rather than the one about freezing.
const RuleCase kRuleCases[] = {
    {"blank instruction",
     [] { return with(edit_scope(), [](TaskScope& s) { s.instruction = "  \t"; }); },
     "task ID and initial instruction are required"},
    {"blank read block",
     [] { return with(edit_scope(), [](TaskScope& s) { s.read_scope.block_ids.push_back(" "); }); },
     "read Block IDs must be non-empty and unique"},
    {"repeated read block",
     [] {
       // The list becomes b1, b2, b1. Every ID in it is still frozen, so the repetition alone
       // causes the refusal.
       return with(edit_scope(), [](TaskScope& s) { s.read_scope.block_ids.push_back("b1"); });
     },
     "read Block IDs must be non-empty and unique"},
    {"repeated write document",
     [] {
       return with(edit_scope(), [](TaskScope& s) { s.write_scope.note_ids.push_back("d1"); });
     },
     "write document IDs must be non-empty and unique"},
    {"negative revision",
     [] {
       // Revision 0 passes in the builder, so -1 is the first value below the valid range.
       return with(edit_scope(),
                   [](TaskScope& s) { s.read_scope.frozen_documents[0].revision = -1; });
     },
     "frozen document snapshots must be unique, readable, and have a valid revision"},
    {"block version 0",
     [] {
       // Block versions start at 1, unlike document revisions, where 0 is valid.
       return with(edit_scope(), [](TaskScope& s) { s.read_scope.frozen_blocks[0].version = 0; });
     },
     kSnapshots},
    {"blank block hash",
     [] {
       // A Block hash must not be blank, but it need not look like a digest: the builder's "h1"
       // passes.
       return with(edit_scope(),
                   [](TaskScope& s) { s.read_scope.frozen_blocks[0].content_hash = " "; });
     },
     kSnapshots},
    {"readable block not frozen",
     [] { return with(edit_scope(), [](TaskScope& s) { s.read_scope.frozen_blocks.pop_back(); }); },
     "durable task Scope must freeze every readable document and Block"},
    {"ready source with upper-case chunk-set hash",
     [] {
       // B is a hex digit and the length is right, so the letter case is the one thing wrong.
       return with(edit_scope(), [](TaskScope& s) {
         s.read_scope.frozen_source_files[0].chunk_set_hash = std::string(64, 'B');
       });
     },
     kSources},
    {"stale source",
     [] {
       // Hashes and chunk count keep their valid values, which leaves the status as the reason for
       // refusal.
       return with(edit_scope(), [](TaskScope& s) {
         s.read_scope.frozen_source_files[0].parse_status = SourceParseStatus::Stale;
       });
     },
     kSources},
    {"failed source with chunks",
     [] {
       // The replacement entry has the status Failed and no chunk-set hash, but still counts one
       // chunk.
       return with(edit_scope(), [](TaskScope& s) {
         s.read_scope.frozen_source_files[0] = {"s1", kHashA, 1, std::nullopt,
                                                SourceParseStatus::Failed};
       });
     },
     kSources},
    {"readable source not frozen",
     [] {
       // s1 stays in the readable list while its frozen entry is gone. Sources have their own
       // message, apart from the one for documents and Blocks.
       return with(edit_scope(), [](TaskScope& s) { s.read_scope.frozen_source_files.clear(); });
     },
     "durable task Scope must freeze every readable source file"},
    {"write block not readable, before the mode rules",
     [] {
       // Both the write list and the anchor name b9, which is not readable. The subset rule has to
       // answer before the edit mode gets to judge the anchor.
       return with(edit_scope(), [](TaskScope& s) {
         s.write_scope.block_ids = {"b9"};
         s.write_scope.insert_after_block_id = "b9";
       });
     },
     "write Scope must be a subset of the frozen read Scope"},
    {"anchor without adjacent insertion",
     [] {
       // b2 is still the writable anchor, so the switched-off flag is what fails.
       return with(anchor_scope(),
                   [](TaskScope& s) { s.write_scope.allow_insert_adjacent = false; });
     },
     "a fixed insert anchor must be a writable Block with adjacent insertion enabled"},
    {"document task without anchor",
     [] {
       // The write mode is cleared along with the anchor. Otherwise the insertion mode's own rule
       // could be the one to object, and the row would not show that the document level itself
       // demands an anchor.
       return with(anchor_scope(), [](TaskScope& s) {
         s.write_scope.insert_after_block_id.reset();
         s.document_write_mode.reset();
       });
     },
     "a document task requires a fixed insert anchor"},
    {"document task writing more than its anchor",
     [] {
       // b1 and b2 are both readable and the anchor b2 is among them, so the subset and anchor
       // rules hold. The extra Block b1 is what is refused.
       return with(anchor_scope(), [](TaskScope& s) { s.write_scope.block_ids = {"b1", "b2"}; });
     },
     "a document task must write only after its confirmed frozen anchor Block"},
    {"edit mode with an action",
     [] {
       // A single enabled action is enough to break edit mode, even though the writable Blocks are
       // in order.
       return with(edit_scope(), [](TaskScope& s) { s.action_scope.allow_large_delete = true; });
     },
     "document Block edit mode requires one document, explicit writable Blocks, and disabled "
     "document actions"},
    {"selection mode without selection",
     [] { return with(selection_scope(), [](TaskScope& s) { s.selection_snapshot.reset(); }); },
     "selection replacement mode must use the exact frozen selection with structural actions "
     "disabled"},
    {"insert mode at blocks level",
     [] { return with(anchor_scope(), [](TaskScope& s) { s.level = ScopeLevel::Blocks; }); },
     "document insertion mode requires the frozen document anchor contract"},
    {"selection blocks in another order",
     [] {
       // Whole entries are swapped, so each keeps its own hash and range. Only the order now
       // differs from the read list b1, b2.
       return with(selection_scope(), [](TaskScope& s) {
         std::swap(s.selection_snapshot->blocks[0], s.selection_snapshot->blocks[1]);
       });
     },
     kSelectionShape},
    {"selection of another revision",
     [] {
       // The frozen document d1 is at revision 0, so a selection taken at revision 1 does not
       // belong to it.
       return with(selection_scope(),
                   [](TaskScope& s) { s.selection_snapshot->document_revision = 1; });
     },
     kSelectionShape},
    {"selection start after end",
     [] {
       // Both offsets lie inside the length of 10, so a check against the length alone would miss
       // this.
       return with(selection_scope(), [](TaskScope& s) {
         s.selection_snapshot->blocks[0].start = 5;
         s.selection_snapshot->blocks[0].end = 3;
       });
     },
     kSelectionRange},
    {"selection end past the source",
     [] {
       // The length is 10 and the builder's end of 10 passes. An end may thus equal the length,
       // and 11 is the first value beyond it.
       return with(selection_scope(),
                   [](TaskScope& s) { s.selection_snapshot->blocks[0].end = 11; });
     },
     kSelectionRange},
    {"selection hash not the frozen block's",
     [] {
       // The frozen entry for b1 holds "h1", so the selection must quote that same hash.
       return with(selection_scope(),
                   [](TaskScope& s) { s.selection_snapshot->blocks[0].content_hash = "h9"; });
     },
     kSelectionRange},
    {"upper-case selection source hash",
     [] {
       return with(selection_scope(), [](TaskScope& s) {
         s.selection_snapshot->blocks[0].source_hash = std::string(64, 'A');
       });
     },
     kSelectionRange},
    {"empty selection everywhere",
     [] {
       // b1 becomes 10 to 10 and b2 is already 0 to 0. Each range is valid by itself, but together
       // they select nothing.
       return with(selection_scope(),
                   [](TaskScope& s) { s.selection_snapshot->blocks[0].start = 10; });
     },
     "a text selection must contain source content"},
    {"seed with 63 digits",
     [] {
       // Both IDs are filled in and the digits are valid, so the missing 64th digit is what fails.
       return with(edit_scope(), [](TaskScope& s) {
         s.conversation_seed = ConversationSeed{"t0", "m0", std::string(63, 'a')};
       });
     },
     "conversation seed requires task/message IDs and a SHA-256 content Hash"},
};

INSTANTIATE_TEST_SUITE_P(Rules, TaskScopeRules, ::testing::ValuesIn(kRuleCases));

TEST(TaskScopeValidation, ReadOnlyScopeMayCarryASelectionAndUpperCaseSeed) {
  TaskScope scope = selection_scope();
  // Write scope and write mode are cleared together, which leaves a task that writes nothing but
  // still carries its selection.
  scope.write_scope = {};
  scope.document_write_mode.reset();
  // Upper-case digits pass here, whereas the chunk-set hash and the selection's source hash must
  // be lower case.
  scope.conversation_seed = ConversationSeed{"t0", "m0", std::string(64, 'F')};
  EXPECT_EQ(reason_of(scope), "ok");
  // A read-only document task needs no anchor.
  TaskScope document = anchor_scope();
  // The anchor is a field of the write scope, so this assignment removes it too. The rule table
  // refuses a document task without an anchor when it still has a Block to write.
  document.write_scope = {};
  document.document_write_mode.reset();
  EXPECT_EQ(reason_of(document), "ok");
}

TEST(TaskScopeValidation, FreezingChecksTheSelectionAgainstItsDocument) {
  // "aé" is 3 bytes; an end of 2 splits the é.
  Block block;
  block.id = "b1";
  block.version = 1;
  block.content = "a\xC3\xA9";
  block.content_hash = "h1";
  Document document;
  document.id = "d1";
  document.revision = 0;
  document.blocks = {block};

  TaskScope scope = edit_scope();
  // The document built above holds b1 alone, so b2 is dropped from the read, frozen and write
  // lists to keep scope and document in step.
  scope.read_scope.block_ids = {"b1"};
  scope.read_scope.frozen_blocks = {{"b1", 1, "h1"}};
  scope.write_scope.block_ids = {"b1"};
  scope.document_write_mode = DocumentWriteMode::ReplaceSelection;
  // Hash and length come from the real content here, not from a filler, because the document is
  // now at hand to compare them with.
  scope.selection_snapshot =
      TaskSelectionSnapshot{"d1", 0, {{"b1", "h1", sha256_hex(block.content), 3, 0, 3}}};
  EXPECT_TRUE(validate_new_task_scope(scope, document, at(kFrozen)));

  scope.selection_snapshot->blocks[0].end = 2;
  ASSERT_TRUE(validate_task_scope(scope, at(kFrozen)));  // the scope alone cannot tell
  auto refused = validate_new_task_scope(scope, document, at(kFrozen));
  // Must stop the test on failure, since calling error() on a result that holds a value is
  // undefined.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the frozen text selection for Block b1 is stale");
}

TaskScope discovery_scope() {
  TaskScope scope;
  scope.task_id = "t1";
  scope.instruction = "gather";
  scope.level = ScopeLevel::Workspace;
  // "out" is the document to be written. The other three are sources, and each is admitted in a
  // different way below: d1 as an initial candidate, d2 as pinned, d3 by approval.
  scope.read_scope.note_ids = {"out", "d1", "d2", "d3"};
  scope.read_scope.frozen_documents = {{"out", 0}, {"d1", 1}, {"d2", 1}, {"d3", 1}};
  scope.read_scope.frozen_at = at(kFrozen);
  scope.write_scope.note_ids = {"out"};
  DiscoveryScope& d = scope.discovery_scope;
  d.collection_ids = {"local"};
  d.query = "plans";
  d.max_results = 16;
  // d4 is a candidate that none of the three lists admits, and it is not readable. A later case
  // makes it readable to provoke a refusal.
  d.candidate_note_ids = {"d1", "d2", "d3", "d4"};
  d.initial_candidate_note_ids = {"d1"};
  d.pinned_note_ids = {"d2"};
  d.approved_expansion_note_ids = {"d3"};
  return scope;
}

// Runs the discovery check alone and, unlike reason_of, does not look at the kind of error.
std::string discovery_reason(const TaskScope& scope) {
  auto result = validate_workspace_discovery(scope);
  return result ? "ok" : result.error().message;
}

TEST(WorkspaceDiscovery, RulesInOrder) {
  constexpr const char* kBounded = "workspace discovery must use one bounded local collection";
  constexpr const char* kQueries =
      "workspace discovery queries must be unique, normalized, and bounded";
  constexpr const char* kApprovals =
      "workspace discovery approvals must refer to discovered candidates";
  EXPECT_EQ(discovery_reason(discovery_scope()), "ok");
  EXPECT_EQ(
      discovery_reason(with(discovery_scope(), [](TaskScope& s) { s.level = ScopeLevel::Blocks; })),
      "workspace discovery is valid only for a workspace task");
  // The values on either side of 16 both fail, so 16 is the one accepted setting and not an upper
  // limit. Leaving it unset fails as well.
  for (std::uint64_t max : {15, 17}) {
    EXPECT_EQ(discovery_reason(with(discovery_scope(),
                                    [max](TaskScope& s) { s.discovery_scope.max_results = max; })),
              kBounded);
  }
  EXPECT_EQ(discovery_reason(with(discovery_scope(),
                                  [](TaskScope& s) { s.discovery_scope.max_results.reset(); })),
            kBounded);
  EXPECT_EQ(discovery_reason(with(discovery_scope(),
                                  [](TaskScope& s) {
                                    // The main query counts too: "plans" and three more make four,
                                    // which is the most allowed. The next case makes five.
                                    s.discovery_scope.additional_queries = {"a", "b", "c"};
                                  })),
            "ok");
  EXPECT_EQ(discovery_reason(with(discovery_scope(),
                                  [](TaskScope& s) {
                                    s.discovery_scope.additional_queries = {"a", "b", "c", "d"};
                                  })),
            kBounded);
  EXPECT_EQ(discovery_reason(with(discovery_scope(),
                                  [](TaskScope& s) {
                                    // Without the main query, four additional ones fit, which
                                    // confirms that the limit is on the total.
                                    s.discovery_scope.query.reset();
                                    s.discovery_scope.additional_queries = {"a", "b", "c", "d"};
                                  })),
            "ok");
  EXPECT_EQ(discovery_reason(
                with(discovery_scope(), [](TaskScope& s) { s.discovery_scope.query.reset(); })),
            "ok");
  // A trailing space is refused, not trimmed away.
  EXPECT_EQ(discovery_reason(
                with(discovery_scope(), [](TaskScope& s) { s.discovery_scope.query = "plans "; })),
            kQueries);
  // Uniqueness spans both fields: an additional query may not repeat the main one.
  EXPECT_EQ(discovery_reason(
                with(discovery_scope(),
                     [](TaskScope& s) { s.discovery_scope.additional_queries = {"plans"}; })),
            kQueries);
  EXPECT_EQ(discovery_reason(with(discovery_scope(),
                                  [](TaskScope& s) {
                                    s.discovery_scope.pinned_note_ids = {"d2", "d2"};
                                  })),
            "pinned document IDs must be non-empty and unique");
  EXPECT_EQ(discovery_reason(with(discovery_scope(),
                                  [](TaskScope& s) {
                                    // The reset empties the candidates along with everything else.
                                    // Collection and result limit are put back so that the earlier
                                    // "bounded" rule holds and the empty candidate list is
                                    // reached.
                                    s.discovery_scope = {};
                                    s.discovery_scope.collection_ids = {"local"};
                                    s.discovery_scope.max_results = 16;
                                  })),
            "workspace discovery must retain 1 to 64 candidates");
  // d1 is a candidate, but already an initial one, and approving it again is refused. The new list
  // also drops d3, which is still read, so the approval rule must come before the one on read
  // sources.
  EXPECT_EQ(discovery_reason(
                with(discovery_scope(),
                     [](TaskScope& s) { s.discovery_scope.approved_expansion_note_ids = {"d1"}; })),
            kApprovals);
  EXPECT_EQ(discovery_reason(with(discovery_scope(),
                                  [](TaskScope& s) { s.read_scope.note_ids.push_back("d4"); })),
            "workspace read sources must come from the initial candidates, pinned documents, or "
            "one-time approvals");
  // The document being written does not count as a source, so reading "out" alone leaves the task
  // with none.
  EXPECT_EQ(discovery_reason(
                with(discovery_scope(), [](TaskScope& s) { s.read_scope.note_ids = {"out"}; })),
            "workspace read sources must come from the initial candidates, pinned documents, or "
            "one-time approvals");
}

TEST(WorkspaceDiscovery, CandidateBounds) {
  // Builds a scope with the given numbers of candidates and initial candidates. The initial IDs
  // repeat the first candidate IDs, c0 onwards, so they all refer to real candidates while the
  // second number does not exceed the first.
  auto sized = [](std::size_t candidates, std::size_t initial) {
    TaskScope scope = discovery_scope();
    DiscoveryScope& d = scope.discovery_scope;
    d.candidate_note_ids.clear();
    d.initial_candidate_note_ids.clear();
    d.pinned_note_ids.clear();
    d.approved_expansion_note_ids.clear();
    for (std::size_t i = 0; i < candidates; ++i)
      d.candidate_note_ids.push_back("c" + std::to_string(i));
    for (std::size_t i = 0; i < initial; ++i)
      d.initial_candidate_note_ids.push_back("c" + std::to_string(i));
    // c0 is the one source read, and it is admitted whenever there is at least one initial
    // candidate.
    scope.read_scope.note_ids = {"out", "c0"};
    scope.read_scope.frozen_documents = {{"out", 0}, {"c0", 0}};
    return scope;
  };
  EXPECT_EQ(discovery_reason(sized(64, 16)), "ok");
  EXPECT_EQ(discovery_reason(sized(65, 16)), "workspace discovery must retain 1 to 64 candidates");
  // All 17 initial IDs are among the 64 candidates, so it is their number that is refused, under
  // the same message as an unknown ID.
  EXPECT_EQ(discovery_reason(sized(64, 17)),
            "workspace discovery approvals must refer to discovered candidates");
  // The new discovery part passed with its own read list above. Here it meets a scope that still
  // reads d1, d2 and d3, so the replacement is checked against the read sources the scope already
  // has.
  auto replaced = replace_discovery_scope(discovery_scope(), sized(64, 16).discovery_scope);
  EXPECT_FALSE(replaced);  // read source d1 is no longer approved
}

}  // namespace
}  // namespace orbel::core
