// The JSON forms of source files and their chunks (see source_json.hpp).

#include "orbel/storage/sources/source_json.hpp"

#include "orbel/core/agent/task_scope.hpp"
#include "orbel/core/json/json_record.hpp"
#include "orbel/storage/sources/source_repository.hpp"

namespace orbel::core {
namespace {

// Ties the source enums and records to their JSON form, for reading and writing alike. Each enum
// table takes its texts from the repository's text functions, so a spelling is kept in one place,
// and each record table pairs a camelCase key with a member pointer. The tables are function-local
// statics, built on the first call and shared afterwards. The codec macros at the end connect
// every type to the function that returns its table.
const JsonEnum<SourceFileFormat>& source_format_enum() {
  using F = SourceFileFormat;
  // Only texts are passed, so a text's place in the list is what ties it to its enumerator; keep
  // the order of the enum.
  static const JsonEnum<F> names(
      {storage::source_file_format_text(F::Pdf), storage::source_file_format_text(F::Docx),
       storage::source_file_format_text(F::Pptx), storage::source_file_format_text(F::Text),
       storage::source_file_format_text(F::Markdown)});
  return names;
}

const JsonEnum<SourceLifecycle>& source_lifecycle_enum() {
  using L = SourceLifecycle;
  // JSON spells the second value "workspace-knowledge", while the database column holds
  // "workspace_knowledge", so the stored text must not be used here.
  static const JsonEnum<L> names({storage::source_lifecycle_json_text(L::Temporary),
                                  storage::source_lifecycle_json_text(L::WorkspaceKnowledge)});
  return names;
}

const JsonEnum<SourceExtractionStrategy>& extraction_strategy_enum() {
  using S = SourceExtractionStrategy;
  // These are the hyphenated forms, such as "direct-context"; the column keeps "direct_context".
  static const JsonEnum<S> names(
      {storage::source_extraction_strategy_json_text(S::DirectContext),
       storage::source_extraction_strategy_json_text(S::ChunkedRetrieval),
       storage::source_extraction_strategy_json_text(S::PerFileSummary)});
  return names;
}

const JsonRecord<SourceFile>& source_file_json() {
  using namespace json;
  using F = SourceFile;
  // The optional keys are the members that a file may lack: begin_source_parse clears the
  // strategy, the error and the chunk set hash, and only a removal from the library sets
  // removedFromLibraryAt.
  static const JsonRecord<F> record{"SourceFile",
                                    required("id", &F::id),
                                    required("workspaceId", &F::workspace_id),
                                    required("fileName", &F::file_name),
                                    required("mediaType", &F::media_type),
                                    required("format", &F::format),
                                    required("byteSize", &F::byte_size),
                                    required("contentHash", &F::content_hash),
                                    required("modifiedAt", &F::modified_at),
                                    required("lifecycle", &F::lifecycle),
                                    optional("removedFromLibraryAt", &F::removed_from_library_at),
                                    required("parseStatus", &F::parse_status),
                                    optional("extractionStrategy", &F::extraction_strategy),
                                    optional("parseError", &F::parse_error),
                                    required("localPath", &F::local_path),
                                    required("chunkCount", &F::chunk_count),
                                    optional("chunkSetHash", &F::chunk_set_hash),
                                    required("createdAt", &F::created_at),
                                    required("updatedAt", &F::updated_at)};
  return record;
}

const JsonRecord<SourceChunk>& source_chunk_json() {
  using namespace json;
  using C = SourceChunk;
  // A chunk may have no heading and no page number, so those two keys may be absent; the others
  // must be present.
  static const JsonRecord<C> record{"SourceChunk",
                                    required("id", &C::id),
                                    required("sourceFileId", &C::source_file_id),
                                    required("ordinal", &C::ordinal),
                                    optional("heading", &C::heading),
                                    optional("pageNumber", &C::page_number),
                                    required("text", &C::text),
                                    required("contentHash", &C::content_hash)};
  return record;
}

}  // namespace

// The macros name functions of the unnamed namespace above, so they must stay below it in this
// file.
ORBEL_DEFINE_JSON_CODEC(SourceFileFormat, source_format_enum)
ORBEL_DEFINE_JSON_CODEC(SourceLifecycle, source_lifecycle_enum)
ORBEL_DEFINE_JSON_CODEC(SourceExtractionStrategy, extraction_strategy_enum)
ORBEL_DEFINE_JSON_CODEC(SourceFile, source_file_json)
ORBEL_DEFINE_JSON_CODEC(SourceChunk, source_chunk_json)

}  // namespace orbel::core
