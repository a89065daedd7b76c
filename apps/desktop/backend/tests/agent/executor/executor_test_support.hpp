/*
 * Builds a stored workspace in an in-memory database and lets a test drive single tool calls
 * against it. The constructor stores the documents and sources, freezes a task scope over part of
 * them, saves the task, and then builds the in-memory tool state from the same scope. A call's
 * JSON text is parsed and hashed, then executed on that one shared state, so a test sees the
 * effects of its earlier calls. The answer text goes through the small JSON helpers, which turn it
 * into a code or a value to compare. Setup failures throw, so a broken fixture does not look like
 * a wrong tool answer.
 */
#pragma once
// A stored workspace for the executor's tests: document d1 of 20 readable blocks and one block
// outside the read scope, source s1 in the scope and s2 outside it, document x1 in another
// workspace, and task t1 frozen over d1 and s1 that may rewrite d1-b0..d1-b3 and insert beside
// them. Calls go through `execute_tool_call` with JSON arguments, as the model sends them.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "agent/executor/tool_call_internal.hpp"
#include "agent/rules/source_reader_internal.hpp"
#include "agent/stored_workspace.hpp"
#include "agent/tools/resource_reader_internal.hpp"
#include "orbel/core/agent/resource_selection.hpp"
#include "orbel/core/agent/source_rules.hpp"
#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/wire/model_conversation.hpp"
#include "orbel/core/wire/tool_arguments.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/sources/source_repository.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "orbel/storage/workspace/open.hpp"

