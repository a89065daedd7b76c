#pragma once
// A stored workspace for the document agent's preflight and loop driver: document d1 of three
// paragraphs (d1-b0..d1-b2) and the parsed Markdown source s1 of two chunks, in a database file
// that the test, the application state and the driver each open a connection to (the driver
// opens its own, as it does in the application). Gateway overviews with agent capabilities
// that cover every run the tests start, and the scripted model client of the agent's tests.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agent/loop/loop_test_support.hpp"
#include "command/app_state.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/shell/events.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "orbel/testing/temp_dir.hpp"
#include "task_runtime/document_agent/loop_driver_internal.hpp"
#include "task_runtime/document_agent/preflight_internal.hpp"

namespace orbel::desktop::task_runtime::testing {

using agent::testing::must;

inline account::GatewayAgentCapabilities full_capabilities() {
  account::GatewayAgentCapabilities caps;
  caps.client_tool_loop_versions = {"document-loop-v1", "document-loop-v1.2"};
  caps.resource_workspace_versions = {"resource-workspace-v1"};
  caps.coverage_execution_versions = {"coverage-first-v1"};
  caps.max_tools = 16;
  caps.max_tool_calls_per_turn = 4;
  caps.max_request_bytes = 2'097'152;
  caps.max_messages = 512;
  caps.max_input_tokens = 32'768;
  caps.max_output_tokens = 8'192;
  caps.input_token_estimation = "utf8-bytes-upper-bound-v1";
  caps.coverage_limits = account::GatewayCoverageLimits{16, 32, 36, 1'048'576, 80, 1'800'000};
  return caps;
}

// An organization overview (quota unknown) with `caps`.
inline account::GatewayOverview overview_with(
    std::optional<account::GatewayAgentCapabilities> caps = full_capabilities()) {
  account::GatewayOverview overview;
  overview.mode = "organization";
  overview.user_id = "u1";
  overview.agent_capabilities = std::move(caps);
  return overview;
}

// A personal overview whose usage shows `request_count` of `limit` daily requests.
inline account::GatewayOverview personal_overview(std::uint64_t request_count,
                                                  std::uint64_t limit) {
  account::GatewayOverview overview = overview_with();
  overview.mode = "personal";
  account::GatewayPersonalOverview personal;
  personal.entitlements.daily_request_limit = limit;
  personal.entitlements.max_output_tokens = 4'096;
  personal.usage.request_count = request_count;
  personal.usage.daily_request_limit = limit;
  overview.personal = personal;
  return overview;
}

class DocumentAgentWorld {
 public:
  DocumentAgentWorld()
      : clock_(*core::Timestamp::from_unix(1'700'000'000, 0)),
        path_(dir_ / "workspace.sqlite3"),
        setup_(must(storage::open_workspace_database(path_, false, clock_))) {
    d1_ = agent::testing::store_paragraph_document(
        setup_, clock_, "d1", setup_.default_workspace_id(),
        {"First paragraph.", "Second paragraph.", "Third."});
    s1_ = agent::testing::store_chunked_source(setup_, clock_, "s1", 2);
    state_ = std::make_unique<commands::AppState>(commands::AppStateParts{
        must(storage::open_workspace_database(path_, false, clock_)), dir_ / "sources"});
    clock_.advance(1'000'000'000);
  }

  storage::DocumentRepository& repository() { return setup_; }
  core::FakeClock& clock() { return clock_; }
  const core::Document& d1() const { return d1_; }
  const storage::SourceFile& s1() const { return s1_; }
  agent::testing::ScriptedModelClient& model() { return model_; }
  int opened_connections() const { return opened_; }

  DocumentAgentPreflightRequest request(core::DocumentAgentDeliveryMode delivery,
                                        std::vector<std::string> sources = {}) {
    DocumentAgentPreflightRequest request;
    request.document_id = "d1";
    request.instruction = "Who agreed to the plan?";
    request.source_file_ids = std::move(sources);
    request.delivery_mode = delivery;
    request.proposed_task_id = proposed_task_id_;
    request.frozen_at = clock_.now();
    return request;
  }

  // Runs the preflight and stores its proposed task as the start command does; answers the
  // task id.
  std::string start(const DocumentAgentPreflightRequest& request) {
    return start(preflight(request));
  }
  std::string start(const DocumentAgentPreflight& preflight) {
    const ProposedDocumentAgentTask& proposed = preflight.proposed;
    must(storage::save_task_resource_selection(setup_, proposed.task, proposed.message,
                                               proposed.selection));
    return proposed.task.task_id;
  }

  // The preflight without an overview.
  DocumentAgentPreflight preflight(const DocumentAgentPreflightRequest& request) {
    auto preflight = preflight_document_agent(setup_, request, std::nullopt, clock_);
    if (!preflight) throw std::runtime_error(preflight.error().message);
    return std::move(*preflight);
  }

  // The same, without the resource selection (a document loop task of the single-document
  // protocol).
  std::string start_without_selection(const DocumentAgentPreflightRequest& request) {
    auto preflight = preflight_document_agent(setup_, request, std::nullopt, clock_);
    if (!preflight) throw std::runtime_error(preflight.error().message);
    must(storage::create_task(setup_, preflight->proposed.task, preflight->proposed.message));
    return preflight->proposed.task.task_id;
  }

  // The events the driver emitted, when built `with_events`.
  shell::EventBus& bus() { return bus_; }

  DocumentAgentLoopServices services(bool with_events = false) {
    return DocumentAgentLoopServices{
        *state_,
        model_,
        clock_,
        with_events ? std::optional(AgentTaskEvents{bus_, clock_}) : std::nullopt,
        [this]() -> commands::Result<storage::DocumentRepository> {
          ++opened_;
          auto opened = ORBEL_TRY_AS(storage::open_workspace_database(path_, false, clock_),
                                     commands::map_storage_error);
          return opened;
        },
        {}};
  }

 private:
  orbel::testing::TempDir dir_;
  core::FakeClock clock_;
  std::string path_;
  storage::DocumentRepository setup_;
  std::unique_ptr<commands::AppState> state_;
  core::Document d1_;
  storage::SourceFile s1_;
  agent::testing::ScriptedModelClient model_;
  shell::EventBus bus_;
  std::string proposed_task_id_ = core::new_uuid_v7_string();
  int opened_ = 0;
};

}  // namespace orbel::desktop::task_runtime::testing
