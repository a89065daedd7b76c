/*
 * Pins the exact JSON text of the records that the document commands return: key order, absent
 * members, escapes and time formats. Sample builders and the matching JSON constants are shared by
 * the tests, so a change to a sample has to be made in both places. Most tests compare whole
 * strings, which makes an added, moved or renamed key fail. The workspace record is also read back
 * and compared with the value it came from.
 */
#include "documents/results.hpp"

#include <gtest/gtest.h>

#include <string>

#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_reader.hpp"

namespace orbel::desktop::documents {
namespace {

// Dereferences the result directly, so it is only for times known to be in range.
core::Timestamp at(std::int64_t seconds, std::uint32_t nanos = 0) {
  return *core::Timestamp::from_unix(seconds, nanos);
}

// 2024-01-01T00:00:00Z
constexpr std::int64_t kJan1 = 1704067200;

core::Block paragraph_block() {
  core::Block block;
  block.id = "b1";
  block.kind = core::BlockKind::Paragraph;
  block.content = "hi";
  block.version = 1;
  block.content_hash = std::string(64, 'a');
  return block;
}

// Must stay in step with the document text below, which spells out each of these values. Status
// and favorite flag keep their defaults, and the text shows them as "active" and false.
core::Document sample_document() {
  core::Document document;
  document.id = "d1";
  document.workspace_id = "w1";
  document.title = "T";
  document.revision = 3;
  document.blocks.push_back(paragraph_block());
  document.created_at = at(kJan1);
  document.updated_at = at(kJan1, 250'000'000);
  return document;
}

// Defined before the document text, which copies it while being initialized; within one source
// file such constants are set up in the order they are written.
const std::string kBlockJson = R"({"id":"b1","kind":"paragraph","content":"hi","properties":{},)"
                               R"("version":1,"contentHash":")" +
                               std::string(64, 'a') + R"("})";
const std::string kDocumentJson =
    R"({"id":"d1","workspaceId":"w1","title":"T","revision":3,"status":"active",)"
    R"("isFavorite":false,"blocks":[)" +
    kBlockJson + R"(],"createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00.250Z"})";

// The update lies one second after the creation, so swapping the two times would show in the text.
storage::Notebook sample_notebook() {
  return storage::Notebook{"n1", "w1", "Notes", at(kJan1), at(kJan1 + 1), std::nullopt};
}

TEST(ResultRecords, DocumentLeavesOutAbsentParentAndNotebookAndNeverWritesNull) {
  core::Document document = sample_document();
  EXPECT_EQ(core::to_json_string(document), kDocumentJson);

  // Once set, the two optional ids must appear between the workspace id and the title, not at the
  // end.
  document.parent_document_id = "p1";
  document.notebook_id = "n1";
  document.status = core::DocumentStatus::Archived;
  document.is_favorite = true;
  EXPECT_EQ(core::to_json_string(document),
            R"({"id":"d1","workspaceId":"w1","parentDocumentId":"p1","notebookId":"n1",)"
            R"("title":"T","revision":3,"status":"archived","isFavorite":true,"blocks":[)" +
                kBlockJson +
                R"(],"createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:00.250Z"})");
}

TEST(ResultRecords, StringsUseTheShortEscapesAndRawUtf8) {
  core::Document document = sample_document();
  document.blocks.clear();
  // Covers the characters with short escapes, two control characters without one, and three that
  // must pass through as they are: the slash, 0x7f and the non-ASCII text.
  document.title = "a\"b\\c/d\b\t\n\f\r\x01\x1f\x7f文档";
  const std::string text = core::to_json_string(document);
  // The expected text is joined from a raw literal and an ordinary one, because 0x7f can be
  // written as an escape only in the latter.
  EXPECT_NE(text.find(R"("title":"a\"b\\c/d\b\t\n\f\r\u0001\u001f)"
                      "\x7f文档\""),
            std::string::npos)
      << text;
}

