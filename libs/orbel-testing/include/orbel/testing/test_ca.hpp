#pragma once
// A certificate authority made for one test, and a server certificate it signed, so that TLS
// fakes are verified the way real servers are: a client trusts the authority's PEM file and
// keeps every check on.

#include <string>

#include "orbel/testing/temp_dir.hpp"

namespace orbel::testing {

class TestCertificateAuthority {
 public:
  // Makes a P-256 authority ("Orbel Test CA") and a P-256 server certificate for 127.0.0.1, ::1
  // and localhost that it signed, both valid from an hour ago for a day, and writes them as PEM
  // files into a directory of their own. Panics on any failure: the test cannot go on.
  TestCertificateAuthority();
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  // The authority's certificate, for a client's trust store.
  const std::string& ca_file() const noexcept { return ca_file_; }
  // The server's certificate and its private key, for a server.
  const std::string& server_cert_file() const noexcept { return server_cert_file_; }
  const std::string& server_key_file() const noexcept { return server_key_file_; }

 private:
  TempDir dir_;
  std::string ca_file_;
  std::string server_cert_file_;
  std::string server_key_file_;
};

}  // namespace orbel::testing
