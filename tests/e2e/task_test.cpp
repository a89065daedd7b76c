// AI tasks through the real program's socket: it signs in against the TLS fake of the account
// service and model gateway, on a device that holds the account's workspace, and the fake answers
// each model request with the reply a test scripts for it. Covered: a selection edit accepted and
// another rejected, the same edit through the user's own provider (a TLS fake of an
// OpenAI-compatible one) once the gateway's free calls are used up, a discussion that cites a
// chunk of a parsed PDF, the progress events on the events stream, and a document agent task
// whose model call is cut off by killing the program and resumed after a restart.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "account/fake_account_service.hpp"
#include "account_profile_fixture.hpp"
#include "account_program.hpp"
#include "e2e_process.hpp"
#include "fake_model_provider.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/json/json_value.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "sources/source_fixtures.hpp"

namespace orbel::e2e {
namespace {

using orbel::desktop::account::testing::FakeModelAnswer;
using orbel::desktop::account::testing::personal_overview_body;
using orbel::testing::RecordedRequest;

std::string json_text(std::string_view text) {
  std::string out;
  core::write_json_string(out, text);
  return out;
}

// The member at a dotted path ("task.status"; a number picks an array element), or nullptr.
const core::JsonValue* at(const core::JsonValue& root, std::string_view path) {
  const core::JsonValue* node = &root;
  while (!path.empty() && node != nullptr) {
    const auto dot = path.find('.');
    const std::string step(path.substr(0, dot));
    path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
    if (node->is_object()) {
      node = node->as_object().find(step);
    } else if (node->is_array() && !step.empty() &&
               step.find_first_not_of("0123456789") == std::string::npos) {
      const std::size_t index = std::stoul(step);
      node = index < node->as_array().size() ? &node->as_array()[index] : nullptr;
    } else {
      node = nullptr;
    }
  }
  return node;
}

std::string text_at(const core::JsonValue& root, std::string_view path) {
  const core::JsonValue* value = at(root, path);
  return value != nullptr && value->is_string() ? value->as_string() : std::string();
}

std::int64_t integer_at(const core::JsonValue& root, std::string_view path) {
  const core::JsonValue* value = at(root, path);
  if (value == nullptr || !value->is_number()) return -1;
  return value->as_number().as_i64().value_or(-1);
}

std::size_t size_at(const core::JsonValue& root, std::string_view path) {
  const core::JsonValue* value = at(root, path);
  return value != nullptr && value->is_array() ? value->as_array().size() : 0;
}

// The values of `"key":"..."` in a model request, where the context travels as JSON text inside
// a message (its quotes escaped) or as JSON itself.
std::vector<std::string> request_values(const std::string& body, const std::string& key) {
  std::vector<std::string> found;
  for (const std::string_view escaped_or_not : {std::string_view("\\\""), std::string_view("\"")}) {
    const std::string quote(escaped_or_not);
    const std::string marker = quote + key + quote + ":" + quote;
    for (std::size_t at = body.find(marker); at != std::string::npos;
         at = body.find(marker, at + 1)) {
      const std::size_t start = at + marker.size();
      const std::size_t end = body.find(quote, start);
      if (end != std::string::npos) found.push_back(body.substr(start, end - start));
    }
    if (!found.empty()) break;
  }
  return found;
}

// A gateway reply whose assistant message is `content` (the gateway agents' JSON output).
std::string content_reply(std::string_view content) {
  return R"({"message":{"role":"assistant","content":)" + json_text(content) +
         R"(},"finishReason":"stop"})";
}

// A document loop turn that calls one tool.
std::string tool_turn(std::string_view id, std::string_view tool, std::string_view arguments) {
  return R"({"requestId":"gw-turn","model":"m-1","finishReason":"tool_calls","message":)"
         R"({"role":"assistant","tool_calls":[{"id":)" +
         json_text(id) + R"(,"type":"function","function":{"name":)" + json_text(tool) +
         R"(,"arguments":)" + json_text(arguments) +
         R"(}}]},"usage":{"inputTokens":100,"outputTokens":10}})";
}

// `orbel-ipc events` running beside the test, its output read as it grows.
class EventStream {
 public:
  EventStream(const Environment& env, const std::string& scratch)
      : process_({ORBEL_IPC_EXECUTABLE, "events"}, env, scratch) {}
  std::string text() const { return process_.stdout_text(); }
  // The data lines of the events named `name` so far.
  std::vector<std::string> data_of(std::string_view name) const {
    std::vector<std::string> out;
    const std::string all = text();
    const std::string marker = "event: " + std::string(name) + "\n";
    for (std::size_t at = all.find(marker); at != std::string::npos;
         at = all.find(marker, at + 1)) {
      const std::size_t data = all.find("data: ", at);
      if (data == std::string::npos) break;
      out.push_back(all.substr(data + 6, all.find('\n', data) - data - 6));
    }
    return out;
  }

