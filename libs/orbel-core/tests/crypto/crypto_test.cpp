/*
 * Checks hex coding, SHA-256, HMAC-SHA-256, AES-256-GCM, BLAKE3, constant-time comparison and
 * memory wiping. Fixed vectors pin the results where they exist, and BLAKE3 is also compared with
 * the external b3sum program, which must be installed. The streaming hashers share one life cycle:
 * update any number of times, finish to get the digest and start over, and panic when used after
 * being moved from. Test data comes from a seeded generator, so apart from the randomly drawn keys
 * and nonces the inputs are the same on each run.
 */
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/base/panic.hpp"
#include "orbel/core/base/random.hpp"

#include <gtest/gtest.h>

#include "orbel/testing/temp_dir.hpp"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace oc = orbel::core;
using oc::byte_span;
using oc::hex_lower;
using Bytes = std::vector<std::uint8_t>;

// Turns a vector's hex text into bytes with the parser that the Hex tests check. Uppercase or
// odd-length text throws, so a mistyped vector fails its test at once.
Bytes hex(std::string_view text) {
  auto bytes = oc::parse_hex(text);
  if (!bytes) throw std::runtime_error("bad hex in test: " + std::string(text));
  return *bytes;
}

Bytes repeated(std::uint8_t value, std::size_t count) { return Bytes(count, value); }

// Bytes that are not periodic at any small stride, so chunk-boundary mistakes show.
Bytes pattern(std::size_t size, std::uint32_t seed = 1) {
  // The same size and seed give the same bytes, and a shorter pattern is a prefix of a longer one
  // with that seed.
  Bytes out(size);
  std::uint32_t x = seed;
  for (auto& b : out) {
    x = x * 1664525u + 1013904223u;
    // The arithmetic wraps at 2^32, which leaves the low bits with short cycles: the lowest byte
    // repeats after 256 steps. The top byte has the longest cycle, so that one is taken.
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return out;
}

// ---- hex ----

TEST(Hex, LowerWritesTwoDigitsPerByteHighNibbleFirst) {
  EXPECT_EQ(hex_lower(Bytes{}), "");
  // 0x0a and 0xa0 side by side would show swapped digits, and 0x00 a dropped leading zero.
  EXPECT_EQ(hex_lower(Bytes{0x00, 0x0a, 0xa0, 0xff, 0x5c}), "000aa0ff5c");
}

TEST(Hex, ParseAcceptsOnlyEvenLowercaseDigits) {
  EXPECT_EQ(oc::parse_hex("").value(), Bytes{});
  EXPECT_EQ(oc::parse_hex("000aa0ff5c").value(), (Bytes{0x00, 0x0a, 0xa0, 0xff, 0x5c}));
  const Bytes all = pattern(256);
  EXPECT_EQ(oc::parse_hex(hex_lower(all)).value(), all);

  // Some of these fail by odd length alone; those of even length, such as "0A", "-1" and "0\n",
  // must be refused for their characters. The two bytes above 0x7f are negative where char is
  // signed, so a table lookup must not use them as they are.
  for (std::string_view bad : {"0", "abc", "0A", "FF", "0g", "g0", " 00", "00 ", "0x00", "-1",
                               "\xc3\xa9", "0\n"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(bad)));
    auto parsed = oc::parse_hex(bad);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().kind, oc::CryptoError::Kind::InvalidHex);
  }
}

// ---- SHA-256 ----

TEST(Sha256, NistVectors) {
  struct Case {
    std::string input;
    std::string_view digest;
  };
  // The third message is 56 bytes long, so the padding byte and the 8-byte length no longer fit
  // its 64-byte block and a second block is needed.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqr"
       "lmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(oc::sha256_hex(c.input), c.digest);
    EXPECT_EQ(oc::sha256_hex(byte_span(c.input)), c.digest);
    EXPECT_EQ(hex_lower(oc::sha256(c.input)), c.digest);
    oc::Sha256 streamed;
    // One byte per call makes the hasher collect a block over many updates, and the digest must
    // not depend on how the input was cut.
    for (char ch : c.input) streamed.update(std::string_view(&ch, 1));
    EXPECT_EQ(hex_lower(streamed.finish()), c.digest);
  }
}

