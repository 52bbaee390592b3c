// The whole-picture check against pictures libpng writes, in every colour type, depth and
// interlace, and the same pixel data inflating one byte past the header's rows; pictures
// whose compressed text and colour-profile chunks inflate to megabytes, checked and drawn
// without inflating them.
#include <cairo.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/ui/render.h"
#include "platform/ui/skin.h"

// Every inflate of the process, the decoder's inside libpng too, goes through here first
// (the binary exports it), so a test can count the bytes inflated on its behalf.
std::atomic<uint64_t> g_inflated{0};
extern "C" int inflate(z_streamp stream, int flush) {
  using Inflate = int (*)(z_streamp, int);
  static const auto real = reinterpret_cast<Inflate>(dlsym(RTLD_NEXT, "inflate"));
  const uLong before = stream->total_out;
  const int r = real(stream, flush);
  g_inflated += stream->total_out - before;
  return r;
}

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

std::vector<uint8_t> Fixture(const std::string& name) {
  std::ifstream in(std::string(UI_FIXTURES) + "/pictures/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The fixture pictures' one colour, as Cairo holds an opaque pixel.
constexpr uint32_t kPictureArgb = 0xff204060;

// Pictures written by tests/ui/make_fixtures.py with chunks that inflate to about 8 MB
// each: the check takes them and the decoder draws their pixels, and neither inflates
// more than the pixel data (a 32 x 32 picture: 4 KiB; counted across both, with room).
TEST(WholePng, CompressedTextAndProfileChunksAreNeverInflated) {
  const char* names[] = {"ztxt_before.png", "ztxt_after.png", "itxt_before.png", "itxt_after.png",
                         "iccp_before.png", "iccp_after.png", "large.png", "small_text.png"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const auto picture = Fixture(name);
    ASSERT_GT(picture.size(), 100u);
    g_inflated = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ui::IsWholePng(picture, 2048));
    cairo_surface_t* drawn = ui::internal::DecodePng(picture, 2048);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_NE(drawn, nullptr);
    EXPECT_EQ(cairo_image_surface_get_width(drawn), 32);
    EXPECT_EQ(cairo_image_surface_get_height(drawn), 32);
    const auto* pixels = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(drawn));
    EXPECT_EQ(pixels[0], kPictureArgb);
    EXPECT_EQ(pixels[31 * cairo_image_surface_get_stride(drawn) / 4 + 31], kPictureArgb);
    cairo_surface_destroy(drawn);
    EXPECT_LT(g_inflated.load(), 64u << 10) << "inflated on the picture's behalf";
    // Only a hang bound: unbounded, the large picture's chunks cost seconds of CPU.
    EXPECT_LT(took, std::chrono::seconds(30));
    std::printf("%s: %zu bytes checked and decoded in %.1f ms, %llu bytes inflated\n", name, picture.size(),
                std::chrono::duration<double, std::milli>(took).count(),
                static_cast<unsigned long long>(g_inflated.load()));
  }
}

// Bytes made here by hand. Only whole chunks of the three types go; whatever no decoder
// would read as a chunk stays as it is.
TEST(WholePng, OnlyWholeCompressedChunksAreLeftOut) {
  const std::string sig = "\x89PNG\r\n\x1a\n";
  auto chunk = [](const std::string& type, const std::string& data) {
    std::string out;
    PutChunk(out, type, data);
    return out;
  };
  auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  const std::string head = chunk("IHDR", std::string(13, '\x01')), end = chunk("IEND", "");
  const std::string text = chunk("tEXt", "a\0b"), ztxt = chunk("zTXt", "k\0\0xx"), itxt = chunk("iTXt", "k\0\0\0\0\0x"),
                    iccp = chunk("iCCP", "p\0\0xx"), lower = chunk("ztxt", "k\0\0xx");
  // A zTXt whose length runs past the end: the decoder stops there, and so does the walk.
  std::string cut = ztxt;
  cut[3] = '\x7f';
  struct Case {
    const char* what;
    std::string in, out;
  };
  const Case cases[] = {
      {"nothing to leave out", sig + head + text + end, sig + head + text + end},
      {"each type, anywhere", sig + ztxt + head + itxt + text + iccp + end + ztxt,
       sig + head + text + end},
      {"a type by its exact case only", sig + head + lower + end, sig + head + lower + end},
      {"a chunk that runs past the end, and what follows it", sig + head + cut + itxt, sig + head + cut + itxt},
      {"bytes after the last whole chunk", sig + head + ztxt + "\x00\x00\x00", sig + head + "\x00\x00\x00"},
      {"no PNG", "GIF89a" + ztxt, "GIF89a" + ztxt},
      {"only a signature", sig, sig},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> in = bytes(c.in);
    EXPECT_EQ(ui::PngWithoutCompressedChunks(in), bytes(c.out));
    // The form the windows decode from is the picture itself, uncopied, unless a chunk goes.
    std::vector<uint8_t> kept;
    const std::span<const uint8_t> drawn = ui::PngWithoutCompressedChunks(in, kept);
    EXPECT_EQ(std::vector<uint8_t>(drawn.begin(), drawn.end()), bytes(c.out));
    EXPECT_EQ(drawn.data() == in.data(), c.in == c.out) << "copied with nothing left out, or the reverse";
    EXPECT_EQ(drawn.size(), c.out.size());
  }
}

