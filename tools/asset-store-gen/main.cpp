// orbel-asset-store-gen: turns a built front-end directory into the C++ source of the
// executable's asset tables (see apps/desktop/backend/src/app/asset_store.hpp).
//
//   orbel-asset-store-gen <front-end directory> <output .cpp>
//
// Every regular file below the directory becomes one entry, brotli-compressed at the highest
// quality; every ".js" file adds its hash to the global script hashes, and every inline script of
// an ".html" page adds its hash to that page's list. The directory must hold "index.html", the
// page that every window loads. Runs at build time only; the product never reads the directory.

#include <brotli/encode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "orbel/core/crypto/base64.hpp"
#include "orbel/core/crypto/crypto.hpp"

namespace {

namespace fs = std::filesystem;

struct File {
  std::string path;  // "/" + relative path with forward slashes
  std::string bytes;
  std::string brotli;
};

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "orbel-asset-store-gen: %s\n", message.c_str());
  std::exit(1);
}

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool is_text(std::string_view path) {
  for (std::string_view ext : {".html", ".js", ".mjs", ".css", ".json", ".svg", ".txt", ".map"}) {
    if (path.ends_with(ext)) return true;
  }
  return false;
}

std::string compress(const std::string& bytes, bool text) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  if (out.empty()) out.resize(16);  // the bound is 0 only when it overflows; tiny inputs fit
  std::size_t size = out.size();
  const BROTLI_BOOL ok = BrotliEncoderCompress(
      BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
      bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
      reinterpret_cast<std::uint8_t*>(out.data()));
  if (!ok) fail("brotli compression failed");
  out.resize(size);
  return out;
}

std::string hash_source(std::string_view script) {
  return "'sha256-" + orbel::core::base64_encode(orbel::core::sha256(script)) + "'";
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// The texts of the page's inline scripts: for each <script> start tag without a src attribute,
// the bytes between the end of the start tag and the next "</script" (letter case ignored).
std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while ((pos = html.find('<', pos)) != std::string_view::npos) {
    if (starts_with_nocase(html, pos, "<!--")) {
      const std::size_t end = html.find("-->", pos + 4);
      if (end == std::string_view::npos) break;
      pos = end + 3;
      continue;
    }
    if (!starts_with_nocase(html, pos, "<script") || pos + 7 >= html.size() ||
        !(is_space(html[pos + 7]) || html[pos + 7] == '>' || html[pos + 7] == '/')) {
      ++pos;
      continue;
    }
    // Attributes of the start tag, quotes respected.
    std::size_t i = pos + 7;
    bool has_src = false;
    while (i < html.size() && html[i] != '>') {
      if (is_space(html[i]) || html[i] == '/') {
        ++i;
        continue;
      }
      const std::size_t name_start = i;
      while (i < html.size() && !is_space(html[i]) && html[i] != '=' && html[i] != '>' &&
             html[i] != '/') {
        ++i;
      }
      std::string name(html.substr(name_start, i - name_start));
      std::transform(name.begin(), name.end(), name.begin(), lower);
      if (name == "src") has_src = true;
      while (i < html.size() && is_space(html[i])) ++i;
      if (i < html.size() && html[i] == '=') {
        ++i;
        while (i < html.size() && is_space(html[i])) ++i;
        if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
          const char quote = html[i];
          const std::size_t close = html.find(quote, i + 1);
          if (close == std::string_view::npos) fail("unterminated attribute in a script tag");
          i = close + 1;
        } else {
          while (i < html.size() && !is_space(html[i]) && html[i] != '>') ++i;
        }
      }
    }
    if (i >= html.size()) fail("unterminated script tag");
    const std::size_t body = i + 1;
    std::size_t close = body;
    while ((close = html.find('<', close)) != std::string_view::npos &&
           !starts_with_nocase(html, close, "</script")) {
      ++close;
    }
    if (close == std::string_view::npos) fail("a script element is not closed");
    if (!has_src) out.push_back(html.substr(body, close - body));
    pos = close;
  }
  return out;
}

