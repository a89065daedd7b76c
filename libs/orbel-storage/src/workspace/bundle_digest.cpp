// The digest of a guest claim bundle: its canonical text streamed into SHA-256.

#include <algorithm>
#include <string>
#include <vector>

#include "orbel/core/base/try.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/document/stored_encoding.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/storage/documents/attachments.hpp"
#include "orbel/storage/documents/notebook_record.hpp"
#include "orbel/storage/sources/source_json.hpp"
#include "orbel/storage/workspace/guest_claim.hpp"

namespace orbel::storage {
namespace {

// Collects text in a small buffer and hands it to the hash whenever the buffer is full, so that
// the canonical text is never held whole: only the largest single block, chunk or record is.
class HashSink {
 public:
  HashSink() { buffer_.reserve(kFlushAt + 4096); }

  std::string& buffer() { return buffer_; }
  void put(std::string_view text) {
    buffer_.append(text);
    spill();
  }
  // Call after appending to `buffer()` directly.
  void spill() {
    if (buffer_.size() >= kFlushAt) flush();
  }
  std::string finish() {
    flush();
    return core::hex_lower(sha_.finish());
  }

 private:
  static constexpr std::size_t kFlushAt = 64 * 1024;
  void flush() {
    sha_.update(buffer_);
    buffer_.clear();
  }

  core::Sha256 sha_;
  std::string buffer_;
};

template <class T>
std::vector<const T*> sorted_by_id(const std::vector<T>& items) {
  std::vector<const T*> sorted;
  sorted.reserve(items.size());
  for (const T& item : items) sorted.push_back(&item);
  std::sort(sorted.begin(), sorted.end(), [](const T* a, const T* b) { return a->id < b->id; });
  return sorted;
}

// A record's JSON object without its stored path, members in byte order of their names.
template <class T>
void put_without_local_path(HashSink& sink, const T& record) {
  core::JsonValue value = core::to_json_value(record);
  value.as_object().erase("localPath");
  core::write_json_value(sink.buffer(), value);
  sink.spill();
}

// The document's own form, its blocks written one at a time: the document's other members come
// from the same writer, split where its (here empty) block list stands. Only timestamps follow
// the block list, so its last occurrence is the member itself.
void put_document(HashSink& sink, const core::Document& document) {
  core::Document head;
  head.id = document.id;
  head.workspace_id = document.workspace_id;
  head.parent_document_id = document.parent_document_id;
  head.notebook_id = document.notebook_id;
  head.title = document.title;
  head.revision = document.revision;
  head.status = document.status;
  head.is_favorite = document.is_favorite;
  head.created_at = document.created_at;
  head.updated_at = document.updated_at;
  std::string text;
  core::serialize_document(text, head);
  constexpr std::string_view kEmptyBlocks = "\"blocks\":[]";
  const std::size_t at = text.rfind(kEmptyBlocks);
  const std::size_t open = at + kEmptyBlocks.size() - 1;  // just past '['
  sink.put(std::string_view(text).substr(0, open));
  bool first = true;
  for (const core::Block& block : document.blocks) {
    if (!first) sink.buffer().push_back(',');
    first = false;
    core::serialize_block(sink.buffer(), block);
    sink.spill();
  }
  sink.put(std::string_view(text).substr(open));
}

void put_source(HashSink& sink, const GuestClaimSource& source) {
  sink.put("{\"source\":");
  put_without_local_path(sink, source.source);
  sink.put(",\"chunks\":[");
  std::vector<const SourceChunk*> chunks;
  chunks.reserve(source.chunks.size());
  for (const SourceChunk& chunk : source.chunks) chunks.push_back(&chunk);
  std::sort(chunks.begin(), chunks.end(), [](const SourceChunk* a, const SourceChunk* b) {
    return a->ordinal != b->ordinal ? a->ordinal < b->ordinal : a->id < b->id;
  });
  bool first = true;
  for (const SourceChunk* chunk : chunks) {
    if (!first) sink.buffer().push_back(',');
    first = false;
    core::write_json(sink.buffer(), *chunk);
    sink.spill();
  }
  sink.put("]}");
}

template <class T, class Put>
void put_list(HashSink& sink, const std::vector<T>& items, Put put) {
  sink.put("[");
  bool first = true;
  for (const T* item : sorted_by_id(items)) {
    if (!first) sink.put(",");
    first = false;
    put(sink, *item);
  }
  sink.put("]");
}

std::string digest_of_checked(const WorkspaceSnapshotBundle& bundle) {
  const WorkspaceSnapshot& snapshot = bundle.snapshot;
  HashSink sink;
  std::string& out = sink.buffer();
  out.append("{\"schemaVersion\":");
  core::write_json_u64(out, bundle.schema_version);
  out.append(",\"snapshot\":{\"schemaVersion\":");
  core::write_json_u64(out, snapshot.schema_version);
  out.append(",\"sourceWorkspaceId\":");
  core::write_json_string(out, snapshot.source_workspace_id);
  out.append(",\"inboxDocumentId\":");
  core::write_json_string(out, snapshot.inbox_document_id);
  out.append(",\"notebooks\":");
  put_list(sink, snapshot.notebooks, [](HashSink& s, const Notebook& notebook) {
    core::write_json(s.buffer(), notebook);
    s.spill();
  });
  sink.put(",\"documents\":");
  put_list(sink, snapshot.documents, put_document);
  sink.put("},\"sources\":[");
  std::vector<const GuestClaimSource*> sources;
  sources.reserve(bundle.sources.size());
  for (const GuestClaimSource& source : bundle.sources) sources.push_back(&source);
  std::sort(sources.begin(), sources.end(), [](const GuestClaimSource* a,
                                                const GuestClaimSource* b) {
    return a->source.id < b->source.id;
  });
  bool first = true;
  for (const GuestClaimSource* source : sources) {
    if (!first) sink.put(",");
    first = false;
    put_source(sink, *source);
  }
  sink.put("],\"attachments\":");
  put_list(sink, bundle.attachments, [](HashSink& s, const Attachment& attachment) {
    put_without_local_path(s, attachment);
  });
  sink.put("}");
  return sink.finish();
}

}  // namespace

StorageResult<std::string> workspace_snapshot_bundle_digest(const WorkspaceSnapshotBundle& bundle) {
  ORBEL_TRY(validate_workspace_snapshot_bundle(bundle));
  return digest_of_checked(bundle);
}

std::string workspace_snapshot_bundle_digest(const CheckedWorkspaceSnapshotBundle& bundle) {
  return digest_of_checked(*bundle);
}

}  // namespace orbel::storage
