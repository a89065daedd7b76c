/*
 * Brings the changes the sync service holds into the local repository, one page at a time. Both
 * public pull functions build a PullSteps and hand it to the same loop, so they differ only in how
 * the repository is reached. The loop reads the stored position, requests the page after it,
 * checks and decrypts that page whole, and only then passes it on to be applied change by change.
 * Stored device state is the one source of the position: it is read before every request, compared
 * again before applying, and read back afterwards to test what the service claimed.
 */
#include "workspace_sync/pull_apply.hpp"

#include <functional>
#include <limits>
#include <utility>
#include <variant>

#include "diagnostics/recording.hpp"
#include "orbel/core/document/patch.hpp"
#include "orbel/storage/documents/notebook_mutations.hpp"
#include "orbel/storage/documents/purges.hpp"
#include "orbel/storage/sync/outbox.hpp"
#include "orbel/storage/sync/pulled_changes.hpp"
#include "orbel/storage/sync/pulled_notebooks.hpp"
#include "orbel/storage/sync/pulled_murlo.hpp"
#include "orbel/storage/sync/pulled_purge.hpp"
#include "workspace_sync/murlo_apply.hpp"
#include "workspace_sync/reply_records.hpp"
#include "workspace_sync/sync_operations.hpp"
#include "workspace_sync/workspace_steps.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

// The database steps of the pull, in either form.
struct PullSteps {
  // Called before every request, so the loop keeps no position of its own that could go stale.
  std::function<SyncResult<storage::SyncDeviceState>()> device_state;
  // Takes the opened page and the position it was requested from. An empty optional means the page
  // was dropped unapplied; a value is the position after it.
  std::function<SyncResult<std::optional<std::int64_t>>(std::vector<DecryptedPulledChange>,
                                                        std::int64_t)>
      apply_page;
};

SyncResult<void> require(bool holds) {
  if (!holds) return std::unexpected(SyncError::protocol());
  return {};
}

// One deleting operation is enough, wherever it stands: a set that marks the document Deleted and
// then gives it another status still counts as deleting.
bool deletes_document(const core::ChangeSet& change) {
  for (const core::PatchOperation& operation : change.operations) {
    const auto* status = std::get_if<core::SetDocumentStatus>(&operation);
    if (status != nullptr && status->status == core::DocumentStatus::Deleted) return true;
  }
  return false;
}

// The change's metadata against its payload, by kind.
SyncResult<void> check_metadata(const PulledChange& m, const PulledPayload& payload) {
  // Notebook mutations and both Murlo kinds have no base revision and are neither tombstone nor
  // purge, so they share this test.
  const bool plain = m.base_revision == 0 && !m.is_tombstone && !m.is_purge;
  return std::visit(
      [&]<class P>(const P& p) -> SyncResult<void> {
        if constexpr (std::is_same_v<P, core::ChangeSet>) {
          // The tombstone flag is compared in both directions: a deletion sent without the flag is
          // refused just like a flag on a set that deletes nothing.
          return require(p.id == m.change_id && p.document_id == m.document_id &&
                         p.base_revision == m.base_revision && p.device_id == m.device_id &&
                         m.is_tombstone == deletes_document(p) && !m.is_purge);
        } else if constexpr (std::is_same_v<P, storage::PulledDocumentSnapshot>) {
          const storage::DocumentSnapshot& s = p.snapshot;
          // A snapshot's own revision travels as the base revision, so a snapshot of revision 12
          // must arrive with base_revision 12.
          return require(s.snapshot_id == m.change_id && s.document_id == m.document_id &&
                         s.revision == m.base_revision && s.device_id == m.device_id &&
                         !m.is_tombstone && !m.is_purge);
        } else if constexpr (std::is_same_v<P, storage::NotebookMutation>) {
          // A notebook mutation belongs to no document, so its metadata repeats the change id in
          // the document id.
          return require(p.mutation_id == m.change_id && m.document_id == m.change_id &&
                         p.device_id == m.device_id && plain);
        } else if constexpr (std::is_same_v<P, storage::PurgeDocument>) {
          // A purge must carry both flags; is_purge without is_tombstone is refused.
          return require(p.purge_id == m.change_id && p.document_id == m.document_id &&
                         m.base_revision == 0 && m.is_tombstone && m.is_purge);
        } else {
          // Both Murlo kinds name the document they come from.
          return require(p.source_document_id == m.document_id && plain);
        }
      },
      payload);
}

