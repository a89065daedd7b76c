#pragma once
// A fresh directory for one test.

#include <string>
#include <string_view>

namespace orbel::testing {

// Made with mkdtemp under $TMPDIR (or /tmp when unset or empty) as "<prefix>-XXXXXX"; removed
// with everything in it when the TempDir goes. Removal never follows a link: a link inside is
// removed, not what it points at, and directories a test left without permissions are opened
// up first. Aborts when the directory cannot be made, since no test can go on without it.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "orbel-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory, without a trailing '/'.
  const std::string& path() const noexcept { return path_; }
  // path() + "/" + name.
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

// Removes `path` and, when it is a directory, everything below it, without following links.
// Answers whether everything went (a missing path counts as gone).
bool remove_tree(const std::string& path);

}  // namespace orbel::testing
