#pragma once
// The Inbox and quick capture. The Inbox of a workspace is its one active document flagged
// is_inbox = 1, titled "快速记录"; quick capture appends each note to the default workspace's
// Inbox as one human change set of this device, whose id is the capture id, so that the same
// capture sent again is answered from the log instead of adding a second block. An Inbox that
// was archived or deleted keeps its flag until the next capture, which releases it (it stays an
// ordinary document) and creates a new Inbox.
//
// The captured block: the given kind (paragraph or todo); `markdownSource` the content exactly
// as given; `content` the plain text of the content read as inline Markdown; an inline-content
// body with those nodes; no originalMarkdown; properties "captured_at" (the capture time in UTC,
// nine fraction digits and Z), "source_application" (as given, possibly empty) and, for a todo,
// "checked": false.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/base/time.hpp"
#include "orbel/core/document/change_set.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

inline constexpr std::string_view kInboxTitle = "快速记录";
inline constexpr std::size_t kQuickCaptureMaxContentBytes = 65'536;
inline constexpr std::size_t kQuickCaptureMaxSourceApplicationBytes = 256;

// The answer of a capture.
struct QuickCaptureOutcome {
  // The Inbox after the capture (as stored now, for a repeated capture), the change set, its
  // inverse and whether it was replayed.
  CommittedChange committed;
  // The Inbox's latest undoable change after the capture; normally the capture's own id.
  std::optional<std::string> latest_change_id;
  friend bool operator==(const QuickCaptureOutcome&, const QuickCaptureOutcome&) = default;
};

// Appends a note to the default workspace's Inbox, in one write transaction of its own
// ("BEGIN IMMEDIATE", so that looking the capture id up and writing are one step for every other
// connection). First, without the database, InvalidData for: a blank capture id ("capture ID
// cannot be empty"); a kind other than paragraph and todo ("Quick Capture kind must be paragraph
// text or todo"); a blank content ("Quick Capture content cannot be blank"); a content over
// 65,536 bytes ("Quick Capture content exceeds 65536 UTF-8 bytes"); a source application over
// 256 bytes or holding a NUL ("Quick Capture source application must be at most 256 UTF-8 bytes
// and contain no NUL"); then the block is built (a NUL in the content or a block rule broken is
// Domain InvalidBlock).
//
// In the transaction: a change already stored under the capture id is this capture again when
// it is a human change of the default workspace and device without task or undone change, with
// one insert_block or replace_block of exactly this content (properties, so capture time and
// source application, included; Inbox, revision and time are not compared): it is answered with
// `replayed` true and nothing written; any other stored change is ChangeIdCollision. Otherwise
// the Inbox is found (a missing one, or an archived or deleted one after releasing it, is
// replaced by a new Inbox); a capture into an Inbox that holds only its untouched first block
// replaces that block, any other is inserted after the last block (an Inbox without blocks is
// InvalidData "the Inbox has no Blocks"); the change set (id = the capture id, base revision =
// the Inbox's, created now) is stored with `store_change_set`. Every failure rolls back: no
// Inbox is created or released and the repository keeps its Inbox id; after success (not after a
// replay) the repository's Inbox id is the Inbox's. The Inbox in the answer is the copy the
// repository keeps for the next capture, lent: hand it back with `give_back_document`.
StorageResult<QuickCaptureOutcome> append_quick_capture(
    DocumentRepository& repository, std::string_view capture_id, core::BlockKind kind,
    std::string_view content, core::Timestamp captured_at, std::string_view source_application);

// The id of the workspace's document flagged as Inbox (whatever its status), or none. One
// statement; Sqlite on failure.
StorageResult<std::optional<std::string>> find_inbox_document_id(Connection& conn,
                                                                 std::string_view workspace_id);

// The content of a captured note as described at the top of this file, validated; the Domain
// error of the Markdown reader or of the block rules otherwise. Does not check the input limits.
StorageResult<core::BlockContent> quick_capture_block_content(core::BlockKind kind,
                                                              std::string_view content,
                                                              core::Timestamp captured_at,
                                                              std::string_view source_application);

// Inner. Creates a new Inbox for `workspace_id`: a new id, title "快速记录", one empty paragraph
// (a new block), revision 0, active, no parent or notebook, created and updated now; inserted
// with is_inbox 1. The workspace must not have another flagged document (the schema refuses a
// second one).
StorageResult<core::Document> create_inbox_document(Connection& conn, std::string_view workspace_id,
                                                    const core::Clock& clock);

// Whether the Inbox still holds only its untouched first block: exactly one block, a paragraph
// of version 1 whose content is blank, with no properties and no originalMarkdown.
bool is_blank_inbox_block(const std::vector<core::Block>& blocks);

// Whether `stored` is the capture of `content` again (see `append_quick_capture`).
bool matches_stored_capture(const core::ChangeSet& stored, std::string_view workspace_id,
                            std::string_view device_id, const core::BlockContent& content);

}  // namespace orbel::storage
