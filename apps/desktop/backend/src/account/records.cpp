/*
 * Defines how account records map to JSON, which values a received record may hold, and how
 * credentials and OAuth scopes are compared. The codecs in the header reach the field tables
 * through the accessor functions here. Decoding checks the shape, and validate_account_me then
 * checks the content. Token text is overwritten through wipe_text when credentials are destroyed.
 */
#include "account/records.hpp"

#include <algorithm>
#include <span>

#include "orbel/core/crypto/crypto.hpp"

namespace orbel::desktop::account {

const core::JsonRecord<AccountUser>& account_user_record() {
  using namespace core::json;
  // A function-local static is built once, on first use, even with several threads calling, so no
  // other static depends on initialisation order.
  static const core::JsonRecord<AccountUser> record{
      "AccountUser", required("id", &AccountUser::id),
      required("displayName", &AccountUser::display_name),
      required("avatarUrl", &AccountUser::avatar_url), deny_unknown_fields};
  return record;
}

const core::JsonRecord<AccountOrganization>& account_organization_record() {
  using namespace core::json;
  static const core::JsonRecord<AccountOrganization> record{
      "AccountOrganization",
      required("id", &AccountOrganization::id),
      required("name", &AccountOrganization::name),
      required("status", &AccountOrganization::status),
      required("role", &AccountOrganization::role),
      required("memberStatus", &AccountOrganization::member_status),
      deny_unknown_fields};
  return record;
}

const core::JsonRecord<AccountMe>& account_me_record() {
  using namespace core::json;
  static const core::JsonRecord<AccountMe> record{
      "AccountMe", required("user", &AccountMe::user),
      required("organizations", &AccountMe::organizations), deny_unknown_fields};
  return record;
}

// Explicit ranges keep the locale out of it: "org_1" passes, while "a b" and any byte of a
// non-ASCII letter fail.
bool is_wire_id(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

// Malformed ids answer NotConfigured, everything else InvalidResponse. Sizes count bytes, not
// characters. An empty display name, avatar URL or organisation list passes.
AccountResult<void> validate_account_me(const AccountMe& me) {
  using K = AccountErrorKind;
  if (!is_wire_id(me.user.id)) return std::unexpected(K::NotConfigured);
  if (me.user.display_name.size() > 256) return std::unexpected(K::InvalidResponse);
  if (me.user.avatar_url.size() > 2048) return std::unexpected(K::InvalidResponse);
  if (me.organizations.size() > 256) return std::unexpected(K::InvalidResponse);
  for (const auto& org : me.organizations) {
    if (!is_wire_id(org.id)) return std::unexpected(K::NotConfigured);
    if (org.name.empty() || org.name.size() > 256) return std::unexpected(K::InvalidResponse);
    // One organisation that is not active refuses the whole record; it is not filtered out.
    if (org.status != "active") return std::unexpected(K::InvalidResponse);
    if (org.member_status != "active") return std::unexpected(K::InvalidResponse);
    if (org.role != "Member" && org.role != "Owner" && org.role != "Admin") {
      return std::unexpected(K::InvalidResponse);
    }
  }
  return {};
}

void wipe_text(std::string& text) noexcept {
  // Growing to the capacity needs no reallocation, so the old bytes stay in this buffer and the
  // spare ones come within size() for the wipe.
  text.resize(text.capacity());
  core::secure_wipe(std::span<char>(text.data(), text.size()));
  text.clear();
}

StoredAccountCredentials::~StoredAccountCredentials() {
  wipe_text(access_token);
  wipe_text(refresh_token);
}

// The access token and its expiry are left out, so renewing only those keeps the session the same.
// A missing attempt id equals an empty one.
bool same_session(const StoredAccountCredentials& a, const StoredAccountCredentials& b) {
  return a.refresh_token == b.refresh_token && a.refresh_expires_at == b.refresh_expires_at &&
         a.scope == b.scope && a.refreshable == b.refreshable &&
         a.refresh_attempt_id.value_or("") == b.refresh_attempt_id.value_or("");
}

// The words are views into `text`, which must outlive them.
std::vector<std::string_view> scope_words(std::string_view text) {
  std::vector<std::string_view> words;
  auto is_separator = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_separator(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_separator(text[i])) ++i;
    // Trailing separators leave i equal to start, so no empty word is added.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Repeats count against `granted` only: "b a" matches "a b a", but "a b a" does not match "a b".
bool scope_set_matches(std::string_view granted, std::string_view expected) {
  auto have = scope_words(granted);
  auto want = scope_words(expected);
  std::sort(have.begin(), have.end());
  if (std::adjacent_find(have.begin(), have.end()) != have.end()) return false;
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  return have == want;
}

}  // namespace orbel::desktop::account