// A Murlo version or withdrawal: checked and projected here, written by sync storage. One
// whose document was purged here can never apply (the purge took its source rows): it is
// received without effect, so it does not stop every later pull. Whether it applied.
SyncResult<bool> store_murlo(storage::DocumentRepository& repository, const PulledChange& m,
                             PulledPayload& payload) {
  auto mapped = [&](storage::StorageError error) {
    return map_pulled_apply_error(std::move(error), m.change_id);
  };
  if (auto* import = std::get_if<MurloImportPayload>(&payload)) {
    // The import is moved out of the payload here, so later code may read only the projection.
    auto projection = ORBEL_TRY(apply_murlo_import_payload(m.change_id, std::move(*import)));
    // Either document being purged is enough, and both are looked up before anything is written.
    if (ORBEL_TRY(storage::is_document_purged(repository, projection.source_document_id)) ||
        ORBEL_TRY(storage::is_document_purged(repository,
                                              projection.suggested_update_document_id))) {
      ORBEL_TRY(storage::record_pulled_receipt(repository, m.change_id, m.server_seq, m.device_id));
      return false;
    }
    const auto applied = ORBEL_TRY_AS(
        storage::apply_murlo_import_projection(repository, projection, m.server_seq, m.device_id),
        mapped);
    // Replayed and Unchanged are successes that altered nothing; the false result makes the caller
    // count them as skipped.
    return applied.outcome != storage::MurloImportOutcome::Replayed &&
           applied.outcome != storage::MurloImportOutcome::Unchanged;
  }
  // The caller has already established that the payload is one of the two Murlo kinds, so with the
  // import ruled out this std::get cannot throw.
  auto& gone = std::get<MurloSourceUnavailablePayload>(payload);
  // This call is not given the repository; a refusal here returns before the storage call below
  // writes the withdrawal.
  ORBEL_TRY(apply_murlo_source_unavailable(gone));
  ORBEL_TRY_AS(storage::apply_murlo_source_unavailable_change(
                   repository, gone.source.sync_subject_id, gone.source.task_id, m.change_id,
                   m.server_seq, m.device_id),
               mapped);
  return true;
}

// The storing operation of the payload's kind.
SyncResult<void> store(storage::DocumentRepository& repository, const PulledChange& m,
                       PulledPayload payload) {
  const std::string workspace_id = repository.default_workspace_id();
  auto mapped = [&](storage::StorageError error) {
    return map_pulled_apply_error(std::move(error), m.change_id);
  };
  return std::visit(
      [&]<class P>(P& p) -> SyncResult<void> {
        if constexpr (std::is_same_v<P, core::ChangeSet>) {
          // The change carries the workspace id its sender wrote, which check_metadata does not
          // compare. The local id replaces it before the set is stored.
          p.workspace_id = workspace_id;
          ORBEL_TRY_AS(storage::apply_pulled_change_set(repository, std::move(p), m.server_seq,
                                                        m.device_id),
                       mapped);
        } else if constexpr (std::is_same_v<P, storage::PulledDocumentSnapshot>) {
          p.snapshot.document.workspace_id = workspace_id;
          ORBEL_TRY_AS(storage::apply_pulled_document_snapshot(repository, std::move(p),
                                                               m.server_seq, m.device_id),
                       mapped);
        } else if constexpr (std::is_same_v<P, storage::NotebookMutation>) {
          // Checked as its device wrote it, then moved into this workspace by the storing step
          // itself (the notebook record inside it names the same workspace).
          ORBEL_TRY_AS(storage::apply_pulled_notebook_mutation(repository, std::move(p),
                                                               m.server_seq, m.device_id),
                       mapped);
        } else if constexpr (std::is_same_v<P, storage::PurgeDocument>) {
          ORBEL_TRY_AS(storage::apply_pulled_purge(repository, p, m.server_seq, m.device_id),
                       mapped);
        }
        // The Murlo kinds match no branch above and would end here as a success with nothing
        // written, which is why apply_pulled_changes sends them to store_murlo. A new payload kind
        // needs a branch of its own.
        return {};
      },
      payload);
}

