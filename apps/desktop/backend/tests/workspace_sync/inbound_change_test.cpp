// Opening pulled changes: the order of the checks and the error each tampering gives.

#include "workspace_sync/inbound_change.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "orbel/core/crypto/base64.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "workspace_sync/payload_fixtures.hpp"

namespace orbel::desktop::workspace_sync {
namespace {

using namespace workspace_sync::testing;
using Kind = SyncError::Kind;

// Different seeds give different key bytes under the same version, so a test can vary either one
// alone.
WorkspaceKey key_of(std::uint8_t seed, std::uint32_t version = 2) {
  std::array<std::uint8_t, 32> bytes{};
  // Seed 1 gives the bytes 3, 4, up to 34, and seed 2 gives 6, 7, up to 37; the cast keeps the low
  // eight bits for larger seeds.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed * 3 + i);
  return WorkspaceKey(bytes, version);
}

// What goes into a sealed change. The defaults form a change that opens for user u1 and workspace
// w1, so a test sets just the field it is about.
struct Seal {
  std::string kind = "changeSet";
  std::string payload = change_set_json();
  std::uint32_t schema = 1;
  std::string change_id = "c1";
  std::string user = "u1";
  std::string workspace = "w1";
  std::uint32_t plaintext_schema = 0;  // 0: the envelope's
  std::string raw_plaintext;           // used instead of the written plaintext when set
};

// A pulled change carrying `seal` sealed with key 1 (version 2).
PulledChange sealed_change(const Seal& seal) {
  const WorkspaceKey key = key_of(1);
  // The schema inside the plaintext follows the envelope's unless overridden, which lets a test
  // make the two disagree while the encryption stays valid.
  SecretBytes plaintext = write_inbound_plaintext(
      seal.plaintext_schema != 0 ? seal.plaintext_schema : seal.schema, seal.kind, seal.payload);
  // An empty kind selects the raw text too, even when that is empty. It is the way to ask for a
  // plaintext of no bytes, since an empty raw text alone means that the written plaintext is kept.
  if (!seal.raw_plaintext.empty() || seal.kind.empty()) {
    plaintext = SecretBytes::with_capacity(seal.raw_plaintext.size());
    plaintext.append(seal.raw_plaintext);
  }
  auto encrypted =
      seal_envelope(key, seal.user, seal.workspace, seal.change_id, seal.schema, plaintext.bytes());
  EXPECT_TRUE(encrypted);
  PulledChange change;
  // The metadata around the envelope is valid in every field, so a refusal after tampering comes
  // from the one field that was changed.
  change.server_seq = 7;
  change.change_id = seal.change_id;
  change.device_id = "sync-device";
  change.device_sequence = 3;
  change.document_id = "doc1";
  change.base_revision = 4;
  change.encrypted = *encrypted;
  return change;
}

// Opens as the account and workspace that Seal uses by default. The key arguments default to the
// sealing key, and changing one of them gives a wrong key or a wrong version.
SyncResult<DecryptedPulledChange> open(PulledChange change, std::uint8_t key_seed = 1,
                                       std::uint32_t key_version = 2) {
  return decrypt_inbound_change("u1", "w1", key_of(key_seed, key_version), std::move(change));
}

// Dereferences the result unchecked, so the text must be valid base64.
std::vector<std::uint8_t> decoded(std::string_view text) { return *core::base64_decode(text); }

// The ciphertext replaced by `bytes`, with its digest recomputed when `rehash`.
void set_ciphertext(PulledChange& change, const std::vector<std::uint8_t>& bytes, bool rehash) {
  // Keeping the old digest makes the digest check fail; recomputing it lets the change pass that
  // check and reach the cipher, where the tag has to catch the alteration.
  change.encrypted.envelope.ciphertext = core::base64_encode(bytes);
  if (rehash) change.encrypted.ciphertext_hash = core::sha256_hex(bytes);
}

TEST(InboundChange, OpensASealedChangeAndKeepsItAsPulled) {
  const PulledChange pulled = sealed_change({});
  auto opened = open(pulled);
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(opened->change.change_id, "c1");
  // The envelope and its digest come back unchanged next to the decoded payload, so a caller still
  // has the change as the service sent it.
  EXPECT_EQ(opened->change.encrypted, pulled.encrypted);
  ASSERT_TRUE(std::holds_alternative<core::ChangeSet>(opened->payload));
  EXPECT_EQ(std::get<core::ChangeSet>(opened->payload).device_id, "sync-device");

  // The payload's own id is not compared with the change's: the pull step does that.
  Seal other_id;
  // The payload's id becomes "another" while the pulled change keeps c1.
  other_id.payload = change_set_json("another");
  auto unchanged = open(sealed_change(other_id));
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(std::get<core::ChangeSet>(unchanged->payload).id, "another");
}

TEST(InboundChange, KindsAtTheirSchemaVersions) {
  struct Row {
    std::string kind;
    std::string payload;
    std::uint32_t schema;
    bool opens;
  };
  // Pairs a kind with versions on both sides of its lower bound: a notebook mutation is refused at
  // 1 and opens at 2, a purge is refused at 2 and opens at 3. Kind names are matched with case,
  // and a known kind does not help a payload of another shape.
  const Row rows[] = {
      {"changeSet", change_set_json(), 3, true},
      {"documentSnapshot", snapshot_json(true), 2, true},
      {"documentSnapshot", snapshot_json(), 1, true},
      {"notebookMutation", notebook_create_json(), 1, false},
      {"notebookMutation", notebook_create_json(), 2, true},
      {"notebookMutation", notebook_move_json(), 3, true},
      {"documentPurge", purge_json(), 2, false},
      {"documentPurge", purge_json(), 3, true},
      {"murlo_import", murlo_import_json(), 1, true},
      {"murlo_source_unavailable", murlo_source_unavailable_json(), 3, true},
      {"murlo_source_unavailable", murlo_import_json(), 2, false},
      {"changeset", change_set_json(), 1, false},
      {"documentPurge", change_set_json(), 3, false},  // a payload that is not its kind's record
      {"changeSet", "null", 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind + " at " + std::to_string(row.schema));
    Seal seal;
    seal.kind = row.kind;
    seal.payload = row.payload;
    seal.schema = row.schema;
    // The sealing is valid in every row, so a refusal can only come from reading the kind, schema
    // and payload after decryption.
    auto opened = open(sealed_change(seal));
    EXPECT_EQ(opened.has_value(), row.opens);
    if (!opened) {
      EXPECT_EQ(opened.error().kind, Kind::Protocol);
    }
  }
}

TEST(InboundChange, EachTamperingGivesItsError) {
  struct Case {
    std::string_view why;
    std::function<void(PulledChange&)> tamper;
    Kind expected;
  };
  // Taken from a change sealed with the same defaults as those tampered with below, so the digest
  // is the right one apart from its letter case. Sealing with other values would turn this into a
  // test of a wrong digest.
  const std::string upper_aad = [] {
    std::string hash = sealed_change({}).encrypted.envelope.aad_hash;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hash;
  }();
  const std::vector<Case> cases = {
      {"serverSeq 0", [](PulledChange& c) { c.server_seq = 0; }, Kind::Protocol},
      {"deviceSequence 0", [](PulledChange& c) { c.device_sequence = 0; }, Kind::Protocol},
      {"baseRevision -1", [](PulledChange& c) { c.base_revision = -1; }, Kind::Protocol},
      {"device id with a slash", [](PulledChange& c) { c.device_id = "a/b"; }, Kind::Protocol},
      {"empty document id", [](PulledChange& c) { c.document_id = ""; }, Kind::Protocol},
      {"document id of 161", [](PulledChange& c) { c.document_id = std::string(161, 'd'); },
       Kind::Protocol},
      {"change id with a space", [](PulledChange& c) { c.change_id = "c 1"; }, Kind::Protocol},
      {"schema 0", [](PulledChange& c) { c.encrypted.envelope.schema_version = 0; },
       Kind::Protocol},
      {"algorithm in lower case",
       [](PulledChange& c) { c.encrypted.envelope.algorithm = "aes-256-gcm"; }, Kind::Protocol},
      {"another key version", [](PulledChange& c) { c.encrypted.envelope.key_version = 3; },
       Kind::Protocol},
      {"aadHash in upper case (right value)",
       [&](PulledChange& c) { c.encrypted.envelope.aad_hash = upper_aad; }, Kind::Protocol},
      {"ciphertextHash short", [](PulledChange& c) { c.encrypted.ciphertext_hash.pop_back(); },
       Kind::Protocol},
      {"nonce of 11 bytes",
       [](PulledChange& c) {
         // Base64 turns 11 bytes into 16 characters, the same length as for the 12 bytes wanted,
         // so the text length cannot reveal this case; the decoded length has to be checked.
         c.encrypted.envelope.nonce = core::base64_encode(std::vector<std::uint8_t>(11, 1));
       },
       Kind::Protocol},
      {"nonce of 13 bytes",
       [](PulledChange& c) {
         // One byte above the size wanted: 13 bytes encode to 20 characters.
         c.encrypted.envelope.nonce = core::base64_encode(std::vector<std::uint8_t>(13, 1));
       },
       Kind::Protocol},
      {"ciphertext with a line break",
       [](PulledChange& c) { c.encrypted.envelope.ciphertext.insert(4, "\n"); }, Kind::Protocol},
      // The text limit is checked before decoding: the largest text decodes (and then fails
      // its digest), one block more is refused as it stands.
      {"ciphertext of 24 MiB of text",
       [](PulledChange& c) { c.encrypted.envelope.ciphertext = std::string(25'165'824, 'A'); },
       Kind::Integrity},
      {"ciphertext above 24 MiB of text",
       [](PulledChange& c) { c.encrypted.envelope.ciphertext = std::string(25'165'828, 'A'); },
       Kind::Protocol},
      {"ciphertext shorter than the tag",
       [](PulledChange& c) { set_ciphertext(c, std::vector<std::uint8_t>(15, 9), true); },
       Kind::Integrity},
      {"ciphertext altered, digest kept",
       [](PulledChange& c) {
         auto bytes = decoded(c.encrypted.envelope.ciphertext);
         // Flipping one bit always yields a different byte, so the case never depends on what the
         // ciphertext happens to be.
         bytes[0] ^= 1;
         set_ciphertext(c, bytes, false);
       },
       Kind::Integrity},
      {"ciphertext altered, digest recomputed",
       [](PulledChange& c) {
         auto bytes = decoded(c.encrypted.envelope.ciphertext);
         bytes[0] ^= 1;
         // The digest now agrees with the altered bytes, which shows that the digest alone does
         // not authenticate a change: the cipher's tag does.
         set_ciphertext(c, bytes, true);
       },
       Kind::Decryption},
      {"tag altered, digest recomputed",
       [](PulledChange& c) {
         auto bytes = decoded(c.encrypted.envelope.ciphertext);
         // The tag stands at the end of the sealed bytes, so changing the last byte touches the
         // tag and leaves the encrypted text as it was.
         bytes.back() ^= 0x80;
         set_ciphertext(c, bytes, true);
       },
       Kind::Decryption},
      {"nonce altered",
       [](PulledChange& c) {
         auto bytes = decoded(c.encrypted.envelope.nonce);
         // The nonce is covered neither by the ciphertext digest nor by the digest of the
         // associated data, so this passes both and fails in the cipher. The length stays right,
         // which keeps the earlier shape check satisfied.
         bytes[5] ^= 1;
         c.encrypted.envelope.nonce = core::base64_encode(bytes);
       },
       Kind::Decryption},
      {"aadHash of other data",
       [](PulledChange& c) { c.encrypted.envelope.aad_hash = core::sha256_hex("other"); },
       Kind::Integrity},
      {"envelope moved to another change id", [](PulledChange& c) { c.change_id = "c2"; },
       Kind::Integrity},
      {"schema version raised within the supported ones",
       [](PulledChange& c) { c.encrypted.envelope.schema_version = 2; }, Kind::Integrity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Each case starts from a newly sealed change, so no tampering carries over to the next.
    PulledChange change = sealed_change({});
    c.tamper(change);
    auto opened = open(std::move(change));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, c.expected) << opened.error().to_string();
  }
}

TEST(InboundChange, BindingToAccountWorkspaceAndKey) {
  const PulledChange change = sealed_change({});
  // The associated data is rebuilt from the caller's user and workspace. With u2 in place of u1
  // its digest differs from the envelope's, which is reported as an integrity error before any
  // decryption.
  auto other_user = decrypt_inbound_change("u2", "w1", key_of(1), change);
  ASSERT_FALSE(other_user);
  EXPECT_EQ(other_user.error().kind, Kind::Integrity);
  auto other_workspace = decrypt_inbound_change("u1", "w2", key_of(1), change);
  ASSERT_FALSE(other_workspace);
  EXPECT_EQ(other_workspace.error().kind, Kind::Integrity);
  // The right version with other key bytes.
  auto wrong_key = open(change, 2);
  // Account, workspace and version all match here, so the digests pass and the tag is the first
  // thing to disagree.
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().kind, Kind::Decryption);
  // The key's version decides, not the envelope's.
  auto wrong_version = open(change, 1, 3);
  // The envelope says version 2 and the key offered says 3. The bytes are the right ones, so the
  // refusal rests on the version number alone.
  ASSERT_FALSE(wrong_version);
  EXPECT_EQ(wrong_version.error().kind, Kind::Protocol);
}

TEST(InboundChange, UpgradeIsReportedBeforeAnyOtherEnvelopeCheck) {
  PulledChange change = sealed_change({});
  // Schema 4 is above the highest version that opens in these tests. The algorithm and nonce are
  // broken as well, and either would give a protocol error if it were looked at first.
  change.encrypted.envelope.schema_version = 4;
  change.encrypted.envelope.algorithm = "ChaCha20";
  change.encrypted.envelope.nonce = "";
  auto opened = open(std::move(change));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, Kind::UpgradeRequired);
  // The error carries the version that was met, so a caller can tell which one is needed.
  EXPECT_EQ(opened.error().version, 4u);
  // Metadata checks still come first.
  PulledChange early = sealed_change({});
  early.encrypted.envelope.schema_version = 4;
  // Two faults at once: the zero sequence must win over the upgrade, which fixes the order as
  // metadata, then schema version, then the rest of the envelope.
  early.server_seq = 0;
  EXPECT_EQ(open(std::move(early)).error().kind, Kind::Protocol);
}

