#pragma once
// The web front end as the executable carries it: one brotli-compressed entry per file of the
// built front-end directory, in constant tables that the build generates, with the script hashes
// that the content security policy needs. Nothing is decompressed ahead of time and nothing
// decompressed is kept: each request decompresses its asset anew.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "orbel/shell/assets.hpp"

namespace orbel::desktop {

// One stored file. `path` is "/" and the file's path below the front-end directory, with forward
// slashes; `brotli` its bytes, brotli-compressed; `size` the length of the decompressed bytes.
struct AssetEntry {
  std::string_view path;
  std::string_view brotli;
  std::size_t size = 0;
};

// The inline-script hashes of one page, by the page's store path.
struct PageScriptHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

// The constant tables of a store. `entries` are in ascending byte order of their paths (the
// lookup relies on it). Each hash is a quoted policy source "'sha256-{base64}'". `global_hashes`
// hold one hash per script module (".js" file), in entry order; `page_hashes` the hashes of the
// inline scripts of each page that has any, in the order the scripts stand in the page.
struct AssetTables {
  std::span<const AssetEntry> entries;
  std::span<const std::string_view> global_hashes;
  std::span<const PageScriptHashes> page_hashes;
};

// The tables the build generated from the front-end directory.
const AssetTables& embedded_asset_tables();

// The asset provider that the shell serves pages from.
class AssetStore final : public shell::AssetProvider {
 public:
  // `tables` and everything they point to must outlive the store (the generated tables are
  // static). Panics when the entries are not in ascending path order.
  explicit AssetStore(const AssetTables& tables);

  // The decompressed bytes under `path` (exact match, "/" first); nothing when the path is not in
  // the store, or when its data does not decompress to exactly the recorded size.
  std::optional<std::string> get(std::string_view path) const override;
  // Every (path, compressed bytes) pair, in path order.
  void iterate(const std::function<void(std::string_view path, std::string_view stored)>& visit)
      const override;
  // The page's own hashes (none for a path without an entry), then every global hash.
  std::vector<std::string> script_hashes(std::string_view page_path) const override;

  std::size_t size() const { return tables_.entries.size(); }
  std::span<const std::string_view> global_script_hashes() const { return tables_.global_hashes; }
  std::span<const PageScriptHashes> page_script_hashes() const { return tables_.page_hashes; }

 private:
  AssetTables tables_;
};

// The store over `embedded_asset_tables()`, made once and shared.
std::shared_ptr<const AssetStore> embedded_asset_store();

// The quoted policy source for a script whose exact bytes are `script`:
// "'sha256-" + Base64 of its SHA-256 + "'".
std::string script_hash_source(std::string_view script);

}  // namespace orbel::desktop
