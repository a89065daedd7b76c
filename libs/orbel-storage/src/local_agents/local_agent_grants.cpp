/*
 * Lists, revokes and proves the grants kept in local_agent_integrations; its three queries all
 * match on the profile and on status 'active'. Rows are read in two stages: read_grant_row copies
 * the columns into plain strings inside the query callback, where errors are SqliteError, and
 * convert_grant_row then checks the permission and parses the times, where bad content becomes a
 * StorageError. Proving a grant fetches the stored hash beside those columns and compares it
 * before the row is converted. A missing, foreign or revoked grant and a wrong secret all end in
 * the same not-found error. Nothing is cached between calls, so a revocation counts from the next
 * query on.
 */
#include "orbel/storage/local_agents/local_agent_grants.hpp"

#include <optional>
#include <utility>

#include "orbel/core/base/text.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/storage/database/stored_time.hpp"

namespace orbel::storage {
namespace {

// Counted in bytes of UTF-8, not in characters: 128 ASCII letters pass, while 43 characters of
// three bytes each make 129 bytes and are refused.
constexpr std::size_t kMaxIdentifierBytes = 128;
constexpr std::string_view kGrantEntity = "local Agent integration";

// The first eight columns are read by position in read_grant_row, so their order must change in
// both places together. Times are sorted as stored text, newest first, and the id settles ties so
// that grants created at the same instant keep a stable order.
constexpr std::string_view kListActive =
    "SELECT integration_id, profile_id, label, permission, created_at, updated_at, last_used_at, "
    "revoked_at FROM local_agent_integrations WHERE profile_id = ?1 AND status = 'active' "
    "ORDER BY created_at DESC, integration_id";

// The status test makes a revocation happen once: a second call changes no row, so the first
// revoked_at is kept. Both times come from the same parameter and are therefore equal.
constexpr std::string_view kRevoke =
    "UPDATE local_agent_integrations SET status = 'revoked', revoked_at = ?1, updated_at = ?1 "
    "WHERE integration_id = ?2 AND profile_id = ?3 AND status = 'active'";

// Repeats the column order of kListActive so that read_grant_row serves both queries; secret_hash
// comes after those eight, at index 8.
constexpr std::string_view kSelectActiveWithHash =
    "SELECT integration_id, profile_id, label, permission, created_at, updated_at, last_used_at, "
    "revoked_at, secret_hash FROM local_agent_integrations "
    "WHERE integration_id = ?1 AND profile_id = ?2 AND status = 'active'";

// One grant row as read, before any of it is checked.
struct GrantRowText {
  std::string id;
  std::string profile_id;
  std::string label;
  std::string permission;
  std::string created_at;
  std::string updated_at;
  // NULL is kept apart from text here: an absent time is carried through as empty, while text that
  // is present has to parse.
  std::optional<std::string> last_used_at;
  std::optional<std::string> revoked_at;
};

// Stops at the first column that cannot be read. It checks no content, since its error type can
// only tell of a database failure; content is judged later in convert_grant_row.
std::expected<GrantRowText, SqliteError> read_grant_row(const Row& row) {
  GrantRowText text;
  text.id = ORBEL_TRY(row.column_text(0));
  text.profile_id = ORBEL_TRY(row.column_text(1));
  text.label = ORBEL_TRY(row.column_text(2));
  text.permission = ORBEL_TRY(row.column_text(3));
  text.created_at = ORBEL_TRY(row.column_text(4));
  text.updated_at = ORBEL_TRY(row.column_text(5));
  text.last_used_at = ORBEL_TRY(row.column_optional_text(6));
  text.revoked_at = ORBEL_TRY(row.column_optional_text(7));
  return text;
}

// The parser's own error is replaced by one fixed invalid-data error, which tells neither the
// column nor the text that failed.
StorageResult<core::Timestamp> parse_grant_time(std::string_view text) {
  auto parsed = core::parse_rfc3339(text);
  if (!parsed) return std::unexpected(StorageError::invalid_data("invalid local Agent timestamp"));
  return *parsed;
}

StorageResult<std::optional<core::Timestamp>> parse_optional_grant_time(
    const std::optional<std::string>& text) {
  if (!text) return std::optional<core::Timestamp>();
  auto parsed = ORBEL_TRY(parse_grant_time(*text));
  return std::optional<core::Timestamp>(parsed);
}

// Takes the row by value so that its strings can be moved into the grant. The two permission texts
// are matched exactly, case included, and an unknown one fails the conversion rather than falling
// back to either level; a new permission must be added here before rows carry it.
StorageResult<core::LocalAgentIntegration> convert_grant_row(GrantRowText text) {
  core::LocalAgentIntegration grant;
  if (text.permission == "read_only") {
    grant.permission = core::LocalAgentPermission::ReadOnly;
  } else if (text.permission == "read_review_write") {
    grant.permission = core::LocalAgentPermission::ReadReviewWrite;
  } else {
    return std::unexpected(
        StorageError::invalid_data("unknown local Agent integration permission"));
  }
  grant.created_at = ORBEL_TRY(parse_grant_time(text.created_at));
  grant.updated_at = ORBEL_TRY(parse_grant_time(text.updated_at));
  grant.last_used_at = ORBEL_TRY(parse_optional_grant_time(text.last_used_at));
  grant.revoked_at = ORBEL_TRY(parse_optional_grant_time(text.revoked_at));
  grant.id = std::move(text.id);
  grant.profile_id = std::move(text.profile_id);
  grant.label = std::move(text.label);
  return grant;
}

StorageStatus require_identifier(std::string_view id) {
  if (!is_valid_local_agent_identifier(id)) {
    return std::unexpected(StorageError::invalid_data("local Agent identifier is invalid"));
  }
  return {};
}

}  // namespace

// The length is tested first, so the scans that follow read 128 bytes at most. NUL needs its own
// test because it is valid UTF-8.
bool is_valid_local_agent_identifier(std::string_view id) {
  return id.size() <= kMaxIdentifierBytes && id.find('\0') == std::string_view::npos &&
         core::is_valid_utf8(id) && core::is_non_blank(id);
}

// All or nothing: a single row with an unknown permission or a malformed time fails the whole
// list, and the grants already converted are dropped. A profile without active grants gives an
// empty list, not an error.
StorageResult<std::vector<core::LocalAgentIntegration>> list_active_local_agent_integrations(
    DocumentRepository& repository, std::string_view profile_id) {
  ORBEL_TRY(require_identifier(profile_id));
  auto rows = ORBEL_TRY_AS(
      repository.connection().query_all(kListActive, {profile_id}, read_grant_row), StorageError);
  std::vector<core::LocalAgentIntegration> grants;
  grants.reserve(rows.size());
  for (GrantRowText& row : rows) {
    auto grant = ORBEL_TRY(convert_grant_row(std::move(row)));
    grants.push_back(std::move(grant));
  }
  return grants;
}

StorageStatus revoke_local_agent_integration_row(DocumentRepository& repository,
                                                 std::string_view grant_id,
                                                 std::string_view profile_id) {
  // Taken from the repository's clock rather than the system's directly, and written in the stored
  // text form that the listing sorts by.
  const std::string now = stored_timestamp_text(repository.clock().now());
  const std::int64_t changed = ORBEL_TRY_AS(
      repository.connection().execute(kRevoke, {now, grant_id, profile_id}), StorageError);
  // Zero changed rows covers an unknown id, a grant of another profile and one already revoked;
  // the caller cannot tell these apart.
  if (changed != 1)
    return std::unexpected(StorageError::not_found(kGrantEntity, std::string(grant_id)));
  return {};
}

// The stored secret_hash has to be in this same hex form, because prove_local_agent_grant compares
// the two as text. Changing the digest or its encoding would make the existing grants fail to
// prove.
std::string local_agent_secret_hash(std::string_view secret) { return core::sha256_hex(secret); }

// Only reads: a successful proof leaves last_used_at as it was. The returned grant carries the
// permission but not the hash.
StorageResult<core::LocalAgentIntegration> prove_local_agent_grant(DocumentRepository& repository,
                                                                   std::string_view profile_id,
                                                                   std::string_view grant_id,
                                                                   std::string_view secret) {
  ORBEL_TRY(require_identifier(profile_id));
  ORBEL_TRY(require_identifier(grant_id));
  // Keeps the hash beside the row text rather than in GrantRowText, so that it never reaches
  // convert_grant_row or the listing.
  struct Stored {
    GrantRowText text;
    std::string secret_hash;
  };
  auto stored = ORBEL_TRY_AS(repository.connection().query_optional(
                                 kSelectActiveWithHash, {grant_id, profile_id},
                                 [](const Row& row) -> std::expected<Stored, SqliteError> {
                                   auto text = ORBEL_TRY(read_grant_row(row));
                                   auto hash = ORBEL_TRY(row.column_text(8));
                                   return Stored{std::move(text), std::move(hash)};
                                 }),
                             StorageError);
  if (!stored) return std::unexpected(StorageError::not_found(kGrantEntity, std::string(grant_id)));
  // The comparison's duration does not depend on where the hashes first differ. The error equals
  // that of a missing row, so a wrong secret does not reveal that the grant exists.
  if (!core::constant_time_equal(local_agent_secret_hash(secret), stored->secret_hash))
    return std::unexpected(StorageError::not_found(kGrantEntity, std::string(grant_id)));
  // Converted only after the secret has matched, so an invalid-data error for a damaged row is
  // seen only by a caller who presented the right secret.
  return convert_grant_row(std::move(stored->text));
}

}  // namespace orbel::storage