 private:
  Process process_;
};

inline constexpr std::string_view kProviderKey = "sk-e2e-provider-key-7f3a";

// The selection edit's model output: the selected text of the block the request targets becomes
// "Annual".
std::string annual_replacement(const std::string& body) {
  const auto ids = request_values(body, "blockId");
  return R"({"replacements":[{"blockId":)" + json_text(ids.empty() ? std::string() : ids.front()) +
         R"(,"selectedMarkdown":"Annual"}],"citedChunkIds":[]})";
}

class TaskEndToEnd : public AccountProgramTest {
 protected:
  TaskEndToEnd() {
    env_["KEZ_ORBEL_E2E_BYOK_CA_FILE"] = provider_.ca_file();
    {
      std::lock_guard lock(service_.state().mutex);
      service_.state().overview_body = personal_overview_body(service_.state().user_id);
    }
    // The account has its workspace on this device already (a first claim needs the sync
    // service): signing in opens it.
    make_claimed_account_profile(data_, "user_1", sync_.ensure_workspace("user_1"));
  }

  // Every model request goes to `respond`, with the request body.
  void script_model(std::function<FakeModelAnswer(const std::string& body)> respond) {
    std::lock_guard lock(service_.state().mutex);
    service_.state().responder = [respond = std::move(respond)](const RecordedRequest& request) {
      return respond(request.body);
    };
  }

  core::JsonValue invoke(const std::string& command, const std::string& arguments) {
    return invoke_json(command, arguments);
  }

  // A document of two paragraphs, as stored.
  core::JsonValue import_notes() {
    return invoke("import_markdown",
                  R"({"title":"Notes","markdown":"Quarterly plan.\n\nSecond line stays.\n"})");
  }

  core::JsonValue get_document(const std::string& id) {
    return invoke("get_document", R"({"documentId":)" + json_text(id) + "}");
  }

  core::JsonValue get_task(const std::string& id) {
    return invoke("get_task", R"({"taskId":)" + json_text(id) + "}");
  }

  // A PDF of one page with `text`, uploaded and parsed; its source id.
  std::string upload_pdf(const std::string& text) {
    const std::string body = scratch_.path() + "/report.pdf.bin";
    std::ofstream(body, std::ios::binary)
        << desktop::testing::envelope(R"({"fileName":"report.pdf","mediaType":"application/pdf"})",
                                      desktop::testing::make_pdf({{text}}));
    const auto created = core::parse_json(ipc({"invoke-raw", "create_source_file", body}).out);
    const std::string id = created ? text_at(*created, "id") : std::string();
    const auto parsed = invoke("parse_source_file", R"({"sourceFileId":)" + json_text(id) + "}");
    EXPECT_EQ(text_at(parsed, "parseStatus"), "ready") << core::json_value_to_string(parsed);
    return id;
  }

