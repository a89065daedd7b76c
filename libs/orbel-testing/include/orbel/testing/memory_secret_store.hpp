#pragma once
// An operating system's credential store that works, in memory: what a platform with one would
// give the stores built over the seam. Not thread-safe; a test drives it from one thread.

#include <map>
#include <string>
#include <string_view>

#include "orbel/shell/credentials.hpp"

namespace orbel::testing {

class MemorySecretStore final : public shell::CredentialStore {
 public:
  using Error = shell::CredentialError;

  std::expected<void, Error> store(std::string_view service, std::string_view account,
                                   std::string_view secret) override {
    secrets[key(service, account)] = std::string(secret);
    return {};
  }
  std::expected<bool, Error> contains(std::string_view service, std::string_view account) override {
    return secrets.contains(key(service, account));
  }
  std::expected<std::string, Error> load(std::string_view service,
                                         std::string_view account) override {
    auto found = secrets.find(key(service, account));
    if (found == secrets.end()) return std::unexpected(Error{Error::Kind::NotFound, "no secret"});
    return found->second;
  }
  std::expected<void, Error> remove(std::string_view service, std::string_view account) override {
    if (secrets.erase(key(service, account)) == 0) {
      return std::unexpected(Error{Error::Kind::NotFound, "no secret"});
    }
    return {};
  }

  // "service/account" of every secret held.
  static std::string key(std::string_view service, std::string_view account) {
    return std::string(service) + "/" + std::string(account);
  }
  std::map<std::string, std::string> secrets;
};

}  // namespace orbel::testing
