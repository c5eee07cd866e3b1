#include "zolv_files/exif.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace zolv_files {
namespace {

constexpr std::array<uint8_t, 8> kPngSignature = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::string_view kIccProfile("ICC_PROFILE\0", 12);
constexpr std::array<std::string_view, 12> kPngKept = {"IHDR", "PLTE", "IDAT", "IEND", "tRNS", "cHRM",
                                                       "gAMA", "iCCP", "sBIT", "sRGB", "bKGD", "pHYs"};

void append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

bool is_png(std::span<const uint8_t> d) {
  return d.size() >= 8 && std::equal(kPngSignature.begin(), kPngSignature.end(), d.begin());
}

bool is_jpeg(std::span<const uint8_t> d) { return d.size() >= 2 && d[0] == 0xFF && d[1] == 0xD8; }

// Length of the entropy-coded data from `p`: up to the first marker that is neither a stuffed
// zero (FF 00) nor a restart marker (FF D0 to FF D7); the whole rest when there is none.
std::size_t entropy_length(std::span<const uint8_t> data, std::size_t p) {
  std::size_t q = p;
  while (q + 1 < data.size()) {
    if (data[q] != 0xFF) {
      ++q;
    } else if (data[q + 1] == 0x00 || (data[q + 1] >= 0xD0 && data[q + 1] <= 0xD7)) {
      q += 2;
    } else {
      return q - p;
    }
  }
  return data.size() - p;
}

}  // namespace

// Walks the primary image's segments and scans up to its end-of-image marker and stops there:
// whatever follows (the secondary images that phones append, with their own EXIF and GPS data,
// or any other trailer) is left out. Damaged structure ends the walk instead of being copied.
std::vector<uint8_t> strip_jpeg_metadata(std::span<const uint8_t> data) {
  if (data.size() < 4 || !is_jpeg(data)) return {data.begin(), data.end()};
  std::vector<uint8_t> out;
  out.reserve(data.size());
  out.push_back(0xFF);
  out.push_back(0xD8);
  const std::size_t n = data.size();
  std::size_t p = 2;
  while (n - p >= 2) {
    // A byte outside a segment or scan that is not a marker: the structure is broken.
    if (data[p] != 0xFF) break;
    // Any number of FF fill bytes may stand before a marker; they carry nothing, so they are
    // dropped and the marker after them is judged like any other.
    while (p + 1 < n && data[p + 1] == 0xFF) ++p;
    if (p + 1 >= n) break;
    const uint8_t m = data[p + 1];
    if (m == 0xD9) {  // the primary image ends here
      out.push_back(0xFF);
      out.push_back(0xD9);
      break;
    }
    if (m >= 0xD0 && m <= 0xD8) {
      out.push_back(0xFF);
      out.push_back(m);
      p += 2;
      continue;
    }
    if (p + 3 >= n) break;
    const std::size_t len = (static_cast<std::size_t>(data[p + 2]) << 8) | data[p + 3];
    // The length counts its own two bytes, so anything below 2 is malformed: a parser that
    // stepped on would land inside the segment and read its payload as markers. A segment that
    // runs past the data is cut off too, rather than copied with whatever it would swallow.
    if (len < 2 || len > n - p - 2) break;
    const std::size_t e = p + 2 + len;
    bool keep = true;
    if (m == 0xE1 || m == 0xED || m == 0xFE) {
      keep = false;
    } else if (m == 0xE2) {
      auto payload = data.subspan(p + 4, e - (p + 4));
      keep = payload.size() >= kIccProfile.size() &&
             std::memcmp(payload.data(), kIccProfile.data(), kIccProfile.size()) == 0;
    }
    if (keep) append(out, data.subspan(p, e - p));
    p = e;
    if (m == 0xDA) {  // scan header, then its compressed data up to the next marker
      const std::size_t len_data = entropy_length(data, p);
      append(out, data.subspan(p, len_data));
      p += len_data;
    }
  }
  return out;
}

std::vector<uint8_t> strip_png_metadata(std::span<const uint8_t> data) {
  if (!is_png(data)) return {data.begin(), data.end()};
  std::vector<uint8_t> out;
  out.reserve(data.size());
  append(out, data.first(8));
  std::size_t p = 8;
  while (data.size() - p >= 12) {
    const uint64_t len = (static_cast<uint64_t>(data[p]) << 24) | (static_cast<uint64_t>(data[p + 1]) << 16) |
                         (static_cast<uint64_t>(data[p + 2]) << 8) | data[p + 3];
    // Compared against what is left rather than summed, so a huge length cannot wrap around.
    if (len > data.size() - p - 12) break;
    const std::size_t total = static_cast<std::size_t>(len) + 12;
    std::string_view type(reinterpret_cast<const char*>(data.data() + p + 4), 4);
    if (std::find(kPngKept.begin(), kPngKept.end(), type) != kPngKept.end()) append(out, data.subspan(p, total));
    p += total;
  }
  return out;
}

std::vector<uint8_t> strip_image_metadata(std::span<const uint8_t> data) {
  if (is_jpeg(data)) return strip_jpeg_metadata(data);
  if (is_png(data)) return strip_png_metadata(data);
  return {data.begin(), data.end()};
}

}  // namespace zolv_files
