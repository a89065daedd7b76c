/*
 * Joins each tool's name and description with a schema from tool_input_schema and serves the
 * result by name. The first lookup builds the schemas for the whole catalogue; later ones scan the
 * catalogue and copy out a definition that holds the shared schema. Membership tests use a
 * separate name list, so a tool must stand in the catalogue, the name list and tool_input_schema
 * alike. Two writers then render a definition, one as a sorted JSON object, the other as text with
 * its own member order.
 */
#include "agent/tools/tool_registry_internal.hpp"

#include <algorithm>
#include <array>

#include "agent/tools/tool_schemas_internal.hpp"
#include "orbel/core/base/panic.hpp"
#include "orbel/core/json/json_writer.hpp"

namespace orbel::desktop::agent {
namespace {

struct CatalogueEntry {
  std::string_view name;
  std::string_view description;
};

// The descriptions are sent to the model byte for byte and feed every request hash.
constexpr std::array<CatalogueEntry, 17> kCatalogue{{
    {kInspectDocument, "分页查看当前 Scope 已授权 Block 的 ID、类型、短摘要和相对顺序。"},
    {kReadBlocks, "读取当前 Scope 内指定 Block 的权威 Markdown、版本和内容 Hash。"},
    {kSearchDocument, "只在当前 Scope 已授权 Block 中搜索文字。"},
    {kSearchSources, "只在任务冻结的来源文件中搜索 Chunk。"},
    {kReadSourceChunks, "读取任务 Scope 中精确 Chunk ID 对应的冻结来源片段。"},
    {kInspectResources, "分页查看本次 Run 的冻结资源清单；结果不包含资源正文。"},
    {kInspectResource,
     "分页查看一个不透明 Resource 的 Unit、Fragment ID 和内容 Hash；不返回正文。"},
    {kSearchResources,
     "只在冻结 ResourceManifest 内检索相关 Fragment；空 resourceIds 表示全部资源。"},
    {kReadResourceFragments, "按不透明 Resource/Unit/Fragment locator 和预期 Hash 读取冻结正文。"},
    {kReadDraft, "读取当前 Task-local Draft；不读取真实文档的新版本。"},
    {kApplyDraftPatch, "原子修改 Task-local Draft。仅支持 ReplaceBlock 和单个相邻 InsertBlock。"},
    {kUpdatePlan, "更新用户可见的最多八步执行计划；不扩大 Scope。"},
    {kSubmitProposal, "从已验证 Draft Journal 生成一个现有 Proposal；不能直接提交 Patch。"},
    {kSubmitAnswer,
     "提交只读答案与引用。Coverage 阶段使用 fragmentDigestId；其他阶段使用完整 "
     "Resource/Hash/UTF-8 范围。"},
    {kSubmitFragmentMaps,
     "为调度器指定的每个 Fragment 独立提交 document-qa-v1 Map 结果和 UTF-8 证据范围。"},
    {kFinalizeCoverageUnits,
     "聚合调度器指定 Unit 的全部 Fragment Digest；不得遗漏或加入其他 Unit。"},
    {kFinishWithoutChanges, "明确说明无需修改，或因现有上下文不足而暂停；不会创建空 Proposal。"},
}};

// A second list in the catalogue's order, kept in step by hand; document_agent_tool_names hands
// out a span over it. A name present here but missing from kCatalogue would pass
// is_document_agent_tool and then panic in document_agent_tool_registry.
constexpr std::array<std::string_view, 17> kNames{
    kInspectDocument,       kReadBlocks,       kSearchDocument,     kSearchSources,
    kReadSourceChunks,      kInspectResources, kInspectResource,    kSearchResources,
    kReadResourceFragments, kReadDraft,        kApplyDraftPatch,    kUpdatePlan,
    kSubmitProposal,        kSubmitAnswer,     kSubmitFragmentMaps, kFinalizeCoverageUnits,
    kFinishWithoutChanges};

}  // namespace

std::span<const std::string_view> document_agent_tool_names() { return kNames; }

bool is_document_agent_tool(std::string_view name) {
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

// submit_fragment_maps and finalize_coverage_units also hand in results, yet answer false here.
bool is_terminal_tool(std::string_view name) {
  return name == kSubmitAnswer || name == kSubmitProposal || name == kFinishWithoutChanges;
}

DocumentAgentToolDefinition document_agent_tool_registry(std::string_view name) {
  // Built on first use, then only shared: the schemas never change.
  static const std::array<core::JsonValue, kCatalogue.size()> schemas = [] {
    std::array<core::JsonValue, kCatalogue.size()> built;
    // An entry that tool_input_schema does not know panics in this loop, on the first lookup of
    // any tool and not just of that one.
    for (std::size_t i = 0; i < kCatalogue.size(); ++i) {
      built[i] = core::JsonValue::shared(tool_input_schema(kCatalogue[i].name));
    }
    return built;
  }();
  for (std::size_t i = 0; i < kCatalogue.size(); ++i) {
    if (kCatalogue[i].name == name) {
      return DocumentAgentToolDefinition{std::string(name), std::string(kCatalogue[i].description),
                                         schemas[i]};
    }
  }
  orbel::panic("registry contains only fixed first-party tools");
}

std::vector<DocumentAgentToolDefinition> document_agent_tool_definitions(
    std::span<const std::string> names) {
  std::vector<DocumentAgentToolDefinition> definitions;
  definitions.reserve(names.size());
  // An unknown name panics in the lookup, so names from outside need is_document_agent_tool first.
  for (const std::string& name : names) definitions.push_back(document_agent_tool_registry(name));
  return definitions;
}

core::JsonValue tool_definition_json(const DocumentAgentToolDefinition& definition) {
  return core::JsonObject{{"name", definition.name},
                          {"description", definition.description},
                          {"inputSchema", definition.input_schema}};
}

// Appends to `out` without clearing it. These literals fix the member order, while name and
// description go through the JSON string writer for escaping; a changed byte here changes the
// request hashes.
void write_tool_definition(std::string& out, const DocumentAgentToolDefinition& definition) {
  out += "{\"name\":";
  core::write_json_string(out, definition.name);
  out += ",\"description\":";
  core::write_json_string(out, definition.description);
  out += ",\"inputSchema\":";
  core::write_json_value(out, definition.input_schema);
  out += '}';
}

}  // namespace orbel::desktop::agent
