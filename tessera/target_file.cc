#include "tessera/target_file.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <unistd.h>

namespace tessera {
namespace fs = std::filesystem;

namespace {
thread_local int g_last_error = 0;
void remember(const std::error_code& ec) { g_last_error = ec.value(); }
void remember_errno() { g_last_error = errno; }
}  // namespace

int last_error() { return g_last_error; }

TargetFile::TargetFile(std::string path) : file_path(std::move(path)) {}

TargetFile::~TargetFile() { close(); }

bool TargetFile::open() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (file) return false;
  file = open_file_utf8(file_path, "rb+");
  if (!file) return false;
  position = 0;
  std::fseek(file, 0, SEEK_SET);
  return true;
}

void TargetFile::close() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!file) return;
  std::fflush(file);
  std::fclose(file);
  file = nullptr;
}

bool TargetFile::is_open() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return file != nullptr;
}

int64_t TargetFile::size() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (file) {
    if (std::fseek(file, 0, SEEK_END) != 0) return -1;
    long end = std::ftell(file);
    std::fseek(file, static_cast<long>(position), SEEK_SET);
    return end;
  }
  FILE* f = open_file_utf8(file_path, "rb");
  if (!f) return -1;
  int64_t end = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) end = std::ftell(f);
  std::fclose(f);
  return end;
}

bool TargetFile::rename_to(const std::string& new_path) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  close();
  std::error_code ec;
  fs::rename(fs::path(file_path), fs::path(new_path), ec);
  if (!ec) return true;
  if (ec != std::errc::cross_device_link) {
    remember(ec);
    return false;
  }
  // Another file system: copy, then drop the source.
  if (!fs::copy_file(fs::path(file_path), fs::path(new_path), fs::copy_options::overwrite_existing, ec)) {
    remember(ec);
    return false;
  }
  fs::remove(fs::path(file_path), ec);
  return true;
}

int64_t TargetFile::write_at(int64_t offset, const void* data, int64_t length) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!file || !data || length <= 0 || offset < 0) return 0;
  // Positioned writes on the descriptor: no seek, and no copy through the stream's buffer.
  // Whatever the stream still buffers goes first so the two never overlap out of order.
  if (std::fflush(file) != 0) {
    remember_errno();
    return 0;
  }
  const int fd = fileno(file);
  const char* p = static_cast<const char*>(data);
  int64_t written = 0;
  while (written < length) {
    ssize_t w = ::pwrite(fd, p + written, static_cast<size_t>(length - written), static_cast<off_t>(offset + written));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      remember_errno();
      break;
    }
    written += w;
  }
  position = offset + written;
  return written;
}

bool validate_target_path(const std::string& path, std::string& absolute_path) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("\"*/:<>?\\|") != std::string::npos) return false;
  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(path), ec);
  if (ec) return false;
  absolute_path = absolute.lexically_normal().string();
  return !absolute_path.empty();
}

std::string parent_directory(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool create_directories_utf8(const std::string& folder) {
  if (folder.empty()) return true;
  std::error_code ec;
  fs::create_directories(fs::path(folder), ec);
  if (ec) remember(ec);
  return fs::is_directory(fs::path(folder), ec);
}

FILE* open_file_utf8(const std::string& path, const std::string& mode) {
  if (path.empty() || mode.empty()) return nullptr;
  FILE* f = std::fopen(path.c_str(), mode.c_str());
  if (!f) remember_errno();
  return f;
}

bool create_fixed_size_file(const std::string& path, int64_t length) {
  std::string folder = parent_directory(path);
  if (!folder.empty() && !create_directories_utf8(folder)) return false;
  if (length < 0) return false;
  fs::path p = fs::path(path);
  {
    // Opens for appending so an existing file keeps its bytes.
    std::ofstream touch(p, std::ios::binary | std::ios::app);
    if (!touch) {
      remember_errno();
      return false;
    }
  }
  std::error_code ec;
  fs::resize_file(p, static_cast<uintmax_t>(length), ec);
  if (ec) {
    remember(ec);
    return false;
  }
  return true;
}

std::u16string utf8_to_utf16(const std::string& text) {
  std::u16string out;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text.c_str());
  size_t n = std::char_traits<char>::length(text.c_str());
  size_t i = 0;
  while (i < n) {
    uint32_t c = s[i];
    int extra = 0;
    if (c < 0x80) {
    } else if ((c & 0xE0) == 0xC0) {
      c &= 0x1F, extra = 1;
    } else if ((c & 0xF0) == 0xE0) {
      c &= 0x0F, extra = 2;
    } else if ((c & 0xF8) == 0xF0) {
      c &= 0x07, extra = 3;
    } else {
      out.push_back(0xFFFD), ++i;
      continue;
    }
    bool ok = true;
    for (int k = 1; k <= extra; ++k) {
      if (i + k >= n || (s[i + k] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (s[i + k] & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD), ++i;
      continue;
    }
    i += 1 + extra;
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string utf16_to_utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size() && text[i] != 0; ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string to_lower(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && to_lower(a) == to_lower(b);
}

}  // namespace tessera
