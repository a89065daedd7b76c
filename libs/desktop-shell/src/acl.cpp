/*
 * Decides whether a command key may be called from a given window, webview and origin. Allow and
 * deny grants are kept per key; a check goes through the denials first and then gathers the allow
 * grants that fit. Grants name windows and webviews by patterns, which are split at their stars
 * once and later looked for piece by piece. Nothing here takes a lock, so the lists must be filled
 * before several threads check against them.
 */
#include "orbel/shell/acl.hpp"

#include "orbel/core/base/panic.hpp"

namespace orbel::shell {

std::expected<LabelPattern, ShellError> LabelPattern::compile(std::string_view pattern) {
  if (pattern.empty()) {
    return std::unexpected(shell_error(ShellError::Kind::InvalidConfig, "empty label pattern"));
  }
  LabelPattern out;
  out.text_ = std::string(pattern);
  out.leading_star_ = pattern.front() == '*';
  out.trailing_star_ = pattern.back() == '*';
  // Text between stars becomes a piece and empty pieces are skipped: "a**b" gives "a" and "b",
  // while "*" gives none.
  std::size_t start = 0;
  while (start <= pattern.size()) {
    const std::size_t star = pattern.find('*', start);
    const std::size_t end = star == std::string_view::npos ? pattern.size() : star;
    if (end > start) out.pieces_.emplace_back(pattern.substr(start, end - start));
    if (star == std::string_view::npos) break;
    start = star + 1;
  }
  return out;
}

bool LabelPattern::matches(std::string_view label) const {
  if (pieces_.empty()) return leading_star_;  // the pattern is stars only
  std::size_t pos = 0;
  std::size_t first = 0;
  std::size_t last = pieces_.size();
  if (!leading_star_) {
    if (!label.starts_with(pieces_.front())) return false;
    pos = pieces_.front().size();
    first = 1;
  }
  if (!trailing_star_) {
    const std::string& tail = pieces_.back();
    if (last == first) {
      // One piece, no stars at all: the label must equal it.
      return label.size() == pos;
    }
    // The length test keeps head and tail from sharing characters: for "ab*ba" the label "aba" has
    // 3 where 2 + 2 are needed, so it fails.
    if (label.size() < pos + tail.size() || !label.ends_with(tail)) return false;
    label = label.substr(0, label.size() - tail.size());
    --last;
  }
  // Taking the leftmost hit is enough, because it leaves the most text for the pieces that follow.
  for (std::size_t i = first; i < last; ++i) {
    const std::size_t found = label.find(pieces_[i], pos);
    if (found == std::string_view::npos) return false;
    pos = found + pieces_[i].size();
  }
  return true;
}

Grant local_window_grant(std::string_view window_pattern) {
  auto pattern = LabelPattern::compile(window_pattern);
  if (!pattern) orbel::panic(pattern.error().message);
  Grant grant;
  grant.windows.push_back(std::move(*pattern));
  return grant;
}

void CommandAccessList::allow(std::string key, Grant grant) {
  allowed_[std::move(key)].push_back(std::move(grant));
}

void CommandAccessList::deny(std::string key, Grant grant) {
  denied_[std::move(key)].push_back(std::move(grant));
}

std::size_t CommandAccessList::grant_count() const {
  std::size_t n = 0;
  for (const auto& [key, grants] : allowed_) n += grants.size();
  return n;
}

namespace {

// The origin kind must agree and a remote origin also needs a matching URL; after that one webview
// or window pattern suffices. A grant with neither kind of pattern matches nothing.
bool grant_matches(const Grant& grant, std::string_view window, std::string_view webview,
                   const Origin& origin) {
  if (grant.context != origin.kind) return false;
  if (origin.kind == Origin::Kind::Remote) {
    bool url_ok = false;
    for (const auto& p : grant.remote_urls) url_ok = url_ok || p.matches(origin.url);
    if (!url_ok) return false;
  }
  for (const auto& p : grant.webviews) {
    if (p.matches(webview)) return true;
  }
  for (const auto& p : grant.windows) {
    if (p.matches(window)) return true;
  }
  return false;
}

}  // namespace

std::expected<std::vector<const Grant*>, ShellError> CommandAccessList::check(
    std::string_view key, std::string_view window_label, std::string_view webview_label,
    const Origin& origin) const {
  const bool shell_command = key.starts_with("plugin:");
  // An empty list here means that the command was not checked; a refusal is an error instead.
  if (!shell_command && !check_app_commands_ && origin.kind == Origin::Kind::Local) {
    return std::vector<const Grant*>{};
  }
  if (auto it = denied_.find(key); it != denied_.end()) {
    for (const Grant& grant : it->second) {
      if (grant_matches(grant, window_label, webview_label, origin)) {
        return std::unexpected(not_allowed_by_acl(key));
      }
    }
  }
  // These pointers lead into `allowed_`, so a later `allow` for the same key can leave them
  // dangling.
  std::vector<const Grant*> matched;
  if (auto it = allowed_.find(key); it != allowed_.end()) {
    for (const Grant& grant : it->second) {
      if (grant_matches(grant, window_label, webview_label, origin)) matched.push_back(&grant);
    }
  }
  if (matched.empty()) return std::unexpected(not_allowed_by_acl(key));
  return matched;
}

}  // namespace orbel::shell
