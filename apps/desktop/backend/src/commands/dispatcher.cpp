/*
 * Maps the name in an invocation to a binding and runs it. A binary search in a table sorted by
 * name finds the entry, and its kind decides whether the binding runs at once on the calling
 * thread or as a job on the app's runtime. A false answer means that nothing was run, either
 * because the name is not in the table or because its entry has no binding. The application's
 * table is constant and its order is checked at compile time, so lookups need no lock.
 */
#include "commands/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "commands/bindings.hpp"
#include "commands/document_bindings.hpp"
#include "commands/editor_bindings.hpp"
#include "commands/image_bindings.hpp"
#include "commands/import_bindings.hpp"

namespace orbel::desktop::commands {
namespace {

// Every command of the application, in byte order of the names. A command whose body is not part
// of this build yet has no binding; each subsystem adds its own as it arrives.
constexpr std::array<CommandEntry, 134> kCommands = {{
    {"accept_external_agent_proposal", CommandKind::Sync, nullptr},
    {"accept_task_proposal", CommandKind::Sync, nullptr},
    {"ack_quick_capture_update", CommandKind::Sync, nullptr},
    {"acknowledge_last_crash_diagnostic", CommandKind::Sync,
     bind_acknowledge_last_crash_diagnostic},
    {"acknowledge_pending_markdown_files", CommandKind::Sync,
     bind_acknowledge_pending_markdown_files},
    {"answer_agent_scope_request", CommandKind::Async, nullptr},
    {"apply_editor_command", CommandKind::Sync, bind_apply_editor_command},
    {"approve_agent_scope_request", CommandKind::Async, nullptr},
    {"archive_document", CommandKind::Sync, bind_archive_document},
    {"archive_documents", CommandKind::Sync, bind_archive_documents},
    {"bootstrap_workspace", CommandKind::Sync, bind_bootstrap_workspace},
    {"cancel_account_login", CommandKind::Async, nullptr},
    {"cancel_agent_scope_request", CommandKind::Sync, nullptr},
    {"cancel_task", CommandKind::Sync, nullptr},
    {"complete_pdf_export", CommandKind::Sync, nullptr},
    {"continue_task", CommandKind::Async, nullptr},
    {"create_answer_insert_task", CommandKind::Sync, nullptr},
    {"create_document", CommandKind::Sync, bind_create_document},
    {"create_local_agent_integration", CommandKind::Sync, nullptr},
    {"create_notebook", CommandKind::Sync, bind_create_notebook},
    {"create_source_file", CommandKind::Sync, nullptr},
    {"create_task_result_document", CommandKind::Sync, nullptr},
    {"cut_blocks", CommandKind::Sync, bind_cut_blocks},
    {"delete_agent_session", CommandKind::Sync, nullptr},
    {"delete_block", CommandKind::Sync, bind_delete_block},
    {"delete_byok_settings", CommandKind::Async, nullptr},
    {"delete_document", CommandKind::Sync, bind_delete_document},
    {"delete_documents", CommandKind::Sync, bind_delete_documents},
    {"delete_notebook", CommandKind::Sync, bind_delete_notebook},
    {"delete_source_file", CommandKind::Sync, nullptr},
    {"discover_workspace_task_candidates", CommandKind::Sync, nullptr},
    {"dismiss_quick_capture", CommandKind::Sync, nullptr},
    {"drive_document_agent_loop_v1", CommandKind::Async, nullptr},
    {"export_document", CommandKind::Async, nullptr},
    {"finish_conversation_task", CommandKind::Sync, nullptr},
    {"focus_quick_capture", CommandKind::Sync, nullptr},
    {"get_account_session", CommandKind::Async, nullptr},
    {"get_byok_settings", CommandKind::Async, nullptr},
    {"get_client_debug_settings", CommandKind::Sync, bind_get_client_debug_settings},
    {"get_cloud_library_overview", CommandKind::Async, nullptr},
    {"get_document", CommandKind::Sync, bind_get_document},
    {"get_document_export_snapshot", CommandKind::Sync, nullptr},
    {"get_document_share", CommandKind::Sync, nullptr},
    {"get_external_agent_task", CommandKind::Sync, nullptr},
    {"get_gateway_overview", CommandKind::Async, nullptr},
    {"get_murlo_import_status", CommandKind::Async, nullptr},
    {"get_source_locator", CommandKind::Sync, nullptr},
    {"get_task", CommandKind::Sync, nullptr},
    {"import_markdown", CommandKind::Sync, bind_import_markdown},
    {"import_pending_markdown_files", CommandKind::Sync,
     bind_import_pending_markdown_files},
    {"initialize_appearance_session_snapshot", CommandKind::Sync, nullptr},
    {"insert_block", CommandKind::Sync, bind_insert_block},
    {"insert_document_image", CommandKind::Sync, bind_insert_document_image},
    {"insert_mermaid_block", CommandKind::Sync, bind_insert_mermaid_block},
    {"link_murlo_import", CommandKind::Async, nullptr},
    {"list_cloud_documents", CommandKind::Async, nullptr},
    {"list_document_source_files", CommandKind::Sync, nullptr},
    {"list_external_agent_tasks", CommandKind::Sync, nullptr},
    {"list_local_agent_integrations", CommandKind::Sync, nullptr},
    {"list_tasks", CommandKind::Sync, nullptr},
    {"list_unbound_source_files", CommandKind::Sync, nullptr},
    {"list_workspace_knowledge_sources", CommandKind::Sync, nullptr},
    {"logout_account", CommandKind::Async, nullptr},
    {"logout_all_accounts", CommandKind::Async, nullptr},
    {"main_startup_shell_ready", CommandKind::Sync, bind_main_startup_shell_ready},
    {"merge_block_backward", CommandKind::Sync, bind_merge_block_backward},
    {"move_block", CommandKind::Sync, bind_move_block},
    {"move_documents_to_notebook", CommandKind::Sync, bind_move_documents_to_notebook},
    {"notify_diagnostics_network_available", CommandKind::Sync,
     bind_notify_diagnostics_network_available},
    {"open_document", CommandKind::Sync, bind_open_document},
    {"open_quick_capture", CommandKind::Sync, nullptr},
    {"parse_source_file", CommandKind::Async, nullptr},
    {"paste_markdown", CommandKind::Sync, bind_paste_markdown},
    {"peek_quick_capture_update", CommandKind::Sync, nullptr},
    {"performance_sampler_ready", CommandKind::Sync, nullptr},
    {"performance_sampler_record", CommandKind::Sync, nullptr},
    {"performance_sampler_status", CommandKind::Sync, nullptr},
    {"persist_account_credentials", CommandKind::Async, nullptr},
    {"plan_document_task", CommandKind::Sync, nullptr},
    {"preflight_document_agent_task", CommandKind::Async, nullptr},
    {"preflight_failed_document_agent_task", CommandKind::Async, nullptr},
    {"preload_quick_capture", CommandKind::Sync, nullptr},
    {"process_cloud_mirror_outbox", CommandKind::Async, nullptr},
    {"promote_source_file", CommandKind::Sync, nullptr},
    {"provision_cloud_integration", CommandKind::Async, nullptr},
    {"publish_document_share", CommandKind::Sync, nullptr},
    {"purge_documents", CommandKind::Sync, bind_purge_documents},
    {"queue_cloud_mirror_upload", CommandKind::Sync, nullptr},
    {"quick_capture_renderer_ready", CommandKind::Sync, nullptr},
    {"quick_capture_status", CommandKind::Sync, nullptr},
    {"read_document_image", CommandKind::Sync, bind_read_document_image},
    {"record_renderer_diagnostic", CommandKind::Sync, bind_record_renderer_diagnostic},
    {"refresh_account_session", CommandKind::Async, nullptr},
    {"reject_external_agent_proposal", CommandKind::Sync, nullptr},
    {"reject_task_proposal", CommandKind::Sync, nullptr},
    {"remove_workspace_knowledge_source", CommandKind::Sync, nullptr},
    {"rename_document", CommandKind::Sync, bind_rename_document},
    {"rename_notebook", CommandKind::Sync, bind_rename_notebook},
    {"request_account_login_code", CommandKind::Async, nullptr},
    {"request_murlo_phone_verification", CommandKind::Async, nullptr},
    {"restore_document", CommandKind::Sync, bind_restore_document},
    {"restore_documents", CommandKind::Sync, bind_restore_documents},
    {"resume_document_agent_task", CommandKind::Async, nullptr},
    {"retry_account_logout_cleanup", CommandKind::Async, nullptr},
    {"retry_task", CommandKind::Async, nullptr},
    {"revoke_document_share", CommandKind::Sync, nullptr},
    {"revoke_document_shares", CommandKind::Sync, nullptr},
    {"revoke_local_agent_integration", CommandKind::Sync, nullptr},
    {"revoke_murlo_import", CommandKind::Async, nullptr},
    {"save_quick_capture", CommandKind::Sync, nullptr},
    {"search_workspace", CommandKind::Sync, bind_search_workspace},
    {"select_account_organization", CommandKind::Sync, nullptr},
    {"set_appearance_session_snapshot", CommandKind::Sync, nullptr},
    {"set_client_debug_enabled", CommandKind::Sync, bind_set_client_debug_enabled},
    {"set_document_favorite", CommandKind::Sync, bind_set_document_favorite},
    {"set_murlo_import_enabled", CommandKind::Async, nullptr},
    {"set_todo_checked", CommandKind::Sync, bind_set_todo_checked},
    {"split_block", CommandKind::Sync, bind_split_block},
    {"start_account_login", CommandKind::Async, nullptr},
    {"start_block_task", CommandKind::Async, nullptr},
    {"start_conversation_task", CommandKind::Async, nullptr},
    {"start_document_agent_resource_task", CommandKind::Async, nullptr},
    {"start_document_task", CommandKind::Async, nullptr},
    {"start_intent_task", CommandKind::Async, nullptr},
    {"start_workspace_task", CommandKind::Async, nullptr},
    {"sync_main_window_traffic_lights", CommandKind::Sync, nullptr},
    {"sync_murlo_import", CommandKind::Async, nullptr},
    {"take_last_crash_diagnostic", CommandKind::Sync, bind_take_last_crash_diagnostic},
    {"undo_change", CommandKind::Sync, bind_undo_change},
    {"update_account_profile", CommandKind::Async, nullptr},
    {"update_block", CommandKind::Sync, bind_update_block},
    {"validate_and_save_byok_settings", CommandKind::Async, nullptr},
    {"verify_account_login_code", CommandKind::Async, nullptr},
    {"verify_murlo_phone_verification", CommandKind::Async, nullptr},
}};

// Walks neighbouring pairs and demands that each name is strictly less than the next. Names
// compare byte by byte and a prefix comes first, so "archive_document" must stand before
// "archive_documents". Being constexpr, it can run inside the static_assert below and costs
// nothing at run time.
constexpr bool sorted_and_unique() {
  // Starting at 1 keeps the index i - 1 in range.
  for (std::size_t i = 1; i < kCommands.size(); ++i) {
    // Strictly less rejects a repeated name as well as a wrong order: for two equal names the
    // comparison is false and the check fails. Comparing neighbours is enough because the order is
    // transitive.
    if (!(kCommands[i - 1].name < kCommands[i].name)) return false;
  }
  return true;
}
// An entry put in the wrong place stops the build here. Without this, the binary search could step
// past it, and a command that is in the table would be treated as unknown.
static_assert(sorted_and_unique(), "the command table must be sorted by name, each name once");

}  // namespace

// The span refers to a constant with static storage, so the span and pointers to its entries stay
// valid for the whole run.
std::span<const CommandEntry> command_table() { return kCommands; }

// Returns the entry whose name matches exactly, or null. The table must be sorted by name in the
// order checked above. The static_assert proves this only for kCommands, so a caller that passes a
// table of its own has to keep the order itself. The pointer refers into that table and is valid
// no longer than the table is.
const CommandEntry* find_command(std::span<const CommandEntry> table, std::string_view name) {
  // Finds the first entry whose name is not less than the wanted one, in about eight comparisons
  // for 134 entries. The lambda compares an entry with a bare name, so no CommandEntry has to be
  // built for the search.
  const auto it = std::lower_bound(
      table.begin(), table.end(), name,
      [](const CommandEntry& entry, std::string_view wanted) { return entry.name < wanted; });
  // lower_bound gives a position even for an absent name, so the name must be compared again.
  // "get_documents" lands on "get_external_agent_task" and gives null. A name after the last
  // entry, such as "zoom", gives end(), which must be ruled out before it is dereferenced.
  if (it == table.end() || it->name != name) return nullptr;
  return &*it;
}

// Takes the table as a parameter, so the same steps work for a table other than the application's.
// True says only that a binding was run or handed over: a command that rejects its arguments still
// counts as dispatched, and its error travels through the call, not through this result.
bool dispatch_invoke_in(std::span<const CommandEntry> table, shell::Invocation& invocation) {
  const CommandEntry* entry = find_command(table, invocation.request.key);
  // An entry without a binding is treated like an unknown name: "get_task" is in the table with a
  // null binding, so it answers false just as a misspelt name does. The test comes before a
  // CommandCall is built, so on false the invocation has only had its key read.
  if (entry == nullptr || entry->binding == nullptr) return false;
  // Copied out of the entry so that the job below captures the binding itself and needs no pointer
  // into the table.
  const CommandBinding binding = entry->binding;
  if (entry->kind == CommandKind::Sync) {
    // The call lives in this stack frame and is destroyed right after the binding returns, so a
    // synchronous binding must not keep a reference to it. A slow body holds up the calling
    // thread.
    CommandCall call(invocation);
    binding(call);
    return true;
  }
  // The job owns the call; it decodes the arguments and answers when done, after this returns.
  shell::App& app = *invocation.app;
  // Shared ownership keeps the call alive after this function returns and keeps the lambda
  // copyable; the call goes away with its last owner. The app reference is fetched first, so
  // invocation is not read again once the call has been made from it.
  auto call = std::make_shared<CommandCall>(invocation);
  (void)app.runtime().spawn([call, binding] { binding(*call); });
  // The job may not have started yet at this point, so true says nothing about its outcome.
  return true;
}

// Runs the steps above on the application's own table, whose order is proved at build time.
bool dispatch_invoke(shell::Invocation& invocation) {
  return dispatch_invoke_in(command_table(), invocation);
}

}  // namespace orbel::desktop::commands
