#pragma once
// The checks and conversions the managed-path files share (managed_paths.cpp, managed_tree.cpp,
// managed_files.cpp, managed_hashing.cpp); used by no other code.

#include <string>
#include <string_view>

#include "orbel/core/base/fs.hpp"
#include "workspace_profiles/managed_access_internal.hpp"

namespace orbel::desktop::workspace_profiles::managed_detail {

// Io NotFound for `path`, as lstat reports it.
ProfileError not_found(const std::string& path);
// Io for a failed system call `operation` on `path` with errno `error`.
ProfileError os_failure(std::string_view operation, const std::string& path, int error);
// The refusal for an entry of kind `kind` where a directory is required, or nothing.
ProfileStatus directory_kind(const std::string& path, core::FileKind kind);
// The refusal for an entry of kind `kind` where a regular file is required, or nothing.
ProfileStatus file_kind(const std::string& path, core::FileKind kind);
// The parent of a path to be created, written or moved onto must be a directory.
ProfileStatus require_parent_directory(const std::string& path);

using Fd = core::UniqueFd;

// Opens the regular file `path` for reading without following a link and without blocking on
// a FIFO swapped in after the probe; the descriptor is checked to be a regular file.
ProfileResult<int> open_regular_for_reading(const std::string& path);

}  // namespace orbel::desktop::workspace_profiles::managed_detail
