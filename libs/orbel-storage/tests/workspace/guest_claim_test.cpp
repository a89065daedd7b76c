/*
 * Seeds a small guest workspace, turns it into a claim bundle, and checks what the bundle holds,
 * what validation refuses and what importing it into a second, in-memory database leaves behind.
 * The fixture constructor fills the guest side; tests then run build_guest_claim_bundle on it and
 * hand the result, with two id-to-path maps, to import_claimed_guest_bundle. The helpers share
 * guest_ws_, which decides the workspace that new rows land in, and target_, which keeps its rows
 * between imports within one test. The last test stands apart and checks the chunk hashes that the
 * seeded sources depend on.
 */
#include "orbel/storage/workspace/guest_claim.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "orbel/core/document/block.hpp"
#include "orbel/storage/documents/change_sets.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "../support/workspace_fixture.hpp"
#include "orbel/storage/workspace/open.hpp"

namespace orbel::storage {
namespace {

using testing::at;
using testing::must;

core::Block paragraph(std::string id, std::string text) {
  core::BlockContent c;
  c.content = std::move(text);
  return *core::new_block_with_id(std::move(id), std::move(c));
}

// The attachmentId property is the link that counts: an attachment is bundled when an image block
// names its id here, whatever block id the attachment row itself stores.
core::Block image(std::string id, const std::string& attachment_id) {
  core::BlockContent c;
  c.kind = core::BlockKind::Image;
  c.properties.insert_or_assign("attachmentId", attachment_id);
  c.properties.insert_or_assign("mediaType", "image/png");
  return *core::new_block_with_id(std::move(id), std::move(c));
}

// A guest workspace with something of every kind, and an empty target beside it.
class GuestClaimTest : public testing::WorkspaceFixture {
 protected:
  // Order matters here: guest_ws_ is set before the helpers that write it into their rows, nb-live
  // exists before doc-1 is filed in it, and doc-1 exists before doc-2 names it as parent.
  GuestClaimTest() : target_(must(open_memory_database(clock_))) {
    guest_ws_ = workspace();
    exec("INSERT INTO notebooks (id, workspace_id, name, created_at, updated_at) VALUES "
         "('nb-live', '" + guest_ws_ + "', 'Live', '2025-03-01T00:00:01Z', "
         "'2025-03-01T00:00:01Z')");
    // A deleted notebook stays in the table with deleted_at set. Tests use it as the deleted entry
    // of the bundle, as the cause of a delete mutation on import, and as a notebook that no
    // document may be filed in.
    exec("INSERT INTO notebooks (id, workspace_id, name, created_at, updated_at, deleted_at) "
         "VALUES ('nb-gone', '" + guest_ws_ + "', 'Gone', '2025-03-01T00:00:02Z', "
         "'2025-03-01T00:00:05Z', '2025-03-01T00:00:05Z')");
    store_document("doc-1", {paragraph("b1", "hello"), image("img-1", "att-1")}, "nb-live");
    store_document("doc-2", {paragraph("b2", "child")}, std::nullopt, "doc-1");
    add_ready_source("11111111-1111-4111-8111-111111111111", {"first chunk", "second chunk"});
    add_attachment("att-1", "doc-1", "b1");  // its stored block id is stale
    add_attachment("att-orphan", "doc-1", "b1");  // no image block points at it
  }

  // Writes the document row first, because the blocks belong to it. The workspace is whatever
  // guest_ws_ holds at the time of the call, so a test that changes that field redirects the
  // write.
  void store_document(const std::string& id, std::vector<core::Block> blocks,
                      std::optional<std::string> notebook = std::nullopt,
                      std::optional<std::string> parent = std::nullopt) {
    core::Document d;
    d.id = id;
    d.workspace_id = guest_ws_;
    d.title = "Title " + id;
    d.revision = 1;
    d.notebook_id = std::move(notebook);
    d.parent_document_id = std::move(parent);
    d.blocks = std::move(blocks);
    d.created_at = at(0);
    d.updated_at = at(1);
    must(insert_document_row(conn(), d, false));
    must(write_document_blocks(conn(), d, clock_));
  }

