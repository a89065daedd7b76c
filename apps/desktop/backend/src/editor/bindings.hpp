#pragma once
// The bindings of the block editor commands, for the command table. Each obtains the managed
// AppState ("state") and then its arguments in the command's order, stops at the first refused
// one (the shell's invalid-argument error naming it; the body does not run) and answers the
// body's DocumentChangeResult or CommandError. They add no check of their own.

#include "command/command_call.hpp"

namespace orbel::desktop::editor {

// update_block: documentId, blockId, content, expectedHash (texts).
void bind_update_block(commands::CommandCall& call);
// set_todo_checked: documentId, blockId, content (texts), checked (boolean), expectedHash
// (text), expectedRevision (i64).
void bind_set_todo_checked(commands::CommandCall& call);
// insert_block: documentId (text), afterBlockId, expectedAfterHash (optional texts),
// expectedRevision (i64), kind (block kind).
void bind_insert_block(commands::CommandCall& call);
// insert_mermaid_block: documentId, afterBlockId, expectedAfterHash (texts), expectedRevision.
void bind_insert_mermaid_block(commands::CommandCall& call);
// delete_block: documentId, blockId, expectedHash (texts), expectedRevision.
void bind_delete_block(commands::CommandCall& call);
// move_block: documentId, blockId, expectedHash (texts), targetIndex (u64), expectedRevision.
void bind_move_block(commands::CommandCall& call);
// merge_block_backward: documentId, blockId, previousBlockId, currentContent, expectedHash,
// previousExpectedHash (texts), expectedRevision.
void bind_merge_block_backward(commands::CommandCall& call);
// paste_markdown: documentId, blockId, beforeContent, markdown, afterContent, expectedHash
// (texts), expectedRevision.
void bind_paste_markdown(commands::CommandCall& call);
// apply_editor_command: documentId (text), selection (list of selection entries),
// editorCommand (editor command record), expectedRevision.
void bind_apply_editor_command(commands::CommandCall& call);
// cut_blocks: documentId (text), selectedBlockIds, selectedExpectedHashes (lists of texts),
// beforeContent, afterContent (texts), replacement (optional range replacement),
// expectedRevision.
void bind_cut_blocks(commands::CommandCall& call);
// split_block: documentId, blockId, beforeContent, afterContent, expectedHash (texts),
// expectedRevision.
void bind_split_block(commands::CommandCall& call);

}  // namespace orbel::desktop::editor
