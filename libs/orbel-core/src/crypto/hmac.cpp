// HMAC-SHA-256 over OpenSSL's EVP_MAC interface.
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/base/panic.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace orbel::core {

namespace {

// Computes an HMAC-SHA-256 tag in one call through OpenSSL. The HMAC algorithm is fetched on first
// use and shared by later calls, while each call makes a context of its own and frees it through
// MacCtxFree. A failing OpenSSL step ends in a panic, not in an error result.
EVP_MAC* hmac_mac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) orbel::panic("HMAC is not available from the crypto library");
  return mac;
}

[[noreturn]] void mac_failed(const char* step) {
  ERR_clear_error();
  orbel::panic(std::string("HMAC-SHA-256 failed in ") + step);
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* ctx) const noexcept { EVP_MAC_CTX_free(ctx); }
};

}  // namespace

HmacSha256Tag hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(hmac_mac()));
  if (!ctx) mac_failed("EVP_MAC_CTX_new");

  // The parameter constructor takes a non-const pointer, hence a local array and not a literal.
  // The parameter only points at the array, which must therefore live until EVP_MAC_init has read
  // it.
  char digest_name[] = "SHA2-256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_end(),
  };
  // A null key pointer means "keep the previous key" to OpenSSL, so the empty key must still be
  // passed as a valid pointer.
  static const std::uint8_t kNoKey = 0;
  const std::uint8_t* key_bytes = key.empty() ? &kNoKey : key.data();
  if (EVP_MAC_init(ctx.get(), key_bytes, key.size(), params) != 1) mac_failed("EVP_MAC_init");
  if (EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1) mac_failed("EVP_MAC_update");

  HmacSha256Tag out{};
  std::size_t size = 0;
  // A tag of any other length counts as a failure, since a short one would leave zeros at the end
  // of out.
  if (EVP_MAC_final(ctx.get(), out.data(), &size, out.size()) != 1 || size != out.size()) {
    mac_failed("EVP_MAC_final");
  }
  return out;
}

}  // namespace orbel::core
