#pragma once
// Content-addressed copies of sent and received files in <data folder>/media (unencrypted).
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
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

// A file written into the cache piece by piece as it arrives, under a temporary name (one that
// remove_partial_files knows) until it is whole; dropped unless kept.
class IncomingFile {
 public:
  static std::expected<std::unique_ptr<IncomingFile>, std::string> open();
  ~IncomingFile();
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;

  std::expected<void, std::string> append(std::span<const uint8_t> bytes);
  // Flushes the file and names it as store_file would (`content` is the BLAKE3 of all bytes
  // appended); when that name exists already, this copy goes and the existing one stays.
  std::expected<std::filesystem::path, std::string> keep(const std::array<uint8_t, 32>& content,
                                                         std::string_view extension);
  uint64_t size() const { return size_; }

 private:
  IncomingFile(std::filesystem::path dir, std::string temp, int fd) : dir_(std::move(dir)), temp_(std::move(temp)), fd_(fd) {}
  std::filesystem::path dir_;
  std::string temp_;  // empty once kept
  int fd_;
  uint64_t size_ = 0;
};

// Removes the temporary files of writes that a crash interrupted (".<name>.tmp-XXXXXX"), so a
// received file is in the cache whole or not at all.
void remove_partial_files();

// Overwrites every file with zeros in place, removes it, then the folder. Never follows a
// symbolic link, and never makes a folder that is not there.
std::expected<void, std::string> wipe_cache();

}  // namespace zolv_desktop_lib::media_cache
