/*
 * Checks how a task's detail is gathered from its tables, written as JSON and, for stored document
 * answers, decoded again. Tests on the fixture insert rows, partly with raw SQL, and read them
 * back through get_task_detail. The golden tests skip the database, build a TaskDetail in memory
 * and compare the whole output, so member order, omitted members and escapes are all part of the
 * contract. The receipt and model route rules are tested at the end, including which route changes
 * are accepted within one attempt.
 */
#include "orbel/storage/tasks/task_detail.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "../support/task_fixture.hpp"
#include "orbel/storage/tasks/task_model_routes.hpp"
#include "orbel/storage/tasks/task_records.hpp"

namespace orbel::storage {
namespace {

// Only tests that need a database use this fixture; those on JSON forms and receipts are plain
// TESTs over values in memory.
class TaskDetailTest : public testing::TaskFixture {};

TEST_F(TaskDetailTest, JsonOfATaskWithNothingHangingOffIt) {
  const core::TaskRecord task = edit_task("t1");
  TaskDetail detail = create(task);
  // The scope is written by its own serializer and pasted into the expected text, so this test
  // pins what surrounds it and not the scope's own form.
  std::string scope_json;
  core::serialize_task_scope(scope_json, task.scope);
  std::string json;
  serialize_task_detail(json, detail);
  // Members without a value are left out instead of being written as null, while the empty
  // proposals list still appears as [].
  const std::string golden =
      R"({"task":{"id":"t1","workspaceId":")" + workspace_id() +
      R"(","primaryDocumentId":"d1","scope":)" + scope_json + R"(,"scopeHash":")" +
      task.scope_hash +
      R"(","entryPoint":"inline","executionMode":"fastEdit","taskPurpose":"edit",)"
      R"("origin":{"kind":"gateway"},"status":"queued","attempt":0,)"
      R"("createdAt":"2023-11-14T22:13:20Z","updatedAt":"2023-11-14T22:13:20Z"},)"
      R"("messages":[{"id":"m-t1","taskId":"t1","sequence":0,"role":"user",)"
      R"("content":"tidy the notes","createdAt":"2023-11-14T22:13:20Z"}],"proposals":[]})";
  EXPECT_EQ(json, golden);
}

TEST_F(TaskDetailTest, OrdersAndLatestParts) {
  // The record is kept because the proposals below are built from it.
  core::TaskRecord task = edit_task("t1");
  create(task);
  // Raises the attempt to 3 so that the rows for attempts 1 to 3 written below fit the task.
  sql("UPDATE tasks SET attempt = 3 WHERE task_id = 't1'");
  const std::string at = stored_timestamp_text(clock_.now());
  // Writes a proposal row directly, with an attempt and status of the test's choosing. The rows
  // share one creation time, so time cannot settle their order.
  auto proposal_row = [&](const std::string& id, int attempt, const std::string& status) {
    core::PatchProposal p = replace_first_block(task, id, "beta");
    std::string json;
    core::serialize_patch_proposal(json, p);
    sql("INSERT INTO task_proposals (proposal_id, task_id, document_id, task_attempt, "
        "proposal_json, status, resolved_at, created_at) VALUES (?1, 't1', 'd1', ?2, ?3, ?4, ?5, "
        "?5)",
        {id, attempt, json, status, at});
  };
  // The expected order is by attempt and then by id: pa and pz from attempt 1 come before pb from
  // attempt 2.
  proposal_row("pb", 2, "rejected");
  proposal_row("pz", 1, "superseded");
  proposal_row("pa", 1, "superseded");
  // The route of attempt 3 goes in before that of attempt 1, so the latest route has to be picked
  // by attempt and not by insertion.
  sql("INSERT INTO task_model_routes (task_id, attempt, route, updated_at) VALUES "
      "('t1', 3, 'platform', ?1)",
      {at});
  sql("INSERT INTO task_model_routes (task_id, attempt, route, fallback_reason, endpoint_host, "
      "model, configuration_fingerprint, updated_at) VALUES ('t1', 1, 'byok', "
      "'personal_daily_quota_exhausted', 'api.example.com', 'm', ?2, ?1)",
      {at, std::string(64, '0')});
  // Both requests carry the same creation time, and the one inserted last has the smaller id.
  // Neither time nor id can therefore select the expected row.
  sql("INSERT INTO task_scope_requests (request_id, task_id, kind, document_id, block_ids_json, "
      "reason, status, created_at, resolved_at) VALUES ('r1', 't1', 'edit_document', 'd1', '[]', "
      "'why', 'answer_only', ?1, ?1), ('r0', 't1', 'edit_document', 'd1', '[]', 'why', "
      "'cancelled', ?1, ?1)",
      {at});
  auto detail = get_task_detail(repository_, "t1");
  ASSERT_TRUE(detail) << detail.error().debug_string();
  ASSERT_EQ(detail->proposals.size(), 3u);
  EXPECT_EQ(detail->proposals[0].proposal.id, "pa");
  EXPECT_EQ(detail->proposals[1].proposal.id, "pz");
  EXPECT_EQ(detail->proposals[2].proposal.id, "pb");
  ASSERT_TRUE(detail->latest_model_route);
  EXPECT_EQ(detail->latest_model_route->attempt, 3);
  ASSERT_TRUE(detail->scope_request);
  EXPECT_EQ(detail->scope_request->request_id, "r0") << "the row inserted last, whatever its id";
  EXPECT_EQ(detail->scope_request->status, core::ScopeRequestStatus::Cancelled);
  EXPECT_FALSE(detail->receipt) << "blocks-level tasks have no receipt";

  // A corrupt part fails the whole read (the table's checks are off to write it, as a damaged or
  // foreign file would hold it).
  sql("PRAGMA ignore_check_constraints = ON");
  // Stored statuses are matched with case, so the capital letter alone makes this one unknown. It
  // sits on a proposal of an old attempt, yet the read still fails as a whole.
  sql("UPDATE task_proposals SET status = 'Pending' WHERE proposal_id = 'pa'");
  EXPECT_EQ(get_task_detail(repository_, "t1").error().to_string(),
            "invalid local content: unknown persisted proposal status Pending");
  // Gives every proposal a known status again so that the next read can succeed; the earlier mix
  // of statuses no longer matters.
  sql("UPDATE task_proposals SET status = 'superseded'");
  // The trigger watches changes to stored routes, so it is dropped before attempt 1 is altered.
  sql("DROP TRIGGER task_model_routes_no_byok_rollback");
  sql("UPDATE task_model_routes SET fallback_reason = 'other' WHERE attempt = 1");
  EXPECT_TRUE(get_task_detail(repository_, "t1")) << "only the latest route is read";
}

