#include "workspace_profiles/bookkeeping_internal.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "workspace_profiles/managed_access_internal.hpp"
#include "workspace_profiles/profiles_test_support.hpp"

namespace orbel::desktop::workspace_profiles {
namespace {

using testing::TempDir;

const std::string kHashA(64, 'a');
const std::string kHashB(64, 'b');
const std::string kUuid = "01900000-0000-7000-8000-000000000001";
const std::string kUuid2 = "01900000-0000-7000-8000-000000000002";

std::string outcome(const ProfileStatus& status) {
  return status ? "ok" : status.error().message;
}

template <class R>
std::string decode_outcome(ProfileResult<R> (*decoder)(std::string_view),
                           ProfileStatus (*validator)(const R&), std::string_view text) {
  auto record = decoder(text);
  if (!record) {
    EXPECT_EQ(record.error().kind, ProfileError::Kind::Metadata);
    return record.error().message;
  }
  return outcome(validator(*record));
}

std::string manifest_outcome(std::string_view text) {
  return decode_outcome<StoredProfileManifest>(decode_profile_manifest, validate_profile_manifest,
                                               text);
}

// ---------------------------------------------------------------------------------------------

TEST(Bookkeeping, TheStrictReaderRefusesEveryFormNoWriterMakes) {
  const std::string valid = R"({"schema_version":1,"profile_id":")" + kUuid + R"(","kind":"guest"})";
  const std::string id = R"("profile_id":")" + kUuid + R"(")";
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases{
      {valid, "ok"},
      {" \t\r\n{ \"schema_version\" : 1 ,\n " + id + " , \"kind\":\"guest\" }\n ", "ok"},
      {"\xEF\xBB\xBF" + valid, "metadata JSON is invalid"},
      {valid + ",", "metadata JSON is invalid"},
      {valid + valid, "metadata JSON is invalid"},
      {valid + "x", "metadata JSON is invalid"},
      {R"({"Schema_version":1,)" + id + R"(,"kind":"guest"})", "metadata JSON is invalid"},
      {R"({"schema_version":1,)" + id + R"(,"kind":"guest","extra":1})", "metadata JSON is invalid"},
      {R"({"schema_version":1,)" + id + "," + id + R"(,"kind":"guest"})", "metadata JSON is invalid"},
      {R"({"schema_version":1,"kind":"guest"})", "metadata JSON is invalid"},
      {R"({"schema_version":1,"profile_id":7,"kind":"guest"})", "metadata JSON is invalid"},
      {R"({"schema_version":1,)" + id + R"(,"kind":"guest",})", "metadata JSON is invalid"},
      {R"({"schema_version":1,"profile_id":"bad\xff","kind":"guest"})", "metadata JSON is invalid"},
      {R"(["1",")" + kUuid + R"(","guest"])", "metadata JSON is invalid"},
      {R"([1,")" + kUuid + R"(","guest"])", "metadata JSON is invalid"},
      // Enumerations: the exact lowercase names, as strings only.
      {R"({"schema_version":1,)" + id + R"(,"kind":"Guest"})", "metadata JSON is invalid"},
      {R"({"schema_version":1,)" + id + R"(,"kind":"admin"})", "metadata JSON is invalid"},
      {R"({"schema_version":1,)" + id + R"(,"kind":{"guest":null}})", "metadata JSON is invalid"},
      // schema_version is a plain unsigned 32-bit integer, then must be 1.
      {R"({"schema_version":1.0,)" + id + R"(,"kind":"guest"})", "metadata JSON is invalid"},
      {R"({"schema_version":1e0,)" + id + R"(,"kind":"guest"})", "metadata JSON is invalid"},
      {R"({"schema_version":"1",)" + id + R"(,"kind":"guest"})", "metadata JSON is invalid"},
      {R"({"schema_version":-1,)" + id + R"(,"kind":"guest"})", "metadata JSON is invalid"},
      {R"({"schema_version":4294967296,)" + id + R"(,"kind":"guest"})", "metadata JSON is invalid"},
      {R"({"schema_version":null,)" + id + R"(,"kind":"guest"})", "metadata JSON is invalid"},
      {R"({"schema_version":2,)" + id + R"(,"kind":"guest"})", "unsupported profile manifest version"},
      {R"({"schema_version":0,)" + id + R"(,"kind":"guest"})", "unsupported profile manifest version"},
      {R"({"schema_version":4294967295,)" + id + R"(,"kind":"guest"})",
       "unsupported profile manifest version"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(manifest_outcome(test.text), test.expected) << test.text;
  }
}

TEST(Bookkeeping, ManifestChecksRunInTableOrder) {
  auto manifest = [](std::string_view rest) {
    return std::string(R"({"schema_version":1,"profile_id":")") + kUuid + "\"," + std::string(rest) +
           "}";
  };
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases{
      {R"({"schema_version":2,"profile_id":"nope","kind":"guest"})",
       "unsupported profile manifest version"},
      {R"({"schema_version":1,"profile_id":"nope","kind":"account"})", "expected a UUID"},
      {manifest(R"("kind":"account")"), "account profile is missing its subject hash"},
      {manifest(R"("kind":"account","legacy_database_hash":")" + kHashA + "\""),
       "account profile is missing its subject hash"},
      {manifest(R"("kind":"account","subject_hash":")" + std::string(64, 'A') + "\""),
       "expected a lowercase SHA-256 value"},
      {manifest(R"("kind":"account","subject_hash":")" + std::string(63, 'a') + "\""),
       "expected a lowercase SHA-256 value"},
      {manifest(R"("kind":"account","subject_hash":")" + std::string(65, 'a') + "\""),
       "expected a lowercase SHA-256 value"},
      {manifest(R"("kind":"account","subject_hash":"sha256:)" + kHashA + "\""),
       "expected a lowercase SHA-256 value"},
      {manifest(R"("kind":"account","subject_hash":")" + kHashA + R"(","legacy_database_hash":")" +
                kHashB + "\""),
       "account profile contains legacy migration state"},
      {manifest(R"("kind":"account","subject_hash":")" + kHashA + "\""), "ok"},
      {manifest(R"("kind":"guest","subject_hash":null)"), "ok"},
      {manifest(R"("kind":"guest","subject_hash":")" + kHashA + "\""),
       "guest profile contains an account subject"},
      {manifest(R"("kind":"guest","legacy_database_hash":")" + kHashB + "\""), "ok"},
      {manifest(R"("kind":"guest","legacy_database_hash":"xyz")"),
       "expected a lowercase SHA-256 value"},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(manifest_outcome(test.text), test.expected) << test.text;
  }
}

