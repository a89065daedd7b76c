/*
 * Drives a fake sync service that runs as a separate process. The process class spawns the
 * program, waits for the ready file in which the service publishes its origin, CA file and control
 * token, then builds a control client from them. The client's methods turn into JSON requests
 * under the service's control path, through one shared call function, and translate wire records
 * into the test library's types. Failures come back as strings in std::expected, except that a
 * failed start panics.
 */
#include "orbel/testing/fake_sync_control.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "fake_sync_control_wire.hpp"
#include "orbel/core/base/panic.hpp"
#include "orbel/core/base/try.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/testing/wait.hpp"

// POSIX leaves this declaration to the program; it is passed to posix_spawn so that the child gets
// this process's environment.
extern char** environ;

namespace orbel::testing {

using namespace sync_fake;

namespace {

// Encodes bytes, not characters, for use in query values: "a b/c" becomes "a%20b%2Fc", and a
// two-byte UTF-8 letter becomes two escapes.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a signed byte of 0x80 or above would give a negative index into
  // kHex.
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '*';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

template <class T>
std::expected<T, std::string> decode(const std::string& text) {
  auto parsed = core::read_json<T>(text);
  if (!parsed) return std::unexpected("unreadable control answer: " + parsed.error().message());
  return std::move(*parsed);
}

}  // namespace

// A file that doesn't exist yet and one that doesn't parse both come back as errors, which the
// process constructor takes as "not ready yet" and tries again.
std::expected<FakeSyncEndpoint, std::string> read_fake_sync_ready_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected("no ready file at " + path);
  std::stringstream text;
  text << file.rdbuf();
  auto ready = ORBEL_TRY(decode<ReadyRecord>(text.str()));
  return FakeSyncEndpoint{ready.origin, ready.ca_file, ready.control_token};
}

// Writes beside the target and renames, so a reader polling the path finds either no new file or a
// complete one. The temporary file shares the directory because a rename works within one file
// system.
bool write_fake_sync_ready_file(const std::string& path, const FakeSyncEndpoint& endpoint) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << core::to_json_string(
        ReadyRecord{endpoint.origin, endpoint.ca_file, endpoint.control_token});
    // Flushing here brings a failed write to light before the rename could publish a partial file;
    // the end of the block then closes the stream.
    if (!file.flush()) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

// --- the control client --------------------------------------------------------------------

FakeSyncControl::FakeSyncControl(FakeSyncEndpoint endpoint) : endpoint_(std::move(endpoint)) {
  net::HttpClientOptions options;
  options.ca_file = endpoint_.ca_file;
  // 256 shifted left by 20 is 268435456 bytes, or 256 MiB. The limit is generous because one
  // answer can carry the whole list of recorded requests with their bodies, or all the returned
  // changes of a workspace.
  options.max_response_bytes = 256u << 20;
  client_ = std::make_unique<net::HttpClient>(options);
}

// Transport failures and statuses other than 200 both become error strings, the latter with the
// service's own text. Callers therefore see a body from a 200 answer alone.
std::expected<std::string, std::string> FakeSyncControl::call(net::HttpMethod method,
                                                              const std::string& what,
                                                              std::string body) {
  net::HttpRequest request;
  request.method = method;
  // The origin has to end in a slash, since none is added here. Any query in what must already be
  // encoded by the caller.
  request.url = endpoint_.origin + "__control/" + what;
  request.headers.push_back({"x-fake-sync-control", endpoint_.control_token});
  // An empty body means a request without content, as the Get and Delete calls make, so no content
  // type is declared.
  if (!body.empty()) request.headers.push_back({"content-type", "application/json"});
  request.body = std::move(body);
  auto response = client_->send(request, {});
  if (!response) return std::unexpected("control request failed: " + response.error().message);
  if (response->status != 200) {
    return std::unexpected("control request answered " + std::to_string(response->status) + " " +
                           response->body);
  }
  return std::move(response->body);
}

// As with the other methods that return void, the answer's body is dropped; a 200 status is the
// whole proof of success.
std::expected<void, std::string> FakeSyncControl::accept_token(const std::string& token,
                                                               const std::string& account_user_id) {
  ORBEL_TRY(call(net::HttpMethod::Post, "tokens",
                 core::to_json_string(TokenGrant{token, account_user_id})));
  return {};
}

// Unlike workspace_of, this posts and treats an answer without a workspace as an error, so a
// caller that gets a value has an id to work with.
std::expected<std::string, std::string> FakeSyncControl::ensure_workspace(
    const std::string& account_user_id) {
  const auto body = ORBEL_TRY(
      call(net::HttpMethod::Post, "workspaces", core::to_json_string(UserRef{account_user_id})));
  auto answer = ORBEL_TRY(decode<WorkspaceAnswer>(body));
  if (!answer.workspace_id) return std::unexpected("the service made no workspace");
  return *answer.workspace_id;
}

