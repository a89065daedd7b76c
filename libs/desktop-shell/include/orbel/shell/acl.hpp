#pragma once
// The command access list: which window may call which command. The shell consults it on every
// call, before any handler sees the call.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/shell/error.hpp"

namespace orbel::shell {

// A wildcard pattern over a whole label: '*' matches any run of characters (also an empty one),
// every other character only itself, case-sensitively. Compiled once, matched without allocating.
class LabelPattern {
 public:
  // Refuses an empty pattern.
  static std::expected<LabelPattern, ShellError> compile(std::string_view pattern);

  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::string> pieces_;  // the literal runs between stars
  bool leading_star_ = false;
  bool trailing_star_ = false;
};

// Where a call comes from: the application's own pages, or a page of another origin.
struct Origin {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::string url;  // for Remote

  static Origin local() { return {}; }
  static Origin remote(std::string url) { return {Kind::Remote, std::move(url)}; }
};

struct Grant {
  Origin::Kind context = Origin::Kind::Local;
  std::vector<LabelPattern> remote_urls;  // for a remote grant: the page URLs it admits
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<std::uint64_t> scope;
};

// Convenience: a local grant for one window-label pattern. Panics when the pattern is empty.
Grant local_window_grant(std::string_view window_pattern);

class CommandAccessList {
 public:
  void allow(std::string key, Grant grant);
  void deny(std::string key, Grant grant);

  // When false, application commands (keys not starting with "plugin:") from the local origin
  // pass without a grant. True by default.
  void set_check_app_commands(bool on) { check_app_commands_ = on; }

  // Decides one call. On success answers the grants that matched (empty when the call passed
  // without the list); otherwise "Command {key} not allowed by ACL".
  std::expected<std::vector<const Grant*>, ShellError> check(std::string_view key,
                                                             std::string_view window_label,
                                                             std::string_view webview_label,
                                                             const Origin& origin) const;

  std::size_t key_count() const { return allowed_.size(); }
  std::size_t grant_count() const;
  const std::map<std::string, std::vector<Grant>, std::less<>>& allowed() const { return allowed_; }

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> allowed_;
  std::map<std::string, std::vector<Grant>, std::less<>> denied_;
  bool check_app_commands_ = true;
};

}  // namespace orbel::shell
