/*
 * Checks a cache that names each file by the BLAKE3 hash of its content plus an extension, inside
 * a media folder under the app folder. Tests store through store_file and then look at names,
 * modes, inodes and bytes on disk. Wiping is watched through hard links and symbolic links that
 * lead outside the folder. The last test kills forked writers and hashes what they left, relying
 * on the name to reveal incomplete content.
 */
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <zolv_crypto/hex.hpp>
#include <zolv_files/chunk.hpp>

#include "storage_fixture.hpp"
#include "zolv_desktop_lib/media_cache.hpp"

namespace {

using namespace storage_test;
namespace mc = zolv_desktop_lib::media_cache;

// The expected hash comes from the b3sum program, so it does not rest on the project's own
// hashing. 64 hex digits stand for 32 bytes, and the cut drops the newline.
std::string b3sum(const fs::path& file) { return run("b3sum --no-names " + file.string()).substr(0, 64); }

class MediaCache : public StorageTest {
 protected:
  // Only builds the path and creates nothing, so tests can also use it to check that the folder is
  // absent.
  fs::path media() const { return app_dir() / "media"; }
};

TEST_F(MediaCache, NamesAreTheContentHashAndEqualContentIsStoredOnce) {
  // Holds a zero byte in the middle, where code treating the data as text would stop.
  const std::vector<uint8_t> data = {'p', 'i', 'x', 0, 1, 2, 255};
  auto p1 = mc::store_file(data, "png");
  ASSERT_TRUE(p1.has_value()) << p1.error();
  EXPECT_EQ(p1->parent_path(), media());
  EXPECT_EQ(p1->filename().string(), b3sum(*p1) + ".png");
  EXPECT_EQ(read_bytes(*p1), data);
  EXPECT_EQ(mode_of(media()), 0700u);
  EXPECT_EQ(mode_of(app_dir()), 0700u);
  EXPECT_EQ(mode_of(*p1), 0600u);

  // Replacing the file through a temporary one and a rename would give the name a new inode, which
  // comparing times or bytes could miss.
  struct stat before{};
  ::stat(p1->c_str(), &before);
  auto p2 = mc::store_file(data, "png");
  ASSERT_TRUE(p2.has_value());
  EXPECT_EQ(*p2, *p1);
  struct stat after{};
  ::stat(p1->c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten

  // The extension is used exactly as given: "PNG" and "png" make two files of the same content,
  // and an empty one still leaves the dot. That gives the three files counted below.
  auto other_ext = mc::store_file(data, "PNG");
  ASSERT_TRUE(other_ext.has_value());
  EXPECT_NE(*other_ext, *p1);
  auto no_ext = mc::store_file(data, "");
  ASSERT_TRUE(no_ext.has_value());
  EXPECT_EQ(no_ext->filename().string(), b3sum(*p1) + ".");
  EXPECT_EQ(std::distance(fs::directory_iterator(media()), fs::directory_iterator()), 3);
}

TEST_F(MediaCache, ExtensionCannotLeaveTheFolder) {
  // The explicit length 3 keeps the zero byte in the string; built from the literal alone it would
  // end after "x".
  for (const std::string& ext : std::vector<std::string>{"/../../escape", "a/b", std::string("x\0y", 3)}) {
    auto r = mc::store_file(std::vector<uint8_t>{1}, ext);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "write to media cache: invalid file extension");
  }
  EXPECT_FALSE(fs::exists(base_ / "escape"));
}

TEST_F(MediaCache, WipeZeroesRemovesAndNeverFollowsLinks) {
  std::vector<fs::path> stored;
  std::vector<fs::path> witnesses;
  // 70000 is 17 blocks of 4096 bytes and 368 more, so zeroing whole blocks only would leave a tail
  // behind.
  for (size_t n : {1u, 70000u, 4096u}) {
    auto p = mc::store_file(std::vector<uint8_t>(n, static_cast<uint8_t>(n)), "bin");
    ASSERT_TRUE(p.has_value());
    // A hard link outside the cache sees the same blocks after the cache's name is gone.
    witnesses.push_back(base_ / ("witness-" + std::to_string(n)));
    fs::create_hard_link(*p, witnesses.back());
    stored.push_back(*p);
  }
  fs::create_directories(base_ / "outside");
  const std::vector<uint8_t> keep(5000, 0x42);
  write_bytes(base_ / "outside" / "precious", keep);
  // One link to a file and one to a folder: the wipe has to remove the links themselves and leave
  // what they point to.
  fs::create_symlink(base_ / "outside" / "precious", media() / "link");
  fs::create_directory_symlink(base_ / "outside", media() / "dirlink");

  ASSERT_TRUE(mc::wipe_cache().has_value());
  // symlink_status looks at the name itself. A plain exists would follow a link, and a dangling
  // one would seem to be gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(media())));
  EXPECT_TRUE(fs::is_directory(app_dir()));
  for (size_t i = 0; i < witnesses.size(); ++i) {
    const auto got = read_bytes(witnesses[i]);
    EXPECT_EQ(got, std::vector<uint8_t>(got.size(), 0)) << witnesses[i];
    EXPECT_EQ(got.size(), fs::file_size(witnesses[i]));
  }
  // The length is unchanged, so the zeros went over the old bytes and the file was not cut short.
  EXPECT_EQ(fs::file_size(witnesses[1]), 70000u);
  EXPECT_EQ(read_bytes(base_ / "outside" / "precious"), keep);

  // A cache folder that is itself a link: the link goes, the folder it names stays as it was.
  fs::create_directory_symlink(base_ / "outside", media());
  ASSERT_TRUE(mc::wipe_cache().has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(media())));
  EXPECT_EQ(read_bytes(base_ / "outside" / "precious"), keep);
}

