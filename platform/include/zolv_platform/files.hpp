#pragma once
// File-system helpers for the files the application keeps: private folders, whole-file
// replacement that a crash cannot leave half-written, and the descriptor-level pieces the
// overwriting and wiping code shares.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zolv_platform {

// An open file descriptor, closed when this goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  // Hands the descriptor over; it is no longer closed here.
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// Writes all of `bytes`, going on after interrupted and short writes. False with errno set when a
// write fails.
bool write_all(int fd, std::span<const uint8_t> bytes);

// The entry names of the folder `dir`, without "." and "..". The folder is opened without
// following a symbolic link, so the folder listed is never one a link put there points at.
// nullopt, with errno set, when `dir` cannot be opened as a folder or read to its end.
std::optional<std::vector<std::string>> list_dir_no_follow(const std::filesystem::path& dir);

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
