// Sealing outbox entries for the push: what each kind becomes, that the sync device id is put
// into the sealed record, that sealing is deterministic, and what is refused.

#include "workspace_sync/outbound_change.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "orbel/core/base/time.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/storage/sync/sync_records.hpp"
#include "workspace_sync/inbound_change.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

using Kind = SyncError::Kind;

const std::string kUser = "user_1";
const std::string kWorkspace = "ws-remote-1";
// The local and sync device ids share no common form, so a search of the plaintext for one cannot
// match inside the other. The tests rely on that to see which id was sealed.
const std::string kSyncDevice = "sync-" + std::string(64, 'c');
const std::string kLocalDevice = "local-device-1";

// For literals that parse; the result is dereferenced unchecked.
core::Timestamp at(std::string_view text) { return *core::parse_rfc3339(text); }

// The version is fixed at 3 and shows up in the envelopes below. Changing the fill gives other key
// bytes under the same version.
WorkspaceKey test_key(std::uint8_t fill = 9) {
  std::array<std::uint8_t, kWorkspaceKeySize> bytes{};
  bytes.fill(fill);
  return WorkspaceKey(bytes, 3);
}

storage::SyncOutboxEntry entry_of(std::string_view kind, std::string object_id,
                                  core::JsonValue payload, std::int64_t sequence = 7) {
  storage::SyncOutboxEntry entry;
  // Derived from the object id, so object change-1 has the outbox id outbox-change-1 and the two
  // cannot be confused in a check.
  entry.outbox_id = "outbox-" + object_id;
  entry.workspace_id = "local-ws";
  entry.object_kind = std::string(kind);
  entry.object_id = std::move(object_id);
  // Defaults to 7, which the push change is expected to carry; zero and negative values are for
  // the refusal test.
  entry.device_sequence = sequence;
  entry.payload = std::move(payload);
  return entry;
}

// The record holds local ids throughout: the local workspace and the local device. Sealing has to
// replace the device id, which is what the tests look for.
core::ChangeSet change_set(std::vector<core::PatchOperation> operations) {
  core::ChangeSet change;
  change.id = "change-1";
  change.workspace_id = "local-ws";
  change.document_id = "doc-1";
  change.device_id = kLocalDevice;
  change.base_revision = 5;
  change.operations = std::move(operations);
  change.created_at = at("2025-03-01T08:30:00Z");
  return change;
}

core::PatchOperation status_to(core::DocumentStatus status) {
  // The status before is Active in each operation built here, so the cases differ in the target
  // status alone.
  return core::SetDocumentStatus{core::DocumentStatus::Active, status};
}

// The notebook id decides the schema version on sealing: absent gives 1, while any value gives 2,
// even the empty string.
storage::PulledDocumentSnapshot snapshot(std::optional<std::string> notebook_id) {
  storage::PulledDocumentSnapshot pulled;
  auto& s = pulled.snapshot;
  s.snapshot_id = "snap-1";
  s.document_id = "doc-2";
  s.revision = 4;
  s.document.id = "doc-2";
  s.document.workspace_id = "local-ws";
  s.document.notebook_id = std::move(notebook_id);
  s.document.title = "Title";
  s.document.revision = 4;
  s.document.created_at = at("2025-03-01T08:30:00Z");
  s.document.updated_at = at("2025-03-01T08:30:00Z");
  // Computed last, from the document as filled in above. A change to the document's blocks after
  // this line would leave the hash stale.
  s.blocks_hash = storage::document_blocks_sha256_hex(s.document);
  s.device_id = kLocalDevice;
  s.created_at = at("2025-03-01T08:30:00Z");
  return pulled;
}

// Its operation names a document and a notebook, yet the push change is expected to carry the
// mutation's own id as the document id.
storage::NotebookMutation notebook_mutation() {
  storage::NotebookMutation mutation;
  mutation.mutation_id = "mutation-1";
  mutation.workspace_id = "local-ws";
  mutation.device_id = kLocalDevice;
  mutation.created_at = at("2025-03-01T08:30:00Z");
  mutation.operation =
      storage::MoveNotebookDocuments{{"doc-1"}, "nb-1", at("2025-03-01T08:30:00Z")};
  return mutation;
}

// The purge id must equal the outbox entry's object id, so the refusal test passes another one
// here. The record has no device id field.
storage::PurgeDocument purge(std::string purge_id = "purge-1") {
  return storage::PurgeDocument{1, std::move(purge_id), "doc-3", at("2025-03-01T08:30:00Z")};
}

core::JsonValue value_of(std::string_view json) { return *core::parse_json(json); }

