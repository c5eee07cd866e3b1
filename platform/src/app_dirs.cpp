/*
 * Works out the user's data directory from the environment and the app's own directory below it,
 * without creating or checking anything on disk.
 */
#include "zolv_platform/app_dirs.hpp"

#include <cstdlib>

namespace zolv_platform {

std::optional<std::filesystem::path> user_data_dir() {
  // A relative XDG_DATA_HOME is invalid and must be ignored.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    return std::filesystem::path(home) / ".local" / "share";
  }
  // Neither variable holds an absolute path, and app_data_dir passes this empty result on.
  return std::nullopt;
}

std::optional<std::filesystem::path> app_data_dir() {
  auto base = user_data_dir();
  if (!base) return std::nullopt;
  return *base / kAppIdentifier;
}

}  // namespace zolv_platform