TEST(Sha256, MillionAsStreamedInUnevenPiecesEqualsOneShot) {
  const std::string million(1'000'000, 'a');
  const std::string_view expected =
      "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  EXPECT_EQ(oc::sha256_hex(million), expected);

  oc::Sha256 hasher;
  std::size_t done = 0;
  // The piece sizes run 1, 4, 13, 40, 121, 364, 84 and so on, from 1 to 1009, so updates end at
  // many different places in a block. The + 1 keeps a piece from being empty, which would stall
  // the loop.
  for (std::size_t piece = 1; done < million.size(); piece = piece * 3 % 1009 + 1) {
    // The last piece is cut to what is left.
    const std::size_t n = std::min(piece, million.size() - done);
    hasher.update(std::string_view(million).substr(done, n));
    done += n;
  }
  EXPECT_EQ(hex_lower(hasher.finish()), expected);
}

TEST(Sha256, FinishStartsOverAndMoveKeepsState) {
  oc::Sha256 hasher;
  hasher.update("ab");
  oc::Sha256 moved(std::move(hasher));
  moved.update("c");
  EXPECT_EQ(oc::sha256_hex(std::string_view("abc")), hex_lower(moved.finish()));
  // finish has reset the hasher, so a second call without input gives the digest of the empty
  // message.
  EXPECT_EQ(oc::sha256_hex(std::string_view("")), hex_lower(moved.finish()));

  // The panics below are expected, so a hook that does nothing stands in for the current one.
  // EXPECT_THROW does not leave the test on failure, so the old hook is put back either way.
  auto previous = orbel::set_panic_hook([](const orbel::PanicInfo&) {});
  EXPECT_THROW(hasher.update("x"), orbel::Panic);  // NOLINT(bugprone-use-after-move)
  EXPECT_THROW(hasher.finish(), orbel::Panic);
  orbel::set_panic_hook(previous);

  // Assigning a fresh hasher makes a moved-from one usable again.
  hasher = oc::Sha256();
  hasher.update("abc");
  EXPECT_EQ(hex_lower(hasher.finish()), oc::sha256_hex(std::string_view("abc")));
}

// ---- HMAC-SHA-256 ----