  FakeModelProvider provider_{std::string(kProviderKey)};
};

// A selection edit of the leading `word` of paragraph `block` of `document`.
std::string selection_edit(const core::JsonValue& document, int block, std::string_view word,
                           std::string_view instruction) {
  const std::string path = "blocks." + std::to_string(block);
  return R"({"documentId":)" + json_text(text_at(document, "id")) +
         R"(,"selection":{"expectedRevision":)" + std::to_string(integer_at(document, "revision")) +
         R"(,"blocks":[{"blockId":)" + json_text(text_at(document, path + ".id")) +
         R"(,"expectedHash":)" + json_text(text_at(document, path + ".contentHash")) +
         R"(,"start":0,"end":)" + std::to_string(word.size()) + R"(}]},"instruction":)" +
         json_text(instruction) + R"(,"sourceFileIds":[],"readMode":"relevant"})";
}

std::string proposal_args(const core::JsonValue& detail) {
  return R"({"taskId":)" + json_text(text_at(detail, "task.id")) + R"(,"proposalId":)" +
         json_text(text_at(detail, "task.currentProposalId")) + "}";
}

TEST_F(TaskEndToEnd, ASelectionEditIsProposedThenAcceptedOrRejected) {
  auto app = start();
  ASSERT_TRUE(app->running());
  sign_in();
  const core::JsonValue document = import_notes();
  const std::string first_block = text_at(document, "blocks.0.id");
  ASSERT_FALSE(first_block.empty()) << core::json_value_to_string(document);

  script_model([](const std::string& body) {
    return FakeModelAnswer{200, content_reply(annual_replacement(body))};
  });
  const core::JsonValue proposed =
      invoke("start_block_task", selection_edit(document, 0, "Quarterly", "Make it annual."));
  ASSERT_EQ(text_at(proposed, "task.status"), "awaitingReview")
      << core::json_value_to_string(proposed);
  ASSERT_EQ(size_at(proposed, "proposals"), 1u);
  EXPECT_EQ(text_at(proposed, "proposals.0.status"), "pending");
  EXPECT_EQ(service_.hits("POST /v1/ai/responses"), 1);
  // Proposed only: the document is as it was until the user accepts.
  EXPECT_EQ(text_at(get_document(text_at(document, "id")), "blocks.0.content"), "Quarterly plan.");

  const core::JsonValue accepted = invoke("accept_task_proposal", proposal_args(proposed));
  EXPECT_FALSE(text_at(accepted, "changeId").empty()) << core::json_value_to_string(accepted);
  EXPECT_EQ(text_at(accepted, "task.task.status"), "completed");
  const core::JsonValue after_accept = get_document(text_at(document, "id"));
  EXPECT_EQ(text_at(after_accept, "blocks.0.content"), "Annual plan.");
  EXPECT_EQ(text_at(after_accept, "blocks.1.content"), "Second line stays.");

  // A second edit, of the other paragraph, is turned down: nothing of it reaches the document.
  const core::JsonValue second =
      invoke("start_block_task", selection_edit(after_accept, 1, "Second", "Say first."));
  ASSERT_EQ(text_at(second, "task.status"), "awaitingReview") << core::json_value_to_string(second);
  const core::JsonValue rejected = invoke("reject_task_proposal", proposal_args(second));
  EXPECT_EQ(text_at(rejected, "task.status"), "paused") << core::json_value_to_string(rejected);
  EXPECT_EQ(text_at(rejected, "task.pauseReason"), "proposal_rejected");
  const core::JsonValue after_reject = get_document(text_at(document, "id"));
  EXPECT_EQ(text_at(after_reject, "blocks.1.content"), "Second line stays.");
  EXPECT_EQ(integer_at(after_reject, "revision"), integer_at(after_accept, "revision"));

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0) << app->stderr_text();
}

// A whole-document task: the plan names the anchor (the last block), the start runs the insertion
// at once, and accepting it adds the model's paragraph after that anchor.
TEST_F(TaskEndToEnd, ADocumentTaskInsertsAfterItsPlannedAnchorOnceAccepted) {
  auto app = start();
  ASSERT_TRUE(app->running());
  sign_in();
  const core::JsonValue document = import_notes();
  const std::string document_id = text_at(document, "id");
  const std::string instruction = "Add a closing line.";

  const core::JsonValue plan =
      invoke("plan_document_task", R"({"documentId":)" + json_text(document_id) +
                                       R"(,"instruction":)" + json_text(instruction) + "}");
  ASSERT_EQ(text_at(plan, "kind"), "ready") << core::json_value_to_string(plan);
  EXPECT_EQ(text_at(plan, "anchor.blockId"), text_at(document, "blocks.1.id"));
  EXPECT_EQ(size_at(plan, "anchors"), 2u);

  script_model([](const std::string&) {
    return FakeModelAnswer{
        200, content_reply(R"({"title":"Notes","blocks":[{"kind":"paragraph",)"
                           R"("content":"That is all for now."}],"citedChunkIds":[]})")};
  });
  const core::JsonValue proposed = invoke(
      "start_document_task",
      R"({"documentId":)" + json_text(document_id) + R"(,"instruction":)" + json_text(instruction) +
          R"(,"expectedRevision":)" + std::to_string(integer_at(plan, "expectedRevision")) +
          R"(,"anchorBlockId":)" + json_text(text_at(plan, "anchor.blockId")) +
          R"(,"expectedAnchorHash":)" + json_text(text_at(plan, "anchor.hash")) +
          R"(,"sourceFileIds":[],"readMode":"relevant"})");
  ASSERT_EQ(text_at(proposed, "task.status"), "awaitingReview")
      << core::json_value_to_string(proposed);
  EXPECT_EQ(text_at(proposed, "task.entryPoint"), "document");

  invoke("accept_task_proposal", proposal_args(proposed));
  const core::JsonValue after = get_document(document_id);
  ASSERT_EQ(size_at(after, "blocks"), 3u) << core::json_value_to_string(after);
  EXPECT_EQ(text_at(after, "blocks.1.content"), "Second line stays.");
  EXPECT_EQ(text_at(after, "blocks.2.content"), "That is all for now.");
  // The title is the model's to change only on a blank untitled document.
  EXPECT_EQ(text_at(after, "title"), "Notes");

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0) << app->stderr_text();
}