TEST(Bookkeeping, UuidTextIsKeptAsWrittenInEverySpellingTheReaderAccepts) {
  struct Case {
    std::string id;
    bool accepted;
  };
  const std::vector<Case> cases{
      {kUuid, true},
      {"{" + kUuid + "}", true},
      {"01900000000070008000000000000001", true},
      {"01900000-0000-7000-8000-00000000000A", true},
      {"urn:uuid:" + kUuid, true},
      {"00000000-0000-0000-0000-000000000000", true},
      {"URN:UUID:" + kUuid, false},
      {" " + kUuid, false},
      {kUuid.substr(1), false},
      {"", false},
  };
  for (const Case& test : cases) {
    const std::string text = R"({"schema_version":1,"device_id":")" + test.id + "\"}";
    auto identity = decode_installation_identity(text);
    ASSERT_TRUE(identity) << test.id;
    EXPECT_EQ(identity->device_id, test.id);
    EXPECT_EQ(outcome(validate_installation_identity(*identity)),
              test.accepted ? "ok" : "expected a UUID")
        << test.id;
  }
}

TEST(Bookkeeping, EveryRecordIsWrittenCompactlyInFieldOrder) {
  StoredProfileManifest guest{1, kUuid, ProfileKind::Guest, std::nullopt, std::nullopt};
  StoredProfileManifest account{1, kUuid, ProfileKind::Account, kHashA, std::nullopt};
  struct Case {
    std::string written;
    std::string expected;
  };
  const std::vector<Case> cases{
      {encode_installation_identity({1, kUuid}),
       R"({"schema_version":1,"device_id":")" + kUuid + "\"}"},
      {encode_profile_manifest(guest),
       R"({"schema_version":1,"profile_id":")" + kUuid + R"(","kind":"guest"})"},
      {encode_profile_manifest(account), R"({"schema_version":1,"profile_id":")" + kUuid +
                                             R"(","kind":"account","subject_hash":")" + kHashA +
                                             "\"}"},
      {encode_claim_journal({1, kHashA, kHashB, kUuid}),
       R"({"schema_version":1,"subject_hash":")" + kHashA + R"(","claim_key":")" + kHashB +
           R"(","source_profile_id":")" + kUuid + "\"}"},
      {encode_claim_receipt({1, kHashB, kUuid}), R"({"schema_version":1,"claim_key":")" + kHashB +
                                                     R"(","source_profile_id":")" + kUuid + "\"}"},
      {encode_merged_guest_rotation_journal({1, kHashA, kHashB, kUuid, kUuid2}),
       R"({"schema_version":1,"subject_hash":")" + kHashA + R"(","claim_key":")" + kHashB +
           R"(","account_profile_id":")" + kUuid + R"(","source_guest_profile_id":")" + kUuid2 +
           "\"}"},
      {encode_merged_guest_rotation_receipt({1, kHashB, kUuid, kUuid2}),
       R"({"schema_version":1,"claim_key":")" + kHashB + R"(","account_profile_id":")" + kUuid +
           R"(","source_guest_profile_id":")" + kUuid2 + "\"}"},
      {encode_legacy_recovery_receipt(
           {1, kHashA, kUuid, LegacyRecoveryDisposition::PreservedUnreadable}),
       R"({"schema_version":1,"legacy_workspace_fingerprint":")" + kHashA +
           R"(","target_profile_id":")" + kUuid + R"(","disposition":"preserved_unreadable"})"},
  };
  for (const Case& test : cases) EXPECT_EQ(test.written, test.expected);

  // And each reads back to the same record.
  EXPECT_EQ(decode_profile_manifest(encode_profile_manifest(account)), account);
  EXPECT_EQ(decode_legacy_recovery_receipt(R"({"schema_version":1,"legacy_workspace_fingerprint":")" +
                                           kHashA + R"(","target_profile_id":")" + kUuid +
                                           R"(","disposition":"preserved"})")
                .error()
                .message,
            kMetadataJsonInvalid);
}

