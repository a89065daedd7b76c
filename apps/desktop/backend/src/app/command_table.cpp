/*
 * Ties every application command name to its kind (sync or async) and to the function that binds
 * it, as one constant array fixed at compile time. A compile-time pass over the array proves that
 * the names ascend strictly, so a misplaced or repeated row stops the build instead of showing up
 * in a running program. The rest of the program reaches the array as a read-only span, and the
 * shell's invoke handler passes that same span to the generic dispatcher together with the call.
 * Nothing here changes at run time, so no set-up call has to come first. The kind is only recorded
 * here; no code in these functions acts on it.
 */
#include "app/command_table.hpp"

#include <array>
#include <cstddef>

#include "account/bindings.hpp"
#include "agent/byok/commands.hpp"
#include "app/bindings.hpp"
#include "cloud/bindings.hpp"
#include "diagnostics/bindings.hpp"
#include "document_export/bindings.hpp"
#include "documents/bindings.hpp"
#include "editor/bindings.hpp"
#include "images/bindings.hpp"
#include "local_agents/bindings.hpp"
#include "markdown_import/bindings.hpp"
#include "murlo/bindings.hpp"
#include "quick_capture/bindings.hpp"
#include "sharing/bindings.hpp"
#include "sources/bindings.hpp"
#include "task_runtime/bindings.hpp"
#include "window_chrome/bindings.hpp"