  // Stores a source together with chunks that agree with it: ordinals run from 0, chunk_count is
  // the number of texts, and the chunk and set hashes are computed from the content. Two texts for
  // id X give the chunks X-c0 and X-c1.
  void add_ready_source(const std::string& id, const std::vector<std::string>& texts) {
    SourceFile f;
    f.id = id;
    f.workspace_id = guest_ws_;
    f.file_name = "notes.md";
    f.media_type = "text/markdown";
    f.format = SourceFileFormat::Markdown;
    f.byte_size = 10;
    f.content_hash = std::string(64, 'c');
    f.modified_at = at(1);
    f.lifecycle = SourceLifecycle::WorkspaceKnowledge;
    f.parse_status = SourceParseStatus::Ready;
    f.extraction_strategy = SourceExtractionStrategy::DirectContext;
    f.local_path = "/guest/sources/" + id + ".source";
    f.created_at = at(1);
    f.updated_at = at(2);
    std::vector<SourceChunk> chunks;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      SourceChunk c{id + "-c" + std::to_string(i), id, static_cast<std::int64_t>(i), std::nullopt,
                    std::nullopt, texts[i], ""};
      // The hash covers ordinal, heading, page and text, so it is filled in once those are set.
      // The set hash below is then taken over finished chunks.
      c.content_hash = source_chunk_content_hash(c.ordinal, c.heading, c.page_number, c.text);
      chunks.push_back(c);
    }
    f.chunk_count = static_cast<std::int64_t>(chunks.size());
    // source_chunk_set_hash returns an error for an empty list, so it must not be dereferenced in
    // that case. The hash stays unset and the status leaves Ready, since a ready source requires
    // chunks, their hash and a strategy.
    if (chunks.empty()) {  // not parsed yet
      f.parse_status = SourceParseStatus::Pending;
      f.extraction_strategy.reset();
    } else {
      f.chunk_set_hash = *source_chunk_set_hash(chunks);
    }
    must(insert_source_file_row(conn(), f));
    for (const SourceChunk& c : chunks) must(insert_source_chunk_row(conn(), c));
  }

  void add_attachment(const std::string& id, const std::string& document,
                      const std::string& block) {
    auto inserted = conn().execute(
        "INSERT INTO attachments (id, workspace_id, document_id, block_id, local_path, "
        "content_hash, byte_size, media_type, created_at, updated_at) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, 100, 'image/png', 'x', 'x')",
        {id, guest_ws_, document, block, "/guest/sources/" + id + ".attachment",
         std::string(64, 'e')});
    ASSERT_TRUE(inserted) << inserted.error().to_string();
  }

  // The builder yields a checked bundle. Returning it as the plain type gives a test its own
  // bundle to edit, and sends a later import through the overload that takes an unchecked one.
  WorkspaceSnapshotBundle bundle() { return must(build_guest_claim_bundle(repo())); }

  // The import wants a path for exactly the source ids in the bundle, so the map is derived from
  // the bundle itself. Source X gets /account/sources/X.source, which a test can tell from the
  // /guest/ path it was stored with.
  static ClaimPathMap source_map(const WorkspaceSnapshotBundle& b) {
    ClaimPathMap m;
    for (const auto& s : b.sources) m[s.source.id] = "/account/sources/" + s.source.id + ".source";
    return m;
  }
  static ClaimPathMap attachment_map(const WorkspaceSnapshotBundle& b) {
    ClaimPathMap m;
    for (const auto& a : b.attachments) m[a.id] = "/account/sources/" + a.id + ".attachment";
    return m;
  }

  StorageStatus import(const WorkspaceSnapshotBundle& b) {
    return import_claimed_guest_bundle(target_, b, source_map(b), attachment_map(b));
  }