TEST(HmacSha256, Rfc4231Vectors) {
  // Used with a 131-byte key, longer than the 64-byte SHA-256 block. HMAC hashes such a key first,
  // while shorter keys are filled up with zeros.
  const std::string large_key_text = "Test Using Larger Than Block-Size Key - Hash Key First";
  const std::string large_both_text =
      "This is a test using a larger than block-size key and a larger than block-size data. The "
      "key needs to be hashed before being used by the HMAC algorithm.";
  struct Case {
    const char* name;
    Bytes key;
    Bytes data;
    std::string_view tag;
  };
  const Case cases[] = {
      {"1", repeated(0x0b, 20), Bytes{'H', 'i', ' ', 'T', 'h', 'e', 'r', 'e'},
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", Bytes{'J', 'e', 'f', 'e'},
       Bytes(byte_span("what do ya want for nothing?").begin(),
             byte_span("what do ya want for nothing?").end()),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", repeated(0xaa, 20), repeated(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), repeated(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"6", repeated(0xaa, 131), Bytes(large_key_text.begin(), large_key_text.end()),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", repeated(0xaa, 131), Bytes(large_both_text.begin(), large_both_text.end()),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      // Not in the RFC: the empty key must be the empty key, not "no key".
      {"empty key and data", Bytes{}, Bytes{},
       "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex_lower(oc::hmac_sha256(c.key, c.data)), c.tag);
  }
}

// ---- AES-256-GCM ----

struct GcmVector {
  // One known answer, with its byte strings in hex. The tag stands apart here, while
  // aes256_gcm_seal returns ciphertext and tag joined, so the test joins them before comparing.
  const char* name;
  std::string_view key, nonce, aad, plaintext, ciphertext, tag;
};

// From the GCM submission's test cases for 256-bit keys.
const GcmVector kGcmVectors[] = {
    {"all zero, empty", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"all zero, one block", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "00000000000000000000000000000000",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"with aad, partial block",
     "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449"
     "a6b525b16aedf5aa0de657ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056"
     "828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(Aes256Gcm, KnownVectorsSealAndOpen) {
  for (const auto& v : kGcmVectors) {
    SCOPED_TRACE(v.name);
    const Bytes key = hex(v.key), nonce = hex(v.nonce), aad = hex(v.aad), pt = hex(v.plaintext);
    // Key and nonce are taken as given, which makes sealing repeatable: the same four inputs give
    // the same bytes, so they can be compared with a fixed answer.
    auto sealed = oc::aes256_gcm_seal(key, nonce, aad, pt);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message;
    EXPECT_EQ(hex_lower(*sealed), std::string(v.ciphertext) + std::string(v.tag));
    auto opened = oc::aes256_gcm_open(key, nonce, aad, *sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_EQ(*opened, pt);
  }
}

TEST(Aes256Gcm, RoundTripsAcrossBlockBoundaries) {
  const Bytes key = oc::secure_random_bytes(32);
  const Bytes nonce = oc::secure_random_bytes(12);
  const Bytes aad = pattern(37, 9);
  // The sizes lie on and around the 16-byte AES block, and the last one goes three bytes past 64
  // KiB.
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 1000u, 65536u + 3u}) {
    SCOPED_TRACE(size);
    const Bytes pt = pattern(size, static_cast<std::uint32_t>(size));
    auto sealed = oc::aes256_gcm_seal(key, nonce, aad, pt);
    ASSERT_TRUE(sealed.has_value());
    // Sealing adds the tag and nothing else: the ciphertext is as long as the plaintext, with no
    // fill to a whole block.
    ASSERT_EQ(sealed->size(), size + oc::kAes256GcmTagSize);
    // Shorter ciphertext could equal its plaintext by chance, one time in 256 for a single byte
    // under this random key. Over 16 bytes that chance is negligible.
    if (size >= 16) {
      EXPECT_NE(Bytes(sealed->begin(), sealed->begin() + 16), Bytes(pt.begin(), pt.begin() + 16));
    }
    EXPECT_EQ(oc::aes256_gcm_open(key, nonce, aad, *sealed).value(), pt);
    // The additional data is not part of the sealed bytes but is covered by the tag, so opening
    // with none in place of the 37 bytes must fail.
    EXPECT_EQ(oc::aes256_gcm_open(key, nonce, byte_span(""), *sealed).error().kind,
              oc::CryptoError::Kind::AuthenticationFailed);
  }
}

TEST(Aes256Gcm, RefusesEveryAlteration) {
  // This vector has additional data and 60 bytes of plaintext, so each of the inputs has a byte to
  // alter.
  const auto& v = kGcmVectors[2];
  const Bytes key = hex(v.key), nonce = hex(v.nonce), aad = hex(v.aad);
  const Bytes sealed = oc::aes256_gcm_seal(key, nonce, aad, hex(v.plaintext)).value();
  // The refusal must be the same kind for each alteration, so a caller cannot tell which input was
  // wrong. The ASSERT returns from this lambda only, and the test goes on with the next case.
  auto expect_refused = [&](const Bytes& k, const Bytes& n, const Bytes& a, const Bytes& s) {
    auto opened = oc::aes256_gcm_open(k, n, a, s);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, oc::CryptoError::Kind::AuthenticationFailed);
  };

  // One flipped bit anywhere in the ciphertext or the tag (the tag is the last 16 bytes).
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes altered = sealed;
    // The flipped bit moves along with the index: bit 0 in byte 0, bit 1 in byte 1, and bit 0
    // again in byte 8.
    altered[i] ^= static_cast<std::uint8_t>(1u << (i % 8));
    expect_refused(key, nonce, aad, altered);
  }
  Bytes wrong_key = key;
  wrong_key[31] ^= 0x80;
  expect_refused(wrong_key, nonce, aad, sealed);
  Bytes wrong_nonce = nonce;
  wrong_nonce[0] ^= 0x01;
  expect_refused(key, wrong_nonce, aad, sealed);
  Bytes wrong_aad = aad;
  wrong_aad.back() ^= 0x01;
  expect_refused(key, nonce, wrong_aad, sealed);
  // Additional data that is one byte shorter must be refused as well as data with a changed byte.
  expect_refused(key, nonce, Bytes(aad.begin(), aad.end() - 1), sealed);
  expect_refused(key, nonce, aad, Bytes(sealed.begin() + 1, sealed.end()));  // truncated
  // The last 16 bytes are read as the tag, so one byte at the end moves the tag by one and turns
  // its old first byte into ciphertext.
  Bytes extended = sealed;
  extended.push_back(0);
  expect_refused(key, nonce, aad, extended);
}

