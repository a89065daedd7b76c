/*
 * Compares fingerprint digests with hashes of byte strings written out by hand, which fixes the
 * encoding itself.
 */
#include "workspace_profiles/managed_hashing_internal.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "orbel/core/crypto/crypto.hpp"
#include "workspace_profiles/profiles_test_support.hpp"

namespace orbel::desktop::workspace_profiles {
namespace {

using testing::Intruder;
using testing::TempDir;

using Kind = ProfileError::Kind;

TEST(ManagedHashing, FingerprintFieldsAreTaggedAndLengthPrefixed) {
  core::Sha256 state;
  fingerprint_field(state, 'f', "ab");
  // Tag, eight length bytes with the lowest first, then the text: 1 + 8 + 2 = 11. The explicit
  // count is needed because the literal contains zero bytes, at which the string would otherwise
  // end.
  const std::string expected_input("f\x02\0\0\0\0\0\0\0ab", 11);
  EXPECT_EQ(digest_hex(state.finish()), core::sha256_hex(expected_input));

  TempDir dir;
  testing::put_file(dir / "file", "hello");
  core::Sha256 file_state;
  ASSERT_TRUE(fingerprint_file(file_state, "lbl", dir / "file"));
  const std::string file_input = std::string("f\x03\0\0\0\0\0\0\0lbl", 12) +
                                 std::string("\x05\0\0\0\0\0\0\0", 8) + "hello";
  EXPECT_EQ(digest_hex(file_state.finish()), core::sha256_hex(file_input));
  EXPECT_EQ(sha256_file_hex(dir / "file"), core::sha256_hex(std::string_view("hello")));
}

}  // namespace
}  // namespace orbel::desktop::workspace_profiles
