#pragma once
// Pieces of the stored workspaces the agent's tests build: documents of plain paragraphs and
// parsed source files with their chunks, written through the storage layer as the app writes
// them. Failures throw, so a fixture's set-up stops at its first broken step.

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orbel/core/base/time.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/sources/source_repository.hpp"
#include "orbel/storage/tasks/agent_run_rows.hpp"

namespace orbel::desktop::agent::testing {

template <class T>
T must(storage::StorageResult<T> result) {
  if (!result) throw std::runtime_error(result.error().debug_string());
  return std::move(*result);
}
inline void must(storage::StorageStatus result) {
  if (!result) throw std::runtime_error(result.error().debug_string());
}
// A run transaction's answer, as a run the test may change.
inline storage::StoredAgentRun must(storage::StorageResult<storage::SharedAgentRun> result) {
  if (!result) throw std::runtime_error(result.error().debug_string());
  return **result;
}

// Document `id` titled "Notes <id>" in `workspace`, one paragraph block "<id>-b<i>" per text.
inline core::Document store_paragraph_document(storage::DocumentRepository& repository,
                                               const core::Clock& clock, const std::string& id,
                                               const std::string& workspace,
                                               const std::vector<std::string>& paragraphs) {
  core::Document d;
  d.id = id;
  d.workspace_id = workspace;
  d.title = "Notes " + id;
  d.revision = 1;
  d.created_at = d.updated_at = clock.now();
  for (std::size_t i = 0; i < paragraphs.size(); ++i) {
    core::BlockContent content;
    content.content = paragraphs[i];
    auto block = core::new_block_with_id(id + "-b" + std::to_string(i), content);
    if (!block) throw std::runtime_error(block.error().debug_string());
    d.blocks.push_back(std::move(*block));
  }
  must(storage::insert_document_row(repository.connection(), d, false));
  must(storage::write_document_blocks(repository.connection(), d, clock));
  return d;
}

// Markdown source `id` of the default workspace, parsed into `chunk_count` chunks "<id>-c<i>"
// whose text is "chunk <i> of <id> alpha" unless `shape` changes it (or the heading and page).
inline storage::SourceFile store_chunked_source(
    storage::DocumentRepository& repository, const core::Clock& clock, const std::string& id,
    int chunk_count, const std::function<void(core::SourceChunk&)>& shape = {}) {
  storage::SourceFile f;
  f.id = id;
  f.workspace_id = repository.default_workspace_id();
  f.file_name = id + ".md";
  f.media_type = "text/markdown";
  f.format = core::SourceFileFormat::Markdown;
  f.byte_size = 10;
  f.content_hash = std::string(64, 'a');
  f.modified_at = clock.now();
  f.local_path = "/profile/sources/" + id + ".source";
  f.created_at = f.updated_at = clock.now();
  must(storage::insert_pending_source_file(repository, f));
  std::vector<core::SourceChunk> chunks;
  for (int i = 0; i < chunk_count; ++i) {
    core::SourceChunk c;
    c.id = id + "-c" + std::to_string(i);
    c.source_file_id = id;
    c.ordinal = i;
    c.text = "chunk " + std::to_string(i) + " of " + id + " alpha";
    if (shape) shape(c);
    c.content_hash = core::source_chunk_content_hash(c.ordinal, c.heading, c.page_number, c.text);
    chunks.push_back(std::move(c));
  }
  return must(storage::complete_source_parse(repository, id, chunks,
                                             core::SourceExtractionStrategy::ChunkedRetrieval));
}

}  // namespace orbel::desktop::agent::testing
