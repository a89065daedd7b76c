/*
 * Checks how the fragments of required resources are listed as works, how a batch of such works
 * becomes the message of the fragment-map phase, and how digest ids, selections and tool result
 * texts are read. The workspaces are built in memory by workspace_of, whose ids follow from
 * position, so a test can name a fragment without looking it up. Works listed from a workspace are
 * passed back, together with that workspace and the goal, to build the phase message. Refusals are
 * compared by the name of their error kind, through kind_of.
 */
#include "agent/runner/coverage_works_internal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/tools/person_names_internal.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::agent {
namespace {

using core::CoverageFragmentWork;
using core::ResourceRequirement;
using core::ResourceWorkspace;

// Folds success and error kind into one string, so a table needs a single column for both. The
// value of a success is dropped here and has to be asserted apart.
template <class T>
std::string kind_of(const RunnerResult<T>& result) {
  return result ? "ok" : std::string(runner_error_kind_name(result.error().kind));
}

// Shared by the fragments of these workspaces: the hash cannot tell two of them apart, their ids
// and texts do.
const std::string kHash = "sha256:" + std::string(64, 'a');

// Resources r:000.. with the given requirements; each has two units of `fragments` fragments.
ResourceWorkspace workspace_of(std::vector<ResourceRequirement> requirements,
                               std::size_t fragments = 1) {
  ResourceWorkspace workspace;
  for (std::size_t r = 0; r < requirements.size(); ++r) {
    core::ResourceManifestItem item;
    // Manifest item and content take the same id, which is what pairs them later. With r = 1, u =
    // 0, f = 1 the ids are r:001, u:001:000 and f:001:000:001.
    item.resource_id = core::resource_id_of(r);
    item.requirement = requirements[r];
    workspace.manifest.resources.push_back(item);
    core::ResourceContent content{item.resource_id, {}, r};
    for (std::size_t u = 0; u < 2; ++u) {
      core::ResourceUnit unit{core::SyntheticEmptyLocator{}, core::unit_id_of(r, u), "uh", {}, u};
      for (std::size_t f = 0; f < fragments; ++f) {
        unit.fragments.push_back({core::fragment_id_of(r, u, f),
                                  "text of " + core::fragment_id_of(r, u, f), kHash, f, 0, 0});
      }
      content.units.push_back(unit);
    }
    workspace.contents.push_back(content);
  }
  return workspace;
}

std::vector<std::string> fragment_ids(const std::vector<CoverageFragmentWork>& works) {
  std::vector<std::string> ids;
  for (const auto& work : works) ids.push_back(work.fragment_id);
  return ids;
}

// Two units of one fragment give two works per required resource: four in total, with r:001 left
// out because it is optional.
TEST(CoverageFragmentWorks, RequiredResourcesInManifestOrder) {
  const std::string goal = "谁是“王小明”？";
  ResourceWorkspace workspace =
      workspace_of({ResourceRequirement::Required, ResourceRequirement::Optional,
                    ResourceRequirement::Required});
  auto works = list_coverage_fragment_works(workspace, goal);
  ASSERT_TRUE(works);
  EXPECT_EQ(fragment_ids(*works), (std::vector<std::string>{"f:000:000:000", "f:000:001:000",
                                                            "f:002:000:000", "f:002:001:000"}));
  const core::ResourceFragment& first = workspace.contents[0].units[0].fragments[0];
  // The last member is the size that resource_context_size gives for the same goal, ids, text and
  // hash, so a work belongs to the goal it was listed for.
  EXPECT_EQ((*works)[0],
            (CoverageFragmentWork{"r:000", "u:000:000", "f:000:000:000", kHash,
                                  *resource_context_size(goal, "r:000", "u:000:000",
                                                         "f:000:000:000", first.text, kHash)}));

  // Contents out of step with the manifest still pair by id: the optional resource stays out.
  ResourceWorkspace shuffled = workspace;
  // The contents now run r:001, r:000, r:002 while the manifest is unchanged. Equal ids below show
  // that the order of the works comes from the manifest too.
  std::swap(shuffled.contents[0], shuffled.contents[1]);
  auto paired = list_coverage_fragment_works(shuffled, goal);
  ASSERT_TRUE(paired);
  EXPECT_EQ(fragment_ids(*paired), fragment_ids(*works));

  struct Case {
    const char* what;
    ResourceWorkspace workspace;
    std::string goal;
    const char* expected;
    std::size_t count;
  };
  ResourceWorkspace missing = workspace;
  missing.contents.pop_back();
  ResourceWorkspace extra = workspace;
  // Four contents against three manifest items, with r:000 present twice.
  extra.contents.push_back(workspace.contents[0]);
  ResourceWorkspace renamed = workspace;
  // The number of contents still fits the manifest, so this mismatch shows only when ids are
  // compared.
  renamed.contents[2].resource_id = "r:009";
  ResourceWorkspace no_units = workspace;
  // Required resources without units are no error: the list is just empty.
  for (auto& content : no_units.contents) content.units.clear();
  for (const Case& c : std::vector<Case>{
           {"no units", no_units, goal, "ok", 0},
           {"only optional resources",
            workspace_of({ResourceRequirement::Optional, ResourceRequirement::Optional}), goal,
            "ok", 0},
           {"a content missing", missing, goal, "ContractMismatch", 0},
           {"a content too many", extra, goal, "ContractMismatch", 0},
           {"a content of another resource", renamed, goal, "ContractMismatch", 0},
           {"a goal that cannot be sent", workspace, std::string(2049, 'g'), "ContractMismatch", 0},
       }) {
    // The goal of 2049 bytes goes with the workspace that passed above, so the refusal is due to
    // the goal.
    auto result = list_coverage_fragment_works(c.workspace, c.goal);
    EXPECT_EQ(kind_of(result), c.expected) << c.what;
    if (result) {
      EXPECT_EQ(result->size(), c.count) << c.what;
    }
  }
}

TEST(CoverageFragmentWorks, FragmentMapPhaseMessage) {
  const ResourceWorkspace workspace =
      workspace_of({ResourceRequirement::Required, ResourceRequirement::Required}, 2);
  auto works = *list_coverage_fragment_works(workspace, "goal");
  // With two units per resource and two fragments per unit, index 5 is 1*4 + 0*2 + 1, that is
  // f:001:000:001. Putting it before works[0] shows that the message keeps the order of the batch,
  // not that of the workspace.
  const std::vector<CoverageFragmentWork> batch{works[5], works[0]};
  auto phase = fragment_map_phase_message(workspace, "goal", batch);
  ASSERT_TRUE(phase);
  const core::JsonObject& object = phase->as_object();
  EXPECT_EQ(object.find("phase")->as_string(), "fragment_map");
  EXPECT_EQ(object.find("requiredTool")->as_string(), "submit_fragment_maps");
  EXPECT_EQ(object.find("instruction")->as_string(), kFragmentMapInstruction);
  // A new wording of another length has to change this number as well.
  EXPECT_EQ(kFragmentMapInstruction.size(), 266u);
  const core::JsonArray& fragments = object.find("fragments")->as_array();
  ASSERT_EQ(fragments.size(), 2u);
  const core::ResourceFragment& last = workspace.contents[1].units[0].fragments[1];
  EXPECT_EQ(fragments[0], *build_resource_context_value("goal", "r:001", "u:001:000",
                                                        last.fragment_id, last.text, kHash));
  // Compares the whole list of keys, so an added member fails here even if the lookups above still
  // succeed.
  std::vector<std::string> keys;
  for (const auto& member : object) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"fragments", "instruction", "phase", "requiredTool"}));

  // The unit has fragments 0 and 1, so index 9 names nothing. The sound work before it does not
  // save the batch.
  CoverageFragmentWork stray = works[0];
  stray.fragment_id = "f:000:000:009";
  CoverageFragmentWork other_unit = works[0];
  // This unit exists, but under r:001, while the work still names r:000: a unit is valid only
  // within its own resource.
  other_unit.unit_id = "u:001:000";
  EXPECT_EQ(kind_of(fragment_map_phase_message(workspace, "goal",
                                               std::vector<CoverageFragmentWork>{works[0], stray})),
            "RuntimeInvariant");
  EXPECT_EQ(kind_of(fragment_map_phase_message(workspace, "goal",
                                               std::vector<CoverageFragmentWork>{other_unit})),
            "RuntimeInvariant");
  // The batch is sound here, so a goal that cannot be sent is told apart from a work that does not
  // fit the workspace.
  EXPECT_EQ(kind_of(fragment_map_phase_message(workspace, std::string(2049, 'g'), batch)),
            "ContractMismatch");
}