  // Throws on a failed query because gtest's ASSERT macros need a function that returns void.
  // gtest reports the exception as a failure of the test.
  std::int64_t target_count(std::string_view sql) {
    auto n = target_.connection().query_one(sql, {}, [](const Row& r) { return r.column_i64(0); });
    if (!n) throw std::runtime_error(n.error().to_string());
    return *n;
  }

  std::string guest_ws_;
  DocumentRepository target_;
};

TEST_F(GuestClaimTest, BundleHoldsTheWorkspaceAndOnlyReferencedAttachments) {
  WorkspaceSnapshotBundle b = bundle();
  EXPECT_EQ(b.schema_version, 3u);
  EXPECT_EQ(b.snapshot.schema_version, 2u);
  EXPECT_EQ(b.snapshot.source_workspace_id, guest_ws_);
  // The deleted notebook travels too, so that its deletion can be recorded in the target.
  ASSERT_EQ(b.snapshot.notebooks.size(), 2u);
  EXPECT_EQ(b.snapshot.notebooks[0].id, "nb-live");
  EXPECT_EQ(b.snapshot.notebooks[1].deleted_at, at(5));
  EXPECT_EQ(b.snapshot.documents.size(), 3u);  // the Inbox and the two documents
  ASSERT_EQ(b.sources.size(), 1u);
  EXPECT_EQ(b.sources[0].chunks.size(), 2u);
  ASSERT_EQ(b.attachments.size(), 1u);
  EXPECT_EQ(b.attachments[0].id, "att-1");
  EXPECT_EQ(b.attachments[0].block_id, "img-1");  // taken from the block that points at it
}

// The bundle reads the workspace set-wise: each document, source and chunk list must still be
// what the single reads give, in list order, and nothing of another workspace may slip in.
TEST_F(GuestClaimTest, BundleReadsWhatTheSingleReadsReadAndNothingOfAnotherWorkspace) {
  // Kinds and properties that change from row to row and come back, across documents.
  core::BlockContent heading;
  heading.kind = core::BlockKind::Heading2;
  heading.content = "Heading";
  heading.properties.insert_or_assign("level", 2);
  // b3b and b3e both name att-none, which has no attachment row, and the build is still expected
  // to succeed. The refusal of double references is tested with att-1, which has a row.
  store_document("doc-3", {paragraph("b3a", "one"), image("b3b", "att-none"),
                           paragraph("b3c", "three"),
                           *core::new_block_with_id("b3d", heading), image("b3e", "att-none")});
  store_document("doc-4", {image("b4a", "att-none-2"), paragraph("b4b", "four")});
  // These two go in against their id order and with equal timestamps, so the expected order 1111,
  // 2222, 3333 cannot come from insertion. The empty list also places a source without chunks
  // between two that have some, where grouping chunks by source could slip.
  add_ready_source("33333333-3333-4333-8333-333333333333", {"third"});
  add_ready_source("22222222-2222-4222-8222-222222222222", {});
  exec("INSERT INTO workspaces (id, name, created_at, updated_at) VALUES "
       "('ws-other', 'Other', 'x', 'x')");
  const std::string guest = guest_ws_;
  // The helpers write into guest_ws_, so pointing it at ws-other fills that workspace by the same
  // route. It has to be put back before the comparison below, which lists the document heads of
  // guest_ws_.
  guest_ws_ = "ws-other";
  store_document("doc-other", {paragraph("bo", "elsewhere")});
  add_ready_source("44444444-4444-4444-8444-444444444444", {"other chunk"});
  guest_ws_ = guest;

  WorkspaceSnapshotBundle b = bundle();
  std::vector<core::Document> heads = must(list_document_heads(conn(), guest_ws_));
  ASSERT_EQ(b.snapshot.documents.size(), heads.size());
  for (std::size_t i = 0; i < heads.size(); ++i) {
    EXPECT_EQ(b.snapshot.documents[i], must(load_document(conn(), heads[i].id)).value()) << i;
  }
  std::vector<std::string> source_ids;
  for (const GuestClaimSource& s : b.sources) {
    source_ids.push_back(s.source.id);
    EXPECT_EQ(s.source, must(load_source_file(conn(), s.source.id)).value());
    EXPECT_EQ(s.chunks, must(list_source_file_chunks(conn(), s.source.id)));
  }
  EXPECT_EQ(source_ids, (std::vector<std::string>{"11111111-1111-4111-8111-111111111111",
                                                  "22222222-2222-4222-8222-222222222222",
                                                  "33333333-3333-4333-8333-333333333333"}));
}

// A block row that does not read fails the bundle as it fails the plain workspace read: the
// same first error, column reads before decoding, whatever the rows before it held.
TEST_F(GuestClaimTest, BundleReadFailsAsThePlainReadFails) {
  store_document("doc-3", {paragraph("b3a", "one"), paragraph("b3b", "two"),
                           paragraph("b3c", "three")});
  struct Case {
    std::string name;
    std::string update;  // of block b3b
  };
  // Two cases damage two columns at once, and there the question is which fault gets reported. In
  // the content case, byte ff is not valid UTF-8, so reading the column fails before the nonsense
  // kind is decoded. No error text is spelled out: the plain read supplies it.
  const std::vector<Case> cases = {
      {"unknown kind after a good one", "kind_json = '\"nonsense\"'"},
      {"properties not an object", "properties_json = '[1]'"},
      {"kind before properties", "kind_json = '{\"a\":1,\"b\":2}', properties_json = '[1]'"},
      {"content read before the kind is decoded",
       "kind_json = '\"nonsense\"', content = CAST(x'ff' AS TEXT)"},
      {"body not a body", "body_json = '{\"kind\":\"nothing\"}'"},
  };
  for (const Case& c : cases) {
    // The cases damage the same row, so each one is undone before the next. ROLLBACK TO restores
    // the data but keeps the savepoint open; RELEASE is what ends it. The assertions wait until
    // after that, so an early return cannot leave the savepoint behind.
    exec("SAVEPOINT corrupt");
    exec("UPDATE blocks SET " + c.update + " WHERE id = 'b3b'");
    auto plain = load_workspace_documents(conn(), guest_ws_);
    auto bundle = build_guest_claim_bundle(repo());
    exec("ROLLBACK TO corrupt");
    exec("RELEASE corrupt");
    ASSERT_FALSE(plain) << c.name;
    ASSERT_FALSE(bundle) << c.name;
    EXPECT_EQ(bundle.error().to_string(), plain.error().to_string()) << c.name;
  }
  EXPECT_TRUE(build_guest_claim_bundle(repo()));
}

TEST_F(GuestClaimTest, ImportMovesEverythingOnceAndRepeatsAsANoOp) {
  WorkspaceSnapshotBundle b = bundle();
  must(import(b));
  Connection& t = target_.connection();
  // Imported rows move into the target's default workspace, while document, notebook and source
  // ids stay as they were.
  auto doc = must(require_document(t, "doc-1"));
  EXPECT_EQ(doc.workspace_id, target_.default_workspace_id());
  EXPECT_EQ(doc.notebook_id, "nb-live");
  auto source = must(load_source_file(t, b.sources[0].source.id));
  ASSERT_TRUE(source);
  EXPECT_EQ(source->local_path, source_map(b).begin()->second);
  EXPECT_EQ(source->workspace_id, target_.default_workspace_id());
  EXPECT_EQ(must(list_source_file_chunks(t, source->id)), b.sources[0].chunks);
  EXPECT_EQ(target_count("SELECT COUNT(*) FROM attachments WHERE id = 'att-1' AND local_path = "
                         "'/account/sources/att-1.attachment' AND block_id = 'img-1'"),
            1);
  // The guest's pristine Inbox stays behind; the target keeps its own.
  EXPECT_FALSE(must(load_document(t, repo().inbox_document_id())));
  EXPECT_EQ(target_count("SELECT COUNT(*) FROM documents WHERE is_inbox = 1"), 1);
  // One create mutation for the live notebook and one delete, timed at its deletion.
  EXPECT_EQ(target_count("SELECT COUNT(*) FROM notebook_mutations"), 2);

  // One sum over seven tables: a row that the repeated import adds to one of them shifts the
  // total.
  const char* totals =
      "SELECT (SELECT COUNT(*) FROM documents) + (SELECT COUNT(*) FROM blocks) + "
      "(SELECT COUNT(*) FROM notebooks) + (SELECT COUNT(*) FROM notebook_mutations) + "
      "(SELECT COUNT(*) FROM source_files) + (SELECT COUNT(*) FROM source_chunks) + "
      "(SELECT COUNT(*) FROM attachments)";
  const std::int64_t before = target_count(totals);
  must(import(b));
  EXPECT_EQ(target_count(totals), before);
}

TEST_F(GuestClaimTest, ImportAgainAfterTheTargetEditedADocumentByItsOwnChangeSets) {
  WorkspaceSnapshotBundle b = bundle();
  must(import(b));
  auto doc = must(require_document(target_.connection(), "doc-2"));
  core::BlockContent edited;
  edited.content = "edited in the account";
  // The change is built on what the target holds now: it carries the document's current revision
  // and the current content hash of b2, both read after the import.
  core::ChangeSet change{"change-1", doc.workspace_id, doc.id, target_.default_device_id(),
                         doc.revision, core::ChangeActor::Human, std::nullopt, std::nullopt,
                         {core::ReplaceBlock{"b2", doc.blocks[0].content_hash, edited}},
                         at(10)};
  must(commit_change_set(target_, change));
  // doc-2 now differs from the bundle's copy, so comparing content alone would look like a
  // conflict. The committed change set is what sets it apart from the unrelated doc-1 below.
  EXPECT_TRUE(import(b)) << "a document carried forward by its own history is left alone";

  // Unrelated content under the same id is a conflict, and nothing of the bundle is written.
  auto fresh = must(open_memory_database(clock_));
  // This doc-1 shares the bundle's id but has another title and block, and no change sets behind
  // it. It needs a fresh database because target_ already holds the imported doc-1.
  core::Document other;
  other.id = "doc-1";
  other.workspace_id = fresh.default_workspace_id();
  other.title = "Someone else's";
  other.blocks = {paragraph("zz", "unrelated")};
  must(insert_document_row(fresh.connection(), other, false));
  must(write_document_blocks(fresh.connection(), other, clock_));
  auto refused = import_claimed_guest_bundle(fresh, b, source_map(b), attachment_map(b));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StorageError::Kind::AlreadyExists);
  EXPECT_EQ(refused.error().entity, "document");
  EXPECT_EQ(refused.error().id, "doc-1");
  auto notebooks = fresh.connection().query_one(
      "SELECT COUNT(*) FROM notebooks", {}, [](const Row& r) { return r.column_i64(0); });
  EXPECT_EQ(*notebooks, 0) << "the notebooks written before the conflict were rolled back";
}

