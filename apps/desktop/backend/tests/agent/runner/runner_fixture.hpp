#pragma once
// A small world for the runner's tests: document d1 at revision 5 with blocks b1, bx and b2; the
// task t1 reads b1 and b2 (bx stays outside the scope), writes b1 and may cite source s1.

#include <string>
#include <string_view>
#include <vector>

#include "agent/tools/tool_sets_internal.hpp"
#include "orbel/core/agent/agent_run.hpp"
#include "orbel/core/agent/draft_patch.hpp"
#include "orbel/core/agent/run_checkpoint.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/core/wire/checkpoint_wire.hpp"
#include "orbel/core/wire/model_conversation.hpp"
#include "orbel/core/wire/tool_state.hpp"
#include "orbel/storage/tasks/agent_run_rows.hpp"

namespace orbel::desktop::agent::testing {

inline core::Timestamp at(std::int64_t seconds) { return *core::Timestamp::from_unix(seconds, 0); }
inline constexpr std::uint64_t kDraftLimit = 1'048'576;
inline const core::Timestamp kFrozenAt = at(1'700'000'000);

inline core::Block make_block(std::string id, std::string content) {
  core::BlockContent c;
  c.content = std::move(content);
  return *core::new_block_with_id(std::move(id), c);
}

struct World {
  core::Document document;
  core::TaskScope scope;

  World() {
    document.id = "d1";
    document.title = "Plan";
    document.revision = 5;
    document.blocks = {make_block("b1", "One"), make_block("bx", "Hidden"),
                       make_block("b2", "Two")};
    scope.task_id = "t1";
    scope.instruction = "tidy";
    scope.read_scope.note_ids = {"d1"};
    scope.read_scope.frozen_documents = {{"d1", 5}};
    scope.read_scope.source_file_ids = {"s1"};
    scope.read_scope.frozen_source_files.push_back(
        {"s1", std::string(64, 'c'), 2, std::string(64, 'd'), core::SourceParseStatus::Ready});
    for (const core::Block& b : document.blocks) {
      if (b.id == "bx") continue;
      scope.read_scope.block_ids.push_back(b.id);
      scope.read_scope.frozen_blocks.push_back({b.id, b.version, b.content_hash});
    }
    scope.read_scope.frozen_at = kFrozenAt;
    scope.write_scope.note_ids = {"d1"};
    scope.write_scope.block_ids = {"b1"};
    scope.document_write_mode = core::DocumentWriteMode::EditBlocks;
  }

  core::DocumentAgentToolState state() const {
    auto built =
        core::build_document_agent_tool_state("t1", scope, document, kDraftLimit, kFrozenAt);
    return built ? *built : core::DocumentAgentToolState{};
  }
};

// `state` with b1 replaced by `text` in its draft, as one apply_draft_patch call would.
inline bool edit_b1(core::DocumentAgentToolState& state, std::string text) {
  const core::DocumentAgentDraftBlock& first = state.draft.blocks.front();
  core::BlockContent content;
  content.content = std::move(text);
  std::vector<core::DraftPatchOperation> operations{
      core::DraftReplace{first.block.id, first.block.content_hash, content}};
  return core::apply_document_agent_draft_patch(state.draft, state.scope, "call_patch",
                                                std::string(64, 'a'), state.draft.revision,
                                                operations, kDraftLimit)
      .has_value();
}

inline core::DocumentAgentCitationCandidate candidate(std::string citation, std::string chunk) {
  return {std::move(citation), "s1",         std::move(chunk), "report.pdf",
          std::nullopt,        std::nullopt, "an excerpt",     std::string(64, 'e')};
}

// A parsed tool call with its argument hash, as the tool-turn parser records it.
inline core::DocumentAgentModelToolCall tool_call(std::string id, std::string name,
                                                  std::string_view arguments) {
  auto value = core::parse_json(arguments);
  core::JsonValue args = value ? std::move(*value) : core::JsonValue();
  std::string hash = core::tool_call_argument_hash(args);
  return {std::move(id), std::move(name), std::move(args), std::move(hash)};
}

inline core::DocumentAgentModelMessage user_message(std::string text) {
  return {core::DocumentAgentModelRole::User, std::move(text), {}, std::nullopt};
}

// A stored run over the world and its runtime checkpoint: by default a single-document edit run
// ("document-loop-v1") waiting for its first model call, with one user message.
struct RunWorld {
  World world;
  core::AgentRun run;
  core::DocumentAgentRuntimeCheckpoint runtime;
  storage::StoredAgentRun stored;

  RunWorld() : RunWorld({}, "document-loop-v1") {
    run.contract.available_tools = *document_loop_tool_set(world.scope);
    rehash();
  }

  RunWorld(std::vector<std::string> tools, std::string protocol) {
    core::DocumentAgentRunContract& contract = run.contract;
    contract.protocol_version = std::move(protocol);
    contract.document_write_mode = world.scope.document_write_mode;
    contract.run_id = "r1";
    contract.task_id = "t1";
    contract.attempt = 1;
    contract.scope_hash = std::string(64, 'a');
    contract.target = {"d1", 5};
    contract.available_tools = std::move(tools);
    contract.budget = core::kDocumentAgentHardLimits;
    contract.budget.max_model_input_tokens = contract.budget.max_model_request_bytes;
    contract.runtime_version = 1;
    run.state = core::AgentRunState::ModelWaiting;
    run.started_at = run.updated_at = kFrozenAt;
    rehash();
    core::set_checkpoint_messages(runtime, {user_message("Tidy the plan.")});
    core::set_checkpoint_tool_state(runtime, world.state());
  }

  // After a change of the contract: the run and its checkpoint carry the new hash.
  void rehash() {
    run.contract_hash = *core::hash_run_contract(run.contract);
    runtime.contract_hash = run.contract_hash;
  }

  // The stored run as the repository would hand it over, with the runtime as its payload.
  const storage::StoredAgentRun& store() {
    stored.run = run;
    stored.checkpoint.run = run;
    stored.checkpoint.payload = core::runtime_checkpoint_payload(runtime);
    return stored;
  }
};

}  // namespace orbel::desktop::agent::testing
