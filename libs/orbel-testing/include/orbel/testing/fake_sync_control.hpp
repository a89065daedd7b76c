#pragma once
// The fake sync service in a process of its own (the program orbel-fake-sync), so that several
// kez-orbel processes, each a device, share one service while a test steers it through the
// control endpoint.
//
//   orbel-fake-sync READY_FILE
//
// The program listens on 127.0.0.1 (a port the system picks) with a test authority of its own,
// then writes READY_FILE atomically: {"origin":"https://127.0.0.1:<port>/","caFile":"<path>",
// "controlToken":"<token>"}. It runs until SIGTERM or SIGINT, or until the thread that started
// it ends (so a test that dies leaves no service behind), then removes its authority's files and
// exits 0.

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orbel/net/http_client.hpp"
#include "orbel/testing/fake_sync_service.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace orbel::testing {

// Where a running fake sync service listens and how to steer it.
struct FakeSyncEndpoint {
  std::string origin;  // "https://127.0.0.1:<port>/"
  std::string ca_file;
  std::string control_token;
};

// Reads a ready file; an error text when it is missing, partial or not of that form.
std::expected<FakeSyncEndpoint, std::string> read_fake_sync_ready_file(const std::string& path);
// Writes it atomically (a temporary sibling renamed over it); false when it could not.
bool write_fake_sync_ready_file(const std::string& path, const FakeSyncEndpoint& endpoint);

// A client of the control endpoint. Each call is one request; failures come back as an English
// text naming the status or the transport error.
class FakeSyncControl {
 public:
  explicit FakeSyncControl(FakeSyncEndpoint endpoint);

  const FakeSyncEndpoint& endpoint() const { return endpoint_; }

  std::expected<void, std::string> accept_token(const std::string& token,
                                                const std::string& account_user_id);
  std::expected<std::string, std::string> ensure_workspace(const std::string& account_user_id);
  std::expected<std::optional<std::string>, std::string> workspace_of(
      const std::string& account_user_id);
  std::expected<void, std::string> set_recovery_key(const std::string& workspace_id,
                                                    const RecoveryKey& key);
  std::expected<void, std::string> set_claimed(bool claimed);
  std::expected<void, std::string> inject(const SyncFault& fault);
  std::expected<void, std::string> clear_faults();
  std::expected<std::vector<StoredSyncChange>, std::string> changes(
      const std::string& workspace_id);
  std::expected<std::optional<std::int64_t>, std::string> acknowledged(
      const std::string& workspace_id, const std::string& device_id);
  std::expected<std::vector<SyncDeviceRegistration>, std::string> devices(
      const std::string& account_user_id);
  std::expected<std::optional<FakeShare>, std::string> share(const std::string& workspace_id,
                                                             const std::string& document_id);
  // Every product request the service received (control requests left out).
  std::expected<std::vector<RecordedRequest>, std::string> requests();
  std::expected<std::map<SyncOperation, std::size_t>, std::string> request_counts();
  std::expected<std::size_t, std::string> faults_fired();
  std::expected<std::vector<SyncFault>, std::string> pending_faults();
  // Murlo: as FakeSyncService's queue_murlo_change and set_murlo_has_more.
  std::expected<void, std::string> queue_murlo_change(const std::string& account_user_id,
                                                      const MurloFeedChange& change);
  std::expected<void, std::string> set_murlo_has_more(const std::string& account_user_id,
                                                      bool has_more);

 private:
  std::expected<std::string, std::string> call(net::HttpMethod method, const std::string& what,
                                               std::string body);

  FakeSyncEndpoint endpoint_;
  std::unique_ptr<net::HttpClient> client_;
};

// Starts `program` (the orbel-fake-sync executable) and waits until it listens; panics when it
// does not within 30 s. Destroying the object ends the process (SIGTERM) and waits for it.
class FakeSyncProcess {
 public:
  explicit FakeSyncProcess(const std::string& program);
  ~FakeSyncProcess();
  FakeSyncProcess(const FakeSyncProcess&) = delete;
  FakeSyncProcess& operator=(const FakeSyncProcess&) = delete;

  const FakeSyncEndpoint& endpoint() const { return endpoint_; }
  FakeSyncControl& control() { return *control_; }
  pid_t pid() const { return pid_; }
  // Sends SIGTERM and answers the exit status as waitpid gave it; later calls answer it again.
  // The service first waits for its clients' idle connections to close (at most 5 s): end the
  // devices first. `control()` must not be used after it.
  int stop();

 private:
  TempDir dir_{"orbel-fake-sync"};
  pid_t pid_ = -1;
  std::optional<int> status_;
  FakeSyncEndpoint endpoint_;
  std::unique_ptr<FakeSyncControl> control_;
};

}  // namespace orbel::testing
