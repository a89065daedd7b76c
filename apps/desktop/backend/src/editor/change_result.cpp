/*
 * Describes once how a document change result maps to JSON; the record is a function-local static,
 * so it is built on first use and then shared.
 */
#include "editor/change_result.hpp"

namespace orbel::desktop::editor::detail {

const core::JsonRecord<DocumentChangeResult>& document_change_result_record() {
  using namespace core::json;
  static const core::JsonRecord<DocumentChangeResult> record{
      "DocumentChangeResult", required("document", &DocumentChangeResult::document),
      required("changeId", &DocumentChangeResult::change_id),
      optional("focusBlockId", &DocumentChangeResult::focus_block_id)};
  return record;
}

}  // namespace orbel::desktop::editor::detail
