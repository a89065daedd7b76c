#pragma once
// Timestamps as every area stores them: RFC 3339 UTC with nine fraction digits and a Z when
// written; any RFC 3339 date-time with an offset when read, kept in UTC.

#include <string>
#include <string_view>

#include "orbel/core/base/time.hpp"
#include "orbel/storage/storage_error.hpp"

namespace orbel::storage {

// Reads a stored timestamp (RFC 3339 with an offset) as a UTC instant; anything else is
// InvalidData "invalid timestamp: {}" with the reader's description.
StorageResult<core::Timestamp> parse_stored_timestamp(std::string_view text);

// The column text of a timestamp: RFC 3339 UTC with nine fraction digits and a Z.
std::string stored_timestamp_text(core::Timestamp t);

}  // namespace orbel::storage
