/*
 * Declares the JSON form of BlockTaskSelectionBlockInput: the four members are all required, and
 * the record is a function-local static, built on the first call and shared by reference with the
 * later ones.
 */
#include "orbel/core/wire/selection_input.hpp"

#include "orbel/core/json/json_record.hpp"

namespace orbel::core {

namespace {

const JsonRecord<BlockTaskSelectionBlockInput>& selection_block_record() {
  using namespace json;
  using R = BlockTaskSelectionBlockInput;
  static const JsonRecord<R> record{"BlockTaskSelectionBlockInput",
                                    required("blockId", &R::block_id),
                                    required("expectedHash", &R::expected_hash),
                                    required("start", &R::start), required("end", &R::end)};
  return record;
}

}  // namespace

ORBEL_DEFINE_JSON_CODEC(BlockTaskSelectionBlockInput, selection_block_record)

}  // namespace orbel::core