TEST_F(TaskDetailTest, StoredDocumentAnswers) {
  create(edit_task("t1"));
  // The counters are unsigned 32-bit: 4294967295 is accepted, while 4294967296, -1 and 1.5 are
  // refused. Missing counters, unknown members and a coverage without its skippedEntries are
  // refused as well. The array form lists the members by position: citations, coverage, planned
  // calls, actual calls. JSON null is a fault, whereas SQL NULL just means there is no answer.
  // Decoding does not compare the two ends of a citation's byte range, so a start at the 64-bit
  // maximum with an end of 0 passes.
  const struct {
    const char* stored;  // nullptr: SQL NULL
    bool ok;
  } cases[] = {
      {nullptr, true},
      {R"({"citations":[],"plannedModelCalls":0,"actualModelCalls":0})", true},
      {R"({"citations":[],"coverage":null,"plannedModelCalls":0,"actualModelCalls":0})", true},
      {R"({"citations":[],"plannedModelCalls":4294967295,"actualModelCalls":1})", true},
      {R"([[],null,1,2])", true},
      {R"({"citations":[],"plannedModelCalls":4294967296,"actualModelCalls":0})", false},
      {R"({"citations":[],"plannedModelCalls":-1,"actualModelCalls":0})", false},
      {R"({"citations":[],"plannedModelCalls":1.5,"actualModelCalls":0})", false},
      {R"({"citations":[],"plannedModelCalls":0})", false},
      {R"({"citations":[],"plannedModelCalls":0,"actualModelCalls":0,"extra":1})", false},
      {"null", false},
      {"{}", false},
      {R"({"citations":[{"resourceId":"r","unitId":"u","fragmentId":"f",)"
       R"("expectedFragmentHash":"h","byteStart":18446744073709551615,"byteEnd":0}],)"
       R"("plannedModelCalls":0,"actualModelCalls":0})",
       true},
      {R"({"citations":[{"resourceId":"r","unitId":"u","fragmentId":"f",)"
       R"("expectedFragmentHash":"h","byteStart":-1,"byteEnd":0}],)"
       R"("plannedModelCalls":0,"actualModelCalls":0})",
       false},
      {R"({"citations":[],"coverage":{"manifestHash":"m","selectionHash":"s","coveredUnits":1,)"
       R"("totalUnits":1,"coveredFragments":1,"totalFragments":1,"failedEntries":0},)"
       R"("plannedModelCalls":0,"actualModelCalls":0})",
       false},
  };
  for (const auto& c : cases) {
    if (c.stored) {
      // There is no WHERE clause because the test holds a single task.
      sql("UPDATE tasks SET document_answer_json = ?1", {std::string(c.stored)});
    } else {
      // NULL is spelled out in the statement, since the bound values here are strings.
      sql("UPDATE tasks SET document_answer_json = NULL");
    }
    auto detail = get_task_detail(repository_, "t1");
    const char* name = c.stored ? c.stored : "NULL";
    EXPECT_EQ(detail.has_value(), c.ok) << name;
    if (!detail) {
      // A bad answer fails the whole detail read, and always as a serialization error.
      EXPECT_EQ(detail.error().kind, StorageError::Kind::Serialization) << name;
    } else if (c.stored) {
      ASSERT_TRUE(detail->document_answer) << name;
    } else {
      EXPECT_FALSE(detail->document_answer);
    }
  }
  // Decoding and writing again must give the same bytes, which also shows that an absent coverage
  // is omitted and not turned into null.
  const std::string written = R"({"citations":[],"plannedModelCalls":2,"actualModelCalls":1})";
  auto decoded = decode_document_answer(written);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(core::to_json_string(*decoded), written);
}

