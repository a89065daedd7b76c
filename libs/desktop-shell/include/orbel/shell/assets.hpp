#pragma once
// The front end's asset store, served the way the application's pages expect: lookup rules, MIME
// type, and the content security policy with the store's script hashes on ".html" answers.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orbel::shell {

// The store, as the application hands it to the shell. Paths begin with "/".
class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // The decompressed bytes under `path`, or nothing when the path is absent or does not decompress.
  virtual std::optional<std::string> get(std::string_view path) const = 0;
  // Every (path, stored bytes) pair.
  virtual void iterate(
      const std::function<void(std::string_view path, std::string_view stored)>& visit) const = 0;
  // The page's own script hashes (none for a path without an entry), then the global ones. Each
  // is a quoted policy source such as "'sha256-...'".
  virtual std::vector<std::string> script_hashes(std::string_view page_path) const = 0;
};

struct AssetResponse {
  std::string path;  // the store path that answered
  std::string body;
  std::string mime_type;
  std::optional<std::string> content_security_policy;  // for ".html" answers
};

// Serves `request_path` (a URL path, maybe with a query or fragment): the query is dropped and an
// empty path means "index.html"; the path is tried, then the path + "/index.html", then
// "/index.html". Nothing only when "/index.html" itself is missing.
std::optional<AssetResponse> serve_asset(const AssetProvider& assets, std::string_view policy,
                                         std::string_view request_path);

// `policy` with `hashes` added to its script-src directive; a policy without one gains
// "script-src 'self' {hashes}". Unchanged when `hashes` is empty.
std::string policy_with_script_hashes(std::string_view policy,
                                      const std::vector<std::string>& hashes);

// The MIME type for a path's extension; "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view path);

}  // namespace orbel::shell
