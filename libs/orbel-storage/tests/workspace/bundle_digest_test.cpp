/*
 * Checks that the digest of a guest workspace bundle is the SHA-256 of one canonical JSON text,
 * whatever the order of its notebooks, documents, sources and attachments. Builder functions make
 * bundles with fixed contents, canonical_text writes the expected text in one piece, and the tests
 * compare its hash with the digest from the library. Two literal digests pin the bytes themselves,
 * because canonical_text shares the library's JSON writers and would change along with them.
 * Refused bundles and a bundle built from a database are covered at the end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../support/workspace_fixture.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/core/document/stored_encoding.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/storage/sources/source_json.hpp"
#include "orbel/storage/workspace/guest_claim.hpp"

namespace orbel::storage {
namespace {

using testing::at;
using testing::must;

// The kind is left at its default, which the golden text below shows as `paragraph`.
core::Block paragraph(std::string id, std::string text) {
  core::BlockContent c;
  c.content = std::move(text);
  return *core::new_block_with_id(std::move(id), std::move(c));
}

core::Block image(std::string id, const std::string& attachment_id) {
  core::BlockContent c;
  c.kind = core::BlockKind::Image;
  c.properties.insert_or_assign("mediaType", "image/png");
  c.properties.insert_or_assign("attachmentId", attachment_id);
  return *core::new_block_with_id(std::move(id), std::move(c));
}

// Apart from the blocks, the fields are constants or follow from the id, which keeps the literal
// digests stable. The quarter second in updated_at makes the text show a fraction, `01.250Z`, next
// to the whole second of created_at, `00Z`.
core::Document document(std::string id, std::vector<core::Block> blocks) {
  core::Document d;
  d.id = std::move(id);
  d.workspace_id = "ws-guest";
  d.title = "Title " + d.id;
  d.revision = 2;
  d.blocks = std::move(blocks);
  d.created_at = at(0);
  d.updated_at = at(1, 250'000'000);
  return d;
}

// The smallest bundle there is: a workspace holding only its Inbox.
WorkspaceSnapshotBundle inbox_only() {
  // Both schema versions stay at their defaults, which the golden text shows as 3 for the bundle
  // and 2 for the snapshot.
  WorkspaceSnapshotBundle b;
  b.snapshot.source_workspace_id = "ws-guest";
  // Must name one of the documents, or the bundle is refused.
  b.snapshot.inbox_document_id = "inbox";
  b.snapshot.documents.push_back(document("inbox", {paragraph("inbox-b0", "")}));
  return b;
}

// Makes one chunk per text. The first chunk has a heading and the second a page number, so three
// texts give a chunk with a heading, one with a page and one with neither.
GuestClaimSource source(const std::string& id, const std::vector<std::string>& texts) {
  GuestClaimSource s;
  SourceFile& f = s.source;
  f.id = id;
  f.workspace_id = "ws-guest";
  f.file_name = "notes \"1\".md";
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
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // A valid bundle lists a file's chunks by contiguous ordinals from 0.
    SourceChunk c{id + "-c" + std::to_string(i), id, static_cast<std::int64_t>(i),
                  i == 0 ? std::optional<std::string>("Intro") : std::nullopt,
                  i == 1 ? std::optional<std::int64_t>(3) : std::nullopt, texts[i], ""};
    // Covers the ordinal, heading, page and text, so it has to be computed once those are set;
    // changing one of them later would leave the hash stale.
    c.content_hash = source_chunk_content_hash(c.ordinal, c.heading, c.page_number, c.text);
    s.chunks.push_back(c);
  }
  f.chunk_count = static_cast<std::int64_t>(s.chunks.size());
  // The count and the set hash describe the whole list, so they come after the loop.
  f.chunk_set_hash = source_chunk_set_hash(s.chunks).value();
  return s;
}

// The fields are filled by position, so their order must follow the struct. The hash is in upper
// case, and the golden test expects to find it unchanged in the text.
Attachment attachment(const std::string& id, const std::string& document_id,
                      const std::string& block_id) {
  return {id, "ws-guest", document_id, block_id, "/guest/" + id + ".attachment",
          std::string(64, 'E'), 100, "image/png"};
}

// Something of every kind: notebooks (one deleted), a child document in a notebook, two sources
// whose chunks share ordinals, two attachments, text that needs escapes.
WorkspaceSnapshotBundle everything() {
  WorkspaceSnapshotBundle b = inbox_only();
  // The lists are filled out of id order: nb-b before nb-a, doc-2 before doc-1, src-b before
  // src-a, att-2 before att-1. The digest comes out right only if the ids are sorted. Keep this
  // order when adding records, as tests below also pick documents by index.
  b.snapshot.notebooks.push_back({"nb-b", "ws-guest", "Beta", at(2), at(3), at(4)});
  b.snapshot.notebooks.push_back({"nb-a", "ws-guest", "Alpha\t\"one\"", at(1), at(1), {}});
  core::Document child = document("doc-2", {paragraph("d2-b0", "child \u00e9\n")});
  // The child stands before its parent in the list, and the bundle is still valid.
  child.parent_document_id = "doc-1";
  child.notebook_id = "nb-a";
  child.is_favorite = true;
  child.status = core::DocumentStatus::Archived;
  b.snapshot.documents.push_back(child);
  // Images and attachments point at each other: block img-2 names att-2, and the record of att-2
  // names doc-1 and img-2.
  b.snapshot.documents.push_back(document(
      "doc-1", {image("img-2", "att-2"), paragraph("d1-b1", "hello"), image("img-1", "att-1")}));
  b.sources.push_back(source("src-b", {"b zero", "b one", "b two"}));
  b.sources.push_back(source("src-a", {"a zero"}));
  b.attachments.push_back(attachment("att-2", "doc-1", "img-2"));
  b.attachments.push_back(attachment("att-1", "doc-1", "img-1"));
  return b;
}

// The canonical text written whole, the plain way, to check the streamed digest against.
std::string canonical_text(const WorkspaceSnapshotBundle& bundle) {
  // Sorting needs a copy; the caller's bundle keeps its order.
  WorkspaceSnapshotBundle b = bundle;
  auto by_id = [](const auto& x, const auto& y) { return x.id < y.id; };
  std::sort(b.snapshot.notebooks.begin(), b.snapshot.notebooks.end(), by_id);
  std::sort(b.snapshot.documents.begin(), b.snapshot.documents.end(), by_id);
  std::sort(b.attachments.begin(), b.attachments.end(), by_id);
  std::sort(b.sources.begin(), b.sources.end(),
            [](const auto& x, const auto& y) { return x.source.id < y.source.id; });
  // Going through a JsonValue allows the path to be dropped, and it also puts the keys of sources
  // and attachments in sorted order. The records written directly by to_json_string keep the field
  // order of their writer, so the two ways can't be swapped without changing the digest.
  auto without_path = [](const auto& record) {
    core::JsonValue value = core::to_json_value(record);
    value.as_object().erase("localPath");
    return core::json_value_to_string(value);
  };
  std::string out = "{\"schemaVersion\":" + std::to_string(b.schema_version) +
                    ",\"snapshot\":{\"schemaVersion\":" +
                    std::to_string(b.snapshot.schema_version) + ",\"sourceWorkspaceId\":" +
                    core::to_json_string(b.snapshot.source_workspace_id) +
                    ",\"inboxDocumentId\":" + core::to_json_string(b.snapshot.inbox_document_id) +
                    ",\"notebooks\":" + core::to_json_string(b.snapshot.notebooks) +
                    ",\"documents\":" + core::to_json_string(b.snapshot.documents) +
                    "},\"sources\":[";
  for (std::size_t i = 0; i < b.sources.size(); ++i) {
    // Ordinals start from 0 in each source, so chunks are sorted within their own source and not
    // across the bundle. They compare as numbers, which puts 10 after 2.
    std::vector<SourceChunk> chunks = b.sources[i].chunks;
    std::sort(chunks.begin(), chunks.end(), [](const SourceChunk& x, const SourceChunk& y) {
      return x.ordinal != y.ordinal ? x.ordinal < y.ordinal : x.id < y.id;
    });
    // The std::string is needed, since the conditional gives a character pointer and two of those
    // can't be added.
    out += (i ? "," : "") + std::string("{\"source\":") + without_path(b.sources[i].source) +
           ",\"chunks\":" + core::to_json_string(chunks) + "}";
  }
  out += "],\"attachments\":[";
  for (std::size_t i = 0; i < b.attachments.size(); ++i) {
    out += (i ? "," : "") + without_path(b.attachments[i]);
  }
  return out + "]}";
}

// For bundles expected to be valid; the test of refused bundles calls the library function itself
// to see the error.
std::string digest(const WorkspaceSnapshotBundle& bundle) {
  return must(workspace_snapshot_bundle_digest(bundle));
}

TEST(BundleDigest, IsTheHashOfTheCanonicalText) {
  WorkspaceSnapshotBundle v1 = inbox_only();
  v1.schema_version = 1;
  v1.snapshot.schema_version = 1;
  // A document larger than the hash's buffer, so that its blocks are fed in several pieces.
  WorkspaceSnapshotBundle large = inbox_only();
  std::vector<core::Block> blocks;
  // 2,000 blocks of 100 letters make 200,000 bytes of content in one document, before ids and
  // hashes are counted.
  for (int i = 0; i < 2000; ++i) {
    blocks.push_back(paragraph("big-" + std::to_string(i), std::string(100, 'a' + i % 26)));
  }
  large.snapshot.documents.push_back(document("big", std::move(blocks)));
  for (const WorkspaceSnapshotBundle& b : {inbox_only(), v1, everything(), large}) {
    EXPECT_EQ(digest(b), core::sha256_hex(canonical_text(b)));
  }
}

TEST(BundleDigest, GoldenTextAndDigests) {
  // The bytes are what a resumed claim compares its manifest with: they must never drift.
  const std::string block_hash = inbox_only().snapshot.documents[0].blocks[0].content_hash;
  // Absent optional fields leave no key, so there is no parentDocumentId or notebookId here, while
  // empty lists and properties are still written as [] and {}.
  EXPECT_EQ(canonical_text(inbox_only()),
            "{\"schemaVersion\":3,\"snapshot\":{\"schemaVersion\":2,\"sourceWorkspaceId\":"
            "\"ws-guest\",\"inboxDocumentId\":\"inbox\",\"notebooks\":[],\"documents\":[{\"id\":"
            "\"inbox\",\"workspaceId\":\"ws-guest\",\"title\":\"Title inbox\",\"revision\":2,"
            "\"status\":\"active\",\"isFavorite\":false,\"blocks\":[{\"id\":\"inbox-b0\","
            "\"kind\":\"paragraph\",\"content\":\"\",\"properties\":{},\"version\":1,"
            "\"contentHash\":\"" + block_hash + "\"}],\"createdAt\":\"2025-03-01T00:00:00Z\","
            "\"updatedAt\":\"2025-03-01T00:00:01.250Z\"}]},\"sources\":[],\"attachments\":[]}");
  const std::string text = canonical_text(everything());
  // Parent and notebook only when present; sorted objects without localPath.
  EXPECT_NE(text.find("{\"id\":\"doc-2\",\"workspaceId\":\"ws-guest\",\"parentDocumentId\":"
                      "\"doc-1\",\"notebookId\":\"nb-a\",\"title\":"),
            std::string::npos);
  EXPECT_NE(text.find("{\"blockId\":\"img-1\",\"byteSize\":100,\"contentHash\":\"" +
                      std::string(64, 'E') + "\",\"documentId\":\"doc-1\",\"id\":\"att-1\","
                      "\"mediaType\":\"image/png\",\"workspaceId\":\"ws-guest\"}"),
            std::string::npos);
  EXPECT_EQ(text.find("localPath"), std::string::npos);
  // If a shared JSON writer changes, the expected and the actual side of the other tests move
  // together. These literals don't.
  EXPECT_EQ(digest(inbox_only()), "9da0938cfd29b3903ff0dba1200c769de5296fe999aeffa05eb6ae86b4499246");
  EXPECT_EQ(digest(everything()), "e00ff86882a39ec98d826107aaf62639546ebb7b5c70ae5d1b2cdcfbd49fad28");
}

TEST(BundleDigest, IgnoresOrderAndStoredPathsButNotContent) {
  const std::string base = digest(everything());
  // The four lists are reversed and the stored paths replaced, yet the digest must stay the same:
  // sorting by id undoes the first, and leaving out localPath the second.
  WorkspaceSnapshotBundle shuffled = everything();
  std::reverse(shuffled.snapshot.notebooks.begin(), shuffled.snapshot.notebooks.end());
  std::reverse(shuffled.snapshot.documents.begin(), shuffled.snapshot.documents.end());
  std::reverse(shuffled.sources.begin(), shuffled.sources.end());
  std::reverse(shuffled.attachments.begin(), shuffled.attachments.end());
  for (GuestClaimSource& s : shuffled.sources) s.source.local_path = "/elsewhere/" + s.source.id;
  for (Attachment& a : shuffled.attachments) a.local_path = "/elsewhere/" + a.id;
  EXPECT_EQ(digest(shuffled), base);

  // Blocks keep their order; a byte of content, a flag, a version changes the digest.
  WorkspaceSnapshotBundle reordered = everything();
  // The last document is doc-1, whose first two blocks are an image and a paragraph.
  auto& blocks = reordered.snapshot.documents.back().blocks;
  std::swap(blocks[0], blocks[1]);
  WorkspaceSnapshotBundle edited = everything();
  // Index 1 is doc-2. The block is built anew, so its own content hash follows the added
  // character.
  edited.snapshot.documents[1].blocks[0] = paragraph("d2-b0", "child \u00e9\n!");
  WorkspaceSnapshotBundle favourite = everything();
  favourite.snapshot.documents[0].is_favorite = true;
  // Version 2 can't carry attachments, so they are cleared to keep the bundle valid. It is then
  // compared with a version 3 bundle that has none either, which leaves the version as the one
  // difference.
  WorkspaceSnapshotBundle version2 = everything();
  version2.schema_version = 2;
  version2.attachments.clear();
  WorkspaceSnapshotBundle no_attachments = everything();
  no_attachments.attachments.clear();
  for (const WorkspaceSnapshotBundle& b : {reordered, edited, favourite}) {
    EXPECT_NE(digest(b), base);
  }
  EXPECT_NE(digest(version2), digest(no_attachments));
}

TEST(BundleDigest, AnInvalidBundleIsNotHashed) {
  // Each bundle breaks a single rule: here the inbox id matches no document, and below the
  // attachments of everything() sit in a version 2 bundle.
  WorkspaceSnapshotBundle no_inbox = inbox_only();
  no_inbox.snapshot.inbox_document_id = "elsewhere";
  WorkspaceSnapshotBundle v2_with_attachment = everything();
  v2_with_attachment.schema_version = 2;
  struct Case {
    WorkspaceSnapshotBundle bundle;
    std::string message;
  };
  const Case cases[] = {
      {no_inbox, "workspace sync snapshot is missing its Inbox"},
      {v2_with_attachment, "guest claim attachments require a v3 bundle"},
  };
  for (const Case& c : cases) {
    auto result = workspace_snapshot_bundle_digest(c.bundle);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.message);
    // Nor can it become a checked bundle, the only kind hashed without a check.
    auto checked = check_workspace_snapshot_bundle(c.bundle);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, c.message);
  }
}

// A bundle read out of a database hashes like the same bundle written whole.
class BundleDigestFromDatabase : public testing::WorkspaceFixture {};

TEST_F(BundleDigestFromDatabase, TheBuiltBundleHashesAsItsCanonicalText) {
  add_document({.id = "doc-a", .paragraphs = {"one", "two"}});
  add_document({.id = "doc-b", .paragraphs = {"three"}, .is_favorite = true});
  const CheckedWorkspaceSnapshotBundle checked = must(build_guest_claim_bundle(repo()));
  // Copying to the plain type sends digest(b) through the check, while the call with `checked`
  // skips it. Both ways must give the same hash, and the canonical text of this very bundle is the
  // reference.
  const WorkspaceSnapshotBundle b = checked;
  EXPECT_EQ(digest(b), core::sha256_hex(canonical_text(b)));
  EXPECT_EQ(workspace_snapshot_bundle_digest(checked), digest(b));
  // The documents added above hold just paragraphs; this repeats the comparison with notebooks,
  // sources and attachments.
  const WorkspaceSnapshotBundle whole = everything();
  EXPECT_EQ(workspace_snapshot_bundle_digest(must(check_workspace_snapshot_bundle(whole))),
            digest(whole));
}

}  // namespace
}  // namespace orbel::storage
