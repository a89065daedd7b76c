// The stored answer records of a Document Agent task.

#include "orbel/storage/tasks/document_answer.hpp"

#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

namespace {

using storage::DocumentAgentAnswerResult;
using storage::DocumentAgentCoverageSummary;

// Maps the coverage fields to their stored JSON keys. All eight keys are required and unknown ones
// are denied, so an object with seven of them, or with a ninth, does not decode. A new field
// listed as `required` would also shut out answers already stored without it.
const JsonRecord<DocumentAgentCoverageSummary>& coverage_record() {
  using namespace json;
  using C = DocumentAgentCoverageSummary;
  // A local static: built once on the first call, so the returned reference stays valid for later
  // callers.
  static const JsonRecord<C> record{"DocumentAgentCoverageSummary",
                                    deny_unknown_fields,
                                    required("manifestHash", &C::manifest_hash),
                                    required("selectionHash", &C::selection_hash),
                                    required("coveredUnits", &C::covered_units),
                                    required("totalUnits", &C::total_units),
                                    required("coveredFragments", &C::covered_fragments),
                                    required("totalFragments", &C::total_fragments),
                                    required("failedEntries", &C::failed_entries),
                                    required("skippedEntries", &C::skipped_entries)};
  return record;
}

// The answer around the coverage record. `coverage` is the one key that may be absent; the
// citations and both call counts must be there.
const JsonRecord<DocumentAgentAnswerResult>& answer_record() {
  using namespace json;
  using C = DocumentAgentAnswerResult;
  static const JsonRecord<C> record{"DocumentAgentAnswerResult",
                                    deny_unknown_fields,
                                    required("citations", &C::citations),
                                    optional("coverage", &C::coverage),
                                    required("plannedModelCalls", &C::planned_model_calls),
                                    required("actualModelCalls", &C::actual_model_calls)};
  return record;
}

}  // namespace

ORBEL_DEFINE_JSON_CODEC(storage::DocumentAgentCoverageSummary, coverage_record)
ORBEL_DEFINE_JSON_CODEC(storage::DocumentAgentAnswerResult, answer_record)

}  // namespace orbel::core

namespace orbel::storage {

// A failure to parse or to match the record comes back as a `StorageError`, so callers handle it
// like a failed query.
StorageResult<DocumentAgentAnswerResult> decode_document_answer(std::string_view text) {
  auto answer = ORBEL_TRY_AS(core::read_json<DocumentAgentAnswerResult>(text), StorageError);
  return answer;
}

// Returns the column's text undecoded; `decode_document_answer` turns it into a record. The
// optional stands for a NULL column, which is a task row without an answer and not an error.
StorageResult<std::optional<std::string>> read_document_answer_json(Connection& conn,
                                                                    std::string_view task_id) {
  auto text = ORBEL_TRY_AS(
      conn.query_one("SELECT document_answer_json FROM tasks WHERE task_id = ?1", {task_id},
                     [](const Row& row) { return row.column_optional_text(0); }),
      StorageError);
  return text;
}

}  // namespace orbel::storage