TEST(InboundChange, IdentifierBoundsAndPlaintextShape) {
  Seal longest;
  // The bound is inclusive: 160 characters open and 161 do not. Sealing accepts both, so the
  // refusal belongs to the opening side.
  longest.change_id = std::string(160, 'a');
  EXPECT_TRUE(open(sealed_change(longest)));
  Seal too_long;
  too_long.change_id = std::string(161, 'a');
  EXPECT_EQ(open(sealed_change(too_long)).error().kind, Kind::Protocol);
  Seal alphabet;
  // Takes letters of both cases, digits and each punctuation mark that an identifier may hold in
  // this test.
  alphabet.change_id = "Az09-.:_";
  EXPECT_TRUE(open(sealed_change(alphabet)));

  struct Case {
    std::string_view why;
    Seal seal;
  };
  Seal empty;  // an empty plaintext: 16 bytes of tag pass the digests and the tag
  empty.kind = "";
  Seal other_schema;
  // The envelope stays at schema 1 while the plaintext claims 2. The associated data matches the
  // envelope, so decryption succeeds and the comparison of the two versions has to refuse it.
  other_schema.plaintext_schema = 2;
  Seal fourth_member;
  // A well-formed object whose three expected members are valid; the extra member x is the sole
  // reason for refusal, so unknown members are not ignored.
  fourth_member.raw_plaintext =
      R"({"schemaVersion":1,"kind":"changeSet","payload":)" + change_set_json() + R"(,"x":1})";
  Seal not_json;
  not_json.raw_plaintext = "plain words";
  for (const Case& c :
       {Case{"empty plaintext", empty}, Case{"plaintext schema 2 in 1", other_schema},
        Case{"fourth member", fourth_member}, Case{"not JSON", not_json}}) {
    SCOPED_TRACE(c.why);
    PulledChange change = sealed_change(c.seal);
    if (c.why == "empty plaintext") {
      // Confirms that the case is what it claims to be: no encrypted text, just the 16-byte tag.
      ASSERT_EQ(decoded(change.encrypted.envelope.ciphertext).size(), 16u);
    }
    auto opened = open(std::move(change));
    ASSERT_FALSE(opened);
    // These plaintexts were sealed with the right key and decrypt without error, so a protocol
    // error here means that the decrypted text was rejected, not the encryption.
    EXPECT_EQ(opened.error().kind, Kind::Protocol);
  }
}

}  // namespace
}  // namespace orbel::desktop::workspace_sync
