#pragma once
// Identifiers: the time-ordered version 7 UUIDs the system gives to every record it creates, and
// a reader for the UUID spellings that arrive from outside.
//
// Identifiers are opaque text to every reader; only generation and the few places that must
// recognise a UUID use this module.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "orbel/core/base/time.hpp"

namespace orbel::core {

// 16 bytes of a UUID in network (big-endian) order. A plain value; ordering is byte order, which
// for version 7 UUIDs is creation order.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // 36 characters: lowercase hexadecimal in groups of 8-4-4-4-12 joined by '-'.
  std::string to_string() const;
  // The version field: the high four bits of byte 6 (7 for the ids made here).
  unsigned version() const { return bytes[6] >> 4; }
  // For a version 7 UUID, the 48-bit Unix millisecond timestamp of its first six bytes.
  std::uint64_t v7_unix_millis() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// Reads a UUID written as 32 hexadecimal digits, as 8-4-4-4-12 with hyphens, as the hyphenated
// form in braces "{...}", or as the hyphenated form after "urn:uuid:". Digits of either case.
// Returns nothing for any other text, including surrounding white space.
std::optional<Uuid> parse_uuid(std::string_view text);

// Fills its argument with random bytes; must be safe to call under the generator's lock.
using RandomFill = std::function<void(std::span<std::uint8_t>)>;

// Makes version 7 UUIDs (RFC 9562) in strictly increasing order, also when the clock stands
// still or goes backwards.
//
// Layout: 48 bits of Unix milliseconds, the version, then a 42-bit counter (its top 12 bits in
// rand_a, its low 30 bits at the top of rand_b), the variant, and 32 fresh random bits. Each new
// millisecond reseeds the counter with 41 random bits (the free top bit leaves room to count);
// an id in the same or an earlier millisecond as the last one keeps the last millisecond and
// adds one to the counter; when the counter passes 42 bits, the millisecond moves one forward
// and the counter is reseeded. A clock before 1970 counts as millisecond 0, and one past the
// 48-bit field (the year 10889) as the field's last millisecond, where order is no longer kept.
//
// Thread-safe: `next` takes an internal lock.
class UuidV7Generator {
 public:
  // `clock` must outlive the generator. `random` is called for 6 bytes on a reseed and for 4
  // bytes on every id.
  UuidV7Generator(const Clock& clock, RandomFill random);
  UuidV7Generator(const UuidV7Generator&) = delete;
  UuidV7Generator& operator=(const UuidV7Generator&) = delete;

  Uuid next();

  // Replaces the remembered state, as if the last id had been made at `last_millis` with
  // `counter` (which must be below 2^42). Lets tests reach states that no short run reaches,
  // such as a counter about to overflow.
  void set_state(std::uint64_t last_millis, std::uint64_t counter);

 private:
  void reseed();

  const Clock& clock_;
  RandomFill random_;
  std::mutex mutex_;
  bool started_ = false;
  std::uint64_t last_millis_ = 0;
  std::uint64_t counter_ = 0;
};

// A new identifier from the process-wide generator (system clock, system random source), as 36
// lowercase characters. Safe from any thread; never fails (the process stops if the system
// random source fails).
std::string new_uuid_v7_string();

}  // namespace orbel::core