// The detail's JSON over records built in memory (the writer checks nothing): every optional
// member present and absent, empty lists, escapes and the extremes the integer members hold.
namespace golden {

// The extremes go into the signed 64-bit members to show that they are written digit for digit,
// without passing through a floating-point number.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The result of from_unix is dereferenced unchecked, so callers must pass seconds and nanoseconds
// that it accepts.
core::Timestamp at(std::int64_t seconds, std::uint32_t nanos = 0) {
  return *core::Timestamp::from_unix(seconds, nanos);
}

// A source with its optional members set: removal time, extraction strategy, parse error and chunk
// set hash.
SourceFile full_source() {
  SourceFile f;
  f.id = "s1";
  f.workspace_id = "w1";
  f.file_name = "r\u00e9sum\u00e9 \"final\".pdf";
  f.media_type = "application/pdf";
  f.format = SourceFileFormat::Pdf;
  f.byte_size = kMax;
  f.content_hash = "ch";
  // One nanosecond must come out as .000000001, with its leading zeros kept.
  f.modified_at = at(1'700'000'000, 1);
  f.lifecycle = SourceLifecycle::WorkspaceKnowledge;
  f.removed_from_library_at = at(1'700'000'001);
  f.parse_status = SourceParseStatus::Failed;
  f.extraction_strategy = SourceExtractionStrategy::ChunkedRetrieval;
  // Carriage return and line feed are written as \r and \n, and each backslash in the path below
  // is doubled.
  f.parse_error = "bad\r\npage";
  f.local_path = "C:\\sources\\s1";
  f.chunk_count = 0;
  f.chunk_set_hash = "csh";
  f.created_at = at(0);
  f.updated_at = at(1'700'000'000, 999'999'999);
  return f;
}

// Leaves the optional members unset so that they vanish from the JSON. The empty file name and
// content hash are plain strings, and these are still written as "".
SourceFile sparse_source() {
  SourceFile f;
  f.id = "s2";
  f.workspace_id = "w1";
  f.file_name = "";
  f.media_type = "text/plain";
  f.local_path = "/s2";
  // A size below zero makes no sense for a file, but the writer does no checking and must still
  // print the lowest value correctly.
  f.byte_size = kMin;
  f.chunk_count = kMax;
  f.created_at = f.updated_at = f.modified_at = at(1'700'000'000);
  return f;
}

// Every part present, each with every optional member it has.
TaskDetail full_detail() {
  // The ids repeat between records and do not have to agree with one another, because the writer
  // follows no references.
  TaskDetail d;
  core::TaskRecord& t = d.task;
  // The quote and the backslash test escaping in an id, where one would seldom expect it.
  t.task_id = "t\"1\\";
  t.workspace_id = "w1";
  t.primary_document_id = "d1";
  t.scope_hash = "sh";
  t.entry_point = core::TaskEntryPoint::Workspace;
  t.execution_mode = core::TaskExecutionMode::DocumentLoopV1;
  t.task_purpose = core::TaskPurpose::Conversation;
  t.origin = core::TaskOriginExternalAgent{"int-1", "Bot \u00fc \x01"};
  t.status = core::TaskState::AwaitingReview;
  t.attempt = kMax;
  t.current_proposal_id = "p1";
  t.pause_reason = "paused\nfor review";
  t.last_error = "tab\there \x1f";
  t.created_at = at(1'700'000'000);
  // Fractions are written with 3, 6 or 9 digits, as many as are needed: 500,000,000 ns gives .500,
  // 1,000 ns gives .000001, and zero gives no fraction at all.
  t.updated_at = at(1'700'000'000, 500'000'000);
  t.completed_at = at(1'700'000'002, 1'000);
  // The second message mixes characters that have short escapes (\b, \f, \r) with ones that pass
  // through as they are: the emoji, the byte 0x7f and the slash.
  d.messages = {
      {"m1", "t1", 0, core::TaskMessageRole::User, "", at(1'700'000'000)},
      {"m2", "t1", kMax, core::TaskMessageRole::Tool, "Gr\u00fc\u00dfe \U0001F600 \b\f\r\x7f/",
       at(1'700'000'000, 123'456'789)},
  };
  // The accepted proposal is listed before the pending one and stays there, since the writer keeps
  // the order of the vector. Only the accepted one has a resolution time and a change id.
  TaskProposal accepted;
  accepted.proposal.id = "p1";
  accepted.task_attempt = 1;
  accepted.status = TaskProposalStatus::Accepted;
  accepted.resolved_at = at(1'700'000'003);
  accepted.applied_change_id = "c1";
  TaskProposal pending;
  pending.proposal.id = "p0";
  pending.task_attempt = kMin;
  d.proposals = {accepted, pending};
  TaskModelRoute route;
  route.attempt = kMax;
  route.route = ModelRoute::Byok;
  route.fallback_reason = ModelFallbackReason::PersonalDailyQuotaExhausted;
  route.endpoint_host = "api.example.com";
  route.model = "gpt \"x\"";
  // The value is set so that the golden text proves its absence.
  route.configuration_fingerprint = std::string(64, 'f');  // never sent
  route.updated_at = at(1'700'000'004);
  d.latest_model_route = route;
  // Ordinals 0 and the 64-bit maximum bracket the range, paired with one full and one sparse
  // source.
  d.source_files = {{"t1", 0, full_source(), SourceUsageStatus::Used, kMax},
                    {"t1", kMax, sparse_source(), SourceUsageStatus::Available, 0}};
  core::TaskCitation full_citation;
  full_citation.citation_id = "c1";
  full_citation.task_id = "t1";
  full_citation.proposal_id = "p1";
  full_citation.message_id = "m2";
  full_citation.task_attempt = kMax;
  full_citation.source_file_id = "s1";
  full_citation.chunk_id = "s1-c0";
  full_citation.target_block_id = "b1";
  full_citation.sequence = kMax;
  full_citation.file_name = "r\u00e9sum\u00e9.pdf";
  full_citation.heading = "Intro \u2014 \"one\"";
  full_citation.page_number = kMax;
  full_citation.excerpt = std::string("line\u2028sep") + '\0' + "nul";
  full_citation.created_at = at(1'700'000'005);
  // Without the optional members the citation shrinks to ids, sequence, file name, excerpt and
  // time; the sequence of 0 is still written.
  core::TaskCitation bare_citation;
  bare_citation.citation_id = "c2";
  bare_citation.task_id = "t1";
  bare_citation.source_file_id = "s2";
  bare_citation.chunk_id = "s2-c9";
  bare_citation.file_name = "s2";
  bare_citation.excerpt = "x";
  bare_citation.created_at = at(1'700'000'005);
  d.citations = {full_citation, bare_citation};
  // The lists are, in order: searched collections, queries, candidates, read documents, cited
  // documents, cited source files and created documents. The repeated "d1" shows that the writer
  // does not remove duplicates, and the empty lists are written as [].
  d.receipt = WorkspaceTaskReceipt{{"col-1"}, {"q\u00e9", "q\"2\""}, {}, {"d1", "d1"}, {},
                                   {"s1"},    {"new-\u00fc"}};
  core::TaskScopeRequest request;
  request.request_id = "r1";
  request.task_id = "t1";
  // This kind is the one that the enumeration test below leaves to the golden text.
  request.kind = core::WriteScopeRequestKind::EditSelection;
  request.document_id = "d1";
  request.block_ids = {"b1", "b\u00e92"};
  request.anchor_block_id = "b0";
  request.reason = "needs \"more\" room\n";
  request.status = core::ScopeRequestStatus::Approved;
  request.child_task_id = "t2";
  request.created_at = at(1'700'000'006);
  request.resolved_at = at(1'700'000'007);
  d.scope_request = request;
  DocumentAgentAnswerResult answer;
  // The start offset is the unsigned 64-bit maximum, 18446744073709551615, which would come out
  // negative if written as a signed number.
  answer.citations = {
      {"r:000", "u:000:000", "f:000:000:000", "h", std::numeric_limits<std::uint64_t>::max(), 0}};
  // The six counters run from 1 to 6, so two members swapped in the writer would show up in the
  // text.
  answer.coverage = DocumentAgentCoverageSummary{"mh", "sh", 1, 2, 3, 4, 5, 6};
  answer.planned_model_calls = std::numeric_limits<std::uint32_t>::max();
  answer.actual_model_calls = 0;
  d.document_answer = answer;
  return d;
}

// Every part present, none with an optional member or a list element it may leave out.
TaskDetail sparse_parts() {
  // The other end from full_detail: the parts exist but hold little more than defaults, which
  // shows the members that are written regardless.
  TaskDetail d;
  d.task.task_id = "t1";
  d.task.workspace_id = "w1";
  d.task.created_at = d.task.updated_at = at(1'700'000'000);
  TaskProposal proposal;
  proposal.proposal.id = "p1";
  proposal.task_attempt = 1;
  d.proposals = {proposal};
  TaskModelRoute route;
  route.attempt = 1;
  route.updated_at = at(1'700'000'000);
  d.latest_model_route = route;
  d.source_files = {{"t1", 0, sparse_source(), SourceUsageStatus::Stale, 0}};
  core::TaskCitation citation;
  citation.citation_id = "c1";
  // The ids left empty here are still written as "", because they are not optional members.
  citation.created_at = at(1'700'000'000);
  d.citations = {citation};
  // A receipt that is present but empty writes all seven lists as []. The scope request below
  // behaves differently and leaves its empty block list out.
  d.receipt = WorkspaceTaskReceipt{};
  core::TaskScopeRequest request;
  request.request_id = "r1";
  request.kind = core::WriteScopeRequestKind::InsertAfterAnchor;
  request.created_at = at(1'700'000'000);
  d.scope_request = request;
  // A default answer writes an empty citation list and two zero counters, with no coverage.
  d.document_answer = DocumentAgentAnswerResult{};
  return d;
}

}  // namespace golden

TEST(TaskDetailJson, GoldenForms) {
  // The default scope and proposal, as their own records write them.
  const std::string scope =
      R"({"taskId":"","instruction":"","level":"blocks","discoveryScope":{"collectionIds":[]})"
      R"(,"readScope":{"noteIds":[],"blockIds":[],"sourceFileIds":[],"frozenDocuments":[],)"
      R"("frozenBlocks":[],"mode":"relevant","frozenAt":"1970-01-01T00:00:00Z"},)"
      R"("writeScope":{"noteIds":[],"blockIds":[],"allowCreateDraft":false,)"
      R"("allowInsertAdjacent":false},"actionScope":{"allowRename":false,"allowMove":false,)"
      R"("allowArchive":false,"allowDelete":false}})";
  // Checks the form of a bare proposal and returns it, so the cases below can paste it in. A
  // change in the proposal's own format then fails here by name as well as inside the long texts.
  auto proposal = [](const char* id) {
    core::PatchProposal p;
    p.id = id;
    std::string json = core::to_json_string(p);
    EXPECT_EQ(json, std::string(R"({"id":")") + id +
                        R"(","documentId":"","taskScope":{},"baseRevision":0,"operations":[],)"
                        R"("diff":[],"createdAt":"1970-01-01T00:00:00Z"})");
    return json;
  };
  // Pins the scope text before it is reused in the cases, so a mismatch in the scope can be told
  // from one in the detail.
  EXPECT_EQ(core::to_json_string(core::TaskScope{}), scope);
  // The expected texts are raw string pieces cut at a fixed width, at times in the middle of a
  // key, so searching the source for a member name can miss it. Raw strings do not process
  // escapes, which is why the byte 0x7f and U+2028 stand in ordinary literals between them.
  const struct {
    const char* name;
    TaskDetail detail;
    std::string expected;
  } cases[] = {
      {"nothing set", TaskDetail{},
       R"({"task":{"id":"","workspaceId":"","scope":)" + scope +
           R"(,"scopeHash":"","entryPoint":"inline","executionMode":"fastEdit","taskPurpose":"edit)"
           R"(","origin":{"kind":"gateway"},"status":"queued","attempt":0,"createdAt":"1970-01-01T)"
           R"(00:00:00Z","updatedAt":"1970-01-01T00:00:00Z"},"messages":[],"proposals":[]})"},
      {"every part and member", golden::full_detail(),
       R"({"task":{"id":"t\"1\\","workspaceId":"w1","primaryDocumentId":"d1",)"
       R"("scope":)" +
           scope +
           R"(,"scopeHash":"sh","entryPoint":"workspace","executionMode":"documentLoopV1",)"
           R"("taskPurpose":"conversation","origin":{"kind":"externalAgent","integrationId":"int-1)"
           R"(","label":"Bot ü \u0001"},"status":"awaitingReview","attempt":9223372036854775807,)"
           R"("currentProposalId":"p1","pauseReason":"paused\nfor review","lastError":"tab\there \)"
           R"(u001f","createdAt":"2023-11-14T22:13:20Z","updatedAt":"2023-11-14T22:13:20.500Z",)"
           R"("completedAt":"2023-11-14T22:13:22.000001Z"},"messages":[{"id":"m1",)"
           R"("taskId":"t1","sequence":0,"role":"user","content":"","createdAt":"2023-11-14T22:13:)"
           R"(20Z"},{"id":"m2","taskId":"t1","sequence":9223372036854775807,"role":"tool",)"
           R"("content":"Grüße 😀 \b\f\r)"
           "\x7f"
           R"(/","createdAt":"2023-11-14T22:13:20.123456789Z"}],"proposals":[{"proposal":)" +
           proposal("p1") +
           R"(,"taskAttempt":1,"status":"accepted","resolvedAt":"2023-11-14T22:13:23Z",)"
           R"("appliedChangeId":"c1"},{"proposal":)" +
           proposal("p0") +
           R"(,"taskAttempt":-9223372036854775808,"status":"pending"}],"latestModelRoute":{"attemp)"
           R"(t":9223372036854775807,"route":"byok","fallbackReason":"personalDailyQuotaExhausted")"
           R"(,"endpointHost":"api.example.com","model":"gpt \"x\"","updatedAt":"2023-11-14T22:13:)"
           R"(24Z"},"sourceFiles":[{"taskId":"t1","ordinal":0,"source":{"id":"s1",)"
           R"("workspaceId":"w1","fileName":"résumé \"final\".pdf","mediaType":"application/pdf",)"
           R"("format":"pdf","byteSize":9223372036854775807,"contentHash":"ch","modifiedAt":"2023-)"
           R"(11-14T22:13:20.000000001Z","lifecycle":"workspace-knowledge","removedFromLibraryAt":)"
           R"("2023-11-14T22:13:21Z","parseStatus":"failed","extractionStrategy":"chunked-retrieva)"
           R"(l","parseError":"bad\r\npage","localPath":"C:\\sources\\s1","chunkCount":0,)"
           R"("chunkSetHash":"csh","createdAt":"1970-01-01T00:00:00Z","updatedAt":"2023-11-14T22:1)"
           R"(3:20.999999999Z"},"usageStatus":"used","usedChunkCount":9223372036854775807},)"
           R"({"taskId":"t1","ordinal":9223372036854775807,"source":{"id":"s2","workspaceId":"w1",)"
           R"("fileName":"","mediaType":"text/plain","format":"text","byteSize":-92233720368547758)"
           R"(08,"contentHash":"","modifiedAt":"2023-11-14T22:13:20Z","lifecycle":"temporary",)"
           R"("parseStatus":"pending","localPath":"/s2","chunkCount":9223372036854775807,)"
           R"("createdAt":"2023-11-14T22:13:20Z","updatedAt":"2023-11-14T22:13:20Z"},)"
           R"("usageStatus":"available","usedChunkCount":0}],"citations":[{"id":"c1",)"
           R"("taskId":"t1","proposalId":"p1","messageId":"m2","taskAttempt":9223372036854775807,)"
           R"("sourceFileId":"s1","chunkId":"s1-c0","targetBlockId":"b1","sequence":92233720368547)"
           R"(75807,"fileName":"résumé.pdf","heading":"Intro — \"one\"","pageNumber":9223372036854)"
           R"(775807,"excerpt":"line)"
           "\u2028"
           R"(sep\u0000nul","createdAt":"2023-11-14T22:13:25Z"},{"id":"c2","taskId":"t1",)"
           R"("sourceFileId":"s2","chunkId":"s2-c9","sequence":0,"fileName":"s2",)"
           R"("excerpt":"x","createdAt":"2023-11-14T22:13:25Z"}],"receipt":{"searchedCollectionIds)"
           R"(":["col-1"],"searchedQueries":["qé","q\"2\""],"candidateDocumentIds":[],)"
           R"("readDocumentIds":["d1","d1"],"citedDocumentIds":[],"citedSourceFileIds":["s1"],)"
           R"("createdDocumentIds":["new-ü"]},"scopeRequest":{"id":"r1","taskId":"t1",)"
           R"("kind":"editSelection","documentId":"d1","blockIds":["b1","bé2"],"anchorBlockId":"b0)"
           R"(","reason":"needs \"more\" room\n","status":"approved","childTaskId":"t2",)"
           R"("createdAt":"2023-11-14T22:13:26Z","resolvedAt":"2023-11-14T22:13:27Z"},)"
           R"("documentAnswer":{"citations":[{"resourceId":"r:000","unitId":"u:000:000",)"
           R"("fragmentId":"f:000:000:000","expectedFragmentHash":"h","byteStart":1844674407370955)"
           R"(1615,"byteEnd":0}],"coverage":{"manifestHash":"mh","selectionHash":"sh",)"
           R"("coveredUnits":1,"totalUnits":2,"coveredFragments":3,"totalFragments":4,)"
           R"("failedEntries":5,"skippedEntries":6},"plannedModelCalls":4294967295,)"
           R"("actualModelCalls":0}})"},
      {"every part, no optional member", golden::sparse_parts(),
       R"({"task":{"id":"t1","workspaceId":"w1","scope":)" + scope +
           R"(,"scopeHash":"","entryPoint":"inline","executionMode":"fastEdit","taskPurpose":"edit)"
           R"(","origin":{"kind":"gateway"},"status":"queued","attempt":0,"createdAt":"2023-11-14T)"
           R"(22:13:20Z","updatedAt":"2023-11-14T22:13:20Z"},"messages":[],"proposals":[{"proposal)"
           R"(":)" +
           proposal("p1") +
           R"(,"taskAttempt":1,"status":"pending"}],"latestModelRoute":{"attempt":1,)"
           R"("route":"platform","updatedAt":"2023-11-14T22:13:20Z"},"sourceFiles":[{"taskId":"t1")"
           R"(,"ordinal":0,"source":{"id":"s2","workspaceId":"w1","fileName":"",)"
           R"("mediaType":"text/plain","format":"text","byteSize":-9223372036854775808,)"
           R"("contentHash":"","modifiedAt":"2023-11-14T22:13:20Z","lifecycle":"temporary",)"
           R"("parseStatus":"pending","localPath":"/s2","chunkCount":9223372036854775807,)"
           R"("createdAt":"2023-11-14T22:13:20Z","updatedAt":"2023-11-14T22:13:20Z"},)"
           R"("usageStatus":"stale","usedChunkCount":0}],"citations":[{"id":"c1",)"
           R"("taskId":"","sourceFileId":"","chunkId":"","sequence":0,"fileName":"",)"
           R"("excerpt":"","createdAt":"2023-11-14T22:13:20Z"}],"receipt":{"searchedCollectionIds")"
           R"(:[],"searchedQueries":[],"candidateDocumentIds":[],"readDocumentIds":[],)"
           R"("citedDocumentIds":[],"citedSourceFileIds":[],"createdDocumentIds":[]},)"
           R"("scopeRequest":{"id":"r1","taskId":"","kind":"insertAfterAnchor","documentId":"",)"
           R"("reason":"","status":"pending","createdAt":"2023-11-14T22:13:20Z"},)"
           R"("documentAnswer":{"citations":[],"plannedModelCalls":0,"actualModelCalls":0}})"},
  };
  for (const auto& c : cases) {
    std::string json;
    serialize_task_detail(json, c.detail);
    // The comparison is on the whole text, so moving a member in the writer fails even though the
    // JSON would mean the same.
    EXPECT_EQ(json, c.expected) << c.name;
  }
}

