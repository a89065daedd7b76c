/*
 * Turns a request path into an asset body with its MIME type and, for .html files, a content
 * security policy. serve_asset cleans the path, tries its candidates against the provider in order
 * and labels the hit through mime_type_for. An .html hit also has the provider's script hashes for
 * that file merged into the policy by policy_with_script_hashes. Nothing is kept between calls.
 */
#include "orbel/shell/assets.hpp"

#include <array>

namespace orbel::shell {

std::string_view mime_type_for(std::string_view path) {
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr std::array<Entry, 16> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  // The dot is part of each suffix, so "/app.mjs" cannot match ".js"; the comparison is
  // case-sensitive.
  for (const auto& e : kTypes) {
    if (path.ends_with(e.ext)) return e.type;
  }
  return "application/octet-stream";
}

// Hashes are inserted verbatim, so each must already be a complete source expression, quotes
// included.
std::string policy_with_script_hashes(std::string_view policy,
                                      const std::vector<std::string>& hashes) {
  if (hashes.empty()) return std::string(policy);
  std::string joined;
  for (const auto& h : hashes) {
    joined += ' ';
    joined += h;
  }
  // Find a directive named exactly "script-src" among the ';'-separated directives.
  std::size_t start = 0;
  while (start < policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::size_t name_start = start;
    while (name_start < end && policy[name_start] == ' ') ++name_start;
    std::string_view directive = policy.substr(name_start, end - name_start);
    // The trailing space keeps longer names such as "script-src-elem" from matching.
    if (directive == "script-src" || directive.starts_with("script-src ")) {
      // Insert before trailing spaces: "script-src 'self' ; img-src *" with hash H becomes
      // "script-src 'self' H ; img-src *".
      std::size_t insert_at = end;
      while (insert_at > name_start && policy[insert_at - 1] == ' ') --insert_at;
      std::string out(policy.substr(0, insert_at));
      out += joined;
      out += policy.substr(insert_at);
      return out;
    }
    start = end + 1;
  }
  // No script-src was found, so one is appended. Trailing separators go first to avoid an empty
  // directive, and an empty policy yields just the new directive.
  std::string out(policy);
  while (!out.empty() && (out.back() == ' ' || out.back() == ';')) out.pop_back();
  if (!out.empty()) out += "; ";
  out += "script-src 'self'";
  out += joined;
  return out;
}

std::optional<AssetResponse> serve_asset(const AssetProvider& assets, std::string_view policy,
                                         std::string_view request_path) {
  std::string_view path = request_path;
  if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos) {
    path = path.substr(0, cut);
  }
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  const std::string wanted = "/" + std::string(path);

  std::string found_path;
  std::optional<std::string> body;
  // For "/docs?x=1" this tries "/docs", "/docs/index.html", then "/index.html". The last lets
  // client-side routes load the start page, so nullopt means even that is absent.
  for (const std::string& candidate :
       {wanted, (wanted.ends_with('/') ? wanted : wanted + "/") + "index.html",
        std::string("/index.html")}) {
    body = assets.get(candidate);
    if (body) {
      found_path = candidate;
      break;
    }
  }
  if (!body) return std::nullopt;

  AssetResponse response;
  // Use the path that matched, not the one requested: "/docs" may have been answered by an HTML
  // page.
  response.mime_type = std::string(mime_type_for(found_path));
  if (found_path.ends_with(".html")) {
    response.content_security_policy =
        policy_with_script_hashes(policy, assets.script_hashes(found_path));
  }
  response.path = std::move(found_path);
  response.body = std::move(*body);
  return response;
}

}  // namespace orbel::shell
