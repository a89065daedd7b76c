#pragma once
// A file system for tests that hands every step to the real one: a test double derives from it
// and overrides only the steps it changes (a write cut short, a rival's file put in place).

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "orbel/core/base/fs.hpp"

namespace orbel::testing {

class ForwardingFs : public core::Fs {
 public:
  std::expected<std::unique_ptr<core::WritableFile>, core::FsError> create_exclusive(
      const std::string& path, std::uint32_t mode) override {
    return base_.create_exclusive(path, mode);
  }
  std::expected<std::unique_ptr<core::WritableFile>, core::FsError> open_append(
      const std::string& path, std::uint32_t mode) override {
    return base_.open_append(path, mode);
  }
  std::expected<std::string, core::FsError> read_file(const std::string& path,
                                                      std::uint64_t max_bytes) override {
    return base_.read_file(path, max_bytes);
  }
  std::expected<void, core::FsError> rename(const std::string& from,
                                            const std::string& to) override {
    return base_.rename(from, to);
  }
  std::expected<void, core::FsError> rename_no_replace(const std::string& from,
                                                       const std::string& to) override {
    return base_.rename_no_replace(from, to);
  }
  std::expected<void, core::FsError> link(const std::string& existing,
                                          const std::string& new_path) override {
    return base_.link(existing, new_path);
  }
  std::expected<void, core::FsError> unlink(const std::string& path) override {
    return base_.unlink(path);
  }
  std::expected<void, core::FsError> mkdir(const std::string& path, std::uint32_t mode) override {
    return base_.mkdir(path, mode);
  }
  std::expected<void, core::FsError> rmdir(const std::string& path) override {
    return base_.rmdir(path);
  }
  std::expected<void, core::FsError> sync_dir(const std::string& path) override {
    return base_.sync_dir(path);
  }

 protected:
  core::PosixFs base_;
};

}  // namespace orbel::testing
