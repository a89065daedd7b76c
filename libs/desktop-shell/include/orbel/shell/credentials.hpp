#pragma once
// The operating system's credential store. This platform has none: every operation fails.

#include <expected>
#include <string>
#include <string_view>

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
};

// Answers Unavailable to every operation and keeps nothing.
class UnavailableCredentialStore final : public CredentialStore {
 public:
  std::expected<void, CredentialError> store(std::string_view, std::string_view,
                                             std::string_view) override;
  std::expected<bool, CredentialError> contains(std::string_view, std::string_view) override;
  std::expected<std::string, CredentialError> load(std::string_view, std::string_view) override;
  std::expected<void, CredentialError> remove(std::string_view, std::string_view) override;
};

}  // namespace orbel::shell
