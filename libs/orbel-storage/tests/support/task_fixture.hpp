#pragma once
// A workspace with one stored document "d1" of three paragraphs, and builders of tasks over it
// that pass the task rules: a Fast Edit edit task on blocks, a document conversation, and the
// proposal that replaces one block.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/workspace_documents_fixture.hpp"
#include "orbel/core/agent/task_patch_scope.hpp"
#include "orbel/core/agent/task_record.hpp"
#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/json/json_reader.hpp"
#include "orbel/storage/sources/source_repository.hpp"
#include "orbel/storage/tasks/task_lifecycle.hpp"

namespace orbel::storage::testing {

class TaskFixture : public WorkspaceDocumentsFixture {
 protected:
  TaskFixture() : doc_(store_blocks("d1", 3, "alpha")) {}

  // Freezes `d` into a scope reading all its blocks.
  core::TaskScope frozen_scope(const std::string& task_id, const core::Document& d) {
    core::TaskScope scope;
    scope.task_id = task_id;
    scope.instruction = "tidy the notes";
    scope.read_scope.note_ids = {d.id};
    for (const core::Block& b : d.blocks) {
      scope.read_scope.block_ids.push_back(b.id);
      scope.read_scope.frozen_blocks.push_back({b.id, b.version, b.content_hash});
    }
    scope.read_scope.frozen_documents = {{d.id, d.revision}};
    scope.read_scope.frozen_at = clock_.now();
    return scope;
  }

  // A Fast Edit edit task writing the first block of d1.
  core::TaskRecord edit_task(const std::string& task_id) {
    core::TaskRecord task;
    task.task_id = task_id;
    task.workspace_id = workspace_id();
    task.primary_document_id = doc_.id;
    task.scope = frozen_scope(task_id, doc_);
    task.scope.level = core::ScopeLevel::Blocks;
    task.scope.write_scope.note_ids = {doc_.id};
    task.scope.write_scope.block_ids = {doc_.blocks[0].id};
    task.scope_hash = core::task_scope_hash(task.scope);
    task.entry_point = core::TaskEntryPoint::Inline;
    task.created_at = task.updated_at = clock_.now();
    return task;
  }

  // A Fast Edit conversation about the whole of d1.
  core::TaskRecord conversation_task(const std::string& task_id) {
    core::TaskRecord task = edit_task(task_id);
    task.scope.level = core::ScopeLevel::Document;
    task.scope.write_scope = {};
    task.scope_hash = core::task_scope_hash(task.scope);
    task.entry_point = core::TaskEntryPoint::Document;
    task.task_purpose = core::TaskPurpose::Conversation;
    return task;
  }

  static core::TaskMessage first_message(const core::TaskRecord& task) {
    return core::TaskMessage{"m-" + task.task_id,         task.task_id,           0,
                             core::TaskMessageRole::User, task.scope.instruction, task.created_at};
  }

  TaskDetail create(const core::TaskRecord& task) {
    auto detail = create_task(repository_, task, first_message(task));
    if (!detail) throw std::runtime_error("create_task: " + detail.error().debug_string());
    return std::move(*detail);
  }

  // The proposal replacing the first block of the current d1 with `text`, its diff the
  // canonical one.
  core::PatchProposal replace_first_block(const core::TaskRecord& task, const std::string& id,
                                          const std::string& text) {
    auto current = load_document(conn(), doc_.id);
    if (!current || !*current) throw std::runtime_error("d1 is gone");
    const core::Document& d = **current;
    core::PatchProposal proposal;
    proposal.id = id;
    proposal.document_id = d.id;
    std::string scope_json;
    core::serialize_task_scope(scope_json, task.scope);
    proposal.task_scope = core::parse_json(scope_json)->as_object();
    proposal.base_revision = d.revision;
    core::BlockContent replacement;
    replacement.content = text;
    proposal.operations = {
        core::ReplaceBlock{d.blocks[0].id, d.blocks[0].content_hash, replacement}};
    auto checked = core::validate_scoped_patch(d, task.scope, proposal.operations, clock_);
    if (!checked) throw std::runtime_error("patch: " + checked.error().to_string());
    proposal.diff = checked->diff;
    proposal.created_at = clock_.now();
    return proposal;
  }

  // A ready source file of `n` chunks "<id>-c<i>" ("chunk i", the first with heading "Intro"
  // on page 3).
  SourceFile ready_source(const std::string& id, int n = 2) {
    SourceFile f;
    f.id = id;
    f.workspace_id = workspace_id();
    f.file_name = id + ".md";
    f.media_type = "text/markdown";
    f.format = SourceFileFormat::Markdown;
    f.byte_size = 10;
    f.content_hash = std::string(64, 'a');
    f.modified_at = clock_.now();
    f.local_path = "/profile/sources/" + id + ".source";
    f.created_at = f.updated_at = clock_.now();
    if (auto pending = insert_pending_source_file(repository_, f); !pending) {
      throw std::runtime_error("source: " + pending.error().debug_string());
    }
    std::vector<SourceChunk> chunks;
    for (int i = 0; i < n; ++i) {
      SourceChunk c;
      c.id = id + "-c" + std::to_string(i);
      c.source_file_id = id;
      c.ordinal = i;
      if (i == 0) {
        c.heading = "Intro";
        c.page_number = 3;
      }
      c.text = "chunk " + std::to_string(i) + " of the report";
      c.content_hash = source_chunk_content_hash(c.ordinal, c.heading, c.page_number, c.text);
      chunks.push_back(std::move(c));
    }
    auto done =
        complete_source_parse(repository_, id, chunks, SourceExtractionStrategy::ChunkedRetrieval);
    if (!done) throw std::runtime_error("parse: " + done.error().debug_string());
    return *done;
  }

  // `task` reading `source` too (rehashed).
  static void freeze_source(core::TaskRecord& task, const SourceFile& source) {
    task.scope.read_scope.source_file_ids.push_back(source.id);
    task.scope.read_scope.frozen_source_files.push_back(
        {source.id, source.content_hash, source.chunk_count, source.chunk_set_hash,
         static_cast<core::SourceParseStatus>(source.parse_status)});
    task.scope_hash = core::task_scope_hash(task.scope);
  }

  core::Document doc_;
};

}  // namespace orbel::storage::testing
