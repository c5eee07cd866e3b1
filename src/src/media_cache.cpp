#include "zolv_desktop_lib/media_cache.hpp"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <zolv_crypto/hex.hpp>
#include <zolv_files/chunk.hpp>
#include <zolv_platform/app_dirs.hpp>
#include <zolv_platform/files.hpp>
#include <zolv_storage/panic_delete.hpp>

namespace zolv_desktop_lib::media_cache {

std::expected<std::filesystem::path, std::string> cache_dir() {
  auto base = zolv_platform::app_data_dir();
  if (!base) return std::unexpected(std::string("cannot determine data directory"));
  auto dir = *base / "media";
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (auto r = zolv_platform::create_private_dirs(dir); !r) {
      return std::unexpected("create media cache dir: " + r.error());
    }
  }
  return dir;
}

std::expected<std::filesystem::path, std::string> store_file(std::span<const uint8_t> bytes,
                                                            std::string_view extension) {
  // The extension becomes part of a file name; one that could name another folder is refused.
  if (extension.find('/') != std::string_view::npos || extension.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("write to media cache: invalid file extension"));
  }
  const std::string name = zolv_crypto::hex_encode(zolv_files::blake3_digest(bytes)) + "." + std::string(extension);
  auto dir = cache_dir();
  if (!dir) return std::unexpected(dir.error());
  auto path = *dir / name;
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return path;
  if (auto w = zolv_platform::write_file_atomic(path, bytes); !w) {
    return std::unexpected("write to media cache: " + w.error());
  }
  return path;
}

void remove_partial_files() {
  auto base = zolv_platform::app_data_dir();
  if (!base) return;
  const auto dir = *base / "media";
  for (const auto& n : zolv_platform::list_dir_no_follow(dir).value_or(std::vector<std::string>{})) {
    if (!n.starts_with(".") || n.find(".tmp-") == std::string::npos) continue;
    const auto entry = dir / n;
    struct stat st{};
    if (::lstat(entry.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(entry.c_str());
  }
}

std::expected<void, std::string> wipe_cache() {
  // Not cache_dir(): that would make the folder (and the data folder around it) again.
  auto base = zolv_platform::app_data_dir();
  if (!base) return std::unexpected(std::string("cannot determine data directory"));
  const auto dir = *base / "media";
  struct stat st{};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    for (const auto& n : zolv_platform::list_dir_no_follow(dir).value_or(std::vector<std::string>{})) {
      const auto entry = dir / n;
      struct stat est{};
      if (::lstat(entry.c_str(), &est) != 0 || !S_ISREG(est.st_mode)) continue;
      // Zeros where the bytes lie, never through a link; no truncation, which would free the old
      // blocks with the content still on them.
      (void)zolv_storage::overwrite_with_byte(entry, 0x00, static_cast<uint64_t>(est.st_size));
      ::unlink(entry.c_str());
    }
  }
  // remove_all removes links as links and never descends through them.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return {};
}

}  // namespace zolv_desktop_lib::media_cache