// With the free daily calls used up, the gateway refuses and the same edit goes to the user's own
// provider, saved through the settings command (its probes answered by the fake provider).
TEST_F(TaskEndToEnd, ASelectionEditFallsBackToTheUsersOwnProvider) {
  {
    std::lock_guard lock(service_.state().mutex);
    service_.state().in_organization = false;
  }
  auto app = start();
  ASSERT_TRUE(app->running());
  sign_in();
  const core::JsonValue saved = invoke("validate_and_save_byok_settings",
                                       R"({"input":{"baseUrl":)" + json_text(provider_.base_url()) +
                                           R"(,"model":"m-1","apiKey":)" + json_text(kProviderKey) +
                                           R"(,"acknowledgeAutomaticFallback":true}})");
  ASSERT_EQ(text_at(saved, "status"), "ready") << core::json_value_to_string(saved);
  EXPECT_EQ(core::json_value_to_string(saved).find(kProviderKey), std::string::npos);

  script_model([](const std::string&) {
    return FakeModelAnswer{
        402, R"({"error":{"code":"DAILY_QUOTA_EXHAUSTED","message":"x","requestId":"gw-q1"}})"};
  });
  provider_.set_responder(annual_replacement);
  const core::JsonValue document = import_notes();
  const core::JsonValue proposed =
      invoke("start_block_task", selection_edit(document, 0, "Quarterly", "Make it annual."));
  ASSERT_EQ(text_at(proposed, "task.status"), "awaitingReview")
      << core::json_value_to_string(proposed);
  EXPECT_EQ(text_at(proposed, "latestModelRoute.route"), "byok");
  EXPECT_EQ(text_at(proposed, "latestModelRoute.fallbackReason"), "personalDailyQuotaExhausted");
  EXPECT_EQ(text_at(proposed, "latestModelRoute.endpointHost"), "127.0.0.1");
  EXPECT_EQ(provider_.task_calls(), 1);

  invoke("accept_task_proposal", proposal_args(proposed));
  EXPECT_EQ(text_at(get_document(text_at(document, "id")), "blocks.0.content"), "Annual plan.");

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0) << app->stderr_text();
}