// Having no workspace is a successful result here: the outer value is present and the inner
// optional is empty. An error means that the question itself failed.
std::expected<std::optional<std::string>, std::string> FakeSyncControl::workspace_of(
    const std::string& account_user_id) {
  const auto body = ORBEL_TRY(
      call(net::HttpMethod::Get, "workspaces?userId=" + percent_encode(account_user_id), ""));
  return ORBEL_TRY(decode<WorkspaceAnswer>(body)).workspace_id;
}

std::expected<void, std::string> FakeSyncControl::set_recovery_key(const std::string& workspace_id,
                                                                   const RecoveryKey& key) {
  ORBEL_TRY(call(net::HttpMethod::Post, "recovery-keys",
                 core::to_json_string(
                     KeyGrant{workspace_id, key.algorithm, key.key_version, key.recovery_key})));
  return {};
}

std::expected<void, std::string> FakeSyncControl::set_claimed(bool claimed) {
  ORBEL_TRY(call(net::HttpMethod::Post, "claimed", core::to_json_string(ClaimedFlag{claimed})));
  return {};
}

// The fault crosses the process boundary as a wire record; pending_faults makes the reverse
// conversion, so a new kind of fault needs both directions.
std::expected<void, std::string> FakeSyncControl::inject(const SyncFault& fault) {
  ORBEL_TRY(call(net::HttpMethod::Post, "faults", core::to_json_string(fault_record_of(fault))));
  return {};
}

std::expected<void, std::string> FakeSyncControl::clear_faults() {
  ORBEL_TRY(call(net::HttpMethod::Delete, "faults", ""));
  return {};
}

std::expected<std::vector<StoredSyncChange>, std::string> FakeSyncControl::changes(
    const std::string& workspace_id) {
  const auto body = ORBEL_TRY(
      call(net::HttpMethod::Get, "changes?workspaceId=" + percent_encode(workspace_id), ""));
  std::vector<StoredSyncChange> out;
  for (auto& change : ORBEL_TRY(decode<ChangesAnswer>(body)).changes) {
    // Filled by position, so this order has to follow the field order of StoredSyncChange.
    // Swapping two fields of the same type would still compile.
    out.push_back({change.server_seq, change.change_id, change.device_id, change.device_sequence,
                   change.document_id, change.base_revision, change.is_tombstone, change.is_purge,
                   change.envelope_text, change.ciphertext_hash});
  }
  return out;
}

// An answer without a sequence number gives an empty optional, which keeps "nothing acknowledged"
// apart from a sequence number of 0.
std::expected<std::optional<std::int64_t>, std::string> FakeSyncControl::acknowledged(
    const std::string& workspace_id, const std::string& device_id) {
  const auto body = ORBEL_TRY(call(
      net::HttpMethod::Get,
      "acks?workspaceId=" + percent_encode(workspace_id) + "&deviceId=" + percent_encode(device_id),
      ""));
  return ORBEL_TRY(decode<AckAnswer>(body)).server_seq;
}

// Rebuilds the same record type that FakeHttpServer produces, but form_parts and remote_port
// aren't filled from the wire, so tests can't rely on them here.
std::expected<std::vector<RecordedRequest>, std::string> FakeSyncControl::requests() {
  const auto body = ORBEL_TRY(call(net::HttpMethod::Get, "requests", ""));
  std::vector<RecordedRequest> out;
  for (auto& record : ORBEL_TRY(decode<RequestsAnswer>(body)).requests) {
    RecordedRequest request;
    request.method = std::move(record.method);
    request.path = std::move(record.path);
    request.query = std::move(record.query);
    for (auto& header : record.headers) {
      request.headers.push_back({std::move(header.name), std::move(header.value)});
    }
    request.body = std::move(record.body);
    out.push_back(std::move(request));
  }
  return out;
}

std::expected<std::vector<SyncDeviceRegistration>, std::string> FakeSyncControl::devices(
    const std::string& account_user_id) {
  const auto body = ORBEL_TRY(
      call(net::HttpMethod::Get, "devices?userId=" + percent_encode(account_user_id), ""));
  std::vector<SyncDeviceRegistration> out;
  for (auto& device : ORBEL_TRY(decode<DevicesAnswer>(body)).devices) {
    out.push_back({device.device_id, device.name, device.platform, device.app_version});
  }
  return out;
}

// A document without a share gives success with an empty optional; failed requests and unreadable
// answers are errors.
std::expected<std::optional<FakeShare>, std::string> FakeSyncControl::share(
    const std::string& workspace_id, const std::string& document_id) {
  const auto body = ORBEL_TRY(call(net::HttpMethod::Get,
                                   "shares?workspaceId=" + percent_encode(workspace_id) +
                                       "&documentId=" + percent_encode(document_id),
                                   ""));
  const auto answer = ORBEL_TRY(decode<ShareAnswer>(body));
  if (!answer.share) return std::nullopt;
  return share_of(*answer.share);
}

