/*
 * Runs the deletion routines on real files in a scratch folder and checks what stays on disk, the
 * error texts and the log lines. The fixture makes the folder and redirects the logger before each
 * test, then removes the folder afterwards. Tests that need denied permissions or exhausted
 * descriptors can run the deletion in a forked child, which sends its result back as text through
 * a pipe while the parent inspects the files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <zolv_crypto/random.hpp>
#include <zolv_runtime/log.hpp>

#include "zolv_storage/panic_delete.hpp"

namespace fs = std::filesystem;
using namespace zolv_storage;

namespace {

std::vector<uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_all(const fs::path& p, const std::vector<uint8_t>& data) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // test goes on to use the file.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                           static_cast<std::streamsize>(data.size()));
}

// Byte i is (seed + 7 * i) mod 256, so seed 1 gives 1, 8, 15 and so on. Neighbouring bytes always
// differ, which sets the data apart from a constant overwrite pass.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

class SecureDelete : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; remove_all clears what an earlier run
    // with the same id may have left.
    root_ = fs::temp_directory_path() / ("zolv-secdel-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    // Asks for the same kPanicDelete logger the deletion code writes to, so swapping its sinks
    // sends those lines to sink_.
    logger_ = zolv_runtime::logging::logger(zolv_runtime::logging::kPanicDelete);
    logger_->sinks().clear();
    logger_->sinks().push_back(sink_);
    // Must follow the push_back, because spdlog hands the formatter to the sinks attached at that
    // moment. The empty line ending lets events() be compared with plain strings such as "info
    // Secure deletion complete: ...".
    logger_->set_formatter(std::make_unique<spdlog::pattern_formatter>("%l %v", spdlog::pattern_time_type::local, ""));
    logger_->set_level(spdlog::level::info);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  std::vector<std::string> events() { return sink_->last_formatted(); }

  fs::path root_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};

TEST_F(SecureDelete, MissingPathSucceedsForBoth) {
  EXPECT_TRUE(secure_delete_file(root_ / "nope").has_value());
  EXPECT_TRUE(secure_delete_directory(root_ / "nope").has_value());
  EXPECT_TRUE(fs::exists(root_));
}

// A size of zero takes the early unlink, which comes before the first log line; hence no events.
TEST_F(SecureDelete, EmptyFileRemovedWithoutPassesOrEvents) {
  write_all(root_ / "empty", {});
  ASSERT_TRUE(secure_delete_file(root_ / "empty").has_value());
  EXPECT_FALSE(fs::exists(root_ / "empty"));
  EXPECT_TRUE(events().empty());
}

// A hard link made beforehand still names the same inode after the unlink, so it shows what the
// passes left on the disk blocks: exactly the random pass, block by block, at full length.
TEST_F(SecureDelete, OverwritesBeforeUnlinking) {
  // The write loop therefore runs twice, with 65536 bytes and then 1.
  const size_t size = 65537;  // one full block and one byte
  write_all(root_ / "secret", pattern(size, 1));
  fs::create_hard_link(root_ / "secret", root_ / "witness");

  zolv_crypto::DeterministicRandom rng(42);
  {
    // While this scope lasts, random_bytes draws from rng, which makes the last pass predictable.
    zolv_crypto::ScopedRandomSource scoped(rng);
    ASSERT_TRUE(secure_delete_file(root_ / "secret").has_value());
  }
  EXPECT_FALSE(fs::exists(root_ / "secret"));

  zolv_crypto::DeterministicRandom replay(42);
  std::vector<uint8_t> expected(size);
  // Asks for the same chunks as the deletion loop, in the same order, so the comparison does not
  // depend on how the generator splits its output.
  replay.fill(std::span<uint8_t>(expected.data(), 65536));
  replay.fill(std::span<uint8_t>(expected.data() + 65536, 1));
  EXPECT_EQ(read_all(root_ / "witness"), expected);

  const auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], "info Secure deleting " + (root_ / "secret").string() + " (65537 bytes, 3 passes)");
  EXPECT_EQ(ev[1], "info Secure deletion complete: " + (root_ / "secret").string());
}

TEST_F(SecureDelete, OverwriteWithByteWritesExactlyTheCount) {
  write_all(root_ / "f", pattern(70000, 3));
  // The count is smaller than the file: bytes 65537 to 69999 must keep their old values, which
  // also shows that opening does not truncate.
  ASSERT_TRUE(overwrite_with_byte(root_ / "f", 0xFF, 65537).has_value());
  const auto got = read_all(root_ / "f");
  ASSERT_EQ(got.size(), 70000u);
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 65537), std::vector<uint8_t>(65537, 0xFF));
  const auto orig = pattern(70000, 3);
  EXPECT_TRUE(std::equal(got.begin() + 65537, got.end(), orig.begin() + 65537));
  // The overwrite never creates a file.
  auto missing = overwrite_with_byte(root_ / "absent", 0, 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "secure deletion failed: open for overwrite: No such file or directory");
  EXPECT_FALSE(fs::exists(root_ / "absent"));
}

TEST_F(SecureDelete, TreeDestroyedDepthFirst) {
  fs::create_directories(root_ / "data" / "a" / "b");
  write_all(root_ / "data" / "top", pattern(10, 1));
  write_all(root_ / "data" / "a" / "mid", pattern(100, 2));
  write_all(root_ / "data" / "a" / "b" / "deep", pattern(5000, 3));
  write_all(root_ / "data" / "a" / "b" / "empty", {});
  // Success here covers every level, since rmdir refuses a folder that still holds an entry.
  ASSERT_TRUE(secure_delete_directory(root_ / "data").has_value());
  EXPECT_FALSE(fs::exists(root_ / "data"));
}

// Links inside the tree go as links; what they point at outside is never overwritten or removed.
TEST_F(SecureDelete, SymbolicLinksAreNotFollowedOutOfTheTree) {
  fs::create_directories(root_ / "outside" / "dir");
  const auto keep = pattern(3000, 9);
  write_all(root_ / "outside" / "file", keep);
  write_all(root_ / "outside" / "dir" / "inner", keep);
  fs::create_directories(root_ / "data" / "sub");
  write_all(root_ / "data" / "own", pattern(10, 1));
  fs::create_symlink(root_ / "outside" / "file", root_ / "data" / "link-to-file");
  fs::create_symlink(root_ / "outside" / "dir", root_ / "data" / "sub" / "link-to-dir");
  fs::create_symlink(root_ / "outside" / "file", root_ / "lone-link");

  ASSERT_TRUE(secure_delete_directory(root_ / "data").has_value());
  // symlink_status looks at the path itself, so a leftover link would count as existing even if
  // its target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "data")));
  EXPECT_EQ(read_all(root_ / "outside" / "file"), keep);
  EXPECT_EQ(read_all(root_ / "outside" / "dir" / "inner"), keep);

  // A link passed directly: the link is removed, its target untouched.
  ASSERT_TRUE(secure_delete_file(root_ / "lone-link").has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "lone-link")));
  EXPECT_EQ(read_all(root_ / "outside" / "file"), keep);

  // The folder itself given as a link to a folder outside.
  fs::create_directory_symlink(root_ / "outside" / "dir", root_ / "dir-link");
  // The call returns right after unlinking the link, without listing the folder behind it.
  ASSERT_TRUE(secure_delete_directory(root_ / "dir-link").has_value());
  EXPECT_EQ(read_all(root_ / "outside" / "dir" / "inner"), keep);
}

// Root ignores permission bits, so when the tests run as root the permission cases run in a
// child that has dropped to an unprivileged user. The child reports a text through a pipe.
std::string run_unprivileged(const std::function<std::string()>& body) {
  if (::geteuid() != 0) return body();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  // The child must end in _exit; returning would run the remaining tests a second time. If fork
  // fails, nothing is written and the result is an empty string, which fails the caller's
  // comparison.
  if (pid == 0) {
    ::close(fds[0]);
    // The group has to go first: after setuid the process no longer has the right to change it.
    std::string out = (::setgid(65534) == 0 && ::setuid(65534) == 0) ? body() : "could not drop privileges";
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has just closed its own write end; otherwise the read loop would never see end of
  // file. Reading everything before waitpid also keeps a child with a long text from blocking on a
  // full pipe.
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

// Makes `p` something the (possibly unprivileged) deleting process may or may not write.
void hand_over(const fs::path& p, bool writable) {
  // As root, a writable file is given to user 65534 with mode 0600, while a read-only one keeps
  // its owner and gets 0644, so the child can read but not write it. Otherwise the owner's own
  // write bit decides.
  if (::geteuid() == 0) {
    if (writable) (void)!::chown(p.c_str(), 65534, 65534);
    ::chmod(p.c_str(), fs::is_directory(p) ? 0777 : (writable ? 0600 : 0644));
  } else {
    ::chmod(p.c_str(), fs::is_directory(p) ? 0700 : (writable ? 0600 : 0400));
  }
}

TEST_F(SecureDelete, ReadOnlyFileFailsAndStaysUnchanged) {
  // Removing a file needs write access to its folder, not to the file. With the folder writable,
  // the failed open is what stops the deletion before its unlink.
  hand_over(root_, true);
  const auto data = pattern(4096, 5);
  write_all(root_ / "ro", data);
  hand_over(root_ / "ro", false);
  const std::string got = run_unprivileged([&] {
    auto r = secure_delete_file(root_ / "ro");
    return r ? std::string("succeeded") : r.error().message();
  });
  EXPECT_EQ(got, "secure deletion failed: open for overwrite: Permission denied");
  EXPECT_EQ(read_all(root_ / "ro"), data);
}

TEST_F(SecureDelete, DirectoryReportsEachFailureAndKeepsGoing) {
  const auto dir = root_ / "data";
  fs::create_directories(dir);
  hand_over(root_, true);
  hand_over(dir, true);
  const auto data = pattern(2048, 8);
  for (const char* name : {"a", "b", "stuck"}) write_all(dir / name, data);
  hand_over(dir / "a", true);
  hand_over(dir / "b", true);
  hand_over(dir / "stuck", false);
  const std::string got = run_unprivileged([&] {
    auto r = secure_delete_directory(dir);
    return r ? std::string("succeeded") : r.error().message();
  });
  // The leftover file makes rmdir fail too, but the failure count is reported ahead of the folder
  // error.
  EXPECT_EQ(got, "secure deletion failed: 1 files failed secure deletion");
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_FALSE(fs::exists(dir / "b"));
  EXPECT_EQ(read_all(dir / "stuck"), data);
  if (::geteuid() != 0) {  // the child's log lines stay in the child
    const auto ev = events();
    EXPECT_EQ(std::count_if(ev.begin(), ev.end(), [](const std::string& e) { return e.starts_with("warning"); }), 1);
  }
}

// Something the deletion leaves alone (here a named pipe) keeps the folder: that is a failure,
// never a success.
TEST_F(SecureDelete, AFolderThatCannotBeRemovedIsReported) {
  const auto dir = root_ / "data";
  fs::create_directories(dir / "sub");
  write_all(dir / "sub" / "f", pattern(100, 1));
  ASSERT_EQ(::mkfifo((dir / "sub" / "pipe").c_str(), 0600), 0);
  auto r = secure_delete_directory(dir);
  ASSERT_FALSE(r.has_value());
  // The one failure is the sub-folder: its pipe is skipped without being counted, then its rmdir
  // fails, and the outer call counts that once.
  EXPECT_EQ(r.error().message(), "secure deletion failed: 1 files failed secure deletion");
  EXPECT_FALSE(fs::exists(dir / "sub" / "f"));
  // Calling on the sub-folder directly shows the cause that the outer error reduces to a count.
  auto inner = secure_delete_directory(dir / "sub");
  ASSERT_FALSE(inner.has_value());
  EXPECT_EQ(inner.error().message(), "secure deletion failed: remove folder: Directory not empty");
}

// A folder that cannot be listed (here: no descriptor left to open it) is not an empty one.
TEST_F(SecureDelete, AFolderThatCannotBeListedIsReported) {
  const auto dir = root_ / "data";
  fs::create_directories(dir);
  write_all(dir / "secret", pattern(100, 1));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // dup returns the lowest free number, which becomes the limit. With 0 to 4 open and the pipe
    // at 5 and 6, closing 5 makes the limit 5: no new descriptor fits, yet 6 still works because
    // the limit does not affect descriptors already open.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    const rlimit limit{static_cast<rlim_t>(lowest_free), static_cast<rlim_t>(lowest_free)};
    ::setrlimit(RLIMIT_NOFILE, &limit);
    auto r = secure_delete_directory(dir);
    const std::string out = r ? "succeeded" : r.error().message();
    (void)!::write(fds[1], out.data(), out.size());
    // Skips exit handlers and static destructors, which belong to the parent's copy of the test
    // program.
    std::_Exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  // The unlisted file also makes rmdir fail, but the listing error was saved first and takes
  // precedence.
  EXPECT_EQ(got, "secure deletion failed: list folder: Too many open files");
  EXPECT_EQ(read_all(dir / "secret"), pattern(100, 1));
}

// Has one row for each kind; the WrongKey text stands alone, without a colon or detail.
TEST(StorageError, DisplayTexts) {
  const std::vector<std::pair<StorageError, std::string>> cases = {
      {StorageError::database("disk I/O error"), "database error: disk I/O error"},
      {StorageError::wrong_key(), "wrong key or corrupt database"},
      {StorageError::database_not_found("/x/zolv.db"), "database not found: /x/zolv.db"},
      {StorageError::migration("v2"), "migration failed: v2"},
      {StorageError::not_found("contact"), "record not found: contact"},
      {StorageError::secure_deletion("sync: EIO"), "secure deletion failed: sync: EIO"},
      {StorageError::io("broken pipe"), "IO error: broken pipe"},
      {StorageError::keystore("locked"), "keystore error: locked"},
  };
  for (const auto& [err, text] : cases) EXPECT_EQ(err.message(), text);
}

}  // namespace
