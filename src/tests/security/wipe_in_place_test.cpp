// The media-cache wipe overwrites each file where its bytes lie and never truncates it (which
// would free the blocks with the content still on them). Shown with a file-size limit that stops
// the zeros after the first 4 KiB: an in-place overwrite leaves the file at its full length.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "../state/state_fixture.hpp"
#include "zolv_desktop_lib/media_cache.hpp"

namespace zolv_desktop_lib {
namespace {

namespace fs = std::filesystem;

class WipeInPlace : public test::DataFolderTest {};

TEST_F(WipeInPlace, TheWipeNeverShortensAFile) {
  std::vector<uint8_t> content(300000);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 31 + 7);
  auto stored = media_cache::store_file(content, "bin");
  ASSERT_TRUE(stored.has_value()) << stored.error();
  // A second name for the same file: it keeps the inode after the wipe removed the first.
  const fs::path witness = dir_ / "witness";
  fs::create_hard_link(*stored, witness);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::_Exit(media_cache::wipe_cache().has_value() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_FALSE(fs::exists(*stored));
  std::ifstream in(witness, std::ios::binary);
  const std::vector<uint8_t> after{std::istreambuf_iterator<char>(in), {}};
  ASSERT_EQ(after.size(), content.size());
  EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 4096), std::vector<uint8_t>(4096, 0));
  EXPECT_TRUE(std::equal(after.begin() + 4096, after.end(), content.begin() + 4096));
}

}  // namespace
}  // namespace zolv_desktop_lib