TEST_F(TaskEndToEnd, ADiscussionCitesAParsedPdfAndReportsItsProgressOnTheEventStream) {
  auto app = start();
  ASSERT_TRUE(app->running());
  sign_in();
  const core::JsonValue document = import_notes();
  const std::string source = upload_pdf("alpha quarterly figures rose by nine percent");
  ASSERT_FALSE(source.empty());

  // The answer cites the first chunk the request offers; the test learns its id from the request.
  std::atomic<int> offered_chunks = 0;
  script_model([&offered_chunks](const std::string& body) {
    const auto chunks = request_values(body, "chunkId");
    offered_chunks = static_cast<int>(chunks.size());
    const std::string cited = chunks.empty() ? "[]" : "[" + json_text(chunks.front()) + "]";
    return FakeModelAnswer{
        200, content_reply(R"({"answer":"The figures rose by nine percent.","citedChunkIds":)" +
                           cited + "}")};
  });

  // The stream is known to be attached once it has carried an event of its own (an unchanged
  // appearance announces nothing, so each try changes it).
  EventStream events(env_, scratch_.path());
  bool dark = false;
  ASSERT_TRUE(eventually([&] {
    dark = !dark;
    invoke("set_appearance_session_snapshot", std::string(R"({"snapshot":{"preference":")") +
                                                  (dark ? "dark" : "light") +
                                                  R"(","persisted":false}})");
    return !events.data_of("appearance-session-changed").empty();
  })) << events.text();

  const core::JsonValue queued =
      invoke("start_conversation_task",
             R"({"documentId":)" + json_text(text_at(document, "id")) +
                 R"(,"instruction":"How did the figures change?","sourceFileIds":[)" +
                 json_text(source) + R"(],"readMode":"full-coverage"})");
  const std::string task_id = text_at(queued, "task.id");
  ASSERT_FALSE(task_id.empty()) << core::json_value_to_string(queued);
  EXPECT_EQ(text_at(queued, "task.status"), "queued");

  // The scheduler announces the finished job; the task then holds the answer and its citation.
  ASSERT_TRUE(eventually([&] {
    for (const std::string& data : events.data_of("agent-task-updated")) {
      if (data.find(task_id) != std::string::npos) return true;
    }
    return false;
  })) << events.text();
  const core::JsonValue answered = get_task(task_id);
  EXPECT_EQ(text_at(answered, "task.status"), "paused") << core::json_value_to_string(answered);
  EXPECT_EQ(text_at(answered, "task.pauseReason"), "waiting_for_user");
  EXPECT_EQ(text_at(answered, "messages.1.content"), "The figures rose by nine percent.");
  EXPECT_GE(offered_chunks.load(), 1);
  ASSERT_EQ(size_at(answered, "citations"), 1u) << core::json_value_to_string(answered);
  EXPECT_EQ(text_at(answered, "citations.0.sourceFileId"), source);
  EXPECT_EQ(text_at(answered, "citations.0.fileName"), "report.pdf");
  EXPECT_NE(text_at(answered, "citations.0.excerpt").find("nine percent"), std::string::npos);

  // Every stage of the run reached the stream, in order, from queued to the answer.
  std::vector<std::string> stages;
  for (const std::string& data : events.data_of("agent-task-progress")) {
    auto parsed = core::parse_json(data);
    if (parsed && text_at(*parsed, "taskId") == task_id)
      stages.push_back(text_at(*parsed, "stage"));
  }
  ASSERT_FALSE(stages.empty()) << events.text();
  EXPECT_EQ(stages.front(), "queued");
  EXPECT_EQ(stages.back(), "answerReady");

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0) << app->stderr_text();
}

