#include "orbel/core/base/ids.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <span>

#include "orbel/core/base/random.hpp"

namespace orbel::core {
namespace {

constexpr std::uint64_t kMaxMillis = (std::uint64_t{1} << 48) - 1;
constexpr std::uint64_t kCounterMax = (std::uint64_t{1} << 42) - 1;
constexpr std::uint64_t kSeedMask = (std::uint64_t{1} << 41) - 1;

constexpr char kHex[] = "0123456789abcdef";

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Reads 32 hex digits, skipping a '-' at the offsets of the hyphenated form when `hyphens`.
std::optional<Uuid> read_hex(std::string_view text, bool hyphens) {
  Uuid id;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int hi = hex_value(text[pos]);
    const int lo = hex_value(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return id;
}

}  // namespace

std::string Uuid::to_string() const {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

std::uint64_t Uuid::v7_unix_millis() const {
  std::uint64_t ms = 0;
  for (std::size_t i = 0; i < 6; ++i) ms = ms << 8 | bytes[i];
  return ms;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  switch (text.size()) {
    case 32:
      return read_hex(text, false);
    case 36:
      return read_hex(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return read_hex(text.substr(1, 36), true);
    case 45:
      if (!text.starts_with(kUrn)) return std::nullopt;
      return read_hex(text.substr(kUrn.size()), true);
    default:
      return std::nullopt;
  }
}

UuidV7Generator::UuidV7Generator(const Clock& clock, RandomFill random)
    : clock_(clock), random_(std::move(random)) {}

void UuidV7Generator::reseed() {
  std::uint8_t seed[6];
  random_(seed);
  std::uint64_t value = 0;
  for (std::uint8_t b : seed) value = value << 8 | b;
  counter_ = value & kSeedMask;
}

void UuidV7Generator::set_state(std::uint64_t last_millis, std::uint64_t counter) {
  std::lock_guard lock(mutex_);
  started_ = true;
  last_millis_ = std::min(last_millis, kMaxMillis);
  counter_ = counter & kCounterMax;
}

Uuid UuidV7Generator::next() {
  std::lock_guard lock(mutex_);
  const std::int64_t raw = clock_.now().unix_millis();
  const std::uint64_t now = raw < 0 ? 0 : std::min(static_cast<std::uint64_t>(raw), kMaxMillis);
  if (!started_ || now > last_millis_) {
    started_ = true;
    last_millis_ = now;
    reseed();
  } else if (++counter_ > kCounterMax) {
    last_millis_ = std::min(last_millis_ + 1, kMaxMillis);
    reseed();
  }

  std::uint8_t tail[4];
  random_(tail);

  Uuid id;
  auto& b = id.bytes;
  for (std::size_t i = 0; i < 6; ++i) {
    b[i] = static_cast<std::uint8_t>(last_millis_ >> (40 - 8 * i));
  }
  const std::uint64_t rand_a = counter_ >> 30;          // top 12 counter bits
  const std::uint64_t counter_low = counter_ & 0x3fffffff;  // low 30 counter bits
  b[6] = static_cast<std::uint8_t>(0x70 | rand_a >> 8);
  b[7] = static_cast<std::uint8_t>(rand_a);
  // rand_b: variant 0b10, then the 30 low counter bits, then 32 random bits.
  b[8] = static_cast<std::uint8_t>(0x80 | counter_low >> 24);
  b[9] = static_cast<std::uint8_t>(counter_low >> 16);
  b[10] = static_cast<std::uint8_t>(counter_low >> 8);
  b[11] = static_cast<std::uint8_t>(counter_low);
  std::copy(std::begin(tail), std::end(tail), b.begin() + 12);
  return id;
}

namespace {

// The system random source drawn on in blocks: one getrandom call per 4 KiB instead of one per
// id (an import makes one id per block). Only called under the generator's mutex. A forked child
// drops what it inherited, so parent and child never hand out the same bytes.
class BufferedRandom {
 public:
  BufferedRandom() {
    ::pthread_atfork(nullptr, nullptr, [] { drop_in_child.store(true); });
  }
  void fill(std::span<std::uint8_t> out) {
    if (drop_in_child.exchange(false)) used_ = sizeof(buffer_);
    for (std::uint8_t& byte : out) {
      if (used_ == sizeof(buffer_)) {
        secure_random_fill(buffer_);
        used_ = 0;
      }
      byte = buffer_[used_];
      buffer_[used_++] = 0;  // handed out once
    }
  }

 private:
  static inline std::atomic<bool> drop_in_child{false};
  std::uint8_t buffer_[4096] = {};
  std::size_t used_ = sizeof(buffer_);
};

}  // namespace

std::string new_uuid_v7_string() {
  // Never destroyed, so ids can still be made while other statics are torn down at exit.
  static const SystemClock* const clock = new SystemClock();
  static BufferedRandom* const random = new BufferedRandom();
  static UuidV7Generator* const generator =
      new UuidV7Generator(*clock, [](std::span<std::uint8_t> out) { random->fill(out); });
  return generator->next().to_string();
}

}  // namespace orbel::core