TEST(CoverageWorks, DigestIdsAndSelections) {
  EXPECT_EQ(*digest_id_from_hash("fd_", "sha256:" + std::string(64, 'c')),
            "fd_" + std::string(64, 'c'));
  // What follows the prefix is taken over unchecked: an empty digest gives the bare id prefix.
  EXPECT_EQ(*digest_id_from_hash("ud_", "sha256:"), "ud_");
  // A text shorter than the prefix, the prefix in capitals, another algorithm and an empty text
  // are all refused.
  for (std::string_view hash : {"sha25", "SHA256:abc", "md5:abc", ""}) {
    EXPECT_EQ(kind_of(digest_id_from_hash("fd_", hash)), "ContractMismatch") << hash;
  }

  using core::CoverageSchemaId;
  using core::ResourceRetrievalPolicy;
  struct Case {
    ResourceRetrievalPolicy policy;
    std::optional<core::CoverageSchemaRef> schema;
    bool kept;
  };
  // The later rows differ from the first in one value each: policy, schema version, schema id, or
  // no schema.
  for (const Case& c : std::vector<Case>{
           {ResourceRetrievalPolicy::CoverageFirst, {{CoverageSchemaId::DocumentQaV1, 1}}, true},
           {ResourceRetrievalPolicy::SearchFirst, {{CoverageSchemaId::DocumentQaV1, 1}}, false},
           {ResourceRetrievalPolicy::CoverageFirst, {{CoverageSchemaId::DocumentQaV1, 2}}, false},
           {ResourceRetrievalPolicy::CoverageFirst,
            {{CoverageSchemaId::AnnualSummaryV1, 1}},
            false},
           {ResourceRetrievalPolicy::CoverageFirst, std::nullopt, false},
       }) {
    core::ResourceSelection selection;
    selection.retrieval_policy = c.policy;
    selection.coverage_schema = c.schema;
    auto kept = keep_coverage_first_selection(selection);
    EXPECT_EQ(kept.has_value(), c.kept);
    if (kept) {
      EXPECT_EQ(*kept, selection);
    }
  }
  EXPECT_FALSE(keep_coverage_first_selection(std::nullopt));
}

