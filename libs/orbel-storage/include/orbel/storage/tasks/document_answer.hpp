#pragma once
// The stored answer of an answer-mode Document Agent run, `tasks.document_answer_json`: compact
// JSON in declared key order, `coverage` left out when absent. Reading refuses unknown keys at
// every level and also accepts each record as a JSON array of its values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/json/json_codec.hpp"
#include "orbel/core/wire/tool_arguments.hpp"
#include "orbel/storage/sqlite/sqlite.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

// The citation is the one "submit_answer" sends in its full form (core wire).
using core::DocumentAgentAnswerCitation;

struct DocumentAgentCoverageSummary {
  std::string manifest_hash;
  std::string selection_hash;
  std::uint64_t covered_units = 0;
  std::uint64_t total_units = 0;
  std::uint64_t covered_fragments = 0;
  std::uint64_t total_fragments = 0;
  std::uint64_t failed_entries = 0;
  std::uint64_t skipped_entries = 0;
  friend bool operator==(const DocumentAgentCoverageSummary&,
                         const DocumentAgentCoverageSummary&) = default;
};

struct DocumentAgentAnswerResult {
  std::vector<DocumentAgentAnswerCitation> citations;
  std::optional<DocumentAgentCoverageSummary> coverage;
  std::uint32_t planned_model_calls = 0;
  std::uint32_t actual_model_calls = 0;
  friend bool operator==(const DocumentAgentAnswerResult&,
                         const DocumentAgentAnswerResult&) = default;
};

// The stored answer read from the whole of `text`; Serialization with the decoder's message.
StorageResult<DocumentAgentAnswerResult> decode_document_answer(std::string_view text);

// The task's stored answer text, or nothing when the column is NULL; Sqlite (also without a
// row).
StorageResult<std::optional<std::string>> read_document_answer_json(Connection& conn,
                                                                    std::string_view task_id);

}  // namespace orbel::storage

namespace orbel::core {
ORBEL_DECLARE_JSON_CODEC(storage::DocumentAgentCoverageSummary)
ORBEL_DECLARE_JSON_CODEC(storage::DocumentAgentAnswerResult)
}  // namespace orbel::core
