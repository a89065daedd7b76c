/*
 * Tests how profiles are created, resumed, opened and named, using real directories and databases.
 * A guest profile is built in the staging directory ".guest-creating" and then appears as "guest";
 * the tests plant leftovers there, or make one file system step fail, and expect the next
 * ensure_guest_profile call to finish the work. The opening tests start from a profile that opens,
 * damage one thing and expect one particular error. The rest covers which account subjects are
 * accepted and how a database file is prepared.
 */
#include "workspace_profiles/profile_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "orbel/core/base/ids.hpp"
#include "orbel/storage/database/migrations.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "workspace_profiles/managed_access_internal.hpp"
#include "workspace_profiles/profiles_test_support.hpp"

namespace orbel::desktop::workspace_profiles {

// The clock the databases of these tests are opened with.
const core::SystemClock kTestClock{};

namespace {

using testing::Intruder;
using testing::TempDir;
using Kind = ProfileError::Kind;

// Has the 64 characters of the text that account_subject_hash returns, so it can stand in a
// manifest and in a directory name.
const std::string kHashA(64, 'a');

// A database that cannot be opened or read gives 0, which is also SQLite's value for a version
// never set. Callers comparing with the current schema version then fail normally instead of
// reading an absent value.
std::uint32_t schema_of(const std::string& database) {
  auto repository = storage::open_workspace_database(database, false, kTestClock);
  if (!repository) return 0;
  return storage::read_user_version(*repository).value_or(0);
}

// A complete profile directory made by hand.
void make_profile(const std::string& directory, const StoredProfileManifest& manifest) {
  std::filesystem::create_directories(directory + "/sources");
  // An empty file is enough here: open_profile accepts it, so opening does not ask for a migrated
  // schema.
  testing::put_file(directory + "/workspace.sqlite3", "");
  testing::put_file(directory + "/profile.json", encode_profile_manifest(manifest));
}

// Each call makes a new id, which lets a test tell a profile that was kept from one that was built
// again.
StoredProfileManifest guest_manifest() {
  return {1, core::new_uuid_v7_string(), ProfileKind::Guest, std::nullopt, std::nullopt};
}

TEST(ProfileStore, AFreshGuestProfileHasItsManifestSourcesAndAMigratedDatabase) {
  TempDir dir;
  const std::string profiles = dir / "profiles";
  std::filesystem::create_directory(profiles);
  auto guest = ensure_guest_profile(core::default_fs(), kTestClock, profiles);
  ASSERT_TRUE(guest) << guest.error().to_string();
  EXPECT_TRUE(guest->is_guest());
  EXPECT_EQ(guest->directory, profiles + "/guest");
  EXPECT_EQ(guest->database_path, profiles + "/guest/workspace.sqlite3");
  EXPECT_EQ(guest->sources_directory, profiles + "/guest/sources");
  EXPECT_EQ(core::parse_uuid(guest->profile_id)->version(), 7u);
  // Compared byte for byte: this fixes the key order and shows that absent optional values are
  // left out, not written as null.
  EXPECT_EQ(testing::slurp(profiles + "/guest/profile.json"),
            R"({"schema_version":1,"profile_id":")" + guest->profile_id + R"(","kind":"guest"})");
  EXPECT_TRUE(testing::names_in(guest->sources_directory).empty());
  EXPECT_EQ(schema_of(guest->database_path), storage::kWorkspaceSchemaVersion);
  // The staging directory must be gone as well, so "guest" is the only name left.
  EXPECT_EQ(testing::names_in(profiles), std::vector<std::string>{"guest"});

  // The second call opens the existing profile; equality includes the profile id, so nothing was
  // created anew.
  auto again = ensure_guest_profile(core::default_fs(), kTestClock, profiles);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *guest);
}

TEST(ProfileStore, AnInterruptedGuestCreationIsPublishedOrRebuilt) {
  TempDir dir;
  const std::string profiles = dir / "profiles";
  const std::string staging = profiles + "/.guest-creating";

  // Complete: published with its profile id.
  const auto manifest = guest_manifest();
  // Staging holds everything including its manifest, as if creation had stopped just before the
  // directory got its final name. The id must survive, which rules out a rebuild.
  make_profile(staging, manifest);
  auto published = ensure_guest_profile(core::default_fs(), kTestClock, profiles);
  ASSERT_TRUE(published) << published.error().to_string();
  EXPECT_EQ(published->profile_id, manifest.profile_id);
  EXPECT_FALSE(testing::exists_entry(staging));

  // Without a manifest: removed and built again with a new id.
  std::filesystem::remove_all(profiles + "/guest");
  // There is no profile.json, so this leftover cannot be published. The new id and the empty
  // sources directory below show that none of it was reused.
  std::filesystem::create_directories(staging + "/sources");
  testing::put_file(staging + "/sources/partial.source", "x");
  auto rebuilt = ensure_guest_profile(core::default_fs(), kTestClock, profiles);
  ASSERT_TRUE(rebuilt) << rebuilt.error().to_string();
  EXPECT_NE(rebuilt->profile_id, manifest.profile_id);
  EXPECT_TRUE(testing::names_in(rebuilt->sources_directory).empty());

  // Holding a link: reported and left in place.
  std::filesystem::remove_all(profiles + "/guest");
  make_profile(staging, guest_manifest());
  // The link leads back up to the test's own directory, so a removal that followed it would delete
  // far more than the staging tree. The manifest is complete, yet the link alone stops the
  // publishing.
  std::filesystem::create_directory_symlink(dir.path(), staging + "/sources/escape");
  auto unsafe = ensure_guest_profile(core::default_fs(), kTestClock, profiles);
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().message, kLinksNotAllowed);
  EXPECT_TRUE(testing::exists_entry(staging + "/sources/escape"));
  EXPECT_FALSE(testing::exists_entry(profiles + "/guest"));
}

