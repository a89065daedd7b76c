#pragma once
// The public-share commands. Publishing and both revokes hold "document share operations" for
// their whole run and pass the account checks first (the expected user signed in, a sync service
// configured, the active workspace bound to it); each database step checks the workspace again,
// and no workspace lock is held while the service is called. A publish writes its intent before
// the request, so a lost answer leaves it for the document's next publish or the sync round's
// share step to settle.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "command/command_error.hpp"
#include "sharing/share_status.hpp"

namespace orbel::desktop::commands {
class AppState;
}
namespace orbel::desktop::workspace_profiles {
class ActiveProfileState;
}
namespace orbel::desktop::account {
class AccountRuntime;
}

namespace orbel::desktop::sharing {

struct ShareCommandContext {
  commands::AppState& state;
  workspace_profiles::ActiveProfileState& profiles;
  account::AccountRuntime& account;
};

// The document's share status, none when never shared; NOT_FOUND for a document not in the open
// workspace. No account, no request. While the service may hold a share this device could not
// confirm (a remote_unknown or legacy journal row), it is answered active without a url: a
// document that may be public never shows as revoked.
commands::Result<std::optional<DocumentShareStatus>> get_document_share(
    commands::AppState& state, std::string_view document_id);

commands::Result<DocumentShareStatus> publish_document_share(const ShareCommandContext& context,
                                                             std::string_view document_id,
                                                             std::string_view expected_user_id);

// The ids among `document_ids` (in request order) that had an active share or a journal row and
// are now revoked. An empty or repeating list is INVALID_CHANGE before any account check; a
// document not in the open workspace is NOT_FOUND before anything is revoked; the first failed
// revoke ends it, keeping those done.
commands::Result<std::vector<std::string>> revoke_shares_for_documents(
    const ShareCommandContext& context, std::span<const std::string> document_ids,
    std::string_view expected_user_id);

}  // namespace orbel::desktop::sharing
