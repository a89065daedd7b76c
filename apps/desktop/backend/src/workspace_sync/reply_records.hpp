#pragma once
// The records into which the sync service's reply bodies are read, and their strict readers.
//
// Reading is structural only (shape and JSON types; values are checked by the steps that use a
// record):
// - the body is one JSON value with only space, tab, line feed and carriage return around it;
// - a record is an object (members in any order, names compared after unescaping) or, except
//   `PulledChange`, the array of all its values in declared order (no more, no fewer);
// - every field is required unless it says otherwise; a known key given twice, null, or a value
//   of another JSON type refuses the body; integers take no fraction, exponent or "-0" and must
//   fit their width;
// - a member of an unknown name is skipped after a well-formedness check that has no depth
//   limit and uses no recursion; except in `RecoveryKeyResponse`, which refuses it, and in
//   `PulledChange`, which holds it back (and so counts its depth) before dropping it;
// - records and held-back values nest at most 127 levels, counting the outermost value.
// Any failure is SyncError::Protocol; no part of a record is handed out.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/json/json_codec.hpp"
#include "workspace_sync/envelope.hpp"
#include "workspace_sync/sync_error.hpp"

namespace orbel::desktop::workspace_sync {

// A text that is overwritten with zeros over its whole capacity when released or moved from.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string text) noexcept : text_(std::move(text)) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  ~SecretText() { wipe(); }

  const std::string& text() const noexcept { return text_; }
  // For a reader that decodes straight into the buffer.
  std::string& buffer() noexcept { return text_; }
  void wipe() noexcept;

 private:
  std::string text_;
};

struct ClaimWorkspaceResponse {
  std::string workspace_id;
  bool claimed = false;
};

struct RegisterDeviceResponse {
  std::string id;
};

// Unknown members refused. The key text is wiped when the record is released.
struct RecoveryKeyResponse {
  std::string algorithm;
  std::uint32_t key_version = 0;
  SecretText recovery_key;
};

struct PushReceipt {
  std::string change_id;
  std::int64_t server_seq = 0;
  bool duplicate = false;
};

struct PushResponse {
  std::vector<PushReceipt> receipts;
  std::int64_t latest_server_seq = 0;
};

// Object form only; "isPurge" defaults to false; "envelope" and "ciphertextHash" stand beside
// the other members and form `encrypted`.
struct PulledChange {
  std::int64_t server_seq = 0;
  std::string change_id;
  std::string device_id;
  std::int64_t device_sequence = 0;
  std::string document_id;
  std::int64_t base_revision = 0;
  bool is_tombstone = false;
  bool is_purge = false;
  EncryptedObject encrypted;
};

struct PullResponse {
  std::vector<PulledChange> changes;
  std::int64_t latest_server_seq = 0;
  bool has_more = false;
};

struct AckResponse {
  std::int64_t server_seq = 0;
};

// Each reads the whole body as its record.
SyncResult<ClaimWorkspaceResponse> read_claim_workspace_response(std::string_view body);
SyncResult<RegisterDeviceResponse> read_register_device_response(std::string_view body);
SyncResult<RecoveryKeyResponse> read_recovery_key_response(std::string_view body);
SyncResult<PushResponse> read_push_response(std::string_view body);
SyncResult<PullResponse> read_pull_response(std::string_view body);
SyncResult<AckResponse> read_ack_response(std::string_view body);

}  // namespace orbel::desktop::workspace_sync

namespace orbel::core {
// Read as an element of "changes" (object form only); written in the declared member order.
ORBEL_DECLARE_JSON_CODEC(desktop::workspace_sync::PulledChange)
}  // namespace orbel::core
