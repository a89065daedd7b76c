#pragma once
// URLs of the two web schemes, http and https, parsed as the WHATWG URL standard parses them:
// leading and trailing C0 controls and spaces dropped, tabs and line breaks removed, "\" read as
// "/", IPv4 hosts in every numeric form ("127.1", "0x7f.1", "2130706433"), IPv6 hosts with an
// embedded IPv4 tail, international domain names through UTS #46 (ICU), percent-encoding of the
// path, query, fragment and user info, "." and ".." segments resolved, default ports dropped.
// Any other scheme is refused: nothing here talks to one.
//
// Also the application/x-www-form-urlencoded parser and serializer of the same standard.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orbel::net {

struct Url {
  enum class HostKind : std::uint8_t { Domain, Ipv4, Ipv6 };

  std::string scheme;  // "http" or "https"
  std::string username;
  std::string password;
  std::string host;  // serialized: a lower-case domain, a dotted IPv4, or "[...]" IPv6
  HostKind host_kind = HostKind::Domain;
  std::optional<std::uint16_t> port;  // absent when none was given or it is the default
  std::string path = "/";             // always starts with "/"
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  // The serialized URL ("href").
  std::string href() const;
  // The port, or the scheme's default (80 or 443).
  std::uint16_t effective_port() const;
  // scheme "://" host [":" port]
  std::string origin() const;

  friend bool operator==(const Url&, const Url&) = default;
};

// Parses `input`, relative to `base` when given. Nothing for a failure (a URL the standard
// refuses, or one of another scheme).
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The IPv4 address a parsed host names, as a 32-bit number; nothing for other host kinds.
std::optional<std::uint32_t> url_ipv4_address(const Url& url);
// Whether the host is an IPv4 address of 127.0.0.0/8 or the IPv6 address ::1.
bool url_host_is_loopback_address(const Url& url);

// application/x-www-form-urlencoded: "+" is a space, percent escapes decoded (invalid ones kept
// as they are), empty pieces between "&" skipped, a piece without "=" a name with an empty value.
// Bytes that are not UTF-8 after decoding become U+FFFD as in the standard.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);
// The serializer: names and values UTF-8 encoded, space as "+", every byte outside
// ALPHA / DIGIT / "*" / "-" / "." / "_" percent-encoded, pairs joined by "&".
std::string serialize_form_urlencoded(
    const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace orbel::net
