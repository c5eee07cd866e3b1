#pragma once
// Destroying files before removing them: three overwrite passes, each synced, then unlink.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>

#include "zolv_storage/error.hpp"

namespace zolv_storage {

inline constexpr int kOverwritePasses = 3;
inline constexpr std::size_t kOverwriteBlock = 65536;

// One synced pass of `byte` over the first `count` bytes of an existing regular file (the one
// overwrite routine: the media cache and view-once media take single passes of zeros from it).
std::expected<void, StorageError> overwrite_with_byte(const std::filesystem::path& path, uint8_t byte,
                                                      uint64_t count);

// Overwrites the file with zeros, ones and random bytes, then removes it. A symbolic link at
// `path` is removed without touching its target.
std::expected<void, StorageError> secure_delete_file(const std::filesystem::path& path);

// secure_delete_file for every file of the tree, depth first, then removes the emptied folders.
// Symbolic links inside the tree are removed as links; their targets are never touched. Fails
// when a file or sub-folder fails ("{} files failed secure deletion"), when the folder cannot be
// listed ("list folder: {}") or when it cannot be removed at the end ("remove folder: {}").
std::expected<void, StorageError> secure_delete_directory(const std::filesystem::path& path);

}  // namespace zolv_storage