// A chunk whose length runs 1 to 12 bytes past the end of the bytes (its CRC or the
// last of its data cut off, or a final IEND shorter than a chunk's 12 bytes), made here
// by hand from a whole picture: the check refuses it, the filter leaves it and what
// follows as it is, and neither reads a byte past the end (each case is a heap copy of its
// own exact size, which the address sanitizer guards). Where it runs: the pixel data, a
// text chunk the filter keeps, a zTXt it leaves out when whole, and IEND.
TEST(WholePng, AChunkRunningPastTheEndIsRefusedAndNothingPastItIsRead) {
  const std::string sig = "\x89PNG\r\n\x1a\n";
  auto chunk = [](const std::string& type, const std::string& data) {
    std::string out;
    PutChunk(out, type, data);
    return out;
  };
  // A 2 x 2 grey picture: its rows (filter byte 0, then two pixels) deflated by zlib.
  const std::string ihdr("\x00\x00\x00\x02\x00\x00\x00\x02\x08\x00\x00\x00\x00", 13);
  std::string raw("\x00\x40\x80\x00\xc0\xff", 6);
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                     raw.size()),
            Z_OK);
  packed.resize(size);
  const std::string head = sig + chunk("IHDR", ihdr), idat = chunk("IDAT", packed),
                    text = chunk("tEXt", std::string("Comment\0a picture", 17)),
                    ztxt = chunk("zTXt", std::string("Comment\0\0xxxxxxxxxx", 19)), end = chunk("IEND", "");
  ASSERT_TRUE(Whole(head + idat + text + ztxt + end)) << "the whole picture, before it is cut";
  ASSERT_TRUE(Whole(head + idat + text + end));
  struct Where {
    const char* what;
    std::string before, runs;  // the chunk that runs past the end, and what comes before it
  };
  const Where places[] = {
      {"the pixel data", head, idat},
      {"a text chunk", head + idat, text},
      {"a zTXt chunk", head + idat + text, ztxt},
      {"IEND", head + idat + text, end},
  };
  for (const Where& w : places) {
    for (size_t past = 1; past <= 12; ++past) {
      SCOPED_TRACE(std::string(w.what) + ", " + std::to_string(past) + " bytes past the end");
      const std::string cut = w.before + w.runs.substr(0, w.runs.size() - past);
      const std::vector<uint8_t> bytes(cut.begin(), cut.end());
      EXPECT_FALSE(ui::IsWholePng(bytes, 64));
      EXPECT_EQ(ui::PngWithoutCompressedChunks(bytes), bytes);
      std::vector<uint8_t> kept;
      const std::span<const uint8_t> drawn = ui::PngWithoutCompressedChunks(bytes, kept);
      EXPECT_EQ(drawn.data(), bytes.data());
      EXPECT_EQ(drawn.size(), bytes.size());
      if (cairo_surface_t* s = ui::internal::DecodePng(bytes, 64)) cairo_surface_destroy(s);
    }
  }
}

}  // namespace
