#include "tessera/hash.h"

#include <openssl/evp.h>
#include <zlib.h>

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
Result hash_stream(FILE* file, const Options* options, std::string& out) {
  if (!file) return CALCULATE_HASH_FAILED;
  if (std::fseek(file, 0, SEEK_SET) != 0) return CALCULATE_HASH_FAILED;
  Context ctx;
  ctx.start();
  // Large reads: a 1 KiB step costs a read call per KiB. A stop is still seen within one block.
  constexpr size_t kBlock = 1 << 20;
  std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[kBlock]);
  if (!buffer) return CALCULATE_HASH_FAILED;
  for (;;) {
    size_t n = std::fread(buffer.get(), 1, kBlock, file);
    if (n == 0) {
      // A read error must not pass for the end of the file.
      if (std::ferror(file)) {
        std::clearerr(file);
        return CALCULATE_HASH_FAILED;
      }
      break;
    }
    if (options && options->cancel_requested()) return CANCELED;
    ctx.update(buffer.get(), n);
  }
  out = ctx.finish();
  return SUCCESSED;
}

template <class Context>
Result hash_path(const std::string& path, const Options* options, std::string& out) {
  FILE* file = open_file_utf8(path, "rb");
  if (!file) return CALCULATE_HASH_FAILED;
  Result r = hash_stream<Context>(file, options, out);
  std::fclose(file);
  return r;
}

}  // namespace

Result file_md5(const std::string& p, const Options* o, std::string& out) { return hash_path<Md5Context>(p, o, out); }
Result file_md5(FILE* f, const Options* o, std::string& out) { return hash_stream<Md5Context>(f, o, out); }
Result file_crc32(const std::string& p, const Options* o, std::string& out) { return hash_path<Crc32Context>(p, o, out); }
Result file_crc32(FILE* f, const Options* o, std::string& out) { return hash_stream<Crc32Context>(f, o, out); }
Result file_sha1(const std::string& p, const Options* o, std::string& out) { return hash_path<CSHA1>(p, o, out); }
Result file_sha1(FILE* f, const Options* o, std::string& out) { return hash_stream<CSHA1>(f, o, out); }
Result file_sha256(const std::string& p, const Options* o, std::string& out) {
  return hash_path<Sha256Context>(p, o, out);
}
Result file_sha256(FILE* f, const Options* o, std::string& out) { return hash_stream<Sha256Context>(f, o, out); }

Result file_hash(int32_t type, const std::string& path, const Options* o, std::string& out) {
  switch (type) {
    case MD5: return file_md5(path, o, out);
    case CRC32: return file_crc32(path, o, out);
    case SHA1: return file_sha1(path, o, out);
    case SHA256: return file_sha256(path, o, out);
    default: return CALCULATE_HASH_FAILED;
  }
}

Result file_hash(int32_t type, FILE* file, const Options* o, std::string& out) {
  switch (type) {
    case MD5: return file_md5(file, o, out);
    case CRC32: return file_crc32(file, o, out);
    case SHA1: return file_sha1(file, o, out);
    case SHA256: return file_sha256(file, o, out);
    default: return CALCULATE_HASH_FAILED;
  }
}

}  // namespace tessera
