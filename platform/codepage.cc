#include "platform/codepage.h"

#include <errno.h>
#include <iconv.h>

#include <atomic>
#include <string>

#include "platform/text.h"

namespace platform {
namespace {

std::atomic<uint32_t> g_ansi_code_page{936};

std::string IconvName(uint32_t code_page) {
  if (code_page == kCodePageUtf8) return "UTF-8";
  return "CP" + std::to_string(code_page);
}

// One iconv descriptor per call: conversions are rare and this keeps them re-entrant.
class Iconv {
 public:
  Iconv(const std::string& to, const std::string& from) : cd_(iconv_open(to.c_str(), from.c_str())) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

bool ValidCodePoint(uint32_t cp) { return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF); }

}  // namespace

uint32_t AnsiCodePage() { return g_ansi_code_page.load(std::memory_order_relaxed); }

void SetAnsiCodePage(uint32_t code_page) { g_ansi_code_page.store(code_page, std::memory_order_relaxed); }

std::string WideToCodePage(uint32_t code_page, std::wstring_view wide) {
  if (code_page == kCodePageUtf8) return WideToUtf8(wide);
  std::string out;
  Iconv conv(IconvName(code_page), "UTF-32LE");
  if (!conv.ok()) {
    for (wchar_t c : wide) out.push_back(static_cast<uint32_t>(c) < 0x80 ? static_cast<char>(c) : '?');
    return out;
  }
  // Character by character, so one that does not map costs only itself.
  for (wchar_t c : wide) {
    const auto cp = static_cast<uint32_t>(c);
    if (!ValidCodePoint(cp)) {
      out.push_back('?');
      continue;
    }
    char in[4] = {static_cast<char>(cp & 0xFF), static_cast<char>((cp >> 8) & 0xFF),
                  static_cast<char>((cp >> 16) & 0xFF), static_cast<char>(cp >> 24)};
    char buf[16];
    char* inp = in;
    size_t inleft = sizeof in;
    char* outp = buf;
    size_t outleft = sizeof buf;
    if (iconv(conv.get(), &inp, &inleft, &outp, &outleft) == static_cast<size_t>(-1)) {
      iconv(conv.get(), nullptr, nullptr, nullptr, nullptr);
      out.push_back('?');
      continue;
    }
    out.append(buf, outp);
  }
  char tail[16];
  char* outp = tail;
  size_t outleft = sizeof tail;
  if (iconv(conv.get(), nullptr, nullptr, &outp, &outleft) != static_cast<size_t>(-1)) out.append(tail, outp);
  return out;
}

std::optional<std::wstring> CodePageToWide(uint32_t code_page, std::string_view bytes) {
  if (code_page == kCodePageUtf8) return Utf8ToWide(bytes);
  Iconv conv("UTF-32LE", IconvName(code_page));
  if (!conv.ok()) return std::nullopt;
  std::wstring out;
  std::string in(bytes);
  char* inp = in.data();
  size_t inleft = in.size();
  char buf[4096];
  auto flush = [&](char* end) {
    for (char* p = buf; p + 4 <= end; p += 4) {
      const uint32_t cp = static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) << 8 |
                          static_cast<uint8_t>(p[2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(p[3])) << 24;
      out.push_back(static_cast<wchar_t>(cp));
    }
  };
  while (inleft > 0) {
    char* outp = buf;
    size_t outleft = sizeof buf;
    const size_t r = iconv(conv.get(), &inp, &inleft, &outp, &outleft);
    flush(outp);
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      // An undefined or cut-off sequence costs one byte and one replacement character.
      iconv(conv.get(), nullptr, nullptr, nullptr, nullptr);
      out.push_back(L'\xFFFD');
      ++inp;
      --inleft;
    }
  }
  return out;
}

}  // namespace platform
