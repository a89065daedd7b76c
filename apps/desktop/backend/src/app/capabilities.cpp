/*
 * Defines which commands each kind of window may call and derives two structures from that.
 * build_permission_manifests describes the commands as named permissions grouped by manifest, and
 * build_command_access_list turns the window lists into grants keyed by full command name.
 * build_access_authority joins the two. The application command arrays feed both structures, but
 * shell commands are written down twice, as full keys for the access list and as short names for
 * the manifests, so a change to them has to be made in both places.
 */
#include "app/capabilities.hpp"

#include <array>
#include <utility>

#include "orbel/core/base/panic.hpp"

namespace orbel::desktop {

namespace {

// The export window has no shell command list, so these four are all that the access list grants
// it.
constexpr std::array<std::string_view, 4> kDocumentExportCommands = {
    "record_renderer_diagnostic",
    "notify_diagnostics_network_available",
    "get_document_export_snapshot",
    "complete_pdf_export",
};

// Some of these names also stand in the main list, and that is intended to be possible: each
// window's list must be complete in itself, since nothing is inherited from another.
// quick_capture_renderer_ready, for one, is granted to this window alone.
constexpr std::array<std::string_view, 9> kQuickCaptureCommands = {
    "record_renderer_diagnostic",
    "notify_diagnostics_network_available",
    "performance_sampler_status",
    "performance_sampler_ready",
    "initialize_appearance_session_snapshot",
    "quick_capture_status",
    "quick_capture_renderer_ready",
    "dismiss_quick_capture",
    "save_quick_capture",
};

// The array size is written out. A name added without raising it does not compile, but a name
// removed without lowering it leaves an empty entry at the end, which would become an empty key in
// the access list. The same holds for the other arrays here. Order has no effect on the access
// list, which sorts its keys.
constexpr std::array<std::string_view, 131> kMainCommands = {
    "record_renderer_diagnostic",
    "notify_diagnostics_network_available",
    "take_last_crash_diagnostic",
    "acknowledge_last_crash_diagnostic",
    "main_startup_shell_ready",
    "initialize_appearance_session_snapshot",
    "set_appearance_session_snapshot",
    "bootstrap_workspace",
    "get_document",
    "open_document",
    "search_workspace",
    "create_document",
    "create_notebook",
    "rename_notebook",
    "delete_notebook",
    "move_documents_to_notebook",
    "archive_documents",
    "delete_documents",
    "restore_documents",
    "purge_documents",
    "import_markdown",
    "import_pending_markdown_files",
    "acknowledge_pending_markdown_files",
    "export_document",
    "get_document_share",
    "publish_document_share",
    "revoke_document_share",
    "revoke_document_shares",
    "list_local_agent_integrations",
    "create_local_agent_integration",
    "revoke_local_agent_integration",
    "list_external_agent_tasks",
    "get_external_agent_task",
    "accept_external_agent_proposal",
    "reject_external_agent_proposal",
    "get_account_session",
    "refresh_account_session",
    "persist_account_credentials",
    "update_account_profile",
    "get_gateway_overview",
    "get_byok_settings",
    "validate_and_save_byok_settings",
    "delete_byok_settings",
    "start_account_login",
    "request_account_login_code",
    "verify_account_login_code",
    "cancel_account_login",
    "logout_account",
    "logout_all_accounts",
    "retry_account_logout_cleanup",
    "select_account_organization",
    "request_murlo_phone_verification",
    "verify_murlo_phone_verification",
    "link_murlo_import",
    "sync_murlo_import",
    "get_murlo_import_status",
    "set_murlo_import_enabled",
    "revoke_murlo_import",
    "performance_sampler_status",
    "performance_sampler_record",
    "performance_sampler_ready",
    "get_client_debug_settings",
    "set_client_debug_enabled",
    "paste_markdown",
    "quick_capture_status",
    "peek_quick_capture_update",
    "ack_quick_capture_update",
    "focus_quick_capture",
    "open_quick_capture",
    "preload_quick_capture",
    "dismiss_quick_capture",
    "save_quick_capture",
    "rename_document",
    "set_document_favorite",
    "archive_document",
    "delete_document",
    "restore_document",
    "update_block",
    "insert_block",
    "insert_mermaid_block",
    "insert_document_image",
    "read_document_image",
    "delete_block",
    "cut_blocks",
    "split_block",
    "merge_block_backward",
    "move_block",
    "apply_editor_command",
    "set_todo_checked",
    "create_source_file",
    "list_unbound_source_files",
    "list_workspace_knowledge_sources",
    "list_document_source_files",
    "get_source_locator",
    "promote_source_file",
    "parse_source_file",
    "delete_source_file",
    "remove_workspace_knowledge_source",
    "get_cloud_library_overview",
    "provision_cloud_integration",
    "queue_cloud_mirror_upload",
    "process_cloud_mirror_outbox",
    "list_cloud_documents",
    "sync_main_window_traffic_lights",
    "list_tasks",
    "get_task",
    "delete_agent_session",
    "drive_document_agent_loop_v1",
    "start_block_task",
    "start_conversation_task",
    "start_intent_task",
    "create_answer_insert_task",
    "create_task_result_document",
    "plan_document_task",
    "preflight_document_agent_task",
    "preflight_failed_document_agent_task",
    "start_document_task",
    "start_document_agent_resource_task",
    "resume_document_agent_task",
    "discover_workspace_task_candidates",
    "start_workspace_task",
    "continue_task",
    "retry_task",
    "cancel_task",
    "approve_agent_scope_request",
    "answer_agent_scope_request",
    "cancel_agent_scope_request",
    "finish_conversation_task",
    "accept_task_proposal",
    "reject_task_proposal",
    "undo_change",
};

// Full keys in the form "plugin:group|command", used as they stand in the access list. They cover
// the same 13 commands as the group arrays below: 2 event, 2 process, 4 updater, 1 webview and 4
// window commands.
constexpr std::array<std::string_view, 13> kMainShellCommands = {
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:process|exit",
    "plugin:process|restart",
    "plugin:updater|check",
    "plugin:updater|download",
    "plugin:updater|download_and_install",
    "plugin:updater|install",
    "plugin:webview|set_webview_zoom",
    "plugin:window|destroy",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|set_theme",
    "plugin:window|start_dragging",
};

// A subset of the main window's shell keys. Process, updater and webview commands are left out, so
// the access list gives this window no grant for them.
constexpr std::array<std::string_view, 4> kQuickCaptureShellCommands = {
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:window|set_theme",
    "plugin:window|start_dragging",
};

// The shell's command groups, each with the commands of its group that a front end can call.
// Groups whose facilities the system uses only from the native side have none.
struct ShellGroup {
  // The key under which the group's manifest is stored. It need not resemble the command keys: the
  // commands of "core:event" are called as "plugin:event|listen".
  std::string_view manifest;
  std::span<const std::string_view> commands;
};

// Short names without the plugin prefix. From each one an allow and a deny permission are made.
constexpr std::array<std::string_view, 2> kEventGroup = {"listen", "unlisten"};
constexpr std::array<std::string_view, 2> kProcessGroup = {"exit", "restart"};
constexpr std::array<std::string_view, 4> kUpdaterGroup = {"check", "download",
                                                           "download_and_install", "install"};
constexpr std::array<std::string_view, 1> kWebviewGroup = {"set_webview_zoom"};
constexpr std::array<std::string_view, 4> kWindowGroup = {"destroy", "internal_toggle_maximize",
                                                          "set_theme", "start_dragging"};

// The table is built on the first call and then shared. Its spans point at the constant arrays
// above, so copying a group does not copy its commands.
const std::array<ShellGroup, 13>& shell_groups() {
  static const std::array<ShellGroup, 13> groups = {{
      {"core:app", {}},
      {"core:event", kEventGroup},
      {"core:image", {}},
      {"core:menu", {}},
      {"core:path", {}},
      {"core:resources", {}},
      {"core:tray", {}},
      {"core:webview", kWebviewGroup},
      {"core:window", kWindowGroup},
      {"dialog", {}},
      {"global-shortcut", {}},
      {"process", kProcessGroup},
      {"updater", kUpdaterGroup},
  }};
  return groups;
}

// The members of the shell's "core" default set. No window is granted it.
constexpr std::array<std::string_view, 9> kCoreDefaultMembers = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default",
};

// Copies the entries out of the span, so the caller may pass a temporary array. The deny list is
// left as the Permission default.
Permission allowing(std::string identifier, std::span<const std::string_view> commands) {
  Permission p;
  p.identifier = std::move(identifier);
  p.allow.assign(commands.begin(), commands.end());
  return p;
}

// The counterpart of allowing: the same entries go to the deny list, and the allow list is not
// touched.
Permission denying(std::string identifier, std::span<const std::string_view> commands) {
  Permission p;
  p.identifier = std::move(identifier);
  p.deny.assign(commands.begin(), commands.end());
  return p;
}

}  // namespace

