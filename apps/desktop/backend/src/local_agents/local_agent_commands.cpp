/*
 * Carries out the local agent commands on the app state: grants are listed with their command
 * lines, created or revoked, and proposals of external agents are read, accepted or rejected. Each
 * body takes the profile transition lock for reading first, then copies the active profile where
 * grants are concerned, and takes the repository mutex last where storage is used. Keep this order
 * in new bodies, since threads that take the same locks in opposite orders can deadlock. ORBEL_TRY
 * leaves the body with the error at hand, and ORBEL_TRY_AS passes a storage error through
 * map_storage_error on the way.
 */
#include "local_agents/local_agent_commands_internal.hpp"

#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/storage/local_agents/local_agent_grants.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "orbel/storage/tasks/task_proposal_ops.hpp"
#include "workspace_profiles/active_profile.hpp"

namespace orbel::desktop::local_agents {

using commands::command_error;
using commands::map_storage_error;
using commands::Result;

namespace {

constexpr std::string_view kUnsupportedCode = "LOCAL_AGENT_UNSUPPORTED";
constexpr std::string_view kUnsupportedMessage = "当前版本仅在 macOS 上支持本地 Agent 接口。";

// Reads the link into a buffer that doubles until the answer fits with room to spare. A path of
// 1500 bytes fills the first 1024, comes back as 1500 from the 2048 try, and the string is cut to
// that length. A result that still fills 65536 bytes counts as no path.
std::optional<std::string> running_program_path() {
  std::string path(1024, '\0');
  for (;;) {
    // readlink adds no terminating zero and gives no sign of cutting, so the count is the one clue
    // to both the length and a full buffer.
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      return path;
    }
    // Filled to the end: it may have been cut, so ask again with more room.
    if (path.size() >= 65536) return std::nullopt;
    path.resize(path.size() * 2);
  }
}

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
// from the filled part. An empty span succeeds without a system call; after a failure the front of
// the span may already hold random bytes.
bool fill_from_getrandom(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    filled += static_cast<std::size_t>(n);
  }
  return true;
}

// Returns a copy, so the mutex guard ends with this function and the callers take the repository
// lock without holding this one.
Result<workspace_profiles::WorkspaceProfile> active_profile_snapshot(
    workspace_profiles::ActiveProfileState& profiles) {
  auto active = ORBEL_TRY(commands::lock_state_mutex(profiles.active_profile));
  return *active;
}

Result<void> require_external_agent_task(const storage::TaskDetail& detail) {
  if (!core::is_external_agent_origin(detail.task.origin)) {
    return std::unexpected(command_error("PERMISSION_DENIED", "该任务不是本地外部 Agent 提案。"));
  }
  return {};
}

// The task under the held repository, refused unless an external agent made it.
Result<storage::TaskDetail> external_agent_task(storage::DocumentRepository& repository,
                                                std::string_view task_id) {
  // A failed load ends here with the mapped storage error; the origin is then read from the loaded
  // task, not from anything the caller claims.
  auto detail = ORBEL_TRY_AS(storage::get_task_detail(repository, task_id), map_storage_error);
  ORBEL_TRY(require_external_agent_task(detail));
  return detail;
}

}  // namespace

const LocalAgentPlatform& system_local_agent_platform() {
  // Built on the first call, which the language makes thread-safe for a local static; the
  // reference stays good for later callers.
  static const LocalAgentPlatform platform{running_program_path, fill_from_getrandom};
  return platform;
}