TEST_F(MediaCache, WipeWithoutFolderAndWithoutDataDirectory) {
  ASSERT_FALSE(fs::exists(media()));
  // With nothing to wipe the call succeeds, and it does not create the folder.
  EXPECT_TRUE(mc::wipe_cache().has_value());
  EXPECT_FALSE(fs::exists(media()));
  forget_data_dir();
  EXPECT_EQ(mc::cache_dir().error(), "cannot determine data directory");
  EXPECT_EQ(mc::wipe_cache().error(), "cannot determine data directory");
  EXPECT_EQ(mc::store_file(std::vector<uint8_t>{1}, "x").error(), "cannot determine data directory");
}

// A store killed at any moment leaves no file under a content name that is not that content.
TEST_F(MediaCache, KilledWriterLeavesOnlyCompleteFiles) {
  ASSERT_TRUE(mc::cache_dir().has_value());
  // Round 0 kills after one finished file and round 7 after eight.
  for (int round = 0; round < 8; ++round) {
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(done[0]);
      for (uint32_t i = 0;; ++i) {
        std::vector<uint8_t> data(1 << 20, static_cast<uint8_t>(i));
        // The counter and the round make each content different. The fill alone repeats after 256
        // files, and content that is already stored is not written again, which would leave the
        // kill nothing to interrupt.
        std::memcpy(data.data(), &i, sizeof i);
        data[4] = static_cast<uint8_t>(round);
        (void)mc::store_file(data, "bin");
        const char byte = 1;  // one stored file: the parent may kill the next write
        if (::write(done[1], &byte, 1) != 1) ::_exit(1);
      }
    }
    ::close(done[1]);
    // Wait for `round + 1` completed writes, then kill the writer in the middle of the next one.
    char byte = 0;
    int completed = 0;
    while (completed <= round && ::read(done[0], &byte, 1) == 1) ++completed;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(done[0]);
    // If the child ends early the read returns 0 and the count falls short, which is caught here.
    ASSERT_EQ(completed, round + 1);
  }
  int complete = 0;
  for (const auto& e : fs::directory_iterator(media())) {
    const auto name = e.path().filename().string();
    if (name.starts_with(".")) continue;  // an interrupted temporary file is not a cache entry
    // 64 hex digits and the 4 characters of ".bin".
    ASSERT_EQ(name.size(), 64u + 4u) << name;
    // Hashing the bytes again exposes a partly written file, as its hash would not give the name
    // it stands under.
    EXPECT_EQ(zolv_crypto::hex_encode(zolv_files::blake3_digest(read_bytes(e.path()))) + ".bin", name);
    ++complete;
  }
  // Keeps the loop above from passing because it found no entries.
  EXPECT_GT(complete, 0);
}

}  // namespace
