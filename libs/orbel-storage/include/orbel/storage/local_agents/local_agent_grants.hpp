#pragma once
// The grants of local agent integrations in a workspace database: listing a profile's active
// grants, revoking one, and proving a grant by its secret. Each is one statement in autocommit on
// the repository's connection, run while the caller holds "document repository".
//
// A grant belongs to one profile: every operation filters on the profile id, so a grant of
// another profile behaves as if it did not exist. A grant moves once, from 'active' to 'revoked'
// (which stamps revoked_at and updated_at with the same instant), and is never listed again.
//
// The stored `secret_hash` is SHA-256 of the grant secret's text, as 64 lowercase hexadecimal
// digits. The secret itself is never stored.

#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/wire/local_agent_grant.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

// The identifier rule of profile ids here and of grant ids on the mcp command line: at most 128
// bytes, not blank after trimming Unicode white space, no NUL byte (and valid UTF-8: an id that
// is not text breaks the rule).
bool is_valid_local_agent_identifier(std::string_view id);

// The active grants of `profile_id`, newest created_at text first, then by grant id. A profile
// id that breaks the rule is InvalidData "local Agent identifier is invalid" before any SQL. All
// rows are read before any is converted; the first row that does not convert fails the whole
// list: InvalidData "unknown local Agent integration permission" or "invalid local Agent
// timestamp".
StorageResult<std::vector<core::LocalAgentIntegration>> list_active_local_agent_integrations(
    DocumentRepository& repository, std::string_view profile_id);

// Revokes the active grant `grant_id` of `profile_id` at the repository clock's now. No active
// grant of that profile with that id (whatever its form, the empty id included) is NotFound
// "local Agent integration" with the id as given, and changes nothing.
StorageStatus revoke_local_agent_integration_row(DocumentRepository& repository,
                                                 std::string_view grant_id,
                                                 std::string_view profile_id);

// The `secret_hash` column text of a grant secret.
std::string local_agent_secret_hash(std::string_view secret);

// The active grant `grant_id` of `profile_id` when `secret` hashes to its stored hash, compared
// in constant time. A missing, revoked or foreign grant and a wrong secret answer alike: NotFound
// "local Agent integration" with the id, so an id alone tells a caller nothing. Ids that break
// the identifier rule are InvalidData as for the listing.
StorageResult<core::LocalAgentIntegration> prove_local_agent_grant(DocumentRepository& repository,
                                                                   std::string_view profile_id,
                                                                   std::string_view grant_id,
                                                                   std::string_view secret);

}  // namespace orbel::storage