// Opens a sealed change as another device would (same user, workspace and key), answering the
// plaintext.
std::string open_sealed(const PushChange& change, const WorkspaceKey& key) {
  // The associated data is built again from this side's own constants rather than read from the
  // change. If sealing had bound other values, the digest comparison below would fail.
  auto aad = envelope_aad_json(kUser, kWorkspace, change.change_id, key.version(),
                               change.envelope.schema_version);
  EXPECT_TRUE(aad.has_value());
  EXPECT_EQ(change.envelope.aad_hash, core::sha256_hex(aad->bytes()));
  auto nonce = decode_sync_base64(change.envelope.nonce);
  auto sealed = decode_sync_base64(change.envelope.ciphertext);
  EXPECT_TRUE(nonce && sealed);
  // The digest covers the decoded bytes, tag included, and not the base64 text.
  EXPECT_EQ(change.ciphertext_hash, core::sha256_hex(*sealed));
  auto cipher = aes256_gcm_from_key(key.bytes());
  auto plaintext = cipher->open(*nonce, aad->bytes(), *sealed);
  EXPECT_TRUE(plaintext.has_value());
  // A failed decryption answers an empty string, which then fails to parse as JSON in the caller
  // instead of being dereferenced.
  return plaintext ? std::string(plaintext->text()) : std::string();
}

