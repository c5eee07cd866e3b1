#pragma once
// File-system helpers for the files the application keeps: private folders and whole-file
// replacement that a crash cannot leave half-written.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace zolv_platform {

// Creates `dir` and every missing ancestor with mode 0700. Existing folders keep their mode.
// The error is the system's text.
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir);

// Writes `bytes` to a fresh temporary file beside `path` (mode 0600), syncs it, renames it over
// `path` and syncs the folder: afterwards `path` holds either its old content or the new one.
// The error is the system's text.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::span<const uint8_t> bytes);

// Reads a whole file; the error is the system's text.
std::expected<std::vector<uint8_t>, std::string> read_file(const std::filesystem::path& path);

}  // namespace zolv_platform
