#include "documents/document_record_internal.hpp"

namespace orbel::desktop::documents {

// The model's record declaration already follows these rules (it is the one the writer uses, so
// the two cannot drift); value trees hold each key once, with the value that came last.
core::JsonResult<core::Document> document_from_json_value(const core::JsonValue& value) {
  return core::read_json_value<core::Document>(value);
}

core::JsonResult<core::BlockKind> block_kind_from_json_value(const core::JsonValue& value) {
  return core::read_json_value<core::BlockKind>(value);
}

core::JsonStatus read_block_kind(core::JsonIn& in, core::BlockKind& out) {
  return core::JsonCodec<core::BlockKind>::read(in, out);
}

}  // namespace orbel::desktop::documents
