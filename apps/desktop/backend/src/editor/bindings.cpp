/*
 * Turns calls from the shell into typed calls of the block editor commands. Each binding reads its
 * arguments from the CommandCall by name, gives up if a read failed, then runs one editor command
 * and passes its result to answer_edit. That helper writes the answer and, on success, hands the
 * document back through the AppState, so the next edit can use it again. Because refusals collect
 * in the call itself, the reads need no checks between them, but the single failed() test must
 * stand between the last read and the first dereference.
 */
#include "editor/bindings.hpp"

#include <string>
#include <utility>
#include <vector>

#include "command/app_state.hpp"
#include "editor/arguments_internal.hpp"
#include "editor/block_commands_internal.hpp"
#include "editor/editor_command_internal.hpp"
#include "editor/range_commands_internal.hpp"

namespace orbel::desktop::editor {

using commands::AppState;
using commands::CommandCall;

namespace {

// The answer of an edit is written from the repository's own copy of the document, which then
// goes back to it for the next edit (a copy of a large document costs more than the edit).
void answer_edit(CommandCall& call, AppState& state, EditorResult<DocumentChangeResult> result) {
  // The answer must be written before the next line, which moves the document out of the result
  // and would leave nothing to write from.
  call.answer(result);
  // A failed edit carries an error and no document, so there is nothing to give back.
  if (result) commands::give_back_answered_document(state, std::move(result->document));
}

}  // namespace

// This is the one binding here that reads no expectedRevision; the hash is the only guard the
// caller sends.
void bind_update_block(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  auto document_id = call.text("documentId");
  auto block_id = call.text("blockId");
  auto content = call.text("content");
  auto expected_hash = call.text("expectedHash");
  // Every value read above is dereferenced in the call below, the state pointer included, so this
  // return is what keeps a refused argument from being dereferenced.
  if (call.failed()) return;
  answer_edit(call, *state,
              editor::update_block(*state, *document_id, *block_id, *content, *expected_hash));
}

// The order of the reads decides which error the caller sees: if both checked and expectedRevision
// are malformed, the answer names checked, because it is read first.
void bind_set_todo_checked(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  auto document_id = call.text("documentId");
  auto block_id = call.text("blockId");
  auto content = call.text("content");
  auto checked = call.boolean("checked");
  auto expected_hash = call.text("expectedHash");
  auto expected_revision = call.i64("expectedRevision");
  if (call.failed()) return;
  answer_edit(call, *state,
              editor::set_todo_checked(*state, *document_id, *block_id, *content, *checked,
                                       *expected_hash, *expected_revision));
}

// Both anchor values may be absent in a valid call. The dereference below only unwraps the read;
// the command still receives an optional and decides what absence means.
void bind_insert_block(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  auto document_id = call.text("documentId");
  auto after_block_id = call.optional_text("afterBlockId");
  auto expected_after_hash = call.optional_text("expectedAfterHash");
  auto expected_revision = call.i64("expectedRevision");
  auto kind = call.value<core::BlockKind>("kind");
  if (call.failed()) return;
  answer_edit(call, *state,
              editor::insert_block(*state, *document_id, *after_block_id, *expected_after_hash,
                                   *expected_revision, *kind));
}

// Unlike in bind_insert_block, the anchor and its hash are required texts, so a call without them
// is refused here and a diagram cannot be requested for the top of the document this way.
void bind_insert_mermaid_block(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  auto document_id = call.text("documentId");
  auto after_block_id = call.text("afterBlockId");
  auto expected_after_hash = call.text("expectedAfterHash");
  auto expected_revision = call.i64("expectedRevision");
  if (call.failed()) return;
  answer_edit(call, *state,
              editor::insert_mermaid_block(*state, *document_id, *after_block_id,
                                           *expected_after_hash, *expected_revision));
}

void bind_delete_block(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  auto document_id = call.text("documentId");
  auto block_id = call.text("blockId");
  auto expected_hash = call.text("expectedHash");
  auto expected_revision = call.i64("expectedRevision");
  if (call.failed()) return;
  answer_edit(
      call, *state,
      editor::delete_block(*state, *document_id, *block_id, *expected_hash, *expected_revision));
}

void bind_move_block(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  auto document_id = call.text("documentId");
  auto block_id = call.text("blockId");
  auto expected_hash = call.text("expectedHash");
  // Read as unsigned, the type move_block takes, so the command only has to test the upper bound.
  auto target_index = call.u64("targetIndex");
  auto expected_revision = call.i64("expectedRevision");
  if (call.failed()) return;
  answer_edit(call, *state,
              editor::move_block(*state, *document_id, *block_id, *expected_hash, *target_index,
                                 *expected_revision));
}

// The texts form pairs: expectedHash belongs to blockId and previousExpectedHash to
// previousBlockId. All of them are plain strings, so a swap in the call below would still compile.
void bind_merge_block_backward(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  auto document_id = call.text("documentId");
  auto block_id = call.text("blockId");
  auto previous_block_id = call.text("previousBlockId");
  auto current_content = call.text("currentContent");
  auto expected_hash = call.text("expectedHash");
  auto previous_expected_hash = call.text("previousExpectedHash");
  auto expected_revision = call.i64("expectedRevision");
  if (call.failed()) return;
  answer_edit(call, *state,
              editor::merge_block_backward(*state, *document_id, *block_id, *previous_block_id,
                                           *current_content, *expected_hash,
                                           *previous_expected_hash, *expected_revision));
}

// The text before the caret, the pasted Markdown and the text after it are three strings in a row;
// their order in the call must match paste_markdown, as the compiler cannot tell them apart.
void bind_paste_markdown(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  auto document_id = call.text("documentId");
  auto block_id = call.text("blockId");
  auto before_content = call.text("beforeContent");
  auto markdown = call.text("markdown");
  auto after_content = call.text("afterContent");
  auto expected_hash = call.text("expectedHash");
  auto expected_revision = call.i64("expectedRevision");
  if (call.failed()) return;
  answer_edit(call, *state,
              editor::paste_markdown(*state, *document_id, *block_id, *before_content, *markdown,
                                     *after_content, *expected_hash, *expected_revision));
}

void bind_apply_editor_command(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  auto document_id = call.text("documentId");
  auto selection = call.value<std::vector<editor::EditorSelectionBlockInput>>("selection");
  // The argument is named editorCommand on the wire, although the local variable is just command.
  auto command = call.value<editor::BlockEditorCommand>("editorCommand");
  auto expected_revision = call.i64("expectedRevision");
  if (call.failed()) return;
  answer_edit(
      call, *state,
      editor::apply_editor_command(*state, *document_id, *selection, *command, *expected_revision));
}

void bind_cut_blocks(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  auto document_id = call.text("documentId");
  // The ids and the hashes are read as two separate lists. Their lengths are not compared here, so
  // cut_blocks receives them exactly as sent.
  auto ids = call.value<std::vector<std::string>>("selectedBlockIds");
  auto hashes = call.value<std::vector<std::string>>("selectedExpectedHashes");
  auto before_content = call.text("beforeContent");
  auto after_content = call.text("afterContent");
  auto replacement = call.optional_value<editor::DocumentRangeReplacement>("replacement");
  auto expected_revision = call.i64("expectedRevision");
  if (call.failed()) return;
  answer_edit(call, *state,
              editor::cut_blocks(*state, *document_id, *ids, *hashes, *before_content,
                                 *after_content, *replacement, *expected_revision));
}

// Both halves of the text come from the caller, so the command gets the block as the editor holds
// it and not just a split position.
void bind_split_block(CommandCall& call) {
  auto* state = call.state<AppState>("state");
  auto document_id = call.text("documentId");
  auto block_id = call.text("blockId");
  auto before_content = call.text("beforeContent");
  auto after_content = call.text("afterContent");
  auto expected_hash = call.text("expectedHash");
  auto expected_revision = call.i64("expectedRevision");
  if (call.failed()) return;
  answer_edit(call, *state,
              editor::split_block(*state, *document_id, *block_id, *before_content, *after_content,
                                  *expected_hash, *expected_revision));
}

}  // namespace orbel::desktop::editor
