/*
 * Exercises the settings file on a real temporary directory, together with the credential stores
 * that hold the keys its records point to. Records go through write_stored_byok_settings when its
 * checks matter and through a raw helper when bad bytes must reach the disk, then come back
 * through the loader. Pruning and deletion join both sides: keys are removed from the store first,
 * and the file gives up their ids only when that has succeeded. The last test covers the two store
 * implementations without the file.
 */
#include "agent/byok/settings_file_internal.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <dirent.h>
#include "agent/byok/byok_test_support.hpp"
#include "orbel/core/base/fs.hpp"
#include "orbel/testing/memory_secret_store.hpp"
#include "orbel/testing/temp_dir.hpp"

namespace orbel::desktop::agent {
namespace {

using account::AccountErrorKind;

constexpr std::string_view kId1 = "01890a5d-ac96-774b-bcce-b302099a8057";
constexpr std::string_view kId2 = "01890a5d-ac96-774b-bcce-b302099a8058";
constexpr std::string_view kId3 = "01890a5d-ac96-774b-bcce-b302099a8059";
constexpr std::string_view kId4 = "01890a5d-ac96-774b-bcce-b302099a805a";

// A record that passes the checks, which the tests then change one member at a time. The host must
// agree with the base address, and the times keep their default, which the view prints as
// 1970-01-01T00:00:00Z.
StoredByokSettings settings() {
  StoredByokSettings s;
  s.schema_version = 1;
  s.base_url = "https://api.example.com/v1/";
  s.endpoint_host = "api.example.com";
  s.model = "m-1";
  s.credential_id = std::string(kId1);
  return s;
}

// A failed read turns into a marker text, so comparisons with expected content fail visibly
// without dereferencing an error.
std::string read_all(const std::string& path) {
  auto bytes = core::read_file(path);
  return bytes ? *bytes : std::string("<missing>");
}

// Writes bytes without the record checks, which is how invalid content gets onto the disk. A
// failed ASSERT here leaves only this helper, not the calling test.
void put(const std::string& path, std::string_view bytes) {
  ASSERT_TRUE(core::atomic_replace(core::default_fs(), path, bytes, 0600));
}

class ByokSettingsFileTest : public ::testing::Test {
 protected:
  orbel::testing::TempDir dir;
  // Initialised from dir, so dir has to be declared first.
  std::string file = dir / "byok-settings.json";
  core::Fs& fs = core::default_fs();

