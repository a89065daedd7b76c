#include "sharing/share_check_addresses_internal.hpp"

#include <algorithm>
#include <cstddef>
#include <string>

#include "sharing/share_characters.hpp"
#include "sharing/share_html_syntax.hpp"
#include "sharing/share_links.hpp"

namespace orbel::desktop::sharing::check {
namespace {

bool is_special_scheme(std::string_view scheme) {
  return is_word_of("http https ws wss ftp file", lowered_ascii(scheme));
}

// What ends an address with its path.
bool ends_address(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F || std::string_view("\"'`<>").contains(c);
}

// What ends an authority wherever it stands: those, or the authority's own end.
bool ends_authority(char c) { return ends_address(c) || std::string_view("/\\?#").contains(c); }

// What may also end it in code or CSS that holds it ("url(http://...)", "[a, b]").
bool ends_host_in_code(char c) {
  return ends_authority(c) || std::string_view("(),;{}|*^").contains(c);
}

// The end of the run of characters that `ends` does not stop, from `at`: runs met again (a
// second address inside the first's) are not read again.
class RunEnd {
 public:
  explicit RunEnd(bool (*ends)(char)) : ends_(ends) {}
  std::size_t from(std::string_view text, std::size_t at) {
    if (at < begin_ || at > end_) {
      begin_ = at;
      end_ = at;
      last_at_ = npos;
      while (end_ < text.size() && !ends_(text[end_])) {
        if (text[end_] == '@') last_at_ = end_;
        ++end_;
      }
    }
    return end_;
  }
  // Whether an "@" stands in the run at or after `at` (after `from`).
  bool user_info_after(std::size_t at) const { return last_at_ != npos && last_at_ >= at; }

 private:
  bool (*ends_)(char);
  std::size_t begin_ = npos;
  std::size_t end_ = 0;
  std::size_t last_at_ = npos;
};

// An address of the page as a browser follows it, but an IPv6 literal whose brackets a reader
// percent-encoded ("https://%5B2606:4700::1111%5D/") is judged with them decoded, as written.
bool is_local_in_page(std::string_view address) {
  if (!is_local_as_written(address)) return false;
  std::string decoded(address);
  for (std::size_t at = 0; (at = decoded.find("%5", at)) != npos; ++at) {
    const char c = at + 2 < decoded.size() ? lower_ascii(decoded[at + 2]) : '\0';
    if (c == 'b' || c == 'd') decoded.replace(at, 3, c == 'b' ? "[" : "]");
  }
  return decoded == address || is_local_as_written(decoded);
}

// A host and port are at most this long; a longer authority is judged local unread.
constexpr std::size_t kLongestAuthority = 1024;
// Addresses judged in one text before the rest counts as local unread.
constexpr int kMostAddresses = 100'000;

class AddressScan {
 public:
  explicit AddressScan(std::string_view text) : text_(text) {}

  bool find() {
    std::size_t slashes_end = 0;  // "//" up to here belongs to a scheme's address
    for (std::size_t i = 0; i < text_.size(); ++i) {
      const char c = text_[i];
      if (c == ':') {
        std::size_t begin = i;
        while (begin > 0 && is_scheme_char(text_[begin - 1], false)) --begin;
        while (begin < i && !is_ascii_letter(text_[begin])) ++begin;
        if (begin == i || follows_escape(begin)) continue;
        const std::string_view scheme = text_.substr(begin, i - begin);
        std::size_t forward = 0;
        const std::size_t host = after_slashes(i + 1, forward);
        if (forward < 2 && !is_special_scheme(scheme)) continue;
        slashes_end = host;
        if (host >= text_.size() || ends_host_in_code(text_[host])) continue;
        if (judge(scheme, host)) return true;
        continue;
      }
      if (c != '/' || i < slashes_end || i < inside_) continue;
      // "//" and a host: an address of the page's own scheme.
      std::size_t forward = 0;
      const std::size_t host = after_slashes(i, forward);
      slashes_end = host;
      if (forward < 2 || host >= text_.size() || ends_host_in_code(text_[host])) continue;
      const char before = i == 0 ? ' ' : text_[i - 1];
      // After a letter, a digit or a character of a path, "//" is inside a path or a name.
      if (is_ascii_alnum(before) || std::string_view("-._~%$&*+@").contains(before)) continue;
      // A host without a dot after a blank is a comment's word ("//TODO"), not an address.
      const std::string_view name = text_.substr(host, short_.from(text_, host) - host);
      const bool value_start = std::string_view("\"'`(=,").contains(before);
      if (!value_start && !name.contains('.') && !name.starts_with('[')) continue;
      if (judge("https", host)) return true;
    }
    return false;
  }

 private:
  std::size_t after_slashes(std::size_t at, std::size_t& forward) const {
    for (; at < text_.size() && (text_[at] == '/' || text_[at] == '\\'); ++at) {
      forward += text_[at] == '/';
    }
    return at;
  }

  // Whether `at` follows a backslash escape ("\68 ttp:", "\u0068ttp:"): what starts there is
  // the rest of an escaped name, no scheme of the text; the readings that decode the escapes
  // (CSS, JSON) judge the address it spells.
  bool follows_escape(std::size_t at) const {
    std::size_t k = at;
    if (k > 0 && is_html_space(text_[k - 1])) --k;
    for (int digits = 0; digits < 6 && k > 0 && is_hex_digit(text_[k - 1]); ++digits) --k;
    return k > 0 && text_[k - 1] == '\\';
  }

  // The address whose authority begins at `host`, read as the host that stands before a code
  // character and as the whole authority. A URL parser takes a blank into the user info: a word
  // after up to 16 blanks that holds an "@" makes the address local too.
  bool judge(std::string_view scheme, std::size_t host) {
    inside_ = std::max(inside_, address_.from(text_, host));
    if (++judged_ > kMostAddresses) return true;
    const std::size_t whole_end = whole_.from(text_, host);
    if (whole_end - host > kLongestAuthority || whole_.user_info_after(host)) return true;
    std::size_t word = whole_end;
    while (word < text_.size() && word - whole_end < 16 && is_space_or_tab(text_[word])) ++word;
    for (std::size_t k = word; k < text_.size() && k - word < kLongestAuthority; ++k) {
      if (ends_authority(text_[k])) break;
      if (text_[k] == '@') return true;
    }
    auto local_to = [&](std::size_t end) {
      return is_local_in_page(std::string(scheme).append("://").append(text_, host, end - host));
    };
    const std::size_t short_end = short_.from(text_, host);
    return local_to(short_end) || (whole_end != short_end && local_to(whole_end));
  }

  std::string_view text_;
  RunEnd whole_{ends_authority};
  RunEnd short_{ends_host_in_code};
  RunEnd address_{ends_address};
  std::size_t inside_ = 0;  // up to here, a "//" stands inside an address's path
  int judged_ = 0;
};

}  // namespace

bool names_local_address(std::string_view text) {
  return (text.contains(':') || text.contains("//")) && AddressScan(text).find();
}

}  // namespace orbel::desktop::sharing::check
