/*
 * Drives one sync cycle through a single routine, `run_cycle`, which reaches the database only
 * through four callables in a `CycleSteps`. Both public forms fill that struct with lambdas,
 * either over the account workspace and identity or over a repository the caller holds, so the
 * order of steps is written once. The key is fetched first and sits in a `CycleKey` on the frame,
 * whose destructor wipes it and then calls the test hook. The hook is the one piece of
 * process-wide state here and is guarded by its own mutex.
 */
#include "workspace_sync/sync_cycle.hpp"

#include <functional>
#include <mutex>
#include <span>
#include <utility>

#include "orbel/core/crypto/base64.hpp"
#include "orbel/storage/sync/outbox.hpp"
#include "orbel/storage/sync/push_receipts.hpp"
#include "workspace_sync/inbound_change.hpp"
#include "workspace_sync/outbox_push.hpp"
#include "workspace_sync/pull_apply.hpp"
#include "workspace_sync/sync_cycle_internal.hpp"
#include "workspace_sync/reply_records.hpp"
#include "workspace_sync/sync_operations.hpp"
#include "workspace_sync/workspace_steps.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

// The steps that touch the database, in either form.
struct CycleSteps {
  std::function<SyncResult<void>(const WorkspaceKey&, SyncCycleReport&)> pull;
  std::function<SyncResult<void>(const WorkspaceKey&, SyncCycleReport&)> push;
  std::function<SyncResult<storage::SyncDeviceState>()> device_state;
  std::function<SyncResult<storage::SyncDeviceState>(std::int64_t)> record_ack;
};

// The mutex covers both replacing the hook and calling it, since cycles may end on another thread
// than the one that sets it.
struct KeyReleasedHook {
  std::mutex mutex;
  CycleKeyReleasedHook hook;
};

KeyReleasedHook& key_released_hook() {
  // A function-local static is initialised on first use, and C++ makes that initialisation
  // thread-safe.
  static KeyReleasedHook held;
  return held;
}

// The cycle's key, held on the cycle's frame only: wiped when the cycle leaves, on every way
// out, before the hook (if any) is shown the bytes as they are left.
class CycleKey {
 public:
  explicit CycleKey(WorkspaceKey key) noexcept : key_(std::move(key)) {}
  CycleKey(const CycleKey&) = delete;
  CycleKey& operator=(const CycleKey&) = delete;
  ~CycleKey() {
    { const WorkspaceKey released = std::move(key_); }  // moving the key out wipes it here
    KeyReleasedHook& held = key_released_hook();
    // The hook runs while this lock is held, so it must not call `set_cycle_key_released_hook`:
    // the mutex is not recursive.
    std::lock_guard lock(held.mutex);
    if (held.hook) held.hook(key_.bytes());
  }

  const WorkspaceKey& get() const noexcept { return key_; }

 private:
  WorkspaceKey key_;
};

// `report` keeps what the finished steps counted when a later step fails.
SyncResult<void> run_cycle(const CycleSteps& steps, const SyncServiceConnection& connection,
                           std::string_view remote_workspace_id, SyncCycleReport& report) {
  // Reset before the id is checked, so that even a refused id leaves no counters of an earlier
  // cycle in the caller's report.
  report = SyncCycleReport{};
  if (!is_sync_identifier(remote_workspace_id)) return std::unexpected(SyncError::protocol());
  // The holder exists only once the key was fetched and read; a failure in either returns before
  // that, and the hook is then not called.
  const CycleKey held(
      ORBEL_TRY(read_workspace_key(ORBEL_TRY(connection.client->fetch_recovery_key()))));
  const WorkspaceKey& key = held.get();
  ORBEL_TRY(steps.pull(key, report));
  ORBEL_TRY(steps.push(key, report));
  // This second pull must come before the device state is read, so that the sequence acknowledged
  // below also covers what it brought in.
  ORBEL_TRY(steps.pull(key, report));

  storage::SyncDeviceState state = ORBEL_TRY(steps.device_state());
  const std::int64_t pulled = state.last_pulled_server_seq;
  // With 42 pulled and 40 acknowledged, 42 is sent; with both at 42 no request is made and the
  // state just read is reported.
  if (pulled > state.last_acked_server_seq) {
    const std::int64_t answered = ORBEL_TRY(connection.client->acknowledge_changes(
        connection.device_id, AcknowledgeChangesRequest{std::string(remote_workspace_id), pulled}));
    // The service must answer exactly the sequence sent. Checked before `record_ack`, so after a
    // differing answer the local state still shows the older acknowledgement and a later cycle
    // sends it again.
    if (answered != pulled) return std::unexpected(SyncError::protocol());
    state = ORBEL_TRY(steps.record_ack(pulled));
  }
  report.last_pulled_server_seq = state.last_pulled_server_seq;
  report.last_acked_server_seq = state.last_acked_server_seq;
  return {};
}

}  // namespace

