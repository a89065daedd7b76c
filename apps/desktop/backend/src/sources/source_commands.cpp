// The knowledge-source command bodies.

#include "sources/source_commands_internal.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <mutex>

#include "diagnostics/state_locks.hpp"
#include "diagnostics/storage_error_mapping.hpp"
#include "orbel/core/base/ids.hpp"
#include "orbel/core/base/path.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/json/json_record.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/shell/runtime.hpp"
#include "orbel/storage/sources/source_repository.hpp"
#include "sources/source_files.hpp"
#include "sources/source_ingest_internal.hpp"

namespace orbel::desktop::sources {

// Carries out the knowledge-source commands: it stores uploads, lists, locates, promotes and
// deletes sources, parses them, and turns the records into JSON. A command locks the document
// repository first, then calls storage, and storage errors come back as command errors. An upload
// writes the file before its row. The parse gives the lock up midway: it begins on the row,
// extracts on a pool thread, then locks again and checks that the workspace is unchanged before
// storing the outcome. The record declared here is the JSON part of an upload envelope.
struct CreateSourceMetadata {
  std::string file_name;
  std::string media_type;
  std::optional<std::int64_t> modified_at_millis;
};

namespace {

// The static is built on the first call and shared afterwards. The codec specialization below
// names this function as a template argument, so the function must be declared before it. A
// missing fileName or mediaType, or a key not listed here, makes the metadata fail to decode;
// modifiedAtMillis may be left out.
const core::JsonRecord<CreateSourceMetadata>& create_source_metadata_record() {
  using namespace core::json;
  static const core::JsonRecord<CreateSourceMetadata> record{
      "CreateSourceMetadata", required("fileName", &CreateSourceMetadata::file_name),
      required("mediaType", &CreateSourceMetadata::media_type),
      optional("modifiedAtMillis", &CreateSourceMetadata::modified_at_millis), deny_unknown_fields};
  return record;
}

}  // namespace
}  // namespace orbel::desktop::sources

namespace orbel::core {
// The specialization has to live in orbel::core, which is why the namespace is closed and reopened
// around it. It must be seen before create_source_file calls read_json on the type.
template <>
struct JsonCodec<desktop::sources::CreateSourceMetadata>
    : JsonRecordCodec<desktop::sources::CreateSourceMetadata,
                      &desktop::sources::create_source_metadata_record> {};
}  // namespace orbel::core

namespace orbel::desktop::sources {

namespace {

using storage::SourceFile;
using storage::SourceLifecycle;

CommandError error(std::string_view code, std::string_view message) {
  return commands::command_error(code, message);
}
CommandError envelope_error(std::string_view message) {
  return error("INVALID_SOURCE_ENVELOPE", message);
}
CommandError out_of_scope() { return error("SOURCE_OUT_OF_SCOPE", "资料不属于当前工作区"); }

// Moves the value out of a storage result or translates its error into a command error, so that a
// caller can return the outcome directly or wrap it in ORBEL_TRY.
template <class T>
Result<T> mapped(storage::StorageResult<T> result) {
  if (!result) return std::unexpected(commands::map_storage_error(std::move(result).error()));
  return std::move(*result);
}

// Supplies the type recorded when an upload gave a blank one. The return after the switch covers a
// value that matches no enumerator.
std::string_view default_media_type(storage::SourceFileFormat format) {
  switch (format) {
    case storage::SourceFileFormat::Pdf:
      return "application/pdf";
    case storage::SourceFileFormat::Docx:
      return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    case storage::SourceFileFormat::Pptx:
      return "application/vnd.openxmlformats-officedocument.presentationml.presentation";
    case storage::SourceFileFormat::Text:
      return "text/plain";
    case storage::SourceFileFormat::Markdown:
      return "text/markdown";
  }
  return "text/plain";
}

// Returns a copy so that the source root lock is dropped on return and no file work happens under
// it. The callers here already hold the repository lock; taking the two in the opposite order
// elsewhere could deadlock.
Result<std::string> copy_source_root(AppState& state) {
  auto root = ORBEL_TRY(commands::lock_state_mutex(state.source_root));
  return std::string(*root);
}

// The file `id` when it belongs to the repository's workspace.
Result<SourceFile> file_in_workspace(storage::DocumentRepository& repository, std::string_view id) {
  // A failed lookup is passed on as the mapped storage error, while a row that exists under
  // another workspace gives SOURCE_OUT_OF_SCOPE.
  auto file = mapped(storage::get_source_file(repository, id));
  if (!file) return file;
  if (file->workspace_id != repository.default_workspace_id()) {
    return std::unexpected(out_of_scope());
  }
  return file;
}

// Puts the comma before the key rather than after the value, so the first key of an object must
// pass first = true and no trailing comma has to be taken off at the end.
void write_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  core::write_json_string(out, key);
  out += ':';
}
void write_optional_text(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    core::write_json_string(out, *value);
  } else {
    out += "null";
  }
}
void write_time(std::string& out, core::Timestamp t) {
  core::write_json_string(out, core::format_rfc3339_auto(t));
}

}  // namespace