TEST(OutboundChange, EachKindBecomesItsPushChangeWithTheSyncDeviceIdSealedIn) {
  const WorkspaceKey key = test_key();
  // One outbox entry with the push change expected from it. The schema is expected in two places,
  // the envelope and the plaintext, and both are compared with the same value.
  struct Case {
    const char* name;
    storage::SyncOutboxEntry entry;
    PushObjectKind kind;
    std::string change_id;
    std::string document_id;
    std::int64_t base_revision;
    bool tombstone;
    bool purge;
    std::uint32_t schema;
    std::string plaintext_kind;
  };
  // The ids differ between entry and change on purpose. A snapshot's entry names the document
  // doc-2 while its change id is snap-1; a purge's document is doc-3. Base revision is 5 from the
  // change set, 4 from the snapshot's revision, and 0 for notebook mutations and purges. Archiving
  // does not set the tombstone flag, but deleting does, even when it comes after an archiving
  // operation.
  const std::vector<Case> cases = {
      {"change set", entry_of("changeset", "change-1", core::to_json_value(change_set({}))),
       PushObjectKind::ChangeSet, "change-1", "doc-1", 5, false, false, 1, "changeSet"},
      {"change set that archives",
       entry_of("changeset", "change-1",
                core::to_json_value(change_set({status_to(core::DocumentStatus::Archived)}))),
       PushObjectKind::ChangeSet, "change-1", "doc-1", 5, false, false, 1, "changeSet"},
      {"change set that deletes",
       entry_of("changeset", "change-1",
                core::to_json_value(change_set({status_to(core::DocumentStatus::Archived),
                                                status_to(core::DocumentStatus::Deleted)}))),
       PushObjectKind::ChangeSet, "change-1", "doc-1", 5, true, false, 1, "changeSet"},
      {"snapshot outside notebooks",
       entry_of("snapshot", "doc-2",
                value_of(storage::write_pulled_document_snapshot_json(snapshot(std::nullopt)))),
       PushObjectKind::Snapshot, "snap-1", "doc-2", 4, false, false, 1, "documentSnapshot"},
      {"snapshot in a notebook",
       entry_of("snapshot", "doc-2",
                value_of(storage::write_pulled_document_snapshot_json(snapshot("nb-1")))),
       PushObjectKind::Snapshot, "snap-1", "doc-2", 4, false, false, 2, "documentSnapshot"},
      {"snapshot with an empty notebook id",
       entry_of("snapshot", "doc-2",
                value_of(storage::write_pulled_document_snapshot_json(snapshot("")))),
       PushObjectKind::Snapshot, "snap-1", "doc-2", 4, false, false, 2, "documentSnapshot"},
      {"notebook mutation",
       entry_of("notebook", "mutation-1", core::to_json_value(notebook_mutation())),
       PushObjectKind::Notebook, "mutation-1", "mutation-1", 0, false, false, 2,
       "notebookMutation"},
      {"purge",
       entry_of("tombstone", "purge-1", value_of(storage::write_purge_document_json(purge()))),
       PushObjectKind::Tombstone, "purge-1", "doc-3", 0, true, true, 3, "documentPurge"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto prepared = build_push_change_payload(c.entry, kUser, kWorkspace, kSyncDevice, key);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().to_string();
    EXPECT_EQ(prepared->outbox_id, c.entry.outbox_id);
    EXPECT_EQ(prepared->kind, c.kind);
    const PushChange& change = prepared->change;
    EXPECT_EQ(change.change_id, c.change_id);
    // The entry's sequence passes through unchanged.
    EXPECT_EQ(change.device_sequence, 7);
    EXPECT_EQ(change.document_id, c.document_id);
    EXPECT_EQ(change.base_revision, c.base_revision);
    EXPECT_EQ(change.is_tombstone, c.tombstone);
    EXPECT_EQ(change.is_purge, c.purge);
    EXPECT_EQ(change.envelope.schema_version, c.schema);
    EXPECT_EQ(change.envelope.algorithm, "AES-256-GCM");
    EXPECT_EQ(change.envelope.key_version, 3u);
    // Counts base64 characters: 12 bytes encode to 16 characters with no padding.
    EXPECT_EQ(change.envelope.nonce.size(), 16u);

    const std::string plaintext = open_sealed(change, key);
    auto opened = core::parse_json(plaintext);
    ASSERT_TRUE(opened.has_value()) << plaintext;
    const auto& object = opened->as_object();
    // The version inside the sealed text must repeat the envelope's, because opening compares the
    // two and refuses a difference.
    EXPECT_EQ(object.find("schemaVersion")->as_number().as_u64(), c.schema);
    EXPECT_EQ(object.find("kind")->as_string(), c.plaintext_kind);
    // Checks the text itself, since the parsed object would not show that this member is written
    // first.
    EXPECT_TRUE(plaintext.starts_with("{\"schemaVersion\":")) << plaintext;
    // The record carries the sync device id, never the local one.
    EXPECT_EQ(plaintext.find(kLocalDevice), std::string::npos) << plaintext;
    // A purge record names no device, so there is nothing to find in it.
    if (c.kind != PushObjectKind::Tombstone) {
      // The quotes make this match the id as a complete JSON string rather than as part of a
      // longer one.
      EXPECT_NE(plaintext.find("\"" + kSyncDevice + "\""), std::string::npos) << plaintext;
    }
  }
}

// What another device pulls is what this one sealed: each kind opens into its record, with the
// sync device id in it.
TEST(OutboundChange, ASealedChangeOpensOnAnotherDeviceIntoItsRecord) {
  const WorkspaceKey key = test_key();
  const std::vector<storage::SyncOutboxEntry> entries = {
      entry_of("changeset", "change-1",
               core::to_json_value(change_set({status_to(core::DocumentStatus::Deleted)}))),
      entry_of("snapshot", "doc-2",
               value_of(storage::write_pulled_document_snapshot_json(snapshot("nb-1")))),
      entry_of("notebook", "mutation-1", core::to_json_value(notebook_mutation())),
      entry_of("tombstone", "purge-1", value_of(storage::write_purge_document_json(purge()))),
  };
  // Plays the service's part by hand: the fields of the sent change are copied into a pulled one,
  // which the real opening code then checks. A field lost or renamed between the two sides would
  // show up here.
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry.object_kind);
    auto prepared = build_push_change_payload(entry, kUser, kWorkspace, kSyncDevice, key);
    ASSERT_TRUE(prepared.has_value()) << prepared.error().to_string();
    const PushChange& sent = prepared->change;
    PulledChange pulled;
    // Must be at least 1, as opening refuses a sequence of 0.
    pulled.server_seq = 1;
    pulled.change_id = sent.change_id;
    pulled.device_id = kSyncDevice;
    pulled.device_sequence = sent.device_sequence;
    pulled.document_id = sent.document_id;
    pulled.base_revision = sent.base_revision;
    pulled.is_tombstone = sent.is_tombstone;
    pulled.is_purge = sent.is_purge;
    // The envelope travels with its ciphertext digest, and opening verifies both.
    pulled.encrypted = EncryptedObject{sent.envelope, sent.ciphertext_hash};
    auto opened = decrypt_inbound_change(kUser, kWorkspace, key, pulled);
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    // The record type held by the variant follows from the sealed kind, so each branch checks the
    // device id where that record keeps it.
    std::visit(
        [&](const auto& record) {
          using R = std::decay_t<decltype(record)>;
          // The branch is chosen at compile time because the record types have different members;
          // an ordinary if would not compile for all of them.
          if constexpr (std::is_same_v<R, core::ChangeSet>) {
            EXPECT_EQ(record.device_id, kSyncDevice);
            EXPECT_EQ(record.id, "change-1");
          } else if constexpr (std::is_same_v<R, storage::PulledDocumentSnapshot>) {
            EXPECT_EQ(record.snapshot.device_id, kSyncDevice);
            // The notebook id is optional, and comparing it with a string is true only when a
            // value is present and equal.
            EXPECT_EQ(record.snapshot.document.notebook_id, "nb-1");
          } else if constexpr (std::is_same_v<R, storage::NotebookMutation>) {
            EXPECT_EQ(record.device_id, kSyncDevice);
          } else if constexpr (std::is_same_v<R, storage::PurgeDocument>) {
            // Compared as a whole record: with no device id to replace, a purge must come back
            // exactly as it was queued.
            EXPECT_EQ(record, purge());
          } else {
            // Reached by a record type that no entry in this test seals, so arriving here means
            // that the kind was mixed up.
            ADD_FAILURE() << "a Murlo payload";
          }
        },
        opened->payload);
    // Moved to another workspace, it does not open.
    EXPECT_FALSE(decrypt_inbound_change(kUser, "ws-other", key, pulled).has_value());
  }
}

