#pragma once
// Where the application keeps its files.
#include <filesystem>
#include <optional>
#include <string_view>

namespace zolv_platform {

// The application's data identifier: names the data folder and the keychain service.
inline constexpr std::string_view kAppIdentifier = "org.zolv.desktop";

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share; nullopt when neither is known.
std::optional<std::filesystem::path> user_data_dir();

// user_data_dir() / kAppIdentifier.
std::optional<std::filesystem::path> app_data_dir();

}  // namespace zolv_platform
