#pragma once
// The one error of every cloud integration call, the code and Chinese message each kind shows,
// the cleaning of what the service says about itself, and the sorting of a failed mirror upload
// or trash into a final mirror state or a later retry.
//
// Text from the service is never shown as sent: a code survives only in its strict form, a
// message only without control characters and within 500 characters.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "account/errors.hpp"
#include "orbel/storage/sources/cloud_mirror_repository.hpp"

namespace orbel::desktop::cloud {

struct CloudAccountError {
  account::AccountErrorKind kind = account::AccountErrorKind::NotConfigured;
  friend bool operator==(const CloudAccountError&, const CloudAccountError&) = default;
};
struct CloudUnavailable {
  friend bool operator==(const CloudUnavailable&, const CloudUnavailable&) = default;
};
struct CloudInvalidResponse {
  friend bool operator==(const CloudInvalidResponse&, const CloudInvalidResponse&) = default;
};
struct CloudRejected {
  std::string code;
  std::string message;
  std::uint16_t status = 0;
  friend bool operator==(const CloudRejected&, const CloudRejected&) = default;
};

using CloudError =
    std::variant<CloudAccountError, CloudUnavailable, CloudInvalidResponse, CloudRejected>;

template <class T>
using CloudResult = std::expected<T, CloudError>;

inline constexpr std::string_view kExchangeFailedCode = "ORBEL_INTEGRATION_EXCHANGE_FAILED";
inline constexpr std::string_view kExchangeFailedMessage = "Cloud 集成授权失败";
inline constexpr std::string_view kLocalSourceChangedCode = "ORBEL_LOCAL_SOURCE_CHANGED";
inline constexpr std::string_view kLocalSourceChangedMessage =
    "本地资料原文件已变化，未上传到 Cloud";
inline constexpr std::string_view kLocalSourceMissingCode = "ORBEL_LOCAL_SOURCE_MISSING";
inline constexpr std::string_view kLocalSourceMissingMessage = "本地资料已移除，已取消 Cloud 上传";

std::string cloud_error_code(const CloudError& error);
std::string cloud_error_message(const CloudError& error);

// The service's `error`: kept when 1 to 100 bytes of A-Z, 0-9 and '_', else (or when missing)
// "ORBEL_CLOUD_REQUEST_REJECTED".
std::string sanitize_cloud_error_code(const std::optional<std::string>& code);
// The service's `message` without C0, DEL and C1 characters, cut after 500 kept characters;
// "Cloud 请求被拒绝" when missing or nothing is kept.
std::string sanitize_cloud_error_message(const std::optional<std::string>& message);
// The same cleaning for any text of the service shown to the front end (names, titles, file
// names, types); an empty result stays empty.
std::string clean_cloud_text(std::string_view text);

// The final mirror state a failure leaves, or none when a later run is to try again.
std::optional<storage::SourceCloudMirrorState> classify_cloud_mirror_error(const CloudError& error,
                                                                           bool trash);

// For test output: "Account(ACCOUNT_LOGIN_REQUIRED)", "Unavailable", "Rejected(CODE, 403)".
std::string describe_cloud_error(const CloudError& error);

}  // namespace orbel::desktop::cloud
