#pragma once
// The file-system side of a claim: the guest profile becomes the account profile of the user
// who signed in, and a fresh, empty guest takes its place.
//
// The move goes through names that record how far it has come (profiles/ is the store's
// profiles directory, {h} the account's subject hash, {id} the claimed guest's profile id):
//   claim-transition.json (store root)   the journal: present while the claim is pending
//   profiles/.account-{h}.claiming       the account profile being built from a copy of the guest
//   profiles/account-{h}                 the account profile; it keeps the guest's profile id
//   profiles/.guest-{id}.claimed         the claimed guest set aside until the receipt is written
//   account-{h}/.claim-receipts/{claim key}.json   the receipt: proof that the claim finished
// A claim cut short at any step is carried to its end from whatever is on disk by
// `advance_claim_transition` (at the next start, through `recover_profile_transitions`).
//
// Every function here runs while its caller holds the profile store lock and takes none of its
// own, except `claim_guest_profile`, which takes it (re-entrantly) itself. Changes go through
// the store's `fs`.

#include <cstdint>
#include <string>
#include <string_view>

#include "orbel/core/base/fs.hpp"
#include "workspace_profiles/bookkeeping_internal.hpp"
#include "workspace_profiles/profile_error.hpp"
#include "workspace_profiles/profile_store.hpp"

namespace orbel::desktop::workspace_profiles {

// The result of a finished claim or merged-guest rotation.
struct GuestTransitionOutcome {
  WorkspaceProfile account_profile;
  WorkspaceProfile guest_profile;  // the fresh guest now in profiles/guest, never the source
  std::string source_guest_profile_id;
  // True when the transition was carried forward from a journal found at recovery or found
  // already finished from its receipt; false when the caller started it in this call.
  bool resumed = false;
  friend bool operator==(const GuestTransitionOutcome&, const GuestTransitionOutcome&) = default;
};

// profiles/.account-{subject_hash}.claiming and profiles/.guest-{source_profile_id}.claimed.
std::string claiming_account_path(std::string_view profiles_directory,
                                  std::string_view subject_hash);
std::string claimed_guest_path(std::string_view profiles_directory,
                               std::string_view source_profile_id);

// The claim of the live guest by the account of `subject_hash` under `claim_key` (both 64
// lowercase hexadecimal digits), as the sign-in's claim runs it once it has closed the guest's
// workspace database: takes the store lock, finishes any pending transition, then
//   - when the account profile exists: its receipt for `claim_key` must name the account's
//     profile id (no receipt: AccountProfileMergeRequired; another id: Metadata "claim receipt
//     does not match account profile"), and the claim is reported done (resumed) untouched;
//   - otherwise: writes the journal for the live guest, flushes the root and advances it.
ProfileResult<GuestTransitionOutcome> claim_guest_profile(const ProfileStore& store,
                                                          std::string_view subject_hash,
                                                          std::string_view claim_key);

// Carries the claim of `journal` to its end from whatever state the directories are in; on
// success the journal file is gone. The journal is checked first (Metadata: "unsupported claim
// journal version", "expected a lowercase SHA-256 value", "expected a UUID"). States that
// contradict each other (the account holding another profile id, the source guest nowhere or
// twice, a fresh guest with the source's id) are ClaimUnrecoverable and change nothing more.
// Every step repeats safely, so a failure at any step leaves a state that the next call
// finishes. The account profile's stored paths are rebased (and external-agent data dropped)
// again before the guest is retired, which makes up for a build cut short between its manifest
// and its rebase.
ProfileResult<GuestTransitionOutcome> advance_claim_transition(const ProfileStore& store,
                                                               const ClaimJournal& journal,
                                                               bool resumed);

// The directory holding the source guest `source_profile_id`: profiles/guest when it is that
// guest, else `claimed_path` when that is; else ClaimUnrecoverable. Opening failures pass.
ProfileResult<std::string> locate_source_guest_profile(const std::string& profiles_directory,
                                                       std::string_view source_profile_id,
                                                       const std::string& claimed_path);

// Builds the account profile in the new directory `staging` from a copy of the guest profile
// `guest` (which must be the guest `source_profile_id`): the tree without its manifest and
// receipts, then an account manifest keeping the guest's profile id, then the database's stored
// paths rebased from `old_sources` to `new_sources` with the external-agent data removed.
ProfileStatus build_claimed_account_profile(core::Fs& fs, const core::Clock& clock,
                                            const std::string& guest, const std::string& staging,
                                            const std::string& old_sources,
                                            const std::string& new_sources,
                                            std::string_view source_profile_id,
                                            std::string_view subject_hash);

// Copies the profile tree `source` into the existing directory `destination`: at depth 0
// "profile.json", ".claim-receipts" and "workspace.sqlite3-shm" are skipped; a link anywhere is
// FilesystemUnsafe "symbolic links are not allowed in profiles"; a directory more than 64
// levels down "profile directory nesting is too deep". The first failure stops the copy and
// leaves what was copied.
ProfileStatus copy_profile_tree(core::Fs& fs, const std::string& source,
                                const std::string& destination, std::uint32_t depth = 0);

// Replaces the live guest when it is still the source: moves profiles/guest to `claimed_path`
// (which must not exist: ClaimUnrecoverable), flushes and creates a fresh guest. When the live
// guest is another one, or absent, only makes sure a guest exists.
ProfileStatus retire_source_guest_profile(core::Fs& fs, const core::Clock& clock,
                                          const std::string& profiles_directory,
                                          std::string_view source_profile_id,
                                          const std::string& claimed_path);

}  // namespace orbel::desktop::workspace_profiles
