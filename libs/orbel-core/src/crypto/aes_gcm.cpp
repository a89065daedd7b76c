// AES-256-GCM with a 96-bit nonce and a 128-bit tag appended to the ciphertext, over OpenSSL's
// EVP cipher interface.
#include "orbel/core/crypto/crypto.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace orbel::core {

namespace {

// EVP takes lengths as int; longer inputs are fed in pieces of this size.
constexpr std::size_t kMaxPiece = std::size_t{1} << 30;

// Lets unique_ptr own the context, so the early error returns in seal and open release it as well.
struct CipherCtxFree {
  // Freeing the context also overwrites its expanded key schedule.
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

CryptoError error(CryptoError::Kind kind, std::string message) {
  return CryptoError{kind, std::move(message)};
}

CryptoError backend_error(const char* step) {
  // Takes the oldest queued OpenSSL error as the reason, then empties the queue so that leftovers
  // are not blamed on a later step. It should therefore run straight after the call that failed.
  unsigned long code = ERR_get_error();
  char reason[256] = "no detail";
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  return error(CryptoError::Kind::Backend, fmt::format("AES-256-GCM {} failed: {}", step, reason));
}

std::expected<const EVP_CIPHER*, CryptoError> gcm_cipher() {
  // The cipher is fetched once, on first use, and kept for the life of the process; initialisation
  // of a local static is thread-safe. A null result is kept too, so a failed fetch is not retried.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) return std::unexpected(backend_error("fetch"));
  return cipher;
}

std::expected<void, CryptoError> check_sizes(std::span<const std::uint8_t> key,
                                             std::span<const std::uint8_t> nonce) {
  // The EVP initialisation receives bare pointers without lengths, so both sizes have to be
  // checked before `start`, or it could read past a short buffer.
  if (key.size() != kAes256GcmKeySize) {
    return std::unexpected(error(CryptoError::Kind::InvalidKeyLength,
                                 fmt::format("AES-256-GCM needs a 32-byte key, got {} bytes",
                                             key.size())));
  }
  if (nonce.size() != kAes256GcmNonceSize) {
    return std::unexpected(error(CryptoError::Kind::InvalidNonceLength,
                                 fmt::format("AES-256-GCM needs a 12-byte nonce, got {} bytes",
                                             nonce.size())));
  }
  return {};
}

// Creates a context keyed for encryption or decryption.
std::expected<CipherCtx, CryptoError> start(bool encrypt, std::span<const std::uint8_t> key,
                                            std::span<const std::uint8_t> nonce) {
  auto cipher = ORBEL_TRY(gcm_cipher());
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(backend_error("context allocation"));
  // No nonce length is set because 12 bytes is the GCM default, the size check_sizes enforces.
  if (EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), nonce.data(), encrypt ? 1 : 0, nullptr) !=
      1) {
    return std::unexpected(backend_error("initialisation"));
  }
  return ctx;
}

