/*
 * Gathers the application's compile-time constants into one record and hands parts of it to the
 * shell. `generate_context` fills the configuration from the constants and the two window record
 * functions, and passes URLs and the version through parsers that panic on bad text. The icon is
 * drawn by `make_icon` during compilation and is only pointed to. Afterwards `shell_context` and
 * `updater_config` copy out what the shell and the updater need, while `find_window_record`
 * returns a pointer into the configuration itself.
 */
#include "app/generated_context.hpp"

#include <curl/curl.h>

#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include "orbel/core/base/panic.hpp"

#ifndef KEZ_ORBEL_UPDATER_HOST
#error "KEZ_ORBEL_UPDATER_HOST must be set by the build"
#endif
#ifndef KEZ_ORBEL_UPDATER_PUBKEY
#error "KEZ_ORBEL_UPDATER_PUBKEY must be set by the build"
#endif

namespace orbel::desktop {

namespace {

constexpr std::string_view kProductName = "Kez Orbel";
constexpr std::string_view kVersion = "0.1.64";
constexpr std::string_view kIdentifier = "com.kez.orbel";

constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; connect-src ipc: http://ipc.localhost; img-src 'self' asset: "
    "http://asset.localhost data: blob:; style-src 'self' 'unsafe-inline'";
// Pins the exact policy text: an edit that changes its length stops the build until this number is
// changed too.
static_assert(kContentSecurityPolicy.size() == 149);

constexpr std::string_view kDevUrl = "http://127.0.0.1:1420/";
constexpr std::string_view kFrontendDist = "../dist";
constexpr std::string_view kUpdaterHost = KEZ_ORBEL_UPDATER_HOST;
constexpr std::string_view kUpdaterPubkey = KEZ_ORBEL_UPDATER_PUBKEY;
static_assert(kUpdaterPubkey.size() == 152,
              "a minisign public-key file in Base64 is 152 characters");

// The application logo: a blue orb with a light highlight on a transparent ground. Computed at
// compile time on a doubled grid, so pixel centres are whole numbers.
constexpr std::uint32_t kIconSide = 32;
using IconPixels = std::array<std::uint8_t, kIconSide * kIconSide * 4>;

// Distances are in half pixels from the centre (32, 32), so the orb's radius 27 is 13.5 pixels;
// the highlight is centred on (22, 22) with radius 4.5 pixels. Pixel (0, 0) gives cx = cy = -31,
// and 1922 > 729 leaves it transparent. Pixel (10, 10) gives 242 <= 729 and hx = hy = -1, so it
// takes the highlight colour. Pixel (16, 16) has hx = hy = 11, and 242 > 81 keeps it blue.
constexpr IconPixels make_icon() {
  IconPixels px{};
  for (std::uint32_t y = 0; y < kIconSide; ++y) {
    for (std::uint32_t x = 0; x < kIconSide; ++x) {
      const int cx = static_cast<int>(2 * x + 1) - 32;
      const int cy = static_cast<int>(2 * y + 1) - 32;
      const int hx = static_cast<int>(2 * x + 1) - 22;
      const int hy = static_cast<int>(2 * y + 1) - 22;
      std::array<std::uint8_t, 4> rgba{0, 0, 0, 0};
      if (cx * cx + cy * cy <= 27 * 27) rgba = {0x2f, 0x5b, 0xea, 0xff};
      if (cx * cx + cy * cy <= 27 * 27 && hx * hx + hy * hy <= 9 * 9) {
        rgba = {0x9d, 0xb8, 0xff, 0xff};
      }
      // Four bytes per pixel, row after row: x = 1, y = 2 starts at (2 * 32 + 1) * 4 = 260.
      const std::size_t at = (static_cast<std::size_t>(y) * kIconSide + x) * 4;
      for (std::size_t i = 0; i < 4; ++i) px[at + i] = rgba[i];
    }
  }
  return px;
}

// Must keep static storage, because the context's icon holds a span over these bytes and not a
// copy.
constexpr IconPixels kIcon = make_icon();

shell::WindowConfig main_window_record() {
  shell::WindowConfig w;
  // `find_or_recreate_main_window` searches for this label, so it has to equal `kMainWindowLabel`.
  w.label = "main";
  w.url = "index.html";
  w.title = "Kez Orbel";
  w.width = 1320;
  w.height = 860;
  w.min_width = 920;
  w.min_height = 640;
  w.create = true;
  w.center = true;
  w.visible = false;  // revealed once the front end is ready
  w.focused = true;
  w.decorations = true;
  w.resizable = true;
  w.maximizable = true;
  w.minimizable = true;
  w.closable = true;
  w.always_on_top = false;
  w.skip_taskbar = false;
  w.drag_drop_enabled = false;  // drops reach the page
  return w;
}

shell::WindowConfig quick_capture_window_record() {
  shell::WindowConfig w;
  w.label = "quick-capture";
  // Loads the same page as the main window; the query string is what tells the two apart.
  w.url = "index.html?window=quick-capture";
  w.title = "Kez Orbel Quick Capture";
  w.width = 620;
  w.height = 360;
  w.create = false;  // built on demand by the quick-capture runtime
  w.center = true;
  w.visible = false;
  w.focused = false;
  w.decorations = false;
  w.resizable = false;
  w.maximizable = false;
  w.minimizable = false;
  w.closable = true;
  w.always_on_top = true;
  w.skip_taskbar = true;
  w.drag_drop_enabled = true;
  return w;
}

// A built-in URL must parse; the text is kept as written.
std::string parse_builtin_url(std::string_view text) {
  CURLU* url = curl_url();
  if (url == nullptr) orbel::panic("out of memory parsing a built-in URL");
  // curl needs a terminated C string, which a string_view does not promise.
  const std::string owned(text);
  const CURLUcode set = curl_url_set(url, CURLUPART_URL, owned.c_str(), 0);
  char* scheme = nullptr;
  const bool ok = set == CURLUE_OK &&
                  curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
                  (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
  // Reached on failure too; `curl_free` accepts the null left when no scheme was read.
  curl_free(scheme);
  curl_url_cleanup(url);
  if (!ok) orbel::panic("built-in URL does not parse: " + owned);
  return owned;
}

// Accepts plain decimal digits only. "0" passes, "01" is refused for its leading zero, "64x"
// because parsing stops before the end, and a value above 64 bits because `from_chars` reports it
// out of range. A sign is refused as well, since the target is unsigned.
std::optional<std::uint64_t> parse_version_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Checks a dot-separated list whose parts are non-empty and hold ASCII letters, digits or '-'.
// "rc.1" passes, "rc..1" fails on its empty middle part. For "rc." `start` becomes 3, the text's
// length, where `substr` still gives an empty part and so a refusal.
bool valid_identifiers(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      const bool ok =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// "major.minor.patch", then optionally "-" and a pre-release and "+" and build metadata.
SemanticVersion parse_builtin_version(std::string_view text) {
  // Does not return; the declared result type only lets callers write `return bad()`.
  const auto bad = [text]() -> SemanticVersion {
    orbel::panic("built-in version is not a semantic version: " + std::string(text));
  };
  std::string_view rest = text;
  SemanticVersion v;
  // Build metadata is cut off before '-' is searched for, because it may contain '-' itself: in
  // "1.0.0+a-b" the other order would take "b" for a pre-release.
  if (const std::size_t plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(v.build)) return bad();
    rest = rest.substr(0, plus);
  }
  // The first '-' splits, so later ones stay in the pre-release: "1.0.0-a-b" gives "a-b".
  if (const std::size_t dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(v.pre_release)) return bad();
    rest = rest.substr(0, dash);
  }
  std::array<std::uint64_t*, 3> parts = {&v.major, &v.minor, &v.patch};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return bad();
    // For the last number `dot` is npos, so this takes all that is left.
    const auto number = parse_version_number(rest.substr(0, dot));
    if (!number) return bad();
    *parts[i] = *number;
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view();
  }
  return v;
}

}  // namespace

