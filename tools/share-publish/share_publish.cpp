// share-publish FILE...  prints, for each file imported as a document, one JSON line:
//   {"file": FILE, "blocks": [the Markdown of each block alone], "rendered": the Markdown of all
//    blocks, "published": the public copy}
// or {"file": FILE, "error": why} when the file cannot be read or imported. The document's title
// is "Notes", so the public copy starts "# Notes" and two line feeds.
//
// Exit status: 0 when every line was written, 2 for a wrong command line.

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "orbel/core/base/fs.hpp"
#include "orbel/core/base/text.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/json/json_writer.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "sharing/share_markdown.hpp"

namespace {

std::string line_of(const std::string& path) {
  std::string out = "{\"file\":";
  orbel::core::write_json_string(out, path);
  auto text = orbel::core::read_file(path);
  std::string error;
  if (!text) {
    error = text.error().to_string();
  } else if (!orbel::core::is_valid_utf8(*text)) {
    error = "not valid UTF-8";
  }
  std::expected<std::vector<orbel::core::Block>, orbel::core::DomainError> blocks;
  if (error.empty()) {
    blocks = orbel::core::parse_markdown_blocks(*text);
    if (!blocks) error = blocks.error().to_string();
  }
  if (!error.empty()) {
    out += ",\"error\":";
    orbel::core::write_json_string(out, error);
    return out + "}\n";
  }
  out += ",\"blocks\":[";
  for (std::size_t k = 0; k < blocks->size(); ++k) {
    if (k > 0) out.push_back(',');
    orbel::core::write_json_string(
        out, orbel::core::render_blocks_markdown(std::span(&(*blocks)[k], 1)));
  }
  orbel::core::Document document;
  document.title = "Notes";
  document.blocks = std::move(*blocks);
  out += "],\"rendered\":";
  orbel::core::write_json_string(out, orbel::core::render_blocks_markdown(document.blocks));
  out += ",\"published\":";
  orbel::core::write_json_string(out,
                                 orbel::desktop::sharing::build_public_share_markdown(document));
  return out + "}\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: share-publish FILE...\n", stderr);
    return 2;
  }
  for (int k = 1; k < argc; ++k) {
    const std::string line = line_of(argv[k]);
    std::fwrite(line.data(), 1, line.size(), stdout);
  }
  return 0;
}
