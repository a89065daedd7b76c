/*
 * Runs tables of small changes against known good values to pin down the rules for task records,
 * messages, source citations and write-scope requests. The record builders all start from one
 * valid edit task, and a row alters only what its rule is about. The scope hash is stored beside
 * the scope, so a change inside the scope has to be followed by rehash, or the record is refused
 * for its hash whatever else the row tests. Results are turned into text and compared exactly, and
 * the current time is passed in, so no test depends on the clock.
 */
#include "orbel/core/agent/task_record.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orbel/core/agent/task_state.hpp"

namespace orbel::core {
namespace {

using Kind = DomainError::Kind;

// The result of from_unix is dereferenced without a check, so pass only seconds and nanoseconds
// that it accepts.
Timestamp at(std::int64_t seconds, std::uint32_t nanos = 0) {
  return *Timestamp::from_unix(seconds, nanos);
}
constexpr std::int64_t kFrozen = 1'700'000'000;

// A valid Fast Edit edit task over blocks b1, b2 of d1, writing b1.
TaskRecord fast_edit_task() {
  TaskRecord task;
  task.task_id = "t1";
  task.workspace_id = "w1";
  task.primary_document_id = "d1";
  // An alias into the task, so everything set through it is already in task.scope when the hash is
  // taken. A scope field set after that point would make the hash stale.
  TaskScope& scope = task.scope;
  scope.task_id = "t1";
  scope.instruction = "tidy";
  scope.level = ScopeLevel::Blocks;
  scope.read_scope.note_ids = {"d1"};
  scope.read_scope.block_ids = {"b1", "b2"};
  // Each document and block that may be read also needs a frozen entry: d1 at revision 0, b1 at
  // version 1 and b2 at version 3. Rows that widen the read scope extend both lists together.
  scope.read_scope.frozen_documents = {{"d1", 0}};
  scope.read_scope.frozen_blocks = {{"b1", 1, "h1"}, {"b2", 3, "h2"}};
  scope.read_scope.frozen_at = at(kFrozen);
  scope.write_scope.note_ids = {"d1"};
  // Only b1 may be written although b2 can be read too, so the write scope is a strict part of the
  // read scope.
  scope.write_scope.block_ids = {"b1"};
  task.scope_hash = task_scope_hash(scope);
  task.entry_point = TaskEntryPoint::Inline;
  task.created_at = task.updated_at = at(kFrozen);
  return task;
}

// Call this after the last change to the scope. Fields on the record itself, such as entry_point,
// origin or primary_document_id, are not part of the hash and need no call.
void rehash(TaskRecord& task) { task.scope_hash = task_scope_hash(task.scope); }

TaskRecord document_agent_task() {
  TaskRecord task = fast_edit_task();
  task.execution_mode = TaskExecutionMode::DocumentLoopV1;
  task.entry_point = TaskEntryPoint::Document;
  // The write mode is a member of the scope and is serialized with it, which is why this builder
  // has to rehash. Fast Edit leaves the mode unset, and a row below shows that setting it there is
  // refused.
  task.scope.document_write_mode = DocumentWriteMode::EditBlocks;
  rehash(task);
  return task;
}

TaskRecord conversation_task() {
  TaskRecord task = fast_edit_task();
  task.task_purpose = TaskPurpose::Conversation;
  // Emptying the whole write scope is what makes the task read-only. Changing the purpose alone
  // would leave b1 writable, and the conversation rule would refuse the task.
  task.scope.write_scope = {};
  rehash(task);
  return task;
}

// Reduces a result to one string a table can hold. InvalidTaskScope gives its bare message, while
// other kinds give their debug text, which also shows the kind and its values, as in
// DocumentReadOutOfScope("d9").
std::string verdict(const std::expected<void, DomainError>& result) {
  if (result) return "ok";
  if (result.error().kind == Kind::InvalidTaskScope) return result.error().message;
  return result.error().debug_string();
}

TEST(TaskRecordRules, Table) {
  const std::string kReadOnly = "conversation tasks must be strictly read-only";
  const std::string kAgent =
      "Document Agent task requires one target document and a delivery-compatible Scope";
  const std::string kFastEdit = "Fast Edit task must use its legacy inferred Scope and entry point";
  const std::string kOrigin = "external Agent task origin is invalid";
  const struct {
    const char* name;
    // A factory and not a finished record, so each row builds its own task and no change leaks
    // into the next row.
    std::function<TaskRecord()> make;
    std::string verdict;
  } cases[] = {
      {"fast edit", fast_edit_task, "ok"},
      {"document agent", document_agent_task, "ok"},
      {"conversation", conversation_task, "ok"},
      {"blank task id",
       [] {
         auto t = fast_edit_task();
         // The blank ID gets the same message as a differing one, because the scope still says t1
         // and the two no longer match.
         t.task_id = " ";
         return t;
       },
       "task ID must match its Scope task ID"},
      {"task id differs from the scope's",
       [] {
         auto t = fast_edit_task();
         t.task_id = "t2";
         return t;
       },
       "task ID must match its Scope task ID"},
      {"stale hash",
       [] {
         auto t = fast_edit_task();
         // Left without a rehash on purpose: the stored hash still covers the instruction "tidy".
         t.scope.instruction = "tidy up";
         return t;
       },
       "task Scope hash does not match its Scope"},
      {"conversation with a seed",
       [] {
         auto t = conversation_task();
         t.scope.conversation_seed = ConversationSeed{"t0", "m0", std::string(64, 'a')};
         rehash(t);
         return t;
       },
       kReadOnly},
      {"conversation allowed to rename",
       [] {
         auto t = conversation_task();
         // Read-only covers the action flags as well as the write scope, so a single allowed
         // rename is enough for a refusal.
         t.scope.action_scope.allow_rename = true;
         rehash(t);
         return t;
       },
       kReadOnly},
      {"edit task with a seed",
       [] {
         auto t = fast_edit_task();
         // The same seed passes on an edit task, so the refusal in the conversation row comes from
         // the purpose of the task and not from the form of the seed.
         t.scope.conversation_seed = ConversationSeed{"t0", "m0", std::string(64, 'a')};
         rehash(t);
         return t;
       },
       "ok"},
      {"document agent writing another document than its target",
       [] {
         auto t = document_agent_task();
         t.scope.read_scope.note_ids = {"d1", "d2"};
         t.scope.read_scope.frozen_documents = {{"d1", 0}, {"d2", 0}};
         // The write scope still names d1 while the target becomes d2. Since d2 is both listed and
         // frozen for reading, the mismatch between target and written document is what remains to
         // be refused.
         t.primary_document_id = "d2";
         rehash(t);
         return t;
       },
       kAgent},
      {"document agent writing two documents",
       [] {
         auto t = document_agent_task();
         t.scope.read_scope.note_ids = {"d1", "d2"};
         t.scope.read_scope.frozen_documents = {{"d1", 0}, {"d2", 0}};
         t.scope.write_scope.note_ids = {"d1", "d2"};
         rehash(t);
         return t;
       },
       ""},  // refused by the scope rules already
      {"document agent replacing a selection",
       [] {
         auto t = document_agent_task();
         t.scope.document_write_mode = DocumentWriteMode::ReplaceSelection;
         rehash(t);
         return t;
       },
       ""},  // the scope rules refuse it first; only "not ok" matters here
      {"document agent from an external agent",
       [] {
         auto t = document_agent_task();
         // An external origin is accepted on a Fast Edit task further down, so it is the pairing
         // with DocumentLoopV1 that is refused here.
         t.origin = TaskOriginExternalAgent{"i", "Agent"};
         return t;
       },
       kAgent},
      {"document agent conversation without a primary document",
       [] {
         auto t = conversation_task();
         t.execution_mode = TaskExecutionMode::DocumentLoopV1;
         t.entry_point = TaskEntryPoint::Document;
         // Being read-only does not lift the need for a target document: the purpose is still
         // Conversation, yet the Document Agent rule answers.
         t.primary_document_id.reset();
         return t;
       },
       kAgent},
      {"fast edit at collection level from inline",
       [] {
         auto t = fast_edit_task();
         t.scope.level = ScopeLevel::Collection;
         rehash(t);
         return t;
       },
       kFastEdit},
      {"fast edit at collection level from workspace",
       [] {
         auto t = fast_edit_task();
         t.scope.level = ScopeLevel::Collection;
         // The level that was refused from Inline is accepted from Workspace, so for Fast Edit the
         // entry point and the scope level have to be changed together.
         t.entry_point = TaskEntryPoint::Workspace;
         rehash(t);
         return t;
       },
       "ok"},
      {"fast edit with a write mode",
       [] {
         auto t = fast_edit_task();
         t.scope.document_write_mode = DocumentWriteMode::EditBlocks;
         rehash(t);
         return t;
       },
       kFastEdit},
      {"external label of 80 characters",
       [] {
         auto t = fast_edit_task();
         // 80 is the last accepted length of the label, and the next row refuses 81.
         t.origin = TaskOriginExternalAgent{"i", std::string(80, 'x')};
         return t;
       },
       "ok"},
      {"external label of 81 characters",
       [] {
         auto t = fast_edit_task();
         t.origin = TaskOriginExternalAgent{"i", std::string(81, 'x')};
         return t;
       },
       kOrigin},
      {"external integration with NUL",
       [] {
         auto t = fast_edit_task();
         // The explicit length 3 keeps the NUL and the j. Built from the literal alone, the string
         // would end at the NUL and become "i", which the label row above accepts.
         t.origin = TaskOriginExternalAgent{std::string("i\0j", 3), "Agent"};
         return t;
       },
       kOrigin},
      {"primary document not read",
       [] {
         auto t = fast_edit_task();
         // d9 is not in the note IDs of the read scope, and a primary document has to be readable.
         t.primary_document_id = "d9";
         return t;
       },
       R"(DocumentReadOutOfScope("d9"))"},
  };
  for (const auto& c : cases) {
    const TaskRecord task = c.make();
    // The current time equals frozen_at here, so the "ok" rows also show that a scope frozen at
    // this very moment is accepted.
    const std::string got = verdict(validate_task_record(task, at(kFrozen)));
    // An empty verdict stands for a refusal with any text, used where another rule may answer
    // first and its wording is not the point.
    if (c.verdict.empty()) {
      EXPECT_NE(got, "ok") << c.name;
    } else {
      EXPECT_EQ(got, c.verdict) << c.name;
    }
    // The stored form of the rules agrees, apart from the frozen-before-now rule.
    EXPECT_EQ(verdict(validate_stored_task_record(task)), got) << c.name;
  }
}

TEST(TaskRecordRules, FrozenAfterNowOnlyMattersWhenFreezing) {
  const TaskRecord task = fast_edit_task();
  // One second before frozen_at the scope lies in the future, which is refused when a task is
  // being frozen. The stored form takes no current time and so accepts the same record.
  EXPECT_FALSE(validate_task_record(task, at(kFrozen - 1)));
  EXPECT_TRUE(validate_stored_task_record(task));
}

TEST(TaskRecordRules, IntoConversation) {
  auto ok = task_into_conversation(conversation_task(), at(kFrozen));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->task_purpose, TaskPurpose::Conversation);
  // An edit task that can still write b1 is refused and not quietly stripped of its write scope,
  // so a caller has to empty the scope beforehand.
  auto refused = task_into_conversation(fast_edit_task(), at(kFrozen));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "conversation tasks must be strictly read-only");
}