// Sealing takes no random input: the nonce is the same for the same entry, user, workspace, device
// and key. A retried push depends on this, since its request must repeat byte for byte to be
// recognised.
TEST(OutboundChange, SealingTheSameEntryAgainGivesTheSameBytes) {
  const auto entry = entry_of("changeset", "change-1", core::to_json_value(change_set({})));
  auto first = build_push_change_payload(entry, kUser, kWorkspace, kSyncDevice, test_key());
  // The key is constructed a second time, so equality cannot come from state kept in a shared key
  // object.
  auto second = build_push_change_payload(entry, kUser, kWorkspace, kSyncDevice, test_key());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->change, second->change);
  // The written form is compared as well, as this is what goes into the request body.
  EXPECT_EQ(write_push_change_json(first->change), write_push_change_json(second->change));
  // Another workspace, key or device gives another envelope.
  auto other_workspace = build_push_change_payload(entry, kUser, "ws-2", kSyncDevice, test_key());
  auto other_key = build_push_change_payload(entry, kUser, kWorkspace, kSyncDevice, test_key(1));
  auto other_device = build_push_change_payload(entry, kUser, kWorkspace,
                                                "sync-" + std::string(64, 'd'), test_key());
  ASSERT_TRUE(other_workspace && other_key && other_device);
  // The payload and key are unchanged here, so the nonce itself must depend on the workspace.
  EXPECT_NE(other_workspace->change.envelope.nonce, first->change.envelope.nonce);
  EXPECT_NE(other_key->change.ciphertext_hash, first->change.ciphertext_hash);
  // The device id is part of the sealed record, so a different one changes the plaintext and with
  // it the digest.
  EXPECT_NE(other_device->change.ciphertext_hash, first->change.ciphertext_hash);
}

TEST(OutboundChange, RefusedEntries) {
  const WorkspaceKey key = test_key();
  // A payload that seals without error elsewhere, so the cases using it are refused for their
  // sequence or kind and not for their content.
  const auto valid = core::to_json_value(change_set({}));
  struct Case {
    const char* name;
    storage::SyncOutboxEntry entry;
    Kind kind;
    // When left empty, the message is not examined and the error kind alone decides.
    std::string storage_message = {};
  };
  // Errors in the entry itself, its sequence or its kind, are protocol errors. A payload that does
  // not fit its kind, or a purge naming p-2 in an entry for purge-1, is a storage error, because
  // stored data disagrees with itself.
  const std::vector<Case> cases = {
      {"device sequence 0", entry_of("changeset", "change-1", valid, 0), Kind::Protocol},
      {"negative device sequence", entry_of("changeset", "change-1", valid, -3), Kind::Protocol},
      {"a blob", entry_of("blob", "blob-1", valid), Kind::Protocol},
      {"a kind in other case", entry_of("ChangeSet", "change-1", valid), Kind::Protocol},
      {"payload of another record", entry_of("changeset", "change-1", value_of("[1]")),
       Kind::Storage},
      {"purge naming another id",
       entry_of("tombstone", "purge-1", value_of(storage::write_purge_document_json(purge("p-2")))),
       Kind::Storage, "purge outbox identity mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto prepared = build_push_change_payload(c.entry, kUser, kWorkspace, kSyncDevice, key);
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().kind, c.kind) << prepared.error().to_string();
    if (!c.storage_message.empty()) {
      // Looks for the message inside the full error text, so words placed around it do not matter.
      EXPECT_NE(prepared.error().to_string().find(c.storage_message), std::string::npos)
          << prepared.error().to_string();
    }
  }
}

}  // namespace
}  // namespace orbel::desktop::workspace_sync
