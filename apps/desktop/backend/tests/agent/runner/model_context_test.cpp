/*
 * Pins the messages that open a run: a system message with the fixed prompt, then a user message
 * made of a preamble, a line feed and the task data as JSON. One builder serves a single document,
 * the other a resource workspace with an optional coverage ledger; both return an empty optional
 * when their inputs disagree. Contracts therefore come from contract_of, which gives them the hash
 * of the scope in use, and a scope has to be final before that call. The last tests cover the
 * summaries of ledgers and fragment digests. JSON is compared as text, so member order and spacing
 * count.
 */
#include "agent/runner/model_context_internal.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/runner/runner_fixture.hpp"
#include "orbel/core/agent/resource_workspace.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::agent {
namespace {

using core::DocumentAgentModelMessage;
using core::DocumentAgentModelRole;
using Context = std::optional<std::vector<DocumentAgentModelMessage>>;

// RunWorld fills the scope hash with a placeholder of 64 letters. The builders refuse a contract
// whose hash is not that of the scope, so the real one is put in here.
core::DocumentAgentRunContract contract_of(const core::TaskScope& scope) {
  testing::RunWorld world;
  core::DocumentAgentRunContract contract = world.run.contract;
  contract.scope_hash = core::task_scope_hash(scope);
  return contract;
}

// The task data of the user message, after the preamble and its line feed.
std::string task_data(const Context& context, std::string_view preamble) {
  // A missing context or a wrong preamble comes back as a marker text, which no expected JSON
  // equals, so the failing comparison prints the cause.
  if (!context || context->size() != 2) return "<no context>";
  const std::string& content = *(*context)[1].content;
  if (!content.starts_with(std::string(preamble) + "\n")) return "<another preamble>";
  return content.substr(preamble.size() + 1);
}

TEST(ModelContext, FixedTextsByteForByte) {
  // Sizes are in bytes, and a Chinese character takes three of them in UTF-8, so 569 is not the
  // number of characters.
  EXPECT_EQ(kDocumentAgentSystemPrompt.size(), 569u);
  EXPECT_FALSE(kDocumentAgentSystemPrompt.ends_with("\n"));
  // Five line feeds and none at the end make six lines.
  EXPECT_EQ(std::count(kDocumentAgentSystemPrompt.begin(), kDocumentAgentSystemPrompt.end(), '\n'),
            5);
  EXPECT_TRUE(kDocumentAgentSystemPrompt.ends_with("终态工具必须单独调用。"));
  // The line feed before the task data is not part of the preamble: with 54 bytes here, the JSON
  // starts at offset 55 of the message.
  EXPECT_EQ(kDocumentLoopPreamble.size(), 54u);
  EXPECT_EQ(kResourceWorkspacePreamble.size(), 120u);
}

TEST(ModelContext, SingleDocumentTaskData) {
  testing::World world;
  // The spaces in front and the line feed at the end must reach the goal untrimmed; the line feed
  // shows as an escape in the expected JSON.
  world.scope.instruction = "  tidy the plan\n";
  const core::DocumentAgentRunContract contract = contract_of(world.scope);
  Context context = build_document_loop_context(contract, world.scope);
  ASSERT_TRUE(context);
  ASSERT_EQ(context->size(), 2u);
  // The system message carries neither tool calls nor a tool call id.
  EXPECT_EQ((*context)[0], (DocumentAgentModelMessage{DocumentAgentModelRole::System,
                                                      std::string(kDocumentAgentSystemPrompt),
                                                      {},
                                                      std::nullopt}));
  EXPECT_EQ((*context)[1].role, DocumentAgentModelRole::User);
  EXPECT_TRUE((*context)[1].tool_calls.empty());
  EXPECT_FALSE((*context)[1].tool_call_id);
  // The block bx is in the document but outside the read scope, so its id must not appear among
  // the readable ones. The limits 80, 160 and 4 are pinned as text, so a change of the run's
  // budget shows up here.
  EXPECT_EQ(task_data(context, kDocumentLoopPreamble),
            R"({"goal":"  tidy the plan\n","limits":{"maxModelTurns":80,"maxToolCalls":160,)"
            R"("maxToolCallsPerTurn":4},"scope":{"allowInsertAdjacent":false,)"
            R"("documentWriteMode":"editBlocks","readMode":"relevant",)"
            R"("readableBlockIds":["b1","b2"],"sourceFileIds":["s1"],"writableBlockIds":["b1"]},)"
            R"("target":{"baseRevision":5,"documentId":"d1"}})");

  // The scope keeps its editBlocks mode, yet the task data says null: the mode is taken from the
  // contract.
  core::DocumentAgentRunContract without_mode = contract;
  without_mode.document_write_mode.reset();
  EXPECT_NE(task_data(build_document_loop_context(without_mode, world.scope), kDocumentLoopPreamble)
                .find(R"("documentWriteMode":null)"),
            std::string::npos);
}

TEST(ModelContext, SingleDocumentRefusals) {
  struct Case {
    const char* what;
    std::function<void(core::TaskScope&, core::DocumentAgentRunContract&)> change;
  };
  // Each row spoils one thing in a pair that is otherwise accepted. The text with NUL is built
  // with an explicit length of 3, since a plain literal would end at the NUL and leave just "a".
  for (const Case& c : std::vector<Case>{
           {"blank instruction", [](auto&s, auto&) { s.instruction = " \t\n"; }},
           {"instruction with NUL", [](auto&s, auto&) { s.instruction = std::string("a\0b", 3); }},
           {"another task", [](auto&, auto&k) { k.task_id = "t2"; }},
           {"another scope hash", [](auto&, auto&k) { k.scope_hash = std::string(64, 'f'); }},
           {"writes another document", [](auto&s, auto&) { s.write_scope.note_ids = {"d9"}; }},
           {"writes no document", [](auto&s, auto&) { s.write_scope.note_ids.clear(); }},
       }) {
    testing::World world;
    core::TaskScope scope = world.scope;
    core::DocumentAgentRunContract contract = contract_of(scope);
    c.change(scope, contract);
    // A changed scope keeps the contract's hash in step unless the case is about the hash.
    if (std::string_view(c.what) != "another scope hash") {
      contract.scope_hash = core::task_scope_hash(scope);
    }
    // An empty optional gives no reason, so the row's label is what identifies a failure.
    EXPECT_FALSE(build_document_loop_context(contract, scope)) << c.what;
  }
}

// A coverage-first question over d1 alone, with its manifest and a ledger of that manifest.
struct ResourceWorld {
  testing::World world;
  core::ResourceSelection selection;
  core::ResourceManifest manifest;
  core::CoverageLedger ledger;
  core::DocumentAgentRunContract contract;

