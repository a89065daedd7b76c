/*
 * Converts between core timestamps and the RFC 3339 text kept in the database; text that does not
 * parse becomes an invalid-data error carrying the parser's message.
 */
#include "orbel/storage/database/stored_time.hpp"

#include <fmt/format.h>

namespace orbel::storage {

StorageResult<core::Timestamp> parse_stored_timestamp(std::string_view text) {
  auto parsed = core::parse_rfc3339(text);
  if (!parsed) {
    return std::unexpected(
        StorageError::invalid_data(fmt::format("invalid timestamp: {}", parsed.error())));
  }
  return *parsed;
}

std::string stored_timestamp_text(core::Timestamp t) { return core::format_rfc3339_nanos(t); }

}  // namespace orbel::storage
