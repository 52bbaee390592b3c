/*
 * Computes MD5 digests through OpenSSL's EVP interface. Each Md5Context wraps one digest context,
 * and BytesToHex turns each finished digest into hexadecimal.
 */
#include "common/md5.h"

#include <openssl/evp.h>

#include <new>
#include <vector>

#include "common/text_encoding.h"
#include "platform/files.h"

Md5Context::Md5Context() : ctx_(EVP_MD_CTX_new()) {
  // A failed allocation or initialisation frees whatever was created and throws, so a constructed
  // context is ready for Update.
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw std::bad_alloc();
  }
}

Md5Context::~Md5Context() { EVP_MD_CTX_free(ctx_); }

void Md5Context::Update(const void* data, size_t size) {
  // Zero-length updates skip the call, so a null buffer of size 0 is accepted.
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
  // A zero or negative size feeds nothing, giving the digest of empty input.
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
  platform::files::File file;
  if (file.Open(path, platform::files::File::Mode::kRead) != 0) return "null";
  Md5Context ctx;
  std::vector<char> block(kFileMd5BlockSize);
  for (;;) {
    size_t done = 0;
    // A read that fails half-way is no digest of the file.
    if (file.Read(block.data(), block.size(), &done) != 0) return "null";
    // A successful read of zero bytes marks the end of the file; an empty file yields the
    // empty-input digest.
    if (done == 0) break;
    ctx.Update(block.data(), done);
  }
  const auto digest = ctx.Final();
  return BytesToHex(digest.data(), digest.size());
}
