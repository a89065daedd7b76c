/*
 * Decides which service origins and URLs the account code accepts and where its files live. An
 * origin comes from the environment and falls back to the built-in value when the variable is
 * unset, malformed or blank. The URL policy is a separate check on an already parsed URL. The code
 * keeps no state of its own between calls.
 */
#include "account/config.hpp"

#include <chrono>
#include <cstdlib>

#include "orbel/core/base/fs.hpp"
#include "orbel/core/crypto/crypto.hpp"

namespace orbel::desktop::account {
namespace {

// The length of the blank at the start of `text`, 0 when there is none.
std::size_t leading_blank(std::string_view text) {
  if (text.empty()) return 0;
  const auto c = static_cast<unsigned char>(text[0]);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  auto is = [&](std::string_view seq) { return text.starts_with(seq) ? seq.size() : 0; };
  for (std::string_view seq :
       {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
        "\xE2\x81\x9F", "\xE3\x80\x80"}) {
    if (auto n = is(seq)) return n;
  }
  // U+2000..U+200A are E2 80 80..E2 80 8A, so only the third byte needs a range test.
  if (text.size() >= 3 && text.starts_with("\xE2\x80") &&
      static_cast<unsigned char>(text[2]) >= 0x80 && static_cast<unsigned char>(text[2]) <= 0x8A) {
    return 3;
  }
  return 0;
}

// Tries the last 1, 2 and 3 bytes and accepts a tail only when one blank fills it exactly. For
// text ending in C2 A0 the 1-byte tail A0 is no blank but the 2-byte tail is, so 2 is returned.
std::size_t trailing_blank(std::string_view text) {
  for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
    const auto tail = text.substr(text.size() - n);
    if (leading_blank(tail) == n) return n;
  }
  return 0;
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t need = c < 0x80                     ? 0
                             : (c >= 0xC2 && c <= 0xDF) ? 1
                             : (c >= 0xE0 && c <= 0xEF) ? 2
                             : (c >= 0xF0 && c <= 0xF4) ? 3
                                                        : 4;
    // A lead byte that fits no class gives 4 and fails. A longer sequence needs i + need < size:
    // E4 at the last index of a 5-byte text gives 4 + 2 >= 5, so the loop below does not read past
    // the end.
    if (need == 4 || i + need >= text.size() + (need == 0 ? 1 : 0)) return need == 0;
    for (std::size_t k = 1; k <= need; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += need + 1;
  }
  return true;
}

}  // namespace

UnixClock system_unix_clock() {
  return []() -> std::optional<std::uint64_t> {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    if (seconds < 0) return std::nullopt;
    return static_cast<std::uint64_t>(seconds);
  };
}

std::string_view trim_unicode_blanks(std::string_view text) {
  while (auto n = leading_blank(text)) text.remove_prefix(n);
  while (auto n = trailing_blank(text)) text.remove_suffix(n);
  return text;
}

std::string read_service_origin(std::string_view variable, std::string_view built_in) {
  const char* value = std::getenv(std::string(variable).c_str());
  if (value == nullptr) return std::string(built_in);
  const std::string_view text(value);
  if (!valid_utf8(text) || trim_unicode_blanks(text).empty()) return std::string(built_in);
  return std::string(text);
}

bool check_service_url(const net::Url& url, bool allow_loopback_http, bool require_root_path,
                       bool allow_query) {
  if (!url.username.empty() || !url.password.empty()) return false;
  if (url.query && !allow_query) return false;
  if (url.fragment) return false;
  if (url.host.empty()) return false;
  if (require_root_path && url.path != "/") return false;
  if (url.scheme == "https") return true;
  // Plain http needs both the flag and a loopback host; a scheme other than these two ends here as
  // false.
  return url.scheme == "http" && allow_loopback_http && net::url_host_is_loopback_address(url);
}

std::string account_channel_directory(const std::string& app_data_dir,
                                      std::string_view service_name) {
  // The default name keeps app data itself as its directory. For another name the hash gives a
  // path component of 64 hex digits, whatever characters the name holds.
  if (service_name == kDefaultAccountServiceName) return app_data_dir;
  return app_data_dir + "/account-channels/" + core::sha256_hex(service_name);
}

AccountResult<void> sync_directory(const std::string& directory) {
  if (!core::fsync_directory(core::default_fs(), directory)) {
    return std::unexpected(AccountErrorKind::StateUnavailable);
  }
  return {};
}

}  // namespace orbel::desktop::account
