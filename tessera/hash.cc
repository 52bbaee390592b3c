#include "tessera/hash.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <memory>
#include <new>

#include "tessera/target_file.h"

namespace tessera {

DigestContext::DigestContext(const EVP_MD* md) : md_(md), ctx_(EVP_MD_CTX_new()) { start(); }
DigestContext::~DigestContext() { EVP_MD_CTX_free(ctx_); }
void DigestContext::start() { EVP_DigestInit_ex(ctx_, md_, nullptr); }
void DigestContext::update(const void* data, size_t length) {
  if (length) EVP_DigestUpdate(ctx_, data, length);
}
std::string DigestContext::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_, digest, &n);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

Md5Context::Md5Context() : DigestContext(EVP_md5()) {}
CSHA1::CSHA1() : DigestContext(EVP_sha1()) {}
Sha256Context::Sha256Context() : DigestContext(EVP_sha256()) {}

void Crc32Context::update(const void* data, size_t length) {
  const Bytef* p = static_cast<const Bytef*>(data);
  while (length) {
    uInt n = length > (1u << 30) ? (1u << 30) : static_cast<uInt>(length);
    crc_ = static_cast<uint32_t>(::crc32(crc_, p, n));
    p += n;
    length -= n;
  }
}

std::string Crc32Context::finish() const {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", crc_);
  return text;
}

namespace {

template <class Context>
Result hash_stream(platform::files::File& file, const Options* options, std::string& out) {
  if (!file.is_open()) return CALCULATE_HASH_FAILED;
  Context ctx;
  ctx.start();
  // Large reads: a 1 KiB step costs a read call per KiB. A stop is still seen within one block.
  constexpr size_t kBlock = 1 << 20;
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kBlock]);
  if (!buffer) return CALCULATE_HASH_FAILED;
  for (uint64_t offset = 0;;) {
    size_t n = 0;
    // A read error must not pass for the end of the file.
    if (uint32_t e = file.ReadAt(offset, buffer.get(), kBlock, &n)) {
      remember_error(e);
      return CALCULATE_HASH_FAILED;
    }
    if (n == 0) break;
    if (options && options->cancel_requested()) return CANCELED;
    ctx.update(buffer.get(), n);
    offset += n;
  }
  out = ctx.finish();
  return SUCCESSED;
}

template <class Context>
Result hash_path(const std::wstring& path, const Options* options, std::string& out) {
  platform::files::File file;
  if (uint32_t e = file.Open(path, platform::files::File::Mode::kRead)) {
    remember_error(e);
    return CALCULATE_HASH_FAILED;
  }
  return hash_stream<Context>(file, options, out);
}

}  // namespace

Result file_md5(const std::wstring& p, const Options* o, std::string& out) { return hash_path<Md5Context>(p, o, out); }
Result file_md5(platform::files::File& f, const Options* o, std::string& out) { return hash_stream<Md5Context>(f, o, out); }
Result file_crc32(const std::wstring& p, const Options* o, std::string& out) { return hash_path<Crc32Context>(p, o, out); }
Result file_crc32(platform::files::File& f, const Options* o, std::string& out) { return hash_stream<Crc32Context>(f, o, out); }
Result file_sha1(const std::wstring& p, const Options* o, std::string& out) { return hash_path<CSHA1>(p, o, out); }
Result file_sha1(platform::files::File& f, const Options* o, std::string& out) { return hash_stream<CSHA1>(f, o, out); }
Result file_sha256(const std::wstring& p, const Options* o, std::string& out) {
  return hash_path<Sha256Context>(p, o, out);
}
Result file_sha256(platform::files::File& f, const Options* o, std::string& out) { return hash_stream<Sha256Context>(f, o, out); }

Result file_hash(int32_t type, const std::wstring& path, const Options* o, std::string& out) {
  switch (type) {
    case MD5: return file_md5(path, o, out);
    case CRC32: return file_crc32(path, o, out);
    case SHA1: return file_sha1(path, o, out);
    case SHA256: return file_sha256(path, o, out);
    default: return CALCULATE_HASH_FAILED;
  }
}

Result file_hash(int32_t type, platform::files::File& file, const Options* o, std::string& out) {
  switch (type) {
    case MD5: return file_md5(file, o, out);
    case CRC32: return file_crc32(file, o, out);
    case SHA1: return file_sha1(file, o, out);
    case SHA256: return file_sha256(file, o, out);
    default: return CALCULATE_HASH_FAILED;
  }
}

}  // namespace tessera
