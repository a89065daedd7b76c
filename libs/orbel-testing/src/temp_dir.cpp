/*
 * Makes a uniquely named directory for a test and deletes it with all its contents when the owning
 * object is destroyed. Deletion walks the tree through directory descriptors, never follows a
 * symbolic link found inside it, and goes on past failures so that as much as possible is removed.
 * An entry that has already vanished counts as removed.
 */
#include "orbel/testing/temp_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace orbel::testing {

namespace {

// Empties the directory open as `dir` (which this call closes), depth first.
bool empty_directory(int dir) {
  DIR* stream = ::fdopendir(dir);
  if (stream == nullptr) {
    ::close(dir);
    return false;
  }
  bool ok = true;
  while (dirent* entry = ::readdir(stream)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      ok = ok && errno == ENOENT;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // A test may have taken away our rights to read or change it.
      ::fchmodat(dir, name, 0700, 0);
      const int child = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // `ok` stands last here and below, so an earlier failure cannot short-circuit the recursion
      // or the removal.
      ok = child >= 0 && empty_directory(child) && ok;
      ok = (::unlinkat(dir, name, AT_REMOVEDIR) == 0 || errno == ENOENT) && ok;
    } else {
      ok = (::unlinkat(dir, name, 0) == 0 || errno == ENOENT) && ok;
    }
  }
  ::closedir(stream);
  return ok;
}

}  // namespace

bool remove_tree(const std::string& path) {
  struct stat st {};
  // A path that does not exist is already the wanted result, so it gives true.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  ::chmod(path.c_str(), 0700);
  const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return false;
  const bool emptied = empty_directory(dir);
  return ::rmdir(path.c_str()) == 0 && emptied;
}

TempDir::TempDir(std::string_view prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp");
  while (templ.size() > 1 && templ.back() == '/') templ.pop_back();
  templ += "/";
  templ += prefix;
  // With TMPDIR "/var/tmp/" and prefix "orbel-xdg" this yields "/var/tmp/orbel-xdg-XXXXXX";
  // mkdtemp then overwrites the six X's in place, so `templ` holds the real name afterwards.
  templ += "-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    std::perror("orbel::testing::TempDir: mkdtemp");
    std::abort();
  }
  path_ = std::move(templ);
}

TempDir::~TempDir() { (void)remove_tree(path_); }

std::string TempDir::operator/(std::string_view name) const {
  std::string joined = path_;
  joined += '/';
  joined += name;
  return joined;
}

}  // namespace orbel::testing