namespace orbel::desktop::app {
namespace {

using Kind = commands::CommandKind;

// Every command of the application, in byte order of the names. A command whose body is not part
// of this build yet has no binding; each subsystem adds its own as it arrives.
constexpr std::array<commands::CommandEntry, 134> kCommands = {{
    {"accept_external_agent_proposal", Kind::Sync,
     local_agents::bind_accept_external_agent_proposal},
    {"accept_task_proposal", Kind::Sync, task_runtime::bind_accept_task_proposal},
    {"ack_quick_capture_update", Kind::Sync, quick_capture::bind_ack_quick_capture_update},
    {"acknowledge_last_crash_diagnostic", Kind::Sync,
     diagnostics::bind_acknowledge_last_crash_diagnostic},
    {"acknowledge_pending_markdown_files", Kind::Sync,
     markdown_import::bind_acknowledge_pending_markdown_files},
    {"answer_agent_scope_request", Kind::Async, task_runtime::bind_answer_agent_scope_request},
    {"apply_editor_command", Kind::Sync, editor::bind_apply_editor_command},
    {"approve_agent_scope_request", Kind::Async, task_runtime::bind_approve_agent_scope_request},
    {"archive_document", Kind::Sync, documents::bind_archive_document},
    {"archive_documents", Kind::Sync, documents::bind_archive_documents},
    {"bootstrap_workspace", Kind::Sync, documents::bind_bootstrap_workspace},
    {"cancel_account_login", Kind::Async, account::bind_cancel_account_login},
    {"cancel_agent_scope_request", Kind::Sync, task_runtime::bind_cancel_agent_scope_request},
    {"cancel_task", Kind::Sync, task_runtime::bind_cancel_task},
    {"complete_pdf_export", Kind::Sync, document_export::bind_complete_pdf_export},
    {"continue_task", Kind::Async, task_runtime::bind_continue_task},
    {"create_answer_insert_task", Kind::Sync, task_runtime::bind_create_answer_insert_task},
    {"create_document", Kind::Sync, documents::bind_create_document},
    {"create_local_agent_integration", Kind::Sync,
     local_agents::bind_create_local_agent_integration},
    {"create_notebook", Kind::Sync, documents::bind_create_notebook},
    {"create_source_file", Kind::Sync, sources::bind_create_source_file},
    {"create_task_result_document", Kind::Sync, task_runtime::bind_create_task_result_document},
    {"cut_blocks", Kind::Sync, editor::bind_cut_blocks},
    {"delete_agent_session", Kind::Sync, task_runtime::bind_delete_agent_session},
    {"delete_block", Kind::Sync, editor::bind_delete_block},
    {"delete_byok_settings", Kind::Async, agent::bind_delete_byok_settings},
    {"delete_document", Kind::Sync, documents::bind_delete_document},
    {"delete_documents", Kind::Sync, documents::bind_delete_documents},
    {"delete_notebook", Kind::Sync, documents::bind_delete_notebook},
    {"delete_source_file", Kind::Sync, sources::bind_delete_source_file},
    {"discover_workspace_task_candidates", Kind::Sync,
     task_runtime::bind_discover_workspace_task_candidates},
    {"dismiss_quick_capture", Kind::Sync, quick_capture::bind_dismiss_quick_capture},
    {"drive_document_agent_loop_v1", Kind::Async, task_runtime::bind_drive_document_agent_loop_v1},
    {"export_document", Kind::Async, document_export::bind_export_document},
    {"finish_conversation_task", Kind::Sync, task_runtime::bind_finish_conversation_task},
    {"focus_quick_capture", Kind::Sync, quick_capture::bind_focus_quick_capture},
    {"get_account_session", Kind::Async, account::bind_get_account_session},
    {"get_byok_settings", Kind::Async, agent::bind_get_byok_settings},
    {"get_client_debug_settings", Kind::Sync, diagnostics::bind_get_client_debug_settings},
    {"get_cloud_library_overview", Kind::Async, cloud::bind_get_cloud_library_overview},
    {"get_document", Kind::Sync, documents::bind_get_document},
    {"get_document_export_snapshot", Kind::Sync,
     document_export::bind_get_document_export_snapshot},
    {"get_document_share", Kind::Sync, sharing::bind_get_document_share},
    {"get_external_agent_task", Kind::Sync, local_agents::bind_get_external_agent_task},
    {"get_gateway_overview", Kind::Async, task_runtime::bind_get_gateway_overview},
    {"get_murlo_import_status", Kind::Async, murlo::bind_get_murlo_import_status},
    {"get_source_locator", Kind::Sync, sources::bind_get_source_locator},
    {"get_task", Kind::Sync, task_runtime::bind_get_task},
    {"import_markdown", Kind::Sync, markdown_import::bind_import_markdown},
    {"import_pending_markdown_files", Kind::Sync,
     markdown_import::bind_import_pending_markdown_files},
    {"initialize_appearance_session_snapshot", Kind::Sync,
     window_chrome::bind_initialize_appearance_session_snapshot},
    {"insert_block", Kind::Sync, editor::bind_insert_block},
    {"insert_document_image", Kind::Sync, images::bind_insert_document_image},
    {"insert_mermaid_block", Kind::Sync, editor::bind_insert_mermaid_block},
    {"link_murlo_import", Kind::Async, murlo::bind_link_murlo_import},
    {"list_cloud_documents", Kind::Async, cloud::bind_list_cloud_documents},
    {"list_document_source_files", Kind::Sync, sources::bind_list_document_source_files},
    {"list_external_agent_tasks", Kind::Sync, local_agents::bind_list_external_agent_tasks},
    {"list_local_agent_integrations", Kind::Sync, local_agents::bind_list_local_agent_integrations},
    {"list_tasks", Kind::Sync, task_runtime::bind_list_tasks},
    {"list_unbound_source_files", Kind::Sync, sources::bind_list_unbound_source_files},
    {"list_workspace_knowledge_sources", Kind::Sync,
     sources::bind_list_workspace_knowledge_sources},
    {"logout_account", Kind::Async, account::bind_logout_account},
    {"logout_all_accounts", Kind::Async, account::bind_logout_all_accounts},
    {"main_startup_shell_ready", Kind::Sync, bind_main_startup_shell_ready},
    {"merge_block_backward", Kind::Sync, editor::bind_merge_block_backward},
    {"move_block", Kind::Sync, editor::bind_move_block},
    {"move_documents_to_notebook", Kind::Sync, documents::bind_move_documents_to_notebook},
    {"notify_diagnostics_network_available", Kind::Sync,
     diagnostics::bind_notify_diagnostics_network_available},
    {"open_document", Kind::Sync, documents::bind_open_document},
    {"open_quick_capture", Kind::Sync, quick_capture::bind_open_quick_capture},
    {"parse_source_file", Kind::Async, sources::bind_parse_source_file},
    {"paste_markdown", Kind::Sync, editor::bind_paste_markdown},
    {"peek_quick_capture_update", Kind::Sync, quick_capture::bind_peek_quick_capture_update},
    {"performance_sampler_ready", Kind::Sync, window_chrome::bind_performance_sampler_ready},
    {"performance_sampler_record", Kind::Sync, window_chrome::bind_performance_sampler_record},
    {"performance_sampler_status", Kind::Sync, window_chrome::bind_performance_sampler_status},
    {"persist_account_credentials", Kind::Async, account::bind_persist_account_credentials},
    {"plan_document_task", Kind::Sync, task_runtime::bind_plan_document_task},
    {"preflight_document_agent_task", Kind::Async,
     task_runtime::bind_preflight_document_agent_task},
    {"preflight_failed_document_agent_task", Kind::Async,
     task_runtime::bind_preflight_failed_document_agent_task},
    {"preload_quick_capture", Kind::Sync, quick_capture::bind_preload_quick_capture},
    {"process_cloud_mirror_outbox", Kind::Async, cloud::bind_process_cloud_mirror_outbox},
    {"promote_source_file", Kind::Sync, sources::bind_promote_source_file},
    {"provision_cloud_integration", Kind::Async, cloud::bind_provision_cloud_integration},
    {"publish_document_share", Kind::Sync, sharing::bind_publish_document_share},
    {"purge_documents", Kind::Sync, documents::bind_purge_documents},
    {"queue_cloud_mirror_upload", Kind::Sync, cloud::bind_queue_cloud_mirror_upload},
    {"quick_capture_renderer_ready", Kind::Sync, quick_capture::bind_quick_capture_renderer_ready},
    {"quick_capture_status", Kind::Sync, quick_capture::bind_quick_capture_status},
    {"read_document_image", Kind::Sync, images::bind_read_document_image},
    {"record_renderer_diagnostic", Kind::Sync, diagnostics::bind_record_renderer_diagnostic},
    {"refresh_account_session", Kind::Async, account::bind_refresh_account_session},
    {"reject_external_agent_proposal", Kind::Sync,
     local_agents::bind_reject_external_agent_proposal},
    {"reject_task_proposal", Kind::Sync, task_runtime::bind_reject_task_proposal},
    {"remove_workspace_knowledge_source", Kind::Sync,
     sources::bind_remove_workspace_knowledge_source},
    {"rename_document", Kind::Sync, documents::bind_rename_document},
    {"rename_notebook", Kind::Sync, documents::bind_rename_notebook},
    {"request_account_login_code", Kind::Async, account::bind_request_account_login_code},
    {"request_murlo_phone_verification", Kind::Async, murlo::bind_request_murlo_phone_verification},
    {"restore_document", Kind::Sync, documents::bind_restore_document},
    {"restore_documents", Kind::Sync, documents::bind_restore_documents},
    {"resume_document_agent_task", Kind::Async, task_runtime::bind_resume_document_agent_task},
    {"retry_account_logout_cleanup", Kind::Async, account::bind_retry_account_logout_cleanup},
    {"retry_task", Kind::Async, task_runtime::bind_retry_task},
    {"revoke_document_share", Kind::Sync, sharing::bind_revoke_document_share},
    {"revoke_document_shares", Kind::Sync, sharing::bind_revoke_document_shares},
    {"revoke_local_agent_integration", Kind::Sync,
     local_agents::bind_revoke_local_agent_integration},
    {"revoke_murlo_import", Kind::Async, murlo::bind_revoke_murlo_import},
    {"save_quick_capture", Kind::Sync, quick_capture::bind_save_quick_capture},
    {"search_workspace", Kind::Sync, documents::bind_search_workspace},
    {"select_account_organization", Kind::Sync, account::bind_select_account_organization},
    {"set_appearance_session_snapshot", Kind::Sync,
     window_chrome::bind_set_appearance_session_snapshot},
    {"set_client_debug_enabled", Kind::Sync, diagnostics::bind_set_client_debug_enabled},
    {"set_document_favorite", Kind::Sync, documents::bind_set_document_favorite},
    {"set_murlo_import_enabled", Kind::Async, murlo::bind_set_murlo_import_enabled},
    {"set_todo_checked", Kind::Sync, editor::bind_set_todo_checked},
    {"split_block", Kind::Sync, editor::bind_split_block},
    {"start_account_login", Kind::Async, account::bind_start_account_login},
    {"start_block_task", Kind::Async, task_runtime::bind_start_block_task},
    {"start_conversation_task", Kind::Async, task_runtime::bind_start_conversation_task},
    {"start_document_agent_resource_task", Kind::Async,
     task_runtime::bind_start_document_agent_resource_task},
    {"start_document_task", Kind::Async, task_runtime::bind_start_document_task},
    {"start_intent_task", Kind::Async, task_runtime::bind_start_intent_task},
    {"start_workspace_task", Kind::Async, task_runtime::bind_start_workspace_task},
    {"sync_main_window_traffic_lights", Kind::Sync,
     window_chrome::bind_sync_main_window_traffic_lights},
    {"sync_murlo_import", Kind::Async, murlo::bind_sync_murlo_import},
    {"take_last_crash_diagnostic", Kind::Sync, diagnostics::bind_take_last_crash_diagnostic},
    {"undo_change", Kind::Sync, documents::bind_undo_change},
    {"update_account_profile", Kind::Async, account::bind_update_account_profile},
    {"update_block", Kind::Sync, editor::bind_update_block},
    {"validate_and_save_byok_settings", Kind::Async, agent::bind_validate_and_save_byok_settings},
    {"verify_account_login_code", Kind::Async, account::bind_verify_account_login_code},
    {"verify_murlo_phone_verification", Kind::Async, murlo::bind_verify_murlo_phone_verification},
}};

// Proves the order by comparing each name with the one just before it. Neighbours are enough
// because the ordering is transitive: if a < b and b < c, then a < c, so no two rows further apart
// can be out of order or equal either. For the 134 rows that makes 133 comparisons. It is
// constexpr so that the assertion below can evaluate it during compilation, which also means that
// everything it reads, the table included, has to stay a constant expression.
constexpr bool sorted_and_unique() {
  // The index starts at 1 because the body looks back at i - 1; starting at 0 would read before
  // the array. With 134 entries it runs from 1 to 133, so the last pair compared is rows 132 and
  // 133. A table of no rows or one row would skip the loop and count as sorted. Counting up to
  // size() also avoids size() - 1, which would wrap round to a huge unsigned value for an empty
  // table.
  for (std::size_t i = 1; i < kCommands.size(); ++i) {
    // The test is "not less than" rather than "greater than", so equal names fail as well as
    // reversed ones; this is what makes each name unique. A name that is a prefix of another must
    // come first: "archive_document" before "archive_documents". Otherwise the first differing
    // character decides: "logout_account" stands before "logout_all_accounts" because they part
    // after "logout_a", where 'c' is less than 'l'. An underscore counts as a character like any
    // other and sorts before the lower-case letters, so ordering the rows by whole words can give
    // a different result.
    if (!(kCommands[i - 1].name < kCommands[i].name)) return false;
  }
  // Reached only when no neighbouring pair failed, so true covers the order and the uniqueness of
  // the whole table at once.
  return true;
}
// Holds the table to its order at every build, with no cost at start-up. Whoever adds a command
// has to put the row in its sorted place and raise the array's size by one. Too many rows for the
// stated size do not compile. Too few do not slip through either: the entries left over at the end
// would have an empty name, which never sorts after the name before it, so the check would answer
// false. The message does not say which row is wrong; look at the rows changed last.
static_assert(sorted_and_unique(), "the command table must be sorted by name, each name once");

}  // namespace

// Gives access to the array, which is itself private to this source file. The span owns nothing
// and copies nothing: it is a pointer and a length (134) over storage that lives as long as the
// program, so callers may keep it, and any entry they refer to, without regard to lifetime. The
// entries are const and can be read from several threads without a lock. As the array is a
// compile-time constant, the function also gives the full table when called during another file's
// static initialisation.
std::span<const commands::CommandEntry> command_table() { return kCommands; }

// Joins the generic dispatcher to this application's own table; the lookup and the call happen in
// the dispatcher, which receives the table as an argument and so needs no knowledge of the
// application's modules. By the time a call gets here, the shell has already checked it against
// the command access list. A new row in the table is therefore not enough to make a command
// callable from a page: its name must also stand among the commands of a window's permission, or
// the shell refuses the call before this function runs.
bool dispatch_invoke(shell::Invocation& invocation) {
  // The dispatcher's answer goes back to the shell unchanged, so the meaning of true and false is
  // settled there and not here. The invocation is handed on by reference, not copied: the
  // dispatcher works on the shell's own object, and whatever it does to it is visible to the shell
  // afterwards. Nothing is caught here, so an exception leaving the dispatcher travels on to the
  // caller.
  return commands::dispatch_invoke_in(command_table(), invocation);
}

}  // namespace orbel::desktop::app