// Each enumeration value as its JSON string, seen in the written detail.
TEST(TaskDetailJson, EnumerationStrings) {
  using Set = std::function<void(TaskDetail&)>;
  // Several objects in the detail have a "status", so the fragments include neighbouring text. The
  // task's has a comma on both sides, the first proposal's follows "taskAttempt":1, and the scope
  // request's precedes "childTaskId". A fragment without such neighbours could be found in the
  // wrong object.
  const struct {
    Set set;
    std::string fragment;
  } cases[] = {
      {[](TaskDetail& d) { d.task.entry_point = core::TaskEntryPoint::Inline; },
       R"("entryPoint":"inline",)"},
      {[](TaskDetail& d) { d.task.entry_point = core::TaskEntryPoint::Document; },
       R"("entryPoint":"document",)"},
      {[](TaskDetail& d) { d.task.execution_mode = core::TaskExecutionMode::FastEdit; },
       R"("executionMode":"fastEdit",)"},
      {[](TaskDetail& d) { d.task.task_purpose = core::TaskPurpose::Edit; },
       R"("taskPurpose":"edit",)"},
      {[](TaskDetail& d) { d.task.origin = core::TaskOriginGateway{}; },
       R"("origin":{"kind":"gateway"},)"},
      {[](TaskDetail& d) { d.task.status = core::TaskState::Queued; }, R"(,"status":"queued",)"},
      {[](TaskDetail& d) { d.task.status = core::TaskState::Running; }, R"(,"status":"running",)"},
      {[](TaskDetail& d) { d.task.status = core::TaskState::Paused; }, R"(,"status":"paused",)"},
      {[](TaskDetail& d) { d.task.status = core::TaskState::Completed; },
       R"(,"status":"completed",)"},
      {[](TaskDetail& d) { d.task.status = core::TaskState::Failed; }, R"(,"status":"failed",)"},
      {[](TaskDetail& d) { d.task.status = core::TaskState::Cancelled; },
       R"(,"status":"cancelled",)"},
      {[](TaskDetail& d) { d.messages[0].role = core::TaskMessageRole::Assistant; },
       R"("role":"assistant",)"},
      {[](TaskDetail& d) { d.messages[0].role = core::TaskMessageRole::System; },
       R"("role":"system",)"},
      {[](TaskDetail& d) { d.proposals[0].status = TaskProposalStatus::Rejected; },
       R"("taskAttempt":1,"status":"rejected")"},
      {[](TaskDetail& d) { d.proposals[0].status = TaskProposalStatus::Superseded; },
       R"("taskAttempt":1,"status":"superseded")"},
      {[](TaskDetail& d) { d.proposals[0].status = TaskProposalStatus::Pending; },
       R"("taskAttempt":1,"status":"pending")"},
      {[](TaskDetail& d) { d.source_files[0].source.format = SourceFileFormat::Docx; },
       R"("format":"docx",)"},
      {[](TaskDetail& d) { d.source_files[0].source.format = SourceFileFormat::Pptx; },
       R"("format":"pptx",)"},
      {[](TaskDetail& d) { d.source_files[0].source.format = SourceFileFormat::Text; },
       R"("format":"text",)"},
      {[](TaskDetail& d) { d.source_files[0].source.format = SourceFileFormat::Markdown; },
       R"("format":"markdown",)"},
      {[](TaskDetail& d) { d.source_files[0].source.lifecycle = SourceLifecycle::Temporary; },
       R"("lifecycle":"temporary",)"},
      {[](TaskDetail& d) { d.source_files[0].source.parse_status = SourceParseStatus::Pending; },
       R"("parseStatus":"pending",)"},
      {[](TaskDetail& d) { d.source_files[0].source.parse_status = SourceParseStatus::Parsing; },
       R"("parseStatus":"parsing",)"},
      {[](TaskDetail& d) { d.source_files[0].source.parse_status = SourceParseStatus::Ready; },
       R"("parseStatus":"ready",)"},
      {[](TaskDetail& d) { d.source_files[0].source.parse_status = SourceParseStatus::Stale; },
       R"("parseStatus":"stale",)"},
      {[](TaskDetail& d) {
         // The first source is the full one, which has a strategy to replace; the second leaves it
         // unset.
         d.source_files[0].source.extraction_strategy = SourceExtractionStrategy::DirectContext;
       },
       R"("extractionStrategy":"direct-context",)"},
      {[](TaskDetail& d) {
         d.source_files[0].source.extraction_strategy = SourceExtractionStrategy::PerFileSummary;
       },
       R"("extractionStrategy":"per-file-summary",)"},
      {[](TaskDetail& d) { d.source_files[0].usage_status = SourceUsageStatus::Failed; },
       R"("usageStatus":"failed",)"},
      {[](TaskDetail& d) { d.source_files[0].usage_status = SourceUsageStatus::Stale; },
       R"("usageStatus":"stale",)"},
      {[](TaskDetail& d) { d.scope_request->kind = core::WriteScopeRequestKind::EditBlocks; },
       R"("kind":"editBlocks",)"},
      {[](TaskDetail& d) { d.scope_request->kind = core::WriteScopeRequestKind::EditDocument; },
       R"("kind":"editDocument",)"},
      {[](TaskDetail& d) {
         d.scope_request->kind = core::WriteScopeRequestKind::InsertAfterAnchor;
       },
       R"("kind":"insertAfterAnchor",)"},
      {[](TaskDetail& d) { d.scope_request->status = core::ScopeRequestStatus::Pending; },
       R"(,"status":"pending","childTaskId")"},
      {[](TaskDetail& d) { d.scope_request->status = core::ScopeRequestStatus::AnswerOnly; },
       R"(,"status":"answerOnly","childTaskId")"},
      {[](TaskDetail& d) { d.scope_request->status = core::ScopeRequestStatus::Cancelled; },
       R"(,"status":"cancelled","childTaskId")"},
      {[](TaskDetail& d) { d.latest_model_route->route = ModelRoute::Platform; },
       R"("route":"platform",)"},
  };
  for (const auto& c : cases) {
    // A fresh detail per case keeps one setter from affecting the next. It also has every part
    // present, so the setters may index the lists and dereference the optionals.
    TaskDetail detail = golden::full_detail();
    c.set(detail);
    std::string json;
    serialize_task_detail(json, detail);
    // On failure the whole JSON is printed, as the missing fragment alone would not show what was
    // written instead.
    EXPECT_NE(json.find(c.fragment), std::string::npos) << c.fragment << "\n" << json;
  }
}

