/*
 * Works out in advance what a document agent task would read and how many model calls it may take,
 * and builds the task's records along the way. The inputs are validated, then scope, selection and
 * workspace are built in that order, each from the one before, around the instant given in the
 * request. A strategy is chosen from the result, and its call counts give the durations and
 * limits. The run gate then holds these figures against the service's capabilities, and the
 * expectation checks compare a preflight with the values a caller sends back. No state is kept
 * between calls.
 */
#include "task_runtime/document_agent/preflight_internal.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>
#include <variant>

#include "agent/coverage/coverage_phase_internal.hpp"
#include "agent/gateway_agents/document_qa_internal.hpp"
#include "agent/runner/coverage_works_internal.hpp"
#include "agent/tools/tool_sets_internal.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/core/agent/coverage_scheduler.hpp"
#include "orbel/core/agent/task_scope_validation.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/json/canonical_json.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/core/wire/capability_checks.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/sources/source_repository.hpp"
#include "task_runtime/discussion/model_requests_internal.hpp"
#include "task_runtime/document_agent/capability_internal.hpp"
#include "task_runtime/errors/task_errors_internal.hpp"
#include "task_runtime/rules/document_context_internal.hpp"
#include "task_runtime/rules/scope_builders_internal.hpp"
#include "task_runtime/rules/task_records_internal.hpp"

namespace orbel::desktop::task_runtime {

namespace {

using commands::command_error;
using commands::CommandError;
using commands::Result;

// Serves as both the planned and the worst count of a search-first task, which is not estimated
// any further. It leads to 40 seconds planned, 80 seconds at worst and at most 32 tool calls.
constexpr std::uint32_t kSearchFirstModelCalls = 8;
constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

CommandError invalid_document_task(std::string_view message) {
  return command_error("INVALID_DOCUMENT_TASK", message);
}
CommandError invalid_task_scope() {
  return command_error("INVALID_TASK_SCOPE", "任务读取或修改范围无效，请重新创建任务");
}
CommandError preflight_too_large() {
  return command_error("DOCUMENT_AGENT_PREFLIGHT_TOO_LARGE", kPreflightTooLargeMessage);
}
CommandError preflight_stale() {
  return command_error("DOCUMENT_AGENT_PREFLIGHT_STALE", kPreflightStaleMessage);
}
CommandError quota_insufficient() {
  return command_error("DOCUMENT_AGENT_QUOTA_INSUFFICIENT",
                       "当前额度不足以覆盖最坏调用数；额度可用后可继续。");
}

// The scope builders stamp what they freeze with their clock; the preflight freezes at the
// request's instant so that a re-run with the same instant reproduces the scope byte for byte.
class FrozenClock final : public core::Clock {
 public:
  explicit FrozenClock(core::Timestamp at) : at_(at) {}
  // The answer does not move between calls, so builders that run one after another stamp the same
  // time.
  core::Timestamp now() const override { return at_; }

