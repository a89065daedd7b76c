/*
 * Setup failures become exceptions here, so a broken arrangement stops the test instead of
 * surfacing later as a wrong expectation. The fixture opens an in-memory database on a fake clock.
 * store_source writes a file with its chunks and remembers the resulting row in files_, and
 * create_task copies hashes and counts from those rows into the task's read scope. A file
 * therefore has to be stored before the task that freezes it.
 */
#pragma once
// A workspace in memory with a stored task whose read scope froze some of its source files, for
// the tests of the source reader and of citation checks.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orbel/core/agent/source_rules.hpp"
#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/base/time.hpp"
#include "orbel/core/document/block.hpp"
#include "orbel/storage/database/repository.hpp"
#include "orbel/storage/documents/documents.hpp"
#include "orbel/storage/sources/source_repository.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"
#include "orbel/storage/workspace/open.hpp"

namespace orbel::desktop::agent::testing_support {

// Moves the value out of a storage result, or throws with the error's debug string. Fixture
// constructors call this because GoogleTest's ASSERT_ macros return from the enclosing function
// and cannot be used in a constructor.
template <class T>
T must(storage::StorageResult<T> result) {
  if (!result) throw std::runtime_error(result.error().debug_string());
  return std::move(*result);
}
inline void must(storage::StorageStatus result) {
  if (!result) throw std::runtime_error(result.error().debug_string());
}
// A failure throws with the statement itself as its text, so the message tells which step broke,
// not why.
inline void exec(storage::Connection& conn, const std::string& sql) {
  if (!conn.execute(sql)) throw std::runtime_error(sql);
}

struct ChunkSpec {
  // Implicit, so that {"text"} and {"text", "Heading", 4} both convert inside a braced list; an
  // omitted heading or page stays empty instead of becoming "" or 0.
  ChunkSpec(std::string text_in, std::optional<std::string> heading_in = std::nullopt,
            std::optional<std::int64_t> page_in = std::nullopt)
      : text(std::move(text_in)), heading(std::move(heading_in)), page_number(page_in) {}
  std::string text;
  std::optional<std::string> heading;
  std::optional<std::int64_t> page_number;
};

// Chunk i of file `id` has the id "<id>-c<i>".
class SourceTaskFixture : public ::testing::Test {
 protected:
  SourceTaskFixture()
      : clock_(*core::Timestamp::from_unix(1'700'000'000, 0)),
        repository_(must(storage::open_memory_database(clock_))) {}

  storage::SourceFile store_source(const std::string& id, const std::vector<ChunkSpec>& specs) {
    storage::SourceFile f;
    f.id = id;
    f.workspace_id = repository_.default_workspace_id();
    f.file_name = id + ".md";
    f.media_type = "text/markdown";
    f.format = core::SourceFileFormat::Markdown;
    f.byte_size = 10;
    // Size and content hash are fixed fillers unrelated to the chunk text: files stored here share
    // one content hash and differ by id.
    f.content_hash = std::string(64, 'a');
    f.modified_at = clock_.now();
    f.local_path = "/profile/sources/" + id + ".source";
    f.created_at = f.updated_at = clock_.now();
    must(storage::insert_pending_source_file(repository_, f));
    std::vector<core::SourceChunk> chunks;
    for (std::size_t i = 0; i < specs.size(); ++i) {
      core::SourceChunk c;
      c.id = id + "-c" + std::to_string(i);
      c.source_file_id = id;
      c.ordinal = static_cast<std::int64_t>(i);
      c.heading = specs[i].heading;
      c.page_number = specs[i].page_number;
      c.text = specs[i].text;
      // Ordinal, heading, page and text all go into the hash, so they have to be set before this
      // line.
      c.content_hash = core::source_chunk_content_hash(c.ordinal, c.heading, c.page_number, c.text);
      chunks.push_back(std::move(c));
    }
    storage::SourceFile stored = must(storage::complete_source_parse(
        repository_, id, chunks, core::SourceExtractionStrategy::ChunkedRetrieval));
    // Keeps the row returned by the finished parse, not f: create_task reads chunk_count,
    // chunk_set_hash and parse_status, which f was not given here.
    files_.push_back(stored);
    return stored;
  }

  // Task "t1" over one document, reading the stored files named in `frozen`.
  void create_task(const std::vector<std::string>& frozen) {
    core::Document d;
    d.id = "d1";
    d.workspace_id = repository_.default_workspace_id();
    d.title = "Notes";
    d.revision = 1;
    d.created_at = d.updated_at = clock_.now();
    core::BlockContent content;
    content.content = "a paragraph";
    auto block = core::new_block_with_id("d1-b0", content);
    if (!block) throw std::runtime_error(block.error().debug_string());
    d.blocks.push_back(std::move(*block));
    must(storage::insert_document_row(repository_.connection(), d, false));
    must(storage::write_document_blocks(repository_.connection(), d, clock_));

    core::TaskRecord task;
    task.task_id = "t1";
    task.workspace_id = repository_.default_workspace_id();
    task.primary_document_id = "d1";
    task.scope.task_id = "t1";
    task.scope.instruction = "what does it say";
    task.scope.level = core::ScopeLevel::Document;
    task.scope.read_scope.note_ids = {"d1"};
    for (const core::Block& b : d.blocks) {
      task.scope.read_scope.block_ids.push_back(b.id);
      task.scope.read_scope.frozen_blocks.push_back({b.id, b.version, b.content_hash});
    }
    task.scope.read_scope.frozen_documents = {{"d1", d.revision}};
    for (const std::string& id : frozen) {
      // Scope entries follow the order of `frozen`, not the order of storing. An id without a
      // match in files_ adds nothing and raises no error.
      for (const storage::SourceFile& f : files_) {
        if (f.id != id) continue;
        task.scope.read_scope.source_file_ids.push_back(f.id);
        task.scope.read_scope.frozen_source_files.push_back(
            {f.id, f.content_hash, f.chunk_count, f.chunk_set_hash, f.parse_status});
      }
    }
    task.scope.read_scope.frozen_at = clock_.now();
    // Taken once the scope is complete; a scope field changed after this line would no longer
    // agree with the hash.
    task.scope_hash = core::task_scope_hash(task.scope);
    task.entry_point = core::TaskEntryPoint::Document;
    task.execution_mode = core::TaskExecutionMode::DocumentLoopV1;
    task.task_purpose = core::TaskPurpose::Conversation;
    task.created_at = task.updated_at = clock_.now();
    must(storage::create_task(repository_, task,
                              core::TaskMessage{"m1", "t1", 0, core::TaskMessageRole::User,
                                                task.scope.instruction, clock_.now()}));
  }

  // Members are initialised in declaration order and repository_ is opened with clock_, so clock_
  // has to come first.
  core::FakeClock clock_;
  storage::DocumentRepository repository_;
  std::vector<storage::SourceFile> files_;
};

}  // namespace orbel::desktop::agent::testing_support