// Builds the object by hand in a fixed key order. A value must follow each key at once, because
// write_key leaves the text ending in a colon.
std::string source_file_view_json(const SourceFile& f) {
  std::string out = "{";
  write_key(out, "id", true);
  core::write_json_string(out, f.id);
  write_key(out, "workspaceId");
  core::write_json_string(out, f.workspace_id);
  write_key(out, "fileName");
  core::write_json_string(out, f.file_name);
  write_key(out, "mediaType");
  core::write_json_string(out, f.media_type);
  write_key(out, "format");
  core::write_json_string(out, storage::source_file_format_text(f.format));
  write_key(out, "byteSize");
  core::write_json_i64(out, f.byte_size);
  write_key(out, "contentHash");
  core::write_json_string(out, f.content_hash);
  write_key(out, "modifiedAt");
  write_time(out, f.modified_at);
  write_key(out, "lifecycle");
  core::write_json_string(out, storage::source_lifecycle_json_text(f.lifecycle));
  write_key(out, "removedFromLibraryAt");
  if (f.removed_from_library_at) {
    write_time(out, *f.removed_from_library_at);
  } else {
    out += "null";
  }
  write_key(out, "parseStatus");
  // Indexed by the numeric value of the parse status, so the names must stay in the order of the
  // enumerators. A status added at the end needs an entry here, or the read would run past the
  // array.
  static constexpr std::string_view kStatus[] = {"pending", "parsing", "ready", "failed", "stale"};
  core::write_json_string(out, kStatus[static_cast<int>(f.parse_status)]);
  write_key(out, "extractionStrategy");
  if (f.extraction_strategy) {
    core::write_json_string(out,
                            storage::source_extraction_strategy_json_text(*f.extraction_strategy));
  } else {
    out += "null";
  }
  write_key(out, "parseError");
  write_optional_text(out, f.parse_error);
  write_key(out, "localPath");
  core::write_json_string(out, f.local_path);
  write_key(out, "chunkCount");
  core::write_json_i64(out, f.chunk_count);
  write_key(out, "chunkSetHash");
  write_optional_text(out, f.chunk_set_hash);
  write_key(out, "createdAt");
  write_time(out, f.created_at);
  write_key(out, "updatedAt");
  write_time(out, f.updated_at);
  out += '}';
  return out;
}

std::string source_file_list_json(const std::vector<SourceFile>& files) {
  std::string out = "[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The comma goes before each element but the first, so no files give [] and two give [a,b].
    if (i > 0) out += ',';
    out += source_file_view_json(files[i]);
  }
  out += ']';
  return out;
}

std::string source_chunk_view_json(const storage::SourceChunk& c) {
  std::string out = "{";
  write_key(out, "id", true);
  core::write_json_string(out, c.id);
  write_key(out, "sourceFileId");
  core::write_json_string(out, c.source_file_id);
  write_key(out, "ordinal");
  core::write_json_i64(out, c.ordinal);
  write_key(out, "heading");
  write_optional_text(out, c.heading);
  write_key(out, "pageNumber");
  // A missing page number is written as null, like a missing heading, so that a chunk has the same
  // set of keys in either case.
  if (c.page_number) {
    core::write_json_i64(out, *c.page_number);
  } else {
    out += "null";
  }
  write_key(out, "text");
  core::write_json_string(out, c.text);
  write_key(out, "contentHash");
  core::write_json_string(out, c.content_hash);
  out += '}';
  return out;
}

