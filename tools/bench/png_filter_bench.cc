// What the windows pay for a large picture on the carousel's road: the whole-picture check
// and the decode, each of which first leaves out the compressed text and colour-profile
// chunks. The picture is noise (so it stays about as large as its pixels), written by
// Cairo's encoder, as it is and with one small zTXt chunk after its header. Prints the
// median and best of each over the runs, each run in a process of its own.
//   png-filter-bench [--side N] [--runs N]     (defaults: 1184, 41: about 4 MB)
#include <cairo.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/ui/render.h"
#include "platform/ui/skin.h"

namespace {

cairo_status_t Append(void* closure, const unsigned char* data, unsigned int length) {
  auto* out = static_cast<std::vector<uint8_t>*>(closure);
  out->insert(out->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

std::vector<uint8_t> NoisePicture(int side) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, side, side);
  cairo_surface_flush(s);
  std::mt19937 random(7);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < side; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
    for (int x = 0; x < side; ++x) row[x] = 0xff000000u | (random() & 0xffffffu);  // opaque
  }
  cairo_surface_mark_dirty(s);
  std::vector<uint8_t> png;
  cairo_surface_write_to_png_stream(s, Append, &png);
  cairo_surface_destroy(s);
  return png;
}

// `png` with a zTXt chunk of a few bytes after IHDR (which ends at byte 33).
std::vector<uint8_t> WithText(const std::vector<uint8_t>& png) {
  const std::string body = std::string("zTXt") + std::string("Comment\0\0", 9) + "xx";
  std::vector<uint8_t> chunk;
  const uint32_t length = static_cast<uint32_t>(body.size() - 4);
  for (int s = 24; s >= 0; s -= 8) chunk.push_back(static_cast<uint8_t>(length >> s));
  chunk.insert(chunk.end(), body.begin(), body.end());
  const auto crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size()));
  for (int s = 24; s >= 0; s -= 8) chunk.push_back(static_cast<uint8_t>(crc >> s));
  std::vector<uint8_t> out;
  out.reserve(png.size() + chunk.size());
  out.insert(out.end(), png.begin(), png.begin() + 33);
  out.insert(out.end(), chunk.begin(), chunk.end());
  out.insert(out.end(), png.begin() + 33, png.end());
  return out;
}

struct Timing {
  double median_ms, best_ms;
};

// Each run in a child process of its own: a picture is checked and decoded once in a
// run of the installer, into memory it has not touched yet, and a process that repeats the
// work reuses warm memory as the allocator happens to keep it (on a virtual machine a
// first touch costs more than the copy itself).
Timing Time(int runs, const std::function<bool()>& once) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    const pid_t child = ::fork();
    if (child < 0) std::exit(1);
    if (child == 0) {
      ::close(fds[0]);
      const auto start = std::chrono::steady_clock::now();
      const bool ok = once();
      const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      const double sent = ok ? took : -1;
      const bool written = ::write(fds[1], &sent, sizeof sent) == static_cast<ssize_t>(sizeof sent);
      ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    double took = -1;
    const bool read = ::read(fds[0], &took, sizeof took) == static_cast<ssize_t>(sizeof took);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!read || took < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "png-filter-bench: the picture was not taken\n");
      std::exit(1);
    }
    ms.push_back(took);
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front()};
}

bool Number(const char* text, int low, int high, int* out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < low || v > high) return false;
  *out = static_cast<int>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int side = 1184, runs = 41;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf("usage: png-filter-bench [--side 1..2048] [--runs N]\n");
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const bool has_value = i + 1 < argc;
    if (std::strcmp(argv[i], "--side") == 0 && has_value && Number(argv[i + 1], 1, 2048, &side)) {
      ++i;
    } else if (std::strcmp(argv[i], "--runs") == 0 && has_value && Number(argv[i + 1], 1, 100000, &runs)) {
      ++i;
    } else {
      std::fprintf(stderr, "usage: png-filter-bench [--side 1..2048] [--runs N]\n");
      return 64;
    }
  }
  const std::vector<uint8_t> plain = NoisePicture(side), text = WithText(plain);
  std::printf("%d x %d noise, %zu bytes, %d runs each\n", side, side, plain.size(), runs);
  std::printf("%-34s %12s %12s\n", "", "median ms", "best ms");
  for (const auto& [what, picture] : {std::pair{"as written", &plain}, std::pair{"with a zTXt chunk", &text}}) {
    const std::vector<uint8_t>& p = *picture;
    const Timing check = Time(runs, [&] { return ui::IsWholePng(p, 2048); });
    const Timing decode = Time(runs, [&] {
      cairo_surface_t* s = ui::internal::DecodePng(p, 2048);
      const bool ok = s != nullptr;
      if (s) cairo_surface_destroy(s);
      return ok;
    });
    std::printf("%-34s %12.2f %12.2f\n", (std::string(what) + ": whole check").c_str(), check.median_ms,
                check.best_ms);
    std::printf("%-34s %12.2f %12.2f\n", (std::string(what) + ": decode").c_str(), decode.median_ms,
                decode.best_ms);
  }
  return 0;
}
