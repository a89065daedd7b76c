/*
 * Decides from a JSON manifest whether a newer version exists and downloads its package. check
 * fetches the manifest from the configured endpoints and passes it to read_update_manifest, which
 * compares versions and returns the entry for one platform. The resulting UpdateInfo goes to
 * download, which checks the package against the signature it carries. An empty optional means no
 * update is due, whereas a failed fetch or an unusable manifest is an error.
 */
#include "orbel/shell/updater.hpp"

#include <fmt/format.h>

#include <charconv>

#include "json_bridge.hpp"

namespace orbel::shell {
namespace {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
};

std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // Build metadata is cut before the search for `-`, as it may contain one: `1.2.0+a-b` is 1.2.0
  // without a pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view pre;
  // The first `-` splits, so later ones stay in the pre-release: `1.0.0-rc-1` has the single
  // identifier `rc-1`.
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    text = text.substr(0, dash);
    if (pre.empty()) return std::nullopt;
  }
  Version v;
  std::uint64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = text.find('.');
    const std::string_view part = i < 2 ? text.substr(0, dot) : text;
    // Three parts are required, so `1.2` fails for want of a second dot, and a leading zero as in
    // `1.02.0` is refused.
    if (part.empty() || (i < 2 && dot == std::string_view::npos) ||
        (part.size() > 1 && part[0] == '0')) {
      return std::nullopt;
    }
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), *parts[i]);
    if (ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
    if (i < 2) text.remove_prefix(dot + 1);
  }
  while (!pre.empty()) {
    const std::size_t dot = pre.find('.');
    const std::string_view id = pre.substr(0, dot);
    if (id.empty()) return std::nullopt;
    v.pre.emplace_back(id);
    if (dot == std::string_view::npos) break;
    pre.remove_prefix(dot + 1);
  }
  return v;
}

bool numeric(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

int compare_pre(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // A version without a pre-release is the newer one: `1.0.0` against `1.0.0-rc.1` gives 1.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] == b[i]) continue;
    const bool an = numeric(a[i]);
    const bool bn = numeric(b[i]);
    if (an && bn) {
      // Digit strings are compared by length first, which orders `9` before `10` and cannot
      // overflow however long they are.
      if (a[i].size() != b[i].size()) return a[i].size() < b[i].size() ? -1 : 1;
      return a[i] < b[i] ? -1 : 1;
    }
    // A numeric identifier sorts below one with other characters, so `1.0.0-1` is older than
    // `1.0.0-rc`.
    if (an != bn) return an ? -1 : 1;
    return a[i] < b[i] ? -1 : 1;
  }
  // All shared identifiers are equal here, so the longer list is newer: `rc` comes before `rc.1`.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

ShellError protocol(std::string message) {
  return shell_error(ShellError::Kind::Protocol, std::move(message));
}

}  // namespace

// Negative when `a` is older, 0 when equal, positive when newer. nullopt means that one of the
// texts is not a version, which callers must keep apart from 0.
std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a);
  auto vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  for (auto [x, y] : {std::pair{va->major, vb->major}, std::pair{va->minor, vb->minor},
                      std::pair{va->patch, vb->patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  return compare_pre(va->pre, vb->pre);
}

std::expected<std::optional<UpdateInfo>, ShellError> read_update_manifest(
    std::string_view manifest_json, std::string_view target, std::string_view current_version) {
  auto parsed = detail::parse_json_object(manifest_json);
  if (!parsed) return std::unexpected(protocol("update manifest: " + parsed.error()));
  const detail::ArgsView view(parsed->as_object());
  const detail::ArgsView* manifest = &view;
  UpdateInfo info;
  auto version = manifest->string("version");
  if (!version) return std::unexpected(protocol("update manifest: missing string `version`"));
  info.version = *version;
  // `notes` and `pub_date` are optional and default to empty; a missing `version`, `url` or
  // `signature` is an error.
  info.notes = manifest->string("notes").value_or("");
  info.pub_date = manifest->string("pub_date").value_or("");
  const auto* platforms = manifest->object("platforms");
  if (platforms == nullptr) {
    return std::unexpected(protocol("update manifest: missing object `platforms`"));
  }
  const auto* entry = detail::ArgsView(*platforms).object(target);
  // The platform entry is checked before the versions are compared, so a manifest without this
  // target is an error even when the program is up to date.
  if (entry == nullptr) {
    return std::unexpected(
        protocol(fmt::format("update manifest: no entry for platform {}", target)));
  }
  const detail::ArgsView platform_view(*entry);
  const detail::ArgsView* platform = &platform_view;
  auto url = platform->string("url");
  auto signature = platform->string("signature");
  if (!url || !signature) {
    return std::unexpected(
        protocol(fmt::format("update manifest: platform {} needs `url` and `signature`", target)));
  }
  info.url = *url;
  info.signature = *signature;
  auto order = compare_versions(info.version, current_version);
  if (!order) {
    return std::unexpected(protocol(fmt::format("update manifest: `{}` or `{}` is not a version",
                                                info.version, current_version)));
  }
  // An equal or older version counts as no update, so a manifest cannot offer a downgrade.
  if (*order <= 0) return std::optional<UpdateInfo>();
  return std::optional<UpdateInfo>(std::move(info));
}

UpdaterPlugin::UpdaterPlugin(UpdaterConfig config, std::string current_version, Fetcher fetch)
    : config_(std::move(config)),
      current_version_(std::move(current_version)),
      fetch_(std::move(fetch)) {}

std::expected<std::optional<UpdateInfo>, ShellError> UpdaterPlugin::check() {
  if (!fetch_) {
    return std::unexpected(
        shell_error(ShellError::Kind::Unavailable, "no HTTP client is configured for the updater"));
  }
  if (config_.endpoints.empty()) {
    return std::unexpected(
        shell_error(ShellError::Kind::InvalidConfig, "the updater has no endpoint"));
  }
  std::optional<ShellError> last;
  for (const auto& endpoint : config_.endpoints) {
    auto body = fetch_(endpoint);
    if (!body) {
      last = body.error();
      continue;
    }
    // Only a failed fetch moves on to the next endpoint. The first body received settles the
    // result, even if its manifest turns out to be invalid.
    return read_update_manifest(*body, config_.target, current_version_);
  }
  // `last` holds a value here: the list is not empty, and the loop ends only after each fetch has
  // failed and stored its error.
  return std::unexpected(*last);
}

std::expected<std::string, ShellError> UpdaterPlugin::download(const UpdateInfo& update) {
  if (!fetch_) {
    return std::unexpected(
        shell_error(ShellError::Kind::Unavailable, "no HTTP client is configured for the updater"));
  }
  // The key is parsed before the fetch, so an unusable one is reported without downloading the
  // package.
  auto key = ORBEL_TRY(parse_minisign_public_key(config_.pubkey));
  auto package = fetch_(update.url);
  if (!package) return std::unexpected(package.error());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(package->data());
  // The signature covers the exact bytes fetched, so verification must come before the return;
  // when it fails, the caller gets the error and no package.
  ORBEL_TRY(verify_minisign(key, update.signature, {bytes, package->size()}));
  return package;
}

std::expected<void, ShellError> UpdaterPlugin::install(const UpdateInfo&) {
  return std::unexpected(shell_error(ShellError::Kind::Unavailable,
                                     "installing updates is not available on this platform"));
}

}  // namespace orbel::shell
