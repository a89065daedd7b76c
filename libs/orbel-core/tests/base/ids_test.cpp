/*
 * Checks the version 7 UUID generator and the UUID parser. Most generator tests pair a FakeClock
 * with a constant random source, so that every bit of an id can be predicted; three others use the
 * process-wide generator and check order, uniqueness across threads and behaviour after fork. The
 * generator keeps its last millisecond and counter between calls, so the order of clock changes
 * and next calls matters within a test. The parser tests list accepted spellings, which must all
 * give one canonical text, and refused ones.
 */
#include "orbel/core/base/ids.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace {

using orbel::core::FakeClock;
using orbel::core::Timestamp;
using orbel::core::Uuid;
using orbel::core::UuidV7Generator;
using orbel::core::parse_uuid;

// The 42-bit counter as laid out: 12 bits in rand_a, then the top 30 bits of rand_b.
std::uint64_t counter_of(const Uuid& id) {
  const auto& b = id.bytes;
  // The masks remove the fixed bits: the version in the upper half of byte 6 and the variant in
  // the top two bits of byte 8. For bytes 77 ff bf ff ff ff, rand_a is 0x7ff and the lower part is
  // 30 one-bits, so the result is 2^41 - 1.
  const std::uint64_t rand_a = (std::uint64_t{b[6]} & 0x0f) << 8 | b[7];
  const std::uint64_t high_b = (std::uint64_t{b[8]} & 0x3f) << 24 | std::uint64_t{b[9]} << 16 |
                               std::uint64_t{b[10]} << 8 | b[11];
  return rand_a << 30 | high_b;
}

// A random source that fills every request with one byte value and records the sizes asked.
struct FixedRandom {
  std::uint8_t value = 0;
  // The sizes tell the requests apart: 6 bytes for a counter reseed and 4 for the tail of each id.
  std::vector<std::size_t> requests;

  orbel::core::RandomFill fill() {
    // Captures this, so the object must outlive the generator and stay where it is. In return, a
    // test can change value between two ids and the next request uses it.
    return [this](std::span<std::uint8_t> out) {
      requests.push_back(out.size());
      std::fill(out.begin(), out.end(), value);
    };
  }
};

// Dereferences the result unchecked, so pass only milliseconds that a Timestamp can hold.
Timestamp millis(std::int64_t ms) { return *Timestamp::from_unix_millis(ms); }

void expect_v7_shape(const std::string& s) {
  ASSERT_EQ(s.size(), 36u) << s;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(s[i], '-') << s;
    } else {
      EXPECT_TRUE((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f')) << s;
    }
  }
  // Position 14 is the version digit. Position 19 holds the variant, whose two top bits are 10,
  // which leaves only the digits 8, 9, a and b.
  EXPECT_EQ(s[14], '7') << s;
  EXPECT_NE(std::string_view("89ab").find(s[19]), std::string_view::npos) << s;
}

TEST(UuidV7, ProcessGeneratorMakesDistinctOrderedWellFormedIds) {
  std::vector<std::string> ids;
  for (int i = 0; i < 2000; ++i) ids.push_back(orbel::core::new_uuid_v7_string());
  for (const auto& id : ids) expect_v7_shape(id);
  // Lowercase hex compares like the bytes, so text order is creation order.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  // A set drops duplicates, so equal sizes mean that all 2000 ids differ.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());

  const auto parsed = parse_uuid(ids.front());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->version(), 7u);
  const auto now_ms = static_cast<std::uint64_t>(orbel::core::SystemClock().now().unix_millis());
  // The clock is read after the ids were made, so the first id cannot be later than now. The lower
  // bound of a minute leaves room for a slow machine.
  EXPECT_LE(parsed->v7_unix_millis(), now_ms);
  EXPECT_GT(parsed->v7_unix_millis(), now_ms - 60'000);
}

