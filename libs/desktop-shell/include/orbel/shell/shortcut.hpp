#pragma once
// Global keyboard shortcuts, headless: accelerators are parsed and registered as a real shell
// would; presses and releases come from a test or an IPC client.

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "orbel/shell/plugin.hpp"

namespace orbel::shell {

// A parsed accelerator such as "CommandOrControl+Shift+Space". Modifiers are case-insensitive
// ("CommandOrControl", "CmdOrCtrl", "Control", "Ctrl", "Shift", "Alt", "Option", "Super", "Meta",
// "Command", "Cmd"); the key is a letter, a digit, F1 to F24, or a named key (Space, Enter, Tab,
// Escape, Backspace, Delete, Insert, Home, End, PageUp, PageDown, Up, Down, Left, Right, Plus,
// Minus, Comma, Period, Slash). On this platform "CommandOrControl" means Control.
struct Accelerator {
  bool control = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  std::string key;  // canonical: "Space", "A", "7", "F5", ...

  // Canonical text: modifiers in the order Control, Shift, Alt, Super, then the key.
  std::string to_string() const;
  friend auto operator<=>(const Accelerator&, const Accelerator&) = default;
};

std::expected<Accelerator, ShellError> parse_accelerator(std::string_view text);

enum class ShortcutState { Pressed, Released };

// The "global-shortcut" plugin. The handler is bound when the plugin is built; it sees presses and
// releases of registered shortcuts only.
class GlobalShortcutPlugin : public Plugin {
 public:
  using Handler = std::function<void(App&, const Accelerator&, ShortcutState)>;

  explicit GlobalShortcutPlugin(Handler handler);

  std::string_view name() const override { return "global-shortcut"; }
  std::expected<void, ShellError> initialize(App& app) override;

  // Fails when registration is refused (see `refuse_registrations`) or already registered.
  std::expected<void, ShellError> register_shortcut(const Accelerator& accelerator);
  bool unregister_shortcut(const Accelerator& accelerator);
  bool is_registered(const Accelerator& accelerator) const;

  // Tests: make later registrations fail, as when another program holds the shortcut.
  void refuse_registrations(bool refuse);

  // What the operating system would deliver. Returns false when the shortcut is not registered
  // (the handler is then not called).
  bool press(const Accelerator& accelerator);
  bool release(const Accelerator& accelerator);

 private:
  bool deliver(const Accelerator& accelerator, ShortcutState state);

  Handler handler_;
  App* app_ = nullptr;
  mutable std::mutex mutex_;
  std::set<Accelerator> registered_;
  bool refuse_ = false;
};

}  // namespace orbel::shell
