/*
 * Opens, builds and checks profile directories. Every profile that ensure_guest_profile returns
 * has passed through open_profile, whether it was already there, was left staged or has just been
 * built. A new guest is assembled under a staging name and gets its final name by one rename, so
 * an interruption leaves a staging directory to judge on the next call, not a half-built guest.
 * prepare_profile_database serves as a build step here and can also be run on a profile that is
 * already open.
 */
#include "workspace_profiles/profile_store.hpp"

#include <utility>

#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "workspace_profiles/managed_access_internal.hpp"

namespace orbel::desktop::workspace_profiles {

ProfileResult<WorkspaceProfile> open_profile(
    const std::string& directory, std::optional<std::string_view> expected_subject_hash) {
  ORBEL_TRY(require_managed_directory(directory));
  // The whole tree is walked before the manifest is read, so a link or special file anywhere in
  // the profile ends the open before its contents are used.
  ORBEL_TRY(validate_profile_tree(directory, 0));
  auto manifest = ORBEL_TRY(read_profile_manifest(directory));

  // With a hash given, the manifest must be of the account kind, carry a hash and match it.
  // Without one, it must be of the guest kind, so an account profile under the guest's name is
  // refused too.
  const bool fits = expected_subject_hash
                        ? manifest.kind == ProfileKind::Account && manifest.subject_hash &&
                              *manifest.subject_hash == *expected_subject_hash
                        : manifest.kind == ProfileKind::Guest;
  if (!fits) return std::unexpected(ProfileError::metadata(kProfileBindingMismatch));

  WorkspaceProfile profile;
  profile.profile_id = std::move(manifest.profile_id);
  profile.directory = directory;
  profile.database_path = join_path(directory, kWorkspaceDatabaseFile);
  profile.sources_directory = join_path(directory, kSourcesDirectory);
  if (manifest.kind == ProfileKind::Account) {
    profile.account_subject_hash = std::move(manifest.subject_hash);
  }
  ORBEL_TRY(require_managed_file(profile.database_path));
  // The walk above already checked everything below "sources", under a stricter nesting bound
  // than a walk from "sources" itself would apply; what is left to check is that it is there
  // and is a directory.
  ORBEL_TRY(require_managed_directory(profile.sources_directory));
  return profile;
}

ProfileResult<WorkspaceProfile> ensure_guest_profile(core::Fs& fs, const core::Clock& clock,
                                                     const std::string& profiles_directory) {
  const std::string guest = join_path(profiles_directory, kGuestDirectory);
  const std::string staging = join_path(profiles_directory, kGuestCreatingDirectory);

  auto guest_exists = ORBEL_TRY(managed_path_exists(guest));
  if (guest_exists) return open_profile(guest, std::nullopt);

  auto staging_exists = ORBEL_TRY(managed_path_exists(staging));
  if (staging_exists) {
    auto staged = open_profile(staging, std::nullopt);
    if (staged) {
      // A crash came after the manifest: the staged profile is complete, publish it as it is.
      ORBEL_TRY(rename_managed_directory(fs, staging, guest));
      ORBEL_TRY(sync_managed_directory(fs, profiles_directory));
      return open_profile(guest, std::nullopt);
    }
    // An unsafe entry is reported and the staging directory stays as it is. Other failures, such
    // as a missing manifest after an interrupted build, lead to the removal below.
    if (staged.error().kind == ProfileError::Kind::FilesystemUnsafe) {
      return std::unexpected(std::move(staged.error()));
    }
    ORBEL_TRY(remove_profile_tree(fs, staging));
  }

  StoredProfileManifest manifest;
  manifest.profile_id = core::new_uuid_v7_string();
  manifest.kind = ProfileKind::Guest;
  if (!is_uuid_text(manifest.profile_id)) {
    return std::unexpected(ProfileError::metadata(kExpectedUuid));
  }
  ORBEL_TRY(create_managed_directory(fs, staging));
  ORBEL_TRY(ensure_managed_directory(fs, join_path(staging, kSourcesDirectory)));
  ORBEL_TRY(prepare_profile_database(join_path(staging, kWorkspaceDatabaseFile), clock));
  // Written last because the manifest marks the staged profile as complete: a crash before this
  // step makes open_profile fail on the next call, and the staging directory is rebuilt.
  ORBEL_TRY(write_profile_manifest(fs, join_path(staging, kProfileManifestFile), manifest));
  // The staged entries are flushed before the rename, so the final name does not reach the disk
  // ahead of them. The flush of the profiles directory afterwards makes the rename itself durable.
  ORBEL_TRY(sync_managed_directory(fs, staging));
  ORBEL_TRY(rename_managed_directory(fs, staging, guest));
  ORBEL_TRY(sync_managed_directory(fs, profiles_directory));
  return open_profile(guest, std::nullopt);
}

std::string account_profile_path(std::string_view profiles_directory,
                                 std::string_view subject_hash) {
  std::string name(kAccountDirectoryPrefix);
  name += subject_hash;
  return join_path(profiles_directory, name);
}

ProfileResult<std::string> account_subject_hash(std::string_view subject) {
  // The limit counts bytes, not characters: 4096 bytes pass and 4097 fail.
  if (subject.empty() || subject.size() > 4096) return std::unexpected(ProfileError::identifier());
  if (subject.find('\0') != std::string_view::npos) {
    return std::unexpected(ProfileError::identifier());
  }
  // The subject names a directory for good; text that is not UTF-8 cannot be a subject.
  if (!core::is_valid_utf8(subject) || core::is_blank(subject)) {
    return std::unexpected(ProfileError::identifier());
  }
  // The digest is 64 characters long, so the directory name "account-" plus the hash has 72,
  // whatever the length or characters of the subject.
  return core::sha256_hex(subject);
}

ProfileStatus prepare_profile_database(const std::string& database_path, const core::Clock& clock) {
  if (core::file_name_of(database_path).empty()) {
    return std::unexpected(ProfileError::filesystem_unsafe(kNoParent));
  }
  ORBEL_TRY(require_managed_directory(core::parent_of(database_path)));
  {
    auto repository = ORBEL_TRY_AS(storage::open_workspace_database(database_path, true, clock),
                                   ProfileError::storage_error);
    // The version itself is discarded; the read shows that the opened database answers queries.
    // The enclosing block ends the repository's life before the file is checked below.
    ORBEL_TRY_AS(storage::read_user_version(repository), ProfileError::storage_error);
  }
  return require_managed_file(database_path);
}

}  // namespace orbel::desktop::workspace_profiles
