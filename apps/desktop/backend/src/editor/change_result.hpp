#pragma once
// Private stand-in for the shared result record of a document change, used until the
// documents module's result records are part of this branch. Same members and written form:
// {"document":{...},"changeId":"...","focusBlockId":"..."} with focusBlockId left out when absent.

#include <optional>
#include <string>

#include "orbel/core/json_codec.hpp"
#include "orbel/core/json_record.hpp"
#include "orbel/core/model.hpp"

namespace orbel::desktop::editor::detail {

struct DocumentChangeResult {
  core::Document document;
  std::string change_id;
  std::optional<std::string> focus_block_id;
  friend bool operator==(const DocumentChangeResult&, const DocumentChangeResult&) = default;
};

const core::JsonRecord<DocumentChangeResult>& document_change_result_record();

}  // namespace orbel::desktop::editor::detail

namespace orbel::core {
template <>
struct JsonCodec<desktop::editor::detail::DocumentChangeResult>
    : JsonRecordCodec<desktop::editor::detail::DocumentChangeResult,
                      &desktop::editor::detail::document_change_result_record> {};
}  // namespace orbel::core