// The spans returned by these accessors refer to constant arrays and stay valid for the whole run
// of the program.
std::span<const std::string_view> main_window_commands() { return kMainCommands; }
std::span<const std::string_view> quick_capture_window_commands() { return kQuickCaptureCommands; }
std::span<const std::string_view> document_export_window_commands() {
  return kDocumentExportCommands;
}
std::span<const std::string_view> main_window_shell_commands() { return kMainShellCommands; }
std::span<const std::string_view> quick_capture_window_shell_commands() {
  return kQuickCaptureShellCommands;
}

// Makes three sorts of manifest: one for the application with a permission per window kind, one
// for "core" with nothing but a default set, and one for each shell group.
PermissionManifests build_permission_manifests() {
  PermissionManifests manifests;

  PermissionManifest app;
  for (auto& [identifier, commands] :
       std::array<std::pair<std::string_view, std::span<const std::string_view>>, 3>{{
           {kDocumentExportPermission, kDocumentExportCommands},
           {kMainPermission, kMainCommands},
           {kQuickCapturePermission, kQuickCaptureCommands},
       }}) {
    // Each window kind gets a single permission that allows its whole list, whereas the shell
    // groups below get one permission per command. No default set is assigned to the application's
    // manifest.
    app.permissions.emplace(identifier, allowing(std::string(identifier), commands));
  }
  manifests.emplace(kAppManifestName, std::move(app));

  PermissionManifest core_manifest;
  // The members are references such as "core:event:default", which name the default set of another
  // manifest. They fit the manifests of the loop below, where each "core:" group gets a set called
  // "default".
  core_manifest.default_set =
      PermissionSet{"default", "", {kCoreDefaultMembers.begin(), kCoreDefaultMembers.end()}};
  manifests.emplace("core", std::move(core_manifest));

  // A group without commands still gets its manifest, with an empty default set, so that a
  // reference like "core:menu:default" has something to name.
  for (const ShellGroup& group : shell_groups()) {
    PermissionManifest m;
    PermissionSet defaults{"default", "", {}};
    for (std::string_view command : group.commands) {
      const std::string name(command);
      // Permission identifiers use hyphens where the command names use underscores.
      std::string slug = name;
      // Only the identifier changes. For "set_theme" the permissions are "allow-set-theme" and
      // "deny-set-theme", while the command they list remains "set_theme".
      for (char& c : slug) c = c == '_' ? '-' : c;
      const std::array<std::string_view, 1> one = {command};
      m.permissions.emplace("allow-" + slug, allowing("allow-" + slug, one));
      m.permissions.emplace("deny-" + slug, denying("deny-" + slug, one));
      // The default set names the allow permissions alone; the deny permissions exist in the
      // manifest but have to be named explicitly.
      defaults.permissions.push_back("allow-" + slug);
    }
    m.default_set = std::move(defaults);
    manifests.emplace(group.manifest, std::move(m));
  }
  return manifests;
}