// An operation that the answer doesn't list has no entry in the map, so a lookup must allow for
// its absence instead of expecting a zero.
std::expected<std::map<SyncOperation, std::size_t>, std::string> FakeSyncControl::request_counts() {
  const auto body = ORBEL_TRY(call(net::HttpMethod::Get, "counts", ""));
  std::map<SyncOperation, std::size_t> out;
  for (const auto& count : ORBEL_TRY(decode<CountsAnswer>(body)).counts) {
    const auto operation = sync_operation_from_name(count.operation);
    // A name this side doesn't know fails the whole call, so a mismatch between service and client
    // shows up instead of quietly losing a count.
    if (!operation) return std::unexpected("unknown operation " + count.operation);
    out[*operation] = count.count;
  }
  return out;
}

// The counts answer also carries the fired total and the pending faults, so this method and
// pending_faults ask the same route and each pick one field.
std::expected<std::size_t, std::string> FakeSyncControl::faults_fired() {
  const auto body = ORBEL_TRY(call(net::HttpMethod::Get, "counts", ""));
  return ORBEL_TRY(decode<CountsAnswer>(body)).faults_fired;
}

std::expected<std::vector<SyncFault>, std::string> FakeSyncControl::pending_faults() {
  const auto body = ORBEL_TRY(call(net::HttpMethod::Get, "counts", ""));
  std::vector<SyncFault> out;
  for (const auto& record : ORBEL_TRY(decode<CountsAnswer>(body)).pending_faults) {
    auto fault = fault_of(record);
    // One record that can't be converted discards the list; a shortened list would look as if that
    // fault had already fired.
    if (!fault) return std::unexpected("unreadable fault " + record.kind);
    out.push_back(std::move(*fault));
  }
  return out;
}

std::expected<void, std::string> FakeSyncControl::queue_murlo_change(
    const std::string& account_user_id, const MurloFeedChange& change) {
  // The account id comes first and the change's fields follow by position, in the order
  // MurloChangeGrant declares them.
  ORBEL_TRY(call(net::HttpMethod::Post, "murlo-changes",
                 core::to_json_string(MurloChangeGrant{account_user_id, change.change_id,
                                                       change.document_id, change.envelope,
                                                       change.ciphertext_hash, change.device_id})));
  return {};
}

std::expected<void, std::string> FakeSyncControl::set_murlo_has_more(
    const std::string& account_user_id, bool has_more) {
  ORBEL_TRY(call(net::HttpMethod::Post, "murlo-has-more",
                 core::to_json_string(MurloHasMore{account_user_id, has_more})));
  return {};
}

// --- the process ---------------------------------------------------------------------------

FakeSyncProcess::FakeSyncProcess(const std::string& program) {
  const std::string ready = dir_ / "ready.json";
  std::vector<std::string> args{program, ready};
  std::vector<char*> argv;
  // argv holds pointers into the strings of args, so args must neither grow nor go away before the
  // spawn. The null pointer added next marks the end of the list.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // posix_spawn returns the error number itself, with 0 for success, and takes program as a path
  // without searching PATH.
  if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    orbel::panic("could not start " + program);
  }
  std::expected<FakeSyncEndpoint, std::string> endpoint = std::unexpected("not started");
  const bool listening = eventually(
      [&] {
        // Each attempt overwrites the last result, so after a timeout endpoint holds the latest
        // reason, which goes into the panic message.
        endpoint = read_fake_sync_ready_file(ready);
        return endpoint.has_value();
      },
      std::chrono::seconds(30), std::chrono::milliseconds(10));
  if (!listening) {
    // Ends and reaps the child before the panic, so that a service that failed to get ready isn't
    // left running. control_ is still null here, and resetting it does nothing.
    stop();
    orbel::panic("the fake sync service did not start: " + endpoint.error());
  }
  endpoint_ = *endpoint;
  control_ = std::make_unique<FakeSyncControl>(endpoint_);
}

FakeSyncProcess::~FakeSyncProcess() { stop(); }

// May be called repeatedly: the first call stores the status and later ones return it, which keeps
// the destructor from signalling a process id that has been reaped and perhaps reused. The result
// is the raw wait status, to be read with WIFEXITED and WEXITSTATUS; on Linux an exit code of 3
// appears as 768.
int FakeSyncProcess::stop() {
  if (status_) return *status_;
  control_.reset();  // its idle connection would hold the service's shutdown up
  int status = 0;
  ::kill(pid_, SIGTERM);
  // A signal arriving in this process can interrupt the wait, so EINTR starts it again. There is
  // no time limit: the call lasts until the child has exited.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  return status;
}

}  // namespace orbel::testing