// One page's checks before it is opened: the reported latest sequence not behind the request,
// at most a page of changes, and no empty page announcing more.
SyncResult<void> check_page(const PullResponse& page, std::int64_t after, std::uint64_t limit) {
  // With `after` 40, a latest sequence of 39 is refused, while an empty page with latest 40 and no
  // more to come passes. An empty page announcing more would leave the position where it was and
  // the loop asking the same question again.
  return require(page.latest_server_seq >= after && page.changes.size() <= limit &&
                 (!page.changes.empty() || !page.has_more));
}

// Sequences follow `after` one by one (the expected value stops at the largest one), and every
// change opens; nothing is applied before the whole page is open.
SyncResult<std::vector<DecryptedPulledChange>> open_page(const SyncServiceConnection& connection,
                                                         std::string_view workspace_id,
                                                         const WorkspaceKey& key,
                                                         std::vector<PulledChange> changes,
                                                         std::int64_t after) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // With `after` 7 and three changes the sequences must be 8, 9 and 10; a page starting at 9 is
  // refused. At the largest value adding one would be signed overflow, which is undefined, so the
  // expectation stays there.
  std::int64_t expected = after == kMax ? kMax : after + 1;
  std::vector<DecryptedPulledChange> opened;
  opened.reserve(changes.size());
  for (PulledChange& change : changes) {
    if (change.server_seq != expected) return std::unexpected(SyncError::protocol());
    if (expected != kMax) ++expected;
    opened.push_back(
        ORBEL_TRY(decrypt_inbound_change(connection.user_id, workspace_id, key, std::move(change))));
  }
  return opened;
}

SyncResult<void> run_pull(const PullSteps& steps, const SyncServiceConnection& connection,
                          std::string_view workspace_id, const WorkspaceKey& key,
                          SyncCycleReport& report, const PullLimits& limits) {
  // There is no increment in the loop header: pages are counted once fetched and checked. A page
  // cap of 0 makes no request and succeeds.
  for (int pages = 0; pages < limits.page_cap;) {
    const std::int64_t after = ORBEL_TRY(steps.device_state()).last_pulled_server_seq;
    PullResponse page = ORBEL_TRY(connection.client->pull_changes(
        PullChangesQuery{std::string(workspace_id), after, limits.page_limit}));
    ORBEL_TRY(check_page(page, after, limits.page_limit));
    // Counted before applying, so dropped pages use up the cap too and a position that keeps
    // moving cannot hold the loop forever.
    ++pages;
    auto opened =
        ORBEL_TRY(open_page(connection, workspace_id, key, std::move(page.changes), after));
    const auto applied = ORBEL_TRY(steps.apply_page(std::move(opened), after));
    if (!applied) continue;  // the position moved meanwhile: ask again from there
    const std::int64_t last = *applied;
    // Set only once a whole page is in. If a later page fails midway, the report keeps the
    // previous page's position although the stored one may be further on.
    report.last_pulled_server_seq = last;
    // The final page must end exactly at the announced latest sequence. An empty page after 40
    // with latest 45 and has_more false passes check_page but fails here, because 40 is not 45.
    if (!page.has_more) return require(last == page.latest_server_seq);
    // If more is announced, the position must still be behind the latest: reaching 45 of 45 with
    // has_more set contradicts itself.
    ORBEL_TRY(require(last < page.latest_server_seq));
  }
  // A backlog beyond the step's pages is pulled by the next cycle.
  return {};
}

}  // namespace

SyncError map_pulled_apply_error(storage::StorageError error, std::string_view change_id) {
  using K = storage::StorageError::Kind;
  switch (error.kind) {
    case K::AlreadyExists:
    case K::ChangeIdCollision:
    case K::RevisionConflict:
    case K::Domain:
      // A conflict keeps only the change id; the storage error's own details are dropped.
      return SyncError::conflict(std::string(change_id));
    default:
      return SyncError(std::move(error));
  }
}

