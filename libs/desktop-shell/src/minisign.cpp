/*
 * Reads minisign public keys and checks signature files against them, with OpenSSL doing the
 * cryptography. Key and signature text go through the same steps: trim, undo an optional outer
 * Base64 layer, split into lines, decode the line that matters and check its length and tag before
 * any byte is used. Verification then needs two signatures to hold, one over the data and one over
 * the first signature together with the trusted comment. Failures are reported as errors of kind
 * Signature.
 */
#include "orbel/shell/minisign.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "orbel/core/crypto/base64.hpp"

namespace orbel::shell {
namespace {

ShellError sig_error(std::string message) {
  return shell_error(ShellError::Kind::Signature, std::move(message));
}

std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The views point into `text`, which has to outlive them. Blank lines are kept, since callers pick
// lines by position, but a final newline adds no empty line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
  auto bytes = orbel::core::base64_decode(trim(text));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The minisign file text: given as is, or as the Base64 of the file.
std::optional<std::string> file_text(std::string_view text) {
  text = trim(text);
  if (text.starts_with("untrusted comment:")) return std::string(text);
  auto bytes = decode(text);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// Ed25519 does its own hashing, so OpenSSL wants a null digest and the whole message in one call.
// Only a result of 1 is a match: 0 means a mismatch and a negative value an error, and both answer
// false here.
bool ed25519_verify(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> sig,
                    std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), message.data(), message.size()) == 1;
}

std::optional<std::vector<std::uint8_t>> blake2b512(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out(64);
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1 ||
      len != 64) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

// Accepts the bare key line, the key file, or the Base64 of that file. A whole file doesn't decode
// as Base64 because of its comment line, so it falls through to the second attempt.
std::expected<MinisignPublicKey, ShellError> parse_minisign_public_key(std::string_view text) {
  std::optional<std::vector<std::uint8_t>> raw = decode(text);
  if (!raw || raw->size() != 42) {
    // Not the bare key line: the key file, whose second line is the key.
    auto file = file_text(text);
    if (!file) return std::unexpected(sig_error("the public key is not Base64"));
    auto lines = lines_of(*file);
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) {
      return std::unexpected(sig_error("the public key file has no key line"));
    }
    raw = decode(lines[1]);
  }
  // The layout is 2 tag bytes, 8 of key id and 32 of key, 42 in all. The size test comes first, so
  // that the indexing and the copies below stay in range.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return std::unexpected(sig_error("the public key is not a minisign Ed25519 key"));
  }
  MinisignPublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

// The first line, the untrusted comment, is covered by neither signature; only its prefix is
// looked at.
std::expected<void, ShellError> verify_minisign(const MinisignPublicKey& key,
                                                std::string_view signature_text,
                                                std::span<const std::uint8_t> data) {
  auto file = file_text(signature_text);
  if (!file) return std::unexpected(sig_error("the signature is not Base64"));
  auto lines = lines_of(*file);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") ||
      !lines[2].starts_with("trusted comment: ")) {
    return std::unexpected(sig_error("the signature file is malformed"));
  }
  auto sig = decode(lines[1]);
  // Here it is 2 tag bytes, 8 of key id and 64 of signature, 74 in all. The tag's second letter
  // picks what was signed: 'd' the data itself, 'D' its BLAKE2b-512 digest.
  if (!sig || sig->size() != 74 || (*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D')) {
    return std::unexpected(sig_error("the signature line is malformed"));
  }
  // A matching id proves nothing by itself; the test gives a clearer error than a failed
  // verification would.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2)) {
    return std::unexpected(sig_error("the signature was made with another key"));
  }
  const std::span<const std::uint8_t> signature(sig->data() + 10, 64);
  bool data_ok;
  if ((*sig)[1] == 'D') {
    auto digest = blake2b512(data);
    data_ok = digest && ed25519_verify(key.key, signature, *digest);
  } else {
    data_ok = ed25519_verify(key.key, signature, data);
  }
  if (!data_ok) return std::unexpected(sig_error("the signature does not match the data"));

  auto global = decode(lines[3]);
  if (!global || global->size() != 64) {
    return std::unexpected(sig_error("the global signature is malformed"));
  }
  // The comment is taken without trimming, because the global signature covers its exact bytes.
  // With "trusted comment: v2" the signed message is the 64 signature bytes followed by "v2", 66
  // bytes.
  const std::string_view trusted = lines[2].substr(std::string_view("trusted comment: ").size());
  std::vector<std::uint8_t> signed_comment(signature.begin(), signature.end());
  signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
  if (!ed25519_verify(key.key, *global, signed_comment)) {
    return std::unexpected(sig_error("the trusted comment has been altered"));
  }
  return {};
}

}  // namespace orbel::shell