  ResourceWorld() {
    // The write access is dropped before the selection, the workspace and the contract are made,
    // because they are all derived from this scope.
    world.scope.document_write_mode.reset();
    world.scope.write_scope = {};
    auto built = core::build_resource_selection(
        world.scope, "d1", core::ResourceRetrievalPolicy::CoverageFirst,
        core::CoverageSchemaRef{core::CoverageSchemaId::DocumentQaV1, 1}, {});
    // Fatal assertions of googletest cannot be used in a constructor, so a failed build is
    // reported here and the check that follows guards the dereference.
    EXPECT_TRUE(built) << built.error().debug_string();
    if (built) selection = *built;
    const std::vector<core::Document> documents{world.document};
    auto workspace =
        core::build_resource_workspace(world.scope, selection, documents, {}, testing::kFrozenAt);
    EXPECT_TRUE(workspace) << workspace.error().debug_string();
    if (workspace) manifest = workspace->manifest;
    // The ledger hash is a filler that is just shown in the summary, whereas manifest hash and
    // schema are copied from the real objects, since the builder compares them.
    ledger.ledger_hash = std::string(64, '1');
    ledger.payload.manifest_hash = manifest.manifest_hash;
    ledger.payload.schema = *selection.coverage_schema;
    contract = contract_of(world.scope);
    // contract_of starts from a fresh RunWorld, whose contract still has the edit mode, so
    // clearing it in the scope is not enough.
    contract.document_write_mode.reset();
  }
};

TEST(ModelContext, ResourceWorkspaceTaskData) {
  ResourceWorld r;
  // A null ledger is allowed and gives "coverage":null.
  Context without =
      build_resource_workspace_context(r.contract, r.world.scope, r.selection, r.manifest, nullptr);
  ASSERT_TRUE(without);
  EXPECT_EQ((*without)[0].content, std::string(kDocumentAgentSystemPrompt));
  const core::ResourceManifestItem& target = r.manifest.resources.at(0);
  // Hashes, counts and title are read from the built manifest, so another fixture text does not
  // break this; member names, their order and the fixed values stay literal. The title goes
  // through the JSON writer for its quotes and escapes.
  const std::string resource =
      R"({"contentHash":")" + target.content_hash +
      R"(","mediaType":"document","parseState":"ready","requirement":"required",)"
      R"("resourceId":"r:000","role":"target","structure":{"fragmentCount":)" +
      std::to_string(target.structure.fragment_count) + R"(,"outlineAvailable":)" +
      (target.structure.outline_available ? "true" : "false") + R"(,"unit":)" +
      core::json_value_to_string(core::to_json_value(target.structure.unit)) + R"(,"unitCount":)" +
      std::to_string(target.structure.unit_count) + R"(},"title":)" +
      core::json_value_to_string(core::JsonValue(target.title)) + "}";
  EXPECT_EQ(task_data(without, kResourceWorkspacePreamble),
            R"({"coverage":null,"goal":"tidy","limits":{"maxModelTurns":80,"maxToolCalls":160,)"
            R"("maxToolCallsPerTurn":4},"manifestHash":")" +
                r.manifest.manifest_hash + R"(","resources":[)" + resource +
                R"(],"retrievalPolicy":"coverageFirst","selectionHash":")" +
                r.selection.selection_hash +
                R"(","targetResourceId":"r:000","write":{"allowInsertAdjacent":false,)"
                R"("documentWriteMode":null,"writableBlockIds":[]}})");

  // This ledger has no entries, so the summary is present with zero counts, unlike the null above.
  Context with = build_resource_workspace_context(r.contract, r.world.scope, r.selection,
                                                  r.manifest, &r.ledger);
  EXPECT_NE(task_data(with, kResourceWorkspacePreamble)
                .find(R"("coverage":{"coveredFragments":0,"coveredUnits":0,"failedResources":0,)"
                      R"("ledgerHash":")" +
                      r.ledger.ledger_hash +
                      R"(","schema":{"id":"document-qa-v1","version":1},"totalFragments":0,)"
                      R"("totalUnits":0})"),
            std::string::npos);

  struct Case {
    const char* what;
    std::function<void(ResourceWorld&)> change;
  };
  // Three rows break a link between ledger, manifest and selection. The row with the blank
  // instruction renews the scope hash, so that the hash is not what refuses it.
  for (const Case& c : std::vector<Case>{
           {"ledger of another manifest",
            [](ResourceWorld& w) { w.ledger.payload.manifest_hash = std::string(64, '9'); }},
           {"ledger of another schema version",
            [](ResourceWorld& w) { w.ledger.payload.schema.version = 2; }},
           {"blank instruction",
            [](ResourceWorld& w) {
              w.world.scope.instruction = " ";
              w.contract.scope_hash = core::task_scope_hash(w.world.scope);
            }},
           {"manifest of another selection",
            [](ResourceWorld& w) { w.manifest.selection_hash = std::string(64, '8'); }},
       }) {
    // A fresh world per row, because the change alters it in place.
    ResourceWorld world;
    c.change(world);
    EXPECT_FALSE(build_resource_workspace_context(world.contract, world.world.scope,
                                                  world.selection, world.manifest, &world.ledger))
        << c.what;
  }
}

