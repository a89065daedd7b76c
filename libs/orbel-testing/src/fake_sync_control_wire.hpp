#pragma once
// The records of the fake sync service's control endpoint, shared by the endpoint and its
// client (fake_sync_control.hpp).
//
//   POST   /__control/tokens          TokenGrant                -> {}
//   POST   /__control/workspaces      {"userId"}                -> WorkspaceAnswer
//   GET    /__control/workspaces?userId=                        -> WorkspaceAnswer (id or null)
//   POST   /__control/recovery-keys   KeyGrant                  -> {} (404 for no workspace)
//   POST   /__control/claimed         {"claimed"}               -> {}
//   POST   /__control/faults          FaultRecord               -> {}
//   DELETE /__control/faults                                    -> {}
//   GET    /__control/changes?workspaceId=                      -> {"changes":[StoredChangeRecord]}
//   GET    /__control/acks?workspaceId=&deviceId=               -> {"serverSeq": n or null}
//   GET    /__control/requests                                  -> {"requests":[RequestRecord]}
//   GET    /__control/devices?userId=                           -> {"devices":[DeviceRecord]}
//   GET    /__control/shares?workspaceId=&documentId=           -> {"share": ShareRecord or null}
//   GET    /__control/counts                                    -> CountsAnswer
//   POST   /__control/murlo-changes   MurloChangeGrant          -> {}
//   POST   /__control/murlo-has-more  MurloHasMore              -> {}
// Every request carries "x-fake-sync-control: <token>".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fake_sync_wire.hpp"
#include "orbel/testing/fake_sync_service.hpp"

namespace orbel::testing::sync_fake {

struct TokenGrant {
  std::string token;
  std::string user_id;
};
struct UserRef {
  std::string user_id;
};
struct WorkspaceAnswer {
  std::optional<std::string> workspace_id;
};
struct KeyGrant {
  std::string workspace_id;
  std::string algorithm;
  std::uint32_t key_version = 0;
  std::string recovery_key;
};
struct ClaimedFlag {
  bool claimed = true;
};
struct FaultRecord {
  std::string kind;
  std::string operation = "any";
  std::int64_t count = 1;
  std::int64_t status = 503;
  std::string code;
  std::optional<std::string> retry_after;
  std::int64_t delay_ms = 0;
  bool applied = false;
};
// A stored change; the envelope travels as a JSON string holding its text, which a reader of
// nested JSON could not give back byte for byte.
struct StoredChangeRecord {
  std::int64_t server_seq = 0;
  std::string change_id;
  std::string device_id;
  std::int64_t device_sequence = 0;
  std::string document_id;
  std::int64_t base_revision = 0;
  bool is_tombstone = false;
  bool is_purge = false;
  std::string envelope_text;
  std::string ciphertext_hash;
};
struct ChangesAnswer {
  std::vector<StoredChangeRecord> changes;
};
struct AckAnswer {
  std::optional<std::int64_t> server_seq;
};
struct HeaderRecord {
  std::string name;
  std::string value;
};
struct RequestRecord {
  std::string method;
  std::string path;
  std::string query;
  std::vector<HeaderRecord> headers;
  std::string body;
};
struct RequestsAnswer {
  std::vector<RequestRecord> requests;
};
struct DeviceRecord {
  std::string device_id;
  std::string name;
  std::string platform;
  std::string app_version;
};
struct DevicesAnswer {
  std::vector<DeviceRecord> devices;
};
struct ShareRecord {
  std::string share_id;
  std::string document_id;
  std::string operation_id;
  std::string status;
  std::int64_t generation = 0;
  std::int64_t published_revision = 0;
  std::string published_at;
  std::string updated_at;
  std::string url;
  std::string markdown;
};
struct ShareAnswer {
  std::optional<ShareRecord> share;
};
struct CountRecord {
  std::string operation;
  std::uint64_t count = 0;
};
struct CountsAnswer {
  std::vector<CountRecord> counts;
  std::uint64_t faults_fired = 0;
  std::vector<FaultRecord> pending_faults;
};
// A change for an account's next Murlo sync; the envelope travels as its JSON text.
struct MurloChangeGrant {
  std::string user_id;
  std::string change_id;
  std::string document_id;
  std::string envelope_text;
  std::string ciphertext_hash;
  std::string device_id;  // empty: the service's own importer
};
struct MurloHasMore {
  std::string user_id;
  bool has_more = false;
};
struct Empty {};
// What the program writes to its ready file once it listens.
struct ReadyRecord {
  std::string origin;
  std::string ca_file;
  std::string control_token;
};

FaultRecord fault_record_of(const SyncFault& fault);
ShareRecord share_record_of(const FakeShare& share);
FakeShare share_of(const ShareRecord& record);
// None when the record names an unknown kind or operation, or a count below 1.
// Members left out (zero, empty) take SyncFault's defaults.
std::optional<SyncFault> fault_of(FaultRecord record);

}  // namespace orbel::testing::sync_fake

namespace orbel::core {

#define ORBEL_FAKE_SYNC_CODEC(Type) ORBEL_DECLARE_JSON_CODEC(::orbel::testing::sync_fake::Type)
ORBEL_FAKE_SYNC_CODEC(TokenGrant)
ORBEL_FAKE_SYNC_CODEC(UserRef)
ORBEL_FAKE_SYNC_CODEC(WorkspaceAnswer)
ORBEL_FAKE_SYNC_CODEC(KeyGrant)
ORBEL_FAKE_SYNC_CODEC(ClaimedFlag)
ORBEL_FAKE_SYNC_CODEC(FaultRecord)
ORBEL_FAKE_SYNC_CODEC(StoredChangeRecord)
ORBEL_FAKE_SYNC_CODEC(ChangesAnswer)
ORBEL_FAKE_SYNC_CODEC(AckAnswer)
ORBEL_FAKE_SYNC_CODEC(HeaderRecord)
ORBEL_FAKE_SYNC_CODEC(RequestRecord)
ORBEL_FAKE_SYNC_CODEC(RequestsAnswer)
ORBEL_FAKE_SYNC_CODEC(DeviceRecord)
ORBEL_FAKE_SYNC_CODEC(DevicesAnswer)
ORBEL_FAKE_SYNC_CODEC(ShareRecord)
ORBEL_FAKE_SYNC_CODEC(ShareAnswer)
ORBEL_FAKE_SYNC_CODEC(CountRecord)
ORBEL_FAKE_SYNC_CODEC(CountsAnswer)
ORBEL_FAKE_SYNC_CODEC(MurloChangeGrant)
ORBEL_FAKE_SYNC_CODEC(MurloHasMore)
ORBEL_FAKE_SYNC_CODEC(Empty)
ORBEL_FAKE_SYNC_CODEC(ReadyRecord)
#undef ORBEL_FAKE_SYNC_CODEC

}  // namespace orbel::core
