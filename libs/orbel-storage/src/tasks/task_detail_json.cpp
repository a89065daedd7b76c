// The JSON form of a task detail, as the task commands send it to the front end: compact, keys
// in declared order, camelCase names and enumeration strings; an absent optional member is left
// out, never written as null.

#include <string>

#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/storage/sources/source_repository.hpp"
#include "orbel/storage/tasks/task_detail.hpp"
#include "orbel/storage/tasks/task_origin.hpp"

namespace orbel::storage {

namespace {

// An object under construction: `key` writes the separator, the key and the colon.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ~ObjectWriter() { out_ += '}'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  std::string& key(std::string_view name) {
    if (!first_) out_ += ',';
    first_ = false;
    core::write_json_string(out_, name);
    out_ += ':';
    return out_;
  }
  void text(std::string_view name, std::string_view value) {
    core::write_json_string(key(name), value);
  }
  void integer(std::string_view name, std::int64_t value) {
    core::write_json_i64(key(name), value);
  }
  void time(std::string_view name, core::Timestamp value) {
    core::write_json_string(key(name), core::format_rfc3339_auto(value));
  }
  void optional_text(std::string_view name, const std::optional<std::string>& value) {
    if (value) text(name, *value);
  }
  void optional_integer(std::string_view name, const std::optional<std::int64_t>& value) {
    if (value) integer(name, *value);
  }
  void optional_time(std::string_view name, const std::optional<core::Timestamp>& value) {
    if (value) time(name, *value);
  }
  void ids(std::string_view name, const std::vector<std::string>& values) {
    std::string& out = key(name);
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ',';
      core::write_json_string(out, values[i]);
    }
    out += ']';
  }

 private:
  std::string& out_;
  bool first_ = true;
};

template <class T, class Fn>
void write_list(std::string& out, const std::vector<T>& items, Fn write_item) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    write_item(out, items[i]);
  }
  out += ']';
}

std::string_view state_json(core::TaskState state) {
  static constexpr std::string_view kNames[] = {"queued",    "running", "awaitingReview", "paused",
                                                "completed", "failed",  "cancelled"};
  return kNames[static_cast<std::size_t>(state)];
}

void write_task(std::string& out, const core::TaskRecord& task) {
  static constexpr std::string_view kEntry[] = {"inline", "document", "workspace"};
  static constexpr std::string_view kMode[] = {"fastEdit", "documentLoopV1"};
  static constexpr std::string_view kPurpose[] = {"conversation", "edit"};
  ObjectWriter o(out);
  o.text("id", task.task_id);
  o.text("workspaceId", task.workspace_id);
  o.optional_text("primaryDocumentId", task.primary_document_id);
  core::serialize_task_scope(o.key("scope"), task.scope);
  o.text("scopeHash", task.scope_hash);
  o.text("entryPoint", kEntry[static_cast<std::size_t>(task.entry_point)]);
  o.text("executionMode", kMode[static_cast<std::size_t>(task.execution_mode)]);
  o.text("taskPurpose", kPurpose[static_cast<std::size_t>(task.task_purpose)]);
  o.key("origin") += core::to_json_string(task.origin);
  o.text("status", state_json(task.status));
  o.integer("attempt", task.attempt);
  o.optional_text("currentProposalId", task.current_proposal_id);
  o.optional_text("pauseReason", task.pause_reason);
  o.optional_text("lastError", task.last_error);
  o.time("createdAt", task.created_at);
  o.time("updatedAt", task.updated_at);
  o.optional_time("completedAt", task.completed_at);
}

void write_message(std::string& out, const core::TaskMessage& message) {
  static constexpr std::string_view kRoles[] = {"user", "assistant", "system", "tool"};
  ObjectWriter o(out);
  o.text("id", message.message_id);
  o.text("taskId", message.task_id);
  o.integer("sequence", message.sequence);
  o.text("role", kRoles[static_cast<std::size_t>(message.role)]);
  o.text("content", message.content);
  o.time("createdAt", message.created_at);
}

void write_proposal(std::string& out, const TaskProposal& proposal) {
  ObjectWriter o(out);
  core::serialize_patch_proposal(o.key("proposal"), proposal.proposal);
  o.integer("taskAttempt", proposal.task_attempt);
  o.text("status", task_proposal_status_text(proposal.status));
  o.optional_time("resolvedAt", proposal.resolved_at);
  o.optional_text("appliedChangeId", proposal.applied_change_id);
}

// The route's wire form: the configuration fingerprint stays in storage.
void write_route(std::string& out, const TaskModelRoute& route) {
  ObjectWriter o(out);
  o.integer("attempt", route.attempt);
  o.text("route", route.route == ModelRoute::Byok ? "byok" : "platform");
  if (route.fallback_reason) o.text("fallbackReason", "personalDailyQuotaExhausted");
  o.optional_text("endpointHost", route.endpoint_host);
  o.optional_text("model", route.model);
  o.time("updatedAt", route.updated_at);
}

