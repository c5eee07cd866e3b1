// Media read back for display, link detection, and the two placeholders with fixed answers.
#include <sodium.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>

#include "commands/groups.hpp"
#include "zolv_desktop_lib/blocking.hpp"
#include "zolv_desktop_lib/link_preview.hpp"
#include "zolv_desktop_lib/media_cache.hpp"
#include "zolv_desktop_lib/models.hpp"
#include "zolv_platform/files.hpp"

namespace zolv_desktop_lib::commands {
namespace {

// Goes by the last extension in the file name and never looks at the contents: "photo.JPG" gives
// image/jpeg. A name without a dot, or whose only dot comes first, as in ".png", has no extension
// here and gets the general binary type.
std::string media_type_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  std::string ext = sanitize_utf8(name.substr(dot + 1));
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold for non-ASCII bytes.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "webp") return "image/webp";
  return "application/octet-stream";
}

// libsodium's length includes the terminating NUL, which it also writes. Three input bytes need a
// buffer of 5, and dropping the last character leaves the 4 of the encoding.
std::string base64(std::span<const uint8_t> bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

// The page asks only for previews of attachments, which live in the media cache; any other path
// (the key store, the database, the user's files) is refused, also through links and "..".
bool inside_media_cache(const std::filesystem::path& path) {
  // Every failure on the way, from a missing cache directory to a path that cannot be resolved,
  // counts as "not inside".
  auto dir = media_cache::cache_dir();
  if (!dir) return false;
  std::error_code ec;
  // Both sides are resolved before they are compared, so a cache directory that is itself reached
  // through a link still matches its own files.
  const auto real_dir = std::filesystem::canonical(*dir, ec);
  if (ec) return false;
  const auto real = std::filesystem::canonical(path, ec);
  if (ec) return false;
  // Only direct children of the cache directory pass; a file in a subdirectory has another parent
  // and is refused.
  return real.parent_path() == real_dir;
}

asio::awaitable<CommandResult> read_file_as_data_url(const Args& args, ZolvState&, const AppHandle&) {
  auto file_path = args.required<std::string>("filePath");
  CO_RETURN_IF_ERROR(file_path);
  const std::filesystem::path path(*file_path);
  struct stat st{};
  // This test comes before the cache test because canonical also fails for a missing path, which
  // would then be reported as denied access and not as a missing file.
  if (::stat(path.c_str(), &st) != 0) co_return std::unexpected("File not found: " + *file_path);
  if (!inside_media_cache(path)) co_return std::unexpected("Access denied: " + *file_path + " is not in the media cache");
  const std::string type = media_type_of(path);
  // Filled on the blocking pool (an expected<vector> result trips GCC 12's free-nonheap check).
  std::vector<uint8_t> bytes;
  std::string error;
  // The lambda may capture by reference because the coroutine is suspended until it has finished,
  // so path, bytes and error stay alive in the coroutine frame. The message goes out through
  // error, since the lambda itself returns only a bool.
  const bool read = co_await run_blocking([&path, &bytes, &error] {
    auto r = zolv_platform::read_file(path);
    if (!r) {
      error = r.error();
      return false;
    }
    bytes = std::move(*r);
    return true;
  });
  if (!read) co_return std::unexpected("Failed to read file: " + error);
  // An empty file is no error: its data URL simply ends after "base64,".
  co_return ordered_json("data:" + type + ";base64," + base64(bytes));
}

// Answers one object with "url" and "domain" for each detected link, in the order detect_urls
// gives them. Text without links answers an empty array, not null.
asio::awaitable<CommandResult> detect_links(const Args& args, ZolvState&, const AppHandle&) {
  auto text = args.required<std::string>("text");
  CO_RETURN_IF_ERROR(text);
  ordered_json list = ordered_json::array();
  for (const auto& url : link_preview::detect_urls(*text)) {
    ordered_json info = ordered_json::object();
    info["url"] = url;
    info["domain"] = link_preview::extract_domain(url);
    list.push_back(std::move(info));
  }
  co_return list;
}

// Opens no camera: the answer is null, as a success.
asio::awaitable<CommandResult> capture_photo(const Args&, ZolvState&, const AppHandle&) {
  co_return ordered_json(nullptr);
}

// The query is only checked for presence; after that the command answers with the fixed error.
asio::awaitable<CommandResult> search_gifs(const Args& args, ZolvState&, const AppHandle&) {
  auto query = args.required<std::string>("query");
  CO_RETURN_IF_ERROR(query);
  co_return std::unexpected(std::string("GIF search requires the ZOLV relay server (coming soon)"));
}

}  // namespace

void register_media_commands(CommandTable& table) {
  table.add("read_file_as_data_url", read_file_as_data_url);
  table.add("detect_links", detect_links);
  table.add("capture_photo", capture_photo);
  table.add("search_gifs", search_gifs);
}

}  // namespace zolv_desktop_lib::commands
