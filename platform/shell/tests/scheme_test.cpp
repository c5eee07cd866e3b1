/*
 * Compares the frontend embedded in the program with the build output on disk, and checks which
 * URIs reach it. The scheme tests share one unpacked AssetTable through page() and pass it to
 * resolve_app_request, which answers with a status, a MIME type and a body. The last test bypasses
 * that table and unpacks altered copies of single entries.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zolv_platform/embedded_assets.hpp>
#include <zolv_shell/app_scheme.hpp>

namespace {

using zolv_platform::AssetTable;
using zolv_shell::resolve_app_request;

// Unpacks on the first call only; later calls return the same table.
const AssetTable& page() {
  static const AssetTable table = *AssetTable::unpack(zolv_platform::embedded_frontend());
  return table;
}

// Binary mode keeps the bytes exact for comparison. A file that cannot be opened yields an empty
// vector.
std::vector<unsigned char> read(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(AppScheme, ServesExactlyTheBuiltPage) {
  const std::filesystem::path dist = std::filesystem::path(ZOLV_BINARY_DIR) / "frontend" / "dist";
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dist)) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted to match the list below,
  // which must itself stay sorted.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"app.css", "app.js", "events.js", "ibm-plex-mono-latin-400-normal.woff2",
                                             "ibm-plex-mono-latin-500-normal.woff2",
                                             "ibm-plex-mono-latin-600-normal.woff2",
                                             "ibm-plex-mono-latin-700-normal.woff2", "index.html"}));
  // With equal counts and each name served below, the table can hold no extra entry.
  EXPECT_EQ(page().size(), names.size());
  for (const auto& name : names) {
    const auto r = resolve_app_request(page(), "zolv://app/" + name);
    ASSERT_EQ(r.status, 200) << name;
    EXPECT_EQ(std::vector<unsigned char>(r.body.begin(), r.body.end()), read(dist / name)) << name;
  }
  // A bare slash is answered with index.html.
  const auto root = resolve_app_request(page(), "zolv://app/");
  EXPECT_EQ(root.status, 200);
  EXPECT_EQ(root.mime, "text/html; charset=utf-8");
  EXPECT_EQ(std::vector<unsigned char>(root.body.begin(), root.body.end()), read(dist / "index.html"));
  EXPECT_EQ(resolve_app_request(page(), "zolv://app/app.js").mime, "text/javascript; charset=utf-8");
  EXPECT_EQ(resolve_app_request(page(), "zolv://app/app.css").mime, "text/css; charset=utf-8");
  EXPECT_EQ(resolve_app_request(page(), "zolv://app/ibm-plex-mono-latin-400-normal.woff2").mime, "font/woff2");
}

TEST(AppScheme, RefusesEverythingElse) {
  // The host must be exactly app: a longer name, a port, a user part or capitals are all refused.
  // The path must match an asset name as it stands, so a directory prefix or a trailing slash also
  // gives 404.
  for (const char* uri : {"zolv://app/missing.js", "zolv://other/index.html", "zolv://app.evil/index.html",
                          "zolv://app:8080/index.html", "zolv://user@app/index.html", "zolv://app/dist/app.js",
                          "zolv://app/a%2fb", "zolv://app", "zolv:///index.html", "zolv://APP/index.html",
                          "https://app/index.html", "zolv://app/index.html/", "not a uri"}) {
    const auto r = resolve_app_request(page(), uri);
    EXPECT_EQ(r.status, 404) << uri;
    EXPECT_TRUE(r.body.empty()) << uri;
  }
}

TEST(AppScheme, PolicyIsTheWindowsOwn) {
  EXPECT_EQ(zolv_shell::kContentSecurityPolicy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
            "connect-src 'self'");
  EXPECT_TRUE(zolv_shell::is_app_uri("zolv://app/"));
  // A fragment does not matter, but the slash after app does: without it the URI is refused.
  EXPECT_TRUE(zolv_shell::is_app_uri("zolv://app/index.html#x"));
  EXPECT_FALSE(zolv_shell::is_app_uri("zolv://app.evil/"));
  EXPECT_FALSE(zolv_shell::is_app_uri("zolv://app"));
  EXPECT_FALSE(zolv_shell::is_app_uri("https://example.org/"));
}

TEST(EmbeddedAssets, DamagedEntryIsAnError) {
  const auto packed = zolv_platform::embedded_frontend();
  // With no entries the loop would check nothing and still pass.
  ASSERT_FALSE(packed.empty());
  for (const auto& original : packed) {
    // Works on a copy, leaving the embedded bytes intact; it must outlive the unpack call, since
    // damaged points into it.
    std::vector<unsigned char> bytes(original.zstd, original.zstd + original.zstd_size);
    // XOR with a nonzero value always changes the byte, for example 0x00 becomes 0x5A. In a
    // 100-byte entry the one at index 50 is hit.
    bytes[bytes.size() / 2] ^= 0x5A;
    zolv_platform::EmbeddedAsset damaged = original;
    // Path and sizes stay as they were, so only the content can cause the refusal.
    damaged.zstd = bytes.data();
    const auto r = AssetTable::unpack(std::span(&damaged, 1));
    ASSERT_FALSE(r.has_value()) << original.path;
    EXPECT_EQ(r.error(), "embedded asset " + std::string(original.path) + " is damaged");

    // Here the compressed bytes are intact and the recorded size is one too large, which must also
    // be refused.
    zolv_platform::EmbeddedAsset wrong_size = original;
    wrong_size.size += 1;
    EXPECT_FALSE(AssetTable::unpack(std::span(&wrong_size, 1)).has_value());
  }
}

}  // namespace