TEST(UuidV7, ProcessGeneratorIsSafeAcrossThreads) {
  std::vector<std::vector<std::string>> per_thread(4);
  std::vector<std::thread> threads;
  // The outer vector has its full size before any thread starts and does not grow, so the
  // references stay valid and each thread writes only to its own list.
  for (auto& out : per_thread) {
    threads.emplace_back([&out] {
      for (int i = 0; i < 500; ++i) out.push_back(orbel::core::new_uuid_v7_string());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& out : per_thread) {
    // Ids of different threads may interleave, but each thread must see its own in rising order.
    // Together the 4 lists of 500 must give 2000 distinct ids.
    EXPECT_TRUE(std::is_sorted(out.begin(), out.end()));
    all.insert(out.begin(), out.end());
  }
  EXPECT_EQ(all.size(), 2000u);
}

// The process generator draws its random bytes from a buffer; a forked child must not hand out
// the bytes its parent still holds, or both would make ids with the same random tails.
TEST(UuidV7, AForkedChildDrawsRandomBytesOfItsOwn) {
  (void)orbel::core::new_uuid_v7_string();  // the buffer is filled
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  constexpr int kIds = 50;
  // Only the tails are compared: timestamp and counter can differ between the two processes even
  // when their random bytes are the same.
  const auto tail = [](const std::string& id) { return id.substr(28); };  // the 4 random bytes
  if (pid == 0) {
    std::string tails;
    for (int i = 0; i < kIds; ++i) tails += tail(orbel::core::new_uuid_v7_string());
    // All 400 bytes go out in one write, which fits into the pipe, so the child does not wait for
    // the parent. It then leaves through _exit, so the test framework's exit handlers do not run a
    // second time in the child.
    const bool written =
        ::write(fds[1], tails.data(), tails.size()) == static_cast<ssize_t>(tails.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::set<std::string> parent;
  for (int i = 0; i < kIds; ++i) parent.insert(tail(orbel::core::new_uuid_v7_string()));
  std::string child(static_cast<std::size_t>(kIds) * 8, '\0');
  std::size_t got = 0;
  // A read may return fewer bytes than asked, so it is repeated until all 400 are there. The
  // parent has closed its own write end, so if the child ends early the read returns 0 and the
  // loop stops instead of waiting.
  while (got < child.size()) {
    const ssize_t n = ::read(fds[0], child.data() + got, child.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(got, child.size());
  int shared = 0;
  for (std::size_t at = 0; at < child.size(); at += 8) shared += parent.count(child.substr(at, 8));
  EXPECT_LE(shared, 1);  // 32 random bits: a chance match is possible, a run of them is not
}

TEST(UuidV7, LayoutOfOneId) {
  FakeClock clock(millis(0x0123'4567'89ab));
  FixedRandom random{0xff, {}};
  UuidV7Generator generator(clock, random.fill());
  const Uuid id = generator.next();
  // 48-bit millisecond, version 7, counter seeded with 41 one-bits, variant 10, random tail.
  EXPECT_EQ(id.to_string(), "01234567-89ab-77ff-bfff-ffffffffffff");
  EXPECT_EQ(id.v7_unix_millis(), 0x0123'4567'89abu);
  // The counter has 42 bits, but a seed fills only the lower 41. The clear top bit leaves at least
  // 2^41 further ids before an overflow, even after the highest seed.
  EXPECT_EQ(counter_of(id), (std::uint64_t{1} << 41) - 1);
  EXPECT_EQ(random.requests, (std::vector<std::size_t>{6, 4}));  // one reseed, one tail

  random.value = 0x00;
  // The clock advances in nanoseconds, so this is one millisecond and the time part goes from
  // ...89ab to ...89ac. With zero random bytes only the version digit 7 and the variant digit 8
  // remain set.
  clock.advance(1'000'000);
  EXPECT_EQ(generator.next().to_string(), "01234567-89ac-7000-8000-000000000000");
}

TEST(UuidV7, SameMillisecondCountsUpAndNewMillisecondReseeds) {
  FakeClock clock(millis(1'700'000'000'000));
  FixedRandom random{0x00, {}};
  UuidV7Generator generator(clock, random.fill());
  std::vector<Uuid> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(generator.next());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(ids[i].v7_unix_millis(), 1'700'000'000'000u);
    EXPECT_EQ(counter_of(ids[i]), i);
    if (i > 0) {
      EXPECT_LT(ids[i - 1], ids[i]);
      EXPECT_LT(ids[i - 1].to_string(), ids[i].to_string());
    }
  }
  // Five ids in one millisecond need a single 6-byte seed; the other four only add 1 to the
  // counter.
  EXPECT_EQ(std::count(random.requests.begin(), random.requests.end(), 6u), 1);

  random.value = 0x5a;
  clock.advance(1'000'000);
  const Uuid later = generator.next();
  EXPECT_EQ(later.v7_unix_millis(), 1'700'000'000'001u);
  // The six seed bytes are cut to 41 bits: 0x5a5a5a5a5a5a becomes 0x005a5a5a5a5a.
  EXPECT_EQ(counter_of(later), 0x5a5a'5a5a'5a5au & ((std::uint64_t{1} << 41) - 1));
  EXPECT_LT(ids.back(), later);

  // A sub-millisecond step is the same millisecond.
  clock.advance(999'999);
  EXPECT_EQ(counter_of(generator.next()), counter_of(later) + 1);
}

TEST(UuidV7, ClockGoingBackwardsKeepsTheLastMillisecond) {
  FakeClock clock(millis(5'000));
  FixedRandom random{0x00, {}};
  UuidV7Generator generator(clock, random.fill());
  const Uuid first = generator.next();
  // With the clock one second back, using its time would sort the new id before the first. The
  // generator stays at 5,000 and counts on, and does the same for the negative time below.
  clock.set(millis(4'000));
  const Uuid second = generator.next();
  clock.set(millis(-1'000));  // before 1970
  const Uuid third = generator.next();
  EXPECT_EQ(second.v7_unix_millis(), 5'000u);
  EXPECT_EQ(third.v7_unix_millis(), 5'000u);
  EXPECT_EQ(counter_of(second), counter_of(first) + 1);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

TEST(UuidV7, ClockBefore1970CountsAsMillisecondZero) {
  FakeClock clock(millis(-86'400'000));
  FixedRandom random{0x00, {}};
  UuidV7Generator generator(clock, random.fill());
  // The time field is unsigned, so a negative time has to be raised to 0; stored as it is, it
  // would wrap to a huge value.
  EXPECT_EQ(generator.next().v7_unix_millis(), 0u);
}

TEST(UuidV7, CounterOverflowMovesTheTimestampForward) {
  FakeClock clock(millis(10'000));
  FixedRandom random{0x00, {}};
  UuidV7Generator generator(clock, random.fill());
  const std::uint64_t counter_max = (std::uint64_t{1} << 42) - 1;
  // Starts one below the maximum, because reaching it by calls would take trillions of ids. The
  // next id uses the last free value and the one after it overflows.
  generator.set_state(10'000, counter_max - 1);

  const Uuid last_fit = generator.next();
  EXPECT_EQ(last_fit.v7_unix_millis(), 10'000u);
  EXPECT_EQ(counter_of(last_fit), counter_max);

  const Uuid moved = generator.next();
  // The counter cannot wrap within the same millisecond, as the id would sort before the last one.
  // Going one millisecond ahead of the clock keeps the order.
  EXPECT_EQ(moved.v7_unix_millis(), 10'001u);
  EXPECT_EQ(counter_of(moved), 0u);  // reseeded from the (zero) random source
  EXPECT_LT(last_fit, moved);

  // The clock still reads 10,000: the moved-forward millisecond is kept and counted on.
  const Uuid after = generator.next();
  EXPECT_EQ(after.v7_unix_millis(), 10'001u);
  EXPECT_EQ(counter_of(after), 1u);

  // Once the clock passes the moved millisecond it is taken again.
  clock.set(millis(10'002));
  EXPECT_EQ(generator.next().v7_unix_millis(), 10'002u);
}

// --- parsing -------------------------------------------------------------------------------

TEST(ParseUuid, AcceptedForms) {
  const char* forms[] = {
      "0189b7e2-4c3d-7a1b-9f00-0123456789ab",
      "0189B7E2-4C3D-7A1B-9F00-0123456789AB",
      "0189b7e24c3d7a1b9f000123456789ab",
      "0189B7E24c3d7A1B9f000123456789Ab",
      "{0189b7e2-4c3d-7a1b-9f00-0123456789ab}",
      "urn:uuid:0189b7e2-4c3d-7a1b-9f00-0123456789ab",
      "urn:uuid:0189B7E2-4C3D-7A1B-9F00-0123456789AB",
  };
  for (const char* form : forms) {
    const auto id = parse_uuid(form);
    ASSERT_TRUE(id) << form;
    EXPECT_EQ(id->to_string(), "0189b7e2-4c3d-7a1b-9f00-0123456789ab") << form;
    EXPECT_EQ(id->version(), 7u);
  }
  // Parsing is not limited to version 7: a version 4 id is accepted, and so is the all-zero one
  // below.
  EXPECT_EQ(parse_uuid("f47ac10b-58cc-4372-a567-0e02b2c3d479")->version(), 4u);
  EXPECT_EQ(parse_uuid("00000000-0000-0000-0000-000000000000")->to_string(),
            "00000000-0000-0000-0000-000000000000");
}

TEST(ParseUuid, RefusedForms) {
  // Braces and the urn prefix are accepted only around the fully hyphenated form, and the prefix
  // only in lower case. Blanks, a line end or a sign are refused, although common number parsers
  // would skip or accept some of them.
  const char* refused[] = {
      "",
      "0189b7e2-4c3d-7a1b-9f00-0123456789a",     // one digit short
      "0189b7e2-4c3d-7a1b-9f00-0123456789abc",   // one digit long
      "0189b7e24-c3d-7a1b-9f00-0123456789ab",    // hyphen misplaced
      "0189b7e2-4c3d-7a1b-9f00_0123456789ab",    // not a hyphen
      "0189b7e2-4c3d-7a1b-9f00-0123456789ag",    // not hex
      "0189b7e24c3d7a1b9f000123456789ax",
      "0189b7e2-4c3d7a1b9f000123456789ab",       // partly hyphenated
      "{0189b7e24c3d7a1b9f000123456789ab}",      // braces around the plain form
      "{0189b7e2-4c3d-7a1b-9f00-0123456789ab",
      "(0189b7e2-4c3d-7a1b-9f00-0123456789ab)",
      "urn:uuid:0189b7e24c3d7a1b9f000123456789ab",
      "URN:UUID:0189b7e2-4c3d-7a1b-9f00-0123456789ab",
      "uri:uuid:0189b7e2-4c3d-7a1b-9f00-0123456789ab",
      " 0189b7e2-4c3d-7a1b-9f00-0123456789ab",
      "0189b7e2-4c3d-7a1b-9f00-0123456789ab\n",
      "+189b7e2-4c3d-7a1b-9f00-0123456789ab",
  };
  for (const char* text : refused) EXPECT_FALSE(parse_uuid(text)) << text;
}

}  // namespace