void set_cycle_key_released_hook(CycleKeyReleasedHook hook) {
  KeyReleasedHook& held = key_released_hook();
  std::lock_guard lock(held.mutex);
  held.hook = std::move(hook);
}

SyncResult<WorkspaceKey> read_workspace_key(RecoveryKeyResponse reply) {
  if (reply.algorithm != kEnvelopeAlgorithm || reply.key_version == 0) {
    return std::unexpected(SyncError::protocol());
  }
  // The decoder reads only the canonical text (the one encoding the bytes again gives), padding
  // included, and no whitespace.
  auto decoded = core::base64_decode(reply.recovery_key.text());
  // Wiped before the decoding result is looked at, so that a text that failed to decode is wiped
  // too.
  reply.recovery_key.wipe();
  if (!decoded) return std::unexpected(SyncError::protocol());
  const SecretBytes bytes(std::move(*decoded));
  // Must precede the span below: a fixed-extent span over fewer bytes than its extent is undefined
  // behaviour.
  if (bytes.size() != kWorkspaceKeySize) return std::unexpected(SyncError::protocol());
  return WorkspaceKey(std::span<const std::uint8_t, kWorkspaceKeySize>(bytes.bytes().data(),
                                                                       kWorkspaceKeySize),
                      reply.key_version);
}

SyncResult<void> sync_push_pull_cycle(const SyncWorkspaceAccess& access,
                                      const SyncIdentity& identity,
                                      const SyncServiceConnection& connection,
                                      std::string_view remote_workspace_id,
                                      SyncCycleReport& report) {
  // The lambdas capture by reference, which holds because `steps` is used only inside this call
  // and `run_cycle` does not keep it.
  CycleSteps steps{
      [&](const WorkspaceKey& key, SyncCycleReport& counters) {
        return pull_remote_changes(access, identity, connection, remote_workspace_id, key,
                                   counters);
      },
      [&](const WorkspaceKey& key, SyncCycleReport& counters) {
        return push_outbox(access, identity, connection, remote_workspace_id, key, counters);
      },
      [&] { return with_sync_workspace_device_state(access, identity); },
      [&](std::int64_t server_seq) {
        return with_sync_workspace_ack_server_seq(access, identity, server_seq);
      }};
  return run_cycle(steps, connection, remote_workspace_id, report);
}

SyncResult<SyncCycleReport> sync_push_pull_cycle(const SyncWorkspaceAccess& access,
                                                 const SyncIdentity& identity,
                                                 const SyncServiceConnection& connection,
                                                 std::string_view remote_workspace_id) {
  SyncCycleReport report;
  // A failure returns the error alone, and the counters gathered so far go with the local report;
  // callers that need them use the overload above.
  ORBEL_TRY(sync_push_pull_cycle(access, identity, connection, remote_workspace_id, report));
  return report;
}

SyncResult<void> run_sync_cycle_on_repository(const SyncServiceConnection& connection,
                                              storage::DocumentRepository& repository,
                                              std::string_view remote_workspace_id) {
  CycleSteps steps{
      [&](const WorkspaceKey& key, SyncCycleReport& report) {
        return pull_and_apply_changes(repository, connection, remote_workspace_id, key, report);
      },
      [&](const WorkspaceKey& key, SyncCycleReport& report) {
        return push_outbox(repository, connection, remote_workspace_id, key, report);
      },
      [&]() -> SyncResult<storage::SyncDeviceState> {
        return ORBEL_TRY_AS(storage::get_sync_device_state(repository), SyncError);
      },
      [&](std::int64_t server_seq) -> SyncResult<storage::SyncDeviceState> {
        return ORBEL_TRY_AS(storage::record_sync_ack(repository, server_seq), SyncError);
      }};
  SyncCycleReport dropped;
  return run_cycle(steps, connection, remote_workspace_id, dropped);
}

}  // namespace orbel::desktop::workspace_sync
