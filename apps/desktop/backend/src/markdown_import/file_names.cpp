#include "markdown_import/file_names.hpp"

namespace orbel::desktop::markdown_import {
namespace {

// The length of the well-formed prefix of a UTF-8 sequence starting at `i` (0 when the byte
// there cannot start one), and whether the whole sequence is there.
struct SequenceScan {
  std::size_t length = 0;
  bool complete = false;
};

SequenceScan scan_sequence(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(i);
  std::size_t needed = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0x80) return {1, true};
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, false};
  }
  std::size_t length = 1;
  for (std::size_t k = 0; k < needed; ++k) {
    const std::size_t at = i + 1 + k;
    if (at >= text.size()) return {length, false};
    const unsigned char next = byte(at);
    if (next < low || next > high) return {length, false};
    low = 0x80;
    high = 0xBF;
    ++length;
  }
  return {length, true};
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const SequenceScan scan = scan_sequence(bytes, i);
    if (scan.complete) {
      out.append(bytes.substr(i, scan.length));
      i += scan.length;
    } else {
      out.append("\xEF\xBF\xBD");
      i += scan.length == 0 ? 1 : scan.length;
    }
  }
  return out;
}

std::string_view path_file_name(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == ".." || name == "/") return {};
  return name;
}

std::string_view file_stem(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return file_name;
  return file_name.substr(0, dot);
}

}  // namespace orbel::desktop::markdown_import
