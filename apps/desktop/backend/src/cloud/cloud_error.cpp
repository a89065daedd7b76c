/*
 * Turns a CloudError into the code and text to show, and cleans text that comes from the service.
 * cloud_error_code and cloud_error_message return the fields of a CloudRejected unchanged, so the
 * sanitize functions have to run before service text is put into one. classify_cloud_mirror_error
 * reads the same error as a decision: a state ends the mirror task, an empty result leaves it for
 * a later run.
 */
#include "cloud/cloud_error.hpp"

#include <algorithm>

#include "orbel/core/base/text.hpp"

namespace orbel::desktop::cloud {

namespace {

constexpr std::string_view kRejectedDefaultCode = "ORBEL_CLOUD_REQUEST_REJECTED";
constexpr std::string_view kRejectedDefaultMessage = "Cloud 请求被拒绝";
constexpr std::size_t kMaxCodeBytes = 100;
constexpr std::size_t kMaxMessageChars = 500;

// Takes a decoded character, not a byte: 0x80 to 0x9F also occur as continuation bytes inside
// ordinary UTF-8 text, so a test on raw bytes would damage Chinese characters.
bool is_control(char32_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

}  // namespace

std::string clean_cloud_text(std::string_view text) {
  std::string out;
  // A UTF-8 character takes at most 4 bytes, so 500 kept ones fit in 2000 bytes however long the
  // input is.
  out.reserve(std::min(text.size(), kMaxMessageChars * 4));
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size() && kept < kMaxMessageChars;) {
    const auto decoded = core::decode_utf8_at(text, i);
    // Bytes that are not UTF-8 are dropped one by one, as control characters are.
    const std::size_t length = decoded ? decoded->length : 1;
    if (decoded && !is_control(decoded->scalar)) {
      // Copies the whole sequence, so the cut falls between characters. Dropped ones do not count:
      // after 3 control characters and 600 letters, the first 500 letters remain.
      out.append(text.substr(i, length));
      ++kept;
    }
    i += length;
  }
  return out;
}

std::string sanitize_cloud_error_code(const std::optional<std::string>& code) {
  if (!code || code->empty() || code->size() > kMaxCodeBytes) {
    return std::string(kRejectedDefaultCode);
  }
  for (const char c : *code) {
    // One bad byte replaces the whole code instead of being stripped: "NOT-FOUND" becomes the
    // default code, not "NOTFOUND".
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return std::string(kRejectedDefaultCode);
    }
  }
  return *code;
}

std::string sanitize_cloud_error_message(const std::optional<std::string>& message) {
  if (!message) return std::string(kRejectedDefaultMessage);
  std::string cleaned = clean_cloud_text(*message);
  if (cleaned.empty()) return std::string(kRejectedDefaultMessage);
  return cleaned;
}

std::string cloud_error_code(const CloudError& error) {
  struct Visitor {
    // All account kinds share this code; the difference between them survives in
    // cloud_error_message.
    std::string operator()(const CloudAccountError&) const { return "ORBEL_ACCOUNT_UNAVAILABLE"; }
    std::string operator()(const CloudUnavailable&) const { return "ORBEL_CLOUD_UNAVAILABLE"; }
    std::string operator()(const CloudInvalidResponse&) const {
      return "ORBEL_CLOUD_INVALID_RESPONSE";
    }
    std::string operator()(const CloudRejected& rejected) const { return rejected.code; }
  };
  return std::visit(Visitor{}, error);
}

std::string cloud_error_message(const CloudError& error) {
  struct Visitor {
    std::string operator()(const CloudAccountError& account) const {
      return std::string(account::account_error_message(account.kind));
    }
    std::string operator()(const CloudUnavailable&) const {
      return "Cloud 暂时不可用；本地资料不受影响";
    }
    std::string operator()(const CloudInvalidResponse&) const {
      return "Cloud 返回了无法识别的响应；本地资料不受影响";
    }
    std::string operator()(const CloudRejected& rejected) const { return rejected.message; }
  };
  return std::visit(Visitor{}, error);
}

std::optional<storage::SourceCloudMirrorState> classify_cloud_mirror_error(const CloudError& error,
                                                                           bool trash) {
  using State = storage::SourceCloudMirrorState;
  const auto* rejected = std::get_if<CloudRejected>(&error);
  if (rejected == nullptr) return std::nullopt;
  // Tested before the status, so a 410 with this code gives RemoteDeleted, not Detached.
  if (rejected->code == "ORBEL_MIRROR_REMOTE_DELETED") return State::RemoteDeleted;
  // A 410 on a trash passes this line and, without a code matched below, ends as Protected in the
  // 4xx range.
  if (rejected->status == 410 && !trash) return State::Detached;
  if (rejected->code == "ORBEL_MIRROR_PROTECTED" || rejected->code == kLocalSourceChangedCode ||
      rejected->code == "ORBEL_MIRROR_SOURCE_CONFLICT") {
    return State::Protected;
  }
  const auto s = rejected->status;
  // These three have to leave before the 4xx test, which would make them final.
  if (s == 408 || s == 425 || s == 429) return std::nullopt;
  if (s >= 400 && s <= 499) return State::Protected;
  return std::nullopt;
}

std::string describe_cloud_error(const CloudError& error) {
  struct Visitor {
    std::string operator()(const CloudAccountError& account) const {
      return "Account(" + std::string(account::account_error_code(account.kind)) + ")";
    }
    std::string operator()(const CloudUnavailable&) const { return "Unavailable"; }
    std::string operator()(const CloudInvalidResponse&) const { return "InvalidResponse"; }
    std::string operator()(const CloudRejected& r) const {
      return "Rejected(" + r.code + ", " + std::to_string(r.status) + ", " + r.message + ")";
    }
  };
  return std::visit(Visitor{}, error);
}

}  // namespace orbel::desktop::cloud
