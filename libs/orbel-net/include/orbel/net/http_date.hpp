#pragma once
// HTTP dates and the Retry-After header, read leniently enough for what servers send.

#include <cstdint>
#include <optional>
#include <string_view>

namespace orbel::net {

// An RFC 2822 date-time, which covers the HTTP-date form ("Sun, 06 Nov 1994 08:49:37 GMT"):
// "[Day,] D[D] Mon YY[YY] HH:MM[:SS] zone", names in any ASCII case, the zone a numeric
// "+hhmm"/"-hhmm" or one of the obsolete names (UT, GMT, UTC, EST ... PDT; a military letter
// counts as UTC), blanks around the whole. The Unix seconds it stands for, or nothing for any
// other text or an impossible date or time.
std::optional<std::int64_t> parse_http_date(std::string_view text);

// A Retry-After value at Unix time `now`, in seconds to wait: a decimal signed 64-bit integer
// (an optional "+" or "-" in front) of 0 or more is that many seconds, a negative one gives
// nothing; otherwise a date as `parse_http_date` reads it gives the seconds from `now` until
// then, 0 when it is not in the future. Anything else gives nothing.
std::optional<std::int64_t> parse_retry_after(std::string_view text, std::int64_t now);

}  // namespace orbel::net
