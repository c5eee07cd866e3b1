/*
 * Builds small JPEG and PNG byte sequences from helper functions and compares the stripped output
 * byte for byte with the parts that should remain. The images only need a valid outer structure,
 * since the stripper walks segments and chunks without decoding pixels or checking checksums. Most
 * JPEG cases are tables of input and expected output, which also run through strip_image_metadata
 * to cover its format detection.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zolv_files/exif.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using zolv_files::strip_image_metadata;
using zolv_files::strip_jpeg_metadata;
using zolv_files::strip_png_metadata;

// Joins the parts in order, so an expected output reads as its input with the dropped parts
// missing.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A segment: FF, marker, big-endian length (payload + 2), payload.
Bytes seg(uint8_t marker, const std::string& payload) {
  // The length counts its own two bytes but not the marker: a 20-byte payload gives 22, stored as
  // 00 16. The payload must stay below 65,534 bytes to fit the field.
  Bytes out = {0xFF, marker, static_cast<uint8_t>((payload.size() + 2) >> 8),
               static_cast<uint8_t>((payload.size() + 2) & 0xFF)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

const Bytes kSoi = {0xFF, 0xD8};
const Bytes kEoi = {0xFF, 0xD9};
// The explicit length is needed because the payload holds zero bytes, at which a plain literal
// would be cut. The same holds for the constants below.
const Bytes kApp0 = seg(0xE0, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14));
const Bytes kExif = seg(0xE1, std::string("Exif\0\0GPS 52.1N 4.3E", 20));
const Bytes kSof = seg(0xC0, std::string("\x08\x00\x01\x00\x01\x01\x01\x11\x00", 9));
// The three bytes after the header are compressed data, which the segment length does not cover;
// the stripper finds their end by looking for the next marker.
const Bytes kScan = cat({seg(0xDA, std::string("\x01\x01\x00\x00\x3f\x00", 6)), {0x12, 0x34, 0x56}});
// The stripper keeps APP2 only if it begins with the 12 bytes of "ICC_PROFILE" and its terminating
// zero.
const Bytes kIcc = seg(0xE2, std::string("ICC_PROFILE\0\1\1profile-bytes", 27));

struct JpegCase {
  const char* name;
  Bytes input;
  Bytes expected;
};

// In the cut segment, the length 10 00 announces 4096 bytes where 4 are left, so the walk ends and
// the output stops at the segment before. Inputs without an end-of-image marker get none added.
// The short APP2 payload has 11 bytes, one fewer than the profile identifier, and so is dropped
// before any comparison.
TEST(StripJpeg, SegmentsKeptAndDropped) {
  const std::vector<JpegCase> cases = {
      {"minimal image unchanged", cat({kSoi, kEoi}), cat({kSoi, kEoi})},
      {"exif dropped, app0 kept", cat({kSoi, kApp0, kExif, kSof, kScan, kEoi}),
       cat({kSoi, kApp0, kSof, kScan, kEoi})},
      {"iptc and comment dropped", cat({kSoi, seg(0xED, "Photoshop 3.0 iptc"), seg(0xFE, "a comment"), kSof, kScan}),
       cat({kSoi, kSof, kScan})},
      {"icc profile kept", cat({kSoi, kIcc, kSof, kScan}), cat({kSoi, kIcc, kSof, kScan})},
      {"other app2 dropped", cat({kSoi, seg(0xE2, "MPF\0 multi-picture data"), kSof, kScan}), cat({kSoi, kSof, kScan})},
      {"short app2 dropped", cat({kSoi, seg(0xE2, "ICC_PROFILE"), kSof, kScan}), cat({kSoi, kSof, kScan})},
      {"exif between the scan and the end dropped", cat({kSoi, kSof, kScan, kExif, kEoi}),
       cat({kSoi, kSof, kScan, kEoi})},
      {"segment running past the end cut", cat({kSoi, kSof, {0xFF, 0xC4, 0x10, 0x00, 0x01, 0x02}}), cat({kSoi, kSof})},
      {"scan header running past the end cut", cat({kSoi, kSof, {0xFF, 0xDA, 0x00, 0x20, 0x01}}), cat({kSoi, kSof})},
      {"restart markers copied", cat({kSoi, {0xFF, 0xD0}, kExif, kSof, kScan}), cat({kSoi, {0xFF, 0xD0}, kSof, kScan})},
      {"non-marker byte ends the walk", cat({kSoi, kSof, {0x00, 0xFF, 0xE1, 0x00, 0x02}}), cat({kSoi, kSof})},
      {"trailer after the end of image dropped", cat({kSoi, kSof, kScan, kEoi, {'t', 'r', 'a', 'i', 'l'}}),
       cat({kSoi, kSof, kScan, kEoi})},
      {"single trailing byte left out", cat({kSoi, kSof, {0xFF}}), cat({kSoi, kSof})},
      // Fill bytes before a marker must not hide a metadata segment.
      {"fill bytes before exif", cat({kSoi, kApp0, {0xFF, 0xFF, 0xFF}, kExif, kSof, kScan}),
       cat({kSoi, kApp0, kSof, kScan})},
      {"fill bytes before a kept segment", cat({kSoi, {0xFF}, kSof, kScan}), cat({kSoi, kSof, kScan})},
      // A length below 2 ends the walk; nothing behind it is copied, metadata included.
      {"length 0 stops", cat({kSoi, kApp0, {0xFF, 0xC4, 0x00, 0x00}, kExif, kSof, kScan}), cat({kSoi, kApp0})},
      {"length 1 stops", cat({kSoi, {0xFF, 0xE2, 0x00, 0x01}, kExif, kScan}), kSoi},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_jpeg_metadata(c.input), c.expected) << c.name;
    // Each input starts with FF D8, so the general entry point must take the JPEG path and give
    // the same result.
    EXPECT_EQ(strip_image_metadata(c.input), c.expected) << c.name;
  }
}

// What a phone writes: the primary image (its multi-picture index in APP2), then a second,
// complete image with EXIF and GPS of its own. Only the primary image may come out.
TEST(StripJpeg, SecondaryImageWithGpsLeftOut) {
  const Bytes gps = seg(0xE1, std::string("Exif\0\0MM\0*GPSLatitude 52.37N GPSLongitude 4.89E", 48));
  // Compressed data holding a stuffed FF 00 and a restart marker, which are not segment markers.
  const Bytes scan = cat({seg(0xDA, std::string("\x01\x01\x00\x00\x3f\x00", 6)),
                          {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD0, 0x56, 0xFF, 0xD1, 0x78}});
  const Bytes dht = seg(0xC4, std::string("\x00\x01\x02", 3));
  const Bytes mpf = seg(0xE2, std::string("MPF\0\x4d\x4d\x00\x2a", 8));
  // A table segment between two scans, as in progressive files, checks that the walk returns to
  // reading segments after the first scan's data and finds the second scan.
  const Bytes primary = cat({kSoi, kApp0, kExif, mpf, kSof, dht, scan, dht, scan, kEoi});
  const Bytes secondary = cat({kSoi, gps, kSof, scan, kEoi});
  // The walk stops at the primary image's FF D9, so the second FF D8 directly behind it is not
  // reached.
  const Bytes out = strip_jpeg_metadata(cat({primary, secondary}));
  EXPECT_EQ(out, cat({kSoi, kApp0, kSof, dht, scan, dht, scan, kEoi}));
  // Searching the raw text backs up the exact comparison: it fails for location data left anywhere
  // in the output, from either image.
  const std::string text(out.begin(), out.end());
  EXPECT_EQ(text.find("GPS"), std::string::npos);
  EXPECT_EQ(text.find("Exif"), std::string::npos);
}

// The marker and length field go together with the payload, and no empty segment is left behind,
// so the output is 24 bytes shorter.
TEST(StripJpeg, ExifRemovalShrinksByTheSegment) {
  const Bytes in = cat({kSoi, kApp0, kExif, kSof, kScan});
  EXPECT_EQ(strip_jpeg_metadata(in).size(), in.size() - (kExif.size()));
  EXPECT_EQ(kExif.size(), 20u + 4u);  // length field value 22, plus the two marker bytes
}

// A PNG chunk: big-endian data length, four-character type, data, CRC. The length counts the data
// alone, so "pixels" stores 6 and takes 18 bytes in all. The default CRC is arbitrary, because the
// stripper copies it without checking.
Bytes chunk(const std::string& type, const std::string& data, uint32_t crc = 0xA1B2C3D4) {
  const auto n = static_cast<uint32_t>(data.size());
  Bytes out = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
               static_cast<uint8_t>(n)};
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  // Most significant byte first: the default is written as A1 B2 C3 D4.
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(crc >> s));
  return out;
}

const Bytes kSig = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

// Types missing from the stripper's list are dropped wherever they stand; the others are copied
// whole, CRC included, in their original order.
TEST(StripPng, KeepsListedChunksInOrder) {
  const Bytes ihdr = chunk("IHDR", std::string(13, '\1'));
  const Bytes gama = chunk("gAMA", "\0\0\xb1\x8f", 0xDEADBEEF);  // wrong CRC, still copied
  const Bytes idat = chunk("IDAT", "pixels");
  const Bytes iend = chunk("IEND", "");
  const Bytes in = cat({kSig, ihdr, chunk("tEXt", "Author\0me"), gama, chunk("zTXt", "x"), chunk("iTXt", "y"), idat,
                        chunk("eXIf", "MM\0*"), chunk("tIME", "1234567"), iend});
  EXPECT_EQ(strip_png_metadata(in), cat({kSig, ihdr, gama, idat, iend}));
  EXPECT_EQ(strip_image_metadata(in), cat({kSig, ihdr, gama, idat, iend}));
}

// The walk needs at least 12 bytes, the size of an empty chunk, so 11 trailing bytes are left out.
// The incomplete chunk announces 256 data bytes where 12 remain, which ends the walk and loses the
// IEND behind it too. Unlike the JPEG end marker, IEND does not stop the walk: a later IHDR is
// still copied and a later tEXt still dropped.
TEST(StripPng, TruncationAndTrailingData) {
  const Bytes ihdr = chunk("IHDR", std::string(13, '\1'));
  const Bytes iend = chunk("IEND", "");
  struct Case {
    const char* name;
    Bytes input, expected;
  };
  const std::vector<Case> cases = {
      {"trailing bytes after IEND dropped", cat({kSig, ihdr, iend, Bytes(11, 7)}), cat({kSig, ihdr, iend})},
      {"signature plus a few bytes", cat({kSig, Bytes(11, 0)}), kSig},
      {"incomplete chunk and the rest dropped", cat({kSig, ihdr, {0, 0, 1, 0, 'I', 'D', 'A', 'T', 1, 2, 3, 4}, iend}),
       cat({kSig, ihdr})},
      // A length near 2^32 must not wrap around when the chunk's end is computed.
      {"huge length", cat({kSig, {0xFF, 0xFF, 0xFF, 0xFF, 'I', 'D', 'A', 'T', 0, 0, 0, 0}, iend}), kSig},
      {"chunk after IEND judged alike", cat({kSig, iend, chunk("tEXt", "late"), ihdr}), cat({kSig, iend, ihdr})},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_png_metadata(c.input), c.expected) << c.name;
}

// FF D8 FF is recognised as JPEG but is under the 4-byte minimum, so it comes back whole; four
// bytes of the PNG signature are too few to be recognised.
TEST(StripImage, OtherFormatsAndShortInputUnchanged) {
  const std::vector<Bytes> inputs = {
      {'G', 'I', 'F', '8', '9', 'a', 1, 2, 3}, {}, {0xFF}, {0xFF, 0xD8, 0xFF}, {0x89, 0x50, 0x4E, 0x47},
  };
  for (const auto& in : inputs) EXPECT_EQ(strip_image_metadata(in), in);
  // Called directly with another format, the specific functions return the input as it is, not an
  // empty result.
  EXPECT_EQ(strip_png_metadata(Bytes{1, 2, 3}), (Bytes{1, 2, 3}));
  EXPECT_EQ(strip_jpeg_metadata(kSig), kSig);
}

}  // namespace
