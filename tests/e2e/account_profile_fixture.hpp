#pragma once
// A device that has signed in before: an account profile made from the guest as a claim makes
// it, its database bound to the account's user and a remote workspace, holding one document of
// its own. Made before the program starts, on its data directory.

#include <string>

namespace orbel::e2e {

struct ClaimedAccountProfile {
  std::string profile_directory;
  std::string remote_workspace_id;
  // A document only the account workspace holds, titled `document_title`.
  std::string document_id;
  std::string document_title;
};

// `data_home` is the directory the program gets as XDG_DATA_HOME; `remote_workspace_id` the
// account's workspace at the sync service ("rw-" + the user id when empty). Throws on a failed
// step.
ClaimedAccountProfile make_claimed_account_profile(const std::string& data_home,
                                                   const std::string& user_id,
                                                   const std::string& remote_workspace_id = {});

}  // namespace orbel::e2e
