#include "zolv_storage/panic_delete.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <zolv_crypto/random.hpp>
#include <zolv_platform/files.hpp>
#include <zolv_runtime/log.hpp>

namespace zolv_storage {
namespace {

std::shared_ptr<spdlog::logger> log() { return zolv_runtime::logging::logger(zolv_runtime::logging::kPanicDelete); }

StorageError step_error(const char* step, int err) {
  return StorageError::secure_deletion(std::string(step) + ": " + std::strerror(err));
}

// Opens an existing regular file for writing at offset 0: no creation, no truncation, and never
// through a symbolic link (a link swapped in after the check must not redirect the overwrite).
int open_for_overwrite(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

bool exists_no_follow(const std::filesystem::path& path, struct stat& st) {
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::expected<void, StorageError> overwrite_with_byte(const std::filesystem::path& path, uint8_t byte,
                                                      uint64_t count) {
  int raw = open_for_overwrite(path);
  if (raw < 0) return std::unexpected(step_error("open for overwrite", errno));
  zolv_platform::UniqueFd fd(raw);
  std::vector<uint8_t> block(kOverwriteBlock, byte);
  uint64_t remaining = count;
  while (remaining > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(remaining, kOverwriteBlock));
    if (!zolv_platform::write_all(fd.get(), {block.data(), n})) return std::unexpected(step_error("write", errno));
    remaining -= n;
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(step_error("sync", errno));
  return {};
}

std::expected<void, StorageError> secure_delete_file(const std::filesystem::path& path) {
  struct stat st{};
  if (!exists_no_follow(path, st)) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return std::unexpected(step_error("metadata", errno));
  }
  if (S_ISLNK(st.st_mode)) {
    // Only the link goes; whatever it points at is not ours to destroy.
    if (::unlink(path.c_str()) != 0) return std::unexpected(step_error("final delete", errno));
    return {};
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size == 0) {
    if (::unlink(path.c_str()) != 0) return std::unexpected(step_error("remove empty", errno));
    return {};
  }
  log()->info("Secure deleting {} ({} bytes, {} passes)", path.string(), size, kOverwritePasses);

  if (auto r = overwrite_with_byte(path, 0x00, size); !r) return r;
  if (auto r = overwrite_with_byte(path, 0xFF, size); !r) return r;

  {
    int raw = open_for_overwrite(path);
    if (raw < 0) return std::unexpected(step_error("open for random", errno));
    zolv_platform::UniqueFd fd(raw);
    std::vector<uint8_t> block(kOverwriteBlock);
    uint64_t remaining = size;
    while (remaining > 0) {
      std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(remaining, kOverwriteBlock));
      zolv_crypto::random_bytes(std::span<uint8_t>(block.data(), n));
      if (!zolv_platform::write_all(fd.get(), {block.data(), n})) {
        return std::unexpected(step_error("write random", errno));
      }
      remaining -= n;
    }
    if (::fsync(fd.get()) != 0) return std::unexpected(step_error("sync", errno));
  }

  if (::unlink(path.c_str()) != 0) return std::unexpected(step_error("final delete", errno));
  log()->info("Secure deletion complete: {}", path.string());
  return {};
}

std::expected<void, StorageError> secure_delete_directory(const std::filesystem::path& path) {
  struct stat st{};
  if (!exists_no_follow(path, st)) return {};
  if (S_ISLNK(st.st_mode)) {
    // A link to a folder is removed as a link; the folder it names stays untouched.
    ::unlink(path.c_str());
    return {};
  }

  std::size_t failures = 0;
  // Listed without following a link: the folder we list is the folder we checked, not a link
  // put there meanwhile. A folder that cannot be listed is a failure, never "empty".
  const auto names = zolv_platform::list_dir_no_follow(path);
  const int list_error = names ? 0 : errno;
  for (const auto& name : names.value_or(std::vector<std::string>{})) {
    const auto entry = path / name;
    struct stat est{};
    if (::lstat(entry.c_str(), &est) != 0) continue;  // left in place: the folder removal below reports it
    if (S_ISREG(est.st_mode)) {
      if (auto r = secure_delete_file(entry); !r) {
        log()->warn("Failed to secure delete {}: {}", entry.string(), r.error().message());
        ++failures;
      }
    } else if (S_ISDIR(est.st_mode)) {
      if (auto r = secure_delete_directory(entry); !r) {
        log()->warn("Failed to secure delete dir {}: {}", entry.string(), r.error().message());
        ++failures;
      }
    } else if (S_ISLNK(est.st_mode)) {
      ::unlink(entry.c_str());
    }
  }

  const int rmdir_error = ::rmdir(path.c_str()) == 0 ? 0 : errno;
  if (failures > 0) {
    return std::unexpected(StorageError::secure_deletion(std::to_string(failures) + " files failed secure deletion"));
  }
  if (list_error != 0) return std::unexpected(step_error("list folder", list_error));
  if (rmdir_error != 0) return std::unexpected(step_error("remove folder", rmdir_error));
  return {};
}

}  // namespace zolv_storage
