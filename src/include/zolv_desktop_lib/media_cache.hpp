#pragma once
// Content-addressed copies of sent and received files in <data folder>/media (unencrypted).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace zolv_desktop_lib::media_cache {

// The folder, created (0700) when missing.
std::expected<std::filesystem::path, std::string> cache_dir();

// Stores `bytes` as <BLAKE3 hex>.<extension> unless that name exists; gives the file's path.
// An extension that would leave the folder (a "/" or a NUL byte) is refused.
std::expected<std::filesystem::path, std::string> store_file(std::span<const uint8_t> bytes,
                                                            std::string_view extension);

// Removes the temporary files of writes that a crash interrupted (".<name>.tmp-XXXXXX"), so a
// received file is in the cache whole or not at all.
void remove_partial_files();

// Overwrites every file with zeros in place, removes it, then the folder. Never follows a
// symbolic link, and never makes a folder that is not there.
std::expected<void, std::string> wipe_cache();

}  // namespace zolv_desktop_lib::media_cache