TEST(Bookkeeping, ValidatorsReportTheFirstFailingCheckOfEachRecord) {
  struct Case {
    const char* record;
    ProfileStatus status;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"installation v2", validate_installation_identity({2, "x"}),
       "unsupported installation metadata version"},
      {"journal v3", validate_claim_journal({3, "x", "y", "z"}), "unsupported claim journal version"},
      {"journal subject", validate_claim_journal({1, "x", kHashA, kUuid}),
       "expected a lowercase SHA-256 value"},
      {"journal key", validate_claim_journal({1, kHashA, "y", kUuid}),
       "expected a lowercase SHA-256 value"},
      {"journal source", validate_claim_journal({1, kHashA, kHashB, "z"}), "expected a UUID"},
      {"journal ok", validate_claim_journal({1, kHashA, kHashB, kUuid}), "ok"},
      {"receipt v0", validate_claim_receipt({0, "x", "y"}), "unsupported claim receipt version"},
      {"receipt source", validate_claim_receipt({1, kHashA, "y"}), "expected a UUID"},
      {"rotation journal v2", validate_merged_guest_rotation_journal({2, "", "", "", ""}),
       "unsupported merged guest rotation journal version"},
      {"rotation journal account id",
       validate_merged_guest_rotation_journal({1, kHashA, kHashB, "no", kUuid}), "expected a UUID"},
      {"rotation journal guest id",
       validate_merged_guest_rotation_journal({1, kHashA, kHashB, kUuid, "no"}), "expected a UUID"},
      {"rotation receipt v2", validate_merged_guest_rotation_receipt({2, "", "", ""}),
       "unsupported merged guest rotation receipt version"},
      {"rotation receipt key", validate_merged_guest_rotation_receipt({1, "k", kUuid, kUuid}),
       "expected a lowercase SHA-256 value"},
      {"legacy v2", validate_legacy_recovery_receipt({2, "", "", {}}),
       "unsupported legacy recovery receipt version"},
      {"legacy fingerprint", validate_legacy_recovery_receipt({1, "f", kUuid, {}}),
       "expected a lowercase SHA-256 value"},
      {"legacy target", validate_legacy_recovery_receipt({1, kHashA, "t", {}}), "expected a UUID"},
  };
  for (const Case& test : cases) EXPECT_EQ(outcome(test.status), test.expected) << test.record;
}