std::string source_locator_json(const SourceLocator& locator) {
  std::string out = "{";
  write_key(out, "source", true);
  out += source_file_view_json(locator.source);
  // Without a chunk the key is left out altogether; it is not written as null.
  if (locator.chunk) {
    write_key(out, "chunk");
    out += source_chunk_view_json(*locator.chunk);
  }
  out += '}';
  return out;
}

std::string source_deletion_result_json(const SourceDeletionResult& r) {
  std::string out = "{";
  write_key(out, "sourceFileId", true);
  core::write_json_string(out, r.source_file_id);
  write_key(out, "retainedForTaskHistory");
  out += r.retained_for_task_history ? "true" : "false";
  write_key(out, "retainedForCloudReconciliation");
  out += r.retained_for_cloud_reconciliation ? "true" : "false";
  write_key(out, "cloudMirror");
  // The mirror text is already JSON and goes in as it stands. Passing it through write_json_string
  // would turn the object into a quoted string.
  out += r.cloud_mirror ? storage::source_cloud_mirror_json(*r.cloud_mirror) : "null";
  out += '}';
  return out;
}

Result<core::Timestamp> modified_time_from_millis(std::int64_t millis) {
  // Whole days must also fit a signed 32-bit day count; the time type bounds the years.
  std::int64_t seconds = millis / 1000;
  // Integer division rounds toward zero, so a negative remainder needs one more step down to reach
  // the floor. For -1 ms, seconds goes from 0 to -1 and then days from 0 to -1, the day before the
  // epoch.
  if (millis % 1000 < 0) --seconds;
  std::int64_t days = seconds / 86'400;
  if (seconds % 86'400 < 0) --days;
  auto time = core::Timestamp::from_unix_millis(millis);
  if (!time || days < INT32_MIN || days > INT32_MAX) {
    return std::unexpected(error("INVALID_SOURCE_FILE", "资料文件修改时间无效"));
  }
  return *time;
}

// The envelope is a 4-byte big-endian metadata length, the metadata JSON, then the file bytes up
// to the end. With a length of 42 the JSON takes bytes 4 to 45 and the file starts at byte 46.
// What can be judged from the envelope alone is checked before a lock is taken or the disk is
// touched.
Result<SourceFile> create_source_file(AppState& state, const shell::InvokePayload& body) {
  const auto* raw = std::get_if<shell::RawBody>(&body);
  if (raw == nullptr) return std::unexpected(envelope_error("创建资料必须使用二进制 IPC payload"));
  const std::string_view bytes = raw->bytes;
  if (bytes.size() < 4) return std::unexpected(envelope_error("资料 envelope 缺少 metadata 长度"));
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) {
    // The cast keeps a byte of 0x80 or above from being sign-extended into the upper bits. The
    // bytes 00 00 01 02 give 258.
    length = (length << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
  }
  if (length == 0 || length > kSourceMetadataLimit) {
    return std::unexpected(envelope_error("资料 metadata 长度必须在 1 到 " +
                                          std::to_string(kSourceMetadataLimit) + " 字节之间"));
  }
  // The size is at least 4 here, so the subtraction cannot wrap. Once this passes, both substr
  // calls below start within the payload.
  if (bytes.size() - 4 < length) {
    return std::unexpected(envelope_error("资料 envelope 中的 metadata 不完整"));
  }
  auto metadata = core::read_json<CreateSourceMetadata>(bytes.substr(4, length));
  if (!metadata) {
    return std::unexpected(
        envelope_error("资料 metadata JSON 无效：" + metadata.error().to_string()));
  }
  const std::string_view file_bytes = bytes.substr(4 + length);
  // The limit applies to the file part alone, so a whole envelope may be larger by its header and
  // metadata. Exactly 52,428,800 bytes still pass.
  if (file_bytes.size() > kSourceUploadLimit) {
    return std::unexpected(error("SOURCE_TOO_LARGE", "文件超过 50 MiB 限制"));
  }
  // Trimming comes first, so a name made only of blanks counts as empty. The limit below is in
  // bytes, not characters: 342 Chinese characters of three UTF-8 bytes each make 1026 bytes and
  // are refused.
  const std::string file_name(core::trim_white_space(metadata->file_name));
  // A NUL cannot be part of any file's name; the database would refuse it later as a storage
  // failure that tells the user to retry.
  if (file_name.empty() || file_name.size() > kSourceFileNameLimit ||
      file_name.find('\0') != std::string::npos) {
    return std::unexpected(error("INVALID_SOURCE_FILE", "资料文件名不能为空且不得超过 1024 字节"));
  }
  const std::string trimmed_media(core::trim_white_space(metadata->media_type));
  auto format = detect_source_file_format(file_name, trimmed_media);
  if (!format) {
    return std::unexpected(
        error("UNSUPPORTED_SOURCE_FORMAT", source_ingest_error_message(format.error())));
  }
  // Filled in after detection, because the default depends on the detected format; detection
  // itself was given the blank type.
  const std::string media_type =
      trimmed_media.empty() ? std::string(default_media_type(*format)) : trimmed_media;
  if (media_type.size() > kSourceMediaTypeLimit) {
    return std::unexpected(error("INVALID_SOURCE_FILE", "资料媒体类型不得超过 255 字节"));
  }
  // Stays empty when no time was sent, and the upload time then takes its place. A time that was
  // sent but is out of range fails the upload instead of being replaced.
  std::optional<core::Timestamp> modified;
  if (metadata->modified_at_millis) {
    auto converted = ORBEL_TRY(modified_time_from_millis(*metadata->modified_at_millis));
    modified = converted;
  }

  // The guard lives to the end of the function, so the workspace id and the insert belong to the
  // same open repository. Other users of this lock wait while the file is written.
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  storage::DocumentRepository& repo = *repository;
  auto root = ORBEL_TRY(copy_source_root(state));
  core::Fs& fs = core::default_fs();
  ORBEL_TRY_AS(core::create_dir_all(fs, root, 0700), source_io_error);
  // The stored name is a new UUID, so uploads with equal file names do not meet on disk and no
  // user text enters the path. The suffix gives the form that is_generated_source_path asks for
  // later. The row id below is a different UUID.
  const std::string path = core::join_path(root, core::new_uuid_v7_string() + ".source");
  // The file is written before its row exists, so the row inserted below cannot name a
  // half-written file. A stop between the two leaves a file that no row names, which
  // run_startup_cleanup removes.
  ORBEL_TRY(write_stored_source_file(fs, path, file_bytes));
  const core::Timestamp now = repo.clock().now();
  SourceFile file;
  file.id = core::new_uuid_v7_string();
  file.workspace_id = repo.default_workspace_id();
  file.file_name = file_name;
  file.media_type = media_type;
  file.format = *format;
  file.byte_size = static_cast<std::int64_t>(file_bytes.size());
  // The parse hashes the stored file again and compares it with this value, so it must cover
  // exactly the bytes that were written.
  file.content_hash = core::sha256_hex(file_bytes);
  file.modified_at = modified.value_or(now);
  file.lifecycle = SourceLifecycle::Temporary;
  file.parse_status = storage::SourceParseStatus::Pending;
  file.local_path = path;
  file.created_at = now;
  file.updated_at = now;
  // From here on a failure must also remove the file just written, since no row will refer to it.
  // The result of unlink is dropped so that the caller gets the error that led to it.
  if (auto ok = storage::validate_source_file_record(file); !ok) {
    (void)fs.unlink(path);
    return std::unexpected(error("INVALID_SOURCE_FILE", ok.error().message));
  }
  auto inserted = storage::insert_pending_source_file(repo, file);
  if (!inserted) {
    (void)fs.unlink(path);
    return std::unexpected(commands::map_storage_error(std::move(inserted).error()));
  }
  return std::move(*inserted);
}

Result<std::vector<SourceFile>> list_unbound_source_files(AppState& state) {
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  return mapped(storage::list_unbound_temporary_source_files(*repository,
                                                             repository->default_workspace_id()));
}

Result<std::vector<SourceFile>> list_workspace_knowledge_sources(AppState& state) {
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  return mapped(storage::list_workspace_source_files(
      *repository, repository->default_workspace_id(), SourceLifecycle::WorkspaceKnowledge));
}

Result<std::vector<SourceFile>> list_document_source_files(AppState& state,
                                                           std::string_view document_id) {
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  // The document id is trimmed before the lookup; the source ids of the other commands are used as
  // given.
  return mapped(storage::list_source_files_for_document(
      *repository, repository->default_workspace_id(), core::trim_white_space(document_id)));
}

Result<SourceLocator> get_source_locator(AppState& state, std::string_view source_file_id,
                                         const std::optional<std::string>& source_chunk_id) {
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  storage::DocumentRepository& repo = *repository;
  auto file = ORBEL_TRY(file_in_workspace(repo, source_file_id));
  SourceLocator locator{std::move(file), std::nullopt};
  if (source_chunk_id) {
    auto chunk =
        ORBEL_TRY(mapped(storage::get_source_chunk(repo, source_file_id, *source_chunk_id)));
    // A chunk that was asked for but is gone is an error. Falling back to the first chunk would
    // show a passage that was not cited.
    if (!chunk) {
      return std::unexpected(
          error("SOURCE_CHUNK_NOT_FOUND", "引用的资料片段已不存在，未跳转到其他位置"));
    }
    locator.chunk = std::move(chunk);
  } else {
    // With no chunk named, the locator points at the first one. The result is taken over without a
    // check, so a file that has no chunk is not an error here.
    auto chunk = ORBEL_TRY(mapped(storage::get_first_source_chunk(repo, source_file_id)));
    locator.chunk = std::move(chunk);
  }
  return locator;
}

Result<SourceFile> promote_source_file(AppState& state, std::string_view source_file_id) {
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  // Called for its check only. The promotion below is given just the id, so the workspace has to
  // be compared first.
  ORBEL_TRY(file_in_workspace(*repository, source_file_id));
  return mapped(storage::promote_source_to_workspace_knowledge(*repository, source_file_id));
}

Result<void> delete_source_file(AppState& state, std::string_view source_file_id) {
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  storage::DocumentRepository& repo = *repository;
  auto root = ORBEL_TRY(copy_source_root(state));
  // The same workspace check as the other source commands: a temporary source of another
  // workspace that shares this database is not this workspace's to delete.
  ORBEL_TRY(file_in_workspace(repo, source_file_id));
  // Refuses before a file is moved. The row it returns supplies the stored path, which is checked
  // against the source root before use.
  auto checked =
      ORBEL_TRY(mapped(storage::ensure_temporary_source_deletable(repo, source_file_id)));
  auto path = ORBEL_TRY(validate_source_path(root, checked.local_path));
  // The lambda runs with the repository guard still held, after the file has been moved aside. It
  // reports only success or failure, which decides whether the file is unlinked or moved back.
  return quarantined_deletion(
      core::default_fs(), root, source_file_id, path, [&]() -> storage::StorageStatus {
        ORBEL_TRY(storage::delete_temporary_source_file_record(repo, source_file_id));
        return {};
      });
}

// Chooses between two removals under one lock. With neither a task binding nor an unconfirmed
// upload, row and file are deleted; with either, the row is only marked as removed and the file
// stays. Both answers are returned as flags, so the caller can tell why a source was kept.
Result<SourceDeletionResult> remove_workspace_knowledge_source(AppState& state,
                                                               std::string_view source_file_id) {
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  storage::DocumentRepository& repo = *repository;
  auto file = ORBEL_TRY(file_in_workspace(repo, source_file_id));
  // A source that is still temporary or already removed ends here, so asking twice gives an error
  // and not a second deletion.
  if (file.lifecycle != SourceLifecycle::WorkspaceKnowledge) {
    return std::unexpected(error("SOURCE_NOT_WORKSPACE_KNOWLEDGE", "资料已不在当前工作区资料库中"));
  }
  SourceDeletionResult result;
  result.source_file_id = std::string(source_file_id);
  auto bound =
      ORBEL_TRY(mapped(storage::source_has_task_binding(repo.connection(), source_file_id)));
  auto reconciling = ORBEL_TRY(
      mapped(storage::has_unconfirmed_cloud_mirror_upload(repo.connection(), source_file_id)));
  result.retained_for_task_history = bound;
  result.retained_for_cloud_reconciliation = reconciling;
  if (!bound && !reconciling) {
    auto root = ORBEL_TRY(copy_source_root(state));
    auto path = ORBEL_TRY(validate_source_path(root, file.local_path));
    ORBEL_TRY(
        delete_removed_knowledge_source(core::default_fs(), root, source_file_id, path, repo));
  } else {
    ORBEL_TRY(mapped(storage::mark_source_removed_from_library(repo, source_file_id)));
  }
  auto mirror = ORBEL_TRY(mapped(storage::get_source_cloud_mirror(repo, source_file_id)));
  result.cloud_mirror = std::move(mirror);
  return result;
}

Result<SourceFile> record_source_parse_failure(AppState& state,
                                               std::string_view expected_workspace_id,
                                               std::string_view source_file_id,
                                               std::string_view message) {
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  storage::DocumentRepository& repo = *repository;
  // The parse ran without the lock, so another workspace may be open by now. In that case nothing
  // is written to its repository.
  if (repo.default_workspace_id() != expected_workspace_id) {
    return std::unexpected(error("PROFILE_CHANGED", "解析期间工作区已切换，请返回原工作区后重试"));
  }
  auto file = ORBEL_TRY(mapped(storage::get_source_file(repo, source_file_id)));
  if (file.workspace_id != expected_workspace_id) return std::unexpected(out_of_scope());
  return mapped(storage::mark_source_parse_failed(repo, source_file_id, message));
}

// Runs on a pool thread and uses neither the application state nor the database, so it needs no
// lock. A failure at any step gives one message and no chunks; a partial list is not returned.
std::expected<std::vector<storage::SourceChunk>, std::string> parse_source_file_blocking(
    SourceParseWork work) {
  auto bytes = core::default_fs().read_file(work.path, core::kNoSizeLimit);
  if (!bytes) {
    const core::FsError& e = bytes.error();
    return std::unexpected(source_io_error(e).message);
  }
  // Compares the bytes just read with the hash taken at upload, so a file altered since then is
  // refused before its content reaches the extractor.
  if (core::sha256_hex(*bytes) != work.content_hash) {
    return std::unexpected(std::string("资料原文件已变化，请移除后重新添加"));
  }
  auto extracted = extract_source_chunks(work.file_name, work.media_type, *bytes);
  // An upload can be 50 MiB and its bytes are not needed once the text is out, so they are given
  // up before the records are built. clear alone would keep the capacity.
  bytes->clear();
  bytes->shrink_to_fit();
  if (!extracted) return std::unexpected(source_ingest_error_message(extracted.error()));
  std::vector<storage::SourceChunk> records;
  records.reserve(extracted->size());
  for (ExtractedSourceChunk& chunk : *extracted) {
    storage::SourceChunk record;
    record.id = core::new_uuid_v7_string();
    record.source_file_id = work.source_file_id;
    record.ordinal = static_cast<std::int64_t>(chunk.ordinal);
    record.heading = std::move(chunk.heading);
    record.page_number = chunk.page_number;
    record.text = std::move(chunk.text);
    // Computed from the record and not from the chunk, whose heading and text have been moved out
    // by now.
    record.content_hash = storage::source_chunk_content_hash(record.ordinal, record.heading,
                                                             record.page_number, record.text);
    if (auto ok = storage::validate_source_chunk(record); !ok) {
      return std::unexpected(ok.error().to_string());
    }
    records.push_back(std::move(record));
  }
  return records;
}

namespace {

// The file's bytes, its text and its chunks are all freed when a parse ends, but the allocator
// keeps the pages for itself; without handing them back the application grows by tens of
// megabytes per large file, and a small archive that inflates to a large part does the same.
// A trim releases the free pages of every arena but not the top of a thread's arena (where the
// pool thread's freed chunks end up), which only a free below the trim threshold returns; the
// allocator raises that threshold by itself after every large block it frees (the file's bytes),
// so it is fixed once at its default. A trim costs little beside a parse.
class TrimAfterParse {
 public:
  TrimAfterParse() {
#if defined(__GLIBC__)
    static std::once_flag fixed;
    // Setting the threshold by hand also turns off glibc's own adjustment of it. The once flag
    // makes this a single call for the whole process even when parses overlap.
    std::call_once(fixed, [] { ::mallopt(M_TRIM_THRESHOLD, 128 * 1024); });
#endif
  }
  TrimAfterParse(const TrimAfterParse&) = delete;
  TrimAfterParse& operator=(const TrimAfterParse&) = delete;
  ~TrimAfterParse() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
  }
};

}  // namespace

