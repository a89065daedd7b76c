#pragma once
// The generated context: every built-in setting of the desktop application in one immutable
// record, built once at start-up and then only read. It holds the configuration (identity, the
// two window records, the security policy, build, packaging and updater settings), the package
// information, the default window icon, the access authority and the front end's asset store.
// Nothing in it is read from a file or the environment at run time.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/asset_store.hpp"
#include "app/capabilities.hpp"
#include "orbel/shell/app.hpp"
#include "orbel/shell/updater.hpp"
#include "orbel/shell/window.hpp"

namespace orbel::desktop {

struct AppIdentity {
  std::string product_name;  // "Kez Orbel"
  std::string version;       // "0.1.64"
  std::string identifier;    // "com.kez.orbel"
};

struct SecuritySettings {
  // The one policy of every page; the shell adds the asset store's script hashes to it.
  std::string content_security_policy;
};

struct BuildSettings {
  std::string dev_url;        // where the front end is served while it is developed
  std::string frontend_dist;  // the built front end, relative to the native project
};

struct PackagingSettings {
  std::vector<std::string> icons;  // not consulted at run time
};

// The updater's plug-in settings. The manifest's host and the public key are build settings
// (CMake cache values ORBEL_UPDATER_HOST and ORBEL_UPDATER_PUBKEY, placeholders by default).
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // one HTTPS address whose path is "/downloads/updater.json"
  std::string pubkey;                  // Base64 of a minisign public-key file, 152 characters
};

struct AppConfig {
  AppIdentity identity;
  std::vector<shell::WindowConfig> windows;  // "main", then "quick-capture"
  SecuritySettings security;
  BuildSettings build;
  PackagingSettings packaging;
  UpdaterSettings updater;  // the only plug-in with settings
};

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // "" when none
  std::string build;        // "" when none

  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

struct PackageInfo {
  std::string name;  // the product name
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// 8-bit RGBA pixels, rows from the top; `rgba` has width * height * 4 bytes and is static.
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

struct GeneratedContext {
  AppConfig config;
  PackageInfo package;
  WindowIcon default_window_icon;  // the application logo, 32 x 32
  AccessAuthority access;
  std::shared_ptr<const AssetStore> assets;
};

// Builds the context around `assets` (the caller passes `embedded_asset_store()`; tests may pass
// a store of their own; null serves nothing). Every value it parses is a constant, so it panics
// only on a fault of the program itself (an unparsable built-in URL, version or window pattern).
// Called once per process, on the context creation thread.
GeneratedContext generate_context(std::shared_ptr<const AssetStore> assets);

// The configuration's window record whose label is exactly `label`, or null.
const shell::WindowConfig* find_window_record(const AppConfig& config, std::string_view label);

// What the shell is built with: identity, windows, policy, the command access list and the
// asset store. Copies; `context` may be dropped afterwards.
shell::Context shell_context(const GeneratedContext& context);

// The updater plugin's settings from the configuration.
shell::UpdaterConfig updater_config(const GeneratedContext& context);

}  // namespace orbel::desktop
