/*
 * Prepares an account profile on disk by calling the program's own profile and storage functions.
 * The steps depend on each other: the store is opened, a guest is made, the guest is claimed for
 * the account, and the claimed database is then opened, bound to the user and given one document.
 * Each fallible step goes through must(), so the first failure throws and leaves what was already
 * written in place.
 */
#include "account_profile_fixture.hpp"

#include <expected>
#include <filesystem>
#include <stdexcept>
#include <type_traits>

#include "orbel/core/base/fs.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/storage/database/profile_state.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/workspace/open.hpp"
#include "workspace_profiles/claim_internal.hpp"
#include "workspace_profiles/startup.hpp"

namespace orbel::e2e {

namespace {

// Unwraps a result or throws with the step's name, such as "account profile fixture: open the
// store"; the error value itself is not reported. For a void result the constexpr branch drops
// out, as there is nothing to move.
template <class T, class E>
T must(std::expected<T, E> result, const char* step) {
  if (!result) throw std::runtime_error(std::string("account profile fixture: ") + step);
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace

ClaimedAccountProfile make_claimed_account_profile(const std::string& data_home,
                                                   const std::string& user_id,
                                                   const std::string& remote_workspace_id) {
  namespace wp = orbel::desktop::workspace_profiles;
  const std::string root = data_home + "/com.kez.orbel";
  std::filesystem::create_directories(root);
  core::SystemClock clock;
  auto store = must(wp::open_profile_store(core::default_fs(), clock, root), "open the store");
  // Called for its effect: the claim below needs a guest profile to take over.
  must(wp::resolve_active_profile(store), "make the guest");
  const std::string hash = must(wp::account_subject_hash(user_id), "hash the subject");
  // Derived from the user id, so the same user gets the same claim key on every run.
  const std::string claim_key = core::sha256_hex("claim:" + user_id);
  auto claimed = must(wp::claim_guest_profile(store, hash, claim_key), "claim the guest");

  ClaimedAccountProfile out;
  out.profile_directory = claimed.account_profile.directory;
  // User "user_1" with no workspace given gets "rw-user_1".
  out.remote_workspace_id = remote_workspace_id.empty() ? "rw-" + user_id : remote_workspace_id;
  out.document_id = "account-only-document";
  out.document_title = "Kept in the account workspace";
  auto repository =
      must(storage::open_workspace_database(claimed.account_profile.database_path, false, clock),
           "open the account database");
  must(storage::bind_account_profile_without_key_version(repository, user_id,
                                                         out.remote_workspace_id),
       "bind the account database");
  core::Document document;
  document.id = out.document_id;
  // The local workspace id comes from the opened database; the remote one is used only for the
  // binding above.
  document.workspace_id = repository.default_workspace_id();
  document.title = out.document_title;
  // One clock reading serves both times, so the document starts out as never edited.
  document.created_at = document.updated_at = clock.now();
  core::BlockContent content;
  content.content = "only here";
  document.blocks.push_back(
      must(core::new_block_with_id(out.document_id + "-b0", content), "make a block"));
  must(storage::insert_document_row(repository.connection(), document, false), "store it");
  must(storage::write_document_blocks(repository.connection(), document, clock), "its blocks");
  // Only plain strings leave the function; the store and the repository are destroyed on return,
  // before the caller can start the program.
  return out;
}

}  // namespace orbel::e2e
