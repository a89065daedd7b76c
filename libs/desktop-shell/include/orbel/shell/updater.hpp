#pragma once
// The "updater" plugin: reads the update manifest, verifies the package's minisign signature and
// answers that installing is unavailable on this platform. Fetching goes through a seam, so the
// application's HTTP client (or a test) supplies the bytes.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/shell/minisign.hpp"
#include "orbel/shell/plugin.hpp"

namespace orbel::shell {

struct UpdaterConfig {
  std::vector<std::string> endpoints;   // manifest URLs, tried in order
  std::string pubkey;                   // Base64 of the minisign public-key file
  std::string target = "linux-x86_64";  // the manifest's platform key for this build
};

// An update that the manifest offers for this platform.
struct UpdateInfo {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // Base64 of the minisign signature file
};

// Reads a manifest {"version", "notes"?, "pub_date"?, "platforms": {target: {"signature", "url"}}}.
// Answers the update when its version is newer than `current_version` (semantic versions), nothing
// when it is not; Protocol for a manifest of the wrong shape or one without `target`.
std::expected<std::optional<UpdateInfo>, ShellError> read_update_manifest(
    std::string_view manifest_json, std::string_view target, std::string_view current_version);

// Compares two semantic versions ("1.2.3", "1.2.3-beta.1"; a leading "v" is allowed). Nothing when
// either does not parse.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

class UpdaterPlugin : public Plugin {
 public:
  // Answers the bytes at a URL.
  using Fetcher = std::function<std::expected<std::string, ShellError>(const std::string& url)>;

  // Without a fetcher every check answers Unavailable.
  UpdaterPlugin(UpdaterConfig config, std::string current_version, Fetcher fetch = {});

  std::string_view name() const override { return "updater"; }

  // Fetches the manifest from the first endpoint that answers and reads it.
  std::expected<std::optional<UpdateInfo>, ShellError> check();
  // Fetches the package and verifies its signature against the configured key; answers the bytes.
  std::expected<std::string, ShellError> download(const UpdateInfo& update);
  // Always Unavailable: this platform installs no update in place.
  std::expected<void, ShellError> install(const UpdateInfo& update);

 private:
  UpdaterConfig config_;
  std::string current_version_;
  Fetcher fetch_;
};

}  // namespace orbel::shell
