// Panic mode: the data folder is destroyed with the database closed, and the in-memory world is
// cleared whether or not every file could be destroyed.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include <zolv_platform/app_dirs.hpp>
#include <zolv_storage/panic_delete.hpp>

#include "zolv_desktop_lib/blocking.hpp"
#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/media_cache.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib {
namespace {

std::shared_ptr<spdlog::logger> log() { return logging::logger(logging::kDesktopState); }

// Destroys the folder; nullopt when it is gone afterwards (or never existed).
std::optional<std::string> destroy_folder(const std::filesystem::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  if (auto r = zolv_storage::secure_delete_directory(dir); !r) return "panic delete failed: " + r.error().message();
  // The deletion's own report is not the last word: the folder must really be gone.
  if (::lstat(dir.c_str(), &st) == 0) return "panic delete failed: " + dir.string() + " still exists";
  if (errno != ENOENT) return "panic delete failed: " + dir.string() + ": " + std::strerror(errno);
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> ZolvState::execute_panic_mode() {
  const auto dir = zolv_platform::app_data_dir();
  if (!dir) co_return std::unexpected(std::string("cannot determine data directory"));
  // No database may be opened meanwhile: it would create the files again.
  auto serial = co_await init_mutex_.lock();

  // Held to the end: from here on the network loop keeps nothing a peer sends, and no payload is
  // half handled while the folder goes.
  auto gate = co_await peer_intake->gate.lock();
  peer_intake->mode.store(PeerIntake::Mode::Closed);

  // 1. Close the databases first: an open connection keeps its files (and their blocks) alive.
  peer_intake->out_of_sight.reset();
  co_await persistence.modify([&](auto& v) { v.reset(); });

  // 2. Destroy the folder (three synced passes a file: off the I/O threads).
  // The closure captures a pointer: GCC 12 destroys a co_await argument's temporaries twice.
  const std::filesystem::path* folder = &*dir;
  const std::optional<std::string> failure = co_await run_blocking([folder] { return destroy_folder(*folder); });

  // 3. Clear memory, also after a failed deletion.
  co_await identity_ready.assign(false);
  co_await identity_info.modify([&](auto& v) { v.reset(); });
  {
    auto ci = co_await crypto_identity.lock();  // its secrets wipe themselves when dropped
    ci->reset();
  }
  co_await conversation_sessions.modify([&](auto& v) { v.clear(); });
  co_await contacts.modify([&](auto& v) { v.clear(); });
  co_await messages.modify([&](auto& v) { v.clear(); });
  co_await unread_counts.modify([&](auto& v) { v.clear(); });
  co_await crypto_stats.assign(CryptoStats{});
  {
    // Its entries went with the folder: an old PIN must not still open from memory.
    auto p = co_await pin_auth.lock();
    p->forget();
  }

  // 4. The media cache, whatever happened above; its result is not looked at.
  co_await run_blocking([] { (void)media_cache::wipe_cache(); });

  if (failure) co_return std::unexpected(*failure);
  log()->info("[ZOLV] Panic mode executed. All data destroyed.");
  co_return std::expected<void, std::string>();
}

}  // namespace zolv_desktop_lib
