// File and buffer hashing: MD5, CRC-32, SHA-1 and SHA-256 as lower-case hexadecimal text.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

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

// Path form and open-file form of each hash. `options` (may be null) lets a stop end the work
// between reads (CANCELED). CALCULATE_HASH_FAILED when the file cannot be opened or read.
Result file_md5(const std::string& path, const Options* options, std::string& out);
Result file_md5(FILE* file, const Options* options, std::string& out);
Result file_crc32(const std::string& path, const Options* options, std::string& out);
Result file_crc32(FILE* file, const Options* options, std::string& out);
Result file_sha1(const std::string& path, const Options* options, std::string& out);
Result file_sha1(FILE* file, const Options* options, std::string& out);
Result file_sha256(const std::string& path, const Options* options, std::string& out);
Result file_sha256(FILE* file, const Options* options, std::string& out);

// By hash type; CALCULATE_HASH_FAILED for a type outside MD5..SHA256.
Result file_hash(int32_t hash_type, const std::string& path, const Options* options, std::string& out);
Result file_hash(int32_t hash_type, FILE* file, const Options* options, std::string& out);

}  // namespace tessera