void write_source_file(std::string& out, const SourceFile& f) {
  static constexpr std::string_view kStatus[] = {"pending", "parsing", "ready", "failed", "stale"};
  ObjectWriter o(out);
  o.text("id", f.id);
  o.text("workspaceId", f.workspace_id);
  o.text("fileName", f.file_name);
  o.text("mediaType", f.media_type);
  o.text("format", source_file_format_text(f.format));
  o.integer("byteSize", f.byte_size);
  o.text("contentHash", f.content_hash);
  o.time("modifiedAt", f.modified_at);
  o.text("lifecycle", source_lifecycle_json_text(f.lifecycle));
  o.optional_time("removedFromLibraryAt", f.removed_from_library_at);
  o.text("parseStatus", kStatus[static_cast<std::size_t>(f.parse_status)]);
  if (f.extraction_strategy) {
    o.text("extractionStrategy", source_extraction_strategy_json_text(*f.extraction_strategy));
  }
  o.optional_text("parseError", f.parse_error);
  o.text("localPath", f.local_path);
  o.integer("chunkCount", f.chunk_count);
  o.optional_text("chunkSetHash", f.chunk_set_hash);
  o.time("createdAt", f.created_at);
  o.time("updatedAt", f.updated_at);
}

void write_task_source_file(std::string& out, const TaskSourceFile& file) {
  ObjectWriter o(out);
  o.text("taskId", file.task_id);
  o.integer("ordinal", file.ordinal);
  write_source_file(o.key("source"), file.source);
  o.text("usageStatus", source_usage_status_text(file.usage_status));
  o.integer("usedChunkCount", file.used_chunk_count);
}

void write_citation(std::string& out, const core::TaskCitation& c) {
  ObjectWriter o(out);
  o.text("id", c.citation_id);
  o.text("taskId", c.task_id);
  o.optional_text("proposalId", c.proposal_id);
  o.optional_text("messageId", c.message_id);
  o.optional_integer("taskAttempt", c.task_attempt);
  o.text("sourceFileId", c.source_file_id);
  o.text("chunkId", c.chunk_id);
  o.optional_text("targetBlockId", c.target_block_id);
  o.integer("sequence", c.sequence);
  o.text("fileName", c.file_name);
  o.optional_text("heading", c.heading);
  o.optional_integer("pageNumber", c.page_number);
  o.text("excerpt", c.excerpt);
  o.time("createdAt", c.created_at);
}

void write_receipt(std::string& out, const WorkspaceTaskReceipt& r) {
  ObjectWriter o(out);
  o.ids("searchedCollectionIds", r.searched_collection_ids);
  o.ids("searchedQueries", r.searched_queries);
  o.ids("candidateDocumentIds", r.candidate_document_ids);
  o.ids("readDocumentIds", r.read_document_ids);
  o.ids("citedDocumentIds", r.cited_document_ids);
  o.ids("citedSourceFileIds", r.cited_source_file_ids);
  o.ids("createdDocumentIds", r.created_document_ids);
}

void write_scope_request(std::string& out, const core::TaskScopeRequest& r) {
  static constexpr std::string_view kKinds[] = {"editSelection", "editBlocks", "editDocument",
                                                "insertAfterAnchor"};
  static constexpr std::string_view kStatuses[] = {"pending", "approved", "answerOnly",
                                                   "cancelled"};
  ObjectWriter o(out);
  o.text("id", r.request_id);
  o.text("taskId", r.task_id);
  o.text("kind", kKinds[static_cast<std::size_t>(r.kind)]);
  o.text("documentId", r.document_id);
  if (!r.block_ids.empty()) o.ids("blockIds", r.block_ids);
  o.optional_text("anchorBlockId", r.anchor_block_id);
  o.text("reason", r.reason);
  o.text("status", kStatuses[static_cast<std::size_t>(r.status)]);
  o.optional_text("childTaskId", r.child_task_id);
  o.time("createdAt", r.created_at);
  o.optional_time("resolvedAt", r.resolved_at);
}

}  // namespace

void serialize_task_detail(std::string& out, const TaskDetail& detail) {
  ObjectWriter o(out);
  write_task(o.key("task"), detail.task);
  write_list(o.key("messages"), detail.messages, write_message);
  write_list(o.key("proposals"), detail.proposals, write_proposal);
  if (detail.latest_model_route) write_route(o.key("latestModelRoute"), *detail.latest_model_route);
  if (!detail.source_files.empty()) {
    write_list(o.key("sourceFiles"), detail.source_files, write_task_source_file);
  }
  if (!detail.citations.empty()) write_list(o.key("citations"), detail.citations, write_citation);
  if (detail.receipt) write_receipt(o.key("receipt"), *detail.receipt);
  if (detail.scope_request) write_scope_request(o.key("scopeRequest"), *detail.scope_request);
  if (detail.document_answer) {
    o.key("documentAnswer") += core::to_json_string(*detail.document_answer);
  }
}

}  // namespace orbel::storage