TEST(ModelContext, CoverageSummaryCountsCoveredEntriesPerKind) {
  using core::CoverageEntryKind;
  using core::CoverageEntryState;
  core::CoverageLedger ledger;
  ledger.ledger_hash = "h";
  ledger.payload.schema = {core::CoverageSchemaId::AnnualSummaryV1, 3};
  auto entry = [](CoverageEntryKind kind, CoverageEntryState state) {
    core::CoverageLedgerEntry e;
    e.kind = kind;
    e.state = state;
    return e;
  };
  // Units: covered, observed and skipped make 3, of which 1 is covered. Fragments: two covered,
  // one failed, one in progress and one unvisited make 5, of which 2 are covered. The failed
  // fragment leaves failedResources at 0.
  ledger.payload.entries = {
      entry(CoverageEntryKind::Unit, CoverageEntryState::Covered),
      entry(CoverageEntryKind::Fragment, CoverageEntryState::Covered),
      entry(CoverageEntryKind::Fragment, CoverageEntryState::Covered),
      entry(CoverageEntryKind::Unit, CoverageEntryState::Observed),
      entry(CoverageEntryKind::Fragment, CoverageEntryState::Failed),
      entry(CoverageEntryKind::Fragment, CoverageEntryState::InProgress),
      entry(CoverageEntryKind::Unit, CoverageEntryState::Skipped),
      entry(CoverageEntryKind::Fragment, CoverageEntryState::Unvisited),
  };
  EXPECT_EQ(core::json_value_to_string(build_coverage_summary(ledger)),
            R"({"coveredFragments":2,"coveredUnits":1,"failedResources":0,"ledgerHash":"h",)"
            R"("schema":{"id":"annual-summary-v1","version":3},"totalFragments":5,)"
            R"("totalUnits":3})");
  // Failed resources are counted from this list, apart from the entries.
  ledger.payload.resource_failures.push_back({"r:001"});
  EXPECT_NE(
      core::json_value_to_string(build_coverage_summary(ledger)).find(R"("failedResources":1)"),
      std::string::npos);
}