TEST(ProfileStore, GuestCreationCutAtAnyStepIsFinishedByTheNextCall) {
  // With Once, later steps of the cut call can still run, including any tidying up. FromThenOn
  // keeps failing, so the leftovers stay for the next call to deal with.
  for (core::FaultMode mode : {core::FaultMode::Once, core::FaultMode::FromThenOn}) {
    TempDir probe_dir;
    core::FaultInjectingFs fs(core::default_fs());
    std::filesystem::create_directory(probe_dir / "profiles");
    fs.reset();
    ASSERT_TRUE(ensure_guest_profile(fs, kTestClock, probe_dir / "profiles"));
    // The undisturbed run counts the steps, and the loop then cuts a fresh creation at each of
    // them. Requiring more than five means at least six cuts per mode, so the loop cannot pass by
    // having almost nothing to do.
    const auto steps = fs.steps();
    ASSERT_GT(steps, 5u);
    for (std::uint64_t step = 1; step <= steps; ++step) {
      TempDir dir;
      const std::string profiles = dir / "profiles";
      std::filesystem::create_directory(profiles);
      fs.fail_at(step, mode);
      auto cut = ensure_guest_profile(fs, kTestClock, profiles);
      // Even a failure at the last step must be reported; a swallowed one would make this call
      // succeed.
      EXPECT_FALSE(cut) << "step " << step;
      // Clears the fault before the retry, which under FromThenOn would otherwise fail too.
      fs.reset();
      auto resumed = ensure_guest_profile(fs, kTestClock, profiles);
      ASSERT_TRUE(resumed) << "step " << step << ": " << resumed.error().to_string();
      EXPECT_EQ(testing::names_in(profiles), std::vector<std::string>{"guest"}) << step;
      EXPECT_EQ(schema_of(resumed->database_path), storage::kWorkspaceSchemaVersion);
      // The id returned must be the one on disk, whether the call resumed the staging directory or
      // rebuilt it.
      EXPECT_EQ(read_profile_manifest(resumed->directory)->profile_id, resumed->profile_id);
    }
  }
}

