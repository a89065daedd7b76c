/*
 * Reads, publishes and revokes the public shares of documents, alternating short repository steps
 * with calls to the sync service. Publishing and revoking take the share_operations lock, open a
 * ShareSession and pass it to every later step. A publish settles an earlier journal row, plans a
 * generation and an operation id, records them as its intent together with taking a snapshot of
 * the document, renders and sends the Markdown, and stores the reply only if the document still
 * qualifies. That generation and operation id tie the intent, the request, the stored record and a
 * possible cleanup to one publish.
 */
#include "sharing/share_commands.hpp"

#include <cstdint>
#include <set>
#include <utility>

#include "account/errors.hpp"
#include "account/runtime.hpp"
#include "command/app_state.hpp"
#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/documents/shares.hpp"
#include "sharing/share_markdown.hpp"
#include "workspace_profiles/active_profile.hpp"
#include "workspace_sync/account_gate.hpp"
#include "workspace_sync/public_shares.hpp"
#include "workspace_sync/sync_steps.hpp"

namespace orbel::desktop::sharing {
namespace {

namespace ws = workspace_sync;
using commands::command_error;
using commands::map_storage_error;
using commands::Result;
using Kind = storage::PendingShareOperationKind;

// What the share commands run under once the account checks passed.
struct ShareSession {
  ws::SyncWorkspaceAccess access;
  ws::SyncServiceConnection connection;
  ws::SyncIdentity identity;
};

// Each call needs what came before it: the account's sync context gives the connection, and the
// workspace identity is verified last, for the same user id. A ShareSession therefore exists only
// when all three have succeeded, and the steps that take one need not repeat the account checks.
Result<ShareSession> open_share_session(const ShareCommandContext& context,
                                        std::string_view expected_user_id) {
  const std::string user(expected_user_id);
  auto sync_context = ORBEL_TRY_AS(account::account_sync_context(context.account, user),
                                   account::account_command_error);
  auto connection = ORBEL_TRY(ws::connect_sync_service(sync_context));
  ws::SyncWorkspaceAccess access{context.state, context.profiles};
  auto identity = ORBEL_TRY(ws::verify_account_workspace_identity(access, user));
  return ShareSession{access, std::move(connection), std::move(identity)};
}

// Passes the identity verified at the start into every database step. `body` receives the
// repository as its argument and returns no value, so whatever a step reads has to leave it
// through a captured variable, and work on that value that should not hold up the repository
// belongs after the step.
Result<void> step(const ShareSession& session, const ws::ShareStorageBody& body) {
  return ws::run_share_storage_step(session.access, session.identity, body);
}

// Goes through map_storage_error so that a document of another workspace is reported as a storage
// not-found error, not under a code of its own.
commands::CommandError not_in_workspace(std::string_view document_id) {
  return map_storage_error(storage::StorageError::not_found("document", std::string(document_id)));
}

// The document, when it is one of the open workspace's; borrowed, as most callers read only its
// head, not worth a large document's copy.
Result<storage::BorrowedDocument> workspace_document(storage::DocumentRepository& repository,
                                                     std::string_view document_id) {
  auto document =
      ORBEL_TRY_AS(storage::borrow_document(repository, document_id), map_storage_error);
  // The lookup above is given an id and no workspace, so a row of another workspace has to be
  // turned away here.
  if (document->workspace_id != repository.default_workspace_id()) {
    return std::unexpected(not_in_workspace(document_id));
  }
  return document;
}

// A publish asks this twice: before it settles the journal, and again in the step that writes the
// intent, because the document may change between two steps. Revoking uses workspace_document
// instead, so a document that is no longer Active can still have its share taken down.
Result<storage::BorrowedDocument> require_shareable_document(
    storage::DocumentRepository& repository, std::string_view document_id) {
  auto document = ORBEL_TRY(workspace_document(repository, document_id));
  if (document->status != core::DocumentStatus::Active) {
    return std::unexpected(
        command_error("SHARE_UPDATE_NOT_ALLOWED", "只有正常文稿可以创建或更新共享快照。"));
  }
  return document;
}

// Settles an earlier journal row of the document before a new publish.
Result<void> settle_before_publish(const ShareSession& session,
                                   const storage::PendingShareOperation& row) {
  // Success lets the publish go on to a new plan; an error ends it before a new intent is written.
  switch (row.kind) {
    case Kind::PublishCleanup:
      // The boolean decides here: true stops the publish and asks the user to close the share
      // first, false lets the new publish replace the old attempt.
      if (ORBEL_TRY(ws::resolve_pending_share_revoke(session.access, session.connection,
                                                     session.identity, row))) {
        return std::unexpected(command_error(
            "SHARE_RECOVERY_REQUIRED", "共享状态已由其他设备更新，请先关闭共享后再重新发布。"));
      }
      return {};
    // A revoke that was begun earlier is carried through first, under the workspace id kept in the
    // row.
    case Kind::Revoke:
      return ws::revoke_share_for_document(session.access, session.connection, session.identity,
                                           row.document_id, row.workspace_id);
    case Kind::Legacy:
    case Kind::RemoteUnknown: {
      // A row of these kinds does not settle whether the service holds a share, so the service is
      // asked, and outside a storage step.
      auto share = ORBEL_TRY_AS(ws::fetch_public_share(session.connection, row.document_id),
                                ws::map_sync_error);
      // No share at all and a share with another status count the same: there is nothing to take
      // down.
      const bool active = share && share->status == "active";
      // An active share becomes a queued revoke under the generation and operation id that the
      // service reports, not those of the journal row. Otherwise the local state is finished as
      // revoked. `share` is dereferenced only on the active side, where it is known to hold a
      // value.
      ORBEL_TRY(step(session, [&](auto& repository) -> Result<void> {
        ORBEL_TRY_AS(active ? storage::queue_pending_share_revoke(
                                  repository, row.document_id, row.workspace_id, share->generation,
                                  share->operation_id)
                            : storage::finish_share_revoke(repository, row.document_id),
                     map_storage_error);
        return {};
      }));
      // With an active share the publish still fails although the journal was updated: the user
      // has to close the share before another can be published.
      if (!active) return {};
      return std::unexpected(command_error("SHARE_RECOVERY_REQUIRED",
                                           "检测到尚未完成确认的共享，请先关闭共享后再重新发布。"));
    }
  }
  return {};
}

// What the publish found when it wrote its intent.
struct PublishSnapshot {
  core::Document document;
  // The record from before this publish, empty when there was none; an active one supplies the
  // token that goes with the request.
  std::optional<storage::DocumentShareRecord> share;
};

// Stores the published share if the workspace, the document and the intent are all still
// there; a failure takes the just-published snapshot down again and is the answer.
Result<DocumentShareStatus> with_active_workspace_publish_share(const ShareSession& session,
                                                                const PublishSnapshot& snapshot,
                                                                ws::PublicSharePublishResult reply,
                                                                const ws::SharePublishPlan& plan) {
  const std::string& document_id = snapshot.document.id;
  const std::string& workspace_id = snapshot.document.workspace_id;
  // Called on the spot, so that each early return inside, from an unreadable time to a failed
  // storage step, ends up in `committed` and passes through the one cleanup below instead of
  // leaving the function.
  auto committed = [&]() -> Result<DocumentShareStatus> {
    // Both times must parse before a record is built. A reply without them counts as a protocol
    // error and leads to the cleanup too, because the service has already accepted the snapshot by
    // then.
    auto published_at = core::parse_rfc3339(reply.share.published_at);
    auto updated_at = core::parse_rfc3339(reply.share.updated_at);
    if (!published_at || !updated_at) {
      return std::unexpected(ws::map_sync_error(ws::SyncError::protocol()));
    }
    // The fields are filled by position, and the two times would be easy to swap, so a change to
    // the order of DocumentShareRecord has to be matched here. The share id, url and status are
    // moved out of the reply and must not be read from it afterwards.
    storage::DocumentShareRecord record{document_id,
                                        workspace_id,
                                        std::move(reply.share.share_id),
                                        std::move(reply.url),
                                        reply.share.published_revision,
                                        *published_at,
                                        std::move(reply.share.status),
                                        *updated_at};
    std::optional<DocumentShareStatus> status;
    ORBEL_TRY(step(session, [&](auto& repository) -> Result<void> {
      // The intent's write has let go of the repository's kept copy of the document: its row
      // alone, as its blocks (a large body to decode) are not needed.
      const auto head = ORBEL_TRY_AS(
          storage::load_document_head(repository.connection(), document_id), map_storage_error);
      if (!head || head->workspace_id != repository.default_workspace_id()) {
        return std::unexpected(not_in_workspace(document_id));
      }
      // Checked again because the request ran without the repository lock, and the document may
      // have left the Active state meanwhile.
      if (head->status != core::DocumentStatus::Active) {
        return std::unexpected(
            command_error("SHARE_UPDATE_NOT_ALLOWED", "文稿状态已发生变化，共享快照未保留。"));
      }
      // The plan's generation and operation id tie the store to this publish's own intent. A false
      // result is not a storage failure but a lost race, so it gets its own conflict code.
      if (!ORBEL_TRY_AS(storage::store_published_share(repository, record, plan.generation,
                                                       plan.operation_id),
                        map_storage_error)) {
        return std::unexpected(
            command_error("SHARE_UPDATE_CONFLICT", "文稿或共享状态已发生变化，共享快照未保留。"));
      }
      // Built with the document's revision as it is now, not the one that was sent. If an edit
      // moved the document from 7 to 8 during the request, a share published at 7 is set against
      // 8.
      status = document_share_status(record, head->revision);
      return {};
    }));
    // Set whenever this is reached, since a failed step has already left the lambda with its
    // error.
    return std::move(*status);
  }();
  // The row is put together from the plan instead of being loaded, so the cleanup is aimed at this
  // publish's generation and operation id. Its own result is dropped, so that the caller gets the
  // error that made the cleanup necessary.
  if (!committed) {
    (void)ws::resolve_pending_share_revoke(
        session.access, session.connection, session.identity,
        {document_id, workspace_id, plan.generation, Kind::PublishCleanup, plan.operation_id});
  }
  return committed;
}

// Drops the intent of a publish that the service refused for good or that never left here; a
// failure to drop it leaves it for the recovery.
void drop_publish_intent(const ShareSession& session, const std::string& document_id,
                         const ws::SharePublishPlan& plan) {
  (void)step(session, [&](auto& repository) -> Result<void> {
    (void)storage::delete_pending_share_operation(repository, document_id, Kind::PublishCleanup,
                                                  plan.generation, plan.operation_id);
    return {};
  });
}

}  // namespace

// Does not take share_operations, so it can answer while a publish or a revoke is waiting for the
// service. The repository lock is held over all the reads, so the revision, the record and the
// journal row belong to the same moment.
Result<std::optional<DocumentShareStatus>> get_document_share(commands::AppState& state,
                                                              std::string_view document_id) {
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  const std::int64_t revision = ORBEL_TRY(workspace_document(*repository, document_id))->revision;
  auto record = ORBEL_TRY_AS(storage::load_document_share_record(*repository, document_id),
                             map_storage_error);
  if (!record) return std::nullopt;
  DocumentShareStatus status = document_share_status(*record, revision);
  auto pending = ORBEL_TRY_AS(storage::load_pending_share_operation(*repository, document_id),
                              map_storage_error);
  // A PublishCleanup or Revoke row leaves the recorded status as it is; these two kinds override
  // it.
  if (pending && (pending->kind == Kind::RemoteUnknown || pending->kind == Kind::Legacy)) {
    status.status = "active";
    status.url.reset();
  }
  return status;
}

Result<DocumentShareStatus> publish_document_share(const ShareCommandContext& context,
                                                   std::string_view document_id_in,
                                                   std::string_view expected_user_id) {
  const std::string document_id(document_id_in);
  // One lock serves all documents. It is taken before the account checks and kept until the
  // return, so that no other publish or revoke can change the journal between this one's intent
  // and its outcome.
  auto share_lock = ORBEL_TRY(commands::lock_state_mutex(context.state.share_operations));
  const ShareSession session = ORBEL_TRY(open_share_session(context, expected_user_id));

  std::optional<storage::PendingShareOperation> pending;
  // Checks the document before the journal is settled, so one that cannot be shared fails before
  // the service is asked about it. The row is copied out for use after the step.
  ORBEL_TRY(step(session, [&](auto& repository) -> Result<void> {
    ORBEL_TRY(require_shareable_document(repository, document_id));
    pending = ORBEL_TRY_AS(storage::load_pending_share_operation(repository, document_id),
                           map_storage_error);
    return {};
  }));
  // Outside the step above, because settling may call the service and runs storage steps of its
  // own.
  if (pending) ORBEL_TRY(settle_before_publish(session, *pending));

  // Planned after settling, which may have changed the share on the service, and before the
  // intent, which has to carry the plan's generation and operation id.
  const auto plan =
      ORBEL_TRY_AS(ws::plan_share_publish(session.connection, document_id), ws::map_sync_error);
  std::optional<PublishSnapshot> snapshot;
  // The document is checked and read in the same step that writes the intent, so the snapshot sent
  // later is the very one the intent was recorded for.
  ORBEL_TRY(step(session, [&](auto& repository) -> Result<void> {
    // Taken as a value: it is rendered after the lock is let go.
    auto document = ORBEL_TRY(require_shareable_document(repository, document_id)).take();
    auto share = ORBEL_TRY_AS(storage::load_document_share_record(repository, document_id),
                              map_storage_error);
    ORBEL_TRY_AS(
        storage::record_share_publish_intent(repository, document_id, document.workspace_id,
                                             plan.generation, plan.operation_id),
        map_storage_error);
    // The document is moved only now, as recording the intent above still reads its workspace_id.
    snapshot = PublishSnapshot{std::move(document), std::move(share)};
    return {};
  }));

  std::optional<std::string> token;
  // The token is taken from the recorded url only while that share is active; otherwise the
  // request goes out without one.
  if (snapshot->share && is_active_share_status(*snapshot->share)) {
    token = share_capability_token(snapshot->share->share_url);
  }
  std::string markdown = build_public_share_markdown(snapshot->document);
  // The revision of the snapshot, not of the document as it may stand by now, so that the number
  // and the Markdown sent belong together.
  const std::int64_t revision = snapshot->document.revision;
  // Runs while `markdown` is still whole, since the request below moves it away.
  if (auto checked = ws::check_share_publish_request(session.identity.remote_workspace_id,
                                                     document_id, revision, markdown, plan);
      !checked) {
    drop_publish_intent(session, document_id, plan);  // nothing was sent
    return std::unexpected(ws::map_sync_error(std::move(checked.error())));
  }
  auto reply =
      ws::publish_share_remote(session.connection, session.identity.remote_workspace_id,
                               document_id, revision, std::move(markdown), std::move(token), plan);
  // Only a definitive rejection drops the intent. After another error, such as a broken
  // connection, the service may hold the new snapshot, and the intent is what lets a later run
  // find that out. The question is asked before the error is moved into the result.
  if (!reply) {
    if (ws::is_definitive_share_rejection(reply.error())) {
      drop_publish_intent(session, document_id, plan);
    }
    return std::unexpected(ws::map_sync_error(std::move(reply.error())));
  }
  return with_active_workspace_publish_share(session, *snapshot, std::move(*reply), plan);
}

Result<std::vector<std::string>> revoke_shares_for_documents(
    const ShareCommandContext& context, std::span<const std::string> document_ids,
    std::string_view expected_user_id) {
  auto share_lock = ORBEL_TRY(commands::lock_state_mutex(context.state.share_operations));
  // Repeated ids collapse in the set: a list of a, b, a gives 2 entries against 3 ids and is
  // refused. The views point into the caller's strings, which stay alive for the whole call.
  const std::set<std::string_view> seen(document_ids.begin(), document_ids.end());
  if (document_ids.empty() || seen.size() != document_ids.size()) {
    return std::unexpected(command_error("INVALID_CHANGE", "共享撤销列表无效。"));
  }
  const ShareSession session = ORBEL_TRY(open_share_session(context, expected_user_id));

  // Every document checked is the open workspace's, so all share its id.
  std::string workspace_id;
  std::vector<std::string> kept;
  // Goes through the whole list before the first revoke, so a bad id at the end cannot leave the
  // ones before it already revoked.
  ORBEL_TRY(step(session, [&](auto& repository) -> Result<void> {
    workspace_id = repository.default_workspace_id();
    for (const std::string& id : document_ids) {
      ORBEL_TRY(workspace_document(repository, id));
      // Ids without share state are passed over, cause no request and are missing from the answer:
      // of a, b, c with state on a and c, `kept` becomes a, c.
      if (ORBEL_TRY_AS(storage::document_has_share_state(repository, id), map_storage_error)) {
        kept.push_back(id);
      }
    }
    return {};
  }));
  // Runs after the step, so the repository is not held while the service is called. On a failure
  // the error is returned in place of the list.
  for (const std::string& id : kept) {
    ORBEL_TRY(ws::revoke_share_for_document(session.access, session.connection, session.identity,
                                            id, workspace_id));
  }
  return kept;
}

}  // namespace orbel::desktop::sharing