  // Three outcomes have to be kept apart: an error, success with an empty optional when there is
  // no file, and success with a record.
  account::AccountResult<std::optional<StoredByokSettings>> load() {
    return load_stored_byok_settings(fs, dir.path());
  }
};

TEST_F(ByokSettingsFileTest, WritesReadsAndReplacesTheFile) {
  auto none = load();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  ASSERT_TRUE(write_stored_byok_settings(fs, dir.path(), settings()));
  EXPECT_EQ(read_all(file).find("retiredCredentialIds"), std::string::npos);
  auto loaded = load();
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, settings());
  auto next = settings();
  next.model = "m-2";
  ASSERT_TRUE(write_stored_byok_settings(fs, dir.path(), next));
  EXPECT_EQ((*load())->model, "m-2");
  // No temporary file is left behind.
  std::vector<std::string> names;
  // The listing must show the settings file alone, after one first write and one replacement.
  if (DIR* d = ::opendir(dir.path().c_str())) {
    while (auto* entry = ::readdir(d)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  EXPECT_EQ(names, std::vector<std::string>{"byok-settings.json"});
}

TEST_F(ByokSettingsFileTest, RefusesRecordsThatFailTheirChecks) {
  struct Case {
    std::string name;
    std::function<void(StoredByokSettings&)> change;
    AccountErrorKind kind;
  };
  // The kind depends on how a value fails. A model or address that cannot be normalised at all,
  // such as "" or an http address, gives NotConfigured. One that normalises to something else,
  // such as "m-1 " with its trailing blank, gives StateUnavailable, as does a host that differs
  // from the base address in case.
  const std::vector<Case> cases = {
      {"version 2", [](auto& s) { s.schema_version = 2; }, AccountErrorKind::StateUnavailable},
      {"host case", [](auto& s) { s.endpoint_host = "API.example.com"; },
       AccountErrorKind::StateUnavailable},
      {"model blank", [](auto& s) { s.model = "m-1 "; }, AccountErrorKind::StateUnavailable},
      {"model empty", [](auto& s) { s.model = ""; }, AccountErrorKind::NotConfigured},
      {"base http", [](auto& s) { s.base_url = "http://api.example.com/"; },
       AccountErrorKind::NotConfigured},
      {"credential not uuid", [](auto& s) { s.credential_id = "key-1"; },
       AccountErrorKind::StateUnavailable},
      {"nine retired", [](auto& s) { s.retired_credential_ids.assign(9, std::string(kId2)); },
       AccountErrorKind::StateUnavailable},
      {"retired current", [](auto& s) { s.retired_credential_ids = {std::string(kId1)}; },
       AccountErrorKind::StateUnavailable},
      {"retired not uuid", [](auto& s) { s.retired_credential_ids = {"x"}; },
       AccountErrorKind::StateUnavailable},
  };
  for (const auto& c : cases) {
    ::unlink(file.c_str());
    auto s = settings();
    c.change(s);
    // Writer and loader apply the same checks. The writer must refuse before it touches the disk,
    // which the missing file proves because the old one was unlinked first. The same record is
    // then put there raw to test the loader alone.
    EXPECT_EQ(write_stored_byok_settings(fs, dir.path(), s).error(), c.kind) << c.name;
    EXPECT_FALSE(core::read_file(file)) << c.name << ": nothing written";
    put(file, encode_stored_byok_settings(s));
    EXPECT_EQ(load().error(), c.kind) << c.name;
  }
  // A base address without its trailing slash but with the right host passes.
  auto s = settings();
  // On loading, the stored address need not be in its normalised form, as long as it yields the
  // stored host.
  s.base_url = "https://api.example.com/v1";
  put(file, encode_stored_byok_settings(s));
  EXPECT_TRUE(load());
}

TEST_F(ByokSettingsFileTest, RefusesLinksDirectoriesAndOversizedFiles) {
  auto text = encode_stored_byok_settings(settings());
  // Padding with blanks keeps the record valid at any size.
  put(file, text + std::string(kMaxByokSettingsBytes - text.size(), ' '));
  EXPECT_TRUE(load());
  // One byte above kMaxByokSettingsBytes is refused although the record inside is still valid; the
  // exact limit has just passed.
  put(file, text + std::string(kMaxByokSettingsBytes - text.size() + 1, ' '));
  EXPECT_EQ(load().error(), AccountErrorKind::StateUnavailable);
  // Cuts off the closing brace and appends an unknown member with a new one, so the text is
  // well-formed JSON and fails only for the extra member.
  put(file, text.substr(0, text.size() - 1) + R"(,"extra":1})");
  EXPECT_EQ(load().error(), AccountErrorKind::StateUnavailable);
  ASSERT_EQ(::unlink(file.c_str()), 0);

  const std::string target = dir / "elsewhere.json";
  put(target, text);
  // The link points to a perfectly valid record, so the refusal is for the link itself. Writing
  // must refuse too and leave the target's bytes unchanged.
  ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
  EXPECT_EQ(load().error(), AccountErrorKind::StateUnavailable);
  EXPECT_EQ(write_stored_byok_settings(fs, dir.path(), settings()).error(),
            AccountErrorKind::StateUnavailable);
  EXPECT_EQ(read_all(target), text);
  ASSERT_EQ(::unlink(file.c_str()), 0);
  // A directory in the file's place is an error as well and does not count as "no settings yet".
  ASSERT_TRUE(core::create_dir_all(fs, file, 0700));
  EXPECT_EQ(load().error(), AccountErrorKind::StateUnavailable);
}

TEST_F(ByokSettingsFileTest, PrunesRetiredKeysOnlyWhenAllWent) {
  testing::MemoryCredentialStore store;
  for (auto id : {kId1, kId2, kId3, kId4}) ASSERT_TRUE(store.store(std::string(id), "k"));
  auto s = settings();
  s.retired_credential_ids = {std::string(kId2), std::string(kId3), std::string(kId4)};
  ASSERT_TRUE(write_stored_byok_settings(fs, dir.path(), s));

  // With kId3 failing, kId2 is already gone and kId4 is not removed, so the run stops at the first
  // failure. The file keeps all three ids, which lets a later run try again.
  store.fail_remove_of = {std::string(kId3)};
  prune_retired_byok_credentials(fs, dir.path(), s, store);
  EXPECT_EQ((*load())->retired_credential_ids.size(), 3u);
  EXPECT_EQ(store.removed, std::vector<std::string>{std::string(kId2)});

  store.fail_remove_of.clear();
  // The record passed in still names kId2, whose key is gone. Removing it again is no failure, so
  // the retry completes, clears the list in the file and leaves only the current key, kId1.
  prune_retired_byok_credentials(fs, dir.path(), s, store);
  EXPECT_TRUE((*load())->retired_credential_ids.empty());
  EXPECT_EQ(read_all(file).find("retiredCredentialIds"), std::string::npos);
  EXPECT_EQ(store.keys().size(), 1u);
}

TEST_F(ByokSettingsFileTest, ReadsTheViewAndDeletesWithEitherStore) {
  ByokProviderRuntime runtime;
  runtime.credentials = std::make_shared<UnavailableByokCredentialStore>();
  auto none = read_byok_settings(runtime, dir.path());
  ASSERT_TRUE(none);
  EXPECT_EQ(encode_byok_settings_view(*none), R"({"status":"notConfigured"})");
  // Deleting when nothing was saved succeeds.
  EXPECT_TRUE(delete_byok_settings_and_credentials(runtime, dir.path()));

  // This platform's store holds no key: the view says so, and deleting still removes the file.
  ASSERT_TRUE(write_stored_byok_settings(fs, dir.path(), settings()));
  auto view = read_byok_settings(runtime, dir.path());
  ASSERT_TRUE(view);
  EXPECT_EQ(
      encode_byok_settings_view(*view),
      R"({"status":"credentialUnavailable","baseUrl":"https://api.example.com/v1/","endpointHost":"api.example.com","model":"m-1","validatedAt":"1970-01-01T00:00:00Z"})");
  // A deletion moves the generation on by exactly one. Running validations depend on that counter
  // to notice that the settings were deleted under them.
  const auto before = runtime.generation->current();
  EXPECT_TRUE(delete_byok_settings_and_credentials(runtime, dir.path()));
  EXPECT_EQ(runtime.generation->current(), before + 1);
  EXPECT_FALSE(core::read_file(file));

  // A working store: a key it cannot delete keeps the file.
  auto store = std::make_shared<testing::MemoryCredentialStore>();
  runtime.credentials = store;
  auto s = settings();
  // kId2 has no key in the store, but its removal is made to fail all the same. One retired id
  // that cannot be removed is enough to keep the file, and with it the ids needed for another
  // attempt.
  s.retired_credential_ids = {std::string(kId2)};
  ASSERT_TRUE(store->store(std::string(kId1), "k"));
  ASSERT_TRUE(write_stored_byok_settings(fs, dir.path(), s));
  EXPECT_EQ(read_byok_settings(runtime, dir.path())->status, ByokStatus::Ready);
  store->fail_remove_of = {std::string(kId2)};
  EXPECT_EQ(delete_byok_settings_and_credentials(runtime, dir.path()).error(),
            AccountErrorKind::ByokCredentialUnavailable);
  EXPECT_TRUE(core::read_file(file));
  store->fail_remove_of.clear();
  EXPECT_TRUE(delete_byok_settings_and_credentials(runtime, dir.path()));
  EXPECT_FALSE(core::read_file(file));
  EXPECT_TRUE(store->keys().empty());

  // A damaged file blocks both.
  put(file, std::string(20000, ' '));
  // A file that cannot be loaded does not tell which keys belong to it, so deletion reports the
  // error and does not claim success.
  EXPECT_EQ(read_byok_settings(runtime, dir.path()).error(), AccountErrorKind::StateUnavailable);
  EXPECT_EQ(delete_byok_settings_and_credentials(runtime, dir.path()).error(),
            AccountErrorKind::StateUnavailable);
}

}  // namespace
// The store over the platform seam, given a platform store that works.
TEST_F(ByokSettingsFileTest, ThePlatformStoreKeepsKeysUnderTheirCredentialIds) {
  auto platform = std::make_shared<orbel::testing::MemorySecretStore>();
  PlatformByokCredentialStore store(platform);
  EXPECT_TRUE(store.persists());
  // The comparison is with a result that holds false: the store answered that there is no such
  // key. The unavailable store below gives an error to the same question.
  EXPECT_EQ(store.contains(std::string(kId1)), false);
  ASSERT_TRUE(store.store(std::string(kId1), "sk-secret"));
  // The platform entry is filed under the service name and the credential id joined by a slash, so
  // two credentials do not overwrite each other.
  EXPECT_TRUE(platform->secrets.contains(std::string(kByokCredentialService) + "/" + std::string(kId1)));
  EXPECT_EQ(store.contains(std::string(kId1)), true);
  EXPECT_EQ(store.load(std::string(kId1)), "sk-secret");
  EXPECT_TRUE(store.remove(std::string(kId1)));
  // Nothing to delete is no failure; nothing to load is.
  EXPECT_TRUE(store.remove(std::string(kId1)));
  EXPECT_EQ(store.load(std::string(kId1)).error(), AccountErrorKind::ByokCredentialUnavailable);
  // This platform's: every operation refused, nothing held.
  UnavailableByokCredentialStore unavailable;
  EXPECT_FALSE(unavailable.persists());
  EXPECT_EQ(unavailable.store(std::string(kId1), "k").error(),
            AccountErrorKind::ByokCredentialUnavailable);
  EXPECT_EQ(unavailable.contains(std::string(kId1)).error(),
            AccountErrorKind::ByokCredentialUnavailable);
  EXPECT_EQ(unavailable.remove(std::string(kId1)).error(),
            AccountErrorKind::ByokCredentialUnavailable);
}

}  // namespace orbel::desktop::agent