// Runs in three phases: begin under the lock, extract without it, store under a newly taken lock.
// A file that cannot be parsed is still a successful call, answered with the record marked as
// failed. An error comes back when the begin, a lock or the recording of the outcome fails, or
// when the workspace has changed.
Result<SourceFile> parse_source_file(AppState& state, shell::AsyncRuntime& runtime,
                                     std::string_view source_file_id) {
  // First in, last out: it trims after every other local of the parse has been freed.
  const TrimAfterParse trim;
  std::string expected_workspace;
  SourceFile begun;
  std::string root;
  {
    // The block ends here to drop the repository lock before the slow extraction, so what is
    // needed later is put into the variables declared outside it.
    auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
    expected_workspace = repository->default_workspace_id();
    auto file =
        mapped(storage::begin_source_parse(*repository, expected_workspace, source_file_id));
    if (!file) return file;
    begun = std::move(*file);
    auto copied = ORBEL_TRY(copy_source_root(state));
    root = std::move(copied);
  }
  std::expected<std::vector<storage::SourceChunk>, std::string> outcome;
  // A stored path that fails its check is handled like a failed extraction, so that the parse
  // already begun on the row is closed with a recorded failure.
  if (auto path = validate_source_path(root, begun.local_path); !path) {
    outcome = std::unexpected(path.error().message);
  } else {
    // Holds its own strings, so the job does not refer to this function's locals. The fields of
    // begun are copied because its size is read again below.
    SourceParseWork work{std::move(*path), begun.id, begun.file_name, begun.media_type,
                         begun.content_hash};
    auto job = runtime.spawn_blocking(
        [work = std::move(work)]() mutable { return parse_source_file_blocking(std::move(work)); });
    // There are two layers of result: the outer one tells whether the job ran to its end, the
    // inner one what the extraction gave. Both kinds of failure are folded into one message.
    auto done = job.wait();
    if (!done) {
      outcome = std::unexpected(done.error().message.empty() ? std::string("解析任务异常结束")
                                                             : done.error().message);
    } else {
      outcome = std::move(*done);
    }
  }
  if (!outcome) {
    // Only this call's own successful begin leads here, so the failure it records is its own.
    return record_source_parse_failure(state, expected_workspace, source_file_id, outcome.error());
  }
  // Both conditions must hold. A file of 65,536 bytes with one chunk gets DirectContext; one byte
  // more or a second chunk gives ChunkedRetrieval, and so does a file with no chunks.
  const storage::SourceExtractionStrategy strategy =
      begun.byte_size <= 65'536 && outcome->size() == 1
          ? storage::SourceExtractionStrategy::DirectContext
          : storage::SourceExtractionStrategy::ChunkedRetrieval;
  auto repository = ORBEL_TRY(commands::lock_state_mutex(state.document_repository));
  storage::DocumentRepository& repo = *repository;
  // The lock was free during the extraction, so the repository behind it may now belong to another
  // workspace. The chunks are then thrown away and nothing is stored.
  if (repo.default_workspace_id() != expected_workspace) {
    return std::unexpected(
        error("PROFILE_CHANGED", "解析期间工作区已切换，请在当前工作区重新添加资料"));
  }
  auto completed = storage::complete_source_parse(repo, source_file_id, *outcome, strategy);
  // Storing a large file's chunks fills the workspace connection's page cache (64 MiB) with
  // chunk pages that edits never read; the trim after the parse can hand them back only once
  // they are freed.
  if (strategy == storage::SourceExtractionStrategy::ChunkedRetrieval) {
    repo.connection().release_cache_memory();
  }
  if (completed) return std::move(*completed);
  // A failed store is recorded on the row, and the call then answers with that record. If this
  // write fails too, the caller gets the error of the store, since that one tells what went wrong
  // first.
  auto failed =
      storage::mark_source_parse_failed(repo, source_file_id, completed.error().to_string());
  if (failed) return std::move(*failed);
  return std::unexpected(commands::map_storage_error(std::move(completed).error()));
}

}  // namespace orbel::desktop::sources