GeneratedContext generate_context(std::shared_ptr<const AssetStore> assets) {
  GeneratedContext context;
  AppConfig& config = context.config;
  config.identity = {std::string(kProductName), std::string(kVersion), std::string(kIdentifier)};
  config.windows.push_back(main_window_record());
  config.windows.push_back(quick_capture_window_record());
  config.security.content_security_policy = std::string(kContentSecurityPolicy);
  config.build.dev_url = parse_builtin_url(kDevUrl);
  config.build.frontend_dist = std::string(kFrontendDist);
  config.packaging.icons = {"icons/icon.ico"};
  // The build supplies only the host; scheme and path are added here. A host that makes the URL
  // unparsable panics when the context is generated, not when updates are first sought.
  config.updater.endpoints = {
      parse_builtin_url("https://" + std::string(kUpdaterHost) + "/downloads/updater.json")};
  config.updater.pubkey = std::string(kUpdaterPubkey);
  context.assets = std::move(assets);

  context.package.name = std::string(kProductName);
  // Parsed from the same constant as the identity's version text, so the two cannot disagree.
  context.package.version = parse_builtin_version(kVersion);
  context.package.authors = "";
  context.package.description = "Local-first desktop client for Kez Orbel";
  context.package.package_name = "poq-jlfpk-swavqpt";

  context.default_window_icon = {kIconSide, kIconSide, kIcon};
  context.access = build_access_authority();
  return context;
}

// The pointer refers into `config.windows` and dangles once that vector reallocates or is
// destroyed. With duplicate labels the first record wins.
const shell::WindowConfig* find_window_record(const AppConfig& config, std::string_view label) {
  for (const shell::WindowConfig& w : config.windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

// The version goes over as the identity's text, not the parsed form, and of the access authority
// only `commands` is passed on.
shell::Context shell_context(const GeneratedContext& context) {
  shell::Context out;
  out.identifier = context.config.identity.identifier;
  out.product_name = context.config.identity.product_name;
  out.version = context.config.identity.version;
  out.windows = context.config.windows;
  out.content_security_policy = context.config.security.content_security_policy;
  out.access = context.access.commands;
  out.assets = context.assets;
  return out;
}

shell::UpdaterConfig updater_config(const GeneratedContext& context) {
  shell::UpdaterConfig out;
  out.endpoints = context.config.updater.endpoints;
  out.pubkey = context.config.updater.pubkey;
  return out;
}

}  // namespace orbel::desktop
