// SHA-256 over OpenSSL's EVP digest interface.
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/base/panic.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace orbel::core {

namespace {

// Fetched once: an implicit fetch per call costs a provider lookup under a lock. The object is
// shared by all threads for the life of the process.
const EVP_MD* sha256_md() {
  // The first caller fetches while concurrent callers wait for the static to be initialised. A
  // failed fetch is kept as null and not tried again.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
  if (md == nullptr) orbel::panic("SHA-256 is not available from the crypto library");
  return md;
}

[[noreturn]] void digest_failed(const char* step) {
  // Empties the calling thread's OpenSSL error queue, which the failed step may have filled.
  ERR_clear_error();
  orbel::panic(std::string("SHA-256 failed in ") + step);
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  unsigned int size = 0;
  // The reported size must match the array, so a digest of another length cannot be returned with
  // zero padding.
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, sha256_md(), nullptr) != 1 ||
      size != out.size()) {
    digest_failed("EVP_Digest");
  }
  return out;
}

Sha256Digest sha256(std::string_view data) { return sha256(byte_span(data)); }

std::string sha256_hex(std::span<const std::uint8_t> data) { return hex_lower(sha256(data)); }

std::string sha256_hex(std::string_view data) { return hex_lower(sha256(byte_span(data))); }

// Owns the OpenSSL context. EVP_MD_CTX_free accepts null, so destroying a Context whose ctx was
// never set is fine.
struct Sha256::Context {
  EVP_MD_CTX* ctx = nullptr;
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->ctx = EVP_MD_CTX_new();
  if (context_->ctx == nullptr) digest_failed("EVP_MD_CTX_new");
  // Initialising here lets update, or even finish, be called straight after construction.
  if (EVP_DigestInit_ex2(context_->ctx, sha256_md(), nullptr) != 1) {
    digest_failed("EVP_DigestInit_ex2");
  }
}

// The destructor and moves are defined here because unique_ptr needs the complete Context to
// delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  // Moving from a Sha256 leaves context_ null, so this check stands before the first dereference.
  if (!context_) orbel::panic("Sha256 used after it was moved from");
  if (EVP_DigestUpdate(context_->ctx, data.data(), data.size()) != 1) {
    digest_failed("EVP_DigestUpdate");
  }
}

void Sha256::update(std::string_view data) { update(byte_span(data)); }

Sha256Digest Sha256::finish() {
  if (!context_) orbel::panic("Sha256 used after it was moved from");
  Sha256Digest out{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context_->ctx, out.data(), &size) != 1 || size != out.size()) {
    digest_failed("EVP_DigestFinal_ex");
  }
  // A finalised context takes no more data until it is initialised again. Because of this step a
  // second finish without an update returns the digest of empty input, not the previous digest.
  if (EVP_DigestInit_ex2(context_->ctx, sha256_md(), nullptr) != 1) {
    digest_failed("EVP_DigestInit_ex2");
  }
  return out;
}

}  // namespace orbel::core
