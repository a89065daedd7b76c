/*
 * Turns a command call into a call of the matching document or notebook body and hands the body's
 * result back through `call.answer`. The functions share one sequence: fetch the state, decode the
 * arguments, stop if the call has failed, and only then dereference what was decoded. Two private
 * helpers hold that sequence for commands that take one id or a list of ids and answer a change
 * result; the others spell it out because their arguments or result type differ. Nothing is kept
 * between calls: decoded values are locals, and the bodies borrow their text and lists as views
 * and spans.
 */
#include "documents/bindings.hpp"

#include <optional>
#include <string>
#include <vector>

#include "command/app_state.hpp"
#include "documents/document_commands_internal.hpp"
#include "documents/notebook_commands_internal.hpp"
#include "documents/results.hpp"

namespace orbel::desktop::documents {

using commands::AppState;
using commands::CommandCall;
namespace {

namespace docs = documents;

// Keeps absence apart from emptiness: nullopt stays nullopt, while "" becomes a present view of
// length 0, which `create_document` still treats as a given notebook id and checks. The view
// borrows the string's characters, so the optional passed in must outlive its use; the callers
// pass a decoded local that lives until the body has returned.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// documentId -> DocumentChangeResult.
void bind_document_change(CommandCall& call,
                          docs::CommandResult<docs::DocumentChangeResult> (*body)(
                              AppState&, std::string_view)) {
  auto* state = call.state<AppState>("state");
  auto document_id = call.text("documentId");
  // One check covers the state and the argument together, because the reads above report failure
  // through the call. It has to come before the dereferences below, which rely on both values
  // being present.
  if (call.failed()) return;
  call.answer(body(*state, *document_id));
}

// documentIds -> DocumentBatchChangeResult.
void bind_batch_change(CommandCall& call,
                       docs::CommandResult<docs::DocumentBatchChangeResult> (*body)(
                           AppState&, std::span<const std::string>)) {
  auto* state = call.state<AppState>("state");
  auto document_ids = call.value<std::vector<std::string>>("documentIds");
  if (call.failed()) return;
  // The vector converts to a span that borrows its elements; `document_ids` stays in scope until
  // the body has returned and its result is answered.
  call.answer(body(*state, *document_ids));
}

}  // namespace

void bind_bootstrap_workspace(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  if (call.failed()) return;
  call.answer(docs::bootstrap_workspace(*state));
}

void bind_get_document(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  auto document_id = call.text("documentId");
  if (call.failed()) return;
  call.answer(docs::get_document(*state, *document_id));
}

void bind_open_document(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  auto document_id = call.text("documentId");
  if (call.failed()) return;
  call.answer(docs::open_document(*state, *document_id));
}

void bind_create_document(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  auto title = call.text("title");
  auto notebook_id = call.optional_text("notebookId");
  if (call.failed()) return;
  // `notebook_id` is optional at two levels: the outer one belongs to decoding and is covered by
  // the check above, the inner one says whether the caller named a notebook.
  call.answer(docs::create_document(*state, *title, view_of(*notebook_id)));
}

void bind_rename_document(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  auto document_id = call.text("documentId");
  auto title = call.text("title");
  if (call.failed()) return;
  call.answer(docs::rename_document(*state, *document_id, *title));
}

void bind_set_document_favorite(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  auto document_id = call.text("documentId");
  auto favorite = call.boolean("favorite");
  if (call.failed()) return;
  call.answer(docs::set_document_favorite(*state, *document_id, *favorite));
}

void bind_archive_document(CommandCall& call) {
  bind_document_change(call, &docs::archive_document);
}
void bind_delete_document(CommandCall& call) { bind_document_change(call, &docs::delete_document); }
void bind_restore_document(CommandCall& call) {
  bind_document_change(call, &docs::restore_document);
}

void bind_archive_documents(CommandCall& call) {
  bind_batch_change(call, &docs::archive_documents);
}
void bind_delete_documents(CommandCall& call) { bind_batch_change(call, &docs::delete_documents); }
void bind_restore_documents(CommandCall& call) {
  bind_batch_change(call, &docs::restore_documents);
}

// Does not go through `bind_batch_change`, although it takes the same argument: the body answers
// purge records, so its type does not fit that helper's function pointer.
void bind_purge_documents(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  auto document_ids = call.value<std::vector<std::string>>("documentIds");
  if (call.failed()) return;
  call.answer(docs::purge_documents(*state, *document_ids));
}

void bind_search_workspace(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  auto query = call.text("query");
  auto limit = call.optional_value<std::uint64_t>("limit");
  if (call.failed()) return;
  // An absent limit travels on as nullopt rather than 0, because the search gives the two
  // different meanings: 30 hits against 1. The body's fourth parameter is left to its default.
  call.answer(docs::search_workspace(*state, *query, *limit));
}

void bind_undo_change(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  auto document_id = call.text("documentId");
  auto change_id = call.text("changeId");
  if (call.failed()) return;
  call.answer(docs::undo_change(*state, *document_id, *change_id));
}

void bind_move_documents_to_notebook(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  auto document_ids = call.value<std::vector<std::string>>("documentIds");
  auto notebook_id = call.optional_text("notebookId");
  if (call.failed()) return;
  call.answer(docs::move_documents_to_notebook(*state, *document_ids, view_of(*notebook_id)));
}

void bind_create_notebook(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  auto name = call.text("name");
  if (call.failed()) return;
  call.answer(docs::create_notebook(*state, *name));
}

void bind_rename_notebook(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  auto notebook_id = call.text("notebookId");
  auto name = call.text("name");
  if (call.failed()) return;
  call.answer(docs::rename_notebook(*state, *notebook_id, *name));
}

void bind_delete_notebook(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  auto notebook_id = call.text("notebookId");
  if (call.failed()) return;
  call.answer(docs::delete_notebook(*state, *notebook_id));
}

}  // namespace orbel::desktop::documents
