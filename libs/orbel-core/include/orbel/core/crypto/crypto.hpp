#pragma once
// Cryptographic primitives: SHA-256, HMAC-SHA-256, AES-256-GCM, BLAKE3 (plain and keyed),
// lowercase hexadecimal, constant-time comparison and wiping of secrets.
//
// Every function here is thread-safe and keeps no state between calls. Functions that cannot
// fail for valid input return their result directly; a failure of the underlying crypto library
// in a function documented as infallible is a bug in the environment and panics. Functions whose
// input may be wrong (a key of the wrong size, a forged ciphertext, malformed hex) return
// `std::expected` with a `CryptoError`.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/core/base/try.hpp"

namespace orbel::core {

// Why a cryptographic operation refused its input.
struct CryptoError {
  enum class Kind {
    InvalidKeyLength,      // a key of a size the algorithm does not take
    InvalidNonceLength,    // a nonce of a size the algorithm does not take
    InputTooShort,         // a sealed message shorter than its authentication tag
    AuthenticationFailed,  // wrong key, nonce or associated data, or altered ciphertext or tag
    InvalidHex,            // text that is not an even number of lowercase hexadecimal digits
    Backend,               // the crypto library itself failed (out of memory, broken provider)
  };
  Kind kind;
  std::string message;  // English, for diagnostics; never contains key or plaintext bytes
};

// Views the bytes of a text as unsigned bytes, so text can be hashed or sealed without a copy.
// The result aliases `text` and is valid only while the text's storage is.
std::span<const std::uint8_t> byte_span(std::string_view text) noexcept;

// ---- Hexadecimal ----

// Two lowercase hexadecimal digits per byte, high nibble first ("0a1f").
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Reads the form `hex_lower` writes: an even number of the digits 0-9 and a-f. Uppercase
// digits, whitespace, a prefix or an odd length are refused (`InvalidHex`), because every
// hexadecimal form this system stores or exchanges is lowercase. "" gives no bytes.
std::expected<std::vector<std::uint8_t>, CryptoError> parse_hex(std::string_view text);

// ---- SHA-256 ----

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);

// The digest as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> data);
std::string sha256_hex(std::string_view data);

// Incremental SHA-256: feeding the data in any split gives the one-shot digest.
// Movable, not copyable. A moved-from object may only be destroyed or assigned to; any other
// use panics.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);

  // Returns the digest of everything fed since construction or the last `finish`, and starts
  // over with no input.
  Sha256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// ---- HMAC-SHA-256 ----

using HmacSha256Tag = std::array<std::uint8_t, 32>;

// HMAC (RFC 2104) over SHA-256. Any key length is accepted, the empty key included; keys longer
// than 64 bytes are hashed first, as HMAC defines.
HmacSha256Tag hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// ---- AES-256-GCM ----

inline constexpr std::size_t kAes256GcmKeySize = 32;
inline constexpr std::size_t kAes256GcmNonceSize = 12;
inline constexpr std::size_t kAes256GcmTagSize = 16;

// Encrypts `plaintext` under `key` (32 bytes) and `nonce` (12 bytes), authenticating `aad` as
// well, and returns the ciphertext followed by the 16-byte tag (plaintext size + 16 bytes).
// The caller must never seal two different messages under the same key and nonce.
// A key or nonce of another size gives `InvalidKeyLength` / `InvalidNonceLength`; a library
// failure gives `Backend`. The cipher's expanded key is wiped before returning.
std::expected<std::vector<std::uint8_t>, CryptoError> aes256_gcm_seal(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext);

// Reverses `aes256_gcm_seal`: `sealed` is ciphertext followed by the 16-byte tag. Returns the
// plaintext only when the tag proves that key, nonce, aad and ciphertext are all the ones that
// were sealed; otherwise `AuthenticationFailed`, and no decrypted byte is kept (the partial
// output is wiped). `sealed` shorter than the tag gives `InputTooShort`; wrong key or nonce
// sizes give `InvalidKeyLength` / `InvalidNonceLength`. The caller owns (and should wipe) the
// returned plaintext.
std::expected<std::vector<std::uint8_t>, CryptoError> aes256_gcm_open(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed);

// ---- BLAKE3 ----

inline constexpr std::size_t kBlake3KeySize = 32;
using Blake3Digest = std::array<std::uint8_t, 32>;

// The default 32-byte BLAKE3 hash.
Blake3Digest blake3(std::span<const std::uint8_t> data);

// BLAKE3 in keyed-hash mode. The hasher's copy of the key is wiped before returning.
Blake3Digest blake3_keyed(std::span<const std::uint8_t, kBlake3KeySize> key,
                          std::span<const std::uint8_t> data);

// Incremental BLAKE3, plain or keyed: feeding the data in any split gives the one-shot hash.
// The state (including the key) is wiped when the object is destroyed or moved over.
// Movable, not copyable; a moved-from object may only be destroyed or assigned to, any other
// use panics.
class Blake3 {
 public:
  Blake3();  // plain hash
  explicit Blake3(std::span<const std::uint8_t, kBlake3KeySize> key);  // keyed hash
  ~Blake3();
  Blake3(Blake3&&) noexcept;
  Blake3& operator=(Blake3&&) noexcept;
  Blake3(const Blake3&) = delete;
  Blake3& operator=(const Blake3&) = delete;

  void update(std::span<const std::uint8_t> data);

  // Returns the 32-byte hash of everything fed since construction or the last `finish`, and
  // starts over with no input (a keyed hasher keeps its key).
  Blake3Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---- Secrets ----

// True when `a` and `b` hold the same bytes. The time taken depends only on the two lengths,
// never on where the contents differ: every position up to the longer length is compared (a
// missing byte counts as zero) and the length difference is folded into the result.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

// Overwrites `bytes` with zeros in a way the compiler may not remove as a dead store.
void secure_wipe(std::span<std::uint8_t> bytes) noexcept;
void secure_wipe(std::span<char> bytes) noexcept;

}  // namespace orbel::core
