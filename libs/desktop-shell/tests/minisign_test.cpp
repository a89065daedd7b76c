/*
 * Ed25519 key pairs are generated at run time through OpenSSL and wrapped by hand in minisign's
 * text format, so these tests depend on no stored key or signature. The resulting texts go first
 * to the public-key parser and the signature verifier, then into a manifest that an updater reads
 * through a fetch callback instead of the network. Refusals are checked by error kind as well as
 * by failure. The last tests cover manifest reading and version ordering, which need no keys.
 */
#include "orbel/shell/minisign.hpp"

#include <openssl/evp.h>

#include "orbel/core/crypto/base64.hpp"
#include "orbel/shell/updater.hpp"
#include "support/test_support.hpp"

namespace orbel::shell {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string b64(const Bytes& b) { return orbel::core::base64_encode(b); }
std::string b64(std::string_view s) { return b64(bytes_of(s)); }

// A minisign key pair made by the test, and signatures in minisign's file format.
class TestKey {
 public:
  // The key id is one byte repeated eight times, independent of the random key. Two objects built
  // from the same byte therefore share an id but hold different keys. `key_` has to be null
  // beforehand, because keygen allocates a new key only then.
  explicit TestKey(std::uint8_t id_byte) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
    key_id_.assign(8, id_byte);
  }
  ~TestKey() { EVP_PKEY_free(key_); }

  // Ed25519 does its own hashing, so the digest argument is null and the message is signed in one
  // call, not in updates. The signature is always 64 bytes.
  Bytes sign_raw(const Bytes& message) const {
    Bytes sig(64);
    std::size_t len = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig.data(), &len, message.data(), message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }

  // The Base64 of the public-key file, as the updater's settings carry it.
  std::string public_key_setting() const {
    // The raw key is 2 tag bytes, 8 id bytes and 32 key bytes, 42 in total. It is encoded once as
    // the second line of the file, and the whole file is then encoded again.
    Bytes raw{'E', 'd'};
    raw.insert(raw.end(), key_id_.begin(), key_id_.end());
    Bytes pk(32);
    std::size_t len = pk.size();
    EVP_PKEY_get_raw_public_key(key_, pk.data(), &len);
    raw.insert(raw.end(), pk.begin(), pk.end());
    return b64("untrusted comment: minisign public key\n" + b64(raw) + "\n");
  }

  // The Base64 of a signature file over `data`; `prehashed` signs its BLAKE2b-512.
  std::string signature_setting(
      const Bytes& data, bool prehashed,
      const std::string& trusted = "timestamp:1700000000\tfile:pkg") const {
    Bytes message = data;
    // The buffer is resized to 64 bytes before hashing because a BLAKE2b-512 digest is written
    // straight into it. From here on the digest stands in for the data.
    if (prehashed) {
      message.assign(64, 0);
      unsigned int len = 0;
      EVP_Digest(data.data(), data.size(), message.data(), &len, EVP_blake2b512(), nullptr);
    }
    const Bytes sig = sign_raw(message);
    // The second tag letter tells the verifier what was signed: `D` for the digest, `d` for the
    // data itself. With the id and signature the line holds 2 + 8 + 64 = 74 bytes.
    Bytes line{'E', static_cast<std::uint8_t>(prehashed ? 'D' : 'd')};
    line.insert(line.end(), key_id_.begin(), key_id_.end());
    line.insert(line.end(), sig.begin(), sig.end());
    // The second signature covers the 64 raw signature bytes followed by the comment text, without
    // its "trusted comment: " prefix. This ties the comment to this one signature.
    Bytes global_message = sig;
    global_message.insert(global_message.end(), trusted.begin(), trusted.end());
    return b64("untrusted comment: signature from minisign secret key\n" + b64(line) +
               "\ntrusted comment: " + trusted + "\n" + b64(sign_raw(global_message)) + "\n");
  }

 private:
  EVP_PKEY* key_ = nullptr;
  Bytes key_id_;
};

TEST(MinisignTest, AcceptsAGoodSignatureInBothForms) {
  const TestKey key(0x11);
  auto pub = parse_minisign_public_key(key.public_key_setting());
  ASSERT_TRUE(pub) << pub.error().message;
  const Bytes package = bytes_of("the update package bytes");
  for (bool prehashed : {false, true}) {
    auto ok = verify_minisign(*pub, key.signature_setting(package, prehashed), package);
    EXPECT_TRUE(ok) << (prehashed ? "ED: " : "Ed: ") << (ok ? "" : ok.error().message);
  }
}

TEST(MinisignTest, RefusesTamperingAndOtherKeys) {
  const TestKey key(0x11);
  const TestKey stranger(0x22);
  // The id matches the trusted key, so comparing ids cannot refuse this one; only the signature
  // check can.
  const TestKey same_id_other_key(0x11);
  auto pub = *parse_minisign_public_key(key.public_key_setting());
  const Bytes package = bytes_of("the update package bytes");
  Bytes tampered = package;
  // Flips one bit of the space after "the", 0x20 to 0x21, leaving the length unchanged.
  tampered[3] ^= 0x01;

  const std::string good = key.signature_setting(package, true);
  // A trusted comment edited after signing: decode, change, re-encode.
  auto file = orbel::core::base64_decode(good);
  std::string text(file->begin(), file->end());
  // Only the comment text changes; both signature lines stay as they were, so the signature over
  // the package still matches and the one over the comment does not.
  text.replace(text.find("file:pkg"), 8, "file:evil");
  const std::string edited_comment = b64(text);

  struct Case {
    const char* what;
    std::string signature;
    Bytes data;
  };
  const Case cases[] = {
      {"tampered file", good, tampered},
      {"tampered file, legacy form", key.signature_setting(package, false), tampered},
      {"edited trusted comment", edited_comment, package},
      {"another key id", stranger.signature_setting(package, true), package},
      {"same key id, another key", same_id_other_key.signature_setting(package, true), package},
      {"not base64", "%%%", package},
  };
  for (const auto& c : cases) {
    auto r = verify_minisign(pub, c.signature, c.data);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, ShellError::Kind::Signature) << c.what;
  }
}