TEST(ProfileStore, OpeningChecksTheWholeProfile) {
  struct Case {
    const char* what;
    std::function<void(const std::string& directory)> damage;
    // Passed to open_profile after the damage; nullopt opens the profile as a guest.
    std::optional<std::string> expected_hash;
    Kind kind;
    std::string_view message;
  };
  const std::vector<Case> cases{
      {"a guest directory whose manifest says account",
       [](const std::string& d) {
         // The new manifest is valid in itself, so the refusal can come only from the account kind
         // not matching a guest opening.
         testing::put_file(d + "/profile.json",
                           encode_profile_manifest({1, core::new_uuid_v7_string(),
                                                    ProfileKind::Account, kHashA, std::nullopt}));
       },
       std::nullopt, Kind::Metadata, kProfileBindingMismatch},
      {"a guest opened as an account", [](const std::string&) {}, kHashA, Kind::Metadata,
       kProfileBindingMismatch},
      {"an account opened with another hash",
       [](const std::string& d) {
         // The manifest names an account of 64 "b" characters while the caller asks for 64 "a"
         // characters: the kind agrees and only the hash differs.
         testing::put_file(d + "/profile.json",
                           encode_profile_manifest({1, core::new_uuid_v7_string(),
                                                    ProfileKind::Account, std::string(64, 'b'),
                                                    std::nullopt}));
       },
       kHashA, Kind::Metadata, kProfileBindingMismatch},
      {"no database", [](const std::string& d) { std::filesystem::remove(d + "/workspace.sqlite3"); },
       std::nullopt, Kind::Io, ""},
      {"no sources", [](const std::string& d) { std::filesystem::remove_all(d + "/sources"); },
       std::nullopt, Kind::Io, ""},
      {"no manifest", [](const std::string& d) { std::filesystem::remove(d + "/profile.json"); },
       std::nullopt, Kind::Io, ""},
      {"sources is a link",
       [](const std::string& d) {
         std::filesystem::remove_all(d + "/sources");
         // The target is a real directory, so only being a link can make it unacceptable.
         std::filesystem::create_directory_symlink("/tmp", d + "/sources");
       },
       std::nullopt, Kind::FilesystemUnsafe, kLinksNotAllowed},
      {"sources is a file",
       [](const std::string& d) {
         std::filesystem::remove_all(d + "/sources");
         testing::put_file(d + "/sources", "");
       },
       std::nullopt, Kind::FilesystemUnsafe, kNotADirectory},
      {"the database is a FIFO",
       [](const std::string& d) {
         // Opening a FIFO for reading normally blocks until a writer appears, so its type has to
         // be checked before it is opened.
         std::filesystem::remove(d + "/workspace.sqlite3");
         testing::place(Intruder::Fifo, d + "/workspace.sqlite3");
       },
       std::nullopt, Kind::FilesystemUnsafe, kSpecialFilesNotAllowed},
      {"the manifest is a link",
       [](const std::string& d) {
         // The manifest moves to the parent directory and stays readable through the link, so its
         // content gives no reason to refuse it.
         std::filesystem::rename(d + "/profile.json", d + "/../elsewhere.json");
         std::filesystem::create_symlink(d + "/../elsewhere.json", d + "/profile.json");
       },
       std::nullopt, Kind::FilesystemUnsafe, kLinksNotAllowed},
      {"the profile directory is a link",
       [](const std::string& d) {
         // A link in place of the profile directory itself has its own message, different from
         // that for links found inside the profile.
         std::filesystem::rename(d, d + ".real");
         std::filesystem::create_directory_symlink(d + ".real", d);
       },
       std::nullopt, Kind::FilesystemUnsafe, kDirectoryIsLink},
  };
  for (const Case& test : cases) {
    TempDir dir;
    const std::string profile = dir / "profiles/guest";
    make_profile(profile, guest_manifest());
    // Opening once before the damage shows that the later failure comes from the damage or the
    // expected hash, not from the way the profile was made.
    ASSERT_TRUE(open_profile(profile, std::nullopt)) << test.what;
    test.damage(profile);
    auto opened = open_profile(profile, test.expected_hash);
    ASSERT_FALSE(opened) << test.what;
    EXPECT_EQ(opened.error().kind, test.kind) << test.what << ": " << opened.error().to_string();
    EXPECT_EQ(opened.error().message, test.message) << test.what;
  }

  TempDir dir;
  // The hash becomes part of the directory name, "account-" followed by its 64 characters.
  const std::string account = account_profile_path(dir / "profiles", kHashA);
  EXPECT_EQ(account, dir / ("profiles/account-" + kHashA));
  make_profile(account, {1, core::new_uuid_v7_string(), ProfileKind::Account, kHashA, std::nullopt});
  auto opened = open_profile(account, kHashA);
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(opened->account_subject_hash, kHashA);
  EXPECT_FALSE(opened->is_guest());
}