 private:
  core::Timestamp at_;
};

// The product is formed in 64 bits, where two 32-bit factors cannot overflow, and is then capped.
// A count of 1,000,000,000 times 5 gives 4,294,967,295 rather than a small wrapped number that
// would pass for a short duration.
std::uint32_t saturating_product(std::uint32_t value, std::uint32_t factor) {
  const std::uint64_t product = static_cast<std::uint64_t>(value) * factor;
  return product > kMaxU32 ? kMaxU32 : static_cast<std::uint32_t>(product);
}

// The length must match exactly and capital letters are refused, because these hashes are later
// compared as plain text.
bool is_lower_hex_digits(std::string_view text, std::size_t count) {
  return text.size() == count && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Text leaves the switch and shares the final return with any value outside the enumeration, so
// the function always has an answer.
core::ResourceMediaType media_type_of(core::SourceFileFormat format) {
  switch (format) {
    case core::SourceFileFormat::Pdf:
      return core::ResourceMediaType::Pdf;
    case core::SourceFileFormat::Docx:
      return core::ResourceMediaType::Docx;
    case core::SourceFileFormat::Pptx:
      return core::ResourceMediaType::Pptx;
    case core::SourceFileFormat::Markdown:
      return core::ResourceMediaType::Markdown;
    case core::SourceFileFormat::Text:
      break;
  }
  return core::ResourceMediaType::Text;
}

// The chunks are taken by value so that their strings can be moved instead of copied. Their order
// is kept. The chunk count and hashes come from the file's record and are not worked out from the
// chunks passed in.
core::LoadedSourceFile loaded_source(const core::SourceFile& file,
                                     std::vector<core::SourceChunk> chunks) {
  core::LoadedSourceFile loaded;
  loaded.id = file.id;
  loaded.file_name = file.file_name;
  loaded.media_type = media_type_of(file.format);
  loaded.content_hash = file.content_hash;
  loaded.chunk_count = file.chunk_count;
  loaded.chunk_set_hash = file.chunk_set_hash;
  loaded.parse_status = file.parse_status;
  for (core::SourceChunk& chunk : chunks) {
    loaded.chunks.push_back(
        core::LoadedSourceChunk{std::move(chunk.id), std::move(chunk.source_file_id), chunk.ordinal,
                                std::move(chunk.heading), std::move(chunk.text)});
  }
  return loaded;
}

// Whether one document question-and-answer call over the whole document fits the request
// limits; a request that cannot be built does not.
bool direct_answer_fits(const core::Document& document, std::string_view instruction,
                        const std::optional<account::GatewayOverview>& overview) {
  agent::AgentDocumentContext context{document.id, document.title, {}};
  for (const core::Block& block : document.blocks) {
    context.blocks.push_back({block.id, block.content, block.kind});
  }
  const ModelRequestLimits limits = derive_model_request_limits(overview);
  // The whole request body is built to learn its size, with the output limit that follows from the
  // same limits. Failing to build it only means false, so the preflight falls back to search-first
  // and does not fail.
  auto size = agent::build_document_qa_request_body(instruction, {}, context, {},
                                                    answer_output_limit(limits));
  return size && request_fits(*size, limits);
}

// The planned count gives the expected duration. The worst count gives the longest duration, the
// model and tool call limits and the quota check.
struct CallEstimate {
  std::uint32_t planned = 0;
  std::uint32_t worst_case = 0;
};

// Estimates the calls of a coverage-first task in three stages: list the fragment works, check
// that they fit the budget, then schedule them. A failure at any stage is answered as a preflight
// that is too large, whatever its cause.
Result<CallEstimate> plan_coverage(const core::TaskRecord& task, const core::Document& document,
                                   const core::ResourceSelection& selection,
                                   const core::ResourceWorkspace& workspace,
                                   const std::optional<account::GatewayOverview>& overview,
                                   core::Timestamp now) {
  auto works = agent::list_coverage_fragment_works(workspace, task.scope.instruction);
  if (!works) return std::unexpected(preflight_too_large());
  // The last argument asks for tools without a proposal. That holds because
  // preflight_document_agent refuses coverage together with a proposal before it comes here.
  auto tools = agent::document_agent_tool_set(task.scope, selection, false);
  if (!tools) return std::unexpected(preflight_too_large());
  // Starts from the local hard limits, so an estimate is possible without an overview. The
  // service's budget replaces them only when its capability check succeeds.
  core::DocumentAgentBudget budget = default_coverage_budget();
  if (overview && overview->agent_capabilities) {
    // A refused capability does not fail the preflight: the service gate decides later.
    auto service = check_document_agent_capability(*overview->agent_capabilities,
                                                   core::kDocumentLoopV1_2, tools->size(), true);
    if (service) budget = *service;
  }
  const core::DocumentAgentTarget target{document.id, document.revision};
  // Checked before scheduling, so a workspace that cannot fit the budget is refused and no call
  // count is worked out for it.
  if (!agent::check_coverage_map_fit(task, target, selection, workspace, budget, now)) {
    return std::unexpected(preflight_too_large());
  }
  // Only resources marked as required in the manifest are named to the scheduler. The reference
  // files of this preflight are selected as optional.
  std::vector<std::string> required;
  for (const core::ResourceManifestItem& item : workspace.manifest.resources) {
    if (item.requirement == core::ResourceRequirement::Required) {
      required.push_back(item.resource_id);
    }
  }
  // The fields are filled by position, so a change to their order in the struct would shift these
  // values without an error. The fourth is the largest 32-bit number, which leaves that limit
  // practically open.
  const core::CoverageSchedulerLimits limits{10'240, 4, 4, kMaxU32, 1};
  auto estimate = core::plan_coverage_schedule(required, *works, limits);
  if (!estimate) return std::unexpected(preflight_too_large());
  return CallEstimate{estimate->planned_model_calls, estimate->worst_case_model_calls};
}

// The answer has three states. It is empty when there is no overview, the mode is not personal or
// the personal part is missing, and callers must not read that as a refusal.
std::optional<bool> quota_sufficient(const std::optional<account::GatewayOverview>& overview,
                                     std::uint32_t worst_case_model_calls) {
  if (!overview || overview->mode != "personal" || !overview->personal) return std::nullopt;
  const account::GatewayPersonalUsage& usage = overview->personal->usage;
  // The difference goes into an unsigned number, so use beyond the limit is cut to 0 first; 103
  // requests of 100 would otherwise turn into a huge remainder. With 92 of 100 used, 8 remain,
  // which is enough for a worst case of 8 but not of 9.
  const std::uint64_t remaining = usage.request_count > usage.daily_request_limit
                                      ? 0
                                      : usage.daily_request_limit - usage.request_count;
  return remaining >= worst_case_model_calls;
}

// One member of the object being written into `out`, which holds that object alone (a comma
// after its first member).
template <class T>
void member(std::string& out, std::string_view key, const T& value) {
  if (out.size() > 1) out += ',';
  core::write_json_string(out, key);
  out += ':';
  // The codec is picked by the type of the value, so the caller's argument type decides how the
  // member is written.
  core::JsonCodec<T>::write(out, value);
}

}  // namespace

std::string serialize_document_agent_preflight(const DocumentAgentPreflight& p) {
  std::string out = "{";
  member(out, "proposedTaskId", p.proposed_task_id);
  member(out, "frozenAt", p.frozen_at);
  member(out, "scopeHash", p.scope_hash);
  member(out, "selectionHash", p.selection_hash);
  member(out, "manifestHash", p.manifest_hash);
  member(out, "expectedRevision", p.expected_revision);
  member(out, "readBlockCount", p.read_block_count);
  // Written by hand because the anchor has its own writer. The leading comma is right only because
  // members have already been written before it.
  out += R"(,"anchor":)";
  write_document_task_anchor(out, p.anchor, false);
  out += R"(,"anchors":[)";
  for (std::size_t i = 0; i < p.anchors.size(); ++i) {
    if (i > 0) out += ',';
    write_document_task_anchor(out, p.anchors[i]);
  }
  out += ']';
  // Wrapped in std::string because the template takes its type from the argument, and a bare
  // literal would be looked up as a character array.
  member(out, "operation", std::string("insertAfter"));
  member(out, "strategy", std::string(document_agent_strategy_text(p.strategy)));
  member(out, "deliveryMode", p.delivery_mode);
  member(out, "requiresConfirmation", p.requires_confirmation);
  member(out, "retrievalPolicy", p.retrieval_policy);
  // An absent schema leaves its key out altogether, unlike the quota further down, which is
  // written as null.
  if (p.coverage_schema) member(out, "coverageSchema", *p.coverage_schema);
  out += R"(,"resources":[)";
  for (std::size_t i = 0; i < p.resources.size(); ++i) {
    const agent::PreflightResourceEntry& r = p.resources[i];
    if (i > 0) out += ',';
    // Each resource is collected in a string of its own. member() decides on the comma by the
    // length of the string, so writing straight into `out` would put a comma before the first key.
    std::string entry = "{";
    member(entry, "resourceId", r.resource_id);
    member(entry, "role", r.role);
    member(entry, "requirement", r.requirement);
    member(entry, "mediaType", r.media_type);
    member(entry, "title", r.title);
    member(entry, "parseState", r.parse_state);
    member(entry, "unitCount", r.unit_count);
    member(entry, "fragmentCount", r.fragment_count);
    out += entry + '}';
  }
  out += ']';
  member(out, "totalUnitCount", p.total_unit_count);
  member(out, "totalFragmentCount", p.total_fragment_count);
  member(out, "totalTextUtf8Bytes", p.total_text_utf8_bytes);
  member(out, "plannedModelCalls", p.planned_model_calls);
  member(out, "worstCaseModelCalls", p.worst_case_model_calls);
  member(out, "estimatedDurationSeconds", p.estimated_duration_seconds);
  member(out, "worstCaseDurationSeconds", p.worst_case_duration_seconds);
  // Null keeps an unknown quota apart from a known shortage, which is written as false.
  if (p.quota_sufficient) {
    member(out, "quotaSufficient", *p.quota_sufficient);
  } else {
    out += R"(,"quotaSufficient":null)";
  }
  member(out, "maxModelCalls", p.max_model_calls);
  member(out, "maxToolCalls", p.max_tool_calls);
  member(out, "runtimeEnabled", p.runtime_enabled);
  out += '}';
  return out;
}

// These are wire texts with underscores and must stay as they are if the enumerators are renamed.
// A value outside the enumeration reads as search-first.
std::string_view document_agent_strategy_text(DocumentAgentStrategy strategy) {
  switch (strategy) {
    case DocumentAgentStrategy::Direct:
      return "direct";
    case DocumentAgentStrategy::SearchFirst:
      return "search_first";
    case DocumentAgentStrategy::CoverageFirst:
      return "coverage_first";
  }
  return "search_first";
}

// Needs no storage, so bad input can be refused before anything is loaded. The size is tested
// first, then the ids, then whether policy and schema belong together.
Result<void> validate_document_agent_inputs(
    std::span<const std::string> source_file_ids, core::ResourceRetrievalPolicy retrieval_policy,
    const std::optional<core::CoverageSchemaRef>& coverage_schema) {
  if (source_file_ids.size() > kMaxTaskSourceFiles) {
    return std::unexpected(
        command_error("SOURCE_CONTEXT_TOO_LARGE",
                      "单个任务最多可使用 " + std::to_string(kMaxTaskSourceFiles) + " 份资料"));
  }
  // The set holds views of the caller's strings, which stay in place while the loop runs. Trimming
  // serves only the test for blank ids and changes none of them, so "a" and " a" count as two
  // different ids.
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : source_file_ids) {
    if (core::trim_white_space(id).empty() || id.find('\0') != std::string::npos ||
        !seen.insert(id).second) {
      return std::unexpected(invalid_document_task("资料 ID 必须非空且不能重复"));
    }
  }
  if (retrieval_policy == core::ResourceRetrievalPolicy::CoverageFirst) {
    const core::CoverageSchemaRef wanted{core::CoverageSchemaId::DocumentQaV1, 1};
    // An empty optional never equals a value, so this one comparison refuses a missing schema as
    // well as a wrong id or version.
    if (coverage_schema != wanted) {
      return std::unexpected(
          invalid_document_task("全文检查必须使用 document-qa-v1 Coverage Schema。"));
    }
  } else if (coverage_schema) {
    // A schema under any other policy is refused rather than ignored, so the caller learns that
    // the two settings contradict each other.
    return std::unexpected(invalid_document_task("相关性优先任务不能携带全覆盖 Schema。"));
  }
  return {};
}

Result<DocumentAgentPreflight> preflight_document_agent(
    storage::DocumentRepository& repository, const DocumentAgentPreflightRequest& request,
    const std::optional<account::GatewayOverview>& overview, const core::Clock& clock) {
  const bool proposal = request.delivery_mode == core::DocumentAgentDeliveryMode::Proposal;
  const bool coverage = request.retrieval_policy == core::ResourceRetrievalPolicy::CoverageFirst;
  ORBEL_TRY(validate_document_agent_inputs(request.source_file_ids, request.retrieval_policy,
                                           request.coverage_schema));
  // Both settings are valid by themselves, so validate_document_agent_inputs lets them through and
  // the combination is refused here, before the document is loaded.
  if (coverage && proposal) {
    return std::unexpected(command_error("DOCUMENT_AGENT_CAPABILITY_UNAVAILABLE",
                                         "全文覆盖首版仅支持只读答案，请改用答案模式。"));
  }

  auto document = ORBEL_TRY(load_document_task_context(repository, request.document_id));
  auto plan = ORBEL_TRY(classify_rewrite_instruction(document, request.instruction,
                                                     request.preferred_anchor_block_id));
  if (std::holds_alternative<DocumentTaskRequiresBlockSelection>(plan)) {
    // The plan's own explanation is not shown: the preflight has one fixed answer for it.
    return std::unexpected(
        command_error("DOCUMENT_TASK_REQUIRES_BLOCK_SELECTION", "这类操作需要先选择要修改的段落"));
  }
  // A reference into `plan`, not a copy, since the anchors are moved out of it near the end. Until
  // then the block id is still needed for the proposal scope.
  DocumentTaskReady& ready = std::get<DocumentTaskReady>(plan);

  // The file records are all loaded before any chunk text. A set over the limits or a file that is
  // not parsed is then refused without reading the text. The order of the request is kept.
  std::vector<core::SourceFile> files;
  files.reserve(request.source_file_ids.size());
  for (const std::string& id : request.source_file_ids) {
    auto file = ORBEL_TRY_AS(storage::get_source_file(repository, id), commands::map_storage_error);
    files.push_back(std::move(file));
  }
  ORBEL_TRY(check_task_source_limits(files));
  for (const core::SourceFile& file : files) {
    if (file.parse_status != core::SourceParseStatus::Ready) {
      return std::unexpected(command_error("DOCUMENT_AGENT_PARSE_FAILED",
                                           "当前文档或参考资料尚未成功解析，请重新解析后重试。"));
    }
  }
  std::vector<core::LoadedSourceFile> sources;
  sources.reserve(files.size());
  for (const core::SourceFile& file : files) {
    auto chunks = ORBEL_TRY_AS(storage::load_source_chunks(repository.connection(), file.id),
                               commands::map_storage_error);
    sources.push_back(loaded_source(file, std::move(chunks)));
  }

  const FrozenClock frozen(request.frozen_at);
  // A proposal gets a scope tied to the anchor block, where it inserts, while an answer gets the
  // conversation scope and no block. The instruction must be classified as ready in both modes,
  // because the anchor is part of the result either way.
  auto built = proposal
                   ? build_document_loop_insert_scope(request.proposed_task_id, request.instruction,
                                                      document, ready.anchor.block_id, frozen)
                   : build_document_conversation_scope(request.proposed_task_id,
                                                       request.instruction, document, frozen);
  if (!built) return std::unexpected(invalid_task_scope());
  // The files must go into the scope before the task, selection and workspace are built, since
  // those three are made from the finished scope.
  auto scope = core::freeze_task_source_files(std::move(*built), files, frozen);
  if (!scope) return std::unexpected(invalid_task_scope());
  scope->read_scope.frozen_at = request.frozen_at;
  // The real time is read once and shared by the scope check, the workspace and the coverage plan,
  // so they all judge by the same moment. It is separate from the frozen instant of the request.
  const core::Timestamp now = clock.now();
  if (!core::validate_task_scope(*scope, now)) return std::unexpected(invalid_task_scope());

  auto task = new_task_record(
      document.workspace_id, document.id, *scope, core::TaskExecutionMode::DocumentLoopV1,
      proposal ? core::TaskPurpose::Edit : core::TaskPurpose::Conversation, clock);
  if (!task) return std::unexpected(invalid_task_error());
  // Comes after the task because the message needs its id.
  auto message = task_message_for_new_task(task->task_id, request.instruction, clock);
  if (!message) return std::unexpected(invalid_task_error());

  // Each source file becomes an optional reference, in the order of the request. Two preflights of
  // one request must build the same list for their selections to agree.
  std::vector<core::ResourceSelectionEntry> references;
  references.reserve(request.source_file_ids.size());
  for (const std::string& id : request.source_file_ids) {
    references.push_back({core::SourceFileObject{id}, core::ResourceRequirement::Optional});
  }
  auto selection = core::build_resource_selection(*scope, document.id, request.retrieval_policy,
                                                  request.coverage_schema, std::move(references));
  if (!selection) return std::unexpected(invalid_task_scope());
  const std::vector<core::Document> documents{document};
  auto workspace = core::build_resource_workspace(*scope, *selection, documents, sources, now);
  if (!workspace) return std::unexpected(invalid_task_scope());

  DocumentAgentPreflight out;
  out.resources = agent::preflight_resource_entries(workspace->manifest.resources);
  for (const agent::PreflightResourceEntry& entry : out.resources) {
    // Summed over the manifest entries, so the total covers all the resources listed in the
    // answer, not just the files named in the request.
    out.total_unit_count += entry.unit_count;
  }
  out.total_fragment_count = total_fragment_count(*workspace);
  auto text_bytes = ORBEL_TRY(total_text_utf8_bytes(*workspace));
  out.total_text_utf8_bytes = text_bytes;

  // Starts with the search-first figures, which stay unless one of the first two branches replaces
  // them. The last branch therefore sets only the strategy.
  CallEstimate calls{kSearchFirstModelCalls, kSearchFirstModelCalls};
  if (coverage) {
    auto planned = ORBEL_TRY(plan_coverage(*task, document, *selection, *workspace, overview, now));
    calls = planned;
    out.strategy = DocumentAgentStrategy::CoverageFirst;
  } else if (!proposal && request.source_file_ids.empty() &&
             direct_answer_fits(document, request.instruction, overview)) {
    // One call can answer only if nothing is to be changed, no files are attached and the whole
    // document fits one request. If any of these fails, the task becomes search-first.
    calls = {1, 1};
    out.strategy = DocumentAgentStrategy::Direct;
  } else {
    out.strategy = DocumentAgentStrategy::SearchFirst;
  }
  out.planned_model_calls = calls.planned;
  out.worst_case_model_calls = calls.worst_case;
  // Only coverage-first asks the user to confirm, as it is the strategy whose call count grows
  // with the material.
  out.requires_confirmation = out.strategy == DocumentAgentStrategy::CoverageFirst;
  out.quota_sufficient = quota_sufficient(overview, calls.worst_case);
  // Reckons 5 seconds for each planned call and 10 for each call of the worst case. A plan of 12
  // calls with a worst case of 20 gives 60 and 200 seconds, and 80 tool calls below. Very large
  // counts stop at the 32-bit maximum.
  out.estimated_duration_seconds = saturating_product(calls.planned, 5);
  out.worst_case_duration_seconds = saturating_product(calls.worst_case, 10);
  out.max_model_calls = calls.worst_case;
  out.max_tool_calls = saturating_product(calls.worst_case, 4);

  out.proposed_task_id = request.proposed_task_id;
  out.frozen_at = request.frozen_at;
  // The hashes are copied out here because the task, selection and workspace are moved away at the
  // end of the function. Reading them after that would use objects already moved from.
  out.scope_hash = task->scope_hash;
  out.selection_hash = selection->selection_hash;
  out.manifest_hash = workspace->manifest.manifest_hash;
  out.expected_revision = static_cast<std::uint64_t>(ready.expected_revision);
  out.read_block_count = static_cast<std::uint64_t>(ready.read_block_count);
  out.anchor = std::move(ready.anchor);
  out.anchors = std::move(ready.anchors);
  out.delivery_mode = request.delivery_mode;
  out.retrieval_policy = request.retrieval_policy;
  out.coverage_schema = request.coverage_schema;
  out.runtime_enabled = true;
  // Must stay the last use of these four objects. The caller receives the very records that the
  // hashes above were taken from.
  out.proposed =
      ProposedDocumentAgentTask{std::move(*task), std::move(*message), std::move(*selection),
                                std::move(*workspace), request.delivery_mode};
  return out;
}

// Run after the preflight, which itself succeeds even when the service could not carry out the
// task. It changes nothing and answers the first reason found, so the order of the checks decides
// which error the user sees.
Result<void> check_document_agent_run_gate(
    const DocumentAgentPreflight& preflight,
    const std::optional<account::GatewayOverview>& overview) {
  // A direct answer does not go through the agent loop, so it passes before the overview is looked
  // at and works without one.
  if (preflight.strategy == DocumentAgentStrategy::Direct) return {};
  if (!overview || !overview->agent_capabilities) {
    return std::unexpected(capability_unavailable_error());
  }
  const account::GatewayAgentCapabilities& caps = *overview->agent_capabilities;
  // Both protocols are asked for whenever the strategy is not direct, so a search-first task
  // without any files needs the resource workspace as well.
  const bool protocol = core::supports_document_loop_mode(caps.client_tool_loop_versions) &&
                        core::supports_resource_workspace_mode(caps.resource_workspace_versions);
  if (!preflight.runtime_enabled || !protocol) {
    return std::unexpected(capability_unavailable_error());
  }
  if (preflight.strategy == DocumentAgentStrategy::CoverageFirst) {
    // The limits are optional and are tested here because they are dereferenced further down.
    if (!core::supports_coverage_first_mode(caps.coverage_execution_versions) ||
        !caps.coverage_limits) {
      return std::unexpected(capability_unavailable_error());
    }
    // The comparison holds only for a known shortage; an empty quota passes. It comes before the
    // size limits, so a task that breaks both is answered with the quota error.
    if (preflight.quota_sufficient == false) return std::unexpected(quota_insufficient());
    const account::GatewayCoverageLimits& limits = *caps.coverage_limits;
    // Reaching a limit is allowed and only passing it is refused. With 200 model calls permitted,
    // a worst case of 200 goes through and 201 does not.
    if (limits.max_resources < preflight.resources.size() ||
        limits.max_units < preflight.total_unit_count ||
        limits.max_fragments < preflight.total_fragment_count ||
        limits.max_text_utf8_bytes < preflight.total_text_utf8_bytes ||
        limits.max_model_calls < preflight.worst_case_model_calls) {
      return std::unexpected(preflight_too_large());
    }
    return {};
  }
  // Search-first has no size limits to meet here, only the quota. With its fixed worst case of 8,
  // a personal account with 7 requests left is refused.
  if (preflight.quota_sufficient == false) return std::unexpected(quota_insufficient());
  return {};
}

// The id must be a version 7 UUID spelled exactly as to_string writes it. Comparing the text again
// refuses spellings that parse but differ, which would not match where ids are compared as
// strings.
Result<void> check_proposed_task_id(std::string_view proposed_task_id) {
  const std::optional<core::Uuid> uuid = core::parse_uuid(proposed_task_id);
  if (!uuid || uuid->version() != 7 || uuid->to_string() != proposed_task_id) {
    return std::unexpected(preflight_stale());
  }
  return {};
}

// Tests only the form of the values, so malformed hashes can be refused without a preflight to
// compare with. The answer is the same stale error as for a mismatch.
Result<void> check_preflight_hash_formats(std::string_view expected_scope_hash,
                                          std::string_view expected_selection_hash,
                                          std::string_view expected_manifest_hash) {
  // The scope hash is 64 bare hex digits, while the selection and manifest hashes follow the form
  // that is_content_hash accepts. The two tests cannot be exchanged.
  if (!is_lower_hex_digits(expected_scope_hash, 64) ||
      !core::is_content_hash(expected_selection_hash) ||
      !core::is_content_hash(expected_manifest_hash)) {
    return std::unexpected(preflight_stale());
  }
  return {};
}

// All six values must match exactly, and a single difference makes the whole preflight stale. If
// the user saw revision 7 and the document is now at 8, the answer is stale even when the anchor
// text is unchanged. Of the anchors, only the main one is compared; the list is not.
Result<void> check_preflight_expectations(const DocumentAgentPreflight& preflight,
                                          std::uint64_t expected_revision,
                                          std::string_view anchor_block_id,
                                          std::string_view expected_anchor_hash,
                                          std::string_view expected_scope_hash,
                                          std::string_view expected_selection_hash,
                                          std::string_view expected_manifest_hash) {
  if (preflight.expected_revision != expected_revision ||
      preflight.anchor.block_id != anchor_block_id ||
      preflight.anchor.hash != expected_anchor_hash ||
      preflight.scope_hash != expected_scope_hash ||
      preflight.selection_hash != expected_selection_hash ||
      preflight.manifest_hash != expected_manifest_hash) {
    return std::unexpected(preflight_stale());
  }
  return {};
}

}  // namespace orbel::desktop::task_runtime