// ---------------------------------------------------------------------------------------------
// Files

TEST(Bookkeeping, ReceiptLookupByClaimKey) {
  TempDir dir;
  const std::string account = dir / "account";
  std::filesystem::create_directory(account);

  // A key that is not lowercase SHA-256 text is refused before the disk is looked at: even a
  // receipt directory that is a link does not get probed.
  std::filesystem::create_directory_symlink(dir.path(), account + "/.claim-receipts");
  auto upper = read_claim_receipt(account, std::string(64, 'A'));
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message, kExpectedSha256);
  auto linked = read_claim_receipt(account, kHashA);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, kDirectoryIsLink);
  std::filesystem::remove(account + "/.claim-receipts");

  auto none = read_claim_receipt(account, kHashA);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(write_claim_receipt(core::default_fs(), account, {1, kHashA, kUuid}));
  EXPECT_EQ(testing::slurp(account + "/.claim-receipts/" + kHashA + ".json"),
            encode_claim_receipt({1, kHashA, kUuid}));
  auto found = read_claim_receipt(account, kHashA);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->source_profile_id, kUuid);
  auto other = read_claim_receipt(account, kHashB);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);

  // A receipt filed under another key's name.
  testing::put_file(account + "/.claim-receipts/" + kHashB + ".json",
                    encode_claim_receipt({1, kHashA, kUuid}));
  auto mismatch = read_claim_receipt(account, kHashB);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message, "claim receipt filename does not match its payload");

  testing::put_file(account + "/.merged-guest-rotation-receipts/" + kHashB + ".json",
                    encode_merged_guest_rotation_receipt({1, kHashA, kUuid, kUuid2}));
  auto rotation = read_merged_guest_rotation_receipt(account, kHashB);
  ASSERT_FALSE(rotation);
  EXPECT_EQ(rotation.error().message,
            "merged guest rotation receipt filename does not match its payload");

  // Writers validate first and write nothing on failure.
  EXPECT_EQ(outcome(write_merged_guest_rotation_receipt(core::default_fs(), account,
                                                        {1, kHashA, "x", kUuid2})),
            kExpectedUuid);
  EXPECT_FALSE(testing::exists_entry(account + "/.merged-guest-rotation-receipts/" + kHashA +
                                     ".json"));
  // A directory where the receipt belongs is refused.
  std::filesystem::create_directories(account + "/.merged-guest-rotation-receipts/" + kHashA +
                                      ".json");
  EXPECT_EQ(outcome(write_merged_guest_rotation_receipt(core::default_fs(), account,
                                                        {1, kHashA, kUuid, kUuid2})),
            kNotARegularFile);
}

TEST(Bookkeeping, FileReadersValidateAndWritersReplace) {
  TempDir dir;
  const std::string journal = dir / std::string(kClaimJournalFile);
  ASSERT_TRUE(write_claim_journal(core::default_fs(), journal, {1, kHashA, kHashB, kUuid}));
  EXPECT_EQ(read_claim_journal(journal), (ClaimJournal{1, kHashA, kHashB, kUuid}));
  ASSERT_TRUE(write_claim_journal(core::default_fs(), journal, {2, kHashA, kHashB, kUuid}));
  auto unsupported = read_claim_journal(journal);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().message, "unsupported claim journal version");

  const std::string receipt = dir / std::string(kLegacyRecoveryReceiptFile);
  EXPECT_EQ(outcome(write_legacy_recovery_receipt(core::default_fs(), receipt,
                                                  {1, "nothex", kUuid, {}})),
            kExpectedSha256);
  EXPECT_FALSE(testing::exists_entry(receipt));
  const LegacyRecoveryReceipt legacy{1, kHashA, kUuid, LegacyRecoveryDisposition::Merged};
  ASSERT_TRUE(write_legacy_recovery_receipt(core::default_fs(), receipt, legacy));
  EXPECT_EQ(read_legacy_recovery_receipt(receipt), legacy);

  testing::place(testing::Intruder::Fifo, dir / "fifo.json");
  auto fifo = read_claim_journal(dir / "fifo.json");
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, kNotARegularFile);
}

}  // namespace
}  // namespace orbel::desktop::workspace_profiles