TEST(TaskMessageRules, Bounds) {
  auto message = [](TaskMessageRole role, std::string content, std::int64_t sequence = 0) {
    return TaskMessage{"m1", "t1", sequence, role, std::move(content), at(kFrozen)};
  };
  std::string four_byte_chars;
  // 16,000 characters of four bytes each make exactly 64,000 bytes, so this string sits on both
  // limits at once. One more "a" gives 16,001 characters and 64,001 bytes.
  for (int i = 0; i < 16'000; ++i) four_byte_chars += "\xF0\x9F\x98\x80";
  // The character limit depends on the role: 4001 characters are too many for a user but fine for
  // an assistant, while the byte limit is the same for both.
  const std::string user_limit =
      "task message is invalid: message content must not exceed 4000 "
      "characters or 64000 UTF-8 bytes";
  const std::string other_limit =
      "task message is invalid: message content must not exceed "
      "16000 characters or 64000 UTF-8 bytes";
  const struct {
    const char* name;
    TaskMessage message;
    std::string verdict;
  } cases[] = {
      {"user at 4000", message(TaskMessageRole::User, std::string(4000, 'a')), "ok"},
      {"user at 4001", message(TaskMessageRole::User, std::string(4001, 'a')), user_limit},
      {"assistant at 4001", message(TaskMessageRole::Assistant, std::string(4001, 'a')), "ok"},
      {"assistant of 16000 four-byte characters",
       message(TaskMessageRole::Assistant, four_byte_chars), "ok"},
      {"assistant one character more", message(TaskMessageRole::Assistant, four_byte_chars + "a"),
       other_limit},
      {"blanks only", message(TaskMessageRole::User, " \t\n"), "EmptyTaskMessage"},
      {"NUL", message(TaskMessageRole::User, std::string("a\0b", 3)),
       "task message is invalid: message content must not contain NUL"},
      {"sequence -1", message(TaskMessageRole::User, "hi", -1), "InvalidTaskMessageSequence(-1)"},
      {"blank message id", TaskMessage{" ", "t1", 0, TaskMessageRole::User, "hi", at(0)},
       "task message is invalid: message and task IDs are required"},
  };
  for (const auto& c : cases) {
    auto result = validate_task_message(c.message);
    // InvalidTaskMessage is compared by its full user-facing text, and the other kinds by their
    // debug text, which carries the value, as in InvalidTaskMessageSequence(-1).
    EXPECT_EQ(
        result ? std::string("ok")
               : (result.error().kind == Kind::InvalidTaskMessage ? result.error().to_string()
                                                                  : result.error().debug_string()),
        c.verdict)
        << c.name;
  }
}

TEST(TaskCitationRules, Table) {
  // The values are given by position, so a new or moved field in TaskCitation shifts them. The
  // citation starts out tied to message m1 and attempt 1.
  const TaskCitation valid{"c1", "t1", std::nullopt, "m1",    1, "s1",        "k1",
                           "b1", 0,    "report.pdf", "Intro", 2, "some text", at(kFrozen)};
  const struct {
    const char* name;
    std::function<void(TaskCitation&)> change;
    bool ok;
  } cases[] = {
      {"valid", [](TaskCitation&) {}, true},
      {"neither message nor attempt",
       [](TaskCitation& c) {
         c.message_id.reset();
         // A message needs its attempt, so both are cleared together here. Clearing only the
         // attempt, as the next row does, is refused.
         c.task_attempt.reset();
       },
       true},
      {"message without attempt", [](TaskCitation& c) { c.task_attempt.reset(); }, false},
      {"attempt 0", [](TaskCitation& c) { c.task_attempt = 0; }, false},
      {"empty message id", [](TaskCitation& c) { c.message_id = ""; }, false},
      {"page 0", [](TaskCitation& c) { c.page_number = 0; }, false},
      {"excerpt of 32768 bytes", [](TaskCitation& c) { c.excerpt = std::string(32'768, 'x'); },
       true},
      {"excerpt of 32769 bytes", [](TaskCitation& c) { c.excerpt = std::string(32'769, 'x'); },
       false},
      {"blank file name", [](TaskCitation& c) { c.file_name = "  "; }, false},
      {"negative sequence", [](TaskCitation& c) { c.sequence = -1; }, false},
  };
  for (const auto& c : cases) {
    TaskCitation citation = valid;
    c.change(citation);
    auto result = validate_task_citation(citation);
    EXPECT_EQ(result.has_value(), c.ok) << c.name;
    if (!result) {
      // Every refusal in this table has the same message, so the text cannot tell which rule
      // answered. Each row should therefore break one rule only.
      EXPECT_EQ(result.error().to_string(),
                "source citation schema is invalid: citation identity, sequence, locator, or "
                "excerpt is invalid")
          << c.name;
    }
  }
}

TEST(TaskScopeRequestRules, Table) {
  using K = WriteScopeRequestKind;
  using S = ScopeRequestStatus;
  // Pending means neither a resolution time nor a child task, so rows that change the status also
  // have to set the matching resolution fields to be accepted.
  const TaskScopeRequest pending{"r1",         "t1",         K::EditBlocks,   "d1",
                                 {"b1"},       std::nullopt, "needs an edit", S::Pending,
                                 std::nullopt, at(kFrozen),  std::nullopt};
  const std::string kInvalid = "Agent write-scope request is invalid";
  const std::string kTarget = "Agent write-scope request target is invalid";
  const std::string kResolution = "Agent write-scope request resolution is invalid";
  const struct {
    const char* name;
    std::function<void(TaskScopeRequest&)> change;
    std::string verdict;
  } cases[] = {
      {"pending blocks", [](TaskScopeRequest&) {}, "ok"},
      {"reason with a leading blank", [](TaskScopeRequest& r) { r.reason = " needs"; }, kInvalid},
      {"reason of 1001 characters", [](TaskScopeRequest& r) { r.reason = std::string(1001, 'r'); },
       kInvalid},
      {"repeated block",
       [](TaskScopeRequest& r) {
         r.block_ids = {"b1", "b1"};
       },
       "Agent write-scope request Block IDs must be unique"},
      {"insert with anchor and a block",
       [](TaskScopeRequest& r) {
         r.kind = K::InsertAfterAnchor;
         // The block b1 carried over from the pending request makes this invalid: an insert names
         // its place by the anchor alone. The next row clears the blocks and passes.
         r.anchor_block_id = "b1";
       },
       kTarget},
      {"insert with anchor only",
       [](TaskScopeRequest& r) {
         r.kind = K::InsertAfterAnchor;
         r.anchor_block_id = "b1";
         r.block_ids.clear();
       },
       "ok"},
      {"document with a block", [](TaskScopeRequest& r) { r.kind = K::EditDocument; }, kTarget},
      {"selection without blocks",
       [](TaskScopeRequest& r) {
         r.kind = K::EditSelection;
         // Blocks are required for a selection but forbidden for a whole document, so each kind
         // has its own rule for the list.
         r.block_ids.clear();
       },
       kTarget},
      {"approved without child",
       [](TaskScopeRequest& r) {
         r.status = S::Approved;
         // The resolution time is set so that only the child task is missing. An approval needs
         // both, as the next row shows.
         r.resolved_at = at(kFrozen);
       },
       kResolution},
      {"approved with child",
       [](TaskScopeRequest& r) {
         r.status = S::Approved;
         r.resolved_at = at(kFrozen);
         r.child_task_id = "t2";
       },
       "ok"},
      {"pending with a resolution time", [](TaskScopeRequest& r) { r.resolved_at = at(kFrozen); },
       kResolution},
      {"answered without a resolution time", [](TaskScopeRequest& r) { r.status = S::AnswerOnly; },
       kResolution},
  };
  for (const auto& c : cases) {
    TaskScopeRequest request = pending;
    c.change(request);
    EXPECT_EQ(verdict(validate_task_scope_request(request)), c.verdict) << c.name;
  }
}

}  // namespace
}  // namespace orbel::core