TEST(WorkspaceTaskReceipt, Lists) {
  core::TaskRecord task;
  // A reference into the task, so the later changes to query and level take effect on the task
  // that is passed in.
  core::TaskScope& scope = task.scope;
  scope.level = core::ScopeLevel::Workspace;
  scope.discovery_scope.collection_ids = {"w1"};
  scope.discovery_scope.query = "q1";
  // The main query comes first, followed by the additional ones, and the second "q1" is kept.
  scope.discovery_scope.additional_queries = {"q2", "q1"};
  scope.discovery_scope.candidate_note_ids = {"X", "Z"};
  // Read documents are the read scope without the written ones: X, Y, X less Y gives X, X, again
  // with the repeat.
  scope.read_scope.note_ids = {"X", "Y", "X"};
  scope.write_scope.note_ids = {"Y"};
  std::vector<TaskProposal> proposals(2);
  // Cited documents are joined over the proposals and, unlike the lists above, lose their repeats:
  // A, B and B, C give A, B, C in order of first sight.
  proposals[0].proposal.cited_document_ids = {"A", "B"};
  proposals[1].proposal.cited_document_ids = {"B", "C"};
  std::vector<core::TaskCitation> citations(3);
  // The same rule holds for the cited sources: S, T, S becomes S, T.
  citations[0].source_file_id = "S";
  citations[1].source_file_id = "T";
  citations[2].source_file_id = "S";
  auto receipt = build_workspace_task_receipt(task, proposals, citations);
  ASSERT_TRUE(receipt);
  using V = std::vector<std::string>;
  EXPECT_EQ(receipt->searched_collection_ids, V{"w1"});
  EXPECT_EQ(receipt->searched_queries, (V{"q1", "q2", "q1"}));
  EXPECT_EQ(receipt->candidate_document_ids, (V{"X", "Z"}));
  EXPECT_EQ(receipt->read_document_ids, (V{"X", "X"}));
  EXPECT_EQ(receipt->cited_document_ids, (V{"A", "B", "C"}));
  EXPECT_EQ(receipt->cited_source_file_ids, (V{"S", "T"}));
  // The documents in the write scope are the ones reported as created.
  EXPECT_EQ(receipt->created_document_ids, V{"Y"});
  // Without a main query, the additional ones stand alone and no empty entry takes its place.
  scope.discovery_scope.query.reset();
  EXPECT_EQ(build_workspace_task_receipt(task, {}, {})->searched_queries, (V{"q2", "q1"}));
  for (auto level :
       {core::ScopeLevel::Blocks, core::ScopeLevel::Document, core::ScopeLevel::Collection}) {
    // The remaining levels yield no receipt, even with the same proposals and citations at hand.
    scope.level = level;
    EXPECT_FALSE(build_workspace_task_receipt(task, proposals, citations));
  }
}