TEST(MinisignTest, RefusesMalformedPublicKeys) {
  // The last text has a key line that is valid Base64 but decodes to 12 bytes instead of 42.
  for (const std::string& text : {std::string(""), b64("untrusted comment: x\n"),
                                  b64("untrusted comment: x\n" + b64("Ed-too-short") + "\n")}) {
    EXPECT_FALSE(parse_minisign_public_key(text));
  }
}

TEST(UpdaterTest, DownloadVerifiesThePackageAndInstallIsUnavailable) {
  const TestKey key(0x33);
  const std::string package = "package v2";
  const std::string sig = key.signature_setting(bytes_of(package), true);
  // The signature can be pasted into the JSON unescaped because Base64 contains no quotes or
  // backslashes.
  const std::string manifest = R"({"version":"0.2.0","notes":"n","pub_date":"2026-01-01T00:00:00Z",
    "platforms":{"linux-x86_64":{"signature":")" +
                               sig + R"(","url":"https://dl.example/pkg"}}})";
  std::string served_package = package;
  // The callback captures `served_package` by reference, so assigning to it later changes what the
  // same URL delivers.
  UpdaterPlugin updater({{"https://dl.example/updater.json"}, key.public_key_setting()}, "0.1.64",
                        [&](const std::string& url) -> std::expected<std::string, ShellError> {
                          if (url == "https://dl.example/updater.json") return manifest;
                          if (url == "https://dl.example/pkg") return served_package;
                          return std::unexpected(shell_error(ShellError::Kind::Io, "404"));
                        });
  auto update = updater.check();
  ASSERT_TRUE(update) << update.error().message;
  ASSERT_TRUE(update->has_value());
  EXPECT_EQ((*update)->version, "0.2.0");
  EXPECT_TRUE(updater.download(**update));
  served_package = "package v2 with a backdoor";
  // The update still carries the signature of the first package, so the new bytes fail against it.
  auto bad = updater.download(**update);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ShellError::Kind::Signature);
  EXPECT_EQ(updater.install(**update).error().kind, ShellError::Kind::Unavailable);
  EXPECT_EQ(UpdaterPlugin({}, "1.0.0").check().error().kind, ShellError::Kind::Unavailable);
}

TEST(UpdaterTest, ManifestOffersOnlyNewerVersionsForThisPlatform) {
  const auto manifest = [](std::string version, std::string platform) {
    return R"({"version":")" + version + R"(","platforms":{")" + platform +
           R"(":{"signature":"s","url":"u"}}})";
  };
  // Reading has three outcomes: an update, an empty result when nothing newer is offered, and an
  // error. The next case offers the running version itself and gets the empty result.
  EXPECT_TRUE(read_update_manifest(manifest("0.1.65", "linux-x86_64"), "linux-x86_64", "0.1.64")
                  ->has_value());
  EXPECT_FALSE(read_update_manifest(manifest("0.1.64", "linux-x86_64"), "linux-x86_64", "0.1.64")
                   ->has_value());
  // Parts compare as numbers: 9 is below 64, although "9" sorts after "64" as text. The leading
  // `v` is accepted.
  EXPECT_FALSE(read_update_manifest(manifest("v0.1.9", "linux-x86_64"), "linux-x86_64", "0.1.64")
                   ->has_value());
  // In turn: no entry for this platform, a version that does not parse, no platforms at all, and
  // an array where an object is expected. These are errors, not "no update".
  for (const std::string& bad :
       {manifest("0.2.0", "windows-x86_64"), manifest("two", "linux-x86_64"),
        std::string(R"({"version":"1.0.0"})"), std::string("[]")}) {
    auto r = read_update_manifest(bad, "linux-x86_64", "0.1.64");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, ShellError::Kind::Protocol);
  }
}

TEST(UpdaterTest, VersionsCompareAsSemanticVersions) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Numeric parts compare by value, so 10 beats 9 and beta.11 beats beta.2. A pre-release ranks
  // below its release, a numeric identifier below an alphabetic one, and build metadata does not
  // count.
  const Case cases[] = {{"0.1.64", "0.1.64", 0},
                        {"0.1.64", "0.1.65", -1},
                        {"0.10.0", "0.9.9", 1},
                        {"1.0.0-beta.2", "1.0.0", -1},
                        {"1.0.0-beta.11", "1.0.0-beta.2", 1},
                        {"1.0.0-alpha", "1.0.0-1", 1},
                        {"v1.2.3", "1.2.3+build", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
  }
  // Refused for a missing third number, a leading zero, an empty pre-release and no numbers at
  // all.
  for (const char* bad : {"1.2", "01.2.3", "1.2.3-", "x"}) {
    EXPECT_FALSE(compare_versions(bad, "1.0.0")) << bad;
  }
}

}  // namespace
}  // namespace orbel::shell
