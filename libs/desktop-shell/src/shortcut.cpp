/*
 * Turns accelerator text into a normalized Accelerator and keeps the set of registered ones,
 * against which key events are matched. parse_accelerator folds aliases and letter case into one
 * spelling, so different texts for the same chord lead to the same entry. press and release both
 * go through deliver, which calls the handler only for a registered accelerator and only once
 * initialize has stored the App. One mutex guards the set and the refusal flag.
 */
#include "orbel/shell/shortcut.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <optional>

namespace orbel::shell {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: std::tolower is undefined for a negative value, which a
  // plain char holding a non-ASCII byte can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct NamedKey {
  std::string_view name;
  std::string_view canonical;
};

// The first column must stay lower case, since canonical_key compares it with the lowered token.
constexpr std::array<NamedKey, 25> kNamedKeys{{
    {"space", "Space"},
    {"enter", "Enter"},
    {"return", "Enter"},
    {"tab", "Tab"},
    {"escape", "Escape"},
    {"esc", "Escape"},
    {"backspace", "Backspace"},
    {"delete", "Delete"},
    {"insert", "Insert"},
    {"home", "Home"},
    {"end", "End"},
    {"pageup", "PageUp"},
    {"pagedown", "PageDown"},
    {"up", "Up"},
    {"down", "Down"},
    {"left", "Left"},
    {"right", "Right"},
    {"plus", "Plus"},
    {"minus", "Minus"},
    {"comma", "Comma"},
    {"period", "Period"},
    {"slash", "Slash"},
    {"arrowup", "Up"},
    {"arrowdown", "Down"},
    {"arrowleft", "Left"},
}};

std::optional<std::string> canonical_key(std::string_view token) {
  if (token.size() == 1) {
    const auto c = static_cast<unsigned char>(token[0]);
    // Letters are stored in upper case, so `p` and `P` are one key. Other single characters than
    // letters and digits are refused; `,` has to be written `comma`.
    if (std::isalpha(c)) return std::string(1, static_cast<char>(std::toupper(c)));
    if (std::isdigit(c)) return std::string(1, static_cast<char>(c));
    return std::nullopt;
  }
  const std::string l = lower(token);
  // Matched outside kNamedKeys, whose 25 slots the other names fill; `right` in the table gives
  // the same result.
  if (l == "arrowright") return "Right";
  if (l.size() >= 2 && l.size() <= 3 && l[0] == 'f') {
    int n = 0;
    for (std::size_t i = 1; i < l.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(l[i]))) return std::nullopt;
      n = n * 10 + (l[i] - '0');
    }
    // The check on l[1] refuses a leading zero: `f05` yields n = 5 but is no key, while `f5`
    // becomes `F5`. `f0` and `f25` fail too.
    if (n >= 1 && n <= 24 && l[1] != '0') return fmt::format("F{}", n);
    return std::nullopt;
  }
  for (const auto& k : kNamedKeys) {
    if (k.name == l) return std::string(k.canonical);
  }
  return std::nullopt;
}

ShellError bad(std::string_view text, std::string_view why) {
  return shell_error(ShellError::Kind::Shortcut,
                     fmt::format("invalid accelerator `{}`: {}", text, why));
}

}  // namespace

// Modifiers come out in a fixed order whatever order they were typed in: `cmd+shift+a` parses and
// prints as `Shift+Super+A`. The result of a parsed accelerator can be parsed again.
std::string Accelerator::to_string() const {
  std::string out;
  if (control) out += "Control+";
  if (shift) out += "Shift+";
  if (alt) out += "Alt+";
  if (super) out += "Super+";
  out += key;
  return out;
}

std::expected<Accelerator, ShellError> parse_accelerator(std::string_view text) {
  Accelerator acc;
  bool have_key = false;
  std::size_t start = 0;
  // `<=` rather than `<` lets an empty text, or the empty part after a trailing `+`, reach the
  // check below: for `Ctrl+`, start becomes 5, the size, and the token is empty.
  while (start <= text.size()) {
    std::size_t end = text.find('+', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view token = text.substr(start, end - start);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
    if (token.empty()) return std::unexpected(bad(text, "empty part"));
    // Any part after the key is an error, a modifier included, so `A+Ctrl` fails. A repeated
    // modifier before the key merely sets its flag again.
    if (have_key) return std::unexpected(bad(text, "the key must come last"));
    const std::string l = lower(token);
    // The combined names map to Control here, while plain `cmd` and `command` set Super below.
    if (l == "commandorcontrol" || l == "cmdorctrl" || l == "commandorctrl" ||
        l == "cmdorcontrol" || l == "control" || l == "ctrl") {
      acc.control = true;
    } else if (l == "shift") {
      acc.shift = true;
    } else if (l == "alt" || l == "option") {
      acc.alt = true;
    } else if (l == "super" || l == "meta" || l == "command" || l == "cmd") {
      acc.super = true;
    } else if (auto key = canonical_key(token)) {
      acc.key = std::move(*key);
      have_key = true;
    } else {
      return std::unexpected(bad(text, fmt::format("unknown key `{}`", token)));
    }
    if (end == text.size()) break;
    start = end + 1;
  }
  if (!have_key) return std::unexpected(bad(text, "no key"));
  return acc;
}

GlobalShortcutPlugin::GlobalShortcutPlugin(Handler handler) : handler_(std::move(handler)) {}

std::expected<void, ShellError> GlobalShortcutPlugin::initialize(App& app) {
  app_ = &app;
  return {};
}

std::expected<void, ShellError> GlobalShortcutPlugin::register_shortcut(
    const Accelerator& accelerator) {
  std::lock_guard lock(mutex_);
  if (refuse_) {
    return std::unexpected(shell_error(
        ShellError::Kind::Shortcut,
        fmt::format("shortcut {} is taken by another program", accelerator.to_string())));
  }
  // insert leaves the set unchanged for a duplicate and reports it in `second`, so the lookup and
  // the insertion are one step under the lock.
  if (!registered_.insert(accelerator).second) {
    return std::unexpected(
        shell_error(ShellError::Kind::Shortcut,
                    fmt::format("shortcut {} is already registered", accelerator.to_string())));
  }
  return {};
}

bool GlobalShortcutPlugin::unregister_shortcut(const Accelerator& accelerator) {
  std::lock_guard lock(mutex_);
  return registered_.erase(accelerator) == 1;
}

bool GlobalShortcutPlugin::is_registered(const Accelerator& accelerator) const {
  std::lock_guard lock(mutex_);
  return registered_.contains(accelerator);
}

// Affects later registrations only; accelerators already in the set stay there and are still
// delivered.
void GlobalShortcutPlugin::refuse_registrations(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_ = refuse;
}

bool GlobalShortcutPlugin::press(const Accelerator& accelerator) {
  return deliver(accelerator, ShortcutState::Pressed);
}

bool GlobalShortcutPlugin::release(const Accelerator& accelerator) {
  return deliver(accelerator, ShortcutState::Released);
}

bool GlobalShortcutPlugin::deliver(const Accelerator& accelerator, ShortcutState state) {
  // is_registered releases the mutex before the handler runs, so a handler may register or
  // unregister shortcuts without deadlocking. The result tells whether the accelerator was
  // registered, even when there was no handler or App to call.
  if (!is_registered(accelerator)) return false;
  if (handler_ && app_ != nullptr) handler_(*app_, accelerator, state);
  return true;
}

}  // namespace orbel::shell
