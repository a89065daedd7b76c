#pragma once
// The bodies of the local agent commands: the grants of the active profile (listed with the
// command lines that register their bridge, created, revoked) and the tasks and proposals that
// external agents made, which the user reads, accepts and rejects here.
//
// The bodies take the named locks themselves ("workspace profile transition" for reading, then
// the active profile snapshot, released before "document repository") and check no account:
// grants belong to a profile, not to a signed-in user.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command/app_state.hpp"
#include "command/command_error.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/wire/local_agent_grant.hpp"
#include "orbel/storage/tasks/task_detail.hpp"

namespace orbel::desktop::workspace_profiles {
class ActiveProfileState;
}  // namespace orbel::desktop::workspace_profiles

namespace orbel::desktop::local_agents {

// What the bodies ask of the operating system; tests put in their own.
struct LocalAgentPlatform {
  // The path of the running program file, as the system gives it; none when it cannot tell.
  std::function<std::optional<std::string>()> program_path;
  // Fills `out` from the system random source; false when the source fails.
  std::function<bool(std::span<std::uint8_t> out)> fill_random;
};

// /proc/self/exe and getrandom(2).
const LocalAgentPlatform& system_local_agent_platform();

// `text` quoted for a POSIX shell: in single quotes, each single quote inside written '\''.
std::string shell_single_quote(std::string_view text);

// `text` with every byte that does not start a well-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

// The grant with its two command lines, built from the program path
// (LOCAL_AGENT_COMMAND_UNAVAILABLE "无法解析客户端程序路径。" when the system cannot tell it).
commands::Result<core::LocalAgentIntegrationView> local_agent_integration_view(
    const LocalAgentPlatform& platform, core::LocalAgentIntegration grant);

// The active grants of the active profile, newest first, each with its command lines. With no
// grant the program path is never asked for.
commands::Result<std::vector<core::LocalAgentIntegrationView>> list_local_agent_integrations(
    commands::AppState& state, workspace_profiles::ActiveProfileState& profiles,
    const LocalAgentPlatform& platform);

// Prepares a grant id and secret and answers LOCAL_AGENT_UNSUPPORTED
// "当前版本仅在 macOS 上支持本地 Agent 接口。": nothing is stored, the label and permission are not
// looked at, and the secret is wiped. A failing random source is LOCAL_AGENT_KEYCHAIN_ERROR
// "无法生成本地 Agent 凭据。".
commands::Result<core::LocalAgentIntegrationView> create_local_agent_integration(
    commands::AppState& state, workspace_profiles::ActiveProfileState& profiles,
    const LocalAgentPlatform& platform, std::string_view label,
    core::LocalAgentPermission permission);

// Revokes the active profile's active grant `integration_id` (NOT_FOUND when there is none).
commands::Result<void> revoke_local_agent_integration(
    commands::AppState& state, workspace_profiles::ActiveProfileState& profiles,
    std::string_view integration_id);

// The external-agent tasks of the open workspace, or of those whose primary document is
// `document_id`, most recently updated first, then by task id.
commands::Result<std::vector<storage::TaskDetail>> list_external_agent_tasks(
    commands::AppState& state, const std::optional<std::string>& document_id);

// The task, when an external agent made it; PERMISSION_DENIED "该任务不是本地外部 Agent 提案。"
// (and nothing changed) for any other task. The accept and reject bodies check the same first.
commands::Result<storage::TaskDetail> get_external_agent_task(commands::AppState& state,
                                                              std::string_view task_id);

struct AcceptedExternalProposal {
  core::Document document;  // after the change
  std::string change_id;
  storage::TaskDetail task;  // after the acceptance
};

// {"document":{..},"changeId":..,"task":{..}}
void write_accepted_external_proposal(std::string& out, const AcceptedExternalProposal& accepted);

// Accepts the task's pending proposal: its change set is applied to the document in one
// transaction of the task storage, whose rules decide everything about the proposal.
commands::Result<AcceptedExternalProposal> accept_external_agent_proposal(
    commands::AppState& state, std::string_view task_id, std::string_view proposal_id);

// Rejects the task's pending proposal; the task is paused.
commands::Result<storage::TaskDetail> reject_external_agent_proposal(commands::AppState& state,
                                                                     std::string_view task_id,
                                                                     std::string_view proposal_id);

}  // namespace orbel::desktop::local_agents
