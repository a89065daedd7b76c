#pragma once
// Which window may call which command. Two fixed tables, assembled once with the generated
// context: the permission manifests (every permission the program and the shell define) and the
// command access list that the shell consults on every call, before the dispatcher sees it.
//
// Each window's application commands are exactly one permission of the program's own manifest;
// the shell's own commands ("plugin:{group}|{command}") are granted on top. A call from a page
// that is not the application's own, from a window that no grant of the command names, or of a
// key the list does not hold, is refused with "Command {key} not allowed by ACL".

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/json/json_value.hpp"
#include "orbel/shell/acl.hpp"

namespace orbel::desktop {

// The window-label patterns of the grants. "*" matches any run of characters (also none), every
// other character only itself, case-sensitively, over the whole label.
inline constexpr std::string_view kMainWindowPattern = "main";
inline constexpr std::string_view kQuickCaptureWindowPattern = "quick-capture";
inline constexpr std::string_view kDocumentExportWindowPattern = "document-export-*";

// The name under which the program's own manifest is stored.
inline constexpr std::string_view kAppManifestName = "__app-acl__";

// The three permissions of the program's manifest.
inline constexpr std::string_view kMainPermission = "allow-main-commands";
inline constexpr std::string_view kQuickCapturePermission = "allow-quick-capture-commands";
inline constexpr std::string_view kDocumentExportPermission = "allow-document-export-renderer";

// The application commands of each permission, in the permission's order: 131 for the main
// window (every application command but the quick-capture renderer's and the two of the export
// renderer), 9 for the quick-capture window, 4 for the document-export renderer windows.
std::span<const std::string_view> main_window_commands();
std::span<const std::string_view> quick_capture_window_commands();
std::span<const std::string_view> document_export_window_commands();

// The shell commands granted to the main window (13) and to the quick-capture window (4). The
// document-export renderer windows get none, not even event listening.
std::span<const std::string_view> main_window_shell_commands();
std::span<const std::string_view> quick_capture_window_shell_commands();

// One permission of a manifest. In this program only the identifier and the allowed commands
// carry anything; the other members keep their shape and stay empty.
struct Permission {
  std::optional<std::uint64_t> version;
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::optional<core::JsonValue> scope_allow;
  std::optional<core::JsonValue> scope_deny;
  std::optional<std::vector<std::string>> platforms;
};

// A named set of permissions, by identifier.
struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission, std::less<>> permissions;
  std::map<std::string, PermissionSet, std::less<>> permission_sets;  // empty in every manifest
  std::optional<core::JsonValue> global_scope_schema;                 // absent in every manifest
};

// Manifests by name, ordered by name: the program's "__app-acl__", the shell's "core" (only a
// default set) and one manifest per shell command group (15 in all).
using PermissionManifests = std::map<std::string, PermissionManifest, std::less<>>;

// What the shell's access authority holds.
struct AccessAuthority {
  PermissionManifests manifests;
  shell::CommandAccessList commands;
};

// Builds the manifests. Never fails.
PermissionManifests build_permission_manifests();

// Builds the command access list: 147 keys in ascending byte order, one local grant per window
// pattern that may call the key (in the order main, document-export-*, quick-capture), 161 grants
// in all, nothing denied, application commands checked as well. Panics only if a pattern above
// failed to compile, which the three patterns never do.
shell::CommandAccessList build_command_access_list();

// The manifests, then the list.
AccessAuthority build_access_authority();

}  // namespace orbel::desktop
