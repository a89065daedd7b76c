/*
 * Reads and writes whole files as raw bytes through C stdio, where a file that cannot be opened
 * reads as an empty string, just as an empty file does.
 */
#include "orbel/testing/files.hpp"

#include <cstdio>

namespace orbel::testing {

std::string read_file(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return {};
  std::string bytes;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, n);
  std::fclose(file);
  return bytes;
}

bool write_file(const std::string& path, std::string_view bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose runs first so that the file is closed even after a short write, and its own failure
  // counts because it flushes buffered bytes.
  return std::fclose(file) == 0 && written;
}

}  // namespace orbel::testing