TEST_F(TaskEndToEnd, ADocumentAgentTaskKilledMidCallResumesAfterARestart) {
  auto app = start();
  ASSERT_TRUE(app->running());
  sign_in();
  const core::JsonValue document = import_notes();
  const std::string document_id = text_at(document, "id");

  // The first model call never gets its answer; after the restart the loop inserts one block
  // after the anchor it was given, then submits the proposal.
  std::mutex script_mutex;
  int calls = 0;
  std::string anchor_id;
  std::string anchor_hash;
  script_model([&](const std::string&) {
    std::lock_guard lock(script_mutex);
    ++calls;
    if (calls == 1) return FakeModelAnswer{200, "", true};
    if (calls == 2) {
      return FakeModelAnswer{
          200,
          tool_turn("call-1", "apply_draft_patch",
                    R"({"draftRevision":0,"operations":[{"operation":"insert_block",)"
                    R"("afterBlockId":)" +
                        json_text(anchor_id) + R"(,"expectedAfterHash":)" + json_text(anchor_hash) +
                        R"(,"kind":"paragraph","markdown":"Ada agreed to the plan."}]})")};
    }
    return FakeModelAnswer{200, tool_turn("call-2", "submit_proposal",
                                          R"({"summary":"Added who agreed.","citationIds":[]})")};
  });

  const std::string inputs = R"("documentId":)" + json_text(document_id) +
                             R"(,"instruction":"Add who agreed to the plan.","sourceFileIds":[],)"
                             R"("retrievalPolicy":"searchFirst","deliveryMode":"proposal")";
  const core::JsonValue preflight = invoke("preflight_document_agent_task", "{" + inputs + "}");
  const std::string proposed_task = text_at(preflight, "proposedTaskId");
  ASSERT_FALSE(proposed_task.empty()) << core::json_value_to_string(preflight);
  {
    std::lock_guard lock(script_mutex);
    anchor_id = text_at(preflight, "anchor.blockId");
    anchor_hash = text_at(preflight, "anchor.hash");
  }
  const std::string start_args =
      "{" + inputs + R"(,"proposedTaskId":)" + json_text(proposed_task) + R"(,"frozenAt":)" +
      json_text(text_at(preflight, "frozenAt")) + R"(,"expectedRevision":)" +
      std::to_string(integer_at(preflight, "expectedRevision")) + R"(,"anchorBlockId":)" +
      json_text(anchor_id) + R"(,"expectedAnchorHash":)" + json_text(anchor_hash) +
      R"(,"expectedScopeHash":)" + json_text(text_at(preflight, "scopeHash")) +
      R"(,"expectedSelectionHash":)" + json_text(text_at(preflight, "selectionHash")) +
      R"(,"expectedManifestHash":)" + json_text(text_at(preflight, "manifestHash")) + "}";

  // The start runs the loop inside the command: it waits on the held call until the kill.
  const int before = service_.hits("POST /v1/ai/responses");
  Process starting(
      {ORBEL_IPC_EXECUTABLE, "invoke", "start_document_agent_resource_task", start_args}, env_,
      scratch_.path());
  ASSERT_TRUE(eventually([&] { return service_.hits("POST /v1/ai/responses") > before; }))
      << starting.stdout_text() << app->stderr_text();
  app->signal(SIGKILL);
  EXPECT_EQ(app->wait(), 128 + SIGKILL);
  // The killed process leaves its token behind; the next start writes a new one.
  std::filesystem::remove(runtime_ + "/com.kez.orbel/main.token");
  EXPECT_TRUE(starting.wait().has_value());
  EXPECT_NE(starting.wait(), 0) << starting.stdout_text();

  // A new process, signed in again, finds the task paused with its run cut off, and resumes it.
  app = start();
  ASSERT_TRUE(app->running());
  sign_in();
  const core::JsonValue paused = get_task(proposed_task);
  EXPECT_EQ(text_at(paused, "task.status"), "paused") << core::json_value_to_string(paused);
  EXPECT_EQ(size_at(paused, "proposals"), 0u);

  const core::JsonValue resumed = invoke(
      "resume_document_agent_task", R"({"taskId":)" + json_text(" " + proposed_task + " ") + "}");
  EXPECT_EQ(text_at(resumed, "outcome"), "proposalReady") << core::json_value_to_string(resumed);
  EXPECT_EQ(text_at(resumed, "runState"), "awaitingReview");
  EXPECT_EQ(text_at(resumed, "task.task.id"), proposed_task);
  ASSERT_EQ(size_at(resumed, "task.proposals"), 1u);
  {
    std::lock_guard lock(script_mutex);
    EXPECT_EQ(calls, 3);
  }

  // The resumed run's proposal inserts the new paragraph and waits for review (a document loop
  // proposal is settled by the loop's own review, not by accept_task_proposal, which refuses it);
  // the document is untouched meanwhile.
  EXPECT_EQ(text_at(resumed, "task.proposals.0.status"), "pending");
  EXPECT_EQ(text_at(resumed, "task.proposals.0.proposal.diff.0.after"), "Ada agreed to the plan.");
  EXPECT_FALSE(text_at(resumed, "task.task.currentProposalId").empty());
  const Output refused =
      ipc({"invoke", "accept_task_proposal", proposal_args(*at(resumed, "task"))});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.out.find("INVALID_TASK_STATE"), std::string::npos) << refused.out;
  const core::JsonValue after = get_document(document_id);
  EXPECT_EQ(size_at(after, "blocks"), 2u) << core::json_value_to_string(after);
  EXPECT_EQ(integer_at(after, "revision"), integer_at(document, "revision"));

  app->signal(SIGTERM);
  EXPECT_EQ(app->wait(), 0) << app->stderr_text();
}

