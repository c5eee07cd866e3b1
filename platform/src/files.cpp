/*
 * File helpers on plain POSIX calls. Functions returning std::expected give the system's error
 * text; write_all and list_dir_no_follow instead leave the cause in errno, so their callers must
 * read it before making another call.
 */
#include "zolv_platform/files.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zolv_platform {
namespace {

std::string errno_text(int err) { return std::strerror(err); }

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// A write may take only part of the data, so the rest is sent in further rounds. On failure, part
// of the data may already be written.
bool write_all(int fd, std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// If the last component of dir is a symlink, the listing fails instead of following it. Names come
// in the order the system gives them, unsorted.
std::optional<std::vector<std::string>> list_dir_no_follow(const std::filesystem::path& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return std::nullopt;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    const int e = errno;
    ::close(dfd);
    errno = e;
    return std::nullopt;
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  const int read_error = errno;  // a listing cut short is not a complete one
  ::closedir(d);  // closes dfd as well
  if (read_error != 0) {
    errno = read_error;
    return std::nullopt;
  }
  return names;
}

std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return std::unexpected(errno_text(ENOENT));
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(errno_text(ENOTDIR));
  }
  if (errno != ENOENT) return std::unexpected(errno_text(errno));
  // Missing parents are made first: for "a/b/c" with only "a" present, "a/b" is created, then
  // "a/b/c". Directories that already exist keep their mode.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = create_private_dirs(dir.parent_path()); !r) return r;
  }
  // EEXIST is accepted because another process may have been quicker, and because "a/b/" has the
  // parent "a/b", which the recursion has just created.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(errno));
  return {};
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::span<const uint8_t> bytes) {
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  // The temporary file sits beside its target, as rename cannot cross file systems:
  // "conf/app.json" is written as "conf/.app.json.tmp-" plus six random characters.
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  // mkstemp creates the file 0600, so the content is never readable by others, even briefly.
  int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (raw < 0) return std::unexpected(errno_text(errno));
  UniqueFd fd(raw);
  // The error number is passed by value, so unlink cannot overwrite it.
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::unlink(tmpl.c_str());
    return std::unexpected(errno_text(err));
  };
  if (!write_all(fd.get(), bytes)) return fail(errno);
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) return fail(errno);
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(errno);
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

std::expected<std::vector<uint8_t>, std::string> read_file(const std::filesystem::path& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return std::unexpected(errno_text(errno));
  UniqueFd fd(raw);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(errno_text(EISDIR));
  std::vector<uint8_t> out;
  // The size only sets the reservation. Reading goes on to the end of the file, so one that
  // reports size 0 or grows meanwhile is still read.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

}  // namespace zolv_platform
