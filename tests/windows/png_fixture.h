// Pictures for the windows' PNG checks, deflated with zlib itself.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace windows_test {

inline void PngBe32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

inline void PngChunk(std::string& out, const char* type, const std::string& data) {
  PngBe32(out, static_cast<uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  PngBe32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

// A whole `side` x `side` picture (8-bit RGB, one grey) whose pixel data goes on, in the
// same deflate stream with a right checksum, with `extra_mib` MiB of zeros after its last
// row. Any decoder takes it; about 1 KB per MiB of zeros. The zeros are deflated once, as
// a block that stands alone (a full flush on either side), and that block is repeated.
inline std::string PngInflatingPastItsRows(uint32_t side, uint32_t extra_mib) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 15, 9, Z_RLE);
  std::vector<unsigned char> buf(1 << 20);
  auto feed = [&](const unsigned char* bytes, size_t n, int flush) {
    std::string out;
    z.next_in = const_cast<Bytef*>(bytes);
    z.avail_in = static_cast<uInt>(n);
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
    return out;
  };
  std::string row(1 + 3 * size_t{side}, '\x80');
  row[0] = 0;  // no filter
  std::string stream;
  uLong adler = adler32(0, nullptr, 0);
  for (uint32_t y = 0; y < side; ++y) {
    stream += feed(reinterpret_cast<const unsigned char*>(row.data()), row.size(), Z_NO_FLUSH);
    adler = adler32(adler, reinterpret_cast<const Bytef*>(row.data()), static_cast<uInt>(row.size()));
  }
  stream += feed(nullptr, 0, Z_FULL_FLUSH);
  const std::vector<unsigned char> zeros(1 << 20);
  const std::string block = feed(zeros.data(), zeros.size(), Z_FULL_FLUSH);
  const uLong zeros_adler = adler32(adler32(0, nullptr, 0), zeros.data(), static_cast<uInt>(zeros.size()));
  for (uint32_t i = 0; i < extra_mib; ++i) {
    stream += block;
    adler = adler32_combine(adler, zeros_adler, static_cast<z_off_t>(zeros.size()));
  }
  stream += feed(nullptr, 0, Z_FINISH);
  deflateEnd(&z);
  // The trailer holds the checksum of what was fed once; the stream holds the zeros many times.
  stream.resize(stream.size() - 4);
  PngBe32(stream, static_cast<uint32_t>(adler));
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  PngBe32(ihdr, side);
  PngBe32(ihdr, side);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, not interlaced
  PngChunk(png, "IHDR", ihdr);
  // In chunks of 64 KiB, as encoders write them.
  for (size_t at = 0; at < stream.size(); at += 65536) PngChunk(png, "IDAT", stream.substr(at, 65536));
  PngChunk(png, "IEND", "");
  return png;
}

}  // namespace windows_test
