#pragma once
// An exclusive advisory lock on one file (flock), for what only one process may use at a time.
// The kernel drops it with the last descriptor of its open file, so a killed process leaves no
// lock behind; the descriptor is close-on-exec, so no child keeps it after its exec.

#include <expected>
#include <optional>
#include <string>

#include "orbel/shell/error.hpp"

namespace orbel::shell {

class FileLock {
 public:
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();  // releases the lock

  const std::string& path() const { return path_; }

 private:
  friend std::expected<std::optional<FileLock>, ShellError> try_lock_file(const std::string&);
  FileLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_ = -1;
  std::string path_;
};

// Takes the lock on `path` without waiting, creating the file (empty, 0600) when it is missing;
// the file is never written. The directory must be a private one of ours: another user's entry
// there, a link or an entry of the wrong type is replaced first, as the single-instance plugin
// replaces its own lock file. Answers the lock; nothing when another open of the file holds it
// (another process, or another lock of this one); Io naming the path and the system's error when
// the file cannot be created, opened or locked (a read-only or full file system, a directory in
// its place, a file system without locks).
std::expected<std::optional<FileLock>, ShellError> try_lock_file(const std::string& path);

}  // namespace orbel::shell