TEST(ModelContext, FragmentDigestSummaryShowsFindingsOnly) {
  core::DocumentQaFragmentMap map;
  map.resource_id = "r:000";
  map.unit_id = "u:000:000";
  map.fragment_id = "f:000:000:000";
  map.expected_fragment_hash = "sha256:" + std::string(64, 'a');
  map.relevance = core::DocumentQaRelevance::Relevant;
  map.claims = {"grew"};
  map.entities = {"Acme"};
  map.exclusions = {"Ann"};
  // Evidence, like the resource, unit and fragment ids and the expected hash, is set here but must
  // not appear in the summary. Lists left empty still show as [].
  map.evidence = {{0, 4}};
  const std::string expected =
      R"({"claims":["grew"],"classificationSignals":[],"counterEvidence":[],"digestId":"fd_x",)"
      R"("entities":["Acme"],"exclusions":["Ann"],"relevance":"relevant","stances":[]})";
  core::StoredFragmentDigest digest{"fd_x", "sha256:x", core::to_json_value(map)};
  EXPECT_EQ(core::json_value_to_string(fragment_digest_summary(digest)), expected);
  // The positional form a model may have submitted shows the same.
  digest.map = *core::parse_json(
      R"(["r:000","u:000:000","f:000:000:000","sha256:)" + std::string(64, 'a') +
      R"(","relevant",["grew"],["Acme"],[],[],[],["Ann"],[{"byteStart":0,"byteEnd":4}]])");
  // Without member names the position decides: "Ann" lands in exclusions because three empty lists
  // stand between it and the entities.
  EXPECT_EQ(core::json_value_to_string(fragment_digest_summary(digest)), expected);
}

}  // namespace
}  // namespace orbel::desktop::agent