// Works in two passes: first the lists are merged into one set of window bits per key, then each
// bit that is set becomes a grant of its own. A key missing from all the lists gets no entry.
shell::CommandAccessList build_command_access_list() {
  // The windows that may call each key; the map keeps the keys in ascending byte order, a shorter
  // key first on a common prefix.
  enum : unsigned { kMain = 1, kExport = 2, kQuickCapture = 4 };
  std::map<std::string, unsigned, std::less<>> callers;
  const auto add = [&callers](std::span<const std::string_view> keys, unsigned window) {
    // A key seen for the first time starts at 0, and or-ing keeps the bits of earlier lists.
    // "record_renderer_diagnostic" stands in all three application lists and ends as 1 | 2 | 4 =
    // 7, while "plugin:event|listen" ends as 1 | 4 = 5.
    for (std::string_view key : keys) callers[std::string(key)] |= window;
  };
  // The calls may stand in any order, since each just adds its bit and a repeated name changes
  // nothing.
  add(kMainCommands, kMain);
  add(kMainShellCommands, kMain);
  add(kDocumentExportCommands, kExport);
  add(kQuickCaptureCommands, kQuickCapture);
  add(kQuickCaptureShellCommands, kQuickCapture);

  shell::CommandAccessList list;
  for (const auto& [key, windows] : callers) {
    // The windows are visited in this fixed order for each key, so the grants of a shared key are
    // added as main, export, quick capture. A new window kind needs a bit, a row here and a call
    // of add above.
    for (const auto& [bit, pattern] : std::array<std::pair<unsigned, std::string_view>, 3>{{
             {kMain, kMainWindowPattern},
             {kExport, kDocumentExportWindowPattern},
             {kQuickCapture, kQuickCaptureWindowPattern},
         }}) {
      if ((windows & bit) == 0) continue;
      // Compiled anew for each grant because the grant takes the pattern by move.
      auto compiled = shell::LabelPattern::compile(pattern);
      // The patterns are constants and not user input, so a failure is a programming error. Going
      // on would leave the window without its grant.
      if (!compiled) orbel::panic("window pattern does not compile: " + compiled.error().message);
      shell::Grant grant;
      // The grant is tied to the local origin kind as well as to the window pattern.
      grant.context = shell::Origin::Kind::Local;
      grant.windows.push_back(std::move(*compiled));
      // A key with several windows is passed to allow once per window: the value 7 gives three
      // calls, each with a single pattern.
      list.allow(key, std::move(grant));
    }
  }
  list.set_check_app_commands(true);
  return list;
}

// Both parts are computed afresh on each call and belong to the returned value; nothing is cached
// here.
AccessAuthority build_access_authority() {
  AccessAuthority authority;
  authority.manifests = build_permission_manifests();
  authority.commands = build_command_access_list();
  return authority;
}

}  // namespace orbel::desktop
