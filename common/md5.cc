#include "common/md5.h"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <new>
#include <system_error>
#include <vector>

#include "common/text_encoding.h"
#include "platform/machine.h"

Md5Context::Md5Context() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

Md5Context::~Md5Context() { EVP_MD_CTX_free(ctx_); }

void Md5Context::Update(const void* data, size_t size) {
  if (size > 0) EVP_DigestUpdate(ctx_, data, size);
}

std::array<uint8_t, 16> Md5Context::Final() {
  std::array<uint8_t, 16> digest{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, digest.data(), &len);
  EVP_MD_CTX_reset(ctx_);
  EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr);
  return digest;
}

void Md5Update(Md5Context& context, const void* data, uint32_t size) { context.Update(data, size); }

std::array<uint8_t, 16> Md5Final(Md5Context& context) { return context.Final(); }

std::string Md5Hex(const void* data, int32_t size) {
  Md5Context ctx;
  if (size > 0) ctx.Update(data, static_cast<size_t>(size));
  const auto digest = ctx.Final();
  return BytesToHex(digest.data(), digest.size());
}

std::string Md5Hex(std::string_view data) {
  Md5Context ctx;
  ctx.Update(data.data(), data.size());
  const auto digest = ctx.Final();
  return BytesToHex(digest.data(), digest.size());
}

std::string FileMd5Hex(std::wstring_view path) {
  // Opened by its real name: a detour through the ANSI code page would lose
  // characters it lacks and could name another file.
  const std::filesystem::path host = platform::Machine::Current().ToHostPath(path);
  std::error_code ec;
  if (host.empty() || std::filesystem::is_directory(host, ec)) return "null";
  std::ifstream in(host, std::ios::binary);
  if (!in.is_open()) return "null";
  Md5Context ctx;
  std::vector<char> block(64 * 1024);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    ctx.Update(block.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return "null";
  const auto digest = ctx.Final();
  return BytesToHex(digest.data(), digest.size());
}