// Feeds `input` through the cipher; with `out` null the input is associated data. Returns the
// number of bytes written to `out`.
std::expected<std::size_t, CryptoError> feed(EVP_CIPHER_CTX* ctx,
                                             std::span<const std::uint8_t> input,
                                             std::uint8_t* out) {
  std::size_t written = 0;
  // Empty input makes no EVP call and returns 0. An input of 2.5 GiB goes through as pieces of 1,
  // 1 and 0.5 GiB, each of which fits an int.
  for (std::size_t done = 0; done < input.size();) {
    const std::size_t piece = std::min(kMaxPiece, input.size() - done);
    int produced = 0;
    if (EVP_CipherUpdate(ctx, out == nullptr ? nullptr : out + written, &produced,
                         input.data() + done, static_cast<int>(piece)) != 1) {
      return std::unexpected(backend_error(out == nullptr ? "associated data" : "update"));
    }
    done += piece;
    written += static_cast<std::size_t>(produced);
  }
  return written;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, CryptoError> aes256_gcm_seal(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext) {
  // The caller must supply a fresh nonce for each message under one key, since GCM loses both
  // secrecy and authenticity when a pair repeats; nothing here keeps track of them.
  ORBEL_TRY(check_sizes(key, nonce));
  auto ctx = ORBEL_TRY(start(true, key, nonce));

  // GCM takes associated data before any text, so this feed must come first, and `aes256_gcm_open`
  // has to pass the same bytes.
  ORBEL_TRY(feed(ctx.get(), aad, nullptr));
  // One buffer holds ciphertext and tag: 100 bytes of plaintext give 116, with the tag at offset
  // 100. Empty plaintext gives the tag alone.
  std::vector<std::uint8_t> sealed(plaintext.size() + kAes256GcmTagSize);
  auto written = ORBEL_TRY(feed(ctx.get(), plaintext, sealed.data()));
  int tail = 0;
  // Finalising completes the tag, so it has to precede the tag retrieval.
  if (EVP_EncryptFinal_ex(ctx.get(), sealed.data() + written, &tail) != 1) {
    return std::unexpected(backend_error("finalisation"));
  }
  // The tag is written at the plaintext length, so a ciphertext of another length would leave a
  // gap or be overwritten.
  if (written + static_cast<std::size_t>(tail) != plaintext.size()) {
    return std::unexpected(error(CryptoError::Kind::Backend,
                                 "AES-256-GCM produced a ciphertext of unexpected length"));
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAes256GcmTagSize),
                          sealed.data() + plaintext.size()) != 1) {
    return std::unexpected(backend_error("tag retrieval"));
  }
  return sealed;
}

std::expected<std::vector<std::uint8_t>, CryptoError> aes256_gcm_open(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed) {
  ORBEL_TRY(check_sizes(key, nonce));
  // Without this test the subtraction below would wrap around for short input. Exactly 16 bytes is
  // allowed and stands for an empty plaintext.
  if (sealed.size() < kAes256GcmTagSize) {
    return std::unexpected(error(CryptoError::Kind::InputTooShort,
                                 fmt::format("AES-256-GCM input of {} bytes is shorter than "
                                             "its 16-byte tag",
                                             sealed.size())));
  }
  const auto ciphertext = sealed.first(sealed.size() - kAes256GcmTagSize);
  std::array<std::uint8_t, kAes256GcmTagSize> tag{};
  // Copied out because the control call takes a non-const pointer, while `sealed` is read-only.
  std::copy_n(sealed.end() - kAes256GcmTagSize, kAes256GcmTagSize, tag.begin());

  auto ctx = ORBEL_TRY(start(false, key, nonce));
  ORBEL_TRY(feed(ctx.get(), aad, nullptr));

  std::vector<std::uint8_t> plaintext(ciphertext.size());
  // Until the tag is verified the output is unauthenticated and must not survive a failure.
  auto refuse = [&plaintext](CryptoError e) {
    secure_wipe(plaintext);
    return std::unexpected(std::move(e));
  };
  // Handled by hand rather than with ORBEL_TRY, so that a failure passes through `refuse` and the
  // partial plaintext is wiped.
  auto written = feed(ctx.get(), ciphertext, plaintext.data());
  if (!written) return refuse(written.error());
  // The expected tag must be in place before finalisation, which is the step that compares it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag.size()),
                          tag.data()) != 1) {
    return refuse(backend_error("tag setting"));
  }
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), plaintext.data() + *written, &tail) != 1) {
    // A mismatch is an expected outcome with its own error kind, so the OpenSSL queue is emptied
    // rather than quoted.
    ERR_clear_error();
    return refuse(error(CryptoError::Kind::AuthenticationFailed,
                        "AES-256-GCM authentication failed: wrong key, nonce or associated "
                        "data, or the ciphertext was altered"));
  }
  // Reached only after the tag has matched.
  return plaintext;
}

}  // namespace orbel::core
