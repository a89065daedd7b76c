/*
 * Builds and inspects on-disk states through the standard library and plain POSIX calls rather
 * than the store's own file-system object, so set-up and checks are neither counted nor failed
 * when a test injects faults there. place turns an Intruder into a real entry at a path and relies
 * on put_file for the regular files it needs. The reading helpers give a missing path back as an
 * ordinary value, so the caller has to assert on what it expects.
 */
#pragma once
// Small helpers for the workspace profile tests: a temporary directory and ways to put files,
// links and FIFOs where managed entries are expected.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "orbel/testing/temp_dir.hpp"

namespace orbel::desktop::workspace_profiles::testing {

using TempDir = orbel::testing::TempDir;

// Makes missing parent directories first and replaces earlier content completely, so the same path
// can be written twice.
inline void put_file(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A file that cannot be opened reads as an empty string, just like an empty file; where the
// difference matters, check that the entry exists as well.
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat looks at the entry itself and does not follow it, so a dangling symlink counts as
// existing.
inline bool exists_entry(const std::string& path) {
  struct stat info{};
  return ::lstat(path.c_str(), &info) == 0;
}

// What can stand where a managed file or directory should be.
enum class Intruder { SymlinkToFile, SymlinkToDirectory, DanglingSymlink, Fifo, Directory, File };

inline const char* intruder_name(Intruder intruder) {
  switch (intruder) {
    case Intruder::SymlinkToFile: return "symlink to a file";
    case Intruder::SymlinkToDirectory: return "symlink to a directory";
    case Intruder::DanglingSymlink: return "dangling symlink";
    case Intruder::Fifo: return "FIFO";
    case Intruder::Directory: return "directory";
    case Intruder::File: return "regular file";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers that check
  // switches can point out an enumerator that was added but not named here.
  return "?";
}

// Puts `intruder` at `path`; targets of links are made beside it.
inline void place(Intruder intruder, const std::string& path) {
  // Links and FIFOs do not create their parents, so a nested path such as "profiles/guest" needs
  // "profiles" made first.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  switch (intruder) {
    case Intruder::SymlinkToFile:
      put_file(path + ".target", "{}");
      std::filesystem::create_symlink(path + ".target", path);
      break;
    case Intruder::SymlinkToDirectory:
      std::filesystem::create_directories(path + ".target");
      std::filesystem::create_directory_symlink(path + ".target", path);
      break;
    case Intruder::DanglingSymlink:
      // The target is never created: the link itself exists, but following it finds nothing.
      std::filesystem::create_symlink(path + ".nowhere", path);
      break;
    case Intruder::Fifo:
      // mkfifo reports failure by its return value, not by an exception; going on would run the
      // test without its intruder.
      if (::mkfifo(path.c_str(), 0600) != 0) std::abort();
      break;
    case Intruder::Directory:
      std::filesystem::create_directories(path);
      break;
    case Intruder::File:
      put_file(path, "x");
      break;
  }
}

// The names in `directory`, sorted.
inline std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code error;
  // With the error code overload a directory that cannot be opened yields no entries, so the
  // result is an empty list instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no specified order; sorting lets callers compare with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace orbel::desktop::workspace_profiles::testing