TEST(Aes256Gcm, RefusesInputShorterThanTag) {
  const Bytes key(32), nonce(12);
  // Sizes 0 to 15 cannot hold a tag, and that has a kind of its own, apart from a failed
  // authentication. The 16 bytes of a bare tag would be long enough.
  for (std::size_t size = 0; size < oc::kAes256GcmTagSize; ++size) {
    SCOPED_TRACE(size);
    auto opened = oc::aes256_gcm_open(key, nonce, Bytes{}, Bytes(size));
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind, oc::CryptoError::Kind::InputTooShort);
  }
}

TEST(Aes256Gcm, RefusesWrongKeyAndNonceSizes) {
  using K = oc::CryptoError::Kind;
  // `sealed` is long enough to hold a tag, so the calls to open below cannot fail for a short
  // input.
  const Bytes good_key(32), good_nonce(12), sealed(16);
  // 16 and 24 bytes are valid for AES in general, but these functions take 32-byte keys only.
  for (std::size_t size : {0u, 16u, 24u, 31u, 33u, 64u}) {
    SCOPED_TRACE(size);
    const Bytes key(size);
    EXPECT_EQ(oc::aes256_gcm_seal(key, good_nonce, Bytes{}, Bytes{}).error().kind,
              K::InvalidKeyLength);
    EXPECT_EQ(oc::aes256_gcm_open(key, good_nonce, Bytes{}, sealed).error().kind,
              K::InvalidKeyLength);
  }
  // GCM itself allows other nonce lengths; here anything but 12 bytes is refused.
  for (std::size_t size : {0u, 8u, 11u, 13u, 16u}) {
    SCOPED_TRACE(size);
    const Bytes nonce(size);
    EXPECT_EQ(oc::aes256_gcm_seal(good_key, nonce, Bytes{}, Bytes{}).error().kind,
              K::InvalidNonceLength);
    EXPECT_EQ(oc::aes256_gcm_open(good_key, nonce, Bytes{}, sealed).error().kind,
              K::InvalidNonceLength);
  }
}

// ---- BLAKE3 ----

// Runs the b3sum command over `data` (keyed when `key` is given) and returns its hex output.
class B3sum {
 public:
  // Returns the first executable named b3sum in the directories of PATH, in their order, or
  // nothing if there is none. With PATH unset it tries two usual directories.
  static std::optional<std::string> find() {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
      const std::size_t colon = dirs.find(':');
      // Without a colon `colon` is npos, and substr then takes all that is left; the next line
      // empties `dirs` and so ends the loop.
      std::string dir(dirs.substr(0, colon));
      dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
      // An empty entry, as between the colons of "/a::/b", is skipped and not taken as the current
      // directory.
      if (dir.empty()) continue;
      std::string candidate = dir + "/b3sum";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
  }

  // `dir` must exist as long as hash is called, since each call writes its input files there.
  B3sum(std::string program, std::filesystem::path dir)
      : program_(std::move(program)), dir_(std::move(dir)) {}

