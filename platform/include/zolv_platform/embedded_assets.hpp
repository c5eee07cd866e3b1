#pragma once
// Files the executable carries (the page and the icons), zstd-compressed with a content checksum
// by zolv-pack-assets at build time, and the table they are served from once unpacked.
#include <cstddef>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zolv_platform {

struct EmbeddedAsset {
  std::string_view path;  // file name inside the page, e.g. "app.js"
  std::string_view mime;
  std::size_t size;       // bytes once unpacked
  const unsigned char* zstd;
  std::size_t zstd_size;
};

// The page (index.html, app.js, app.css, events.js, the font files) and the icons; generated.
std::span<const EmbeddedAsset> embedded_frontend();
std::span<const EmbeddedAsset> embedded_icons();

struct Asset {
  std::string mime;
  std::vector<unsigned char> bytes;
};

// Unpacked assets, looked up by exact file name.
class AssetTable {
 public:
  // Unpacks every entry once; a damaged entry (bad frame, checksum or size) is an error naming it.
  static std::expected<AssetTable, std::string> unpack(std::span<const EmbeddedAsset> packed);

  const Asset* find(std::string_view path) const;
  std::size_t size() const { return assets_.size(); }

 private:
  std::map<std::string, Asset, std::less<>> assets_;
};

}  // namespace zolv_platform
