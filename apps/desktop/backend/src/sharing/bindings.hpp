#pragma once
// The bindings of the public-share commands, for the command table. Each takes AppState as
// "state"; those that change a share also the active profile and the account runtime
// ("accountRuntime").

#include "command/command_call.hpp"

namespace orbel::desktop::sharing {

// documentId. Answers the share status or null.
void bind_get_document_share(commands::CommandCall& call);
// documentId, expectedUserId. Answers the new share status.
void bind_publish_document_share(commands::CommandCall& call);
// documentId, expectedUserId. Answers null.
void bind_revoke_document_share(commands::CommandCall& call);
// documentIds (array of texts), expectedUserId. Answers {"documentIds": the revoked ids}.
void bind_revoke_document_shares(commands::CommandCall& call);

}  // namespace orbel::desktop::sharing