// The checked import skips only the bundle's own checks: every other refusal still comes first.
TEST_F(GuestClaimTest, ImportRefusesBeforeWriting) {
  // Kept in its checked type so that the overload for it can be chosen. b refers into it and is
  // valid as long as checked lives.
  const CheckedWorkspaceSnapshotBundle checked = must(build_guest_claim_bundle(repo()));
  const WorkspaceSnapshotBundle& b = checked.get();
  struct Case {
    std::string name;
    std::function<StorageStatus()> run;
    std::string message;
  };
  // Both maps start complete, so each ends up with a single fault: one key too many here, and
  // below a path made of one space, which does not count as a path.
  ClaimPathMap extra = source_map(b);
  extra["another"] = "/x";
  ClaimPathMap blank = attachment_map(b);
  blank.begin()->second = " ";
  for (const bool use_checked : {false, true}) {
    auto import_with = [&](DocumentRepository& into, const ClaimPathMap& sources,
                           const ClaimPathMap& attachments) {
      return use_checked ? import_claimed_guest_bundle(into, checked, sources, attachments)
                         : import_claimed_guest_bundle(into, b, sources, attachments);
    };
    // Built inside the loop because the lambdas hold import_with by reference, and that ends with
    // the iteration. The empty attachment map is incomplete because the bundle has one attachment.
    const std::vector<Case> cases = {
        {"same workspace", [&] { return import_with(repo(), source_map(b), attachment_map(b)); },
         "claimed guest bundle must come from another profile"},
        {"extra source key", [&] { return import_with(target_, extra, attachment_map(b)); },
         "guest claim source path mapping is incomplete"},
        {"missing attachment key", [&] { return import_with(target_, source_map(b), {}); },
         "guest claim attachment path mapping is incomplete"},
        {"blank attachment path", [&] { return import_with(target_, source_map(b), blank); },
         "guest claim attachment path mapping is invalid"},
    };
    for (const Case& c : cases) {
      auto result = c.run();
      ASSERT_FALSE(result) << c.name << (use_checked ? " (checked)" : "");
      EXPECT_EQ(result.error().message, c.message) << c.name;
    }
  }
  // Six of the eight refused calls were aimed at target_; a notebook row here would mean that one
  // of them wrote first.
  EXPECT_EQ(target_count("SELECT COUNT(*) FROM notebooks"), 0);
}

