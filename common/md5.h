// MD5 digests of buffers and files, in upper-case hexadecimal.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

// One running digest (RFC 1321). Final wipes the state, so the context can start over.
class Md5Context {
 public:
  Md5Context();
  ~Md5Context();
  Md5Context(const Md5Context&) = delete;
  Md5Context& operator=(const Md5Context&) = delete;

  void Update(const void* data, size_t size);
  std::array<uint8_t, 16> Final();

 private:
  evp_md_ctx_st* ctx_;
};

void Md5Update(Md5Context& context, const void* data, uint32_t size);
std::array<uint8_t, 16> Md5Final(Md5Context& context);

// 32 upper-case hexadecimal digits. A negative length hashes nothing.
std::string Md5Hex(const void* data, int32_t size);
std::string Md5Hex(std::string_view data);

// The digest of the file's whole content, read in blocks of kFileMd5BlockSize; the four
// letters "null" when the file cannot be opened or a read fails. The path is a Windows path.
inline constexpr size_t kFileMd5BlockSize = 64 * 1024;
std::string FileMd5Hex(std::wstring_view path);