// A C++ string literal of `bytes`, cut into lines. Printable ASCII stays as it is (but for the
// quote, the backslash and '?'); every other byte is a three-digit octal escape, which can never
// swallow the character after it.
void write_literal(std::ostream& out, std::string_view bytes) {
  constexpr std::size_t kLine = 96;
  std::size_t column = 0;
  out << "\"";
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (column >= kLine) {
      out << "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << ch;
      ++column;
    } else {
      const char digits[] = {'\\', static_cast<char>('0' + ((c >> 6) & 7)),
                             static_cast<char>('0' + ((c >> 3) & 7)),
                             static_cast<char>('0' + (c & 7))};
      out.write(digits, sizeof digits);
      column += 4;
    }
  }
  out << "\"";
}

std::string generate(const std::vector<File>& files) {
  std::ostringstream out;
  out << "// Generated by orbel-asset-store-gen from the front-end directory. Do not edit.\n"
         "#include \"app/asset_store.hpp\"\n\n"
         "// Stored files are longer than the shortest literal length compilers must support.\n"
         "#pragma GCC diagnostic ignored \"-Woverlength-strings\"\n\n"
         "namespace orbel::desktop {\n"
         "namespace {\n\n";
  std::vector<std::string> global;
  std::vector<std::pair<std::string, std::vector<std::string>>> pages;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const File& f = files[i];
    out << "// " << f.path << "\n";
    out << "constexpr char kData" << i << "[] =\n    ";
    write_literal(out, f.brotli);
    out << ";\n\n";
    if (f.path.ends_with(".js")) global.push_back(hash_source(f.bytes));
    if (f.path.ends_with(".html")) {
      std::vector<std::string> hashes;
      for (std::string_view script : inline_scripts(f.bytes)) hashes.push_back(hash_source(script));
      if (!hashes.empty()) pages.emplace_back(f.path, std::move(hashes));
    }
  }
  out << "constexpr AssetEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "    {";
    write_literal(out, files[i].path);
    out << ", std::string_view(kData" << i << ", sizeof kData" << i << " - 1), "
        << files[i].bytes.size() << "u},\n";
  }
  out << "};\n\n";
  // An empty array is ill-formed, so the hash lists always hold a terminator that the spans
  // leave out.
  out << "constexpr std::string_view kGlobalHashes[] = {\n";
  for (const auto& h : global) out << "    \"" << h << "\",\n";
  out << "    \"\"};\n\n";
  for (std::size_t p = 0; p < pages.size(); ++p) {
    out << "constexpr std::string_view kPageHashes" << p << "[] = {\n";
    for (const auto& h : pages[p].second) out << "    \"" << h << "\",\n";
    out << "};\n\n";
  }
  out << "constexpr PageScriptHashes kPages[] = {\n";
  for (std::size_t p = 0; p < pages.size(); ++p) {
    out << "    {";
    write_literal(out, pages[p].first);
    out << ", kPageHashes" << p << "},\n";
  }
  out << "    {\"\", {}}};\n\n";
  out << "}  // namespace\n\n"
         "const AssetTables& embedded_asset_tables() {\n"
         "  static constexpr AssetTables tables{\n"
         "      kEntries,\n"
         "      std::span<const std::string_view>(kGlobalHashes, "
      << global.size()
      << "),\n"
         "      std::span<const PageScriptHashes>(kPages, "
      << pages.size()
      << "),\n"
         "  };\n"
         "  return tables;\n"
         "}\n\n"
         "}  // namespace orbel::desktop\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) fail("usage: orbel-asset-store-gen <front-end directory> <output .cpp>");
  const fs::path root = argv[1];
  const fs::path output = argv[2];
  std::error_code ec;
  if (!fs::is_directory(root, ec)) fail("not a directory: " + root.string());

  std::vector<File> files;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    File f;
    f.path = "/" + fs::relative(it->path(), root, ec).generic_string();
    f.bytes = read_whole(it->path());
    f.brotli = compress(f.bytes, is_text(f.path));
    files.push_back(std::move(f));
  }
  if (ec) fail("cannot walk " + root.string() + ": " + ec.message());
  std::sort(files.begin(), files.end(),
            [](const File& a, const File& b) { return a.path < b.path; });
  if (std::none_of(files.begin(), files.end(),
                   [](const File& f) { return f.path == "/index.html"; })) {
    fail(root.string() + " has no index.html");
  }

  const std::string source = generate(files);
  const fs::path temp = output.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << source;
    out.close();
    if (!out) fail("cannot write " + temp.string());
  }
  fs::rename(temp, output, ec);
  if (ec) fail("cannot rename " + temp.string() + ": " + ec.message());
  return 0;
}
