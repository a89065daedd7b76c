// The document agent preflight: its refusals in their order, the strategy and estimates it
// chooses, the quota, the reproducibility the start command relies on, the service gate and the
// start command's freshness checks.

#include "task_runtime/document_agent/preflight_internal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orbel/core/json/canonical_json.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "task_runtime/document_agent/document_agent_test_support.hpp"

namespace orbel::desktop::task_runtime {
namespace {

using core::DocumentAgentDeliveryMode;
using core::ResourceRetrievalPolicy;
using testing::DocumentAgentWorld;

// The one schema reference that coverage-first requests are accepted with in these tests; the same
// id at version 2, or another id at version 1, is refused.
constexpr core::CoverageSchemaRef kDocumentQa{core::CoverageSchemaId::DocumentQaV1, 1};

// Folds code and message into one string, so a single EXPECT_EQ pins both the error code and its
// exact user-facing wording, and a failure prints what came back. Success becomes "ok".
std::string code_of(const commands::Result<void>& result) {
  return result ? "ok" : std::string(result.error().code) + " " + result.error().message;
}
// Same folding for results that carry a value. The value itself is not read, so T needs no
// printing or comparison; for Result<void> overload resolution prefers the plain function above.
template <class T>
std::string code_of(const commands::Result<T>& result) {
  return result ? "ok" : std::string(result.error().code) + " " + result.error().message;
}

// Distinct, non-blank ids, so a list from here can break no rule but the count: ids(17) gives "s0"
// to "s16".
std::vector<std::string> ids(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back("s" + std::to_string(i));
  return out;
}

// Where an input breaks several rules, the expected text names the one checked first: count, then
// blank or repeated ids, then the schema's fit with the retrieval policy.
TEST(DocumentAgentInputs, RefusalsByTheirFirstBrokenRule) {
  struct Case {
    const char* what;
    std::vector<std::string> ids;
    ResourceRetrievalPolicy policy;
    // Empty means that no schema was sent, which search-first requires and coverage-first refuses.
    std::optional<core::CoverageSchemaRef> schema;
    std::string expected;
  };
  const std::string blank_or_repeated = "INVALID_DOCUMENT_TASK 资料 ID 必须非空且不能重复";
  const std::string needs_qa =
      "INVALID_DOCUMENT_TASK 全文检查必须使用 document-qa-v1 Coverage Schema。";
  const std::string no_schema = "INVALID_DOCUMENT_TASK 相关性优先任务不能携带全覆盖 Schema。";
  const std::vector<Case> cases = {
      {"sixteen ids", ids(16), ResourceRetrievalPolicy::SearchFirst, std::nullopt, "ok"},
      {"seventeen ids", ids(17), ResourceRetrievalPolicy::SearchFirst, std::nullopt,
       "SOURCE_CONTEXT_TOO_LARGE 单个任务最多可使用 16 份资料"},
      {"count before blank",
       [] {
         // Breaks two rules at once, 17 ids and a blank first one; the count message in the
         // expected text proves which check runs first.
         auto v = ids(17);
         v[0] = " ";
         return v;
       }(),
       ResourceRetrievalPolicy::SearchFirst, std::nullopt,
       "SOURCE_CONTEXT_TOO_LARGE 单个任务最多可使用 16 份资料"},
      {"white space only",
       {"s1", " \u3000"},
       ResourceRetrievalPolicy::SearchFirst,
       std::nullopt,
       blank_or_repeated},
      {"holds NUL",
       {std::string("s\0", 2)},
       ResourceRetrievalPolicy::SearchFirst,
       std::nullopt,
       blank_or_repeated},
      {"repeated",
       {"s1", "s2", "s1"},
       ResourceRetrievalPolicy::SearchFirst,
       std::nullopt,
       blank_or_repeated},
      {"leading blank is another id",
       {"s1", " s1"},
       ResourceRetrievalPolicy::SearchFirst,
       std::nullopt,
       "ok"},
      {"coverage with document-qa-v1",
       {},
       ResourceRetrievalPolicy::CoverageFirst,
       kDocumentQa,
       "ok"},
      {"coverage without schema",
       {},
       ResourceRetrievalPolicy::CoverageFirst,
       std::nullopt,
       needs_qa},
      {"coverage with version 2",
       {},
       ResourceRetrievalPolicy::CoverageFirst,
       core::CoverageSchemaRef{core::CoverageSchemaId::DocumentQaV1, 2},
       needs_qa},
      {"coverage with team-weekly-v1",
       {},
       ResourceRetrievalPolicy::CoverageFirst,
       core::CoverageSchemaRef{core::CoverageSchemaId::TeamWeeklyV1, 1},
       needs_qa},
      {"search with a schema", {}, ResourceRetrievalPolicy::SearchFirst, kDocumentQa, no_schema},
      {"ids checked before schema",
       {"a", "a"},
       ResourceRetrievalPolicy::SearchFirst,
       kDocumentQa,
       blank_or_repeated},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(validate_document_agent_inputs(c.ids, c.policy, c.schema)), c.expected)
        << c.what;
  }
}

// Each case starts from a request that would pass and spoils it in one lambda, so the refusal can
// be traced to that change.
TEST(DocumentAgentPreflight, RefusalsInTheirOrder) {
  DocumentAgentWorld world;
  agent::testing::must(storage::insert_pending_source_file(world.repository(), [&] {
    storage::SourceFile f = world.s1();
    // A new id and path keep this row apart from s1, whose other fields it copies.
    f.id = "s-parsing";
    f.parse_status = core::SourceParseStatus::Pending;
    // s1 is already parsed, so its extraction strategy, chunk count and chunk hash are cleared;
    // otherwise the pending row would carry results of a parse that has not happened.
    f.extraction_strategy.reset();
    f.chunk_count = 0;
    f.chunk_set_hash.reset();
    f.local_path = "/profile/sources/s-parsing.source";
    return f;
  }()));
  struct Case {
    const char* what;
    // Edits the request in place. The last case captures the world by reference because it needs
    // the clock: it freezes the request 3,600,000,000,000 ns, one hour, after the current time.
    std::function<void(DocumentAgentPreflightRequest&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Both fail before the (missing) document is read.
      {"seventeen sources",
       [](auto& r) {
         r.source_file_ids = ids(17);
         r.document_id = "missing";
       },
       "SOURCE_CONTEXT_TOO_LARGE 单个任务最多可使用 16 份资料"},
      {"coverage proposal",
       [](auto& r) {
         // The matching schema is set so that the request passes the coverage schema rule;
         // answer-only delivery is then the rule it breaks ahead of the missing document.
         r.retrieval_policy = ResourceRetrievalPolicy::CoverageFirst;
         r.coverage_schema = kDocumentQa;
         r.delivery_mode = DocumentAgentDeliveryMode::Proposal;
         r.document_id = "missing";
       },
       "DOCUMENT_AGENT_CAPABILITY_UNAVAILABLE 全文覆盖首版仅支持只读答案，请改用答案模式。"},
      {"rewrite instruction", [](auto& r) { r.instruction = "请改写第二段"; },
       "DOCUMENT_TASK_REQUIRES_BLOCK_SELECTION 这类操作需要先选择要修改的段落"},
      {"unknown source",
       [](auto& r) {
         // "s1" exists, so the refusal comes from the second id: one unknown source is enough to
         // refuse the whole request.
         r.source_file_ids = {"s1", "nope"};
       },
       [] {
         // The expected text goes through the same mapping function as any storage error, so this
         // case checks that the not-found error is passed on with its kind and id, and does not
         // pin the wording.
         const commands::CommandError e =
             commands::map_storage_error(storage::StorageError::not_found("source file", "nope"));
         return std::string(e.code) + " " + e.message;
       }()},
      {"source still parsing",
       [](auto& r) {
         // A parsed source beside a pending one: a single source that is not ready stops the
         // preflight instead of being left out.
         r.source_file_ids = {"s1", "s-parsing"};
       },
       "DOCUMENT_AGENT_PARSE_FAILED 当前文档或参考资料尚未成功解析，请重新解析后重试。"},
      {"frozen after now",
       [&](auto& r) { r.frozen_at = *world.clock().now().add_nanos(3'600'000'000'000); },
       "INVALID_TASK_SCOPE 任务读取或修改范围无效，请重新创建任务"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so a change made by one lambda cannot leak into the next.
    DocumentAgentPreflightRequest request = world.request(DocumentAgentDeliveryMode::Answer);
    c.change(request);
    EXPECT_EQ(
        code_of(preflight_document_agent(world.repository(), request, std::nullopt, world.clock())),
        c.expected)
        << c.what;
  }
}

// An answer over the document alone runs directly when it fits one call. A source, a proposal or a
// too small input limit moves it to search-first with eight calls.
TEST(DocumentAgentPreflight, StrategyAndEstimates) {
  DocumentAgentWorld world;
  struct Case {
    const char* what;
    DocumentAgentDeliveryMode delivery;
    std::vector<std::string> sources;
    std::optional<account::GatewayOverview> overview;
    DocumentAgentStrategy strategy;
    // In these cases the figures follow the call counts: 5 seconds per planned call, 10 seconds
    // and 4 tool calls per worst-case call. One call gives 5, 10 and 4; eight calls give 40, 80
    // and 32.
    std::uint32_t planned, worst, estimated_seconds, worst_seconds, max_tool_calls;
  };
  // Same request as the first two cases, with only the input limit lowered, so the switch from
  // direct to search-first can be put down to size alone.
  account::GatewayOverview tight = testing::overview_with();
  tight.agent_capabilities->max_input_tokens = 64;  // the document alone is larger
  // Several cases pass no overview and still expect a full result: the preflight can be computed
  // without knowing the service, and availability is judged later by the run gate.
  const std::vector<Case> cases = {
      {"answer on the document",
       DocumentAgentDeliveryMode::Answer,
       {},
       std::nullopt,
       DocumentAgentStrategy::Direct,
       1,
       1,
       5,
       10,
       4},
      {"answer on the document, with overview",
       DocumentAgentDeliveryMode::Answer,
       {},
       testing::overview_with(),
       DocumentAgentStrategy::Direct,
       1,
       1,
       5,
       10,
       4},
      {"answer that does not fit one call",
       DocumentAgentDeliveryMode::Answer,
       {},
       tight,
       DocumentAgentStrategy::SearchFirst,
       8,
       8,
       40,
       80,
       32},
      {"proposal",
       DocumentAgentDeliveryMode::Proposal,
       {},
       std::nullopt,
       DocumentAgentStrategy::SearchFirst,
       8,
       8,
       40,
       80,
       32},
      {"answer with a source",
       DocumentAgentDeliveryMode::Answer,
       {"s1"},
       std::nullopt,
       DocumentAgentStrategy::SearchFirst,
       8,
       8,
       40,
       80,
       32},
  };
  for (const Case& c : cases) {
    auto preflight = preflight_document_agent(
        world.repository(), world.request(c.delivery, c.sources), c.overview, world.clock());
    // ASSERT and not EXPECT, because the lines below dereference the result; on failure it leaves
    // the whole test, so later cases do not run.
    ASSERT_TRUE(preflight) << c.what << ": " << code_of(preflight);
    EXPECT_EQ(preflight->strategy, c.strategy) << c.what;
    EXPECT_EQ(preflight->planned_model_calls, c.planned) << c.what;
    EXPECT_EQ(preflight->worst_case_model_calls, c.worst) << c.what;
    EXPECT_EQ(preflight->estimated_duration_seconds, c.estimated_seconds) << c.what;
    EXPECT_EQ(preflight->worst_case_duration_seconds, c.worst_seconds) << c.what;
    // The hard limit on model calls is the worst case, not the planned number, so a run that needs
    // its full allowance is not cut short.
    EXPECT_EQ(preflight->max_model_calls, c.worst) << c.what;
    EXPECT_EQ(preflight->max_tool_calls, c.max_tool_calls) << c.what;
    // Neither direct nor search-first asks the user to confirm; coverage-first does, as its own
    // test shows.
    EXPECT_FALSE(preflight->requires_confirmation) << c.what;
    EXPECT_TRUE(preflight->runtime_enabled) << c.what;
  }
}

// Checks that the hashes and ids reported to the caller are the same ones stored inside the
// proposed task, message, selection and workspace, since the start command compares against the
// reported values.
TEST(DocumentAgentPreflight, FreezesTheDocumentAndItsSourcesIntoTheProposedTask) {
  DocumentAgentWorld world;
  DocumentAgentPreflightRequest request =
      world.request(DocumentAgentDeliveryMode::Proposal, {"s1"});
  // Picks the middle of the three blocks. Without a preference the last block becomes the anchor,
  // as the JSON test shows with d1-b2, so this value proves that the preference is honoured.
  request.preferred_anchor_block_id = "d1-b1";
  auto preflight =
      preflight_document_agent(world.repository(), request, std::nullopt, world.clock());
  ASSERT_TRUE(preflight) << code_of(preflight);

  EXPECT_EQ(preflight->proposed_task_id, request.proposed_task_id);
  EXPECT_EQ(preflight->frozen_at, request.frozen_at);
  EXPECT_EQ(preflight->expected_revision, 1u);
  EXPECT_EQ(preflight->read_block_count, 3u);
  EXPECT_EQ(preflight->anchor.block_id, "d1-b1");
  // The hash comes from the stored block, which ties the anchor to that block's content as well as
  // its id.
  EXPECT_EQ(preflight->anchor.hash, world.d1().blocks[1].content_hash);
  EXPECT_EQ(preflight->anchors.size(), 3u);
  // No overview was given, so the quota is unknown, which is kept apart from both true and false.
  EXPECT_EQ(preflight->quota_sufficient, std::nullopt);

  // The source is an optional reference: listed and counted, yet no coverage work.
  ASSERT_EQ(preflight->resources.size(), 2u);
  // Order matters here: the document comes first and is required, the referenced source follows.
  EXPECT_EQ(preflight->resources[0].requirement, core::ResourceRequirement::Required);
  EXPECT_EQ(preflight->resources[1].requirement, core::ResourceRequirement::Optional);
  EXPECT_EQ(preflight->total_unit_count,
            preflight->resources[0].unit_count + preflight->resources[1].unit_count);
  EXPECT_GT(preflight->total_text_utf8_bytes, 0u);

  const ProposedDocumentAgentTask& proposed = preflight->proposed;
  EXPECT_EQ(proposed.task.task_id, request.proposed_task_id);
  EXPECT_EQ(proposed.task.execution_mode, core::TaskExecutionMode::DocumentLoopV1);
  EXPECT_EQ(proposed.task.task_purpose, core::TaskPurpose::Edit);
  // A proposal may write, but only by inserting after the anchor; the answer further down has no
  // writable blocks.
  EXPECT_EQ(proposed.task.scope.document_write_mode, core::DocumentWriteMode::InsertAfterAnchor);
  EXPECT_EQ(proposed.task.scope.read_scope.frozen_at, request.frozen_at);
  EXPECT_EQ(proposed.task.scope.read_scope.source_file_ids, std::vector<std::string>{"s1"});
  EXPECT_EQ(proposed.task.scope_hash, preflight->scope_hash);
  EXPECT_EQ(proposed.message.content, request.instruction);
  EXPECT_EQ(proposed.message.sequence, 0);
  EXPECT_EQ(proposed.selection.selection_hash, preflight->selection_hash);
  EXPECT_EQ(proposed.workspace.manifest.manifest_hash, preflight->manifest_hash);
  // The scope hash is left out of these two checks because its format differs: bare hex without
  // the "sha256:" prefix. The format check below covers all three together.
  EXPECT_TRUE(core::is_content_hash(preflight->selection_hash));
  EXPECT_TRUE(core::is_content_hash(preflight->manifest_hash));
  EXPECT_TRUE(check_preflight_hash_formats(preflight->scope_hash, preflight->selection_hash,
                                           preflight->manifest_hash));

  // An answer reads only.
  auto answer =
      preflight_document_agent(world.repository(), world.request(DocumentAgentDeliveryMode::Answer),
                               std::nullopt, world.clock());
  ASSERT_TRUE(answer) << code_of(answer);
  EXPECT_EQ(answer->proposed.task.task_purpose, core::TaskPurpose::Conversation);
  EXPECT_TRUE(answer->proposed.task.scope.write_scope.block_ids.empty());
}

// Coverage-first is the strategy that needs confirmation. The source is attached to show that an
// optional resource does not raise the planned call count.
TEST(DocumentAgentPreflight, CoverageFirstPlansEveryRequiredFragment) {
  DocumentAgentWorld world;
  DocumentAgentPreflightRequest request = world.request(DocumentAgentDeliveryMode::Answer, {"s1"});
  request.retrieval_policy = ResourceRetrievalPolicy::CoverageFirst;
  request.coverage_schema = kDocumentQa;
  // Runs without and with a service overview; the strategy, the planned calls and the need to
  // confirm must come out the same in both.
  for (const std::optional<account::GatewayOverview>& overview :
       {std::optional<account::GatewayOverview>(), std::optional(testing::overview_with())}) {
    auto preflight = preflight_document_agent(world.repository(), request, overview, world.clock());
    ASSERT_TRUE(preflight) << code_of(preflight);
    EXPECT_EQ(preflight->strategy, DocumentAgentStrategy::CoverageFirst);
    EXPECT_TRUE(preflight->requires_confirmation);
    // The three short paragraphs make one fragment: one map call, one finalize call, one answer;
    // the optional source adds no call.
    EXPECT_EQ(preflight->planned_model_calls, 3u);
    // Only a lower bound, as the exact worst case is not pinned here. The limits below are derived
    // from whatever it is: a worst case of 3 would allow 3 model calls and 12 tool calls.
    EXPECT_GE(preflight->worst_case_model_calls, preflight->planned_model_calls);
    EXPECT_EQ(preflight->max_model_calls, preflight->worst_case_model_calls);
    EXPECT_EQ(preflight->max_tool_calls, preflight->worst_case_model_calls * 4);
  }
}

// Three outcomes: true or false when a personal overview gives usage and limit, empty for an
// organization, where sufficiency cannot be told.
TEST(DocumentAgentPreflight, QuotaIsKnownOnlyForAPersonalOverview) {
  DocumentAgentWorld world;
  struct Case {
    const char* what;
    account::GatewayOverview overview;
    std::optional<bool> expected;
  };
  // The arguments are used and limit. 99 of 100 leaves one call, exactly the worst case, and is
  // still enough. 150 of 100 must count as nothing left; an unsigned subtraction that wrapped
  // round would wrongly report plenty.
  const std::vector<Case> cases = {
      {"plenty left", testing::personal_overview(10, 100), true},
      {"exactly the worst case left", testing::personal_overview(99, 100), true},
      {"none left", testing::personal_overview(100, 100), false},
      {"usage above the limit", testing::personal_overview(150, 100), false},
      {"organization", testing::overview_with(), std::nullopt},
  };
  for (const Case& c : cases) {
    auto preflight = preflight_document_agent(world.repository(),
                                              world.request(DocumentAgentDeliveryMode::Answer),
                                              c.overview, world.clock());
    ASSERT_TRUE(preflight) << c.what << ": " << code_of(preflight);
    // Guards the table's premise: the "exactly the worst case" row is a boundary only while this
    // request needs one call.
    ASSERT_EQ(preflight->worst_case_model_calls, 1u) << c.what;
    EXPECT_EQ(preflight->quota_sufficient, c.expected) << c.what;
  }
}

// The start command runs the preflight again and compares it with what the user saw, so equal
// input over equal data has to give equal hashes.
TEST(DocumentAgentPreflight, SameInputsOverUnchangedDataReproduceTheHashes) {
  DocumentAgentWorld world;
  // One const request serves every run, keeping the proposed task id and frozen time fixed.
  const DocumentAgentPreflightRequest request =
      world.request(DocumentAgentDeliveryMode::Proposal, {"s1"});
  auto first = preflight_document_agent(world.repository(), request, std::nullopt, world.clock());
  ASSERT_TRUE(first) << code_of(first);
  // Moves the clock on by 60 seconds, so a hash that took in the current time instead of the
  // request's frozen time would differ in the second run.
  world.clock().advance(60'000'000'000);
  auto again = preflight_document_agent(world.repository(), request, std::nullopt, world.clock());
  ASSERT_TRUE(again) << code_of(again);
  // Plays the start command's part: the first run supplies the expectations and the argument is
  // the newly computed state.
  const auto confirm = [&](const DocumentAgentPreflight& fresh) {
    return check_preflight_expectations(fresh, first->expected_revision, first->anchor.block_id,
                                        first->anchor.hash, first->scope_hash,
                                        first->selection_hash, first->manifest_hash);
  };
  EXPECT_EQ(code_of(confirm(*again)), "ok");

  // The document moves on: the frozen revision moves the scope, and the start is refused.
  ASSERT_TRUE(world.repository().connection().execute(
      "UPDATE documents SET revision = revision + 1 WHERE id = 'd1'"));
  // The preflight itself still succeeds on the changed document; the change shows only on
  // comparison. Only the revision number was raised, not the blocks, and that alone is enough to
  // move the scope hash.
  auto edited = preflight_document_agent(world.repository(), request, std::nullopt, world.clock());
  ASSERT_TRUE(edited) << code_of(edited);
  EXPECT_NE(edited->scope_hash, first->scope_hash);
  EXPECT_EQ(code_of(confirm(*edited)),
            "DOCUMENT_AGENT_PREFLIGHT_STALE 文档、参考资料或执行范围已经变化，请重新检查后开始。");

  // Each expectation is compared on its own.
  DocumentAgentPreflight moved = *again;
  // Alters one field at a time and restores it before the next, so each refusal has a single
  // cause. If one field were left out of the comparison, its round would pass and fail the test.
  for (std::string* field : {&moved.anchor.block_id, &moved.anchor.hash, &moved.scope_hash,
                             &moved.selection_hash, &moved.manifest_hash}) {
    const std::string kept = *field;
    *field += "x";
    EXPECT_FALSE(confirm(moved));
    *field = kept;
  }
  // Kept outside the loop because it is a number; it comes last, so it needs no restoring.
  moved.expected_revision += 1;
  EXPECT_FALSE(confirm(moved));
}

// Compares raw text rather than parsed values, which pins key names, key order and number formats
// for the beginning, a middle stretch and the end.
TEST(DocumentAgentPreflight, JsonFormIsTheFrontEndRecord) {
  DocumentAgentWorld world;
  DocumentAgentPreflightRequest request = world.request(DocumentAgentDeliveryMode::Answer);
  // 1,700,000,000 seconds after the Unix epoch is 2023-11-14T22:13:20Z. The uneven nanoseconds
  // show that all nine digits survive serialization.
  request.frozen_at = *core::Timestamp::from_unix(1'700'000'000, 123'456'789);
  auto preflight =
      preflight_document_agent(world.repository(), request, std::nullopt, world.clock());
  ASSERT_TRUE(preflight) << code_of(preflight);
  const std::string json = serialize_document_agent_preflight(*preflight);
  // The request names no preferred anchor, so the expected anchor is the document's last block.
  const core::Block& last = world.d1().blocks[2];
  const std::string head =
      R"({"proposedTaskId":")" + request.proposed_task_id +
      R"(","frozenAt":"2023-11-14T22:13:20.123456789Z","scopeHash":")" + preflight->scope_hash +
      R"(","selectionHash":")" + preflight->selection_hash + R"(","manifestHash":")" +
      preflight->manifest_hash +
      R"(","expectedRevision":1,"readBlockCount":3,"anchor":{"blockId":"d1-b2",)"
      R"("version":1,"hash":")" +
      last.content_hash + R"(","kind":"paragraph"},"anchors":[{"blockId":"d1-b0",)";
  EXPECT_EQ(json.substr(0, head.size()), head) << json;
  // Searched for instead of compared at a position, because the anchors before it are pinned only
  // at their start.
  const std::string tail =
      R"(],"operation":"insertAfter","strategy":"direct","deliveryMode":"answer",)"
      R"("requiresConfirmation":false,"retrievalPolicy":"searchFirst","resources":[{"resourceId":)";
  EXPECT_NE(json.find(tail), std::string::npos) << json;
  // An unknown quota is written as an explicit null; leaving the key out would break this match.
  const std::string end =
      R"("plannedModelCalls":1,"worstCaseModelCalls":1,"estimatedDurationSeconds":5,)"
      R"("worstCaseDurationSeconds":10,"quotaSufficient":null,"maxModelCalls":1,"maxToolCalls":4,)"
      R"("runtimeEnabled":true})";
  // Without this guard a shorter text would make the unsigned subtraction below wrap, and substr
  // would throw instead of reporting a failed check.
  ASSERT_GE(json.size(), end.size());
  EXPECT_EQ(json.substr(json.size() - end.size()), end) << json;
  // Covers the stretches that no literal pins, such as the remaining anchors and the resource
  // entries: they must at least leave the whole text valid JSON.
  EXPECT_TRUE(core::parse_json(json)) << json;
}

// Builds a preflight by hand, without a repository, setting what the gate cases vary or measure.
// The totals all differ (2 resources, 3 units, 4 fragments, 500 bytes, 5 calls), so a limit
// compared with the wrong total is likely to show. By default the quota is unknown.
DocumentAgentPreflight gated(DocumentAgentStrategy strategy, std::optional<bool> quota = {}) {
  DocumentAgentPreflight preflight;
  preflight.strategy = strategy;
  preflight.quota_sufficient = quota;
  preflight.resources.resize(2);
  preflight.total_unit_count = 3;
  preflight.total_fragment_count = 4;
  preflight.total_text_utf8_bytes = 500;
  preflight.worst_case_model_calls = 5;
  return preflight;
}

// Refusals come in the order service capability, quota, size. Direct runs pass with neither an
// overview nor enough quota.
TEST(DocumentAgentRunGate, DecidesByStrategyServiceAndQuota) {
  const std::string unavailable =
      "DOCUMENT_AGENT_CAPABILITY_UNAVAILABLE "
      "当前 Agent 服务尚未开放此文档工作区协议，请继续使用快速编辑。";
  const std::string quota =
      "DOCUMENT_AGENT_QUOTA_INSUFFICIENT 当前额度不足以覆盖最坏调用数；额度可用后可继续。";
  const std::string too_large =
      "DOCUMENT_AGENT_PREFLIGHT_TOO_LARGE 所选文档与资料超过全文检查上限，请重新选择范围。";
  // Starts from an overview that passes the gate and lets the caller take away or tighten one
  // capability; the result is wrapped as an optional to match the gate's parameter.
  const auto with = [](auto change) {
    account::GatewayOverview overview = testing::overview_with();
    change(*overview.agent_capabilities);
    return std::optional(overview);
  };
  using S = DocumentAgentStrategy;
  struct Case {
    const char* what;
    DocumentAgentPreflight preflight;
    std::optional<account::GatewayOverview> overview;
    std::string expected;
  };
  // An unknown quota does not block; only a known shortage does. Absent coverage limits mean
  // unavailable, not unlimited. Each "too many" row sets one limit just under the matching total,
  // such as 499 bytes against 500.
  const std::vector<Case> cases = {
      {"direct without overview", gated(S::Direct, false), std::nullopt, "ok"},
      {"search without overview", gated(S::SearchFirst), std::nullopt, unavailable},
      {"search without capabilities", gated(S::SearchFirst), testing::overview_with(std::nullopt),
       unavailable},
      {"search", gated(S::SearchFirst), testing::overview_with(), "ok"},
      {"search, quota known to suffice", gated(S::SearchFirst, true), testing::overview_with(),
       "ok"},
      {"search without v1.2", gated(S::SearchFirst),
       with([](auto& c) { c.client_tool_loop_versions = {"document-loop-v1"}; }), unavailable},
      {"search without the resource workspace", gated(S::SearchFirst),
       with([](auto& c) { c.resource_workspace_versions.clear(); }), unavailable},
      {"search, quota short", gated(S::SearchFirst, false), testing::overview_with(), quota},
      {"coverage", gated(S::CoverageFirst), testing::overview_with(), "ok"},
      {"coverage without coverage execution", gated(S::CoverageFirst),
       with([](auto& c) { c.coverage_execution_versions.clear(); }), unavailable},
      {"coverage without limits", gated(S::CoverageFirst),
       with([](auto& c) { c.coverage_limits.reset(); }), unavailable},
      {"coverage, quota short before size", gated(S::CoverageFirst, false),
       with([](auto& c) { c.coverage_limits->max_units = 1; }), quota},
      {"coverage, too many resources", gated(S::CoverageFirst),
       with([](auto& c) { c.coverage_limits->max_resources = 1; }), too_large},
      {"coverage, too many units", gated(S::CoverageFirst),
       with([](auto& c) { c.coverage_limits->max_units = 2; }), too_large},
      {"coverage, too many fragments", gated(S::CoverageFirst),
       with([](auto& c) { c.coverage_limits->max_fragments = 3; }), too_large},
      {"coverage, too much text", gated(S::CoverageFirst),
       with([](auto& c) { c.coverage_limits->max_text_utf8_bytes = 499; }), too_large},
      {"coverage, too many calls", gated(S::CoverageFirst),
       with([](auto& c) { c.coverage_limits->max_model_calls = 4; }), too_large},
      {"coverage at every limit", gated(S::CoverageFirst), with([](auto& c) {
         // The first five values equal the totals set in gated(), so the limits are inclusive:
         // reaching one is allowed, passing it is not.
         c.coverage_limits = account::GatewayCoverageLimits{2, 3, 4, 500, 5, 1};
       }),
       "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(check_document_agent_run_gate(c.preflight, c.overview)), c.expected)
        << c.what;
  }
}

// Only the canonical spelling is accepted. Other spellings of the same UUID are refused rather
// than normalized, so one task id has one text form.
TEST(DocumentAgentFreshness, ProposedTaskIdMustBeALowercaseVersion7Uuid) {
  const std::string v7 = core::new_uuid_v7_string();
  std::string upper = v7;
  // The cast to unsigned char is needed because toupper has undefined behaviour for negative
  // values other than EOF, and char may be signed.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string bare = v7;
  std::erase(bare, '-');
  struct Case {
    std::string text;
    bool accepted;
  };
  // Upper case, missing hyphens, braces and a leading blank all vary the same valid id, so the
  // form alone is refused. The version 4 id is well formed and fails only on its version digit,
  // the first of the third group.
  const std::vector<Case> cases = {
      {v7, true},        {upper, false},
      {bare, false},     {"{" + v7 + "}", false},
      {" " + v7, false}, {"6f1c2b8e-4d3a-4b1c-9a2e-0123456789ab", false},  // version 4
      {"", false},
  };
  for (const Case& c : cases) {
    auto checked = check_proposed_task_id(c.text);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.text;
    // A malformed id gets the same code as a preflight that has gone out of date, so the caller
    // has one case to handle: run the check again.
    if (!checked) {
      EXPECT_EQ(checked.error().code, "DOCUMENT_AGENT_PREFLIGHT_STALE");
    }
  }
}

// The scope hash is 64 lowercase hex digits with no prefix; the selection and manifest hashes need
// "sha256:" in front.
TEST(DocumentAgentFreshness, HashFormats) {
  const std::string hex(64, 'a');
  const std::string content = "sha256:" + hex;
  struct Case {
    const char* what;
    std::string scope, selection, manifest;
    bool accepted;
  };
  // Each refused row spoils one hash and keeps the other two valid, so an accepted row would point
  // to the check that did not run.
  const std::vector<Case> cases = {
      {"all well formed", hex, content, content, true},
      {"scope with prefix", content, content, content, false},
      {"scope upper case", std::string(64, 'A'), content, content, false},
      {"scope one short", std::string(63, 'a'), content, content, false},
      {"selection without prefix", hex, hex, content, false},
      {"manifest without prefix", hex, content, hex, false},
      {"manifest upper case", hex, content, "sha256:" + std::string(64, 'F'), false},
  };
  for (const Case& c : cases) {
    auto checked = check_preflight_hash_formats(c.scope, c.selection, c.manifest);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.what;
    if (!checked) {
      EXPECT_EQ(checked.error().code, "DOCUMENT_AGENT_PREFLIGHT_STALE") << c.what;
    }
  }
}

}  // namespace
}  // namespace orbel::desktop::task_runtime
