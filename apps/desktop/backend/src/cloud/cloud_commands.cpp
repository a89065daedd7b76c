/*
 * Answers the cloud commands by combining the local workspace database with calls to the cloud
 * service. A command that needs the service first finds the signed-in user, makes its call as a
 * blocking job under the account transition lock, and checks that the same user's workspace is
 * open before it uses a successful result; the workspace locks are free during the request.
 * Queueing an upload is purely local, and the outbox run later claims such tasks, sends them and
 * records the outcome. The overview and provisioning commands report a missing sign-in or a failed
 * call as an availability, whereas the document list answers an error.
 */
#include "cloud/cloud_commands_internal.hpp"

#include <vector>

#include "account/runtime.hpp"
#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/sources/cloud_mirror_repository.hpp"
#include "orbel/storage/sources/source_repository.hpp"
#include "sources/source_files.hpp"
#include "workspace_sync/account_gate.hpp"

namespace orbel::desktop::cloud {

namespace {

using commands::command_error;
using commands::Result;
using K = account::AccountErrorKind;

constexpr std::string_view kRequestInterrupted = "Cloud 请求已中断";
constexpr std::string_view kSessionMoved = "Cloud 登录状态已变化，请重试";

// A storage result as the command answers it.
template <class T>
Result<T> mapped(storage::StorageResult<T> result) {
  if (!result) return std::unexpected(commands::map_storage_error(std::move(result.error())));
  return std::move(*result);
}

workspace_sync::SyncWorkspaceAccess access_of(const CloudCommandContext& context) {
  return workspace_sync::SyncWorkspaceAccess{context.state, context.profiles};
}

// The elements are complete JSON texts already, so they are joined without escaping; no mirrors
// give "[]".
std::string mirrors_json(const std::vector<storage::SourceCloudMirror>& mirrors) {
  std::string out = "[";
  for (std::size_t i = 0; i < mirrors.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += storage::source_cloud_mirror_json(mirrors[i]);
  }
  out.push_back(']');
  return out;
}

void write_message(std::string& out, const std::optional<std::string>& message) {
  if (message) {
    core::write_json_string(out, *message);
  } else {
    out += "null";
  }
}

std::string overview_json(std::string_view availability,
                          const std::vector<CloudOrganization>& organizations,
                          const std::vector<storage::SourceCloudMirror>& mirrors,
                          const std::optional<std::string>& message) {
  std::string out = "{\"availability\":";
  core::write_json_string(out, availability);
  out += ",\"organizations\":" + cloud_organizations_json(organizations);
  out += ",\"mirrors\":" + mirrors_json(mirrors);
  out += ",\"message\":";
  write_message(out, message);
  out.push_back('}');
  return out;
}

std::string provision_json(std::string_view availability, bool created,
                           const std::vector<CloudOrganization>& organizations,
                           const std::optional<std::string>& message) {
  std::string out = "{\"availability\":";
  core::write_json_string(out, availability);
  out += created ? ",\"created\":true" : ",\"created\":false";
  out += ",\"organizations\":" + cloud_organizations_json(organizations);
  out += ",\"message\":";
  write_message(out, message);
  out.push_back('}');
  return out;
}

// Runs one bound cloud call on the blocking pool and waits for it; nothing when the blocking
// task ended without an outcome.
template <class T, class F>
std::optional<BoundResult<T>> blocking_cloud_call(const CloudCommandContext& context,
                                                  const std::string& user_id, F call) {
  // The job takes its own copies of the user id, the call and the account and client pointers,
  // rather than referring to this frame.
  auto job = context.runtime.spawn_blocking(
      [account = context.account, client = context.client, user_id, call = std::move(call)]() {
        return with_bound_account<T>(*account, user_id, [&](const AccountRequestContext& request) {
          return call(*client, request);
        });
      });
  auto done = job.wait();
  // Three layers remain for the caller: an empty optional means the job was lost, an error in the
  // middle means the account binding did not hold, and the innermost is the cloud call's own
  // result. Hence ***outcome is the value and (**outcome).error() the cloud error.
  if (!done) return std::nullopt;
  return std::move(*done);
}

Result<void> recheck(const CloudCommandContext& context, const std::string& user_id) {
  return run_with_user_workspace(context.state, context.profiles, user_id, nullptr);
}

Result<std::vector<storage::SourceCloudMirror>> list_workspace_cloud_mirrors(
    storage::DocumentRepository& repository) {
  return mapped(storage::list_source_cloud_mirrors(repository));
}

CloudMirrorCall mirror_call_of(const storage::CloudMirrorTask& task) {
  CloudMirrorCall call;
  call.tenant_id = task.mirror.tenant_id;
  call.cloud_document_id = task.mirror.cloud_document_id;
  call.source_file_id = task.mirror.source_file_id;
  call.content_hash = task.mirror.content_hash;
  if (task.source_file) {
    call.upload = CloudMirrorUpload{task.source_file->id, task.source_file->file_name,
                                    task.source_file->media_type, task.source_file->content_hash};
  }
  return call;
}

// Claims the next due task. An upload whose source row the claim could not read is read again:
// only a source that is gone leaves the task without one; any other failure (a busy or failing
// database) ends the run and the row is taken over later.
Result<std::optional<storage::CloudMirrorTask>> claim_next_cloud_mirror_task(
    storage::DocumentRepository& repository) {
  auto task =
      ORBEL_TRY_AS(storage::claim_cloud_mirror_task(repository), commands::map_storage_error);
  if (task && task->operation == storage::CloudMirrorOperation::Upload && !task->source_file) {
    auto file = storage::get_source_file(repository, task->mirror.source_file_id);
    if (file) {
      task->source_file = std::move(*file);
    } else if (file.error().kind != storage::StorageError::Kind::NotFound) {
      return std::unexpected(commands::map_storage_error(std::move(file.error())));
    }
  }
  // An upload task may leave here still without a source; the outbox run then records it as a
  // missing local source rather than dropping it.
  return task;
}

}  // namespace

// Runs the body only while the account runtime is bound to the expected user. The transition lock
// is held through the body, so others that take it wait for the network call; the state mutex
// covers just the checks. An empty result means that the body ran, not that it succeeded, so the
// body must hand out its own outcome.
std::optional<account::AccountErrorKind> run_with_bound_account(account::AccountRuntime& runtime,
                                                                const std::string& expected_user_id,
                                                                const BoundBody& body) {
  std::unique_lock gate(runtime.transition);
  std::optional<AccountRequestContext> request;
  {
    std::lock_guard lock(runtime.state_mutex);
    const account::AccountState& state = runtime.state;
    if (!state.session) return K::LoginRequired;
    if (state.session->user.id != expected_user_id) return K::SessionChanged;
    // The binding must belong to the current generation: one committed at generation 4 no longer
    // counts when the state has reached 5, even for the same user.
    if (!state.committed_binding || state.committed_binding->generation != state.generation ||
        state.committed_binding->user_id != expected_user_id) {
      return K::LoginRequired;
    }
    auto config = runtime.client_config();
    if (!config) return config.error();
    request.emplace(AccountRequestContext{std::move(*config), expected_user_id});
  }
  body(*request);
  return std::nullopt;
}

// Locks in a fixed order: profile transition, repository, active profile. The last is released
// after the check, while the first two stay held through the body, so the profile state checked is
// the one the body works on. The body uses the repository passed to it and must not lock it again.
Result<void> run_with_user_workspace(commands::AppState& state,
                                     workspace_profiles::ActiveProfileState& profiles,
                                     const std::string& user_id, const WorkspaceBody& body) {
  auto transition = ORBEL_TRY(commands::read_state_rwlock(state.profile_transition));
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  {
    auto active = ORBEL_TRY(commands::lock_state_mutex(profiles.active_profile));
    const auto profile_state =
        ORBEL_TRY_AS(storage::get_profile_state(*repository), commands::map_storage_error);
    // The in-memory profile and the stored row must both belong to an account; a locked profile or
    // another user's id fails like a missing one.
    const bool holds = active->account_subject_hash.has_value() &&
                       profile_state.profile_kind == storage::StoredProfileKind::Account &&
                       profile_state.lock_status == storage::ProfileLockStatus::Unlocked &&
                       profile_state.account_user_id == user_id;
    if (!holds) {
      return std::unexpected(
          command_error("ACCOUNT_SESSION_CHANGED", "账号工作区已发生变化，请重试。"));
    }
  }
  if (!body) return {};
  return body(*repository);
}

Result<std::string> get_cloud_library_overview(const CloudCommandContext& context) {
  auto user = workspace_sync::require_account_workspace(access_of(context));
  if (!user) {
    // A failed account check is no error here: the mirrors are local data and are still listed,
    // with no organizations.
    auto repository = ORBEL_TRY(commands::lock_state_mutex(context.state.document_repository));
    auto mirrors = ORBEL_TRY(list_workspace_cloud_mirrors(*repository));
    return overview_json("signed_out", {}, mirrors,
                         std::string("未登录 Cloud；资料库仍可仅保留在本机"));
  }
  auto mirrors = ORBEL_TRY(with_user_workspace<std::vector<storage::SourceCloudMirror>>(
      context.state, context.profiles, *user, list_workspace_cloud_mirrors));
  auto outcome = blocking_cloud_call<std::vector<CloudOrganization>>(
      context, *user, [](CloudIntegrationClient& client, const AccountRequestContext& request) {
        return fetch_cloud_organizations(client, request);
      });
  if (!outcome) return std::unexpected(command_error("CLOUD_REQUEST_FAILED", kRequestInterrupted));
  // The workspace may have been switched during the request. Without this the mirrors read before
  // it would be shown in another account's workspace.
  ORBEL_TRY(recheck(context, *user));
  if (!*outcome) return overview_json("signed_out", {}, mirrors, std::string(kSessionMoved));
  if (!**outcome) {
    return overview_json("offline", {}, mirrors, cloud_error_message((**outcome).error()));
  }
  return overview_json("available", ***outcome, mirrors, std::nullopt);
}

Result<std::string> provision_cloud_integration(const CloudCommandContext& context) {
  auto user = workspace_sync::require_account_workspace(access_of(context));
  if (!user) return provision_json("signed_out", false, {}, std::nullopt);
  auto outcome = blocking_cloud_call<ProvisionEnvelope>(
      context, *user, [](CloudIntegrationClient& client, const AccountRequestContext& request) {
        return request_cloud_provision(client, request);
      });
  if (!outcome) {
    return std::unexpected(command_error("CLOUD_REQUEST_FAILED", "Cloud 开通请求已中断"));
  }
  // Comes before the cloud result is looked at, so a changed workspace wins over a moved session
  // or a cloud failure.
  ORBEL_TRY(recheck(context, *user));
  if (!*outcome) return provision_json("signed_out", false, {}, std::string(kSessionMoved));
  if (!**outcome) {
    return provision_json("offline", false, {}, cloud_error_message((**outcome).error()));
  }
  const ProvisionEnvelope& provision = ***outcome;
  return provision_json("available", provision.created, provision.organizations, std::nullopt);
}

Result<std::string> list_cloud_documents(const CloudCommandContext& context,
                                         std::string_view tenant_id) {
  if (!is_cloud_identifier(tenant_id)) {
    return std::unexpected(command_error("CLOUD_REQUEST_INVALID", "Cloud 标识无效"));
  }
  const auto user = ORBEL_TRY(workspace_sync::require_account_workspace(access_of(context)));
  auto outcome = blocking_cloud_call<std::vector<CloudDocumentReference>>(
      context, user,
      [tenant = std::string(tenant_id)](CloudIntegrationClient& client,
                                        const AccountRequestContext& request) {
        return fetch_cloud_documents(client, request, tenant);
      });
  if (!outcome) return std::unexpected(command_error("CLOUD_REQUEST_FAILED", kRequestInterrupted));
  // Unlike the overview, this command has no availability field to carry the failure, so each
  // layer becomes a command error.
  if (!*outcome) return std::unexpected(account::account_command_error((*outcome).error()));
  if (!**outcome) {
    return std::unexpected(
        command_error("CLOUD_REQUEST_FAILED", cloud_error_message((**outcome).error())));
  }
  ORBEL_TRY(recheck(context, user));
  return cloud_documents_json(***outcome);
}

// Stores the request in the local outbox and sends nothing; process_cloud_mirror_outbox does the
// upload later, so no sign-in check or cloud client is needed here.
Result<std::string> queue_cloud_mirror_upload(commands::AppState& state,
                                              std::string_view source_file_id,
                                              std::string_view tenant_id) {
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  // An organisation id of dots alone would later be resolved into another path of the service.
  if (!tenant_id.empty() && tenant_id.find_first_not_of('.') == std::string_view::npos) {
    return std::unexpected(commands::map_storage_error(
        storage::StorageError::invalid_data("invalid Cloud organization id")));
  }
  auto mirror = ORBEL_TRY_AS(
      storage::queue_source_cloud_mirror_upload(*repository, source_file_id, tenant_id),
      commands::map_storage_error);
  return storage::source_cloud_mirror_json(mirror);
}

// Works through a limited number of tasks, one at a time. A round claims a task, makes the cloud
// call with the workspace locks released, then records success or failure. A cloud failure is
// recorded and the run goes on; a lost job or a changed workspace ends it with an error, and what
// earlier rounds recorded stays.
Result<std::string> process_cloud_mirror_outbox(const CloudCommandContext& context) {
  auto user = workspace_sync::require_account_workspace(access_of(context));
  if (!user) {
    return std::unexpected(
        command_error("CLOUD_ACCOUNT_UNAVAILABLE", "未登录 Cloud；镜像任务将在登录后重试"));
  }
  std::string source_root;
  {
    auto root = ORBEL_TRY(commands::lock_state_mutex(context.state.source_root));
    source_root = *root;
  }
  std::vector<storage::SourceCloudMirror> written;
  for (int round = 0; round < kMirrorTasksPerRun; ++round) {
    auto claimed = ORBEL_TRY(with_user_workspace<std::optional<storage::CloudMirrorTask>>(
        context.state, context.profiles, *user, claim_next_cloud_mirror_task));
    if (!claimed) break;
    const storage::CloudMirrorTask task = std::move(*claimed);
    const bool trash = task.operation == storage::CloudMirrorOperation::Trash;
    const CloudMirrorCall call = mirror_call_of(task);

    // The outcome: a cloud document for an upload, nothing for a trash, or the failure.
    CloudResult<std::optional<MirrorDocumentWire>> outcome{std::nullopt};
    // Folds the layers of a finished call into the outcome: an account error becomes a cloud
    // error, a cloud error is passed on. Success changes nothing, which leaves the initial value,
    // an outcome that holds no document.
    auto settle = [&](auto bound) {
      if (!bound) {
        outcome = std::unexpected(CloudError{CloudAccountError{bound.error()}});
      } else if (!*bound) {
        outcome = std::unexpected(std::move(bound->error()));
      }
    };
    if (trash) {
      auto done = blocking_cloud_call<void>(
          context, *user,
          [call](CloudIntegrationClient& client, const AccountRequestContext& request) {
            return trash_cloud_mirror(client, request, call);
          });
      // Returns with no outcome recorded, so the task stays as the claim left it.
      if (!done) {
        return std::unexpected(command_error("CLOUD_REQUEST_FAILED", "Cloud 删除请求已中断"));
      }
      settle(std::move(*done));
    } else {
      std::optional<std::string> path;
      if (task.source_file) {
        // A missing source row and a path that fails validation against the source root end alike,
        // as a missing local file with status 410, and no request is made.
        if (auto valid = sources::validate_source_path(source_root, task.source_file->local_path)) {
          path = std::move(*valid);
        }
      }
      if (!path) {
        outcome = std::unexpected(CloudError{CloudRejected{
            std::string(kLocalSourceMissingCode), std::string(kLocalSourceMissingMessage), 410}});
      } else {
        auto done = blocking_cloud_call<MirrorDocumentWire>(
            context, *user,
            [call, path = *path](CloudIntegrationClient& client,
                                 const AccountRequestContext& request) {
              return upload_cloud_mirror(client, request, call, path);
            });
        if (!done)
          return std::unexpected(command_error("CLOUD_REQUEST_FAILED", "Cloud 上传已中断"));
        // A success is taken here, since settle would leave the document out.
        if (*done && **done) {
          outcome = std::optional<MirrorDocumentWire>(std::move(***done));
        } else {
          settle(std::move(*done));
        }
      }
    }

    // Opened for the same user again: if the workspace changed during the request, nothing is
    // written to the new one and the run ends.
    auto record = ORBEL_TRY(with_user_workspace<storage::SourceCloudMirror>(
        context.state, context.profiles, *user,
        [&](storage::DocumentRepository& repository) -> Result<storage::SourceCloudMirror> {
          // Tests the result, not the optional inside it: a finished trash is a success that holds
          // no document. For an upload the document is present, so it may be dereferenced below.
          if (outcome) {
            if (trash) {
              return mapped(storage::finish_cloud_mirror_trash(repository, task));
            }
            return mapped(storage::finish_cloud_mirror_upload(repository, task, (*outcome)->id,
                                                              (*outcome)->content_version));
          }
          const CloudError& error = outcome.error();
          return mapped(storage::fail_cloud_mirror_task(repository, task, cloud_error_code(error),
                                                        cloud_error_message(error),
                                                        classify_cloud_mirror_error(error, trash)));
        }));
    written.push_back(std::move(record));
  }
  // Runs once after the rounds, also when no task was due. If it fails the command answers that
  // error, though the mirror records are already stored.
  ORBEL_TRY(run_with_user_workspace(context.state, context.profiles, *user,
                                    [&](storage::DocumentRepository& repository) -> Result<void> {
                                      ORBEL_TRY(
                                          sources::purge_source_file(repository, source_root));
                                      return {};
                                    }));
  // Lists the tasks of this run in the order handled, failed ones included; no due task gives
  // "[]".
  return mirrors_json(written);
}

}  // namespace orbel::desktop::cloud
