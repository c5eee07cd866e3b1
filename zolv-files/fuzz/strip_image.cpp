// Metadata stripping walks untrusted image structure; it must never read out of bounds, loop
// forever or grow its input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zolv_files/exif.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const auto out = zolv_files::strip_image_metadata(in);
  if (out.size() > size) std::abort();
  const auto jpeg = zolv_files::strip_jpeg_metadata(in);
  const auto png = zolv_files::strip_png_metadata(in);
  if (jpeg.size() > size || png.size() > size) std::abort();
  return 0;
}
