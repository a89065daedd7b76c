#pragma once
// The operating system's credential store: the one platform seam that the account's credentials
// and the provider keys both go through, each secret named by a service and an account. This
// platform has none: every operation fails.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "orbel/core/base/try.hpp"

namespace orbel::shell {

struct CredentialError {
  enum class Kind { Unavailable, NotFound, Failed };
  Kind kind;
  std::string message;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual std::expected<void, CredentialError> store(std::string_view service,
                                                     std::string_view account,
                                                     std::string_view secret) = 0;
  virtual std::expected<bool, CredentialError> contains(std::string_view service,
                                                        std::string_view account) = 0;
  virtual std::expected<std::string, CredentialError> load(std::string_view service,
                                                           std::string_view account) = 0;
  virtual std::expected<void, CredentialError> remove(std::string_view service,
                                                      std::string_view account) = 0;
  // Whether the store can hold a secret at all. One that cannot has nothing to delete.
  virtual bool persists() const { return true; }
};

// Answers Unavailable to every operation and keeps nothing.
class UnavailableCredentialStore final : public CredentialStore {
 public:
  std::expected<void, CredentialError> store(std::string_view, std::string_view,
                                             std::string_view) override;
  std::expected<bool, CredentialError> contains(std::string_view, std::string_view) override;
  std::expected<std::string, CredentialError> load(std::string_view, std::string_view) override;
  std::expected<void, CredentialError> remove(std::string_view, std::string_view) override;
  bool persists() const override { return false; }
};

// This platform's store (the unavailable one), shared by everyone who asks.
std::shared_ptr<CredentialStore> platform_credential_store();

}  // namespace orbel::shell