  // Writes the input to a file, runs the program through the shell and returns the digest without
  // its line end. Trouble is returned as text in place of the digest, so callers check for 64
  // characters before comparing. The files have fixed names, so calls that share a directory must
  // not overlap.
  std::string hash(const Bytes& data, const Bytes* key) const {
    const auto data_file = dir_ / "data";
    const auto key_file = dir_ / "key";
    write(data_file, data);
    // Single quotes keep a space in a path from splitting the command. --no-names leaves the
    // digest alone on its line.
    std::string command = "'" + program_ + "' --no-names";
    if (key != nullptr) {
      write(key_file, *key);
      command += " --keyed";
    }
    command += " '" + data_file.string() + "'";
    // With --keyed b3sum reads the 32 raw key bytes from standard input, so the data has to come
    // from a named file.
    if (key != nullptr) command += " < '" + key_file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    std::string out;
    char buf[256];
    std::size_t got = 0;
    while ((got = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, got);
    // pclose waits for the program, so its status is known before the output is trusted as a
    // digest.
    const int status = ::pclose(pipe);
    if (status != 0) return "b3sum exited with status " + std::to_string(status);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

 private:
  static void write(const std::filesystem::path& file, const Bytes& bytes) {
    // Truncating matters because the file is used again: a shorter input would otherwise keep the
    // tail of a longer one. The stream is flushed and closed on return, before the program opens
    // the file.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  std::string program_;
  std::filesystem::path dir_;
};

// Finds b3sum and gives each test a directory of its own for the program's input files.
class Blake3Test : public testing::Test {
 protected:
  void SetUp() override {
    auto program = B3sum::find();
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use `b3sum_`
    // unchecked. An absent program fails the tests and does not skip them.
    ASSERT_TRUE(program.has_value())
        << "b3sum is a required test dependency and is not on PATH; run scripts/install-deps";
    b3sum_.emplace(*program, dir_.path());
  }

  // The sizes lie around BLAKE3's 64-byte block and 1024-byte chunk, where its hash tree changes
  // shape; the last is 100 whole chunks.
  static constexpr std::size_t kSizes[] = {0, 1, 63, 64, 65, 1023, 1024, 1025, 2049, 100 * 1024};

  orbel::testing::TempDir dir_{"orbel-blake3"};
  // Optional because the program's path is not known until SetUp has run.
  std::optional<B3sum> b3sum_;
};

TEST_F(Blake3Test, PlainHashMatchesB3sum) {
  // The digest of the empty input is fixed here, so one check does not depend on the external
  // program.
  EXPECT_EQ(hex_lower(oc::blake3(Bytes{})),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  for (std::size_t size : kSizes) {
    SCOPED_TRACE(size);
    const Bytes data = pattern(size, 7);
    const std::string expected = b3sum_->hash(data, nullptr);
    // An error text from `hash` is not 64 characters long, so the test stops here and prints it.
    ASSERT_EQ(expected.size(), 64u) << expected;
    EXPECT_EQ(hex_lower(oc::blake3(data)), expected);
  }
}

TEST_F(Blake3Test, KeyedHashMatchesB3sumKeyed) {
  const Bytes fixed_key = pattern(32, 42);
  const Bytes random_key = oc::secure_random_bytes(32);
  for (const Bytes* key : {&fixed_key, &random_key}) {
    // The fixed extent of 32 is a promise to the span that is not checked, so both keys must hold
    // exactly 32 bytes.
    const std::span<const std::uint8_t, 32> key32(key->data(), 32);
    for (std::size_t size : kSizes) {
      SCOPED_TRACE(size);
      const Bytes data = pattern(size, static_cast<std::uint32_t>(size) + 3);
      const std::string expected = b3sum_->hash(data, key);
      ASSERT_EQ(expected.size(), 64u) << expected;
      EXPECT_EQ(hex_lower(oc::blake3_keyed(key32, data)), expected);
      // Keyed and plain never agree.
      EXPECT_NE(oc::blake3_keyed(key32, data), oc::blake3(data));
    }
  }
}

TEST(Blake3, StreamedInPiecesEqualsOneShot) {
  // 102,417 bytes is a multiple of no piece size below except 1, so the other runs end with a
  // short piece.
  const Bytes data = pattern(100 * 1024 + 17, 5);
  const std::array<std::uint8_t, 32> key = [] {
    std::array<std::uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i);
    return k;
  }();
  for (std::size_t piece : {1u, 63u, 64u, 1000u, 1024u, 1025u, 65536u}) {
    SCOPED_TRACE(piece);
    oc::Blake3 plain;
    oc::Blake3 keyed(key);
    // Both hashers get the same pieces. `std::min` trims the last one, because a subspan past the
    // end is undefined.
    for (std::size_t at = 0; at < data.size(); at += piece) {
      const auto part = std::span(data).subspan(at, std::min(piece, data.size() - at));
      plain.update(part);
      keyed.update(part);
    }
    EXPECT_EQ(plain.finish(), oc::blake3(data));
    EXPECT_EQ(keyed.finish(), oc::blake3_keyed(key, data));
    // After finish each starts over; the keyed one keeps its key.
    keyed.update(data);
    // A lost key would give the plain digest here, and input left over from the first round would
    // change it too.
    EXPECT_EQ(keyed.finish(), oc::blake3_keyed(key, data));
    EXPECT_EQ(plain.finish(), oc::blake3(Bytes{}));
  }
}

TEST(Blake3, MoveCarriesStateAndMovedFromPanics) {
  // The remaining 29 bytes of the key are zero.
  const std::array<std::uint8_t, 32> key{1, 2, 3};
  oc::Blake3 hasher(key);
  hasher.update(byte_span("ab"));
  oc::Blake3 moved(std::move(hasher));
  moved.update(byte_span("c"));
  // The digest covers "ab" from before the move and "c" from after it, under the same key, so the
  // move has to carry both key and buffered input.
  EXPECT_EQ(moved.finish(), oc::blake3_keyed(key, byte_span("abc")));

  // Silences the hook for the expected panic, as in the SHA-256 test.
  auto previous = orbel::set_panic_hook([](const orbel::PanicInfo&) {});
  EXPECT_THROW(hasher.update(byte_span("x")), orbel::Panic);  // NOLINT(bugprone-use-after-move)
  orbel::set_panic_hook(previous);
}

// ---- secrets ----

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  // The rows check the result only; how long a comparison takes is not measured.
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const std::string zeros_256(256, '\0');
  // A length difference kept in a single byte would turn 256 into 0, and since absent bytes count
  // as zero, the empty text would then equal 256 zero bytes.
  const Case cases[] = {
      {"", "", true},
      {"state-token", "state-token", true},
      {"state-token", "State-token", false},  // first byte
      {"state-token", "state-tokeN", false},  // last byte
      {"state", "state-token", false},        // prefix
      {"state-token", "state", false},
      {"", std::string_view("\0", 1), false},  // a missing byte counts as zero, length still differs
      {"", zeros_256, false},                  // length difference of 256 must not wrap away
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.a)) + " vs " +
                 testing::PrintToString(std::string(c.b)));
    EXPECT_EQ(oc::constant_time_equal(c.a, c.b), c.equal);
    // The text and byte overloads must agree on each row.
    EXPECT_EQ(oc::constant_time_equal(byte_span(c.a), byte_span(c.b)), c.equal);
  }
}

TEST(SecureWipe, ZeroesBytesAndChars) {
  Bytes secret = pattern(100);
  oc::secure_wipe(secret);
  // Wiping overwrites the contents and leaves the size as it was, here 100 bytes and below 17
  // characters.
  EXPECT_EQ(secret, Bytes(100, 0));
  std::string text = "recovery key text";
  oc::secure_wipe(text);
  EXPECT_EQ(text, std::string(17, '\0'));
  // A default span has a null pointer and size 0, so the wipe must accept both.
  oc::secure_wipe(std::span<std::uint8_t>());  // empty is fine
}

}  // namespace
