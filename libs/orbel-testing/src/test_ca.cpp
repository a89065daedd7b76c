/*
 * Builds a throwaway certificate authority and a server certificate signed by it, then writes both
 * certificates and the server's key as PEM files into a temporary directory. The authority's own
 * key stays in memory and is gone once the constructor returns, so nothing more can be signed with
 * it. Any failure panics, so a constructed object has all three files. They disappear with the
 * directory member.
 */
#include "orbel/testing/test_ca.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

#include "orbel/core/base/panic.hpp"

namespace orbel::testing {

namespace {

// Lets unique_ptr free the OpenSSL handles on each way out of the constructor's steps.
struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

// `issuer` is the certificate itself for the authority.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The context gives OpenSSL the certificates from which "hash" and "keyid" values are computed,
  // so the subject's public key and the issuer's key identifier must be in place before those are
  // asked for.
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (extension == nullptr) return false;
  const bool added = X509_add_ext(cert, extension, -1) == 1;
  // X509_add_ext stores a copy, so this one is freed whether or not it was added.
  X509_EXTENSION_free(extension);
  return added;
}

bool set_common_name(X509_NAME* name, const char* common_name) {
  return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                    0) == 1;
}

// A certificate for `key` named `common_name`, valid from an hour ago for a day, with the
// issuer's name and extensions still to add.
Cert new_certificate(EVP_PKEY* key, const char* common_name, long serial) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  // X.509 versions count from zero: 2 means version 3, the one that allows extensions.
  bool ok = X509_set_version(cert.get(), 2) == 1;
  ok = ok && ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) == 1;
  // Starting an hour back tolerates a small clock difference between the two sides.
  ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr;
  ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) != nullptr;
  ok = ok && X509_set_pubkey(cert.get(), key) == 1;
  ok = ok && set_common_name(X509_get_subject_name(cert.get()), common_name);
  return ok ? std::move(cert) : nullptr;
}

// `what` is passed untyped to `write`, which must cast it back to the type it expects, so each
// writer has to be paired with the matching pointer.
void write_file(const std::string& path, bool (*write)(FILE*, void*), void* what) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) orbel::panic("test CA: could not create " + path);
  const bool written = write(file, what);
  // The file is closed before the result is judged, because buffered bytes may only fail to reach
  // the disk at that point.
  if (std::fclose(file) != 0 || !written) orbel::panic("test CA: could not write " + path);
}

}  // namespace

TestCertificateAuthority::TestCertificateAuthority() : dir_("orbel-test-ca") {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) orbel::panic("test CA: could not make its keys");

  Cert ca = new_certificate(ca_key.get(), "Orbel Test CA", 1);
  bool ok = ca != nullptr;
  // Subject and issuer are the same name, which makes this certificate self-issued.
  ok = ok && X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get())) == 1;
  ok = ok && add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  ok = ok && add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be added before the server certificate is made: its "keyid:always" extension copies this
  // identifier and fails if the issuer has none.
  ok = ok && add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  ok = ok && X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0;
  if (!ok) orbel::panic("test CA: could not make the authority's certificate");

  Cert server = new_certificate(server_key.get(), "127.0.0.1", 2);
  ok = server != nullptr;
  ok = ok && X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get())) == 1;
  ok = ok && add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  ok = ok && add_extension(server.get(), ca.get(), NID_key_usage,
                           "critical,digitalSignature,keyEncipherment");
  ok = ok && add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  ok = ok && add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  ok = ok && add_extension(server.get(), ca.get(), NID_subject_alt_name,
                           "IP:127.0.0.1,IP:::1,DNS:localhost");
  // Signing comes last, since the signature covers the names and extensions set above. It uses the
  // authority's key, not the server's.
  ok = ok && X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0;
  if (!ok) orbel::panic("test CA: could not make the server's certificate");

  ca_file_ = dir_ / "ca.pem";
  server_cert_file_ = dir_ / "server.pem";
  server_key_file_ = dir_ / "server-key.pem";
  // These lambdas capture nothing, so they convert to the plain function pointer that write_file
  // takes.
  auto write_cert = [](FILE* file, void* cert) {
    return PEM_write_X509(file, static_cast<X509*>(cert)) == 1;
  };
  auto write_key = [](FILE* file, void* key) {
    return PEM_write_PrivateKey(file, static_cast<EVP_PKEY*>(key), nullptr, nullptr, 0, nullptr,
                                nullptr) == 1;
  };
  write_file(ca_file_, write_cert, ca.get());
  write_file(server_cert_file_, write_cert, server.get());
  write_file(server_key_file_, write_key, server_key.get());
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

}  // namespace orbel::testing