TEST_F(TaskDetailTest, ModelRoutes) {
  create(edit_task("t1"));
  // The routes below are for attempt 1, and saving refuses a route whose attempt is not the task's
  // current one.
  sql("UPDATE tasks SET attempt = 1");
  const std::string fp(64, 'a');
  auto route = [&](ModelRoute r, std::string host, std::string model, std::string fingerprint) {
    TaskModelRoute out;
    out.attempt = 1;
    out.route = r;
    out.updated_at = clock_.now();
    // For a platform route the host, model and fingerprint arguments are ignored, because such a
    // route must not carry them.
    if (r == ModelRoute::Byok) {
      out.fallback_reason = ModelFallbackReason::PersonalDailyQuotaExhausted;
      out.endpoint_host = std::move(host);
      out.model = std::move(model);
      out.configuration_fingerprint = std::move(fingerprint);
    }
    return out;
  };
  // Lengths are tested on both sides of their limits: 255 bytes for the host and 256 for the
  // model. The host must be bare, with no path, user part or blanks. A space inside the model name
  // is accepted and a leading one is not. The fingerprint needs 64 lower-case hex digits.
  const struct {
    const char* name;
    TaskModelRoute route;
    bool valid;
  } validity[] = {
      {"platform", route(ModelRoute::Platform, "", "", ""), true},
      {"byok", route(ModelRoute::Byok, "api.example.com", "gpt x", fp), true},
      {"host with a path", route(ModelRoute::Byok, "a/b", "m", fp), false},
      {"host with @", route(ModelRoute::Byok, "u@h", "m", fp), false},
      {"host with a space", route(ModelRoute::Byok, "a b", "m", fp), false},
      {"host with a tab", route(ModelRoute::Byok, "a\tb", "m", fp), false},
      {"host of 255 bytes", route(ModelRoute::Byok, std::string(255, 'h'), "m", fp), true},
      {"host of 256 bytes", route(ModelRoute::Byok, std::string(256, 'h'), "m", fp), false},
      {"model of 256 bytes", route(ModelRoute::Byok, "h", std::string(256, 'm'), fp), true},
      {"model of 257 bytes", route(ModelRoute::Byok, "h", std::string(257, 'm'), fp), false},
      {"model with a leading space", route(ModelRoute::Byok, "h", " m", fp), false},
      {"upper-case fingerprint", route(ModelRoute::Byok, "h", "m", std::string(63, 'a') + "A"),
       false},
      {"short fingerprint", route(ModelRoute::Byok, "h", "m", std::string(63, 'a')), false},
  };
  for (const auto& c : validity) EXPECT_EQ(task_model_route_is_valid(c.route), c.valid) << c.name;
  TaskModelRoute platform_with_model = route(ModelRoute::Platform, "", "", "");
  // A platform route that names a model is invalid.
  platform_with_model.model = "m";
  EXPECT_FALSE(task_model_route_is_valid(platform_with_model));
  TaskModelRoute attempt_zero = route(ModelRoute::Platform, "", "", "");
  // Attempts count from 1 here, so 0 is refused even on an otherwise valid route.
  attempt_zero.attempt = 0;
  EXPECT_FALSE(task_model_route_is_valid(attempt_zero));

  const TaskModelRoute byok = route(ModelRoute::Byok, "api.example.com", "m", fp);
  // Within one attempt the route may move from platform to byok but not back, and a byok route
  // cannot then switch to another host.
  ASSERT_TRUE(save_task_model_route(repository_, "t1", route(ModelRoute::Platform, "", "", "")));
  ASSERT_TRUE(save_task_model_route(repository_, "t1", byok));
  auto back = save_task_model_route(repository_, "t1", route(ModelRoute::Platform, "", "", ""));
  ASSERT_FALSE(back);
  EXPECT_EQ(testing::text_of(back.error()), "task model route transition is invalid");
  auto other = save_task_model_route(repository_, "t1",
                                     route(ModelRoute::Byok, "other.example.com", "m", fp));
  EXPECT_FALSE(other);
  // The later time makes the repeated route differ from the stored one in updated_at alone. Saving
  // it is accepted, and reading it back shows that the new time replaced the old.
  clock_.advance(1'000);
  TaskModelRoute same = byok;
  same.updated_at = clock_.now();
  ASSERT_TRUE(save_task_model_route(repository_, "t1", same));
  auto latest = read_latest_task_model_route(conn(), "t1");
  // Reading can fail or find no route, so both layers are checked before the value is used.
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ(**latest, same);

  // With the task on attempt 2, the route for attempt 1 that was accepted a moment ago is now
  // stale.
  sql("UPDATE tasks SET attempt = 2");
  auto stale = save_task_model_route(repository_, "t1", byok);
  ASSERT_FALSE(stale);
  EXPECT_EQ(testing::text_of(stale.error()), "task model route attempt is stale");
  // A task that does not exist is reported as not found and not as a stale attempt.
  EXPECT_EQ(save_task_model_route(repository_, "nope", byok).error(),
            StorageError::not_found("task", "nope"));
}

}  // namespace
}  // namespace orbel::storage