TEST(ResultRecords, TimestampsCarryTheFewestFractionDigits) {
  struct Case {
    std::uint32_t nanos;
    const char* text;
  };
  // Digits come in groups of three: none, three, six or nine. 123,450,000 nanoseconds therefore
  // give ".123450" with the last zero kept, since three digits would lose the 450 microseconds.
  const Case cases[] = {
      {0, "\"2024-01-01T00:00:00Z\""},
      {250'000'000, "\"2024-01-01T00:00:00.250Z\""},
      {1'000, "\"2024-01-01T00:00:00.000001Z\""},
      {1, "\"2024-01-01T00:00:00.000000001Z\""},
      {123'450'000, "\"2024-01-01T00:00:00.123450Z\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(core::to_json_string(at(kJan1, c.nanos)), c.text) << c.nanos;
  }
}

TEST(ResultRecords, NotebookHasDeletedAtOnlyWhenDeleted) {
  storage::Notebook notebook = sample_notebook();
  EXPECT_EQ(core::to_json_string(notebook),
            R"({"id":"n1","workspaceId":"w1","name":"Notes","createdAt":"2024-01-01T00:00:00Z",)"
            R"("updatedAt":"2024-01-01T00:00:01Z"})");
  // The same notebook gains the key at the very end, and the rest of its text does not move.
  notebook.deleted_at = at(kJan1 + 2);
  EXPECT_EQ(core::to_json_string(notebook),
            R"({"id":"n1","workspaceId":"w1","name":"Notes","createdAt":"2024-01-01T00:00:00Z",)"
            R"("updatedAt":"2024-01-01T00:00:01Z","deletedAt":"2024-01-01T00:00:02Z"})");
}

TEST(ResultRecords, ChangeResultsLeaveOutAnUnnamedFocusBlock) {
  DocumentChangeResult result{sample_document(), "c1", std::nullopt};
  EXPECT_EQ(core::to_json_string(result),
            R"({"document":)" + kDocumentJson + R"(,"changeId":"c1"})");
  result.focus_block_id = "b1";
  EXPECT_EQ(core::to_json_string(result),
            R"({"document":)" + kDocumentJson + R"(,"changeId":"c1","focusBlockId":"b1"})");

  // The first entry is a copy that already names its focus block and the second names none, so the
  // key is decided for each entry and not for the batch.
  DocumentBatchChangeResult batch{{result, {sample_document(), "c2", std::nullopt}}};
  EXPECT_EQ(core::to_json_string(batch),
            R"({"results":[{"document":)" + kDocumentJson +
                R"(,"changeId":"c1","focusBlockId":"b1"},{"document":)" + kDocumentJson +
                R"(,"changeId":"c2"}]})");
  // An empty batch still writes its key with an empty array.
  EXPECT_EQ(core::to_json_string(DocumentBatchChangeResult{}), R"({"results":[]})");
}

TEST(ResultRecords, AnAbsentOptionalResultIsTheBareNull) {
  // A missing member is left out of its record, but a missing result as a whole has to be written
  // as something, and that is null.
  EXPECT_EQ(core::to_json_string(std::optional<DocumentChangeResult>{}), "null");
}

TEST(ResultRecords, WorkspaceBootstrapWritesAllNineKeysInOrder) {
  WorkspaceBootstrap bootstrap;
  bootstrap.workspace = Workspace{"w1", "My Workspace", at(kJan1), at(kJan1 + 60)};
  // One million nanoseconds is one millisecond, written as ".001" in the last-seen time below.
  bootstrap.device = Device{"dev1", "This Device", at(kJan1), at(kJan1, 1'000'000)};
  bootstrap.active_document = sample_document();
  bootstrap.inbox_document_id = "d1";
  // The five lists are still empty here and must be written as [], not left out as absent
  // optionals are.
  EXPECT_EQ(core::to_json_string(bootstrap),
            R"({"workspace":{"id":"w1","name":"My Workspace","createdAt":"2024-01-01T00:00:00Z",)"
            R"("updatedAt":"2024-01-01T00:01:00Z"},)"
            R"("device":{"id":"dev1","name":"This Device","createdAt":"2024-01-01T00:00:00Z",)"
            R"("lastSeenAt":"2024-01-01T00:00:00.001Z"},)"
            R"("notebooks":[],"documents":[],"murloDocumentIds":[],"unreadMurloDocumentIds":[],)"
            R"("sharedDocumentIds":[],"activeDocument":)" +
                kDocumentJson + R"(,"inboxDocumentId":"d1"})");

  // Filling the lists with differing ids shows that each one lands under its own key.
  bootstrap.notebooks = {sample_notebook()};
  bootstrap.documents = {core::document_summary_of(sample_document())};
  bootstrap.murlo_document_ids = {"m1", "m2"};
  bootstrap.unread_murlo_document_ids = {"m2"};
  bootstrap.shared_document_ids = {"s1"};
  const std::string text = core::to_json_string(bootstrap);
  // Only the middle of the text is searched. The summary carries neither the blocks nor the
  // creation time of the document it was made from.
  EXPECT_NE(text.find(R"("documents":[{"id":"d1","workspaceId":"w1","title":"T","revision":3,)"
                      R"("status":"active","isFavorite":false,)"
                      R"("updatedAt":"2024-01-01T00:00:00.250Z"}],)"
                      R"("murloDocumentIds":["m1","m2"],"unreadMurloDocumentIds":["m2"],)"
                      R"("sharedDocumentIds":["s1"],)"),
            std::string::npos)
      << text;
  // The record reads back from its own text.
  auto back = core::read_json<WorkspaceBootstrap>(text);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  // Equality on the filled record means that no member is lost or swapped between writing and
  // reading.
  EXPECT_EQ(*back, bootstrap);
}

TEST(ResultRecords, SmallResults) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // The samples are adjusted before the table is built, because each row turns its record into
  // text at once.
  storage::Notebook deleted = sample_notebook();
  deleted.deleted_at = at(kJan1 + 2);
  core::DocumentSummary summary = core::document_summary_of(sample_document());
  summary.notebook_id = "n1";
  core::Document snapshot_document = sample_document();
  snapshot_document.blocks.clear();
  // The affected count is the largest unsigned 64-bit value, which must appear as a full integer
  // without rounding or a sign. Search hits leave out the ids that do not apply to their kind, and
  // their time is a plain string written unchanged, as the "u" shows. Slashes, plus and equals
  // signs in Base64 data are not escaped.
  const Case cases[] = {
      {core::to_json_string(DeleteNotebookResult{deleted, 18446744073709551615ULL}),
       R"({"notebook":{"id":"n1","workspaceId":"w1","name":"Notes",)"
       R"("createdAt":"2024-01-01T00:00:00Z","updatedAt":"2024-01-01T00:00:01Z",)"
       R"("deletedAt":"2024-01-01T00:00:02Z"},"affectedDocumentCount":18446744073709551615})"},
      {core::to_json_string(MoveDocumentsResult{{summary}}),
       R"({"documents":[{"id":"d1","workspaceId":"w1","notebookId":"n1","title":"T",)"
       R"("revision":3,"status":"active","isFavorite":false,)"
       R"("updatedAt":"2024-01-01T00:00:00.250Z"}]})"},
      {core::to_json_string(MoveDocumentsResult{}), R"({"documents":[]})"},
      {core::to_json_string(RevokeDocumentSharesResult{{"a", "b"}}), R"({"documentIds":["a","b"]})"},
      {core::to_json_string(WorkspaceSearchHit{storage::WorkspaceSearchHitKind::Document, "d1",
                                               "b1", std::nullopt, std::nullopt, "T", "文档正文",
                                               "…hi…", "2024-01-01T00:00:00.000000000Z"}),
       R"({"kind":"document","documentId":"d1","blockId":"b1","title":"T","location":"文档正文",)"
       R"("excerpt":"…hi…","updatedAt":"2024-01-01T00:00:00.000000000Z"})"},
      {core::to_json_string(WorkspaceSearchHit{storage::WorkspaceSearchHitKind::Source,
                                               std::nullopt, std::nullopt, "f1", "c1", "a.pdf",
                                               "p", "x", "u"}),
       R"({"kind":"source","sourceFileId":"f1","sourceChunkId":"c1","title":"a.pdf",)"
       R"("location":"p","excerpt":"x","updatedAt":"u"})"},
      {core::to_json_string(DocumentImageData{"att", "image/png", "iVBO+/=="}),
       R"({"attachmentId":"att","mediaType":"image/png","dataBase64":"iVBO+/=="})"},
      {core::to_json_string(DocumentExportSnapshot{
           snapshot_document, core::JsonObject{{"att", core::JsonValue("data:image/png;base64,AA==")}}}),
       R"({"document":{"id":"d1","workspaceId":"w1","title":"T","revision":3,"status":"active",)"
       R"("isFavorite":false,"blocks":[],"createdAt":"2024-01-01T00:00:00Z",)"
       R"("updatedAt":"2024-01-01T00:00:00.250Z"},)"
       R"("imageDataUrls":{"att":"data:image/png;base64,AA=="}})"},
  };
  // No row label is needed, since a failure prints both texts.
  for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

}  // namespace
}  // namespace orbel::desktop::documents