SyncResult<void> apply_pulled_changes(storage::DocumentRepository& repository,
                                      DecryptedPulledChange change, SyncCycleReport& report) {
  // `m` refers into `change`. It stays usable after the payload is moved out below, because only
  // that other member is moved from.
  const PulledChange& m = change.change;
  const auto receipt = ORBEL_TRY(storage::find_sync_receipt_server_seq(repository, m.change_id));
  // A change id is tied to one server sequence: if its receipt says 12 and it now arrives as 15,
  // the reply is refused before anything is written.
  if (receipt && *receipt != m.server_seq) return std::unexpected(SyncError::protocol());
  const bool known = receipt.has_value();
  // Runs ahead of the purge shortcut below, so even a snapshot that will only be noted must agree
  // with its metadata.
  ORBEL_TRY(check_metadata(m, change.payload));

  // A change set of a purged document goes to the store, which keeps what it carries as a copy
  // on every device alike (or only receives it when nothing is left to keep); a snapshot of one
  // is only taken note of.
  const bool snapshot = std::holds_alternative<storage::PulledDocumentSnapshot>(change.payload);
  if (snapshot && ORBEL_TRY(storage::is_document_purged(repository, m.document_id))) {
    ORBEL_TRY(storage::record_pulled_receipt(repository, m.change_id, m.server_seq, m.device_id));
    ++report.skipped;
    return {};
  }
  const bool murlo = std::holds_alternative<MurloImportPayload>(change.payload) ||
                     std::holds_alternative<MurloSourceUnavailablePayload>(change.payload);
  bool murlo_applied = false;
  if (murlo) {
    murlo_applied = ORBEL_TRY(store_murlo(repository, m, change.payload));
  } else {
    ORBEL_TRY(store(repository, m, std::move(change.payload)));
  }
  // A receipt found earlier does not cut the work short: the change is still checked and handed to
  // storage, and only the counter differs. A change that fails has returned before this point and
  // is counted in neither.
  if (known || (murlo && !murlo_applied)) {
    ++report.skipped;
  } else {
    ++report.applied;
  }
  return {};
}

SyncResult<std::optional<std::int64_t>> apply_pulled_page(storage::DocumentRepository& repository,
                                                          std::vector<DecryptedPulledChange> page,
                                                          std::int64_t requested_after,
                                                          SyncCycleReport& report) {
  const auto before = ORBEL_TRY(storage::get_sync_device_state(repository));
  // A moved position is no error. If the page was requested after 40 and the state now says 43,
  // nothing is applied and run_pull asks again after 43.
  if (before.last_pulled_server_seq != requested_after) return std::nullopt;
  for (DecryptedPulledChange& change : page) {
    ORBEL_TRY(apply_pulled_changes(repository, std::move(change), report));
  }
  // The position is read back from storage, not taken from the page's last change, so run_pull
  // compares the service's claim with what was really stored.
  const auto after = ORBEL_TRY(storage::get_sync_device_state(repository));
  return after.last_pulled_server_seq;
}

SyncResult<void> pull_remote_changes(const SyncWorkspaceAccess& access,
                                     const SyncIdentity& identity,
                                     const SyncServiceConnection& connection,
                                     std::string_view remote_workspace_id, const WorkspaceKey& key,
                                     SyncCycleReport& report, const PullLimits& limits) {
  // Both lambdas capture by reference, which is sound only because run_pull finishes before this
  // function returns. PullSteps must not be kept beyond the call.
  PullSteps steps{
      [&] { return with_sync_workspace_device_state(access, identity); },
      [&](std::vector<DecryptedPulledChange> page, std::int64_t after) {
        return with_sync_workspace_apply_pulled_page(access, identity, std::move(page), after,
                                                     report);
      }};
  return run_pull(steps, connection, remote_workspace_id, key, report, limits);
}

SyncResult<void> pull_and_apply_changes(storage::DocumentRepository& repository,
                                        const SyncServiceConnection& connection,
                                        std::string_view remote_workspace_id,
                                        const WorkspaceKey& key, SyncCycleReport& report,
                                        const PullLimits& limits) {
  PullSteps steps{
      [&]() -> SyncResult<storage::SyncDeviceState> {
        // No single change is involved in reading the state, so the error is converted directly
        // instead of through map_pulled_apply_error.
        return ORBEL_TRY_AS(storage::get_sync_device_state(repository), SyncError);
      },
      [&](std::vector<DecryptedPulledChange> page, std::int64_t after) {
        return apply_pulled_page(repository, std::move(page), after, report);
      }};
  return run_pull(steps, connection, remote_workspace_id, key, report, limits);
}

}  // namespace orbel::desktop::workspace_sync
