#pragma once
// The knowledge-source commands of the main window: upload, listings, the locator, promotion,
// deletion and removal from the library, and the parse. Each identifies the current workspace by
// the open repository's workspace id under "document repository"; none takes "workspace profile
// transition". "source root" is taken only inside "document repository", to copy its path.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/app_state.hpp"
#include "command/command_error.hpp"
#include "orbel/shell/invoke.hpp"
#include "orbel/storage/sources/cloud_mirror_repository.hpp"
#include "orbel/storage/sources/source_records.hpp"

namespace orbel::shell {
class AsyncRuntime;
}

namespace orbel::desktop::sources {

using commands::AppState;
using commands::CommandError;
using commands::Result;

inline constexpr std::uint32_t kSourceMetadataLimit = 16'384;
inline constexpr std::size_t kSourceUploadLimit = 52'428'800;
inline constexpr std::size_t kSourceFileNameLimit = 1024;
inline constexpr std::size_t kSourceMediaTypeLimit = 255;

struct SourceLocator {
  storage::SourceFile source;
  std::optional<storage::SourceChunk> chunk;
};

struct SourceDeletionResult {
  std::string source_file_id;
  bool retained_for_task_history = false;
  bool retained_for_cloud_reconciliation = false;
  std::optional<storage::SourceCloudMirror> cloud_mirror;
};

// The JSON records the front end receives (every key written, absent values as null).
std::string source_file_view_json(const storage::SourceFile& file);
std::string source_file_list_json(const std::vector<storage::SourceFile>& files);
std::string source_chunk_view_json(const storage::SourceChunk& chunk);
std::string source_locator_json(const SourceLocator& locator);
std::string source_deletion_result_json(const SourceDeletionResult& result);

// The time of `millis` since the epoch; INVALID_SOURCE_FILE "资料文件修改时间无效" out of range.
Result<core::Timestamp> modified_time_from_millis(std::int64_t millis);

Result<storage::SourceFile> create_source_file(AppState& state, const shell::InvokePayload& body);
Result<std::vector<storage::SourceFile>> list_unbound_source_files(AppState& state);
Result<std::vector<storage::SourceFile>> list_workspace_knowledge_sources(AppState& state);
Result<std::vector<storage::SourceFile>> list_document_source_files(AppState& state,
                                                                    std::string_view document_id);
Result<SourceLocator> get_source_locator(AppState& state, std::string_view source_file_id,
                                         const std::optional<std::string>& source_chunk_id);
Result<storage::SourceFile> promote_source_file(AppState& state, std::string_view source_file_id);
Result<void> delete_source_file(AppState& state, std::string_view source_file_id);
Result<SourceDeletionResult> remove_workspace_knowledge_source(AppState& state,
                                                               std::string_view source_file_id);
// The failure path of the parse: marks the file failed with `message` when the workspace is
// still `expected_workspace_id`.
Result<storage::SourceFile> record_source_parse_failure(AppState& state,
                                                        std::string_view expected_workspace_id,
                                                        std::string_view source_file_id,
                                                        std::string_view message);

// What the parse's blocking work gets and gives.
struct SourceParseWork {
  std::string path;
  std::string source_file_id;
  std::string file_name;
  std::string media_type;
  std::string content_hash;
};
// Reads and checks the stored file and extracts its chunk records; or one failure message.
std::expected<std::vector<storage::SourceChunk>, std::string> parse_source_file_blocking(
    SourceParseWork work);

// The asynchronous parse: begin, extract on `runtime`'s blocking pool with no lock held, then
// store the chunks or the failure. Answers the updated record (ready or failed).
Result<storage::SourceFile> parse_source_file(AppState& state, shell::AsyncRuntime& runtime,
                                              std::string_view source_file_id);

}  // namespace orbel::desktop::sources
