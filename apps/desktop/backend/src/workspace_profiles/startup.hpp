#pragma once
// Opening the profile store at start-up, and resolving the profile that becomes active.
//
// open_profile_store runs once per process, on the set-up thread, before any workspace
// database is opened. Under the store lock it:
//   1. makes the store root and its "profiles" directory exist;
//   2. reads "installation.json", or creates it on first use (a new UUIDv7 device id, written
//      to a temporary file and published by a hard link, which never replaces a file another
//      process published meanwhile: that one is adopted instead). A damaged identity is never
//      repaired: start-up fails until it is dealt with;
//   3. recovers a workspace of the legacy single-database layout;
//   4. carries a pending claim or merged-guest rotation to its end;
//   5. makes sure the guest profile exists.
// Any failure ends the operation with that failure; the lock file is closed on every path.

#include <string>

#include "orbel/core/base/fs.hpp"
#include "workspace_profiles/profile_error.hpp"
#include "workspace_profiles/profile_store.hpp"

namespace orbel::desktop::workspace_profiles {

// See the top of this file. `root` is the application data directory (absolute); `fs` must
// outlive the store, which keeps it for later profile changes.
ProfileResult<ProfileStore> open_profile_store(core::Fs& fs, const core::Clock& clock,
                                               const std::string& root);

// Under the store lock: finishes a pending claim or rotation, then answers the guest profile
// (created when absent). Always the guest: the flows that make an account profile active are
// the sign-in and claim flows.
ProfileResult<WorkspaceProfile> resolve_active_profile(const ProfileStore& store);

}  // namespace orbel::desktop::workspace_profiles
