// File and buffer hashing: MD5, CRC-32, SHA-1 and SHA-256 as lower-case hexadecimal text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/files.h"
#include "tessera/tessera.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;
typedef struct evp_md_st EVP_MD;

namespace tessera {

// A digest context: start, add bytes of any length, finish.
class DigestContext {
 public:
  virtual ~DigestContext();
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  void start();
  void update(const void* data, size_t length);
  // Lower-case hexadecimal digest.
  std::string finish();

 protected:
  explicit DigestContext(const EVP_MD* md);

 private:
  const EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

class Md5Context : public DigestContext {
 public:
  Md5Context();
};
class CSHA1 : public DigestContext {
 public:
  CSHA1();
};
class Sha256Context : public DigestContext {
 public:
  Sha256Context();
};
class Crc32Context {
 public:
  void start() { crc_ = 0; }
  void update(const void* data, size_t length);
  std::string finish() const;  // "%08x"
  uint32_t value() const { return crc_; }

 private:
  uint32_t crc_ = 0;
};

// Path form (a Windows path) and open-file form of each hash; the open form reads by offset
// from the start, so writes at other offsets may go on. `options` (may be null) lets a stop
// end the work between reads (CANCELED). CALCULATE_HASH_FAILED when the file cannot be opened
// or read.
Result file_md5(const std::wstring& path, const Options* options, std::string& out);
Result file_md5(platform::files::File& file, const Options* options, std::string& out);
Result file_crc32(const std::wstring& path, const Options* options, std::string& out);
Result file_crc32(platform::files::File& file, const Options* options, std::string& out);
Result file_sha1(const std::wstring& path, const Options* options, std::string& out);
Result file_sha1(platform::files::File& file, const Options* options, std::string& out);
Result file_sha256(const std::wstring& path, const Options* options, std::string& out);
Result file_sha256(platform::files::File& file, const Options* options, std::string& out);

// By hash type; CALCULATE_HASH_FAILED for a type outside MD5..SHA256.
Result file_hash(int32_t hash_type, const std::wstring& path, const Options* options, std::string& out);
Result file_hash(int32_t hash_type, platform::files::File& file, const Options* options, std::string& out);

}  // namespace tessera
