// The multi-step file operations, written only against the Fs seam.
#include "orbel/core/base/fs.hpp"

#include "orbel/core/base/random.hpp"

#include <cerrno>

namespace orbel::core {

namespace {

std::unexpected<FsError> refuse(FsErrorKind kind, std::string_view op, std::string_view path,
                                std::string_view detail) {
  return std::unexpected(fs_check_error(kind, op, path, detail));
}

std::unexpected<FsError> refuse_kind(FileKind found, FileKind wanted, std::string_view op,
                                     const std::string& path) {
  switch (found) {
    case FileKind::Missing: return std::unexpected(fs_os_error(ENOENT, op, path));
    case FileKind::Symlink:
      return refuse(FsErrorKind::Symlink, op, path, "is a symbolic link");
    default: break;
  }
  if (wanted == FileKind::Directory) {
    return refuse(FsErrorKind::NotDirectory, op, path, "not a directory");
  }
  return refuse(FsErrorKind::NotRegularFile, op, path, "not a regular file");
}

// Succeeds when the entry at `path` is of kind `wanted` (Regular or Directory).
std::expected<void, FsError> require_kind(std::string_view op, const std::string& path,
                                          FileKind wanted) {
  auto kind = ORBEL_TRY(classify_path(path));
  if (kind != wanted) return refuse_kind(kind, wanted, op, path);
  return {};
}

std::string random_token() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint8_t bytes[16];
  secure_random_fill(bytes);
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

// The no-replace move, reporting through `to_created` whether `to` now names the file (true
// also when the link + unlink fallback failed only at its unlink).
std::expected<void, FsError> move_no_replace(Fs& fs, const std::string& from,
                                             const std::string& to, bool& to_created) {
  to_created = false;
  auto moved = fs.rename_no_replace(from, to);
  if (moved) {
    to_created = true;
    return {};
  }
  if (moved.error().kind != FsErrorKind::Unsupported) return moved;

  // Without RENAME_NOREPLACE, link(2) is the atomic "create only if absent"; it cannot move a
  // directory.
  auto kind = ORBEL_TRY(classify_path(from));
  if (kind == FileKind::Directory) return moved;
  ORBEL_TRY(fs.link(from, to));
  to_created = true;
  return fs.unlink(from);
}

enum class Publish { Replace, NoReplace };

// Write to a temporary beside `path`, make it durable, then publish it under `path`.
std::expected<void, FsError> write_via_temp(Fs& fs, std::string_view op, const std::string& path,
                                            std::string_view bytes, std::uint32_t mode,
                                            std::string_view temp_token, Publish how) {
  ORBEL_TRY(check_path(op, path));
  std::string_view name = file_name_of(path);
  if (name.empty()) return refuse(FsErrorKind::InvalidPath, op, path, "path has no file name");
  if (temp_token.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return refuse(FsErrorKind::InvalidPath, op, path, "temporary name token is not a name");
  }

  const std::string dir = parent_of(path);
  ORBEL_TRY(require_kind(op, dir, FileKind::Directory));

  auto target = ORBEL_TRY(classify_path(path));
  if (target != FileKind::Missing) {
    if (how == Publish::NoReplace) {
      return refuse(FsErrorKind::AlreadyExists, op, path, "target already exists");
    }
    if (target != FileKind::Regular) return refuse_kind(target, FileKind::Regular, op, path);
  }

  // Same directory as the target, so the rename never crosses a file system.
  std::string temp(path.substr(0, path.size() - name.size()));
  temp += '.';
  temp += name;
  temp += ".tmp-";
  temp += temp_token.empty() ? random_token() : std::string(temp_token);

  // An exclusive create that fails made nothing of ours, so nothing is removed then.
  auto file = ORBEL_TRY(fs.create_exclusive(temp, mode));

  auto abandon = [&](FsError error) -> std::expected<void, FsError> {
    file.reset();
    (void)fs.unlink(temp);  // best effort: the name is unique, a leftover blocks nothing
    return std::unexpected(std::move(error));
  };
  WritableFile& out = *file;
  if (auto ok = out.set_mode(mode); !ok) return abandon(ok.error());
  if (auto ok = out.append(bytes); !ok) return abandon(ok.error());
  if (auto ok = out.sync(); !ok) return abandon(ok.error());
  if (auto ok = out.close(); !ok) return abandon(ok.error());

  if (how == Publish::Replace) {
    if (auto ok = fs.rename(temp, path); !ok) return abandon(ok.error());
  } else {
    bool published = false;
    if (auto ok = move_no_replace(fs, temp, path, published); !ok) {
      if (!published) return abandon(ok.error());
      // Linked but not unlinked: the target is complete; the temporary is only a leftover.
      (void)fs.unlink(temp);
    }
  }
  return fs.sync_dir(dir);
}

}  // namespace

std::expected<void, FsError> atomic_replace(Fs& fs, const std::string& path,
                                            std::string_view bytes, std::uint32_t mode,
                                            std::string_view temp_token) {
  return write_via_temp(fs, "atomic_replace", path, bytes, mode, temp_token, Publish::Replace);
}

std::expected<void, FsError> write_new_file(Fs& fs, const std::string& path,
                                            std::string_view bytes, std::uint32_t mode,
                                            std::string_view temp_token) {
  return write_via_temp(fs, "write_new_file", path, bytes, mode, temp_token, Publish::NoReplace);
}

std::expected<void, FsError> rename_no_replace(Fs& fs, const std::string& from,
                                               const std::string& to) {
  ORBEL_TRY(check_path("rename", from));
  ORBEL_TRY(check_path("rename", to));
  bool to_created = false;
  return move_no_replace(fs, from, to, to_created);
}

std::expected<void, FsError> hard_link(Fs& fs, const std::string& existing,
                                       const std::string& new_path) {
  ORBEL_TRY(check_path("link", existing));
  ORBEL_TRY(check_path("link", new_path));
  ORBEL_TRY(require_kind("link", existing, FileKind::Regular));
  return fs.link(existing, new_path);
}

std::expected<void, FsError> remove_file(Fs& fs, const std::string& path) {
  ORBEL_TRY(require_kind("remove_file", path, FileKind::Regular));
  return fs.unlink(path);
}

std::expected<void, FsError> remove_empty_dir(Fs& fs, const std::string& path) {
  ORBEL_TRY(require_kind("remove_empty_dir", path, FileKind::Directory));
  return fs.rmdir(path);
}

std::expected<void, FsError> create_dir_all(Fs& fs, const std::string& path, std::uint32_t mode) {
  constexpr std::string_view op = "create_dir_all";
  ORBEL_TRY(check_path(op, path));
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();

  // Up to the deepest existing entry; everything below it is ours to create.
  std::vector<std::string> missing;
  for (;;) {
    auto kind = ORBEL_TRY(classify_path(p));
    if (kind == FileKind::Directory) break;
    if (kind != FileKind::Missing) return refuse_kind(kind, FileKind::Directory, op, p);
    std::string up = parent_of(p);
    if (up == p) return std::unexpected(fs_os_error(ENOENT, op, p));  // e.g. a removed cwd
    missing.push_back(std::move(p));
    p = std::move(up);
  }

  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto made = fs.mkdir(*it, mode);
    if (made) continue;
    if (made.error().kind != FsErrorKind::AlreadyExists) return made;
    // Someone else got there first; only a real directory will do.
    ORBEL_TRY(require_kind(op, *it, FileKind::Directory));
  }
  return {};
}

std::expected<void, FsError> fsync_directory(Fs& fs, const std::string& dir) {
  ORBEL_TRY(check_path("fsync directory", dir));
  return fs.sync_dir(dir);
}

}  // namespace orbel::core
