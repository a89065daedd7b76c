#pragma once
// One block of an exact text selection from which a selection task starts, as the front end
// sends it inside the `selection` argument. Object form (keys in any order, unknown keys
// skipped) or an array of exactly the four fields in order; every field required. `start` and
// `end` are byte offsets into the block's Markdown source, integers 0..2^64-1 only (a negative
// one is an invalid value, 1.0 or "1" an invalid type). Whether the range fits the block is the
// task runtime's check, not the decoder's.

#include <cstdint>
#include <string>

#include "orbel/core/json/json_codec.hpp"

namespace orbel::core {

struct BlockTaskSelectionBlockInput {
  std::string block_id;
  std::string expected_hash;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const BlockTaskSelectionBlockInput&,
                         const BlockTaskSelectionBlockInput&) = default;
};

ORBEL_DECLARE_JSON_CODEC(BlockTaskSelectionBlockInput)

}  // namespace orbel::core
