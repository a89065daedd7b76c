// md2blocks FILE          prints the stored JSON of each block parsed from FILE, one a line
// md2blocks --render FILE prints the Markdown rendering of those blocks
//
// Exit status: 0 on success, 1 when FILE cannot be read or does not parse (the reason on
// stderr), 2 for a wrong command line.

#include <openssl/crypto.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "orbel/core/base/fs.hpp"
#include "orbel/core/markdown/markdown.hpp"
#include "orbel/core/document/model.hpp"
#include "orbel/core/base/text.hpp"

namespace {

constexpr std::size_t kSlice = std::size_t{1} << 20;

int usage() {
  std::fputs("usage: md2blocks [--render] FILE\n", stderr);
  return 2;
}

int fail(const std::string& path, const std::string& reason) {
  std::fprintf(stderr, "md2blocks: %s: %s\n", path.c_str(), reason.c_str());
  return 1;
}

bool write_all(std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
}

}  // namespace

int main(int argc, char** argv) {
  // Blocks are hashed with SHA-256 and nothing else: the crypto library need not read its
  // configuration or register every cipher and digest name, which is most of a small run.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ADD_ALL_CIPHERS |
                          OPENSSL_INIT_NO_ADD_ALL_DIGESTS,
                      nullptr);
  bool render = false;
  std::string path;
  bool have_path = false;
  for (int k = 1; k < argc; ++k) {
    const std::string_view arg = argv[k];
    if (arg == "--render" && !render) {
      render = true;
    } else if (!have_path && !arg.starts_with("-")) {
      path = std::string(arg);
      have_path = true;
    } else {
      return usage();
    }
  }
  if (!have_path) return usage();

  auto text = orbel::core::read_file(path);
  if (!text) return fail(path, text.error().to_string());
  // Blocks are stored as JSON, which holds UTF-8 only.
  if (!orbel::core::is_valid_utf8(*text)) return fail(path, "not valid UTF-8");
  auto blocks = orbel::core::parse_markdown_blocks(*text);
  if (!blocks) return fail(path, blocks.error().to_string());

  bool written = true;
  if (render) {
    written = write_all(orbel::core::render_blocks_markdown(*blocks));
  } else {
    // Written a slice at a time, each block released once written, so that the output never
    // stands whole in memory beside the blocks.
    std::string out;
    for (orbel::core::Block& block : *blocks) {
      orbel::core::write_json(out, block);
      out.push_back('\n');
      block = orbel::core::Block{};
      if (out.size() >= kSlice) {
        written = written && write_all(out);
        out.clear();
      }
    }
    written = written && write_all(out);
  }
  if (!written || std::fflush(stdout) != 0) {
    std::fputs("md2blocks: cannot write the output\n", stderr);
    return 1;
  }
  return 0;
}
