#pragma once
// Managed directories and profile trees: creating, flushing, moving, listing, validating and
// removing them, under the rules of managed_paths.hpp.
#include "workspace_profiles/managed_access_internal.hpp"

namespace orbel::desktop::workspace_profiles {

// ---------------------------------------------------------------------------------------------
// Directories

// Makes `path` a directory: when nothing is there, creates it and its missing ancestors (mode
// 0700); then it must be a directory (kDirectoryIsLink / kNotADirectory). An existing link is
// refused and nothing is created.
ProfileStatus ensure_managed_directory(core::Fs& fs, const std::string& path);

// Creates exactly the directory `path` (mode 0700). Its parent must be a directory
// (kNoParent, kDirectoryIsLink, kNotADirectory); an existing entry fails as Io AlreadyExists.
ProfileStatus create_managed_directory(core::Fs& fs, const std::string& path);

// Flushes the directory `path` (which must be a directory) to stable storage, so that entries
// created, renamed or removed in it survive a crash.
ProfileStatus sync_managed_directory(core::Fs& fs, const std::string& path);

// Moves the directory `source` to `target`, which must not exist: an existing target is Io
// AlreadyExists with the text kProfileTargetExists and nothing moves, also when it appears
// between the check and the move (renameat2 RENAME_NOREPLACE; a plain rename would replace an
// empty directory). The parent of `target` must be a directory. Does not flush any parent: the
// caller does, once its step is complete.
ProfileStatus rename_managed_directory(core::Fs& fs, const std::string& source,
                                       const std::string& target);

// One entry of a listed directory, from the entry's own attributes.
struct ProfileEntry {
  std::string name;  // valid UTF-8, never ".", ".." or holding '/' or '\'
  std::string path;  // directory + "/" + name
  bool is_directory = false;
  bool is_symbolic_link = false;
  core::FileKind kind = core::FileKind::Regular;  // Regular, Directory, Symlink or Other
};

// The entries of the directory `path` sorted by name (byte order; a proper prefix first).
// The directory must be a directory (kDirectoryIsLink / kNotADirectory); a name that is not
// UTF-8 is kNonUtf8Filename, one holding '\' kInvalidEntryName (FilesystemUnsafe); a failure of
// the enumeration is Io.
ProfileResult<std::vector<ProfileEntry>> list_profile_entries(const std::string& path);

// Walks the tree at `path`: it must be a directory, hold no link (kLinksNotAllowed) and no
// special file (kSpecialFilesNotAllowed) anywhere, only valid names, and no directory more than
// kMaxProfileNesting levels below the root (kNestingTooDeep, checked before the deeper
// directory is looked at; files never count as a level). `depth` is the level of `path` itself;
// callers pass 0. Files are not opened. The first failure in sorted order ends the walk.
ProfileStatus validate_profile_tree(const std::string& path, std::uint32_t depth = 0);

// `validate_profile_tree`, then removes the tree (files and directories, deepest first). When
// the walk refuses, nothing is removed; a removal failure is Io and may leave part of the tree.
ProfileStatus remove_profile_tree(core::Fs& fs, const std::string& path);
// As `remove_profile_tree`; nothing at `path` is success.
ProfileStatus remove_profile_tree_if_present(core::Fs& fs, const std::string& path);

}  // namespace orbel::desktop::workspace_profiles