TEST(ProfileStore, AccountSubjectsMustBeUsableNames) {
  struct Case {
    std::string subject;
    bool accepted;
  };
  // The length limit is inclusive: 4096 passes and 4097 does not. A leading space is allowed, but
  // a subject of nothing but white space is not. The explicit length 5 keeps the text after the
  // NUL, which would otherwise end the string at "us".
  const std::vector<Case> cases{
      {"user", true},
      {" user", true},
      {std::string(4096, 'u'), true},
      {std::string(4097, 'u'), false},
      {"", false},
      {" \t\xE3\x80\x80", false},  // spaces, a tab and U+3000
      {std::string("us\0er", 5), false},
      {"\xff", false},
  };
  for (const Case& test : cases) {
    auto hash = account_subject_hash(test.subject);
    // Reports the size because some subjects are unprintable or thousands of characters long.
    EXPECT_EQ(hash.has_value(), test.accepted) << test.subject.size();
    if (!hash) {
      EXPECT_EQ(hash.error().kind, Kind::Identifier);
    }
  }
  // Pins the exact value, since it names the account's directory: a different result for the same
  // subject would lead to another path and miss the existing profile.
  EXPECT_EQ(account_subject_hash("user"),
            "04f8996da763b7a969b1028ee3007569eaf3a635486ddab211d512c85b9df8fb");
  // The leading space counts; subjects are not trimmed before hashing.
  EXPECT_NE(*account_subject_hash(" user"), *account_subject_hash("user"));
}

TEST(ProfileStore, PreparingADatabaseNeedsAManagedParent) {
  TempDir dir;
  // The link points back to its own directory, so following it would create workspace.sqlite3
  // right there, which the last check of this group rules out.
  std::filesystem::create_directory_symlink(dir.path(), dir / "linked");
  auto refused = prepare_profile_database(dir / "linked/workspace.sqlite3", kTestClock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kDirectoryIsLink);
  EXPECT_FALSE(testing::exists_entry(dir / "workspace.sqlite3"));

  // Here the path is acceptable and the content is not, so the error is a storage one.
  testing::put_file(dir / "workspace.sqlite3", "not a database at all, but long enough to be read");
  auto broken = prepare_profile_database(dir / "workspace.sqlite3", kTestClock);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, Kind::Storage);

  // A file that does not exist yet is created and brought to the current schema in the same call.
  ASSERT_TRUE(prepare_profile_database(dir / "fresh.sqlite3", kTestClock));
  EXPECT_EQ(schema_of(dir / "fresh.sqlite3"), storage::kWorkspaceSchemaVersion);
}

}  // namespace
}  // namespace orbel::desktop::workspace_profiles
