/*
 * Drives the coverage ledger through its public rules: hashing a question, building a ledger from
 * a workspace, stepping its entries forward, validating and restoring it. World prepares a frozen
 * scope, then a selection from it, then a workspace from both; ledger() derives a fresh ledger and
 * check() validates one against that same workspace and selection. Fragments go start, observe,
 * digest, and a Unit takes its own digest after its Fragments are covered. Refusals are mostly
 * compared by their exact message, so rewording an error breaks these tests.
 */
#include "orbel/core/agent/coverage_ledger_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orbel::core {
namespace {

using State = CoverageEntryState;

// Dereferences the result unchecked, so pass only seconds that from_unix accepts.
Timestamp at(std::int64_t seconds) { return *Timestamp::from_unix(seconds, 0); }

// A coverageFirst workspace over one document of two Units (per-block parser): b1 cut into three
// Fragments, b2 into one; optionally a failed required and a failed optional source file.
struct World {
  // Filled in this order by the constructor, since the selection is built from the scope and the
  // workspace from both. Tests copy the selection or workspace before altering it.
  TaskScope scope;
  ResourceSelection selection;
  ResourceWorkspace workspace;

  // Sources are off by default, which keeps r:000 the only resource in the tests that walk the
  // ledger.
  explicit World(bool with_sources = false) {
    scope.task_id = "t1";
    scope.instruction = "summarise";
    scope.level = ScopeLevel::Blocks;
    scope.read_scope.frozen_at = at(1'700'000'000);
    Document document;
    document.id = "d1";
    document.title = "Plan";
    document.revision = 2;
    // The sizes decide the Fragment ids that the tests hard-code: 8193 characters give
    // f:000:000:000 to f:000:000:002, and 10 give f:000:001:000 alone. Changing a size can shift
    // the entry count and the indexes used below.
    for (auto [id, size] : {std::pair{"b1", 8193}, std::pair{"b2", 10}}) {
      Block b;
      b.id = id;
      b.version = 1;
      b.content = std::string(static_cast<std::size_t>(size), 'x');
      // A filler of hash length, not computed from the content. The frozen block repeats it along
      // with version 1, so the frozen scope and the loaded document agree.
      b.content_hash = std::string(64, 'a');
      scope.read_scope.block_ids.push_back(b.id);
      scope.read_scope.frozen_blocks.push_back({b.id, 1, b.content_hash});
      document.blocks.push_back(b);
    }
    scope.read_scope.note_ids = {"d1"};
    // Same revision as the document above; the two have to be changed together.
    scope.read_scope.frozen_documents = {{"d1", 2}};
    std::vector<ResourceSelectionEntry> references;
    std::vector<LoadedSourceFile> sources;
    if (with_sources) {
      // Both files fail to parse and differ only in requirement, so a difference in how the ledger
      // treats them comes from Required against Optional.
      for (auto [id, requirement] : {std::pair{"s1", ResourceRequirement::Required},
                                     std::pair{"s2", ResourceRequirement::Optional}}) {
        LoadedSourceFile file;
        file.id = id;
        file.file_name = std::string(id) + ".pdf";
        file.media_type = ResourceMediaType::Pdf;
        file.content_hash = std::string(64, 'c');
        // The failed status is written twice, here on the loaded file and again in the frozen
        // entry, so that both describe the same outcome.
        file.parse_status = SourceParseStatus::Failed;
        scope.read_scope.source_file_ids.push_back(file.id);
        scope.read_scope.frozen_source_files.push_back(
            {file.id, file.content_hash, 0, std::nullopt, SourceParseStatus::Failed});
        sources.push_back(file);
        references.push_back({SourceFileObject{id}, requirement});
      }
    }
    // Built only after the source ids are in the scope, because the scope is read as it stands at
    // this call. CoverageFirst and a schema are both needed: BuildRefusals shows a ledger being
    // refused without either.
    selection =
        *build_resource_selection(scope, "d1", ResourceRetrievalPolicy::CoverageFirst,
                                  CoverageSchemaRef{CoverageSchemaId::DocumentQaV1, 1}, references);
    auto built =
        build_resource_workspace_with_parser(scope, selection, std::vector<Document>{document},
                                             sources, kDocumentBlocksParser, at(1'700'000'000));
    // A gtest ASSERT cannot be used in a constructor, so a failed build throws, and the test
    // reports the error text instead of going on with an empty workspace.
    if (!built) throw std::runtime_error(built.error().to_string());
    workspace = std::move(*built);
  }

  // Returns a new ledger by value, so a test can change it without touching the World or another
  // ledger.
  CoverageLedger ledger(std::string_view question = "What changed?") const {
    auto made = new_question_coverage_ledger(workspace, selection, question);
    if (!made) throw std::runtime_error(made.error().to_string());
    return *made;
  }

  // Folds the result into one string, "ok" or the error message, so that a single comparison
  // covers both success and the exact refusal.
  std::string check(const CoverageLedger& l) const {
    auto valid = validate_coverage_ledger(l, workspace, selection);
    return valid ? "ok" : valid.error().message;
  }
};

// 64 characters is the length of a SHA-256 in hex. "fd_" + digits('1') is thus a well-formed
// Fragment Digest id that needs no real digest behind it.
std::string digits(char c) { return std::string(64, c); }

TEST(CoverageLedgerRules, QuestionHash) {
  // Computed outside this code base (Python, canonical JSON).
  const std::string expected =
      "sha256:ffc5948c3795cb78694ca82a519be2363d5587251fb6bdd73ba78b71494d53f2";
  // CRLF and a lone CR count as LF, and outer spaces and line breaks do not matter, so all three
  // spellings share one hash.
  for (std::string_view q :
       {"What changed?\nWhy?", "  What changed?\r\nWhy?\n", "What changed?\rWhy?"}) {
    EXPECT_EQ(*coverage_question_hash(q), expected) << q;
  }
  // Nothing is left of this question once whitespace is trimmed.
  EXPECT_EQ(coverage_question_hash(" \r\n\t ").error().message, "Coverage question is invalid");
  // The explicit length keeps the NUL byte in the string; without it the constructor would stop at
  // "a", which is an ordinary question.
  EXPECT_EQ(coverage_question_hash(std::string("a\0b", 3)).error().message,
            "Coverage question is invalid");
}

TEST(CoverageLedgerRules, NewLedgerFollowsTheManifestProjection) {
  World world(true);
  CoverageLedger ledger = world.ledger();
  const auto& entries = ledger.payload.entries;
  // Two Units plus 3 + 1 Fragments. The order is depth first: a Unit, then its own Fragments, then
  // the next Unit.
  ASSERT_EQ(entries.size(), 6u);
  const char* expected[] = {"unit u:000:000",         "fragment f:000:000:000",
                            "fragment f:000:000:001", "fragment f:000:000:002",
                            "unit u:000:001",         "fragment f:000:001:000"};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // A Unit entry has no fragment id, so value_or falls back to its unit id and one expression
    // names both kinds.
    std::string got = std::string(coverage_entry_kind_name(entries[i].kind)) + " " +
                      entries[i].fragment_id.value_or(entries[i].unit_id);
    EXPECT_EQ(got, expected[i]);
    EXPECT_EQ(entries[i].state, State::Unvisited);
  }
  // Version 2 is the form that carries a question hash; the tampering test below pairs version 1
  // with none.
  EXPECT_EQ(ledger.payload.ledger_version, 2u);
  // The failed required source is a resource failure; the failed optional one is nowhere.
  ASSERT_EQ(ledger.payload.resource_failures.size(), 1u);
  // The document holds r:000, so the required source comes next as r:001.
  EXPECT_EQ(ledger.payload.resource_failures[0].resource_id, "r:001");
  EXPECT_EQ(world.check(ledger), "ok");
  // The question goes through the same normalisation as in hashing, so added outer whitespace
  // still matches.
  EXPECT_EQ(*coverage_ledger_matches_question(ledger, " What changed?\r\n"), true);
  EXPECT_EQ(*coverage_ledger_matches_question(ledger, "Something else"), false);
  // A blank question is an error, not a mismatch, so this tests the result itself where the two
  // lines above test the value inside it.
  EXPECT_FALSE(coverage_ledger_matches_question(ledger, "  "));
}

// Walks both Units from unvisited to covered and tries wrong moves along the way. The order
// matters, since each call relies on the state left by the ones before it.
TEST(CoverageLedgerRules, MovesForwardOnly) {
  World world;
  CoverageLedger ledger = world.ledger();
  const std::string r = "r:000", u = "u:000:000", v = "u:000:001";
  auto step = [](std::expected<void, DomainError> result) {
    return result ? std::string("ok") : result.error().message;
  };
  EXPECT_EQ(step(start_coverage_fragment(ledger, r, u, "f:000:000:000")), "ok");
  // Starting is not idempotent: a repeated start is refused instead of being ignored.
  EXPECT_EQ(step(start_coverage_fragment(ledger, r, u, "f:000:000:000")),
            "only an unvisited Fragment can enter in_progress");
  EXPECT_EQ(step(start_coverage_fragment(ledger, r, u, "f:000:000:001")), "ok");
  // Entry 0 is the Unit, and no call named it as a target. Its state follows from its Fragments,
  // here from the first ones started.
  EXPECT_EQ(ledger.payload.entries[0].state, State::InProgress);
  // This Fragment was never started, so observation cannot skip that step.
  EXPECT_EQ(step(observe_coverage_fragment(ledger, r, u, "f:000:000:002")),
            "only an in_progress Fragment can become observed");
  EXPECT_EQ(step(start_coverage_fragment(ledger, r, u, "f:000:009:000")),
            "Coverage Fragment was not found");
  for (const char* f : {"f:000:000:000", "f:000:000:001"}) {
    EXPECT_EQ(step(observe_coverage_fragment(ledger, r, u, f)), "ok");
  }
  // The "ud_" prefix belongs to Units. The same call with "fd_" succeeds next, which shows that
  // the refusal left the Fragment observed.
  EXPECT_EQ(step(record_coverage_fragment_digest(ledger, r, u, "f:000:000:000", "ud_" + digits('1'),
                                                 "sha256:" + digits('1'))),
            "Fragment Digest identity is invalid");
  EXPECT_EQ(step(record_coverage_fragment_digest(ledger, r, u, "f:000:000:000", "fd_" + digits('1'),
                                                 "sha256:" + digits('1'))),
            "ok");
  // At this point the three Fragments are covered, observed and unvisited, so the Unit cannot be
  // closed yet.
  EXPECT_EQ(
      step(record_coverage_unit_digest(ledger, r, u, "ud_" + digits('9'), "sha256:" + digits('9'))),
      "Unit Digest requires every Fragment to be covered");
  EXPECT_EQ(step(start_coverage_fragment(ledger, r, u, "f:000:000:002")), "ok");
  EXPECT_EQ(step(observe_coverage_fragment(ledger, r, u, "f:000:000:002")), "ok");
  EXPECT_EQ(step(record_coverage_fragment_digest(ledger, r, u, "f:000:000:001", "fd_" + digits('2'),
                                                 "sha256:" + digits('2'))),
            "ok");
  // Two Fragments are covered and the third is only observed, which is not enough to move the Unit
  // on.
  EXPECT_EQ(ledger.payload.entries[0].state, State::InProgress);
  EXPECT_EQ(step(record_coverage_fragment_digest(ledger, r, u, "f:000:000:002", "fd_" + digits('3'),
                                                 "sha256:" + digits('3'))),
            "ok");
  EXPECT_EQ(ledger.payload.entries[0].state, State::Observed);  // with its last Fragment
  // A covered Fragment cannot be reopened, and the message is the same as for one in progress.
  EXPECT_EQ(step(start_coverage_fragment(ledger, r, u, "f:000:000:000")),
            "only an unvisited Fragment can enter in_progress");
  // The mirror of the earlier prefix check: all Fragments are covered now, so only the "fd_"
  // prefix can be the reason for refusal.
  EXPECT_EQ(
      step(record_coverage_unit_digest(ledger, r, u, "fd_" + digits('9'), "sha256:" + digits('9'))),
      "Unit Digest identity is invalid");
  EXPECT_EQ(
      step(record_coverage_unit_digest(ledger, r, u, "ud_" + digits('9'), "sha256:" + digits('9'))),
      "ok");
  // The second Unit is still unvisited, so the ledger is valid but not complete.
  EXPECT_FALSE(is_coverage_ledger_complete(ledger));
  EXPECT_EQ(world.check(ledger), "ok");
  // The mutators refresh the stored hash as they go; a caller does not rehash after a step.
  EXPECT_EQ(ledger.ledger_hash, *compute_coverage_ledger_hash(ledger.payload));

  ASSERT_EQ(step(start_coverage_fragment(ledger, r, v, "f:000:001:000")), "ok");
  ASSERT_EQ(step(observe_coverage_fragment(ledger, r, v, "f:000:001:000")), "ok");
  ASSERT_EQ(step(record_coverage_fragment_digest(ledger, r, v, "f:000:001:000", "fd_" + digits('4'),
                                                 "sha256:" + digits('4'))),
            "ok");
  ASSERT_EQ(
      step(record_coverage_unit_digest(ledger, r, v, "ud_" + digits('5'), "sha256:" + digits('5'))),
      "ok");
  EXPECT_TRUE(is_coverage_ledger_complete(ledger));
  EXPECT_EQ(world.check(ledger), "ok");
}

// Changes one thing at a time in a copy of a good ledger and expects the matching refusal.
TEST(CoverageLedgerRules, ValidationRefusesTamperedLedgers) {
  constexpr const char* kIdentity = "Coverage Ledger identity is invalid";
  World world;
  const CoverageLedger good = world.ledger();
  // Takes its own copy and recomputes the hash, so validation gets past the hash comparison to the
  // rule being tested. If hashing fails, the old hash stays.
  auto rehashed = [](CoverageLedger l) {
    if (auto hash = compute_coverage_ledger_hash(l.payload)) l.ledger_hash = *hash;
    return l;
  };
  CoverageLedger l = good;
  l.payload.entries[0].state = State::InProgress;  // changed behind its hash
  EXPECT_EQ(world.check(l), kIdentity);
  l = good;
  l.payload.ledger_version = 1;  // keeps its question
  EXPECT_EQ(world.check(rehashed(l)), kIdentity);
  l = good;
  // Right length and prefix, but uppercase hex is not accepted.
  l.payload.question_hash = "sha256:" + std::string(64, 'A');
  EXPECT_EQ(world.check(rehashed(l)), kIdentity);
  l = good;
  l.payload.ledger_version = 1;
  l.payload.question_hash.reset();
  // Copied before rehashing so that it can carry the version 2 hash. The same payload passes below
  // with its own hash, so the hash alone causes the refusal.
  CoverageLedger other_domain = l;
  other_domain.ledger_hash = good.ledger_hash;  // a v2 hash on a v1 payload
  EXPECT_EQ(world.check(other_domain), kIdentity);
  EXPECT_EQ(world.check(rehashed(l)), "ok");  // version 1 still validates

  ResourceSelection search = world.selection;
  // The ledger is untouched here; it is refused because the selection no longer asks for
  // CoverageFirst.
  search.retrieval_policy = ResourceRetrievalPolicy::SearchFirst;
  EXPECT_EQ(validate_coverage_ledger(good, world.workspace, search).error().message, kIdentity);

  l = good;
  // Entries 1 and 2 are the first two Fragments of one Unit. The set is still complete, so only
  // the order is wrong.
  std::swap(l.payload.entries[1], l.payload.entries[2]);
  EXPECT_EQ(world.check(rehashed(l)), "Coverage Ledger entry order or identity is invalid");
  l = good;
  // Drops f:000:000:001, leaving five entries where the workspace calls for six.
  l.payload.entries.erase(l.payload.entries.begin() + 2);
  EXPECT_EQ(world.check(rehashed(l)),
            "Coverage Ledger collection is not the exact Manifest projection");
  l = good;
  l.payload.entries[1].state = State::Covered;
  // A Fragment entry with a Unit prefix: the hash is well formed, so the id alone makes the digest
  // invalid.
  l.payload.entries[1].digest_id = "ud_" + digits('1');
  l.payload.entries[1].digest_payload_hash = "sha256:" + digits('1');
  EXPECT_EQ(world.check(rehashed(l)), "covered entry requires a valid Digest and no failure");

  // A workspace whose contents do not pair with its manifest items is refused, not walked to
  // the shorter list (which would drop required resources from the projection).
  ResourceWorkspace short_workspace = world.workspace;
  short_workspace.contents.clear();
  EXPECT_EQ(validate_coverage_ledger(good, short_workspace, world.selection).error().message,
            "Coverage Ledger collection is not the exact Manifest projection");

  // Restoring takes the payload and its stored hash separately and checks them together, so a
  // well-formed hash of other content is refused below.
  auto restored =
      restore_coverage_ledger(world.workspace, world.selection, good.payload, good.ledger_hash);
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, good);
  EXPECT_FALSE(restore_coverage_ledger(world.workspace, world.selection, good.payload,
                                       "sha256:" + digits('0')));
}

TEST(CoverageLedgerRules, BuildRefusals) {
  World world;
  ResourceSelection search = world.selection;
  search.retrieval_policy = ResourceRetrievalPolicy::SearchFirst;
  // Both build calls pass the same last two arguments, so the differing messages come from the
  // selection alone.
  EXPECT_EQ(build_coverage_ledger(world.workspace, search, 2, std::nullopt).error().message,
            "Coverage Ledger requires the CoverageFirst policy");
  ResourceSelection no_schema = world.selection;
  no_schema.coverage_schema.reset();
  EXPECT_EQ(build_coverage_ledger(world.workspace, no_schema, 2, std::nullopt).error().message,
            "Coverage Schema is required");
  // The question is checked on this path too, with the same message as when it is hashed directly.
  EXPECT_EQ(new_question_coverage_ledger(world.workspace, world.selection, "\n").error().message,
            "Coverage question is invalid");
}

}  // namespace
}  // namespace orbel::core