namespace orbel::desktop::agent::testing {

// Bad JSON in a test throws with its text, so a typing mistake in the arguments is not taken for a
// refusal by the tool.
inline core::JsonValue json(std::string_view text) {
  auto value = core::parse_json(text);
  if (!value) throw std::runtime_error("bad test JSON: " + std::string(text));
  return std::move(*value);
}

// The "code" of a failure text, "ok" for a success, the text itself for anything else.
inline std::string outcome_of(const std::string& text) {
  // A text that fits neither shape comes back whole, so a failed EXPECT_EQ prints the full answer
  // instead of an empty code.
  auto value = core::parse_json(text);
  if (!value || !value->is_object()) return text;
  const core::JsonValue* ok = value->as_object().find("ok");
  if (ok != nullptr && ok->is_bool() && ok->as_bool()) return "ok";
  const core::JsonValue* error = value->as_object().find("error");
  if (error == nullptr || !error->is_object()) return text;
  const core::JsonValue* code = error->as_object().find("code");
  return code != nullptr && code->is_string() ? code->as_string() : text;
}

// The "result" of a success text; null for a failure.
inline core::JsonValue result_of(const std::string& text) {
  // The parsed value is local, so the result is returned as a copy that outlives it.
  auto value = core::parse_json(text);
  if (!value || !value->is_object()) return {};
  const core::JsonValue* result = value->as_object().find("result");
  return result == nullptr ? core::JsonValue() : *result;
}

// Returns a reference into `object`, or to one shared null when the key is missing or `object` is
// not an object. Lookups can therefore be chained on a failure's null result without a crash. The
// object must outlive the reference: a temporary is fine only within the same full expression.
inline const core::JsonValue& member(const core::JsonValue& object, std::string_view key) {
  static const core::JsonValue null;
  if (!object.is_object()) return null;
  const core::JsonValue* found = object.as_object().find(key);
  return found == nullptr ? null : *found;
}

// The same draft limit goes into the state at construction and into the environment of each call,
// so the two agree.
inline constexpr std::uint64_t kDraftLimit = 1'048'576;
// Default for `run`; a test can pass a smaller `result_limit` to get near the edge.
inline constexpr std::uint64_t kResultLimit = 1'048'576;

class ExecutorFixture : public ::testing::Test {
 protected:
  // Members are built in declaration order, and the repository is opened with `clock_`, so
  // `clock_` has to stay declared first. The fixed time makes stored timestamps the same in each
  // run.
  ExecutorFixture()
      : clock_(*core::Timestamp::from_unix(1'700'000'000, 0)),
        repository_(must(storage::open_memory_database(clock_))) {
    std::vector<std::string> paragraphs;
    for (int i = 0; i < 20; ++i) paragraphs.push_back("paragraph " + std::to_string(i));
    // With b20 below, three blocks contain "alpha" in some letter case: b0, b2 and the hidden one.
    // A search within the scope may find only the first two. Block b1 holds two-byte letters for
    // the byte range tests.
    paragraphs[0] = "Alpha one";
    paragraphs[1] = "Το ΣΟΦΟΣ κείμενο";
    paragraphs[2] = "an alpha later";
    paragraphs.push_back("hidden alpha");  // d1-b20: outside the read scope
    d1_ = store_document("d1", repository_.default_workspace_id(), paragraphs);
    s1_ = store_source("s1", 5);
    store_source("s2", 2);
    const std::string now = storage::stored_timestamp_text(clock_.now());
    // `?1` appears twice, so one bound value fills both timestamps. The row goes in before x1,
    // which names this workspace.
    if (!repository_.connection().execute(
            "INSERT INTO workspaces (id, name, is_default, created_at, updated_at) "
            "VALUES ('w2', 'Other', 0, ?1, ?1)",
            {now})) {
      throw std::runtime_error("workspace w2");
    }
    store_document("x1", "w2", {"another workspace alpha"});

    core::TaskRecord task;
    task.task_id = "t1";
    task.workspace_id = repository_.default_workspace_id();
    task.primary_document_id = "d1";
    task.scope.task_id = "t1";
    task.scope.instruction = "tidy the notes";
    task.scope.level = core::ScopeLevel::Blocks;
    task.scope.read_scope.note_ids = {"d1"};
    // Each block is frozen with the version and hash it has in the store. Leaving d1-b20 out of
    // both lists makes it unreadable for the task: 21 stored blocks, 20 authorized.
    for (const core::Block& b : d1_.blocks) {
      if (b.id == "d1-b20") continue;
      task.scope.read_scope.block_ids.push_back(b.id);
      task.scope.read_scope.frozen_blocks.push_back({b.id, b.version, b.content_hash});
    }
    task.scope.read_scope.frozen_documents = {{"d1", d1_.revision}};
    task.scope.read_scope.source_file_ids = {"s1"};
    task.scope.read_scope.frozen_source_files = {
        {s1_.id, s1_.content_hash, s1_.chunk_count, s1_.chunk_set_hash, s1_.parse_status}};
    task.scope.read_scope.frozen_at = clock_.now();
    task.scope.write_scope.note_ids = {"d1"};
    task.scope.write_scope.block_ids = {"d1-b0", "d1-b1", "d1-b2", "d1-b3"};
    task.scope.write_scope.allow_insert_adjacent = true;
    task.scope.document_write_mode = core::DocumentWriteMode::EditBlocks;
    // The hash is taken once the scope is complete. A scope field set after this line would leave
    // the hash describing a different scope.
    task.scope_hash = core::task_scope_hash(task.scope);
    task.entry_point = core::TaskEntryPoint::Document;
    task.execution_mode = core::TaskExecutionMode::DocumentLoopV1;
    task.task_purpose = core::TaskPurpose::Edit;
    task.created_at = task.updated_at = clock_.now();
    scope_ = task.scope;
    must(storage::create_task(repository_, task,
                              core::TaskMessage{"m1", "t1", 0, core::TaskMessageRole::User,
                                                task.scope.instruction, clock_.now()}));
    // The state is built from the in-memory `d1_` and the scope copy, so a test may edit `state_`
    // without touching the stored rows.
    auto state =
        core::build_document_agent_tool_state("t1", scope_, d1_, kDraftLimit, clock_.now());
    if (!state) throw std::runtime_error(std::string(state.error()));
    state_ = std::move(*state);
    // All document agent tool names are offered, so a refusal in a test does not come from a tool
    // missing in the list.
    for (std::string_view name : core::document_agent_tool_names()) offered_.emplace_back(name);
  }

  core::Document store_document(const std::string& id, const std::string& workspace,
                                const std::vector<std::string>& paragraphs) {
    return testing::store_paragraph_document(repository_, clock_, id, workspace, paragraphs);
  }

  storage::SourceFile store_source(const std::string& id, int chunk_count) {
    return testing::store_chunked_source(
        repository_, clock_, id, chunk_count, [&id](core::SourceChunk& c) {
          // Chunk 0 keeps no heading or page, chunk 1 gets both, which covers null and set
          // members. The spaces around the text show which tools trim. From chunk 2 on the short
          // text is overwritten: 6 bytes of "alpha " plus 65,530 make 65,536.
          const int i = static_cast<int>(c.ordinal);
          if (i == 1) c.heading = "Section";
          if (i == 1) c.page_number = 2;
          c.text = "  chunk " + std::to_string(i) + " of " + id + " alpha  ";
          // s1's chunks 2 and 3 take 65,536 bytes each, chunk 4 one byte more.
          if (i >= 2) c.text = "alpha " + std::string(i == 4 ? 65'531 : 65'530, 'x');
        });
  }

  // The frozen resource context of t1 over d1 and s1.
  DocumentAgentResourceReader load_resources() {
    // d1 is the primary document and s1 an optional extra; they become resources r:000 and r:001
    // in that order, and tests rely on those ids.
    auto selection = core::build_resource_selection(
        scope_, "d1", core::ResourceRetrievalPolicy::SearchFirst, std::nullopt,
        {{core::SourceFileObject{"s1"}, core::ResourceRequirement::Optional}});
    if (!selection) throw std::runtime_error(selection.error().debug_string());
    auto reader = load_frozen_resource_context(repository_, "t1", *selection, nullptr);
    if (!reader) throw std::runtime_error(reader.error().detail);
    return std::move(*reader);
  }

  // The hash is computed from the parsed arguments, not from the text. `id` identifies the call:
  // repeating it with the same patch is answered as a replay.
  core::DocumentAgentModelToolCall tool_call(std::string name, std::string_view arguments,
                                             std::string id = "call-1") {
    core::DocumentAgentModelToolCall call;
    call.id = std::move(id);
    call.name = std::move(name);
    call.arguments = json(arguments);
    call.argument_hash = core::tool_call_argument_hash(call.arguments);
    return call;
  }

  // One call on the run's state; `resources` only for resource-workspace runs.
  ToolCallAnswer run(std::string name, std::string_view arguments, std::string id = "call-1",
                     const DocumentAgentResourceReader* resources = nullptr,
                     std::uint64_t result_limit = kResultLimit) {
    // The environment is given the reader by dereference, so the owning pointer stays in a local
    // until the call has returned.
    auto sources = source_reader();
    const ToolEnvironment environment{kDraftLimit, *sources, resources, clock_};
    return execute_tool_call(state_, offered_, tool_call(std::move(name), arguments, std::move(id)),
                             result_limit, environment);
  }

  // Reads the draft at the moment of the call; after a patch to the block, an earlier result is
  // out of date.
  std::string draft_hash_of(std::string_view block_id) const {
    for (const auto& b : state_.draft.blocks) {
      if (b.block.id == block_id) return b.block.content_hash;
    }
    return std::string(64, 'a');  // a well-formed hash for blocks the draft does not hold
  }

  // A replace of one draft block with its current hash, as apply_draft_patch arguments.
  std::string replace_patch(std::string_view block_id, std::string_view markdown) const {
    // The revision and hash are those of the draft now, so build the patch after the calls it
    // follows. `markdown` is pasted into the JSON as it is, so the caller must escape quotes and
    // backslashes.
    return R"({"draftRevision":)" + std::to_string(state_.draft.revision) +
           R"(,"operations":[{"operation":"replace_block","blockId":")" + std::string(block_id) +
           R"(","expectedHash":")" + draft_hash_of(block_id) +
           R"(","kind":"paragraph","markdown":")" + std::string(markdown) +
           R"(","properties":{}}]})";
  }

  std::unique_ptr<DocumentAgentSourceReader> source_reader() {
    return std::make_unique<StoredSourceReader>(repository_);
  }

  core::FakeClock clock_;
  storage::DocumentRepository repository_;
  core::Document d1_;
  storage::SourceFile s1_;
  core::TaskScope scope_;
  core::DocumentAgentToolState state_;
  std::vector<std::string> offered_;
};

}  // namespace orbel::desktop::agent::testing
