#pragma once
// Structural removal of embedded metadata from JPEG and PNG images; pixel data is never decoded.
#include <cstdint>
#include <span>
#include <vector>

namespace zolv_files {

// JPEG or PNG by signature; anything else comes back as an unchanged copy.
std::vector<uint8_t> strip_image_metadata(std::span<const uint8_t> data);
std::vector<uint8_t> strip_jpeg_metadata(std::span<const uint8_t> data);
std::vector<uint8_t> strip_png_metadata(std::span<const uint8_t> data);

}  // namespace zolv_files
