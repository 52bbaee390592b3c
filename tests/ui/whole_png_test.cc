// The whole-picture check against pictures libpng writes, in every colour type, depth and
// interlace, and the same pixel data inflating one byte past the header's rows.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/skin.h"

namespace {

struct Form {
  int colour;
  int depth;
  int interlace;
  uint32_t width, height;
};

void PngWrite(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}
void PngFlush(png_structp) {}

// Written by libpng: a pattern of pixels, a full palette for palette pictures.
std::string LibpngPicture(const Form& f) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(png, &out, &PngWrite, &PngFlush);
  png_set_IHDR(png, info, f.width, f.height, f.depth, f.colour, f.interlace, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette(size_t{1} << std::min(f.depth, 8));
  for (size_t i = 0; i < palette.size(); ++i)
    palette[i] = {static_cast<png_byte>(i), static_cast<png_byte>(255 - i), static_cast<png_byte>(i * 3)};
  if (f.colour == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
  png_write_info(png, info);
  const int channels = f.colour == 2 ? 3 : f.colour == 4 ? 2 : f.colour == 6 ? 4 : 1;
  const size_t row_bytes = (size_t{f.width} * channels * f.depth + 7) / 8;
  std::vector<std::vector<png_byte>> rows(f.height, std::vector<png_byte>(row_bytes));
  std::vector<png_bytep> pointers;
  for (uint32_t y = 0; y < f.height; ++y) {
    for (size_t x = 0; x < row_bytes; ++x) rows[y][x] = static_cast<png_byte>(x * 7 + y * 13);
    pointers.push_back(rows[y].data());
  }
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

uint32_t Be32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
         uint8_t(b[at + 3]);
}

void PutChunk(std::string& out, const std::string& type, const std::string& data) {
  const std::string body = type + data;
  for (const uint32_t v : {static_cast<uint32_t>(data.size())})
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
  out += body;
  const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size()));
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(crc >> s));
}

// `picture` with its pixel data inflated, `extra` zero bytes added after its rows, and
// deflated again into one IDAT chunk.
std::string WithPixelDataGrown(const std::string& picture, size_t extra) {
  std::string packed, other_before, other_after;
  size_t at = 8;
  bool seen_idat = false;
  while (at + 12 <= picture.size()) {
    const uint32_t length = Be32(picture, at);
    const std::string type = picture.substr(at + 4, 4);
    const std::string chunk = picture.substr(at, 12 + length);
    if (type == "IDAT") {
      packed += picture.substr(at + 8, length);
      seen_idat = true;
    } else if (type != "IEND") {
      (seen_idat ? other_after : other_before) += chunk;
    }
    at += 12 + length;
  }
  std::string raw(1 << 20, '\0');
  uLongf raw_size = raw.size();
  if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size, reinterpret_cast<const Bytef*>(packed.data()),
                 packed.size()) != Z_OK)
    return {};
  raw.resize(raw_size);
  raw += std::string(extra, '\0');
  uLongf size = compressBound(raw.size());
  std::string repacked(size, '\0');
  compress(reinterpret_cast<Bytef*>(repacked.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
  repacked.resize(size);
  std::string out = picture.substr(0, 8) + other_before;
  PutChunk(out, "IDAT", repacked);
  out += other_after;
  PutChunk(out, "IEND", "");
  return out;
}

bool Whole(const std::string& picture) {
  return ui::IsWholePng(std::span(reinterpret_cast<const uint8_t*>(picture.data()), picture.size()), 2048);
}

TEST(WholePng, EveryFormLibpngWritesIsTakenAndNotOneBytePastItsRows) {
  const Form forms[] = {
      {0, 1, 0, 1, 1},   {0, 1, 1, 13, 7},  {0, 2, 1, 5, 9},  {0, 4, 0, 3, 3},  {0, 8, 1, 1, 9},
      {0, 16, 1, 17, 3}, {2, 8, 0, 33, 17}, {2, 8, 1, 9, 1},  {2, 16, 1, 9, 9}, {3, 1, 1, 31, 5},
      {3, 2, 0, 7, 2},   {3, 4, 1, 6, 6},   {3, 8, 0, 4, 4},  {4, 8, 1, 2, 11}, {4, 16, 0, 7, 7},
      {6, 8, 1, 33, 33}, {6, 8, 1, 8, 1},   {6, 16, 1, 1, 1}, {6, 8, 0, 64, 3}, {6, 16, 1, 100, 37},
  };
  for (const Form& f : forms) {
    const std::string what = "colour " + std::to_string(f.colour) + ", depth " + std::to_string(f.depth) +
                              (f.interlace ? ", interlaced, " : ", ") + std::to_string(f.width) + " x " +
                              std::to_string(f.height);
    SCOPED_TRACE(what);
    const std::string picture = LibpngPicture(f);
    ASSERT_FALSE(picture.empty());
    EXPECT_TRUE(Whole(picture));
    const std::string same = WithPixelDataGrown(picture, 0);
    ASSERT_FALSE(same.empty());
    EXPECT_TRUE(Whole(same));
    EXPECT_FALSE(Whole(WithPixelDataGrown(picture, 1)));
    EXPECT_FALSE(Whole(WithPixelDataGrown(picture, 100000)));
  }
}

}  // namespace