TEST_F(GuestClaimTest, ValidationRules) {
  const WorkspaceSnapshotBundle good = bundle();
  ASSERT_TRUE(validate_workspace_snapshot_bundle(good));
  struct Case {
    std::string name;
    std::function<void(WorkspaceSnapshotBundle&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"v2 bundle with an attachment", [](auto& b) { b.schema_version = 2; },
       "guest claim attachments require a v3 bundle"},
      {"v1 bundle with a v2 snapshot",
       [](auto& b) {
         // Version 1 bundles may not carry attachments either, so they are removed to leave the
         // snapshot version as the fault under test.
         b.schema_version = 1;
         b.attachments.clear();
       },
       "guest claim bundle v1 requires a v1 workspace snapshot"},
      {"no Inbox", [](auto& b) { b.snapshot.inbox_document_id = "nowhere"; },
       "workspace sync snapshot is missing its Inbox"},
      {"two documents parent each other",
       [](auto& b) {
         // doc-2 already has doc-1 as its parent, so this one edit closes the loop. Both parents
         // exist, which keeps the missing-parent rule out of the case.
         for (auto& d : b.snapshot.documents) {
           if (d.id == "doc-1") d.parent_document_id = "doc-2";
         }
       },
       "workspace sync snapshot contains a hierarchy cycle"},
      {"missing parent",
       [](auto& b) {
         for (auto& d : b.snapshot.documents) {
           if (d.id == "doc-2") d.parent_document_id = "ghost";
         }
       },
       "workspace sync snapshot references a missing parent"},
      {"document in a deleted notebook",
       [](auto& b) {
         // nb-gone is in the snapshot, but with deleted_at set; being present is not enough for a
         // document to be filed there.
         for (auto& d : b.snapshot.documents) {
           if (d.id == "doc-2") d.notebook_id = "nb-gone";
         }
       },
       "workspace sync snapshot references an unavailable notebook"},
      {"notebook name of 201 characters",
       [](auto& b) { b.snapshot.notebooks[0].name = std::string(201, 'n'); },
       "workspace sync snapshot notebook metadata is invalid"},
      {"chunks without a set hash", [](auto& b) { b.sources[0].source.chunk_set_hash.reset(); },
       "source file schema is invalid: a ready source requires chunks, their Hash, and an "
       "extraction strategy"},
      {"chunk count differs", [](auto& b) { b.sources[0].source.chunk_count = 3; },
       "guest claim source chunk count does not match its metadata"},
      {"chunk set hash differs", [](auto& b) { b.sources[0].source.chunk_set_hash = std::string(64, '0'); },
       "guest claim source chunk Hash does not match its metadata"},
      {"attachment one byte over 20 MiB",
       [](auto& b) { b.attachments[0].byte_size = 20 * 1024 * 1024 + 1; },
       "guest claim attachment metadata is invalid"},
      {"attachment of another block", [](auto& b) { b.attachments[0].block_id = "b1"; },
       "guest claim attachment metadata is invalid"},
  };
  for (const Case& c : cases) {
    WorkspaceSnapshotBundle b = good;
    c.edit(b);
    auto result = validate_workspace_snapshot_bundle(b);
    ASSERT_FALSE(result) << c.name;
    const StorageError& e = result.error();
    // InvalidData is compared by its bare message. Other kinds go through to_string(), so the
    // expected text of such a case must be the full rendered error.
    EXPECT_EQ(e.kind == StorageError::Kind::InvalidData ? e.message : e.to_string(), c.message)
        << c.name;
  }
  // Both limits are inclusive: 200 characters and 20971520 bytes pass, while 201 and 20971521 are
  // refused above.
  WorkspaceSnapshotBundle largest = good;
  largest.snapshot.notebooks[0].name = std::string(200, 'n');
  largest.attachments[0].byte_size = 20 * 1024 * 1024;
  EXPECT_TRUE(validate_workspace_snapshot_bundle(largest));
}