// A new user: a fresh install with a guest document signs in for the first time.
class FirstSignInEndToEnd : public AccountProgramTest {
 protected:
  FirstSignInEndToEnd() {
    std::lock_guard lock(service_.state().mutex);
    service_.state().overview_body = personal_overview_body(service_.state().user_id);
  }

  std::string profile_id(const std::string& profile) {
    std::ifstream in(data_ + "/com.kez.orbel/profiles/" + profile + "/profile.json");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto parsed = core::parse_json(text);
    return parsed ? text_at(*parsed, "profile_id") : std::string();
  }
};

TEST_F(FirstSignInEndToEnd, TheGuestIsClaimedAtTheServiceAndTasksRunInTheAccountWorkspace) {
  auto app = start();
  ASSERT_TRUE(app->running());
  const core::JsonValue document = invoke_json(
      "import_markdown", R"({"title":"Notes","markdown":"Quarterly plan.\n\nSecond line stays.\n"})");
  const std::string document_id = text_at(document, "id");
  ASSERT_FALSE(document_id.empty()) << core::json_value_to_string(document);
  const std::string guest_id = profile_id("guest");
  ASSERT_FALSE(guest_id.empty());

  sign_in();
  // Claimed at the service; the claimed guest keeps its id as the account profile, and a fresh
  // guest takes its place.
  const auto workspace = sync_.workspace_of("user_1");
  ASSERT_TRUE(workspace);
  const std::string account_dir =
      "account-" + core::sha256_hex(std::string_view("user_1"));
  EXPECT_EQ(profile_id(account_dir), guest_id);
  const std::string fresh_id = profile_id("guest");
  EXPECT_FALSE(fresh_id.empty());
  EXPECT_NE(fresh_id, guest_id);
  // The guest's document went to the service with the claim.
  bool pushed = false;
  for (const auto& change : sync_.changes(*workspace)) pushed |= change.document_id == document_id;
  EXPECT_TRUE(pushed);

  // A block task runs to its end in the account workspace.
  {
    std::lock_guard lock(service_.state().mutex);
    service_.state().responder = [](const RecordedRequest& request) {
      return FakeModelAnswer{200, content_reply(annual_replacement(request.body))};
    };
  }
  const core::JsonValue stored = invoke_json(
      "get_document", R"({"documentId":)" + json_text(document_id) + "}");
  const core::JsonValue proposed = invoke_json(
      "start_block_task", selection_edit(stored, 0, "Quarterly", "Make it annual."));
  ASSERT_EQ(text_at(proposed, "task.status"), "awaitingReview")
      << core::json_value_to_string(proposed);
  const core::JsonValue accepted = invoke_json("accept_task_proposal", proposal_args(proposed));
  EXPECT_EQ(text_at(accepted, "task.task.status"), "completed")
      << core::json_value_to_string(accepted);
  EXPECT_EQ(text_at(invoke_json("get_document", R"({"documentId":)" + json_text(document_id) + "}"),
                    "blocks.0.content"),
            "Annual plan.");
}

}  // namespace
}  // namespace orbel::e2e