// Inside single quotes a POSIX shell gives no character a special meaning, but a single quote
// cannot be escaped there. Each one therefore closes the quoting, adds an escaped quote and opens
// it again: it's becomes 'it'\''s'. Empty text becomes '', which the shell still passes as an
// argument.
std::string shell_single_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'') {
      out.append("'\\''");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// A bad byte moves the position by one, so decoding picks up again at the next byte. The bytes 61
// FF 62 give a, U+FFFD, b, and a three-byte character cut after its second byte gives two marks. A
// mark takes three bytes, so the result can outgrow the reserved size.
std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (auto scalar = core::decode_utf8_at(text, i)) {
      out.append(text.substr(i, scalar->length));
      i += scalar->length;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

Result<core::LocalAgentIntegrationView> local_agent_integration_view(
    const LocalAgentPlatform& platform, core::LocalAgentIntegration grant) {
  const std::optional<std::string> path = platform.program_path();
  if (!path) {
    return std::unexpected(
        command_error("LOCAL_AGENT_COMMAND_UNAVAILABLE", "无法解析客户端程序路径。"));
  }
  // Linux paths are plain bytes while the command lines go out as JSON text, hence the UTF-8 step
  // before the quoting.
  const std::string program = shell_single_quote(utf8_lossy(*path));
  const std::string id = shell_single_quote(grant.id);
  core::LocalAgentIntegrationView view;
  // For the program /opt/my app/orbel and the id 42 this gives '/opt/my app/orbel' mcp
  // --integration '42'.
  view.command = program + " mcp --integration " + id;
  // The bare -- keeps codex from reading --integration as an option of its own.
  view.codex_command = "codex mcp add kez-orbel -- " + view.command;
  // Moved last, because the id above is still read from grant.
  view.grant = std::move(grant);
  return view;
}

Result<std::vector<core::LocalAgentIntegrationView>> list_local_agent_integrations(
    commands::AppState& state, workspace_profiles::ActiveProfileState& profiles,
    const LocalAgentPlatform& platform) {
  auto transition = ORBEL_TRY(commands::read_state_rwlock(state.profile_transition));
  const auto profile = ORBEL_TRY(active_profile_snapshot(profiles));
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  auto grants =
      ORBEL_TRY_AS(storage::list_active_local_agent_integrations(*repository, profile.profile_id),
                   map_storage_error);
  std::vector<core::LocalAgentIntegrationView> views;
  views.reserve(grants.size());
  for (core::LocalAgentIntegration& grant : grants) {
    // One grant whose view fails ends the whole listing with that error; no partial list is
    // returned.
    auto view = ORBEL_TRY(local_agent_integration_view(platform, std::move(grant)));
    views.push_back(std::move(view));
  }
  return views;
}

Result<core::LocalAgentIntegrationView> create_local_agent_integration(
    commands::AppState& state, workspace_profiles::ActiveProfileState& profiles,
    const LocalAgentPlatform& platform, std::string_view /*label*/,
    core::LocalAgentPermission /*permission*/) {
  auto transition = ORBEL_TRY(commands::read_state_rwlock(state.profile_transition));
  // The profile itself is not used, but a failure to lock it is reported ahead of the errors
  // below.
  ORBEL_TRY(active_profile_snapshot(profiles));
  [[maybe_unused]] const std::string grant_id = core::new_uuid_v7_string();
  std::array<std::uint8_t, 32> bytes{};
  if (!platform.fill_random(bytes)) {
    // The source may have failed halfway, so the part already filled is wiped too.
    core::secure_wipe(bytes);
    return std::unexpected(
        command_error("LOCAL_AGENT_KEYCHAIN_ERROR", "无法生成本地 Agent 凭据。"));
  }
  // The 32 bytes become 64 hex digits, a second copy of the secret. The bytes are wiped as soon as
  // the text exists, and the text separately after that.
  std::string secret = core::hex_lower(bytes);
  core::secure_wipe(bytes);
  // Where grants are supported, the row with the secret's hash is stored here and the secret
  // handed to the bridge; on this platform neither is, and the secret goes at once.
  core::secure_wipe(std::span<char>(secret.data(), secret.size()));
  return std::unexpected(command_error(kUnsupportedCode, kUnsupportedMessage));
}

Result<void> revoke_local_agent_integration(commands::AppState& state,
                                            workspace_profiles::ActiveProfileState& profiles,
                                            std::string_view integration_id) {
  auto transition = ORBEL_TRY(commands::read_state_rwlock(state.profile_transition));
  const auto profile = ORBEL_TRY(active_profile_snapshot(profiles));
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  // The profile id goes along with the grant id, so a grant of another profile is not revoked from
  // here.
  ORBEL_TRY_AS(
      storage::revoke_local_agent_integration_row(*repository, integration_id, profile.profile_id),
      map_storage_error);
  return {};
}

Result<std::vector<storage::TaskDetail>> list_external_agent_tasks(
    commands::AppState& state, const std::optional<std::string>& document_id) {
  auto transition = ORBEL_TRY(commands::read_state_rwlock(state.profile_transition));
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  storage::DocumentRepository& repo = *repository;
  auto tasks = ORBEL_TRY_AS(storage::list_external_agent_tasks_for_document(
                                repo, repo.default_workspace_id(), document_id),
                            map_storage_error);
  return tasks;
}

Result<storage::TaskDetail> get_external_agent_task(commands::AppState& state,
                                                    std::string_view task_id) {
  auto transition = ORBEL_TRY(commands::read_state_rwlock(state.profile_transition));
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  return external_agent_task(*repository, task_id);
}

// Appends to out without clearing it. The change id is written as an escaped JSON string, while
// the document and task writers add complete values of their own.
void write_accepted_external_proposal(std::string& out, const AcceptedExternalProposal& accepted) {
  out += "{\"document\":";
  core::JsonCodec<core::Document>::write(out, accepted.document);
  out += ",\"changeId\":";
  core::write_json_string(out, accepted.change_id);
  out += ",\"task\":";
  storage::serialize_task_detail(out, accepted.task);
  out += '}';
}

Result<AcceptedExternalProposal> accept_external_agent_proposal(commands::AppState& state,
                                                                std::string_view task_id,
                                                                std::string_view proposal_id) {
  auto transition = ORBEL_TRY(commands::read_state_rwlock(state.profile_transition));
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  // Run for its refusal alone; the loaded detail is dropped. The check and the acceptance share
  // one hold of the repository mutex, so no other holder can alter the task between them.
  ORBEL_TRY(external_agent_task(*repository, task_id));
  auto accepted =
      ORBEL_TRY_AS(storage::accept_proposal(*repository, task_id, proposal_id), map_storage_error);
  // The parts are moved out of accepted, a local that nothing reads afterwards.
  return AcceptedExternalProposal{std::move(accepted.change.document),
                                  std::move(accepted.change.change_set.id),
                                  std::move(accepted.detail)};
}

Result<storage::TaskDetail> reject_external_agent_proposal(commands::AppState& state,
                                                           std::string_view task_id,
                                                           std::string_view proposal_id) {
  auto transition = ORBEL_TRY(commands::read_state_rwlock(state.profile_transition));
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  // The same gate as for accepting: a task of another origin is refused before reject_proposal can
  // touch it.
  ORBEL_TRY(external_agent_task(*repository, task_id));
  auto rejected =
      ORBEL_TRY_AS(storage::reject_proposal(*repository, task_id, proposal_id), map_storage_error);
  return rejected;
}

}  // namespace orbel::desktop::local_agents
