/*
 * Keeps media files in one private folder, each named by the hex of a 32-byte content digest plus
 * an extension, so equal content with an equal extension is stored once. Bytes arrive whole
 * through store_file, or in pieces through an IncomingFile, which is opened, appended to and then
 * kept under its final name. Because a name that already exists counts as stored content, a final
 * name must never appear before its bytes are complete. Leftover temporary files are found by
 * their name pattern, and wiping overwrites regular files before the folder is removed.
 */
#include "zolv_desktop_lib/media_cache.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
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

namespace {

// An empty extension passes and gives a name that ends in a dot. The check runs before the name is
// joined to the folder path, where a slash would change the folder.
std::expected<void, std::string> check_extension(std::string_view extension) {
  // The extension becomes part of a file name; one that could name another folder is refused.
  if (extension.find('/') != std::string_view::npos || extension.find('\0') != std::string_view::npos) {
    return std::unexpected(std::string("write to media cache: invalid file extension"));
  }
  return {};
}

}  // namespace

std::expected<std::unique_ptr<IncomingFile>, std::string> IncomingFile::open() {
  auto dir = cache_dir();
  if (!dir) return std::unexpected(dir.error());
  // The temporary file lies in the cache folder itself, so the later rename stays within one file
  // system. The leading dot and ".tmp-" are what remove_partial_files looks for; change the two
  // together.
  std::string temp = (*dir / ".incoming.tmp-XXXXXX").string();
  // mkostemp creates the file 0600.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected("write to media cache: " + std::string(std::strerror(errno)));
  return std::unique_ptr<IncomingFile>(new IncomingFile(*dir, std::move(temp), fd));
}

IncomingFile::~IncomingFile() {
  // After a successful keep both members are empty and nothing happens here. In every other case
  // the temporary file is removed, so dropping the object abandons the download.
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

std::expected<void, std::string> IncomingFile::append(std::span<const uint8_t> bytes) {
  if (fd_ < 0 || temp_.empty()) return std::unexpected(std::string("write to media cache: file closed"));
  // A failed write may leave part of the bytes in the file while size_ stays as it was, so
  // appending again after an error would not continue cleanly.
  if (!zolv_platform::write_all(fd_, bytes)) {
    return std::unexpected("write to media cache: " + std::string(std::strerror(errno)));
  }
  // Writing back starts now, so the flush at the end finds little left to do.
  (void)::sync_file_range(fd_, static_cast<off_t>(size_), static_cast<off_t>(bytes.size()), SYNC_FILE_RANGE_WRITE);
  size_ += bytes.size();
  return {};
}

// The digest is not compared with the appended bytes; the caller must pass the one that belongs to
// them. It has to be BLAKE3 for the name to match what store_file would choose.
std::expected<std::filesystem::path, std::string> IncomingFile::keep(const std::array<uint8_t, 32>& content,
                                                                     std::string_view extension) {
  if (auto ok = check_extension(extension); !ok) return std::unexpected(ok.error());
  if (fd_ < 0 || temp_.empty()) return std::unexpected(std::string("write to media cache: file closed"));
  auto fail = [](int err) { return std::unexpected("write to media cache: " + std::string(std::strerror(err))); };
  const auto path = dir_ / (zolv_crypto::hex_encode(content) + "." + std::string(extension));
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return path;  // the temporary copy goes with this object
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content that later lookups accept.
  if (::fsync(fd_) != 0) return fail(errno);
  // The descriptor is given up before close, so the destructor cannot close the same number twice,
  // even when close reports an error.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return fail(errno);
  if (::rename(temp_.c_str(), path.c_str()) != 0) return fail(errno);
  // With the name cleared the destructor has nothing to unlink, and further append or keep calls
  // are refused.
  temp_.clear();
  // Make the rename itself durable.
  if (const int dfd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return path;
}

std::expected<std::filesystem::path, std::string> store_file(std::span<const uint8_t> bytes,
                                                            std::string_view extension) {
  if (auto ok = check_extension(extension); !ok) return std::unexpected(ok.error());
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

// Finished files start with a hex digit and so never match the pattern. An IncomingFile still
// being filled does match, and its keep would then fail at the rename, so call this while none is
// open. A folder that cannot be listed counts as empty.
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
  // lstat reports a link as a link, so a link standing in for the folder is not entered and no
  // file behind it is overwritten.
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
