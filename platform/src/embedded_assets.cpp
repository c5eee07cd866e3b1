/*
 * Unpacks the zstd-compressed assets built into the program into a table looked up by path. One
 * bad entry fails the whole unpacking, so a partly filled table is never returned.
 */
#include "zolv_platform/embedded_assets.hpp"

#include <zstd.h>

namespace zolv_platform {

std::expected<AssetTable, std::string> AssetTable::unpack(std::span<const EmbeddedAsset> packed) {
  AssetTable table;
  for (const auto& a : packed) {
    const std::string name(a.path);
    const auto declared = ZSTD_getFrameContentSize(a.zstd, a.zstd_size);
    // Compared before allocating, so the buffer's size is one that both the frame and the list
    // agree on.
    if (declared == ZSTD_CONTENTSIZE_ERROR || declared == ZSTD_CONTENTSIZE_UNKNOWN || declared != a.size) {
      return std::unexpected("embedded asset " + name + " is damaged");
    }
    Asset asset{std::string(a.mime), std::vector<unsigned char>(a.size)};
    const size_t n = ZSTD_decompress(asset.bytes.data(), asset.bytes.size(), a.zstd, a.zstd_size);
    if (ZSTD_isError(n) || n != a.size) return std::unexpected("embedded asset " + name + " is damaged");
    if (!table.assets_.emplace(name, std::move(asset)).second) {
      return std::unexpected("embedded asset " + name + " is listed twice");
    }
  }
  return table;
}

// The result points into the table and must not outlive it; null means no such path.
const Asset* AssetTable::find(std::string_view path) const {
  const auto it = assets_.find(path);
  return it == assets_.end() ? nullptr : &it->second;
}

}  // namespace zolv_platform
