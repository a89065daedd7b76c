/*
 * Connects each knowledge-source command to the function that does its work. A binding fetches the
 * state and its arguments from the call, stops if any of that failed, then runs the command and
 * turns the result into a JSON answer or a rejection. The fetched values are dereferenced only
 * after the failed() check, so a new argument must be read above it.
 */
#include "sources/bindings.hpp"

#include "command/app_state.hpp"
#include "orbel/shell/app.hpp"
#include "sources/source_commands_internal.hpp"

namespace orbel::desktop::sources {

using commands::AppState;
using commands::CommandCall;

namespace {

// Returns right after the rejection, so a call is not answered a second time and an error result
// is never dereferenced.
void answer_file(CommandCall& call, const Result<storage::SourceFile>& result) {
  if (!result) return call.reject(result.error());
  call.answer_json(source_file_view_json(*result));
}

void answer_files(CommandCall& call, const Result<std::vector<storage::SourceFile>>& result) {
  if (!result) return call.reject(result.error());
  call.answer_json(source_file_list_json(*result));
}

}  // namespace

void bind_create_source_file(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  // Returns without an answer of its own; going on would dereference a state that may not have
  // been obtained.
  if (call.failed()) return;
  answer_file(call, create_source_file(*state, call.payload()));
}

void bind_list_unbound_source_files(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  if (call.failed()) return;
  answer_files(call, list_unbound_source_files(*state));
}

void bind_list_workspace_knowledge_sources(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  if (call.failed()) return;
  answer_files(call, list_workspace_knowledge_sources(*state));
}

void bind_list_document_source_files(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  auto document_id = call.text("documentId");
  if (call.failed()) return;
  answer_files(call, list_document_source_files(*state, *document_id));
}

void bind_get_source_locator(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  auto source_file_id = call.text("sourceFileId");
  auto source_chunk_id = call.optional_text("sourceChunkId");
  // One check covers the state and both arguments, since failed() is asked after all three reads.
  if (call.failed()) return;
  auto result = get_source_locator(*state, *source_file_id, *source_chunk_id);
  if (!result) return call.reject(result.error());
  call.answer_json(source_locator_json(*result));
}

void bind_promote_source_file(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  auto source_file_id = call.text("sourceFileId");
  if (call.failed()) return;
  answer_file(call, promote_source_file(*state, *source_file_id));
}

void bind_delete_source_file(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  auto source_file_id = call.text("sourceFileId");
  if (call.failed()) return;
  // The result goes to the call whole, with no view to build: success carries no JSON of its own.
  call.answer(delete_source_file(*state, *source_file_id));
}

void bind_remove_workspace_knowledge_source(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  auto source_file_id = call.text("sourceFileId");
  if (call.failed()) return;
  auto result = remove_workspace_knowledge_source(*state, *source_file_id);
  if (!result) return call.reject(result.error());
  call.answer_json(source_deletion_result_json(*result));
}

void bind_parse_source_file(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  auto source_file_id = call.text("sourceFileId");
  if (call.failed()) return;
  // The one command here that also needs the app's runtime. The answer is built from the finished
  // result, so it is sent only after parse_source_file returns.
  answer_file(call, parse_source_file(*state, call.app().runtime(), *source_file_id));
}

}  // namespace orbel::desktop::sources
