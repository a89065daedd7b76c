/*
 * Serves the front-end files from constant compressed tables and supplies the script hashes for
 * their policy. The constructor checks the path order once, and get then depends on it for its
 * binary search. The store copies only the table's spans, so the returned hashes are new strings
 * while iterate hands out views of the stored data.
 */
#include "app/asset_store.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>

#include "orbel/core/crypto/base64.hpp"
#include "orbel/core/crypto/crypto.hpp"
#include "orbel/core/base/panic.hpp"

namespace orbel::desktop {

AssetStore::AssetStore(const AssetTables& tables) : tables_(tables) {
  // Negating the comparison also catches two equal paths, not just a descending pair. An empty
  // table or a single entry passes.
  const auto unordered = std::adjacent_find(
      tables_.entries.begin(), tables_.entries.end(),
      [](const AssetEntry& a, const AssetEntry& b) { return !(a.path < b.path); });
  if (unordered != tables_.entries.end()) {
    orbel::panic("asset store entries are not in ascending path order");
  }
}

std::optional<std::string> AssetStore::get(std::string_view path) const {
  const auto it = std::lower_bound(
      tables_.entries.begin(), tables_.entries.end(), path,
      [](const AssetEntry& entry, std::string_view wanted) { return entry.path < wanted; });
  if (it == tables_.entries.end() || it->path != path) return std::nullopt;

  std::string out(it->size, '\0');
  // Holds the room in the buffer on entry and the number of bytes written on return. Data longer
  // than the recorded size fails for lack of room; shorter data decodes but is caught by the size
  // comparison.
  std::size_t decoded = out.size();
  const BrotliDecoderResult result = BrotliDecoderDecompress(
      it->brotli.size(), reinterpret_cast<const std::uint8_t*>(it->brotli.data()), &decoded,
      reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != it->size) return std::nullopt;
  return out;
}

void AssetStore::iterate(
    const std::function<void(std::string_view path, std::string_view stored)>& visit) const {
  for (const AssetEntry& entry : tables_.entries) visit(entry.path, entry.brotli);
}

std::vector<std::string> AssetStore::script_hashes(std::string_view page_path) const {
  std::vector<std::string> out;
  for (const PageScriptHashes& page : tables_.page_hashes) {
    if (page.page != page_path) continue;
    for (std::string_view hash : page.hashes) out.emplace_back(hash);
  }
  for (std::string_view hash : tables_.global_hashes) out.emplace_back(hash);
  return out;
}

std::shared_ptr<const AssetStore> embedded_asset_store() {
  // A function-local static is initialized once even when several threads make the first call
  // together.
  static const std::shared_ptr<const AssetStore> store =
      std::make_shared<const AssetStore>(embedded_asset_tables());
  return store;
}

std::string script_hash_source(std::string_view script) {
  const core::Sha256Digest digest = core::sha256(script);
  return "'sha256-" + core::base64_encode(digest) + "'";
}

}  // namespace orbel::desktop
