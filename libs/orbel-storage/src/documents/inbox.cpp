// Quick capture into the Inbox: one idempotent change set per capture id.

#include "orbel/storage/documents/inbox.hpp"

#include <variant>

#include "documents/document_rows_internal.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/document/block_validation.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/storage/documents/documents.hpp"

namespace orbel::storage {

namespace {

// Runs before any Block is built or transaction opened, so a rejected capture writes nothing. The
// order of the tests decides which error the caller sees when several inputs are bad: id, then
// kind, content and source application.
StorageStatus check_capture_inputs(std::string_view capture_id, core::BlockKind kind,
                                   std::string_view content, std::string_view source_application) {
  if (core::is_blank(capture_id)) return std::unexpected(StorageError::empty_id("capture"));
  if (kind != core::BlockKind::Paragraph && kind != core::BlockKind::Todo) {
    return std::unexpected(
        StorageError::invalid_data("Quick Capture kind must be paragraph text or todo"));
  }
  if (core::is_blank(content)) {
    return std::unexpected(StorageError::invalid_data("Quick Capture content cannot be blank"));
  }
  // The limit counts bytes, not characters, so "é" in UTF-8 uses two of them. Content of exactly
  // the limit passes.
  if (content.size() > kQuickCaptureMaxContentBytes) {
    return std::unexpected(StorageError::invalid_data("Quick Capture content exceeds " +
                                                      std::to_string(kQuickCaptureMaxContentBytes) +
                                                      " UTF-8 bytes"));
  }
  // Unlike the content, an empty source application is accepted; only its length and embedded NULs
  // are tested.
  if (source_application.size() > kQuickCaptureMaxSourceApplicationBytes ||
      source_application.find('\0') != std::string_view::npos) {
    return std::unexpected(
        StorageError::invalid_data("Quick Capture source application must be at most " +
                                   std::to_string(kQuickCaptureMaxSourceApplicationBytes) +
                                   " UTF-8 bytes and contain no NUL"));
  }
  return {};
}

// The Inbox to capture into, with its rows: the flagged document when it is active, else a new
// one (after releasing an archived or deleted one).
StorageResult<detail::LoadedDocument> current_inbox(DocumentRepository& repository,
                                                    Connection& conn, std::string_view workspace_id,
                                                    const core::Clock& clock) {
  auto load = [&](const std::string& id) -> StorageResult<detail::LoadedDocument> {
    // The copy kept from the last capture stands for reading the Inbox again.
    auto cached = ORBEL_TRY(detail::cached_document(repository, id));
    if (cached != nullptr) {
      // The document is moved out of the cache, so the entry is dropped right after; left in
      // place, it would offer a moved-from document to the next reader.
      detail::LoadedDocument kept = std::move(*cached);
      repository.document_cache().entry.reset();
      return kept;
    }
    auto loaded = ORBEL_TRY(detail::load_document_with_rows(conn, id));
    // An id without a document is reported as an error and does not lead to a new Inbox.
    if (!loaded) return std::unexpected(StorageError::not_found("document", id));
    return std::move(*loaded);
  };
  // Goes back through `load` because `create_inbox_document` returns a bare document, while the
  // caller needs it together with its rows.
  auto create = [&]() -> StorageResult<detail::LoadedDocument> {
    auto created = ORBEL_TRY(create_inbox_document(conn, workspace_id, clock));
    return load(created.id);
  };
  auto inbox_id = ORBEL_TRY(find_inbox_document_id(conn, workspace_id));
  if (!inbox_id) return create();
  auto inbox = load(*inbox_id);
  if (!inbox) return inbox;
  if (inbox->document.status == core::DocumentStatus::Active) return inbox;
  // The old flag has to go before a new Inbox is created: `find_inbox_document_id` takes one
  // flagged row without looking at its status, so with two flagged rows the next capture could
  // land on the inactive one. Only the flag changes; the old document keeps its Blocks.
  auto released =
      conn.execute("UPDATE documents SET is_inbox = 0 WHERE id = ?1", {inbox->document.id});
  if (!released) return std::unexpected(StorageError(std::move(released).error()));
  return create();
}

// The one operation of a capture into `inbox`.
StorageResult<core::PatchOperation> capture_operation(const core::Document& inbox,
                                                      const core::BlockContent& content) {
  // Filling the blank starter Block avoids an empty paragraph above the first capture. A new Inbox
  // with one blank Block still has one Block after the first capture and two after the second.
  if (is_blank_inbox_block(inbox.blocks)) {
    const core::Block& first = inbox.blocks.front();
    return core::PatchOperation(core::ReplaceBlock{first.id, first.content_hash, content});
  }
  // An empty list also fails the blank test above, so it arrives here; calling `back()` on it
  // below would be undefined behaviour.
  if (inbox.blocks.empty()) {
    return std::unexpected(StorageError::invalid_data("the Inbox has no Blocks"));
  }
  auto block = ORBEL_TRY_AS(core::new_block(content), StorageError);
  const core::Block& last = inbox.blocks.back();
  return core::PatchOperation(core::InsertBlock{last.id, last.content_hash, std::move(block)});
}

// Shared by the replay and the new-capture path. It runs inside the transaction, so the lookup
// sees the change just stored, and it reads the document id before `committed` is moved away.
StorageResult<QuickCaptureOutcome> finish_quick_capture(Connection& conn,
                                                        CommittedChange committed) {
  auto latest = ORBEL_TRY(latest_undoable_change_id(conn, committed.document.id));
  return QuickCaptureOutcome{std::move(committed), std::move(latest)};
}

}  // namespace

// The capture time comes from the caller and not from a clock, so a retry with the same arguments
// builds the same properties. `append_quick_capture` relies on this when it compares a retry with
// the stored change.
StorageResult<core::BlockContent> quick_capture_block_content(core::BlockKind kind,
                                                              std::string_view content,
                                                              core::Timestamp captured_at,
                                                              std::string_view source_application) {
  auto block_content = ORBEL_TRY_AS(core::inline_markdown_content(kind, content), StorageError);
  if (auto valid = core::validate_block_content(block_content); !valid) {
    return std::unexpected(StorageError(std::move(valid).error()));
  }
  core::JsonObject& properties = block_content.properties;
  // Assigning, not merely inserting, lets the capture's own values win over properties of the same
  // name that parsing may have set.
  properties.insert_or_assign("captured_at", core::format_rfc3339_nanos(captured_at));
  properties.insert_or_assign("source_application", std::string(source_application));
  if (kind == core::BlockKind::Todo) properties.insert_or_assign("checked", false);
  // Validated again because the first pass ran before these properties were added.
  if (auto valid = core::validate_block_content(block_content); !valid) {
    return std::unexpected(StorageError(std::move(valid).error()));
  }
  return block_content;
}

// The capture id doubles as the change id, which makes a retry recognisable. A known id replays
// the stored change; an unknown one is written against the current Inbox. Cache and remembered
// Inbox id are updated only after the transaction has returned.
StorageResult<QuickCaptureOutcome> append_quick_capture(
    DocumentRepository& repository, std::string_view capture_id, core::BlockKind kind,
    std::string_view content, core::Timestamp captured_at, std::string_view source_application) {
  const core::Clock& clock = repository.clock();
  ORBEL_TRY(check_capture_inputs(capture_id, kind, content, source_application));
  auto block_content =
      ORBEL_TRY(quick_capture_block_content(kind, content, captured_at, source_application));

  const std::string workspace_id = repository.default_workspace_id();
  const std::string device_id = repository.default_device_id();
  bool replayed = false;
  std::optional<detail::LoadedDocument> after;
  auto outcome = run_write_transaction(
      repository.connection(), [&](Connection& conn) -> StorageResult<QuickCaptureOutcome> {
        replayed = false;
        // Looked up before the Inbox is touched, so a retry neither creates an Inbox nor releases
        // one.
        auto stored_payload =
            conn.query_optional("SELECT payload_json FROM changesets WHERE change_id = ?1",
                                {capture_id}, [](const Row& row) { return row.column_text(0); });
        if (!stored_payload)
          return std::unexpected(StorageError(std::move(stored_payload).error()));
        if (*stored_payload) {
          auto stored = ORBEL_TRY_AS(core::deserialize_change_set(**stored_payload), StorageError);
          // The same id with different content is refused, since treating it as a retry would
          // silently drop the new text.
          if (!matches_stored_capture(stored, workspace_id, device_id, block_content)) {
            return std::unexpected(StorageError::change_id_collision(std::string(capture_id)));
          }
          // The stored change set is passed on, not a rebuilt one, so the replay keeps its
          // original document and operation even if another document has become the Inbox since.
          auto committed = ORBEL_TRY(store_change_set(conn, stored, clock));
          replayed = true;
          return finish_quick_capture(conn, std::move(committed));
        }

        after.reset();
        auto inbox = ORBEL_TRY(current_inbox(repository, conn, workspace_id, clock));
        auto operation = ORBEL_TRY(capture_operation(inbox.document, block_content));
        // Must be built before `inbox` is moved into the store call, as it copies the id and
        // revision from it. Human actor, no task, no undone change and a single operation are also
        // what `matches_stored_capture` demands, so the two must change together.
        const core::ChangeSet change_set{std::string(capture_id),
                                         workspace_id,
                                         inbox.document.id,
                                         device_id,
                                         inbox.document.revision,
                                         core::ChangeActor::Human,
                                         std::nullopt,
                                         std::nullopt,
                                         {std::move(operation)},
                                         clock.now()};
        auto committed =
            detail::store_change_set_over(conn, change_set, std::move(inbox), clock, &after,
                                          /*lend=*/true);
        if (!committed) return std::unexpected(std::move(committed).error());
        return finish_quick_capture(conn, std::move(*committed));
      });
  // Dropped on success and failure alike; only a newly written capture puts a copy back below.
  repository.document_cache().entry.reset();
  if (!outcome) return outcome;
  const std::string& inbox_id = outcome->committed.document.id;
  if (!replayed && !outcome->committed.replayed && after) {
    // Kept for the next capture once the answer hands the Inbox back; a failure only loses
    // the copy.
    (void)detail::keep_document(repository, std::move(*after), /*lent=*/true);
  }
  // A replay leaves the remembered id alone, because its change may belong to an earlier Inbox.
  if (!replayed && repository.inbox_document_id() != inbox_id) {
    repository.set_inbox_document_id(inbox_id);
  }
  return outcome;
}

// Finding no Inbox is a success with an empty optional, not an error. Status is not filtered, so
// the result can be archived or deleted; `current_inbox` deals with that.
StorageResult<std::optional<std::string>> find_inbox_document_id(Connection& conn,
                                                                 std::string_view workspace_id) {
  auto id =
      ORBEL_TRY_AS(conn.query_optional(
                       "SELECT id FROM documents WHERE workspace_id = ?1 AND is_inbox = 1 LIMIT 1",
                       {workspace_id}, [](const Row& row) { return row.column_text(0); }),
                   StorageError);
  return id;
}

// Writes the document row and its Blocks in separate steps without opening a transaction, so the
// caller's transaction must keep them together. The single starter Block matters:
// `capture_operation` rejects an Inbox that has none.
StorageResult<core::Document> create_inbox_document(Connection& conn, std::string_view workspace_id,
                                                    const core::Clock& clock) {
  auto block = ORBEL_TRY_AS(core::new_block(core::BlockContent{}), StorageError);
  core::Document inbox;
  inbox.id = core::new_uuid_v7_string();
  inbox.workspace_id = std::string(workspace_id);
  inbox.title = std::string(kInboxTitle);
  inbox.blocks.push_back(std::move(block));
  inbox.created_at = clock.now();
  inbox.updated_at = inbox.created_at;
  ORBEL_TRY(insert_document_row(conn, inbox, true));
  ORBEL_TRY(write_document_blocks(conn, inbox, clock));
  return inbox;
}

// Deliberately narrow: a different version, any property or kept original markdown makes the Block
// count as used, and the capture is then added instead of replacing it.
bool is_blank_inbox_block(const std::vector<core::Block>& blocks) {
  if (blocks.size() != 1) return false;
  const core::Block& block = blocks.front();
  return block.kind == core::BlockKind::Paragraph && block.version == 1 &&
         core::is_blank(block.content) && block.properties.empty() && !block.original_markdown;
}

// Document, base revision and creation time are not compared, since they can differ between a
// capture and its retry: stored at revision 7, retried when the Inbox is at 8, it still matches.
bool matches_stored_capture(const core::ChangeSet& stored, std::string_view workspace_id,
                            std::string_view device_id, const core::BlockContent& content) {
  if (stored.workspace_id != workspace_id || stored.device_id != device_id ||
      stored.actor != core::ChangeActor::Human || stored.task_id || stored.undoes_change_id ||
      stored.operations.size() != 1) {
    return false;
  }
  const core::PatchOperation& operation = stored.operations.front();
  // Both operation forms are accepted because the Inbox's state at first capture chose between
  // them. A capture stored as a replacement of the blank Block would be an insertion if built
  // again now.
  if (const auto* insert = std::get_if<core::InsertBlock>(&operation)) {
    return block_content_eq(core::block_content_of(insert->block), content);
  }
  if (const auto* replace = std::get_if<core::ReplaceBlock>(&operation)) {
    return block_content_eq(replace->replacement, content);
  }
  return false;
}

}  // namespace orbel::storage