TEST_F(GuestClaimTest, AnAttachmentPointedAtTwiceRefusesTheBuild) {
  // img-1 in doc-1 already names att-1, so img-2 is the second reference. A bundled attachment
  // carries a single block_id and cannot stand for both.
  store_document("doc-3", {image("img-2", "att-1")});
  auto built = build_guest_claim_bundle(repo());
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message,
            "guest claim attachment att-1 is referenced by multiple active image blocks");
}

TEST(SourceRecords, ChunkHashesFeedLengthPrefixedFieldsAndNormaliseLineEndings) {
  // A missing heading hashes like an empty one, a missing page like page 0, and a CRLF line ending
  // like LF.
  EXPECT_EQ(source_chunk_content_hash(0, std::nullopt, std::nullopt, "a\r\nb"),
            source_chunk_content_hash(0, std::string(), 0, "a\nb"));
  // Joined without lengths, heading and text would be abc in both calls. With the lengths fed in,
  // a heading of 2 and a heading of 1 stay apart.
  EXPECT_NE(source_chunk_content_hash(0, std::string("ab"), std::nullopt, "c"),
            source_chunk_content_hash(0, std::string("a"), std::nullopt, "bc"));
  SourceChunk first{"c0", "s", 0, std::nullopt, std::nullopt, "x", ""};
  first.content_hash = source_chunk_content_hash(0, std::nullopt, std::nullopt, "x");
  SourceChunk gap = first;
  gap.id = "c2";
  gap.ordinal = 2;
  // The hash is recomputed for ordinal 2, so the chunk is consistent in itself and the jump from 0
  // to 2 is the fault that remains.
  gap.content_hash = source_chunk_content_hash(2, std::nullopt, std::nullopt, "x");
  std::vector<SourceChunk> chunks{first, gap};
  auto hash = source_chunk_set_hash(chunks);
  ASSERT_FALSE(hash);
  EXPECT_EQ(hash.error().message, "chunks must belong to one source and use contiguous ordinals");
  EXPECT_EQ(source_chunk_set_hash({}).error().message,
            "a parsed source must contain at least one chunk");
}

}  // namespace
}  // namespace orbel::storage
