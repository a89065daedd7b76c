/*
 * Supplies a credential store whose four operations all fail with the same Unavailable error,
 * whatever their arguments. platform_credential_store hands out one shared instance of it.
 */
#include "orbel/shell/credentials.hpp"

namespace orbel::shell {
namespace {

CredentialError unavailable() {
  return {CredentialError::Kind::Unavailable,
          "the operating system's credential store is not available on this platform"};
}

}  // namespace

std::expected<void, CredentialError> UnavailableCredentialStore::store(std::string_view,
                                                                       std::string_view,
                                                                       std::string_view) {
  return std::unexpected(unavailable());
}

// Fails instead of returning false, so a caller can tell "no store" from "no such entry".
std::expected<bool, CredentialError> UnavailableCredentialStore::contains(std::string_view,
                                                                          std::string_view) {
  return std::unexpected(unavailable());
}

std::expected<std::string, CredentialError> UnavailableCredentialStore::load(std::string_view,
                                                                             std::string_view) {
  return std::unexpected(unavailable());
}

std::expected<void, CredentialError> UnavailableCredentialStore::remove(std::string_view,
                                                                        std::string_view) {
  return std::unexpected(unavailable());
}

}  // namespace orbel::shell

namespace orbel::shell {

std::shared_ptr<CredentialStore> platform_credential_store() {
  // A function-local static is built once, on first use, even when several threads arrive
  // together; later calls share that object.
  static const std::shared_ptr<CredentialStore> store = std::make_shared<UnavailableCredentialStore>();
  return store;
}

}  // namespace orbel::shell