TEST(CoverageWorks, ToolResultReadings) {
  struct Case {
    const char* text;
    bool succeeded;
    const char* code;
  };
  // Success needs the JSON boolean true, so the text "true" fails. A failed result gives its own
  // code if that is a string, even an empty one, and TOOL_ERROR otherwise. TOOL_RESULT_INVALID is
  // kept for text that does not parse, such as the last row without its closing brace.
  for (const Case& c : std::vector<Case>{
           {R"({"ok":true,"result":{}})", true, "ok"},
           {R"({"ok":"true"})", false, "TOOL_ERROR"},
           {R"({"ok":false,"error":{"code":"OBJECT_NOT_IN_SCOPE"}})", false, "OBJECT_NOT_IN_SCOPE"},
           {R"({"error":{"code":""},"ok":false})", false, ""},
           {R"({"ok":false,"error":{"code":7}})", false, "TOOL_ERROR"},
           {R"({"ok":false})", false, "TOOL_ERROR"},
           {R"([true])", false, "TOOL_ERROR"},
           {"", false, "TOOL_RESULT_INVALID"},
           {R"({"ok":true)", false, "TOOL_RESULT_INVALID"},
       }) {
    EXPECT_EQ(tool_result_succeeded(c.text), c.succeeded) << c.text;
    EXPECT_EQ(tool_result_code(c.text), c.code) << c.text;
  }
}

}  // namespace
}  // namespace orbel::desktop::agent
